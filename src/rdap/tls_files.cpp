/*
 * Turns two paths and a priority string into PEM text that GnuTLS has already accepted.
 * ReadTlsFiles checks the settings first, then reads both files, parses each alone, and last tries
 * the two as a pair. The first failure throws, so one run reports one fault. The parsed GnuTLS
 * objects are thrown away; only the text that passed is returned.
 */
#include "rdap/tls_files.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>

#include "config/file_text.h"
#include "config/tls_priorities.h"

namespace vireod {
namespace {

std::string ReadPem(const std::string& path) {
  std::string text, error;
  if (!ReadFileText(path, kMaxCredentialFileSize, &text, &error))
    throw TlsFilesError("cannot read " + path + ": " + error);
  if (text.empty()) throw TlsFilesError("cannot read " + path + ": it is empty");
  return text;
}

// The datum borrows the string's bytes, so the string must outlive it and stay unchanged. GnuTLS's
// struct has a non-const pointer, hence the cast; the imports only read through it.
gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

// Each file alone, for a reason that names it.
void CheckEach(const TlsFiles& files, const std::string& certificate_file,
               const std::string& key_file) {
  const gnutls_datum_t certificate = Datum(files.certificate), key = Datum(files.key);
  gnutls_x509_crt_t crt = nullptr;
  int result = gnutls_x509_crt_init(&crt);
  if (result == GNUTLS_E_SUCCESS)
    result = gnutls_x509_crt_import(crt, &certificate, GNUTLS_X509_FMT_PEM);
  // Released before the result is tested, so the throw below leaks nothing.
  if (crt != nullptr) gnutls_x509_crt_deinit(crt);
  if (result < 0)
    throw TlsFilesError("RdapCertificate " + certificate_file +
                        " holds no PEM certificate: " + gnutls_strerror(result));
  gnutls_x509_privkey_t private_key = nullptr;
  // No password is passed to the import, so an encrypted key is refused here too.
  result = gnutls_x509_privkey_init(&private_key);
  if (result == GNUTLS_E_SUCCESS)
    result = gnutls_x509_privkey_import2(private_key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (private_key != nullptr) gnutls_x509_privkey_deinit(private_key);
  if (result < 0)
    throw TlsFilesError("RdapKey " + key_file +
                        " holds no PEM private key: " + gnutls_strerror(result));
}

// GnuTLS's own verdict on the pair, as libmicrohttpd would load it.
void CheckPair(const TlsFiles& files) {
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) != GNUTLS_E_SUCCESS)
    throw TlsFilesError("GnuTLS cannot allocate credentials");
  const gnutls_datum_t certificate = Datum(files.certificate), key = Datum(files.key);
  const int result =
      gnutls_certificate_set_x509_key_mem(credentials, &certificate, &key, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(credentials);
  if (result == GNUTLS_E_CERTIFICATE_KEY_MISMATCH)
    throw TlsFilesError("RdapKey does not match RdapCertificate");
  if (result < 0)
    throw TlsFilesError(std::string("RdapCertificate and RdapKey: ") + gnutls_strerror(result));
}

}  // namespace

TlsFiles ReadTlsFiles(const std::string& certificate_file, const std::string& key_file,
                      const std::string& priorities) {
  // Plain HTTP returns before the checks below, so it needs neither TLS in libmicrohttpd nor a
  // valid priority string.
  if (certificate_file.empty() && key_file.empty()) return {};
  // One of the two alone would serve plain HTTP where HTTPS was meant.
  if (certificate_file.empty() || key_file.empty())
    throw TlsFilesError("RDAP over HTTPS needs both RdapCertificate and RdapKey");
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
    throw TlsFilesError("RDAP over HTTPS: libmicrohttpd has no TLS");
  std::string error;
  if (!CheckTlsPriorities(priorities, &error)) throw TlsFilesError("'RdapTlsPriorities': " + error);
  // Braces evaluate left to right: when both files are unreadable, the error names the
  // certificate.
  TlsFiles files{ReadPem(certificate_file), ReadPem(key_file)};
  CheckEach(files, certificate_file, key_file);
  CheckPair(files);
  return files;
}

}  // namespace vireod
