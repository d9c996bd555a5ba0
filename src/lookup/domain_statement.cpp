#include "lookup/domain_statement.h"

#include <errmsg.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "lookup/idn.h"
#include "lookup/lookup_key.h"

namespace vireod {
namespace {

constexpr size_t kTagColumn = kDatabaseFieldCount + DomainStatement::kRegistryColumns;

// A registry row's value as a column of the one type all branches share.
std::string Text(std::string_view column) {
  return "CONVERT(" + std::string(column) + " USING utf8mb4) COLLATE utf8mb4_bin";
}

// A branch: NULL for the whois columns, `values` (at most
// kRegistryColumns) and NULL for the rest, the tag; FROM and WHERE.
std::string Branch(std::string_view tag, const std::vector<std::string_view>& values,
                   std::string_view from) {
  std::string sql = "SELECT ";
  for (size_t i = 0; i < kDatabaseFieldCount; ++i) sql += "NULL,";
  for (size_t i = 0; i < DomainStatement::kRegistryColumns; ++i) {
    sql += i < values.size() ? Text(values[i]) : std::string("NULL");
    sql += ",";
  }
  sql += "'" + std::string(tag) + "' FROM " + std::string(from);
  return sql;
}

uint32_t Number(const std::string& text) {
  uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::string DomainSql(const RegistryTableSet& tables) {
  std::string sql;
  if (tables.domain) {
    // The whois row with the domain's and its registrar's beside it (each
    // has one at most): one branch, three lookups by primary key.
    sql = "SELECT ";
    for (size_t i = 0; i < kDatabaseFieldCount; ++i)
      sql += "w." + std::string(kWhoisFields[i].column) + ",";
    const std::vector<std::string_view> domain = {"d.handle", "d.status", "d.registrar_handle",
                                                  "d.delegation_signed"};
    const std::vector<std::string_view> registrar = {
        "r.handle",   "r.name",         "r.iana_id",     "r.url",
        "r.rdap_url", "r.whois_server", "r.abuse_email", "r.abuse_phone"};
    for (size_t i = 0; i < DomainStatement::kRegistryColumns; ++i) {
      if (i < domain.size()) {
        sql += Text(domain[i]);
      } else if (tables.registrar && i - domain.size() < registrar.size()) {
        sql += Text(registrar[i - domain.size()]);
      } else {
        sql += "NULL";
      }
      sql += ",";
    }
    sql += "'w' FROM whois w LEFT JOIN rdap_domain d ON d.domain_name=?";
    if (tables.registrar) sql += " LEFT JOIN rdap_registrar r ON r.handle = d.registrar_handle";
    sql += " WHERE w.domain_name=?";
  } else {
    sql = SelectWhoisPrefix();
    sql.erase(sql.find(" FROM whois WHERE domain_name="));
    for (size_t i = 0; i < DomainStatement::kRegistryColumns; ++i) sql += ",NULL";
    sql += ",'w' FROM whois WHERE domain_name=?";
  }
  const auto add = [&sql](std::string branch) { sql += " UNION ALL " + branch; };
  // A row per name server and address: its handle and status beside each.
  if (tables.domain_host) {
    std::vector<std::string_view> values = {"dh.position", "dh.ldh_name"};
    std::string from = "rdap_domain_host dh";
    values.push_back(tables.host ? "h.handle" : "NULL");
    values.push_back(tables.host ? "h.status" : "NULL");
    values.push_back(tables.host_address ? "a.address" : "NULL");
    if (tables.host) from += " LEFT JOIN rdap_host h ON h.ldh_name = dh.ldh_name";
    if (tables.host_address) from += " LEFT JOIN rdap_host_address a ON a.ldh_name = dh.ldh_name";
    add(Branch("h", values, from + " WHERE dh.domain_name=?"));
  }
  // DS records, on rows of their own: never multiplied by name servers.
  if (tables.ds) {
    add(Branch("s", {"s.key_tag", "s.algorithm", "s.digest_type", "s.digest"},
               "rdap_ds s WHERE s.domain_name=?"));
  }
  return sql;
}

unsigned int DomainStatement::Prepare(MYSQL* connection) {
  // One parameter per branch, and one more for the domain's row.
  branches_ = 1 + (tables_.domain ? 1 : 0) + (tables_.domain_host ? 1 : 0) + (tables_.ds ? 1 : 0);
  return rows_.Prepare(connection, DomainSql(tables_), kTagColumn + 1);
}

unsigned int DomainStatement::Find(std::string_view key, Record* record, bool* found) {
  *found = false;
  const std::vector<TextStatement::Param> params(branches_, TextStatement::Text(key));
  if (const unsigned int error = rows_.Execute(params)) return error;

  auto registry = std::make_shared<RegistryDomain>();
  registry->name_servers_known = tables_.domain_host;
  registry->dnssec_known = tables_.domain || tables_.ds;
  std::map<uint32_t, Nameserver> hosts;  // by position
  unsigned int error = 0;
  std::string tag, name;
  std::string v[kRegistryColumns];
  const auto read = [&](size_t count) {
    for (size_t i = 0; i < count; ++i)
      if (!rows_.Value(kDatabaseFieldCount + i, &v[i])) return false;
    return true;
  };
  while (rows_.Next(&error)) {
    if (!rows_.Value(kTagColumn, &tag) || tag.size() != 1) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    if (tag[0] == 'w') {
      // The table's collation may match more than the name asked for: only
      // a row whose name, lower-cased as a query is, is the key is its
      // record, the first such row.
      if (*found) continue;
      if (!rows_.Value(0, &name)) {
        error = CR_UNKNOWN_ERROR;
        break;
      }
      if (rows_.IsNull(0) || LowerCaseUtf8(name) != key) continue;
      record->source = Record::Source::kDatabase;
      record->values.assign(kDatabaseFieldCount, std::string());
      for (size_t i = 0; i < kDatabaseFieldCount && error == 0; ++i) {
        std::string& value = record->values[i];
        if (i == 0) {
          value = name;
        } else if (!rows_.Value(i, &value)) {
          error = CR_UNKNOWN_ERROR;
        }
        value.resize(strnlen(value.data(), value.size()));  // cut at its first NUL
      }
      if (error != 0) break;
      *found = true;
      // The domain's row beside it, when there is one (delegation_signed is
      // never NULL in a row of rdap_domain).
      if (tables_.domain && !rows_.IsNull(kDatabaseFieldCount + 3)) {
        if (!read(kRegistryColumns)) {
          error = CR_UNKNOWN_ERROR;
          break;
        }
        registry->handle = v[0];
        registry->status = SplitStatus(v[1]);
        registry->registrar_handle = v[2];
        registry->delegation_signed = Number(v[3]) != 0;
        if (!rows_.IsNull(kDatabaseFieldCount + 4)) {
          registry->registrar = std::make_shared<const Registrar>(
              Registrar{v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11]});
        }
      }
      continue;
    }
    if (!read(kRegistryColumns)) {
      error = CR_UNKNOWN_ERROR;
      break;
    }
    switch (tag[0]) {
      case 'h': {
        // A row per address: the first of a position makes the name server.
        auto [host, made] = hosts.try_emplace(Number(v[0]));
        if (made) {
          host->second.stored = v[1];
          host->second.handle = v[2];
          host->second.status = SplitStatus(v[3]);
        }
        if (!v[4].empty() && host->second.stored == v[1]) host->second.addresses.push_back(v[4]);
        break;
      }
      case 's':
        registry->ds.push_back(DsRecord{Number(v[0]), Number(v[1]), Number(v[2]), v[3]});
        break;
      default:
        break;
    }
  }
  rows_.Free();
  if (error != 0) {
    *found = false;
    return error;
  }
  if (!*found) return 0;
  for (auto& [position, nameserver] : hosts) {
    if (std::optional<DomainForms> forms = DomainFormsOf(nameserver.stored))
      nameserver.name = std::move(*forms);
    std::sort(nameserver.addresses.begin(), nameserver.addresses.end());
    nameserver.addresses.erase(
        std::unique(nameserver.addresses.begin(), nameserver.addresses.end()),
        nameserver.addresses.end());
    registry->name_servers.push_back(std::move(nameserver));
  }
  std::sort(registry->ds.begin(), registry->ds.end(), [](const DsRecord& a, const DsRecord& b) {
    return std::tie(a.key_tag, a.algorithm, a.digest_type, a.digest) <
           std::tie(b.key_tag, b.algorithm, b.digest_type, b.digest);
  });
  record->registry = std::move(registry);
  return 0;
}

}  // namespace vireod
