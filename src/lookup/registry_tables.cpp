#include "lookup/registry_tables.h"

#include <errmsg.h>

#include <string_view>

namespace vireod {

std::string RegistryTableSet::Names() const {
  std::string names;
  const auto add = [&names](bool present, std::string_view name) {
    if (!present) return;
    if (!names.empty()) names += ", ";
    names += name;
  };
  add(domain, "rdap_domain");
  add(host, "rdap_host");
  add(host_address, "rdap_host_address");
  add(domain_host, "rdap_domain_host");
  add(registrar, "rdap_registrar");
  add(ds, "rdap_ds");
  return names.empty() ? "none" : names;
}

unsigned int RegistryTables::Prepare(MYSQL* connection) {
  static constexpr std::string_view kSql =
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME IN ('rdap_domain', 'rdap_host', 'rdap_host_address', 'rdap_domain_host', "
      "'rdap_registrar', 'rdap_ds')";
  if (mysql_real_query(connection, kSql.data(), static_cast<unsigned long>(kSql.size())) != 0)
    return mysql_errno(connection);
  MYSQL_RES* result = mysql_store_result(connection);
  if (result == nullptr) {
    const unsigned int error = mysql_errno(connection);
    return error != 0 ? error : CR_UNKNOWN_ERROR;
  }
  found_ = RegistryTableSet{};
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    if (row[0] == nullptr || lengths == nullptr) continue;
    const std::string_view name(row[0], lengths[0]);
    if (name == "rdap_domain") found_.domain = true;
    if (name == "rdap_host") found_.host = true;
    if (name == "rdap_host_address") found_.host_address = true;
    if (name == "rdap_domain_host") found_.domain_host = true;
    if (name == "rdap_registrar") found_.registrar = true;
    if (name == "rdap_ds") found_.ds = true;
  }
  mysql_free_result(result);
  return 0;
}

}  // namespace vireod
