/*
 * Sends one refusal to up to three places, each with its own condition: the metrics count every
 * one, the access log takes those that closed a connection, and the event log gets a warning only
 * for the first in a minute.
 */
#include "query/client_events.h"

namespace vireod {

void ClientEvents::Refused(Protocol protocol, Refusal refusal, const ClientInfo& client,
                           bool first_in_a_minute) {
  const IpAddress& address = client.address;
  switch (refusal) {
    case Refusal::kTooManyConnections:
      metrics_.Refuse(protocol, RefusalLabel::kPerAddress);
      break;
    case Refusal::kServerFull:
      metrics_.Refuse(protocol, RefusalLabel::kServerFull);
      break;
    case Refusal::kRateLimited:
      metrics_.Query(protocol, QueryOutcome::kRateLimited);
      break;
  }
  if (access_log_ != nullptr && refusal != Refusal::kRateLimited) {
    AccessEntry entry;
    entry.protocol = protocol == Protocol::kRdap ? AccessProtocol::kRdap : AccessProtocol::kWhois;
    // No peer was read when no descriptor was left to take the connection.
    if (address != IpAddress()) {
      entry.client = address;
      entry.port = client.port;
    }
    entry.outcome = AccessOutcome::kRefused;
    entry.reason = refusal == Refusal::kServerFull ? "server_full" : "per_address";
    access_log_->Write(entry);
  }
  // The minute and the level hold back the warning alone; the counter and the access-log line
  // above are already made. kServerFull gets no warning here.
  if (!first_in_a_minute || log_level_ < 2) return;
  if (refusal == Refusal::kTooManyConnections) {
    logger_.Warning("Too many connections from " + address.ToString());
  } else if (refusal == Refusal::kRateLimited) {
    logger_.Warning("Rate limit exceeded for " + address.ToString());
  }
}

void ClientEvents::OtherClientHeader(const IpAddress& proxy, std::string_view wanted,
                                     std::string_view found) {
  // One gate serves all proxies: after a warning about one, another proxy's within the same minute
  // is dropped. The level is tested first, so a silenced call does not use up the gate.
  if (log_level_ < 2 || !other_header_gate_.Pass()) return;
  logger_.Warning("Request from trusted proxy " + proxy.ToString() + " has " + std::string(found) +
                  " but no " + std::string(wanted) +
                  ": counted under the proxy; set RdapClientHeader to the header it adds");
}

}  // namespace vireod
