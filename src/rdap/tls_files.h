// The certificate and key of RDAP over HTTPS, read and checked before the
// server starts, so that a start that cannot serve HTTPS says which file
// is wrong and why (libmicrohttpd keeps GnuTLS's reason to itself).
//
// Stateless; may be called from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace vireod {

// What ReadTlsFiles throws; the message names the file or setting at fault.
class TlsFilesError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TlsFiles {
  std::string certificate, key;  // PEM
};

// Reads both files (as the configuration file is read: a FIFO or a device
// does not hang the start, nor does a huge file fill the memory) and checks
// the priority string and that the key is the certificate's. Both paths
// empty: HTTP, an empty pair. Throws TlsFilesError for one path without the
// other, a file that cannot be read or is empty, a priority string GnuTLS
// cannot read, a pair GnuTLS refuses (a key that does not match its
// certificate among them).
TlsFiles ReadTlsFiles(const std::string& certificate_file, const std::string& key_file,
                      const std::string& priorities);

}  // namespace vireod
