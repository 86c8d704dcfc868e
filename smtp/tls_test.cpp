#include "smtp/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os/trace.hpp"
#include "smtp/client.hpp"
#include "testing/fake_stream.hpp"
#include "testing/quick_limits.hpp"
#include "testing/scripted_server.hpp"
#include "testing/test_certs.hpp"

namespace pelrin {
namespace {

using testkit::FingerprintOfFile;

using namespace std::chrono_literals;
using testkit::AcceptedTransaction;
using testkit::Await;
using testkit::CertFiles;
using testkit::Quick;
using testkit::ReadData;
using testkit::Say;
using testkit::ScriptedServer;
using testkit::Send;
using testkit::ServerTls;
using testkit::Stall;
using testkit::StartTls;
using testkit::Step;
using testkit::Transcript;
using testkit::operator+;

// A CA made for the test run and trusted through SSL_CERT_FILE, and
// certificates it (or an untrusted CA) issues.
// Whether this libssl knows any finite-field DHE suite at all.
bool LibsslHasDhe() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  const bool has = ctx != nullptr && SSL_CTX_set_cipher_list(ctx, "kDHE") == 1;
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return has;
}

class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    ca_ = new testkit::TestCa(*dir_, "trusted");
    rogue_ = new testkit::TestCa(*dir_, "rogue");
    localhost_ = new CertFiles(ca_->Issue("localhost", {"localhost", "127.0.0.1"}));
    mail_ = new CertFiles(ca_->Issue("mail", {"mail.test"}));
    other_ = new CertFiles(ca_->Issue("other", {"other.test"}));
    untrusted_ = new CertFiles(rogue_->Issue("untrusted", {"localhost"}));
    expired_ = new CertFiles(ca_->Issue("expired", {"localhost"}, -2 * 86400, -86400));
    testkit::TestCa::CertOptions no_san;
    no_san.names = {"foo.example.com"};
    no_san.san = false;
    no_san_ = new CertFiles(ca_->Issue("no-san", no_san));
    testkit::TestCa::CertOptions rsa;
    rsa.names = {"localhost"};
    rsa.rsa = true;
    rsa_ = new CertFiles(ca_->Issue("rsa", rsa));
    testkit::TestCa::CertOptions dated;
    dated.names = {"localhost"};
    dated.not_after = 1893553445;  // 2030-01-02 03:04:05 UTC
    dated_ = new CertFiles(ca_->Issue("dated", dated));
    setenv("SSL_CERT_FILE", ca_->ca_file().c_str(), 1);
    setenv("SSL_CERT_DIR", dir_->File("no-such-dir").c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    delete localhost_;
    delete mail_;
    delete other_;
    delete untrusted_;
    delete expired_;
    delete no_san_;
    delete rsa_;
    delete dated_;
    delete rogue_;
    delete ca_;
    delete dir_;
  }
  static ServerTls With(const CertFiles* c) { return ServerTls{c->cert, c->key}; }

  static inline testkit::TempDir* dir_;
  static inline testkit::TestCa* ca_;
  static inline testkit::TestCa* rogue_;
  static inline CertFiles* localhost_;
  static inline CertFiles* mail_;
  static inline CertFiles* other_;
  static inline CertFiles* untrusted_;
  static inline CertFiles* expired_;
  static inline CertFiles* no_san_;  // CN=foo.example.com, no subjectAltName
  static inline CertFiles* rsa_;     // localhost, an RSA key
  static inline CertFiles* dated_;   // localhost, expires 2030-01-02 03:04:05 UTC
};

// A TLS server with settings the scripted server doesn't offer, on one end
// of a socket pair, on its own thread: it runs the handshake, sends reply,
// then either sends its close_notify and reads until the client closes, or
// closes at once. Every wait is bounded by the socket's 5-second time-outs.
struct PairServerOptions {
  const CertFiles* cert = nullptr;
  std::string tls12_ciphers;  // when set: TLS 1.2 only, with these suites
  std::string dh_group;       // DHE with this named group, at security level 0; else OpenSSL's
  std::string reply;
  bool close_notify = true;
};

class PairServer {
 public:
  explicit PairServer(PairServerOptions options) : options_(std::move(options)) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    client_ = UniqueFd(fds[0]);
    server_ = UniqueFd(fds[1]);
    const timeval five{5, 0};
    setsockopt(server_.Get(), SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
    setsockopt(server_.Get(), SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
    thread_ = std::thread([this] { Run(); });
  }
  ~PairServer() { Finish(); }

  UniqueFd TakeClient() { return std::move(client_); }

  // Waits for the server; true when its handshake succeeded.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    return handshake_ok_;
  }
  const std::string& sni() const { return sni_; }
  bool client_close_notify() const { return client_close_notify_; }
  const std::string& received() const { return received_; }  // what the client sent

 private:
  void Run() {
    sigset_t pipe_signal;  // a client that has gone is no signal here
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, options_.cert->cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, options_.cert->key.c_str(), SSL_FILETYPE_PEM);
    if (!options_.tls12_ciphers.empty()) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_cipher_list(ctx, options_.tls12_ciphers.c_str());
    }
    if (!options_.dh_group.empty()) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set0_tmp_dh_pkey(ctx, DhGroup(options_.dh_group));
    } else {
      SSL_CTX_set_dh_auto(ctx, 1);
    }
    // The SNI the client sent, whether the handshake succeeds or not.
    SSL_CTX_set_tlsext_servername_arg(ctx, &sni_);
    SSL_CTX_set_tlsext_servername_callback(
        ctx, +[](SSL* ssl, int*, void* sni) {
          if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
            *static_cast<std::string*>(sni) = name;
          return SSL_TLSEXT_ERR_OK;
        });
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, server_.Get());
    if (SSL_accept(ssl) == 1) {
      handshake_ok_ = true;
      if (!options_.reply.empty())
        SSL_write(ssl, options_.reply.data(), static_cast<int>(options_.reply.size()));
      if (options_.close_notify) {
        SSL_shutdown(ssl);
        // then waits for the client's own close_notify or its close
        char buf[256];
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) received_.append(buf, n);
        client_close_notify_ = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN ||
                               (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
      }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    server_.Reset();
  }

  // The parameters of a named finite-field group ("ffdhe2048", "modp_1536").
  static EVP_PKEY* DhGroup(std::string name) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* pkey = nullptr;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                                  name.data(), 0),
                                 OSSL_PARAM_construct_end()};
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx) != 1 ||
        EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, const_cast<OSSL_PARAM*>(params)) !=
            1)
      pkey = nullptr;
    EVP_PKEY_CTX_free(pctx);
    return pkey;
  }

  PairServerOptions options_;
  UniqueFd client_, server_;
  bool handshake_ok_ = false;
  bool client_close_notify_ = false;
  std::string received_;
  std::string sni_;
  std::thread thread_;
};

// Reads until the end of the stream or an error; the bytes read go to out.
Status ReadToEnd(Stream& stream, std::string& out) {
  char buf[512];
  while (true) {
    auto n = stream.ReadSome(buf, Deadline::After(5s, "reading the reply"));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    out.append(buf, *n);
  }
}

TEST_F(Tls, ImplicitTlsConversationEndsWithCloseNotify) {
  ScriptedServer server(std::vector<Step>{StartTls(), Say("220 secure"), Await("EHLO localhost"),
                                          Send("250-mx\r\n250 AUTH PLAIN\r\n"),
                                          Await("AUTH PLAIN AHUAcA=="), Say("235 ok")} +
                            AcceptedTransaction("MAIL FROM:<a@b>", {"c@d"}),
                        With(mail_));
  auto tls = ImplicitTlsStream(MakeTcpStream(server.Connect()), {"mail.test"}, Quick());
  ASSERT_TRUE(tls) << tls.error().text;
  EXPECT_TRUE((*tls)->IsTls());
  auto client = StartClient(std::move(*tls), "mail.test", Quick());
  ASSERT_TRUE(client) << client.error().text;
  SmtpClient& c = **client;
  EXPECT_TRUE(c.IsTls());
  ASSERT_TRUE(c.SetLocalName("localhost"));
  // TLS lets the password go to a host that isn't this machine.
  PlainCredentials creds("", "u", Secret::CopyOf("p"), "mail.test");
  ASSERT_TRUE(c.Authenticate(creds));
  ASSERT_TRUE(c.MailFrom("a@b"));
  ASSERT_TRUE(c.RcptTo("c@d"));
  auto w = c.OpenData();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("hello"));
  ASSERT_TRUE(w->Close());
  ASSERT_TRUE(c.QuitClient());
  Transcript t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.data, "hello\r\n.\r\n");
  EXPECT_TRUE(t.close_notify);
}

// The certificate must chain to a trusted root and be valid now and for the
// name, which is checked, and sent as SNI, as the connector sees it: "127.1"
// is the address 127.0.0.1 to the resolver (AI_NUMERICHOST), so it gets an
// address check and no SNI (RFC 6066 3); the root's trailing dot is not part
// of the name; a certificate without a DNS subjectAltName is valid for no
// name, whatever its CN (RFC 6125 6.4.4). OpenSSL's error queue is left
// empty either way.
TEST_F(Tls, CertificateChecks) {
  struct Case {
    const char* name;
    const CertFiles* const* cert;
    std::string server_name;
    std::string sni;    // what the server received
    std::string error;  // empty: the handshake succeeds
  } cases[] = {
      {"valid for the name", &localhost_, "localhost", "localhost", ""},
      {"valid for the address", &localhost_, "127.0.0.1", "", ""},
      {"the address in short", &localhost_, "127.1", "", ""},
      {"the name with the root's dot", &mail_, "mail.test.", "mail.test", ""},
      {"another name", &other_, "localhost", "localhost",
       "tls: certificate verification failed: the certificate is not valid for \"localhost\" "
       "(hostname mismatch)"},
      {"an address the certificate lacks", &mail_, "127.0.0.1", "",
       "tls: certificate verification failed: the certificate is not valid for \"127.0.0.1\" "
       "(IP address mismatch)"},
      {"another address in short", &localhost_, "127.2", "",
       "tls: certificate verification failed: the certificate is not valid for \"127.2\" "
       "(IP address mismatch)"},
      {"a longer name", &localhost_, "x.localhost", "x.localhost",
       "tls: certificate verification failed: the certificate is not valid for "
       "\"x.localhost\" (hostname mismatch)"},
      {"the name in the CN only", &no_san_, "foo.example.com", "foo.example.com",
       "tls: certificate verification failed: the certificate is not valid for "
       "\"foo.example.com\" (hostname mismatch)"},
      {"untrusted issuer", &untrusted_, "localhost", "localhost",
       "tls: certificate verification failed: unable to get local issuer certificate"},
      {"expired", &expired_, "localhost", "localhost",
       "tls: certificate verification failed: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairServer server({.cert = *c.cert});
    auto tls = ImplicitTlsStream(MakeTcpStream(server.TakeClient()), {c.server_name}, Quick());
    EXPECT_EQ(ERR_peek_error(), 0u);
    // Each failure names the certificate after the reason.
    const std::string error = tls ? std::string() : tls.error().text;
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(error.substr(c.error.size()).starts_with(" (certificate subject \"CN=")) << error;
      EXPECT_TRUE(error.ends_with(FingerprintText(FingerprintOfFile((*c.cert)->cert)) + ")"))
          << error;
    }
    if (tls) {
      EXPECT_TRUE((*tls)->Close());
    }
    EXPECT_EQ(server.Finish(), c.error.empty());
    EXPECT_EQ(server.client_close_notify(), c.error.empty());
    EXPECT_EQ(server.sni(), c.sni);
  }
}

// RFC 8446 6.1: a stream that ends without the server's close_notify may
// have been cut short; it is OpenSSL's unexpected-EOF error, unlike the
// orderly end.
TEST_F(Tls, EndWithoutCloseNotifyIsAnError) {
  for (bool close_notify : {true, false}) {
    SCOPED_TRACE(close_notify ? "close_notify" : "truncated");
    PairServer server({.cert = localhost_, .reply = "221 bye\r\n", .close_notify = close_notify});
    auto tls = ImplicitTlsStream(MakeTcpStream(server.TakeClient()), {"localhost"}, Quick());
    ASSERT_TRUE(tls) << tls.error().text;
    std::string got;
    Status s = ReadToEnd(**tls, got);
    EXPECT_EQ(got, "221 bye\r\n");
    if (close_notify) {
      EXPECT_TRUE(s) << s.error().text;
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, "tls: unexpected eof while reading (reading the reply)");
      EXPECT_EQ(s.error().kind, ErrorKind::kClosed);
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
    (void)(*tls)->Close();
    EXPECT_TRUE(server.Finish());
  }
  // The same during the handshake: the server reads the ClientHello and
  // closes.
  auto state = std::make_shared<testkit::FakeStreamState>();
  auto tls = ImplicitTlsStream(testkit::MakeFakeStream(state), {"localhost"}, Quick());
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text, "tls: handshake failed: unexpected eof while reading");
  EXPECT_EQ(tls.error().kind, ErrorKind::kClosed);
  EXPECT_FALSE(state->written.empty());  // the ClientHello
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// The cipher suites of a ClientHello (RFC 8446 4.1.2), read from the first
// record the client wrote.
std::vector<unsigned> OfferedSuites(const std::string& record) {
  auto byte = [&](std::size_t i) {
    return i < record.size() ? static_cast<unsigned char>(record[i]) : 0u;
  };
  std::vector<unsigned> suites;
  // record header 5, handshake header 4, version 2, random 32
  std::size_t at = 5 + 4 + 2 + 32;
  if (byte(0) != 22 || byte(5) != 1) return suites;
  at += 1 + byte(at);  // session id
  const std::size_t length = byte(at) << 8 | byte(at + 1);
  for (std::size_t i = at + 2; i + 1 < at + 2 + length; i += 2)
    suites.push_back(byte(i) << 8 | byte(i + 1));
  return suites;
}

// TLS 1.2 offers forward-secret AEAD suites only: ECDHE with AES-GCM or
// ChaCha20-Poly1305. TLS 1.3's suites are all of that kind.
TEST_F(Tls, OffersOnlyForwardSecretAeadSuites) {
  auto state = std::make_shared<testkit::FakeStreamState>();
  (void)ImplicitTlsStream(testkit::MakeFakeStream(state), {"localhost"}, Quick());
  const std::vector<unsigned> suites = OfferedSuites(state->written);
  const std::vector<unsigned> allowed = {
      0x1301, 0x1302, 0x1303,  // TLS 1.3: AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305
      0xC02B, 0xC02C, 0xC02F, 0xC030,  // ECDHE-{ECDSA,RSA} with AES-GCM
      0xCCA8, 0xCCA9,  // ECDHE-{RSA,ECDSA} with ChaCha20-Poly1305
      0x009E, 0x009F, 0xCCAA,  // DHE-RSA with AES-GCM and ChaCha20-Poly1305
      0x00FF,  // the renegotiation SCSV (RFC 5746), no suite
  };
  ASSERT_FALSE(suites.empty());
  int tls12 = 0;
  for (unsigned suite : suites) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), suite), allowed.end())
        << "offered 0x" << std::hex << suite;
    if (suite >= 0xC000) ++tls12;
  }
  EXPECT_GT(tls12, 0);

  // A TLS 1.2 server with nothing else to offer is refused; one with an
  // AEAD suite is not.
  struct Case {
    const char* suite;
    const CertFiles* const* cert;
    bool ok;
  } cases[] = {
      {"AES128-GCM-SHA256", &rsa_, false},            // static RSA: no forward secrecy
      {"ECDHE-ECDSA-AES128-SHA256", &localhost_, false},  // CBC
      {"ECDHE-ECDSA-AES256-SHA", &localhost_, false},     // CBC with SHA-1
      {"ECDHE-ECDSA-AES128-GCM-SHA256", &localhost_, true},
      {"ECDHE-RSA-CHACHA20-POLY1305", &rsa_, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    PairServer server({.cert = *c.cert, .tls12_ciphers = c.suite});
    auto tls = ImplicitTlsStream(MakeTcpStream(server.TakeClient()), {"localhost"}, Quick());
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(tls.has_value(), c.ok) << (tls ? "" : tls.error().text);
    if (tls) {
      EXPECT_TRUE((*tls)->Close());
    }
    EXPECT_EQ(server.Finish(), c.ok);
  }
}

// Mozilla's intermediate profile: a TLS 1.2 server whose only forward-secret
// AEAD suite is DHE's (an RSA certificate, as on older Windows servers) gets
// the message; a group below 2048 bits is refused by OpenSSL's security
// level, and a server with nothing but CBC suites is refused before any
// command goes out.
TEST_F(Tls, Tls12DheSuitesDeliverAndCbcIsRefused) {
  // Every reply at once: the client reads each when it needs it.
  const std::string replies =
      "220 mx ESMTP\r\n250 mx\r\n250 sender ok\r\n250 recipient ok\r\n354 go\r\n"
      "250 queued\r\n221 bye\r\n";
  // A libssl built or patched without finite-field DHE (a system policy may
  // take it out) can run neither end of the DHE cases; the CBC case needs none.
  const bool dhe = LibsslHasDhe();
  if (!dhe) std::cout << "note: this libssl has no DHE suites; only the CBC case runs\n";
  if (dhe) {
    PairServer server(
        {.cert = rsa_, .tls12_ciphers = "DHE-RSA-AES256-GCM-SHA384", .reply = replies});
    EnableTrace(true);
    ::testing::internal::CaptureStderr();
    auto tls = ImplicitTlsStream(MakeTcpStream(server.TakeClient()), {"localhost"}, Quick());
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EnableTrace(false);
    ASSERT_TRUE(tls) << tls.error().text;
    EXPECT_TRUE(trace.starts_with("trace: TLS TLSv1.2 DHE-RSA-AES256-GCM-SHA384,")) << trace;
    auto client = StartClient(std::move(*tls), "localhost", Quick());
    ASSERT_TRUE(client) << client.error().text;
    SmtpClient& c = **client;
    ASSERT_TRUE(c.SetLocalName("localhost"));
    ASSERT_TRUE(c.MailFrom("a@b"));
    ASSERT_TRUE(c.RcptTo("c@d"));
    auto w = c.OpenData();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Write("hello"));
    ASSERT_TRUE(w->Close());
    ASSERT_TRUE(c.QuitClient());
    EXPECT_TRUE(server.Finish());
    EXPECT_EQ(server.received(),
              "EHLO localhost\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nhello\r\n.\r\n"
              "QUIT\r\n");
  }

  struct Case {
    const char* what;
    std::string suites, dh_group, error;  // error empty: the handshake succeeds
  } cases[] = {
      {"DHE-RSA with AES-128-GCM", "DHE-RSA-AES128-GCM-SHA256", "ffdhe2048", ""},
      {"DHE-RSA with ChaCha20", "DHE-RSA-CHACHA20-POLY1305", "ffdhe3072", ""},
      {"a 1024-bit group", "DHE-RSA-AES256-GCM-SHA384", "dh_1024_160",
       "tls: handshake failed: dh key too small"},
      {"a 1536-bit group", "DHE-RSA-AES256-GCM-SHA384", "modp_1536",
       "tls: handshake failed: dh key too small"},
      {"CBC only", "DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA:ECDHE-RSA-AES128-SHA256:AES256-SHA",
       "", "tls: handshake failed: sslv3 alert handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!dhe && c.suites.starts_with("DHE-") && c.suites.find(':') == std::string::npos) continue;
    PairServer server({.cert = rsa_, .tls12_ciphers = c.suites, .dh_group = c.dh_group});
    auto tls = ImplicitTlsStream(MakeTcpStream(server.TakeClient()), {"localhost"}, Quick());
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_EQ(tls ? std::string() : tls.error().text, c.error);
    if (tls) {
      EXPECT_TRUE((*tls)->Close());
    }
    EXPECT_EQ(server.Finish(), c.error.empty());
    EXPECT_EQ(server.received(), "");
  }
}

// PELRIN_TRACE: one line after every completed handshake, implicit TLS and
// after STARTTLS alike; nothing when the trace is off or the handshake fails.
TEST_F(Tls, TraceNamesProtocolCipherAndCertificate) {
  const std::string certificate =
      ", certificate subject \"CN=localhost\", issuer \"CN=pelrin trusted CA\", expires "
      "2030-01-02 03:04:05 UTC\n";
  EnableTrace(true);
  {
    ScriptedServer server({StartTls(), Stall()}, With(dated_));
    ::testing::internal::CaptureStderr();
    auto tls = ImplicitTlsStream(MakeTcpStream(server.Connect()), {"localhost"}, Quick());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "trace: TLS TLSv1.3 TLS_AES_256_GCM_SHA384" + certificate);
    ASSERT_TRUE(tls) << tls.error().text;
    (void)(*tls)->Close();
  }
  {
    PairServer server({.cert = dated_, .tls12_ciphers = "ECDHE-ECDSA-CHACHA20-POLY1305"});
    auto tls = WrapTlsStream(MakeTcpStream(server.TakeClient()), {"localhost"}, Quick());
    ::testing::internal::CaptureStderr();
    auto s = tls->Handshake(Deadline::After(5s, "sending EHLO"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "trace: TLS TLSv1.2 ECDHE-ECDSA-CHACHA20-POLY1305" + certificate);
    EXPECT_TRUE(s) << s.error().text;
    (void)tls->Close();
  }
  {
    ScriptedServer server({StartTls(), Stall()}, With(other_));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ImplicitTlsStream(MakeTcpStream(server.Connect()), {"localhost"}, Quick()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  EnableTrace(false);
  ScriptedServer server({StartTls(), Stall()}, With(dated_));
  ::testing::internal::CaptureStderr();
  auto tls = ImplicitTlsStream(MakeTcpStream(server.Connect()), {"localhost"}, Quick());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(tls);
}

// Reads up to and including a line feed.
Status ReadLine(Stream& stream, const std::string& step, std::string& line) {
  line.clear();
  char c;
  while (line.empty() || line.back() != '\n') {
    auto n = stream.ReadSome(std::span<char>(&c, 1), Deadline::After(5s, step));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return Fail("end of stream in " + step);
    line += c;
  }
  return {};
}

// Each read and write under the TLS stream fails in turn, through the
// handshake, the reads and writes of a short conversation and the
// close_notify: the error is the one injected, unchanged, naming its step,
// nothing more is read or written underneath (a later write over TLS fails
// without touching it), no close_notify goes out, and OpenSSL's error queue
// is left empty.
TEST_F(Tls, EveryStepUnderTheStreamFailsCleanly) {
  SmtpLimits limits = Quick();
  limits.tls_close = 1234ms;
  std::set<std::string> failed_steps;
  bool reached_end = false;
  for (int n = 0; n < 200 && !reached_end; ++n) {
    SCOPED_TRACE(n);
    ScriptedServer server({StartTls(), Say("220 hi"), Await("EHLO localhost"), Say("250 mx"),
                           Await("QUIT"), Say("221 bye")},
                          With(localhost_));
    // Every call passes on to the TCP stream but the N-th, which fails with
    // "smtp: <step>: injected failure", the step being the caller's.
    auto log = std::make_shared<testkit::FakeStreamState>();
    log->fail_at = n;
    std::unique_ptr<Stream> tls;
    auto run = [&]() -> Status {
      auto started =
          ImplicitTlsStream(testkit::MakeFakeStream(log, MakeTcpStream(server.Connect())),
                            {"localhost"}, limits);
      if (!started) return std::unexpected(started.error());
      tls = std::move(*started);
      std::string line;
      if (auto s = ReadLine(*tls, "reading the greeting", line); !s) return s;
      EXPECT_EQ(line, "220 hi\r\n");
      if (auto s = tls->WriteAll("EHLO localhost\r\n", Deadline::After(5s, "sending EHLO")); !s)
        return s;
      if (auto s = ReadLine(*tls, "reading the reply to EHLO", line); !s) return s;
      if (auto s = tls->WriteAll("QUIT\r\n", Deadline::After(5s, "sending QUIT")); !s) return s;
      if (auto s = ReadLine(*tls, "reading the reply to QUIT", line); !s) return s;
      EXPECT_EQ(line, "221 bye\r\n");
      return tls->Close();
    };
    Status s = run();
    EXPECT_EQ(ERR_peek_error(), 0u);
    if (log->failed_step.empty()) {
      reached_end = true;
      EXPECT_TRUE(s) << s.error().text;
      ASSERT_FALSE(log->steps.empty());
      EXPECT_EQ(log->steps.back(), std::make_pair(std::string("TLS close_notify"), 1234ms));
      Transcript t = server.Finish();
      EXPECT_EQ(t.failure, "");
      EXPECT_TRUE(t.close_notify);
      continue;
    }
    failed_steps.insert(log->failed_step);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "smtp: " + log->failed_step + ": injected failure");
    if (tls) {
      EXPECT_FALSE(tls->WriteAll("RSET\r\n", Deadline::After(5s, "sending RSET")));
      (void)tls->Close();
    }
    EXPECT_EQ(log->calls_after_failure, 0) << "after a failure in " << log->failed_step;
    EXPECT_FALSE(server.Finish().close_notify);
  }
  EXPECT_TRUE(reached_end);
  EXPECT_EQ(failed_steps,
            (std::set<std::string>{"TLS handshake", "reading the greeting", "sending EHLO",
                                   "reading the reply to EHLO", "sending QUIT",
                                   "reading the reply to QUIT", "TLS close_notify"}));
}

TEST_F(Tls, NoNameRefusedBeforeAnythingIsSent) {
  ScriptedServer server({Stall()});
  auto tls = ImplicitTlsStream(MakeTcpStream(server.Connect()), {""}, Quick());
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text, "tls: no server name to verify the certificate against");
  Transcript t = server.Finish();  // the connection was closed
  EXPECT_EQ(t.unexpected, "");
}

// A server that greets in plain text on a port given for TLS (one that
// wants STARTTLS, such as 2587) fails the handshake at once, with a text that says why,
// not after the handshake's time limit. After STARTTLS it stays OpenSSL's.
TEST_F(Tls, PlainTextGreetingFailsTheHandshakeAtOnce) {
  const std::string plain_text =
      "tls: the server answered in plain text, not TLS: it may expect STARTTLS, which pelrin uses "
      "only on ports 25 and 587; use port 587 for STARTTLS, or its TLS port, usually 465";
  SmtpLimits limits = Quick();
  limits.command = 60s;  // waiting it out would fail the test by its time-out text
  for (const char* greeting : {"220 mx.example ESMTP", "554 5.7.1 no service", "220"}) {
    SCOPED_TRACE(greeting);
    ScriptedServer server({Say(greeting), Stall()});
    auto tls = ImplicitTlsStream(MakeTcpStream(server.Connect()), {"localhost"}, limits);
    ASSERT_FALSE(tls);
    EXPECT_EQ(tls.error().text, plain_text);
    EXPECT_EQ(ERR_peek_error(), 0u);
    server.Finish();
  }
  ScriptedServer server({Say("220 mx.example ESMTP"), Stall()});
  auto tls = WrapTlsStream(MakeTcpStream(server.Connect()), {"localhost"}, limits);
  auto s = tls->Handshake(Deadline::After(limits.command, "sending EHLO"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "tls: handshake failed: wrong version number");
  (void)tls->Close();
  server.Finish();
}

TEST_F(Tls, SilentServerTimesOutTheHandshake) {
  ScriptedServer server({Stall()});
  SmtpLimits t = Quick();
  t.command = 200ms;
  auto tls = ImplicitTlsStream(MakeTcpStream(server.Connect()), {"localhost"}, t);
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().text, "smtp: TLS handshake: timed out after 200 ms");
  server.Finish();
}

// Writing to a server that has gone is an error, not SIGPIPE, over TLS too.
TEST_F(Tls, WritesToAVanishedServerFailWithoutSigpipe) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "tcp");
    std::vector<Step> script = {Say("220 hi"), testkit::HangUp()};
    if (tls) script.insert(script.begin(), StartTls());
    ScriptedServer server(script, With(localhost_));
    std::unique_ptr<Stream> stream = MakeTcpStream(server.Connect());
    if (tls) {
      auto wrapped = ImplicitTlsStream(std::move(stream), {"localhost"}, Quick());
      ASSERT_TRUE(wrapped) << wrapped.error().text;
      stream = std::move(*wrapped);
    }
    server.Finish();
    Status s;
    for (int i = 0; i < 100 && s; ++i) {
      s = stream->WriteAll(std::string(1000, 'x'), Deadline::After(1s, "sending X"));
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().text.empty());
    (void)stream->Close();
  }
}

// A server that stops reading: the content write gives up at its bound
// instead of waiting for ever. Part of a record may have gone out, so the
// connection is over: the close sends no close_notify and doesn't wait.
TEST_F(Tls, WritesToAServerThatStopsReadingAreBounded) {
  ScriptedServer server({StartTls(), Say("220 hi"), Await("EHLO localhost"), Say("250 mx"),
                         Await("DATA"), Say("354 go"), testkit::Pause(3000)},
                        With(localhost_));
  SmtpLimits t = Quick();
  t.data_block = 200ms;
  t.tls_close = 300ms;
  auto tls = ImplicitTlsStream(MakeTcpStream(server.Connect()), {"localhost"}, t);
  ASSERT_TRUE(tls) << tls.error().text;
  auto client = StartClient(std::move(*tls), "localhost", t);
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE((*client)->Greet());
  auto w = (*client)->OpenData();
  ASSERT_TRUE(w);
  const std::string block(1 << 20, 'x');
  Status s;
  for (int i = 0; i < 256 && s; ++i) s = w->Write(block);  // far more than loopback buffers hold
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "smtp: writing the message content: timed out after 200 ms");
  const auto start = std::chrono::steady_clock::now();
  auto closed = (*client)->CloseClient();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(closed) << closed.error().text;
  EXPECT_LT(took, 2s);
}

std::vector<Step> PlainStart() {
  return {Say("220 mx"), Await("EHLO localhost"),
          Send("250-mx\r\n250-STARTTLS\r\n250 AUTH PLAIN\r\n"), Await("STARTTLS")};
}

TEST_F(Tls, StartTlsThenEhloAgain) {
  ScriptedServer server(
      PlainStart() + std::vector<Step>{Say("220 go ahead"), StartTls(), Await("EHLO localhost"),
                                       Send("250-mx secure\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n"),
                                       Await("AUTH PLAIN AHUAcA=="), Say("235 ok"),
                                       Await("MAIL FROM:<a@b> BODY=8BITMIME"), Say("250 ok"),
                                       Await("QUIT"), Say("221 bye")},
      With(mail_));
  auto opened = StartClient(MakeTcpStream(server.Connect()), "mail.test", Quick());
  ASSERT_TRUE(opened);
  SmtpClient& c = **opened;
  EXPECT_FALSE(c.IsTls());
  ASSERT_TRUE(c.HasExtension("STARTTLS"));
  EXPECT_FALSE(c.HasExtension("8BITMIME"));
  ASSERT_TRUE(c.UpgradeToTls({"mail.test"}));
  EXPECT_TRUE(c.IsTls());
  // The table is the one advertised over TLS.
  EXPECT_FALSE(c.HasExtension("STARTTLS"));
  EXPECT_TRUE(c.HasExtension("8BITMIME"));
  PlainCredentials creds("", "u", Secret::CopyOf("p"), "mail.test");
  ASSERT_TRUE(c.Authenticate(creds));
  ASSERT_TRUE(c.MailFrom("a@b"));
  ASSERT_TRUE(c.QuitClient());
  Transcript t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.unexpected, "");
  EXPECT_TRUE(t.close_notify);
}

// Over TLS a refused EHLO is the step's error: no HELO follows.
TEST_F(Tls, RefusedEhloAfterStartTlsIsAnError) {
  ScriptedServer server(PlainStart() + std::vector<Step>{Say("220 go ahead"), StartTls(),
                                                         Await("EHLO localhost"),
                                                         Say("502 not now")},
                        With(mail_));
  auto opened = StartClient(MakeTcpStream(server.Connect()), "mail.test", Quick());
  ASSERT_TRUE(opened);
  auto s = (*opened)->UpgradeToTls({"mail.test"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "502 not now");
  (void)(*opened)->CloseClient();
  Transcript t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.unexpected, "");
}

// Without TLS the same credentials are refused for that host.
TEST_F(Tls, PlainConnectionKeepsThePassword) {
  ScriptedServer server({Say("220 mx"), Await("EHLO localhost"),
                         Send("250-mx\r\n250 AUTH PLAIN\r\n"), Await("QUIT"), Say("221 bye")});
  auto opened = StartClient(MakeTcpStream(server.Connect()), "mail.test", Quick());
  ASSERT_TRUE(opened);
  PlainCredentials creds("", "u", Secret::CopyOf("p"), "mail.test");
  EXPECT_EQ((*opened)->Authenticate(creds).error().text, "unencrypted connection");
  Transcript t = server.Finish();
  EXPECT_EQ(t.failure, "");
  EXPECT_EQ(t.unexpected, "");
}

TEST_F(Tls, BytesPipelinedAfterTheStartTlsReplyAreRefused) {
  ScriptedServer server(PlainStart() +
                            std::vector<Step>{Send("220 go ahead\r\n250-AUTH PLAIN\r\n"), Stall()},
                        With(mail_));
  auto opened = StartClient(MakeTcpStream(server.Connect()), "mail.test", Quick());
  ASSERT_TRUE(opened);
  auto s = (*opened)->UpgradeToTls({"mail.test"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "smtp: the server sent data after its reply to STARTTLS");
  (void)(*opened)->CloseClient();
  EXPECT_EQ(server.Finish().unexpected, "");  // no handshake, no EHLO
}

TEST_F(Tls, StartTlsWithAWrongCertificateSendsNoCommand) {
  ScriptedServer server(PlainStart() + std::vector<Step>{Say("220 go ahead"), StartTls()},
                        With(other_));
  auto opened = StartClient(MakeTcpStream(server.Connect()), "mail.test", Quick());
  ASSERT_TRUE(opened);
  auto s = (*opened)->UpgradeToTls({"mail.test"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with(
      "tls: certificate verification failed: the certificate is not valid for "
      "\"mail.test\" (hostname mismatch) (certificate subject \"CN=other.test\", issuer \""))
      << s.error().text;
  EXPECT_FALSE((*opened)->MailFrom("a@b"));
  (void)(*opened)->CloseClient();
  Transcript t = server.Finish();
  EXPECT_EQ(t.failure, "TLS handshake failed");
  EXPECT_EQ(t.lines, (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
}

}  // namespace
}  // namespace pelrin
