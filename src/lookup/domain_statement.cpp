#include "lookup/domain_statement.h"

#include <errmsg.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "lookup/idn.h"
#include "lookup/whois_statement.h"

namespace vireod {
namespace {

using Json = nlohmann::json;

// The row's own name, as the rdap_* tables' binary collation compares it,
// whatever the whois table's character set and collation.
constexpr std::string_view kRowName =
    "CONVERT(whois.domain_name USING utf8mb4) COLLATE utf8mb4_bin";

std::string Text(const Json& object, const char* member) {
  const auto it = object.find(member);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();  // a number as the server wrote it
}

uint32_t Number(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<uint32_t>(value.get<int64_t>());
  return 0;
}

}  // namespace

std::string DomainSql(const RegistryTableSet& tables) {
  std::string sql = SelectWhoisPrefix();
  sql.erase(sql.find(" FROM whois WHERE domain_name="));
  sql += ", JSON_OBJECT(";
  const std::string name(kRowName);
  std::string members;
  const auto add = [&members](std::string_view key, const std::string& value) {
    if (!members.empty()) members += ", ";
    members += "'";
    members += key;
    members += "', ";
    members += value;
  };
  if (tables.domain) {
    add("d",
        "(SELECT JSON_OBJECT('handle', d.handle, 'status', d.status, 'registrar', "
        "d.registrar_handle, 'signed', d.delegation_signed) FROM rdap_domain d WHERE "
        "d.domain_name = " +
            name + " LIMIT 1)");
  }
  if (tables.domain && tables.registrar) {
    add("r",
        "(SELECT JSON_OBJECT('handle', r.handle, 'name', r.name, 'iana_id', r.iana_id, 'url', "
        "r.url, 'rdap_url', r.rdap_url, 'whois_server', r.whois_server, 'abuse_email', "
        "r.abuse_email, 'abuse_phone', r.abuse_phone) FROM rdap_domain rd JOIN rdap_registrar r "
        "ON r.handle = rd.registrar_handle WHERE rd.domain_name = " +
            name + " LIMIT 1)");
  }
  if (tables.domain_host) {
    std::string host = "JSON_OBJECT('name', dh.ldh_name";
    if (tables.host) host += ", 'handle', h.handle, 'status', h.status";
    if (tables.host_address)
      host +=
          ", 'addresses', (SELECT JSON_ARRAYAGG(a.address ORDER BY a.address) FROM "
          "rdap_host_address a WHERE a.ldh_name = dh.ldh_name)";
    host += ")";
    std::string from = "rdap_domain_host dh";
    if (tables.host) from += " LEFT JOIN rdap_host h ON h.ldh_name = dh.ldh_name";
    add("h", "(SELECT JSON_ARRAYAGG(" + host + " ORDER BY dh.position) FROM " + from +
                 " WHERE dh.domain_name = " + name + ")");
  }
  if (tables.ds) {
    add("s",
        "(SELECT JSON_ARRAYAGG(JSON_ARRAY(s.key_tag, s.algorithm, s.digest_type, s.digest) "
        "ORDER BY s.key_tag, s.algorithm, s.digest_type, s.digest) FROM rdap_ds s WHERE "
        "s.domain_name = " +
            name + ")");
  }
  sql += members + ") FROM whois WHERE domain_name=?";
  return sql;
}

bool ParseRegistryJson(std::string_view json, const RegistryTableSet& tables,
                       RegistryDomain* registry) {
  const Json document = Json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return false;
  *registry = RegistryDomain{};
  if (const auto d = document.find("d"); d != document.end() && d->is_object()) {
    registry->handle = Text(*d, "handle");
    registry->status = SplitStatus(Text(*d, "status"));
    registry->registrar_handle = Text(*d, "registrar");
    const auto signed_it = d->find("signed");
    registry->delegation_signed = signed_it != d->end() && Number(*signed_it) != 0;
  }
  if (const auto r = document.find("r"); r != document.end() && r->is_object()) {
    auto registrar = std::make_shared<Registrar>();
    registrar->handle = Text(*r, "handle");
    registrar->name = Text(*r, "name");
    registrar->iana_id = Text(*r, "iana_id");
    registrar->url = Text(*r, "url");
    registrar->rdap_url = Text(*r, "rdap_url");
    registrar->whois_server = Text(*r, "whois_server");
    registrar->abuse_email = Text(*r, "abuse_email");
    registrar->abuse_phone = Text(*r, "abuse_phone");
    registry->registrar = std::move(registrar);
  }
  registry->name_servers_known = tables.domain_host;
  if (const auto h = document.find("h"); h != document.end() && h->is_array()) {
    for (const Json& host : *h) {
      if (!host.is_object()) return false;
      Nameserver nameserver;
      nameserver.stored = Text(host, "name");
      if (std::optional<DomainForms> forms = DomainFormsOf(nameserver.stored))
        nameserver.name = std::move(*forms);
      nameserver.handle = Text(host, "handle");
      nameserver.status = SplitStatus(Text(host, "status"));
      if (const auto a = host.find("addresses"); a != host.end() && a->is_array()) {
        for (const Json& address : *a)
          if (address.is_string()) nameserver.addresses.push_back(address.get<std::string>());
      }
      registry->name_servers.push_back(std::move(nameserver));
    }
  }
  if (const auto s = document.find("s"); s != document.end() && s->is_array()) {
    for (const Json& ds : *s) {
      if (!ds.is_array() || ds.size() != 4) return false;
      registry->ds.push_back(
          DsRecord{Number(ds[0]), Number(ds[1]), Number(ds[2]),
                   ds[3].is_string() ? ds[3].get<std::string>() : std::string()});
    }
  }
  return true;
}

unsigned int DomainStatement::Prepare(MYSQL* connection) {
  return rows_.Prepare(connection, DomainSql(tables_), kDatabaseFieldCount + 1);
}

unsigned int DomainStatement::Find(std::string_view key, Record* record, bool* found) {
  *found = false;
  const TextStatement::Param params[] = {TextStatement::Text(key)};
  if (const unsigned int error = rows_.Execute(params)) return error;
  unsigned int error = ReadWhoisRow(rows_, key, record, found);
  if (*found) {
    std::string json;
    auto registry = std::make_shared<RegistryDomain>();
    if (!rows_.Value(kDatabaseFieldCount, &json) ||
        !ParseRegistryJson(json, tables_, registry.get())) {
      *found = false;
      error = CR_UNKNOWN_ERROR;
    } else {
      record->registry = std::move(registry);
    }
  }
  rows_.Free();
  return error;
}

}  // namespace vireod
