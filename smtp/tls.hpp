#pragma once
// TLS client streams over OpenSSL 3, layered over a plain stream: TLS 1.2
// (forward-secret AEAD suites only) and 1.3, SNI with the server name unless
// it is an IP address (as the resolver reads it: "127.1" is one), the
// server's certificate verified against the default trust store
// (SSL_CERT_FILE and SSL_CERT_DIR apply) and against the server name (a DNS
// subjectAltName, never the CN; one trailing dot left out), no client
// certificate, close_notify on close. A server's end of stream without its
// close_notify is an error ("tls: unexpected eof while reading (<step>)").
// The settings may put certificates of the user's choosing in place of the
// store, or a fingerprint in place of every check. Every certificate
// failure names the server's certificate: its subject, issuer and SHA-256
// fingerprint.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "smtp/limits.hpp"
#include "smtp/stream.hpp"
#include "text/error.hpp"

namespace pelrin {

// A certificate's SHA-256 fingerprint: the digest of its DER encoding.
using CertificateFingerprint = std::array<unsigned char, 32>;

// "AB:CD:...": 32 pairs of upper-case hex digits joined by colons, as
// `openssl x509 -noout -fingerprint -sha256` prints them.
std::string FingerprintText(const CertificateFingerprint& fingerprint);

struct TlsClientSettings {
  // A host name or an IP address (IPv6 without brackets); the certificate
  // must be valid for it. An empty name is refused before anything is sent.
  std::string server_name;
  // PEM certificates the chain is verified against in place of the host's
  // trust store (CheckCertificatePem has found at least one in it); the
  // name check is as always. Empty: the host's store.
  std::string trusted_pem;
  // When set, the server's certificate must have this fingerprint, and
  // then neither its chain nor its name is checked: the pin is the trust.
  std::optional<CertificateFingerprint> pin;
};

// Whether a PEM text holds at least one certificate, and nothing that
// fails to read as one: the error says why ("no certificate in it", or
// OpenSSL's reason).
[[nodiscard]] Status CheckCertificatePem(std::string_view pem);

// A TLS stream whose handshake has not run yet (for STARTTLS). The handshake
// runs on Handshake or on the first read or write; an error in setting the
// stream up (an empty server name) is reported there, before any byte is
// sent. Closing after a completed handshake sends close_notify, allowing
// limits.tls_close for it.
class TlsStream : public Stream {
 public:
  [[nodiscard]] virtual Status Handshake(const Deadline& deadline) = 0;
};

std::unique_ptr<TlsStream> WrapTlsStream(std::unique_ptr<Stream> tcp,
                                         const TlsClientSettings& settings,
                                         const SmtpLimits& limits = {});

// Implicit TLS (RFC 8314 3.3), TLS from the first byte: wraps a connected
// plain stream in TLS and runs the handshake at once (port 465). On failure the connection is closed and the
// error says why: "tls: certificate verification failed: ...", or for a
// server that greets in plain text (a STARTTLS port other than 25 and 587)
// "tls: the server answered in plain text, not TLS: ...".
[[nodiscard]] Result<std::unique_ptr<Stream>> ImplicitTlsStream(std::unique_ptr<Stream> tcp,
                                                                const TlsClientSettings& settings,
                                                                const SmtpLimits& limits = {});

}  // namespace pelrin
