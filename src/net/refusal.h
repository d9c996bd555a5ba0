// Why a listener turned a client away.
#pragma once

namespace vireod {

enum class Refusal {
  kTooManyConnections,  // its address already holds MaxConnectionsPerIP: closed at once
  kRateLimited,         // a query over RateLimit: answered as refused, never looked up
  kServerFull,          // MaxConnections, or no descriptor left: closed at once
};

}  // namespace vireod
