// TlsPolicy: what HttpServer adds to libmicrohttpd's TLS. libmicrohttpd
// runs the handshake itself (gnutls_init, the priority string, the
// credentials) and keeps its errors to itself; before the handshake starts
// the server reaches each new session (the connection-started
// notification) and gives it
// - a session ticket key, so that a client may resume its session (TLS 1.3
//   tickets, and TLS 1.2 tickets where the priority string allows them),
//   unless the priority string says %NO_TICKETS;
// - a handshake hook, which reads the ClientHello and tells from it what a
//   failed handshake failed for: no protocol version or no cipher suite the
//   policy allows, or anything else.
//
// Thread safety: immutable after construction; any thread may use it.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vireod {

// Why a handshake failed, as far as the client's ClientHello tells.
enum class TlsFailure {
  kProtocolVersion,  // it offered no version the policy allows
  kNoSharedCipher,   // versions in common, but no cipher suite for them
  kOther,            // its offer would do: a group, a signature, an alert, a time-out...
};
inline constexpr size_t kTlsFailureKinds = 3;

class TlsPolicy {
 public:
  // Reads the GnuTLS priority string; throws runtime_error when GnuTLS
  // cannot (RdapServer checks it first, for a clearer message).
  explicit TlsPolicy(const std::string& priorities);
  ~TlsPolicy();
  TlsPolicy(const TlsPolicy&) = delete;
  TlsPolicy& operator=(const TlsPolicy&) = delete;

  // What a handshake that began with this ClientHello (the message's body,
  // without its 4-byte header) fails for, if it fails: kOther when the
  // offer has a version and a suite the policy allows, or cannot be read.
  TlsFailure FailureFor(std::span<const uint8_t> client_hello) const;

  // Gives a new server session, before its handshake, the ticket key (when
  // resumption is on). False when GnuTLS refuses.
  bool Prepare(gnutls_session_t session) const;

  bool resumption() const { return ticket_key_.data != nullptr; }

 private:
  struct Suite {
    uint16_t id;
    uint16_t min_version;  // on the wire: 0x0303 is TLS 1.2
  };
  bool Allows(uint16_t version) const;

  std::vector<uint16_t> versions_;  // on the wire, e.g. 0x0303, 0x0304
  std::vector<Suite> suites_;
  gnutls_datum_t ticket_key_{nullptr, 0};
};

}  // namespace vireod
