// DomainResponse on records of arbitrary bytes, redacted by Redact(), with
// and without the gTLD profile: once filled, the result always parses as
// JSON (so it is valid UTF-8), signals redaction consistently, has only RFC
// 3339 event dates, every link's value the request's URL (a stored value
// that looks like the room left for it included), and shows no redacted
// value.
//
// Input: values separated by '\n' (more than 46 make a file record, at
// most 56 are used). The redaction text holds a '\n', which no value can,
// so any string with a '\n' in the response is a leak.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lookup/record.h"
#include "lookup/redaction.h"
#include "rdap/rdap_response.h"

namespace {

using Json = nlohmann::json;

void Fail(const std::string& response, const char* what) {
  std::fprintf(stderr, "%s\n%s\n", what, response.c_str());
  std::abort();
}

void CheckStrings(const Json& json, const std::string& response) {
  if (json.is_string() && json.get<std::string>().find('\n') != std::string::npos) {
    Fail(response, "a redacted value is in the response");
  }
  if (json.is_structured()) {
    for (const Json& child : json) CheckStrings(child, response);
  }
}

bool IsRfc3339(const std::string& date) {
  // YYYY-MM-DDThh:mm:ss[.f+]Z
  if (date.size() < 20 || date.back() != 'Z') return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = date[i] >= '0' && date[i] <= '9';
    if (kShape[i] == 'd' ? !digit : date[i] != kShape[i]) return false;
  }
  if (date.size() == 20) return true;
  if (date[19] != '.' || date.size() < 22) return false;
  for (size_t i = 20; i + 1 < date.size(); ++i) {
    if (date[i] < '0' || date[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  vireod::Record record;
  for (size_t start = 0; record.values.size() < vireod::kConfigFileFieldCount;) {
    const size_t end = input.find('\n', start);
    record.values.emplace_back(
        input.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  record.source = record.values.size() > vireod::kDatabaseFieldCount
                      ? vireod::Record::Source::kConfigFile
                      : vireod::Record::Source::kDatabase;

  vireod::RedactionPolicy policy;
  policy.enabled = true;
  policy.text = "[\n]";
  policy.email_text = size % 2 ? "[\n\n]" : "";
  const std::vector<size_t> redacted = vireod::Redact(record, policy);

  vireod::RdapOptions options;
  options.base_url = "https://rdap.example/";
  options.notice = record.values[0];
  options.port43 = "whois.example";
  if (size % 4 >= 2) {
    options.profile = vireod::RdapProfile::kGtld;
    options.terms_url = "https://rdap.example/terms";
    options.contact_uri = "https://rdap.example/contact";
  }
  const std::string request_url = "https://rdap.example/domain/Asked.Example.";
  const std::string response = vireod::FillResponse(
      vireod::DomainResponse(record, record.values[0], "", options, redacted),
      {request_url, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))});
  Json json;
  try {
    json = Json::parse(response);
  } catch (const Json::exception& e) {
    Fail(response, e.what());
  }
  CheckStrings(json, response);
  const Json& conformance = json["rdapConformance"];
  const bool signalled =
      conformance.size() >= 2 && conformance[1] == "redacted" && json.contains("redacted");
  if (signalled != !redacted.empty()) Fail(response, "redaction signalled wrongly");
  if (conformance.size() != 1 + signalled + 2 * (options.profile == vireod::RdapProfile::kGtld))
    Fail(response, "rdapConformance says more or less than the response uses");
  if (json["links"][0]["value"] != request_url) Fail(response, "the self link's value");
  for (const Json& notice : json.value("notices", Json::array())) {
    for (const Json& link : notice.value("links", Json::array())) {
      if (link["value"] != request_url) Fail(response, "a notice link's value");
    }
  }
  if (json.contains("events")) {
    for (const Json& event : json["events"]) {
      if (!IsRfc3339(event["eventDate"].get<std::string>())) Fail(response, "bad event date");
    }
  }
  return 0;
}
