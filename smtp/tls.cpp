#include "smtp/tls.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>

#include "os/trace.hpp"
#include "smtp/trust.hpp"
#include "text/hex.hpp"
#include "text/quote.hpp"

namespace pelrin {
namespace {

class OpenSslStream;

// The BIO under the SSL object reads and writes through the plain stream
// underneath (smtp/stream.hpp), so the TLS layer has one way to the socket:
// its waits, time limits and error texts are the plain stream's, and a test
// can put any stream there. Each call blocks within the deadline of the
// operation in progress; the stream object is the BIO's data.
int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read);

// BIO_CTRL_EOF reports the end of the stream as OpenSSL's own BIOs do, so
// that a server closing without close_notify is OpenSSL's "unexpected eof
// while reading" (SSL_OP_IGNORE_UNEXPECTED_EOF stays off) and not an orderly
// end.
long BioCtrl(BIO* bio, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default: return 0;
  }
}

const BIO_METHOD* StreamMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelrin stream");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

struct AddrInfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

// The address bytes when name is an IP literal as the resolver reads it
// (AI_NUMERICHOST: "127.1" is 127.0.0.1, "fe80::1%eth0" has a zone), so the
// certificate is checked for the address the connector connects to; empty
// for a host name.
std::string NumericAddress(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  if (found->ai_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  if (found->ai_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
  }
  return {};
}

// The kind of error OpenSSL's newest queued error is: a stream cut short
// ends the connection like a close.
ErrorKind OpenSslKind() {
  return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING
             ? ErrorKind::kClosed
             : ErrorKind::kIo;
}

// The reason of the newest error on OpenSSL's queue ("wrong version
// number"), then the queue is emptied.
std::string OpenSslReason() {
  std::string reason;
  if (const unsigned long e = ERR_peek_last_error(); e != 0) {
    const char* r = ERR_reason_error_string(e);
    if (r != nullptr) {
      reason = r;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      reason = buf;
    }
  }
  ERR_clear_error();
  return reason;
}

// A name in OpenSSL's one-line RFC 2253 form ("CN=localhost,O=Example"),
// which escapes quotes, controls and bytes above 0x7F.
std::string NameText(const X509_NAME* name) {
  std::string text;
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return text;
  if (X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253) >= 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    if (size > 0) text.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(out);
  return text;
}

// "2027-12-21 03:00:00 UTC".
std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "(unreadable)";
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm));
}

CertificateFingerprint FingerprintOf(X509* cert) {
  CertificateFingerprint digest{};
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha256(), digest.data(), &size) != 1 || size != digest.size())
    digest.fill(0);
  return digest;
}

// What names a certificate in a failure's text, so the user can decide
// whether to trust it: ' (certificate subject "CN=mx", issuer "CN=Corp CA",
// SHA-256 fingerprint AB:...)'.
std::string CertificateNote(X509* cert) {
  if (cert == nullptr) return {};
  return " (certificate subject \"" + NameText(X509_get_subject_name(cert)) + "\", issuer \"" +
         NameText(X509_get_issuer_name(cert)) + "\", SHA-256 fingerprint " +
         FingerprintText(FingerprintOf(cert)) + ")";
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// The certificates of a PEM text, each given to add; false, with OpenSSL's
// queue saying why, when a certificate block doesn't read. The text's other
// blocks (a key, parameters) are passed over.
template <class Add>
bool ForEachPemCertificate(std::string_view pem, Add add) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (in == nullptr) return false;
  ERR_set_mark();
  while (true) {
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (cert == nullptr) break;
    if (!add(cert.get())) {
      ERR_clear_last_mark();
      return false;
    }
  }
  // The end of the text reads as "no start line": no error.
  const unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
    ERR_pop_to_mark();
    return true;
  }
  ERR_clear_last_mark();
  return e == 0;
}

// SSL_CTX_set_cert_verify_callback for a pinned fingerprint: the server's
// certificate has it, or the handshake fails. Neither the chain nor the
// name is looked at.
int VerifyPin(X509_STORE_CTX* ctx, void* arg) {
  const auto& pin = *static_cast<const CertificateFingerprint*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf != nullptr && FingerprintOf(leaf) == pin) {
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_current_cert(ctx, leaf);
  X509_STORE_CTX_set_error_depth(ctx, 0);
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The trace line of a completed handshake:
//   trace: TLS TLSv1.3 TLS_AES_256_GCM_SHA384, certificate subject
//   "CN=localhost", issuer "CN=Example CA", expires 2027-12-21 03:00:00 UTC
void TraceHandshake(SSL* ssl) {
  if (!TraceEnabled()) return;
  std::string line = "trace: TLS ";
  line += SSL_get_version(ssl);
  line += ' ';
  line += SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) {
    line += ", certificate subject \"" + NameText(X509_get_subject_name(leaf)) + "\", issuer \"" +
            NameText(X509_get_issuer_name(leaf)) + "\", expires " +
            TimeText(X509_get0_notAfter(leaf));
  }
  ERR_clear_error();
  Trace(line);
}

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

class OpenSslStream final : public TlsStream {
 public:
  // implicit: TLS from the first byte (port 465), where a plain-text
  // greeting means the wrong port; otherwise the stream follows STARTTLS.
  OpenSslStream(std::unique_ptr<Stream> tcp, const TlsClientSettings& settings,
                const SmtpLimits& limits, bool implicit)
      : tcp_(std::move(tcp)),
        name_(settings.server_name),
        trusted_pem_(settings.trusted_pem),
        pin_(settings.pin),
        close_limit_(limits.tls_close),
        implicit_(implicit) {
    setup_status_ = SetUp();
    ERR_clear_error();  // what a refused name left on the queue
  }

  ~OpenSslStream() override { (void)Close(); }

  [[nodiscard]] Status Handshake(const Deadline& deadline) override {
    if (handshake_done_) return {};
    if (!setup_status_) return setup_status_;
    if (!connection_status_) return connection_status_;
    const Deadline wait{deadline.at, deadline.limit, "TLS handshake"};
    const int r = Call(wait, [&] { return SSL_connect(ssl_.get()); });
    if (r == 1) {
      handshake_done_ = true;
      TraceHandshake(ssl_.get());
      return {};
    }
    connection_status_ = std::unexpected(HandshakeError(SSL_get_error(ssl_.get(), r)));
    return connection_status_;
  }

  [[nodiscard]] Result<std::size_t> ReadSome(std::span<char> buffer,
                                             const Deadline& deadline) override {
    if (auto s = Ready(deadline); !s) return std::unexpected(s.error());
    std::size_t n = 0;
    const int r =
        Call(deadline, [&] { return SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n); });
    if (r == 1) return n;
    const int err = SSL_get_error(ssl_.get(), r);
    if (err == SSL_ERROR_ZERO_RETURN) {  // close_notify from the server
      ERR_clear_error();
      return 0;
    }
    return std::unexpected(Broken(err, deadline));
  }

  [[nodiscard]] Status WriteAll(std::string_view bytes, const Deadline& deadline) override {
    if (auto s = Ready(deadline); !s) return s;
    while (!bytes.empty()) {
      std::size_t n = 0;
      const int r =
          Call(deadline, [&] { return SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n); });
      if (r != 1) return std::unexpected(Broken(SSL_get_error(ssl_.get(), r), deadline));
      bytes.remove_prefix(n);
    }
    return {};
  }

  [[nodiscard]] Status Close() override {
    if (closed_) return {};
    closed_ = true;
    Status result;
    if (handshake_done_ && connection_status_) result = SendCloseNotify();
    Status closed = tcp_->Close();
    if (result && !closed) result = closed;
    return result;
  }

  bool IsTls() const override { return true; }

  // The BIO's two calls (see StreamMethod). Once the stream underneath has
  // failed or ended, nothing more is written to it.
  int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    if (io_error_ || io_deadline_ == nullptr) return 0;
    // After the server's end of stream only OpenSSL's alert would go out, to
    // a peer that has gone; its failure would hide the reason.
    if (BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0) return 0;
    if (auto s = tcp_->WriteAll(std::string_view(data, size), *io_deadline_); !s) {
      io_error_ = s.error();
      return 0;
    }
    *written = size;
    return 1;
  }

  int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    if (io_error_ || io_deadline_ == nullptr) return 0;
    auto n = tcp_->ReadSome(std::span<char>(data, size), *io_deadline_);
    if (!n) {
      io_error_ = n.error();
      return 0;
    }
    if (*n == 0) {  // the peer closed its side
      BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (!handshake_done_ && first_bytes_.size() < 3)
      first_bytes_.append(data, std::min<std::size_t>(*n, 3 - first_bytes_.size()));
    *read = *n;
    return 1;
  }

 private:
  [[nodiscard]] Status SetUp() {
    if (name_.empty()) return Fail("tls: no server name to verify the certificate against");
    // A NUL would cut the name OpenSSL checks the certificate against.
    if (name_.find('\0') != std::string::npos)
      return Fail("tls: invalid server name " + Quote(name_));
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Fail("tls: " + OpenSslReason());
    // TLS 1.2: forward-secret AEAD suites only, Mozilla's "intermediate"
    // list: ECDHE with AES-GCM or ChaCha20-Poly1305 (RFC 7525 4.2), then
    // DHE-RSA with the same, for servers (an RSA certificate on an older
    // Windows, many Exchange installations) whose only forward-secret AEAD
    // suites are DHE's. No static RSA, no CBC, no DSS. A DHE group below
    // 2048 bits is refused by OpenSSL's security level 2 (112 bits): Debian
    // builds it in, and a library built with a lower default is raised to
    // it here. TLS 1.3's suites are all forward-secret AEAD and stay as
    // OpenSSL has them.
    constexpr char kTls12Suites[] =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
        "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
    if (SSL_CTX_set_cipher_list(ctx_.get(), kTls12Suites) != 1)
      return Fail("tls: " + OpenSslReason());
    if (SSL_CTX_get_security_level(ctx_.get()) < 2) SSL_CTX_set_security_level(ctx_.get(), 2);
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
    if (auto s = SetUpTrust(); !s) return s;
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Fail("tls: " + OpenSslReason());
    if (const std::string address = NumericAddress(name_); !address.empty()) {
      // RFC 6066 3: no SNI for an address; the certificate must carry it as
      // an iPAddress subjectAltName.
      if (X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl_.get()),
                                    reinterpret_cast<const unsigned char*>(address.data()),
                                    address.size()) != 1)
        return Fail("tls: invalid server address " + Quote(name_));
    } else {
      // A DNS subjectAltName only, never the subject's CN (RFC 6125 6.4.4);
      // no partial wildcards ("f*.example.org").
      SSL_set_hostflags(ssl_.get(),
                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      // "smtp.example.org." names the same host; RFC 6066 3 sends SNI
      // without the trailing dot, and certificates carry none.
      std::string host = name_;
      if (host.size() > 1 && host.back() == '.') host.pop_back();
      if (SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1 ||
          SSL_set1_host(ssl_.get(), host.c_str()) != 1)
        return Fail("tls: invalid server name " + Quote(name_));
    }
    BIO* bio = BIO_new(StreamMethod());
    if (bio == nullptr) return Fail("tls: " + OpenSslReason());
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    return {};
  }

  // What the server's certificate is checked against: a pinned
  // fingerprint alone; else the certificates the user gave, in place of the
  // host's store; else the host's trust store, which SSL_CERT_FILE and
  // SSL_CERT_DIR override.
  [[nodiscard]] Status SetUpTrust() {
    if (pin_) {
      SSL_CTX_set_cert_verify_callback(ctx_.get(), VerifyPin, &*pin_);
      return {};
    }
    if (!trusted_pem_.empty()) {
      X509_STORE* store = SSL_CTX_get_cert_store(ctx_.get());
      std::size_t added = 0;
      const bool read = ForEachPemCertificate(trusted_pem_, [&](X509* cert) {
        ++added;
        return X509_STORE_add_cert(store, cert) == 1;
      });
      if (!read || added == 0)
        return Fail("tls: loading the trusted certificates: " + OpenSslReason());
      return {};
    }
    if (!UseHostTrustStore(ctx_.get()))
      return Fail("tls: loading the trusted certificates: " + OpenSslReason());
    return {};
  }

  // The server's certificate, after a handshake that failed over it too:
  // the first of the chain the server sent.
  X509* ServerCertificate() const {
    if (X509* leaf = SSL_get0_peer_certificate(ssl_.get())) return leaf;
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_.get());
    return chain != nullptr && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
  }

  [[nodiscard]] Status Ready(const Deadline& deadline) {
    if (closed_)
      return FailAs(ErrorKind::kClosed, StreamErrorText(deadline, "connection already closed"));
    if (!handshake_done_) return Handshake(deadline);
    if (!connection_status_) return connection_status_;
    return {};
  }

  // Runs one OpenSSL call whose reads and writes keep deadline, with an
  // empty error queue before it.
  template <class F>
  int Call(const Deadline& deadline, F call) {
    ERR_clear_error();
    io_deadline_ = &deadline;
    const int r = call();
    io_deadline_ = nullptr;
    return r;
  }

  // The error that ends the connection after a failed read or write: the
  // stream underneath's own, unchanged, or OpenSSL's. No close_notify
  // follows it.
  Error Broken(int err, const Deadline& deadline) {
    connection_status_ = std::unexpected(FailureAfter(err, deadline));
    return connection_status_.error();
  }

  Error FailureAfter(int err, const Deadline& deadline) {
    if (io_error_) {
      ERR_clear_error();
      return *io_error_;
    }
    if (err == SSL_ERROR_SYSCALL || ERR_peek_last_error() == 0) {
      ERR_clear_error();
      return Error{StreamErrorText(deadline, "connection closed by the server"), 0,
                   ErrorKind::kClosed};
    }
    const ErrorKind kind = OpenSslKind();
    return Error{"tls: " + OpenSslReason() + " (" + deadline.step + ")", 0, kind};
  }

  Error HandshakeError(int err) {
    if (const long v = SSL_get_verify_result(ssl_.get()); v != X509_V_OK) {
      ERR_clear_error();
      const std::string why = X509_verify_cert_error_string(v);
      const std::string note = CertificateNote(ServerCertificate());
      if (pin_ && v == X509_V_ERR_APPLICATION_VERIFICATION)
        return Error{
            "tls: certificate verification failed: its SHA-256 fingerprint is not the "
            "pinned " +
            FingerprintText(*pin_) + note};
      if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return Error{"tls: certificate verification failed: the certificate is not valid for " +
                     Quote(name_) + " (" + why + ")" + note};
      return Error{"tls: certificate verification failed: " + why + note};
    }
    if (implicit_ && AnsweredInPlainText()) {
      ERR_clear_error();
      return Error{
          "tls: the server answered in plain text, not TLS: it may expect STARTTLS, which pelrin "
          "uses only on ports 25 and 587; use port 587 for STARTTLS, or its TLS port, usually "
          "465"};
    }
    if (io_error_) {
      ERR_clear_error();
      return *io_error_;
    }
    if (err == SSL_ERROR_SYSCALL || ERR_peek_last_error() == 0) {
      ERR_clear_error();
      return Error{"tls: handshake failed: connection closed by the server", 0, ErrorKind::kClosed};
    }
    const ErrorKind kind = OpenSslKind();
    return Error{"tls: handshake failed: " + OpenSslReason(), 0, kind};
  }

  // A server that speaks SMTP first: "220 mx ESMTP" (or a 5xx refusal)
  // where a TLS record should be, which OpenSSL reads as a record header of
  // the wrong version. A TLS record never starts with an ASCII digit.
  bool AnsweredInPlainText() const {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (first_bytes_.size() == 3 && (first_bytes_[0] == '2' || first_bytes_[0] == '5') &&
        digit(first_bytes_[1]) && digit(first_bytes_[2]))
      return true;
    return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_WRONG_VERSION_NUMBER;
  }

  // RFC 8446 6.1 / RFC 5246 7.2.1: close_notify before closing. Only ours is
  // sent; the server's is not waited for.
  [[nodiscard]] Status SendCloseNotify() {
    const Deadline deadline = Deadline::After(close_limit_, "TLS close_notify");
    const int r = Call(deadline, [&] { return SSL_shutdown(ssl_.get()); });
    if (r >= 0) return {};
    if (io_error_) {
      ERR_clear_error();
      return std::unexpected(*io_error_);
    }
    std::string reason = OpenSslReason();
    return Fail("tls: sending close_notify: " + (reason.empty() ? std::string("error") : reason));
  }

  std::unique_ptr<Stream> tcp_;
  std::string name_;
  std::string trusted_pem_;
  std::optional<CertificateFingerprint> pin_;
  std::chrono::milliseconds close_limit_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // freed before the context
  Status setup_status_;       // SetUp's outcome; an error there ends the stream before it starts
  Status connection_status_;  // holds the fatal error once one has ended the connection
  const Deadline* io_deadline_ = nullptr;  // the deadline of the OpenSSL call in progress
  std::optional<Error> io_error_;  // the failure of the stream underneath, once it failed
  std::string first_bytes_;  // the first three bytes the server sent
  bool implicit_;
  bool handshake_done_ = false;
  bool closed_ = false;
};

int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  return static_cast<OpenSslStream*>(BIO_get_data(bio))->BioWrite(bio, data, size, written);
}

int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  return static_cast<OpenSslStream*>(BIO_get_data(bio))->BioRead(bio, data, size, read);
}

}  // namespace

std::string FingerprintText(const CertificateFingerprint& fingerprint) {
  std::string text;
  text.reserve(fingerprint.size() * 3);
  for (const unsigned char byte : fingerprint) {
    if (!text.empty()) text += ':';
    text += HexDigit(byte >> 4);
    text += HexDigit(byte);
  }
  return text;
}

Status CheckCertificatePem(std::string_view pem) {
  std::size_t found = 0;
  const bool read = ForEachPemCertificate(pem, [&](X509*) {
    ++found;
    return true;
  });
  if (!read) return Fail(OpenSslReason());
  ERR_clear_error();
  if (found == 0) return Fail("no certificate in it");
  return {};
}

std::unique_ptr<TlsStream> WrapTlsStream(std::unique_ptr<Stream> tcp,
                                         const TlsClientSettings& settings,
                                         const SmtpLimits& limits) {
  return std::make_unique<OpenSslStream>(std::move(tcp), settings, limits, false);
}

[[nodiscard]] Result<std::unique_ptr<Stream>> ImplicitTlsStream(std::unique_ptr<Stream> tcp,
                                                                const TlsClientSettings& settings,
                                                                const SmtpLimits& limits) {
  auto tls = std::make_unique<OpenSslStream>(std::move(tcp), settings, limits, true);
  if (auto s = tls->Handshake(Deadline::After(limits.command, "TLS handshake")); !s) {
    (void)tls->Close();
    return std::unexpected(s.error());
  }
  return std::unique_ptr<Stream>(std::move(tls));
}

}  // namespace pelrin
