/*
 * Turns the JSON answer of an OAuth 2.0 endpoint into tokens or into an error fit for a log line.
 * ParseJsonAnswer sorts an object's members into strings and numbers, and ReadTokenAnswer checks
 * these step by step and copies the tokens into a TokenAnswer. Server text quoted in an error goes
 * through ShownServerText first, which hides it whole when it holds a secret. Nothing is kept
 * between calls; the caller passes in the time and the list of secrets.
 */
#include "oauth2/answer.hpp"

#include <openssl/crypto.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "oauth2/form.hpp"
#include "oauth2/pkce.hpp"
#include "oauth2/token_file.hpp"
#include "text/ascii.hpp"
#include "text/base64.hpp"
#include "text/terminal.hpp"
#include "text/wipe.hpp"

namespace pelrin {
namespace {

// Gives memory back only after wiping it: every string the parser builds
// (its token buffer included) lives in such memory.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  explicit WipingAllocator(const WipingAllocator<U>& /*other*/) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    // OPENSSL_cleanse is used because a plain memset before a free may be optimized away.
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>& /*other*/) const {
    // The allocator has no state, so memory taken through one copy may be given back through
    // another.
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using Json = nlohmann::basic_json<std::map, std::vector, WipingString, bool, std::int64_t,
                                  std::uint64_t, double, WipingAllocator>;

// Takes the whole text or nothing: "3599" gives 3599, while "", "12x", "-5" and a value beyond 64
// bits give none.
std::optional<std::int64_t> Digits(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The forms of a secret a text may show it in.
std::vector<std::string> SecretForms(std::string_view secret) {
  // For "secret1" the padded form is "c2VjcmV0MQ==" and the unpadded one "c2VjcmV0MQ".
  std::string padded = Base64Encode(secret);
  std::string unpadded = padded;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  return {std::string(secret), PercentEncode(secret), std::move(padded), std::move(unpadded),
          Base64Url(secret)};
}

// Counts characters, not bytes, and needs a limit of at least 3 because limit - 3 is unsigned.
// With limit 10, twelve letters reach the eighth at i = 7; the total of 12 is over the limit, so
// seven letters and "..." go out. Ten letters are returned whole.
std::string CutToCharacters(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes (10xxxxxx) don't count, so in valid UTF-8 a cut falls between
    // characters.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (++count > limit - 3) {
      // Only cut when the whole is over the limit.
      std::size_t total = count;
      for (std::size_t j = i + 1; j < text.size(); ++j) {
        if ((static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) ++total;
      }
      if (total <= limit) return text;
      text.resize(i);
      return text + "...";
    }
  }
  return text;
}

}  // namespace

const Secret* JsonAnswer::String(std::string_view name) const {
  const auto it = strings.find(name);
  return it == strings.end() ? nullptr : &it->second;
}

std::string JsonAnswer::Text(std::string_view name) const {
  const Secret* value = String(name);
  return value == nullptr ? std::string() : std::string(value->Reveal());
}

std::optional<std::int64_t> JsonAnswer::Number(std::string_view name) const {
  // A JSON number is returned as it stands, even a negative one; only the string form refuses a
  // minus value.
  if (const auto it = numbers.find(name); it != numbers.end()) return it->second;
  if (const Secret* text = String(name)) return Digits(text->Reveal());
  return std::nullopt;
}

std::optional<JsonAnswer> ParseJsonAnswer(std::string_view body) {
  // With exceptions off, a syntax error gives a discarded value, which is no object and so ends in
  // nullopt below.
  Json json = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  JsonAnswer out;
  for (auto& [key, value] : json.items()) {
    const std::string name(key.begin(), key.end());
    if (value.is_string()) {
      const WipingString& text = value.get_ref<const WipingString&>();
      out.strings.insert_or_assign(name, Secret::CopyOf(std::string_view(text)));
    } else if (value.is_number_integer() && !value.is_number_unsigned()) {
      out.numbers.insert_or_assign(name, value.get<std::int64_t>());
    } else if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      // An integer above the int64 maximum is left out, as if the answer had not carried it.
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.numbers.insert_or_assign(name, static_cast<std::int64_t>(n));
      }
    } else if (value.is_number_float()) {
      const double d = value.get<double>();
      // The bound of 9.0e18 lies below the int64 maximum (about 9.22e18), so the cast is defined;
      // 3599.7 becomes 3599.
      if (std::isfinite(d) && d >= 0 && d < 9.0e18) {
        out.numbers.insert_or_assign(name, static_cast<std::int64_t>(d));
      }
    }
  }
  return out;
}

std::string ShownServerText(std::string_view text, std::span<const std::string_view> secrets) {
  // The search runs on the raw text, before the cut: a secret lying across the limit would
  // otherwise show its beginning without being found.
  for (const std::string_view secret : secrets) {
    if (secret.size() < 6) continue;
    std::vector<std::string> forms = SecretForms(secret);
    bool found = false;
    for (std::string& form : forms) {
      // The loop goes on after a match so that the remaining forms are wiped too.
      found = found || text.find(form) != std::string_view::npos;
      Wipe(form);
    }
    if (found) return std::string(kServerTextHidden);
  }
  return CutToCharacters(TerminalSafeLine(text), kServerTextLimit);
}

std::string RefusalText(const JsonAnswer& json, std::span<const std::string_view> secrets) {
  std::string out = ShownServerText(json.Text("error"), secrets);
  if (const std::string description = json.Text("error_description"); !description.empty()) {
    out += ": " + ShownServerText(description, secrets);
  }
  return out;
}

Result<TokenAnswer> ReadTokenAnswer(std::string_view key, long status, std::string_view status_line,
                                    std::string_view body,
                                    std::span<const std::string_view> secrets, std::int64_t now,
                                    std::string_view what_next) {
  const std::string prefix = std::string(key) + ": ";
  std::optional<JsonAnswer> json = ParseJsonAnswer(body);
  // The refusal comes before the status check, since its words say more than a bare "400 Bad
  // Request".
  if (json && json->String("error") != nullptr) {
    std::string line = prefix + RefusalText(*json, secrets);
    if (json->Text("error") == "invalid_grant" && !what_next.empty()) {
      line += "; " + std::string(what_next);
    }
    Error e{std::move(line)};
    return std::unexpected(std::move(e));
  }
  if (status < 200 || status > 299) return Fail(prefix + ShownServerText(status_line, secrets));
  if (!json) return Fail(prefix + ShownServerText(status_line, secrets) + " without a JSON answer");
  const Secret* access = json->String("access_token");
  if (access == nullptr || access->empty()) {
    return Fail(prefix + ShownServerText(status_line, secrets) + " without an access_token");
  }
  if (!IsTokenText(access->Reveal())) {
    return Fail(prefix + "the access_token holds a byte no token may (RFC 6749 Appendix A)");
  }
  // An absent or empty token_type passes; "Bearer" and "bearer" are the same.
  if (const std::string type = json->Text("token_type");
      !type.empty() && !EqualsIgnoringAsciiCase(type, "bearer")) {
    return Fail(prefix + "token_type " + ShownServerText(type, secrets) + ", not Bearer");
  }
  TokenAnswer out;
  out.access_token = Secret::CopyOf(access->Reveal());
  // Without expires_in the token's life is unknown: it is used once.
  const std::optional<std::int64_t> life = json->Number("expires_in");
  // The 2^40 second bound keeps the sum from overflowing; at now 1000, 3599 gives 4599, and a life
  // beyond the bound counts as unknown.
  out.expires_at = life && *life < (std::int64_t{1} << 40) ? now + *life : now;
  // A missing refresh token is no error here: out.refresh_token stays empty and the caller
  // decides.
  if (const Secret* refresh = json->String("refresh_token");
      refresh != nullptr && !refresh->empty()) {
    if (!IsTokenText(refresh->Reveal())) {
      return Fail(prefix + "the refresh_token holds a byte no token may (RFC 6749 Appendix A)");
    }
    out.refresh_token = Secret::CopyOf(refresh->Reveal());
  }
  return out;
}

}  // namespace pelrin
