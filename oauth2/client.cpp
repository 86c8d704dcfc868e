/*
 * Gets OAuth 2.0 tokens for an account and keeps them in its token file. Authorize runs once with
 * the user present, through the device flow or a browser redirect, and both end in
 * StoreFirstTokens. ValidAccessToken later serves the stored access token while it lasts, and
 * otherwise asks the token endpoint for a new one and writes it back before returning it. Clock,
 * sleep, terminal and HTTP settings come in through ClientEnv. Each exchange collects its secrets
 * in a Secrets list, so that an endpoint's words can be hidden when they repeat one.
 */
#include "oauth2/client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

#include "oauth2/answer.hpp"
#include "oauth2/form.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/store.hpp"
#include "os/trace.hpp"
#include "os/unique_fd.hpp"
#include "text/ascii.hpp"
#include "text/terminal.hpp"

namespace pelrin {
namespace {

// The setting names double as the "KEY: " prefix of errors, so a message points at the account
// line it concerns.
constexpr std::string_view kTokenUrlKey = "OAUTH2_TOKEN_URL";
constexpr std::string_view kDeviceUrlKey = "OAUTH2_DEVICE_URL";
constexpr std::string_view kAuthUrlKey = "OAUTH2_AUTH_URL";
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// How long authorize waits for the browser's redirect.
constexpr auto kRedirectWait = std::chrono::minutes(10);

// The secrets of one exchange, for hiding the endpoint's texts.
struct Secrets {
  // These are views, not copies: a Secret added here must stay alive and unchanged until the last
  // use of the list.
  std::vector<std::string_view> all;
  void Add(const Secret& secret) {
    // Empty secrets are left out, so a public client without a client_secret needs no special case
    // at the callers.
    if (!secret.empty()) all.push_back(secret.Reveal());
  }
};

std::string Shown(std::string_view text, const Secrets& secrets) {
  return ShownServerText(text, secrets.all);
}

// The form body every request carries: the client's id and, for a
// confidential client, its secret (RFC 6749 2.3.1, in the body).
Secret ClientForm(const OAuth2Account& account, std::string_view grant_type) {
  Secret body;
  // The device request passes an empty grant_type, which leaves the field out; the token requests
  // name theirs.
  if (!grant_type.empty()) AppendFormField(body, "grant_type", grant_type);
  if (!account.client_id.empty()) AppendFormField(body, "client_id", account.client_id);
  if (!account.client_secret.empty()) {
    AppendFormField(body, "client_secret", account.client_secret.Reveal());
  }
  return body;
}

// The endpoint's refusal, as a log line's words.
std::string Refusal(const JsonAnswer& json, const Secrets& secrets) {
  return RefusalText(json, secrets.all);
}

using Issued = TokenAnswer;

// Token answers of all the flows are judged here, so they share the same checks and wording. Only
// the refresh grant gives a what_next.
Result<Issued> TakeTokenAnswer(std::string_view key, const HttpAnswer& http, const Secrets& secrets,
                               std::int64_t now, std::string_view what_next = {}) {
  return ReadTokenAnswer(key, http.status, http.status_line, http.body.Reveal(), secrets.all, now,
                         what_next);
}

// Moves the tokens out of issued, so a caller that still needs the access token must copy it
// first.
Status StoreIssued(const TokenStore& store, TokenFile& tokens, Issued& issued) {
  tokens.access_token = std::move(issued.access_token);
  tokens.expires_at = issued.expires_at;
  // A refresh answer may carry no new refresh token, and the old one then stays valid (RFC 6749
  // section 6). Overwriting it with the empty one would force the user to authorize again.
  if (!issued.refresh_token.empty()) tokens.refresh_token = std::move(issued.refresh_token);
  return store.Write(tokens);
}

// The token file, locked and read.
struct OpenedFile {
  TokenStore store;
  TokenFile tokens;
};

// The store is returned with the tokens so that the later write goes through the same opened store
// the tokens were read from.
Result<OpenedFile> OpenTokenFile(const OAuth2Account& account) {
  Result<TokenStore> store = TokenStore::Open(account.token_file);
  if (!store) return std::unexpected(std::move(store.error()));
  Result<TokenFile> tokens = store->Read();
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return OpenedFile{std::move(*store), std::move(*tokens)};
}

// The end of authorize: the first tokens stored.
Status StoreFirstTokens(const OAuth2Account& account, Issued& issued, const ClientEnv& env) {
  if (issued.refresh_token.empty()) {
    // Without one the account can't be renewed: a provider that gives none
    // wasn't asked for offline access.
    return Fail(std::string(kTokenUrlKey) +
                ": the answer holds no refresh_token (does OAUTH2_SCOPE ask for offline access?)");
  }
  // The file is opened only now, after the user has consented, and not during the minutes that may
  // take. What is read is then updated and written back, so this works on the file's present
  // content.
  Result<OpenedFile> file = OpenTokenFile(account);
  if (!file) return std::unexpected(std::move(file.error()));
  if (Status stored = StoreIssued(file->store, file->tokens, issued); !stored) return stored;
  env.print("authorized: the refresh token is in " + TerminalSafeLine(account.token_file) + "\n");
  return {};
}

// Device flow (RFC 8628).
Status AuthorizeDevice(const OAuth2Account& account, const ClientEnv& env) {
  const std::string prefix = std::string(kDeviceUrlKey) + ": ";
  Secret request = ClientForm(account, {});
  if (!account.scope.empty()) AppendFormField(request, "scope", account.scope);
  Secrets secrets;
  secrets.Add(account.client_secret);
  Result<HttpAnswer> http =
      PostForm(kDeviceUrlKey, account.device_url, request, secrets.all, account.ca_file, env.http);
  // Here PostForm itself failed; an HTTP error status arrives as an answer and is handled below.
  if (!http) return std::unexpected(std::move(http.error()));
  std::optional<JsonAnswer> json = ParseJsonAnswer(http->body.Reveal());
  if (json && json->String("error") != nullptr) return Fail(prefix + Refusal(*json, secrets));
  // Any status but 200 ends the flow, even with valid JSON; the words about JSON are added only
  // when the body held no object.
  if (http->status != 200 || !json) {
    return Fail(prefix + Shown(http->status_line, secrets) +
                (json ? std::string() : std::string(" without a JSON answer")));
  }
  const Secret* device_code = json->String("device_code");
  const std::string user_code = json->Text("user_code");
  // Google names it verification_url.
  std::string uri = json->Text("verification_uri");
  if (uri.empty()) uri = json->Text("verification_url");
  // All three are needed: the user must have an address and a code to type, and the polls must
  // send device_code.
  if (device_code == nullptr || device_code->empty() || user_code.empty() || uri.empty()) {
    return Fail(prefix + "the answer lacks device_code, user_code or verification_uri");
  }
  // The list takes a view of this copy, which lives to the end of the function, so the polls'
  // error texts are checked for the device code as well.
  const Secret code = Secret::CopyOf(device_code->Reveal());
  secrets.Add(code);
  // RFC 8628 makes 5 seconds the default when the answer names no interval.
  std::int64_t interval = json->Number("interval").value_or(5);
  // A zero or negative interval would make the loop below poll without a pause.
  if (interval < 1) interval = 1;
  const std::int64_t life = json->Number("expires_in").value_or(600);
  const std::int64_t start = env.now();
  const std::int64_t deadline = start + life;

  env.print("To authorize pelrin, open " + TerminalSafeLine(uri) + " and enter the code " +
            TerminalSafeLine(user_code) + "\n");
  // The complete address has the user code built in, so it is only a convenience and may be
  // missing.
  if (const std::string complete = json->Text("verification_uri_complete"); !complete.empty()) {
    env.print("(or open " + TerminalSafeLine(complete) + ")\n");
  }
  env.print("Waiting for the authorization ...\n");

  for (;;) {
    // Tested before sleeping, so no wait is begun that would end after the deadline. With interval
    // 5 and life 12, leaving aside the time requests take, polls go out at 5 and 10 seconds; at 10
    // the next would fall at 15, and the loop ends.
    if (env.now() + interval > deadline) {
      return Fail(prefix + "the code expired after " + std::to_string(life) +
                  " s without an authorization");
    }
    env.sleep(std::chrono::seconds(interval));
    // The form is built afresh for each poll and names the device grant, unlike the first request.
    Secret poll = ClientForm(account, kDeviceGrant);
    AppendFormField(poll, "device_code", code.Reveal());
    Result<HttpAnswer> answer =
        PostForm(kTokenUrlKey, account.token_url, poll, secrets.all, account.ca_file, env.http);
    // A failed request ends the whole flow; only the two answers below lead to another poll.
    if (!answer) return std::unexpected(std::move(answer.error()));
    std::optional<JsonAnswer> reply = ParseJsonAnswer(answer->body.Reveal());
    // A body that is no JSON object leaves error empty, so it falls through to TakeTokenAnswer,
    // which reports it.
    const std::string error = reply ? reply->Text("error") : std::string();
    if (error == "authorization_pending") continue;
    if (error == "slow_down") {
      // The longer interval stays for the later polls: after two slow_down answers, 5 has become
      // 15.
      interval += 5;  // RFC 8628 3.5
      continue;
    }
    // Whatever is neither pending nor slow_down is final: tokens, a refusal such as access_denied,
    // or an unusable answer.
    Result<Issued> issued = TakeTokenAnswer(kTokenUrlKey, *answer, secrets, env.now());
    if (!issued) return std::unexpected(std::move(issued.error()));
    return StoreFirstTokens(account, *issued, env);
  }
}

// Where the browser is sent back to: a listener on 127.0.0.1, on a port the
// system picks (RFC 8252 7.3).
struct Listener {
  UniqueFd socket;
  int port = 0;
};

Result<Listener> Listen() {
  const std::string prefix = std::string(kAuthUrlKey) + ": ";
  Listener out;
  out.socket.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.socket.Valid()) return Fail(prefix + "socket: " + ErrnoText(errno));
  // Zeroing the address leaves the port at 0, which asks the system to pick a free one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // getsockname must follow bind: it overwrites address with the port actually chosen, which is
  // read below. The loopback address keeps other machines from connecting.
  if (::bind(out.socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(out.socket.Get(), 8) != 0 ||
      ::getsockname(out.socket.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Fail(prefix + "listening on 127.0.0.1: " + ErrnoText(errno));
  }
  out.port = ntohs(address.sin_port);
  return out;
}

// The text goes into the HTML unescaped, so callers pass fixed words and never anything from the
// request or the endpoint.
void SendPage(int fd, std::string_view status, std::string_view text) {
  const std::string body =
      "<!DOCTYPE html><title>pelrin-oauth2</title><p>" + std::string(text) + "</p>\n";
  const std::string head = "HTTP/1.1 " + std::string(status) +
                           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string all = head + body;
  std::string_view left = all;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a closed browser connection into an error return instead of a SIGPIPE
    // that would end the program. send may take only part of the text, hence the loop.
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    // A page that can't be delivered is given up silently, as the outcome of the flow doesn't
    // depend on it.
    if (n <= 0) return;
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The request target of the browser's redirect ("/?code=...&state=..."),
// read from the listener; requests that carry neither a code nor an error
// (a favicon) get a 404 and the wait goes on. The connection that brought
// it is left open in *client, for the page that answers it.
Result<Secret> AwaitRedirect(const Listener& listener, UniqueFd& client) {
  const std::string prefix = std::string(kAuthUrlKey) + ": ";
  // The steady clock keeps the wait at ten minutes even if the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + kRedirectWait;
  for (;;) {
    // Worked out anew each round from the one deadline, so stray requests don't prolong the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(prefix + "no redirect from the browser within 10 minutes");
    pollfd wait{listener.socket.Get(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    // The new connection takes the place of the previous one in client, so the caller is left with
    // the one that brought the redirect.
    client.Reset(::accept4(listener.socket.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.Valid()) continue;
    // The request line and headers, at most 16 KiB, within 10 s.
    Secret head;
    char buf[2048];
    const auto head_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A request may arrive in several pieces, so reading goes on until the blank line that ends
    // the headers. The separate ten seconds keep a silent connection from using up the whole wait.
    while (head.Reveal().find("\r\n\r\n") == std::string_view::npos && head.size() < 16384) {
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          head_deadline - std::chrono::steady_clock::now());
      pollfd in{client.Get(), POLLIN, 0};
      // Leaving the loop early is no error: whatever has arrived is judged by its first line
      // below.
      if (wait_ms.count() <= 0 || ::poll(&in, 1, static_cast<int>(wait_ms.count())) <= 0) break;
      const ssize_t n = ::recv(client.Get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      head.Append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    std::fill(std::begin(buf), std::end(buf), '\0');
    const std::string_view text = head.Reveal();
    const std::size_t line_end = text.find("\r\n");
    const std::string_view line = text.substr(0, line_end);
    if (!line.starts_with("GET ")) {
      SendPage(client.Get(), "400 Bad Request", "Not a redirect.");
      continue;
    }
    // In "GET /?code=a&state=b HTTP/1.1" the last space is at 20, so the 16 characters from
    // position 4 are the target. With no space but the one after GET, 3 - 4 wraps to a huge length
    // and substr takes the rest of the line.
    const std::string_view target = line.substr(4, line.rfind(' ') - 4);
    const std::string_view query = QueryOf(target);
    // An error counts as a redirect too, so a refusal in the browser ends the wait at once.
    if (!FormValue(query, "code") && !FormValue(query, "error")) {
      SendPage(client.Get(), "404 Not Found", "Nothing here.");
      continue;
    }
    // target is a view into head, which ends with this round, so a copy is returned.
    return Secret::CopyOf(target);
  }
}

// Authorization code with PKCE (RFC 6749 4.1, RFC 7636, RFC 8252).
Status AuthorizeCode(const OAuth2Account& account, bool paste, const ClientEnv& env) {
  const std::string prefix = std::string(kAuthUrlKey) + ": ";
  Result<Secret> verifier = MakeCodeVerifier();
  Result<std::string> state = MakeState();
  if (!verifier || !state) return Fail(prefix + "no random bytes from OpenSSL's generator");
  // The listener comes before the address is built, since redirect_uri needs its port; paste mode
  // opens it too.
  Result<Listener> listener = Listen();
  if (!listener) return std::unexpected(std::move(listener.error()));
  // The same string goes into the browser's address and later into the token request, because the
  // server compares the two (RFC 6749 4.1.3).
  const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(listener->port) + "/";

  std::string url = account.auth_url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += "response_type=code&client_id=" + PercentEncode(account.client_id) +
         "&redirect_uri=" + PercentEncode(redirect_uri);
  if (!account.scope.empty()) url += "&scope=" + PercentEncode(account.scope);
  // Only the challenge derived from the verifier goes out here; the verifier itself is first sent
  // with the code, which proves that both requests come from the same run.
  url += "&state=" + PercentEncode(*state) +
         "&code_challenge=" + CodeChallenge(verifier->Reveal()) +
         "&code_challenge_method=S256"
         // Google gives a refresh token only for these; every other server
         // ignores parameters it doesn't know (RFC 6749 3.1).
         "&access_type=offline&prompt=consent";
  env.print("To authorize pelrin, open this address in a browser:\n\n  " + url + "\n\n");

  Secret target;
  UniqueFd client;
  if (paste) {
    env.print("The browser is then sent to " + redirect_uri +
              "..., which fails to load on another machine. Paste that whole address here:\n");
    std::optional<std::string> line = env.read_line();
    if (!line) return Fail(prefix + "no address on standard input");
    target = Secret(std::move(*line));
  } else {
    env.print("Waiting for the browser at " + redirect_uri + " ...\n");
    Result<Secret> got = AwaitRedirect(*listener, client);
    if (!got) return std::unexpected(std::move(got.error()));
    target = std::move(*got);
  }
  // query is a view into target, which must not change from here on.
  const std::string_view query = QueryOf(target.Reveal());
  const std::optional<Secret> got_state = FormValue(query, "state");
  const std::optional<Secret> code = FormValue(query, "code");
  // In paste mode client is never set, so the calls below send nothing and both modes can share
  // the same path.
  const auto answer_page = [&](std::string_view status, std::string_view text) {
    if (client.Valid()) SendPage(client.Get(), status, text);
  };
  // Filled before the first text is shown, since the redirect or the token endpoint may repeat any
  // of these.
  Secrets secrets;
  secrets.Add(account.client_secret);
  secrets.Add(*verifier);
  if (code) secrets.Add(*code);
  if (const std::optional<Secret> error = FormValue(query, "error")) {
    answer_page("200 OK", "The authorization was refused; see the terminal.");
    std::string line = prefix + Shown(error->Reveal(), secrets);
    if (const auto description = FormValue(query, "error_description")) {
      line += ": " + Shown(description->Reveal(), secrets);
    }
    Error e{std::move(line)};
    return std::unexpected(std::move(e));
  }
  // The state ties the redirect to this run: a missing or different one means the code may belong
  // to another authorization, so it is not exchanged.
  if (!got_state || got_state->Reveal() != *state) {
    answer_page("400 Bad Request", "The answer's state is not the one pelrin-oauth2 sent.");
    return Fail(prefix + "the redirect's state is not the one sent: not using its code");
  }
  if (!code || code->empty()) {
    answer_page("400 Bad Request", "The answer holds no code.");
    return Fail(prefix + "the redirect holds no code");
  }
  Secret request = ClientForm(account, "authorization_code");
  AppendFormField(request, "code", code->Reveal());
  AppendFormField(request, "redirect_uri", redirect_uri);
  AppendFormField(request, "code_verifier", verifier->Reveal());
  // The browser's connection stays open during this request, so the page can tell how the exchange
  // ended.
  Result<HttpAnswer> http =
      PostForm(kTokenUrlKey, account.token_url, request, secrets.all, account.ca_file, env.http);
  if (!http) {
    answer_page("200 OK", "The token endpoint failed; see the terminal.");
    return std::unexpected(std::move(http.error()));
  }
  Result<Issued> issued = TakeTokenAnswer(kTokenUrlKey, *http, secrets, env.now());
  if (!issued) {
    answer_page("200 OK", "The token endpoint refused; see the terminal.");
    return std::unexpected(std::move(issued.error()));
  }
  answer_page("200 OK", "pelrin is authorized. You may close this window.");
  client.Reset();
  return StoreFirstTokens(account, *issued, env);
}

}  // namespace

ClientEnv SystemClientEnv() {
  ClientEnv env;
  env.now = [] { return static_cast<std::int64_t>(std::time(nullptr)); };
  env.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  env.print = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without the flush a prompt could sit in the buffer while the program waits for the user.
    std::fflush(stdout);
  };
  env.read_line = []() -> std::optional<std::string> {
    std::string line;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') {
      // Characters past 16384 are read but dropped, so the rest of an overlong line isn't taken
      // for the next one.
      if (line.size() < 16384) line += static_cast<char>(c);
    }
    // Only the end of input with nothing read gives none; an empty line gives empty text, and a
    // last line without a newline still counts.
    if (line.empty() && c == EOF) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
  };
  return env;
}

Result<Secret> ValidAccessToken(const OAuth2Account& account, const ClientEnv& env) {
  Result<OpenedFile> file = OpenTokenFile(account);
  if (!file) return std::unexpected(std::move(file.error()));
  TokenFile& tokens = file->tokens;
  const std::int64_t now = env.now();
  // A token must have at least kTokenMargin left, so that it doesn't run out while in use. The
  // access token may be used without any request to the endpoint only in this case.
  if (!tokens.access_token.empty() && tokens.expires_at - now >= kTokenMargin) {
    Trace("trace: " + std::string(kTokenFileKey) + ": the cached access token is valid for " +
          std::to_string(tokens.expires_at - now) + " s more");
    return Secret::CopyOf(tokens.access_token.Reveal());
  }
  Secrets secrets;
  secrets.Add(account.client_secret);
  // Must come before StoreIssued, which may replace this token; the list is last used in
  // TakeTokenAnswer.
  secrets.Add(tokens.refresh_token);
  Secret request;
  std::string_view what_next;
  // This grant needs only the client's own credentials, so no stored refresh token is asked for,
  // and what_next stays empty because authorizing again would not help.
  if (account.grant == Grant::kClientCredentials) {
    request = ClientForm(account, "client_credentials");
  } else {
    if (tokens.refresh_token.empty()) {
      return Fail(std::string(kTokenFileKey) + ": " + TerminalSafeLine(account.token_file) +
                  " holds no refresh token: run pelrin-oauth2 authorize first");
    }
    request = ClientForm(account, "refresh_token");
    AppendFormField(request, "refresh_token", tokens.refresh_token.Reveal());
    what_next = "the refresh token is no longer valid: run pelrin-oauth2 authorize again";
  }
  if (!account.scope.empty()) AppendFormField(request, "scope", account.scope);
  Result<HttpAnswer> http =
      PostForm(kTokenUrlKey, account.token_url, request, secrets.all, account.ca_file, env.http);
  // The form carried the client secret and perhaps the refresh token, and is emptied as soon as
  // the request is over.
  request.Clear();
  if (!http) return std::unexpected(std::move(http.error()));
  // now was read before the request, so the token's end is set early rather than late: with now
  // 1000, an answer at 1003 and a life of 3600, it is 4600, not 4603.
  Result<Issued> issued = TakeTokenAnswer(kTokenUrlKey, *http, secrets, now, what_next);
  if (!issued) return std::unexpected(std::move(issued.error()));
  // Copied before StoreIssued moves the token into the file's record.
  Secret token = Secret::CopyOf(issued->access_token.Reveal());
  // A failed write fails the call although a token was issued: the endpoint may have replaced the
  // refresh token, and going on would hide that the new one was not stored.
  if (Status stored = StoreIssued(file->store, tokens, *issued); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return token;
}

Status Authorize(const OAuth2Account& account, bool paste, const ClientEnv& env) {
  // The device flow wins when both addresses are set, and paste then has no effect.
  if (!account.device_url.empty()) return AuthorizeDevice(account, env);
  if (!account.auth_url.empty()) return AuthorizeCode(account, paste, env);
  return Fail("authorize needs " + std::string(kDeviceUrlKey) + " (the device flow) or " +
              std::string(kAuthUrlKey) + " (a browser's redirect) in the account");
}

}  // namespace pelrin
