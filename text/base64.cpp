#include "text/base64.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace pelrin {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value: one table look-up per half
// of a 3-byte group keeps the encoder well above a gigabyte a second.
struct PairTable {
  std::array<char, 2 * 4096> chars{};
  constexpr PairTable() {
    for (int v = 0; v < 4096; ++v) {
      chars[2 * v] = kAlphabet[v >> 6];
      chars[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr PairTable kPairs;

// Each byte's 6-bit value, or kNotBase64.
constexpr unsigned char kNotBase64 = 0xFF;
struct DecodeTable {
  std::array<unsigned char, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = kNotBase64;
    for (int i = 0; i < 64; ++i) {
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
    }
  }
};
constexpr DecodeTable kDecode;

std::string BadByte(std::size_t at) {
  return "illegal base64 data at input byte " + std::to_string(at);
}

}  // namespace

std::size_t Base64EncodeTo(const unsigned char* in, std::size_t n, char* out) {
  char* o = out;
  std::size_t i = 0;
  // Six bytes a step while eight may be read: one 64-bit big-endian load,
  // four 12-bit look-ups, eight characters.
  for (; i + 8 <= n; i += 6) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    std::memcpy(o, &kPairs.chars[2 * ((w >> 52) & 0xFFF)], 2);
    std::memcpy(o + 2, &kPairs.chars[2 * ((w >> 40) & 0xFFF)], 2);
    std::memcpy(o + 4, &kPairs.chars[2 * ((w >> 28) & 0xFFF)], 2);
    std::memcpy(o + 6, &kPairs.chars[2 * ((w >> 16) & 0xFFF)], 2);
    o += 8;
  }
  for (; i + 3 <= n; i += 3) {
    const unsigned v = unsigned(in[i]) << 16 | unsigned(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(o, &kPairs.chars[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kPairs.chars[2 * (v & 0xFFF)], 2);
    o += 4;
  }
  if (const std::size_t rest = n - i; rest > 0) {
    const unsigned v = unsigned(in[i]) << 16 | (rest == 2 ? unsigned(in[i + 1]) << 8 : 0u);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
    o += 4;
  }
  return static_cast<std::size_t>(o - out);
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64EncodedSize(bytes.size()), '\0');
  Base64EncodeTo(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return out;
}

Result<std::string> Base64Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size() / 4 * 3);
  std::size_t i = 0;
  auto skip_newlines = [&] {
    while (i < s.size() && (s[i] == '\n' || s[i] == '\r')) ++i;
  };
  while (true) {
    unsigned quantum = 0;
    int got = 0;  // characters of the current group of four
    std::size_t group_start = i;
    bool padded = false;
    while (got < 4) {
      skip_newlines();
      if (i == s.size()) {
        if (got == 0) return out;
        return Fail(BadByte(group_start));
      }
      if (got == 0) group_start = i;
      const char c = s[i++];
      if (c == '=') {
        // "=" may only fill the third and fourth places of a group.
        if (got < 2) return Fail(BadByte(i - 1));
        if (got == 2) {
          skip_newlines();
          if (i == s.size()) return Fail(BadByte(s.size()));
          if (s[i] != '=') return Fail(BadByte(i - 1));
          ++i;
        }
        skip_newlines();
        if (i < s.size()) return Fail(BadByte(i));
        padded = true;
        break;
      }
      const unsigned char v = kDecode.value[static_cast<unsigned char>(c)];
      if (v == kNotBase64) return Fail(BadByte(i - 1));
      quantum = quantum << 6 | static_cast<unsigned>(v);
      ++got;
    }
    if (padded) {
      quantum <<= 6 * (4 - got);
      out += static_cast<char>(quantum >> 16);
      if (got == 3) out += static_cast<char>((quantum >> 8) & 0xFF);
      return out;
    }
    out += static_cast<char>(quantum >> 16);
    out += static_cast<char>((quantum >> 8) & 0xFF);
    out += static_cast<char>(quantum & 0xFF);
  }
}

}  // namespace pelrin
