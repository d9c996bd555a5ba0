#include "config/tls_priorities.h"

#include <gnutls/gnutls.h>

namespace vireod {

bool CheckTlsPriorities(const std::string& priorities, std::string* error) {
  error->clear();
  gnutls_priority_t cache = nullptr;
  const char* where = nullptr;
  const int result = gnutls_priority_init(&cache, priorities.c_str(), &where);
  if (result == GNUTLS_E_INVALID_REQUEST && where != nullptr) {
    // `where` points into the string: the keyword GnuTLS does not know.
    std::string_view rest = std::string_view(priorities).substr(where - priorities.c_str());
    rest = rest.substr(0, rest.find(':'));
    *error = "GnuTLS cannot read '" + std::string(rest) + "'";
    return false;
  }
  if (result == GNUTLS_E_NO_PRIORITIES_WERE_SET) {
    *error = "it leaves no protocol version or no cipher suite";
    return false;
  }
  if (result < 0) {
    *error = std::string("GnuTLS refuses it: ") + gnutls_strerror(result);
    return false;
  }
  // A string such as "NONE" is read but leaves nothing a handshake could
  // use: every connection would fail.
  const unsigned int* protocols = nullptr;
  unsigned int suite = 0;
  if (gnutls_priority_protocol_list(cache, &protocols) <= 0) {
    *error = "it leaves no protocol version or no cipher suite";
  } else if (gnutls_priority_get_cipher_suite_index(cache, 0, &suite) ==
             GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
    *error = "it leaves no protocol version or no cipher suite";
  }
  gnutls_priority_deinit(cache);
  return error->empty();
}

}  // namespace vireod
