#pragma once
// One SMTP client conversation (RFC 5321) over a connection its caller has
// opened: greeting, EHLO (HELO when the server rejects EHLO), STARTTLS (RFC 3207), AUTH
// (RFC 4954) through SmtpCredentials, one transaction of MAIL, RCPT and DATA,
// then QUIT. Commands go one at a time: a line is written and flushed, then
// its whole reply is read. The client knows nothing of messages or ports.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/commands.hpp"
#include "smtp/credentials.hpp"
#include "smtp/limits.hpp"
#include "smtp/reply.hpp"
#include "smtp/stream.hpp"
#include "smtp/tls.hpp"
#include "text/error.hpp"

namespace pelrin {

class SmtpClient;

// What the caller knows of the connection's other end: kLoopback when the
// connected peer is a loopback address (IsLoopbackPeer), which lets the
// credentials send a password in the clear to a local server name.
enum class PeerAddress { kOther, kLoopback };

// Wraps a plain stream in TLS for STARTTLS, the handshake left for the first
// write (WrapTlsStream). Tests put an in-memory stream in its place.
using TlsWrapper =
    std::function<std::unique_ptr<TlsStream>(std::unique_ptr<Stream>, const TlsClientSettings&,
                                             const SmtpLimits&)>;

// The content writer that OpenData returns (RFC 5321 4.5.2 transparency): a
// "." that begins a line is doubled, a bare LF goes out as CR LF, and Close
// ends the content with CR LF "." CR LF (no extra line end when the content
// already ended in one). The writer refers to its client, which must outlive
// it; any command sent on the client closes the writer first.
class DataWriter {
 public:
  DataWriter() = default;

  // Takes the bytes through the client's write buffer (SmtpLimits'
  // write_block bytes). On a write
  // failure stops and, when taken is given, stores how many bytes were taken.
  [[nodiscard]] Status Write(std::string_view bytes, std::size_t* taken = nullptr);

  // Writes the end-of-data line and reads the reply, which must be 250.
  [[nodiscard]] Status Close();

 private:
  friend class SmtpClient;

  DataWriter(SmtpClient* client, std::uint64_t id) : client_(client), id_(id) {}
  SmtpClient* client_ = nullptr;
  std::uint64_t id_ = 0;
};

class SmtpClient {
 public:
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;
  ~SmtpClient();

  // Refuses CR or LF in name, and refuses once Greet has run (EHLO or HELO
  // already went out with the old name); otherwise sets the EHLO/HELO name
  // and runs Greet at once. The refusal's text, "smtp: Hello called after
  // other methods", is kept as users and scripts have seen it.
  [[nodiscard]] Status SetLocalName(std::string_view name);

  // EHLO, or HELO when the server answered EHLO with a complete reply other
  // than 250; any other EHLO failure is the greeting's error. Runs once;
  // later calls (and every step that needs a greeted client) return the
  // same outcome.
  [[nodiscard]] Status Greet();

  // Runs Greet; false when it failed or the server only answered HELO.
  // Otherwise looks keyword, in upper case, up in the extension table, whose
  // keywords keep the server's case.
  bool HasExtension(std::string_view keyword, std::string* parameters = nullptr);

  // Runs Greet; true when the server answered EHLO (the extension table is
  // present, perhaps empty), false after HELO or a failed greeting.
  bool HasExtensionTable();

  // STARTTLS, the TLS handshake with settings, then EHLO again over TLS (no
  // HELO fallback). Bytes the server sent after its 220 are refused. wrap
  // makes the TLS stream; WrapTlsStream when empty.
  [[nodiscard]] Status UpgradeToTls(const TlsClientSettings& settings, const TlsWrapper& wrap = {});

  // The AUTH exchange: MayAuthenticate, then the credentials' mechanism. A
  // refusal is followed by QUIT; a rejection on a reply by QUIT, after "*"
  // when the exchange was in progress (the last reply a 334). From the AUTH
  // command on, every reply is read against the forms the credentials sent,
  // and one that holds any is shown as its code and kReplyTextHidden. The
  // exchange's own replies are read decoded from base64 too, and against
  // the bare secret and the pieces of the forms (EchoPieces), so an echo cut
  // short is hidden as well; a hidden 334 is still answered. An initial
  // response that would make the AUTH line longer than 12,288 octets goes
  // after the server's empty 334 instead (RFC 4954 4).
  [[nodiscard]] Status Authenticate(SmtpCredentials& credentials);

  [[nodiscard]] Status MailFrom(std::string_view sender);  // 250; adds BODY=8BITMIME, SMTPUTF8
  [[nodiscard]] Status RcptTo(std::string_view recipient);  // 250 to 259
  [[nodiscard]] Result<DataWriter> OpenData();              // 354

  // QUIT; on 221 closes the connection and returns the outcome of closing.
  [[nodiscard]] Status QuitClient();
  // QUIT once the outcome is decided: after a complete, well-formed refusal
  // (RFC 5321 4.1.1.10), or after the server took the message. Nothing is
  // greeted first, and the reply is waited for at most limits.brief_quit
  // (or limits.command when that is shorter). Its outcome is the caller's
  // to ignore or to trace.
  [[nodiscard]] Status QuitBriefly();
  // Closes the connection without sending anything; a second call is harmless.
  [[nodiscard]] Status CloseClient();

  bool IsTls() const { return tls_; }
  const std::string& ServerName() const { return server_name_; }

 private:
  friend class DataWriter;
  friend Result<std::unique_ptr<SmtpClient>> StartClient(std::unique_ptr<Stream>, std::string,
                                                         SmtpLimits, PeerAddress);
  enum class LineState { kStartOfContent, kStartOfLine, kAfterCr, kInLine };

  SmtpClient(std::unique_ptr<Stream> connection, std::string server_name, SmtpLimits limits,
             PeerAddress peer);

  [[nodiscard]] Status Ehlo();
  [[nodiscard]] Status Quit(std::chrono::milliseconds reply_limit);
  [[nodiscard]] Reply Command(std::string_view line, std::string_view step, Expect expect,
                              std::chrono::milliseconds reply_limit);
  [[nodiscard]] Status SendLine(std::string_view line, std::string_view step);
  [[nodiscard]] Status SendSecretLine(std::string_view prefix, std::string_view secret,
                                      std::string_view trace_as);
  // The AUTH exchange, in its pieces: the loop over the server's replies,
  // one line and its reply, the mechanism's answer, a rejection's error,
  // and the end ("*" when in progress, then QUIT).
  [[nodiscard]] Status AuthExchange(SmtpCredentials& credentials, const AuthStart& start);
  [[nodiscard]] Reply AuthStep(std::string_view prefix, std::string_view bytes,
                               std::string_view trace_as);
  [[nodiscard]] static Result<std::optional<AuthAnswer>> MechanismAnswer(
      SmtpCredentials& credentials, const Reply& reply);
  Error AuthRejection(const SmtpCredentials& credentials, const Reply& reply) const;
  [[nodiscard]] Status EndAuthExchange(Error error, bool in_progress);
  // What the replies are read against now.
  ReplyScreen Screen() const;
  // Whether text (a note of pelrin's own) shows the credentials as a reply
  // of the exchange would.
  bool ShowsCredentials(std::string_view text) const;
  void WatchFor(CredentialForms forms);
  [[nodiscard]] Reply AwaitReply(std::string_view step, Expect expect,
                                 std::chrono::milliseconds reply_limit);
  [[nodiscard]] Status Buffer(std::string_view bytes, const Deadline& deadline);
  [[nodiscard]] Status Flush(const Deadline& deadline);
  [[nodiscard]] Status EndData();
  [[nodiscard]] Status WriteData(std::uint64_t id, std::string_view bytes, std::size_t* taken);
  [[nodiscard]] Status CloseData(std::uint64_t id);

  std::unique_ptr<Stream> connection_;
  std::unique_ptr<ReplyLineReader> reader_;
  // limits_.write_block bytes, made with the client and left unfilled: its
  // pages are touched only as far as writes reach, write_high_ bytes.
  std::unique_ptr<char[]> write_buffer_;
  std::size_t write_size_ = 0;
  std::size_t write_high_ = 0;
  std::size_t write_used_ = 0;
  SmtpLimits limits_;
  bool tls_ = false;
  bool peer_loopback_ = false;
  std::string server_name_;
  std::string local_name_ = "localhost";
  bool greeted_ = false;
  Status greeting_error_;
  std::optional<ExtensionTable> extensions_;
  std::vector<std::string> mechanisms_;
  std::optional<LineState> data_state_;  // set while a DataWriter is open
  std::uint64_t data_id_ = 0;            // which writer is open
  std::uint64_t data_bytes_ = 0;         // content bytes written, for the trace
  // The credentials' forms once AUTH went out: the first hidden_sent_ are
  // looked for in every reply, the rest (the bare secret) and the pieces
  // while in_auth_.
  std::vector<Secret> hidden_;
  std::size_t hidden_sent_ = 0;
  EchoPieces pieces_;
  bool in_auth_ = false;
};

// Makes the client over connection (local name "localhost"; TLS when the
// stream is) and reads the greeting, which must be 220. On failure the
// connection is closed and the error returned. The client closes the
// connection when it goes, if nothing closed it before.
[[nodiscard]] Result<std::unique_ptr<SmtpClient>> StartClient(
    std::unique_ptr<Stream> connection, std::string server_name, SmtpLimits limits = {},
    PeerAddress peer = PeerAddress::kOther);

}  // namespace pelrin
