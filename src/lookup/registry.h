// What a registry knows beyond the 46 fields of a whois row: a domain's
// handle (ROID), its EPP status, its sponsoring registrar, its name servers
// with their glue, and its DS records; name servers and registrars as
// objects of their own. The database's optional rdap_* tables hold them
// (db/rdap.sql), and a configuration-file record may hold a domain's handle
// and status. Plain values, shared read-only once found; the functions are
// pure and thread safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/idn.h"

namespace vireod {

// A registrar, from table rdap_registrar: the values as stored, NULL as
// empty text.
struct Registrar {
  std::string handle;
  std::string name;
  std::string iana_id;  // digits as the server sends them; empty: none
  std::string url;
  std::string rdap_url;
  std::string whois_server;
  std::string abuse_email;
  std::string abuse_phone;
};

// A name server (an EPP host object).
struct Nameserver {
  std::string stored;  // the name as the store holds it (a WHOIS "Name Server:" line shows this)
  // Its forms (DomainFormsOf): empty `ldh` when the stored name has no LDH
  // form, and RDAP cannot show it.
  DomainForms name;
  std::string handle;                  // the registry's ROID; empty: not known
  std::vector<std::string> status;     // EPP status values, as stored (RdapStatus maps them)
  std::vector<std::string> addresses;  // glue: IPv4 and IPv6 (RFC 5952) addresses, as stored
};

// A DS record of a signed delegation (RFC 4034, 5.1).
struct DsRecord {
  uint32_t key_tag = 0;      // 0 to 65535
  uint32_t algorithm = 0;    // 0 to 255
  uint32_t digest_type = 0;  // 0 to 255
  std::string digest;        // hexadecimal, as stored
};

// A domain's registry data. A record carries one (Record::registry) when a
// store had any: the database when one of its rdap_* tables was there to
// ask (each member below only when its table was), a configuration-file
// record when it has a Handle or Status key.
struct RegistryDomain {
  std::string handle;               // the registry's ROID; empty: not known
  std::vector<std::string> status;  // EPP status values, as stored (RdapStatus maps them)
  std::string registrar_handle;     // empty: none
  // The registrar of registrar_handle, when table rdap_registrar has it.
  std::shared_ptr<const Registrar> registrar;
  bool delegation_signed = false;
  // Whether the store can say whether the delegation is signed (the
  // database's table rdap_domain or rdap_ds exists); a file record cannot.
  bool dnssec_known = false;
  // Whether the store can say which name servers the domain has (the
  // database's table rdap_domain_host exists): then `name_servers` is the
  // whole list, in order, even when it is empty.
  bool name_servers_known = false;
  std::vector<Nameserver> name_servers;
  std::vector<DsRecord> ds;
};

// The EPP status values (RFC 5731, 5732, 5733) of a stored status text:
// the words between blanks (spaces, tabs, commas), in order, duplicates
// left out.
std::vector<std::string> SplitStatus(std::string_view text);

// The RDAP status value (RFC 8056, section 2) of the EPP status `epp`
// ("clientTransferProhibited" -> "client transfer prohibited", "ok" ->
// "active", "linked" -> "associated"), ASCII case ignored; nullopt for a
// word that is no EPP status.
std::optional<std::string_view> RdapStatus(std::string_view epp);

}  // namespace vireod
