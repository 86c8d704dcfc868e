#include "smtp/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "smtp/trust.hpp"
#include "text/quote.hpp"

namespace pelrin {
namespace {

// A socket BIO of our own: OpenSSL's writes with write(2), which raises
// SIGPIPE when the server has gone; send(MSG_NOSIGNAL) makes that an error.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int BioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  while (true) {
    const ssize_t n = send(SocketOf(bio), data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return 0;
  }
}

int BioRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  while (true) {
    const ssize_t n = recv(SocketOf(bio), data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) return 0;  // the peer closed its side
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return 0;
  }
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "pelrin socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

bool IsIpAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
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

struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};

class OpenSslStream final : public TlsStream {
 public:
  OpenSslStream(std::unique_ptr<Stream> tcp, const TlsClientSettings& settings,
                const SmtpLimits& limits)
      : tcp_(std::move(tcp)), name_(settings.server_name), close_limit_(limits.tls_close) {
    setup_status_ = SetUp();
  }

  ~OpenSslStream() override {
    (void)Close();
  }

  [[nodiscard]] Status Handshake(const Deadline& deadline) override {
    if (handshake_done_) return {};
    if (!setup_status_) return setup_status_;
    if (connection_status_) {
      Deadline wait{deadline.at, deadline.limit, "TLS handshake"};
      while (true) {
        ERR_clear_error();
        const int r = SSL_connect(ssl_.get());
        if (r == 1) {
          handshake_done_ = true;
          return {};
        }
        const int err = SSL_get_error(ssl_.get(), r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          auto ready = WaitForSocket(tcp_->Socket(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                     wait);
          if (ready) continue;
          connection_status_ = ready;
          break;
        }
        connection_status_ = HandshakeError(err);
        break;
      }
    }
    return connection_status_;
  }

  [[nodiscard]] Result<std::size_t> ReadSome(std::span<char> buffer, const Deadline& deadline) override {
    if (auto s = Ready(deadline); !s) return std::unexpected(s.error());
    while (true) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
      if (r == 1) return n;
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify from the server
      if (auto s = RetryOrFail(err, deadline); !s) return std::unexpected(s.error());
    }
  }

  [[nodiscard]] Status WriteAll(std::string_view bytes, const Deadline& deadline) override {
    if (auto s = Ready(deadline); !s) return s;
    while (!bytes.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      const int r = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
      if (r == 1) {
        bytes.remove_prefix(n);
        continue;
      }
      if (auto s = RetryOrFail(SSL_get_error(ssl_.get(), r), deadline); !s) return s;
    }
    return {};
  }

  [[nodiscard]] Status Close() override {
    if (closed_) return {};
    closed_ = true;
    Status result;
    if (handshake_done_ && connection_status_ && tcp_->Socket() >= 0) result = SendCloseNotify();
    Status closed = tcp_->Close();
    if (result && !closed) result = closed;
    return result;
  }

  bool IsTls() const override { return true; }
  int Socket() const override { return closed_ ? -1 : tcp_->Socket(); }

 private:
  [[nodiscard]] Status SetUp() {
    if (name_.empty()) return Fail("tls: no server name to verify the certificate against");
    // A NUL would cut the name OpenSSL checks the certificate against.
    if (name_.find('\0') != std::string::npos)
      return Fail("tls: invalid server name " + Quote(name_));
    if (tcp_->Socket() < 0) return Fail("tls: connection already closed");
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return Fail("tls: " + OpenSslReason());
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_3_VERSION);
    // The host's trust store; SSL_CERT_FILE and SSL_CERT_DIR override it.
    if (!UseHostTrustStore(ctx_.get()))
      return Fail("tls: loading the trusted certificates: " + OpenSslReason());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return Fail("tls: " + OpenSslReason());
    if (IsIpAddress(name_)) {
      // RFC 6066 3: no SNI for an address; the certificate must carry it as
      // an iPAddress subjectAltName.
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name_.c_str()) != 1)
        return Fail("tls: invalid server address " + Quote(name_));
    } else {
      SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set_tlsext_host_name(ssl_.get(), name_.c_str()) != 1 || SSL_set1_host(ssl_.get(), name_.c_str()) != 1)
        return Fail("tls: invalid server name " + Quote(name_));
    }
    BIO* bio = BIO_new(SocketMethod());
    if (bio == nullptr) return Fail("tls: " + OpenSslReason());
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(tcp_->Socket())));
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    return {};
  }

  [[nodiscard]] Status Ready(const Deadline& deadline) {
    if (closed_) return FailAs(ErrorKind::kClosed, StreamErrorText(deadline, "connection already closed"));
    if (!handshake_done_) return Handshake(deadline);
    if (!connection_status_) return connection_status_;
    return {};
  }

  // After WANT_READ or WANT_WRITE, waits for the socket; any other outcome
  // is fatal for the connection, and no close_notify follows it.
  [[nodiscard]] Status RetryOrFail(int err, const Deadline& deadline) {
    if (err == SSL_ERROR_WANT_READ) return WaitForSocket(tcp_->Socket(), POLLIN, deadline);
    if (err == SSL_ERROR_WANT_WRITE) return WaitForSocket(tcp_->Socket(), POLLOUT, deadline);
    if (err == SSL_ERROR_SYSCALL) {
      const int saved = errno;
      ERR_clear_error();
      connection_status_ =
          saved != 0 ? FailAs(ErrorKind::kIo, StreamErrorText(deadline, ErrnoText(saved)))
                     : FailAs(ErrorKind::kClosed,
                              StreamErrorText(deadline, "connection closed by the server"));
    } else {
      std::string reason = OpenSslReason();
      connection_status_ = FailAs(ErrorKind::kIo, "tls: " +
                                                      (reason.empty() ? std::string("error") : reason) +
                                                      " (" + deadline.step + ")");
    }
    return connection_status_;
  }

  Error HandshakeErrorValue(int err) {
    if (const long v = SSL_get_verify_result(ssl_.get()); v != X509_V_OK) {
      ERR_clear_error();
      const std::string why = X509_verify_cert_error_string(v);
      if (v == X509_V_ERR_HOSTNAME_MISMATCH || v == X509_V_ERR_IP_ADDRESS_MISMATCH)
        return Error{"tls: certificate verification failed: the certificate is not valid for " +
                     Quote(name_) + " (" + why + ")"};
      return Error{"tls: certificate verification failed: " + why};
    }
    if (err == SSL_ERROR_SYSCALL) {
      const int saved = errno;
      ERR_clear_error();
      return Error{"tls: handshake failed: " +
                   (saved != 0 ? ErrnoText(saved) : std::string("connection closed by the server"))};
    }
    std::string reason = OpenSslReason();
    return Error{"tls: handshake failed: " + (reason.empty() ? std::string("error") : reason)};
  }

  [[nodiscard]] Status HandshakeError(int err) { return std::unexpected(HandshakeErrorValue(err)); }

  // RFC 8446 6.1 / RFC 5246 7.2.1: close_notify before closing. Only ours is
  // sent; the server's is not waited for.
  [[nodiscard]] Status SendCloseNotify() {
    const Deadline deadline = Deadline::After(close_limit_, "TLS close_notify");
    while (true) {
      ERR_clear_error();
      const int r = SSL_shutdown(ssl_.get());
      if (r >= 0) return {};
      const int err = SSL_get_error(ssl_.get(), r);
      if (err == SSL_ERROR_WANT_WRITE) {
        if (auto s = WaitForSocket(tcp_->Socket(), POLLOUT, deadline); !s) return s;
        continue;
      }
      if (err == SSL_ERROR_WANT_READ) return {};  // ours has gone out
      if (err == SSL_ERROR_SYSCALL) {
        const int saved = errno;
        ERR_clear_error();
        return Fail("tls: sending close_notify: " +
                    (saved != 0 ? ErrnoText(saved) : std::string("connection closed")));
      }
      std::string reason = OpenSslReason();
      return Fail("tls: sending close_notify: " + (reason.empty() ? std::string("error") : reason));
    }
  }

  std::unique_ptr<Stream> tcp_;
  std::string name_;
  std::chrono::milliseconds close_limit_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;  // freed before the context
  Status setup_status_;       // SetUp's outcome; an error there ends the stream before it starts
  Status connection_status_;  // holds the fatal error once one has ended the connection
  bool handshake_done_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<TlsStream> WrapTlsStream(std::unique_ptr<Stream> tcp,
                                         const TlsClientSettings& settings,
                                         const SmtpLimits& limits) {
  return std::make_unique<OpenSslStream>(std::move(tcp), settings, limits);
}

[[nodiscard]] Result<std::unique_ptr<Stream>> StartTlsStream(std::unique_ptr<Stream> tcp,
                                               const TlsClientSettings& settings,
                                               const SmtpLimits& limits) {
  auto tls = WrapTlsStream(std::move(tcp), settings, limits);
  if (auto s = tls->Handshake(Deadline::After(limits.command, "TLS handshake")); !s) {
    (void)tls->Close();
    return std::unexpected(s.error());
  }
  return std::unique_ptr<Stream>(std::move(tls));
}

}  // namespace pelrin
