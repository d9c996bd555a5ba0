// TlsPolicy::FailureFor on any bytes, as a client's ClientHello: no crash,
// no read past the message (the address sanitizer watches), and the same
// answer twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "config/tls_priorities.h"
#include "http/tls_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vireod::TlsPolicy policy{std::string(vireod::kDefaultTlsPriorities)};
  const std::span<const uint8_t> hello(data, size);
  const vireod::TlsFailure first = policy.FailureFor(hello);
  if (policy.FailureFor(hello) != first) {
    fprintf(stderr, "fuzz_client_hello: two answers for one ClientHello\n");
    abort();
  }
  return 0;
}
