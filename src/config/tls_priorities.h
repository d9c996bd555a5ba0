// The GnuTLS priority string of RDAP over HTTPS (RdapTlsPriorities): its
// default, and the check `vireod -t` and the start make of it.
//
// Thread safe.
#pragma once

#include <string>
#include <string_view>

namespace vireod {

// TLS 1.3 and 1.2 only; under TLS 1.2 only the four ECDHE suites with
// AES-GCM (ECDSA and RSA certificates, 128 and 256 bits), under TLS 1.3
// its AES-GCM suites. X25519 first: it costs a handshake the least.
inline constexpr std::string_view kDefaultTlsPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "-MAC-ALL:+AEAD:-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA:-GROUP-ALL:+GROUP-X25519:"
    "+GROUP-SECP256R1:+GROUP-SECP384R1:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1";

// True when GnuTLS reads `priorities` and it leaves at least one protocol
// version and one cipher suite. Otherwise false, and *error says why (the
// part GnuTLS could not read, when that is the reason).
bool CheckTlsPriorities(const std::string& priorities, std::string* error);

}  // namespace vireod
