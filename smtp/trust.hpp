#pragma once
// The host's trusted certificates for a TLS client context, read lazily.
//
// OpenSSL's default store is its bundle file (X509_get_default_cert_file(),
// ~140 certificates, all parsed up front) together with its hashed
// directory (X509_get_default_cert_dir(), where only the issuers a chain
// names are read). Parsing the bundle costs tens of milliseconds, many times
// the handshake. So, unless SSL_CERT_FILE or SSL_CERT_DIR is set, the chain
// is first verified against the directory alone; when that fails for any
// reason, it is verified once more, within the same handshake, against a
// complete default store (bundle and directory), and that verdict and its
// error are the handshake's. A CA found only in the bundle, only in the
// directory, in both or in neither is thus trusted or not exactly as by the
// default store, and every rejection (host name, address, expiry, untrusted
// issuer) is the default store's, word for word.
//
// The one way the two can differ: a directory certificate that shares its
// subject with a different certificate in the bundle. The default store
// never reads the directory for a name the bundle holds, so it sees only
// the bundle's; the first pass sees only the directory's.
// update-ca-certificates writes the same certificates to both.

#include <openssl/ssl.h>

namespace pelrin {

// Sets ctx up to verify peers against the host's trust store as described
// above; with SSL_CERT_FILE or SSL_CERT_DIR set, exactly
// SSL_CTX_set_default_verify_paths. Returns false, with OpenSSL's error
// queue saying why, when the context couldn't be set up.
bool UseHostTrustStore(SSL_CTX* ctx);

}  // namespace pelrin
