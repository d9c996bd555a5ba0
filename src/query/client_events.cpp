#include "query/client_events.h"

namespace vireod {

void ClientEvents::Refused(Protocol protocol, Refusal refusal, const IpAddress& address,
                           bool first_in_a_minute) {
  switch (refusal) {
    case Refusal::kTooManyConnections:
      metrics_.Refuse(protocol, Refused::kPerAddress);
      break;
    case Refusal::kServerFull:
      metrics_.Refuse(protocol, Refused::kServerFull);
      break;
    case Refusal::kRateLimited:
      metrics_.Query(protocol, QueryOutcome::kRateLimited);
      break;
  }
  if (!first_in_a_minute || log_level_ < 2) return;
  if (refusal == Refusal::kTooManyConnections) {
    logger_.Warning("Too many connections from " + address.ToString());
  } else if (refusal == Refusal::kRateLimited) {
    logger_.Warning("Rate limit exceeded for " + address.ToString());
  }
}

}  // namespace vireod
