#pragma once
// The MIME body writers: quoted-printable text (RFC 2045 6.7), base64 lines
// (RFC 2045 6.8) and a multipart body (RFC 2046 5.1). The multipart body is
// built in memory; base64 lines go to any sink, a block at a time.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "message/content.hpp"
#include "message/platform.hpp"
#include "message/types.hpp"
#include "text/error.hpp"

namespace pelrin {

// RFC 2045 6.7 quoted-printable in text mode. Lines hold at most 76
// characters before their CR LF; CR LF, a lone CR and a lone LF each become
// one CR LF; a space or tab that would end a line is escaped.
class QuotedPrintableWriter {
 public:
  explicit QuotedPrintableWriter(ByteSink& sink) : sink_(sink) {}
  [[nodiscard]] Status Write(std::string_view bytes);
  // Escapes a space or tab that ends the text and hands over the last line.
  // Adds no line break.
  [[nodiscard]] Status Close();

 private:
  std::size_t Literals(const unsigned char* p, std::size_t i, std::size_t n);
  void Escape(unsigned char c);
  void SoftBreak();
  void HardBreak();
  void EscapeTrailingBlank();
  void StartLine();
  std::size_t LineLength() const { return used_ - line_start_; }

  ByteSink& sink_;
  // Whole lines wait here and go to the sink in chunks; the current line is
  // always [line_start_, used_), at most 78 bytes.
  std::array<char, 16 * 1024> buf_;
  std::size_t used_ = 0;
  std::size_t line_start_ = 0;
  bool prev_cr_ = false;
  Status status_;
};

// The size WriteBase64Lines gives for n input bytes.
constexpr std::size_t Base64LinesSize(std::size_t n) {
  const std::size_t rest = n % 57;
  return n / 57 * 78 + (rest ? (rest + 2) / 3 * 4 + 2 : 0);
}

// The bytes of input one block of base64 lines is made from: 256 KiB of
// lines, the size of one write to the connection (measured with
// scripts/bench --big from 64 KiB to 1 MiB: smaller blocks cost more
// system calls, larger ones no less time and more memory).
inline constexpr std::size_t kBase64BlockLines = 256 * 1024 / 78;

// Base64 in lines of 76 characters (57 input bytes) and a shorter last
// line, each ending in CR LF; nothing for empty content. The lines are made
// lines_per_block at a time from the source's bytes into one buffer, which
// goes to out before the next block is read: memory for one block of input
// and one of output, whatever the size. The first failure, the source's or
// out's, ends it and is returned.
[[nodiscard]] Status WriteBase64Stream(ContentSource& source, ByteSink& out,
                                       std::size_t lines_per_block = kBase64BlockLines);

// WriteBase64Stream of bytes in memory. A write failure is ignored: the
// output is memory.
void WriteBase64Lines(ByteSink& out, std::string_view bytes);

// 30 bytes from the strong random source as 60 lower-case hex digits, or the
// source's error.
[[nodiscard]] Result<std::string> MakeBoundary(const ComposeEnv& env);

class MultipartBuilder;

// The body of one part. Writing after the part was closed fails with
// "multipart: can't write to finished part".
class PartWriter final : public ByteSink {
 public:
  [[nodiscard]] Status Write(std::string_view bytes) override;

 private:
  friend class MultipartBuilder;
  PartWriter(MultipartBuilder& builder, int part) : builder_(&builder), part_(part) {}
  [[nodiscard]] Status CheckOpen() const;

  MultipartBuilder* builder_;
  int part_;
};

// A multipart body without preamble or epilogue. The boundary is written as
// given, never quoted and never compared with the content: 60 random hex
// digits don't turn up in it by chance.
class MultipartBuilder {
 public:
  MultipartBuilder(std::string& out, std::string boundary)
      : out_(out), boundary_(std::move(boundary)) {}

  const std::string& boundary() const { return boundary_; }

  // Closes the open part, writes the delimiter and the part's header lines
  // (names in ascending byte order, values unchanged) and the empty line.
  PartWriter BeginPart(const HeaderMap& headers);
  // Closes the open part and writes the closing delimiter.
  void FinishParts();

  // At most the bytes BeginPart writes for these headers, delimiter included.
  std::size_t PartHeadSize(const HeaderMap& headers) const;

 private:
  friend class PartWriter;
  StringSink out_;
  std::string boundary_;
  int parts_ = 0;  // parts begun so far; the open one is number parts_
  bool open_ = false;
};

}  // namespace pelrin
