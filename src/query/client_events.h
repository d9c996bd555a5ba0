// ClientEvents: what the listeners report about the connections they serve
// and the clients they turn away, for every protocol: counted in the
// metrics, each kind of refusal logged at level 2, at most once a minute for
// an address (the client table says when), and each refused connection a
// line of the access log; and a trusted proxy that names its clients with
// the header vireod does not read.
//
// Thread safe.
#pragma once

#include <chrono>
#include <string_view>

#include "common/interval_gate.h"
#include "common/ip_address.h"
#include "logging/access_log.h"
#include "logging/event_log.h"
#include "metrics/metrics.h"
#include "net/client_info.h"
#include "net/refusal.h"

namespace vireod {

class ClientEvents {
 public:
  // `metrics`, `logger` and `access_log` (null: none) must outlive it.
  ClientEvents(Metrics& metrics, Logger& logger, int log_level,
               const AccessLog* access_log = nullptr)
      : metrics_(metrics), logger_(logger), log_level_(log_level), access_log_(access_log) {}

  // A connection of `protocol` was admitted.
  void Accepted(Protocol protocol) { metrics_.Accepted(protocol); }
  // A browser's CORS preflight was answered (no query: counted apart).
  void Preflight() { metrics_.rdap_preflights.Add(); }
  // A connection of `client` was closed at once (kTooManyConnections,
  // kServerFull: its peer, or an unspecified address when it was not read),
  // or a query was over the rate limit (kRateLimited: its access-log line
  // is the front end's, which knows the query). `first_in_a_minute`: the
  // first refusal of its kind for the address in a minute.
  void Refused(Protocol protocol, Refusal refusal, const ClientInfo& client,
               bool first_in_a_minute);
  // A request from trusted proxy `proxy` carries `found` but not `wanted`,
  // the header RdapClientHeader names: it counts under the proxy. A
  // warning at level 2, at most once a minute.
  void OtherClientHeader(const IpAddress& proxy, std::string_view wanted, std::string_view found);

 private:
  Metrics& metrics_;
  Logger& logger_;
  const int log_level_;
  const AccessLog* const access_log_;
  IntervalGate other_header_gate_{std::chrono::minutes(1)};
};

}  // namespace vireod
