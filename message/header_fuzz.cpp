// EncodeHeaderText and the header block over arbitrary values. The encoded
// text must decode back to the value, each word within 75 characters and cut
// only between characters; no value may put a line break into the block.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "message/encoded_word.hpp"
#include "message/header.hpp"
#include "text/utf8.hpp"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

bool Plain(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < ' ' && c != '\t') || c > '~') return false;
  }
  return true;
}

void CheckRoundTrip(pelrin::Scheme scheme, std::string_view charset, std::string_view value) {
  const std::string out = pelrin::EncodeHeaderText(scheme, charset, value);
  Require(out.find_first_of("\r\n") == std::string::npos);
  if (Plain(value)) {
    Require(out == value);
    return;
  }
  // Where characters begin, read as the encoder reads them.
  std::set<std::size_t> starts;
  for (std::size_t i = 0; i < value.size(); i += pelrin::DecodeRune(value, i).size) starts.insert(i);

  std::string decoded;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t space = out.find(' ', begin);
    const std::string_view word =
        std::string_view(out).substr(begin, space == std::string::npos ? std::string::npos : space - begin);
    Require(word.size() <= 75);
    Require(starts.count(decoded.size()) == 1);
    auto text = pelrin::DecodeEncodedWord(word);
    Require(text.has_value());
    const std::optional<std::string>& word_text = *text;
    if (!word_text) std::abort();
    Require(!word_text->empty());
    decoded += *word_text;
    if (space == std::string::npos) break;
    begin = space + 1;
  }
  Require(decoded == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(pelrin::Scheme::kQ, "UTF-8", value);
  CheckRoundTrip(pelrin::Scheme::kQ, "utf-8", value);
  CheckRoundTrip(pelrin::Scheme::kB, "utf-8", value);

  // The same value as subject, sender and recipient: every line of the
  // block is one field.
  pelrin::HeaderMap headers;
  headers.Set("To", std::string(value));
  headers.Set("Subject", std::string(value));
  headers.Set("From", std::string(value));
  std::string block;
  pelrin::WriteHeaderBlock(block, headers);
  std::size_t lines = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r' || block[i] == '\n') {
      Require(block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n');
      ++lines;
      ++i;
    }
  }
  Require(lines == 3 && block.ends_with("\r\n"));
  Require(block.starts_with("To: "));
  return 0;
}
