#include "http/tls_policy.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace vireod {
namespace {

constexpr uint16_t kTls13 = 0x0304;
constexpr uint16_t kExtensionSupportedVersions = 43;

uint16_t WireVersion(gnutls_protocol_t protocol) {
  switch (protocol) {
    case GNUTLS_SSL3:
      return 0x0300;
    case GNUTLS_TLS1_0:
      return 0x0301;
    case GNUTLS_TLS1_1:
      return 0x0302;
    case GNUTLS_TLS1_2:
      return 0x0303;
    case GNUTLS_TLS1_3:
      return kTls13;
    default:
      return 0;  // DTLS: not served here
  }
}

// Bounds-checked reading of a handshake message.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool Skip(size_t n) {
    if (n > data_.size()) return false;
    data_ = data_.subspan(n);
    return true;
  }
  bool U8(size_t* value) {
    if (data_.empty()) return false;
    *value = data_[0];
    return Skip(1);
  }
  bool U16(size_t* value) {
    if (data_.size() < 2) return false;
    *value = static_cast<size_t>(data_[0] << 8 | data_[1]);
    return Skip(2);
  }
  // The next `n` bytes as a reader of their own.
  bool Sub(size_t n, Reader* sub) {
    if (n > data_.size()) return false;
    *sub = Reader(data_.first(n));
    return Skip(n);
  }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const uint8_t> data_;
};

// Whether the priority string turns session tickets off.
bool TicketsOff(std::string_view priorities) {
  // As GnuTLS reads it: the whole item, in capitals (%NO_TICKETS_TLS12 is
  // another keyword, which GnuTLS applies itself).
  while (!priorities.empty()) {
    const size_t colon = priorities.find(':');
    std::string_view item = priorities.substr(0, colon);
    if (item == "%NO_TICKETS") return true;
    if (colon == std::string_view::npos) break;
    priorities.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

TlsPolicy::TlsPolicy(const std::string& priorities) {
  gnutls_priority_t cache = nullptr;
  if (gnutls_priority_init(&cache, priorities.c_str(), nullptr) < 0)
    throw std::runtime_error("GnuTLS cannot read the TLS priority string");
  const unsigned int* protocols = nullptr;
  const int count = gnutls_priority_protocol_list(cache, &protocols);
  for (int i = 0; i < count; ++i)
    if (const uint16_t version = WireVersion(static_cast<gnutls_protocol_t>(protocols[i])))
      versions_.push_back(version);
  for (unsigned int i = 0;; ++i) {
    unsigned int index = 0;
    const int result = gnutls_priority_get_cipher_suite_index(cache, i, &index);
    if (result == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (result < 0) continue;  // a suite this build leaves out
    unsigned char id[2] = {};
    gnutls_protocol_t min_version = GNUTLS_VERSION_UNKNOWN;
    if (gnutls_cipher_suite_info(index, id, nullptr, nullptr, nullptr, &min_version) == nullptr)
      continue;
    suites_.push_back({static_cast<uint16_t>(id[0] << 8 | id[1]), WireVersion(min_version)});
  }
  const bool tickets = !TicketsOff(priorities);
  gnutls_priority_deinit(cache);
  if (versions_.empty() || suites_.empty())
    throw std::runtime_error("the TLS priority string enables no version or no cipher suite");
  // One key for the server's life; GnuTLS derives the key of each period
  // from it and rotates on its own.
  if (tickets && gnutls_session_ticket_key_generate(&ticket_key_) < 0)
    throw std::runtime_error("GnuTLS cannot make a session ticket key");
}

TlsPolicy::~TlsPolicy() {
  if (ticket_key_.data == nullptr) return;
  gnutls_memset(ticket_key_.data, 0, ticket_key_.size);
  gnutls_free(ticket_key_.data);
}

bool TlsPolicy::Prepare(gnutls_session_t session) const {
  if (ticket_key_.data == nullptr) return true;
  return gnutls_session_ticket_enable_server(session, &ticket_key_) == GNUTLS_E_SUCCESS;
}

bool TlsPolicy::Allows(uint16_t version) const {
  return std::find(versions_.begin(), versions_.end(), version) != versions_.end();
}

TlsFailure TlsPolicy::FailureFor(std::span<const uint8_t> client_hello) const {
  Reader hello(client_hello);
  size_t legacy_version = 0, length = 0;
  Reader suites;
  if (!hello.U16(&legacy_version) || !hello.Skip(32) || !hello.U8(&length) || !hello.Skip(length) ||
      !hello.U16(&length) || !hello.Sub(length, &suites) || !hello.U8(&length) ||
      !hello.Skip(length))
    return TlsFailure::kOther;

  // The versions in common: TLS 1.3, and the best below it. A client that
  // lists its versions (supported_versions) offers those; one that does not
  // offers every version up to its ClientHello's. GnuTLS takes the best
  // version in common, then looks for a suite of that version only.
  bool tls13 = false, listed = false;
  uint16_t below13 = 0;
  const auto offer = [&](size_t version) {
    if (!Allows(static_cast<uint16_t>(version))) return;  // GREASE values included
    if (version == kTls13) {
      tls13 = true;
    } else if (version < kTls13) {
      below13 = std::max(below13, static_cast<uint16_t>(version));
    }
  };
  Reader extensions;
  if (!hello.empty() && (!hello.U16(&length) || !hello.Sub(length, &extensions)))
    return TlsFailure::kOther;
  while (!extensions.empty()) {
    size_t type = 0;
    Reader body;
    if (!extensions.U16(&type) || !extensions.U16(&length) || !extensions.Sub(length, &body))
      return TlsFailure::kOther;
    if (type != kExtensionSupportedVersions) continue;
    Reader list;
    if (!body.U8(&length) || !body.Sub(length, &list)) return TlsFailure::kOther;
    listed = true;
    for (size_t version = 0; list.U16(&version);) offer(version);
  }
  if (!listed)
    for (uint16_t version : versions_)
      if (version <= legacy_version) offer(version);
  if (!tls13 && below13 == 0) return TlsFailure::kProtocolVersion;

  for (size_t id = 0; suites.U16(&id);) {
    for (const Suite& suite : suites_) {
      if (suite.id != id) continue;
      const bool fits = tls13 ? suite.min_version == kTls13 : suite.min_version <= below13;
      if (fits) return TlsFailure::kOther;
    }
  }
  return TlsFailure::kNoSharedCipher;
}

}  // namespace vireod
