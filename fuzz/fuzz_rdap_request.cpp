// ClassifyRdapRequest on arbitrary paths: the status always matches the
// kind of query, and a domain query only ever carries a name the lookup
// may use: non-empty, no '/', no control byte, valid UTF-8, an ldh_name of
// at most 253 bytes in labels of 1 to 63 lower-case letters, digits and
// hyphens (none at either end), a unicode_name that converts back to it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lookup/idn.h"
#include "rdap/rdap_request.h"

namespace {

void Fail(std::string_view path, const char* what) {
  std::fprintf(stderr, "path \"%.*s\": %s\n", static_cast<int>(path.size()), path.data(), what);
  std::abort();
}

bool IsValidUtf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();  // the strict handler throws on invalid UTF-8
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // What follows the first '?' is the query string, split as a server
  // would: '&' between parameters, the first '=' in each; searches on.
  const std::string_view path = input.substr(0, input.find('?'));
  vireod::RdapParameters parameters;
  if (path.size() < input.size()) {
    std::string_view query = input.substr(path.size() + 1);
    while (!query.empty()) {
      const std::string_view item = query.substr(0, query.find('&'));
      const size_t equals = item.find('=');
      parameters.emplace_back(
          std::string(item.substr(0, equals)),
          equals == std::string_view::npos ? std::string() : std::string(item.substr(equals + 1)));
      query.remove_prefix(std::min(query.size(), item.size() + 1));
    }
  }
  const vireod::RdapRequest request = vireod::ClassifyRdapRequest(path, parameters, true);
  using vireod::RdapQuery;
  switch (request.query) {
    case RdapQuery::kDomain:
    case RdapQuery::kNameserver:
    case RdapQuery::kHelp:
      if (request.status != 200) Fail(path, "lookup status is not 200");
      if (!request.title.empty() || !request.description.empty()) Fail(path, "error text");
      break;
    case RdapQuery::kEntity:
      if (request.status != 200) Fail(path, "lookup status is not 200");
      if (request.handle.empty()) Fail(path, "entity without a handle");
      break;
    case RdapQuery::kSearch:
      if (request.status != 200) Fail(path, "search status is not 200");
      if (request.pattern.empty()) Fail(path, "search without a pattern");
      break;
    case RdapQuery::kNotImplemented:
      if (request.status != 501) Fail(path, "not implemented is not 501");
      break;
    case RdapQuery::kBadRequest:
      if (request.status != 400) Fail(path, "bad request is not 400");
      break;
  }
  if (request.status != 200 && (request.title.empty() || request.description.empty())) {
    Fail(path, "error without text");
  }
  if (request.query != RdapQuery::kDomain && request.query != RdapQuery::kNameserver) {
    if (!request.name.empty() || !request.ldh_name.empty()) Fail(path, "name outside a lookup");
    return 0;
  }
  const std::string& name = request.name;
  if (name.empty() || request.ldh_name.empty()) Fail(path, "empty name");
  for (const char c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7F) Fail(path, "'/' or control byte in the name");
  }
  if (!IsValidUtf8(name)) Fail(path, "invalid UTF-8 in the name");
  if (!vireod::IsAscii(request.ldh_name)) Fail(path, "ldh_name is not ASCII");
  if (request.ldh_name.size() > 253) Fail(path, "ldh_name longer than 253");
  size_t label = 0;
  for (size_t i = 0; i <= request.ldh_name.size(); ++i) {
    const char c = i < request.ldh_name.size() ? request.ldh_name[i] : '.';
    if (c == '.') {
      if (label == 0 || label > 63) Fail(path, "an empty or overlong label");
      if (request.ldh_name[i - 1] == '-' || request.ldh_name[i - label] == '-')
        Fail(path, "a label with a hyphen at an end");
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      Fail(path, "ldh_name holds more than letters, digits and hyphens");
    }
  }
  if (!request.unicode_name.empty() && vireod::ToALabel(request.unicode_name) != request.ldh_name) {
    Fail(path, "unicode_name does not convert back to ldh_name");
  }
  return 0;
}
