#include "message/mime.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "text/base64.hpp"
#include "text/hex.hpp"

namespace pelrin {
namespace {

// RFC 2045 6.7 rules (2) and (3): "!" to "~" except "=", and space and tab,
// stand for themselves. CR and LF are line breaks; all else is escaped.
enum class QpClass : unsigned char { kEscape, kLiteral, kBreak };

struct QpTable {
  std::array<QpClass, 256> cls{};
  constexpr QpTable() {
    for (int c = 0; c < 256; ++c) {
      const bool literal = (c >= '!' && c <= '~' && c != '=') || c == ' ' || c == '\t';
      cls[c] = literal                    ? QpClass::kLiteral
               : (c == '\r' || c == '\n') ? QpClass::kBreak
                                          : QpClass::kEscape;
    }
  }
};
constexpr QpTable kQp;

// Rule (5): encoded lines are at most 76 characters. A literal may bring the
// line to 75 and an escape may start at 72 at most, leaving room for "=".
constexpr std::size_t kMaxLiteralLine = 75;
constexpr std::size_t kMaxEscapeStart = 72;

// Flush once the buffer can't take another whole line (78 bytes) and an
// escaped trailing blank with its soft break.
constexpr std::size_t kLineRoom = 96;

}  // namespace

Status StringSink::Write(std::string_view bytes) {
  out_.append(bytes);
  return {};
}

Status QuotedPrintableWriter::Write(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n && status_) {
    const unsigned char c = p[i];
    switch (kQp.cls[c]) {
      case QpClass::kLiteral:
        i = Literals(p, i, n);
        prev_cr_ = false;
        break;
      case QpClass::kBreak:
        // CR LF is one break; any other CR or LF is a break of its own.
        if (!(c == '\n' && prev_cr_)) HardBreak();
        prev_cr_ = c == '\r';
        ++i;
        break;
      case QpClass::kEscape:
        Escape(c);
        prev_cr_ = false;
        ++i;
        break;
    }
  }
  return status_;
}

Status QuotedPrintableWriter::Close() {
  if (!status_) return status_;
  EscapeTrailingBlank();
  if (used_ > 0) status_ = sink_.Write(std::string_view(buf_.data(), used_));
  used_ = line_start_ = 0;
  return status_;
}

std::size_t QuotedPrintableWriter::Literals(const unsigned char* p, std::size_t i, std::size_t n) {
  // p[i] is literal. Copy the run it starts, soft-breaking full lines.
  while (true) {
    if (LineLength() == kMaxLiteralLine) SoftBreak();
    const std::size_t end = std::min(n, i + (kMaxLiteralLine - LineLength()));
    char* dst = buf_.data() + used_;
    const std::size_t start = i;
    while (i < end && kQp.cls[p[i]] == QpClass::kLiteral) {
      dst[i - start] = static_cast<char>(p[i]);
      ++i;
    }
    used_ += i - start;
    if (i == n || kQp.cls[p[i]] != QpClass::kLiteral) return i;
  }
}

void QuotedPrintableWriter::Escape(unsigned char c) {
  if (LineLength() > kMaxEscapeStart) SoftBreak();
  buf_[used_] = '=';
  buf_[used_ + 1] = HexDigit(c >> 4);
  buf_[used_ + 2] = HexDigit(c);
  used_ += 3;
}

void QuotedPrintableWriter::SoftBreak() {
  std::memcpy(buf_.data() + used_, "=\r\n", 3);
  used_ += 3;
  StartLine();
}

// Rule (3): a space or tab at the end of an encoded line would be taken off
// in transport, so it goes as "=20" or "=09". One before a soft break stays
// literal, since the "=" follows it.
void QuotedPrintableWriter::EscapeTrailingBlank() {
  if (LineLength() == 0) return;
  const char last = buf_[used_ - 1];
  if (last != ' ' && last != '\t') return;
  --used_;
  Escape(static_cast<unsigned char>(last));
}

void QuotedPrintableWriter::HardBreak() {
  EscapeTrailingBlank();
  std::memcpy(buf_.data() + used_, "\r\n", 2);
  used_ += 2;
  StartLine();
}

void QuotedPrintableWriter::StartLine() {
  if (buf_.size() - used_ < kLineRoom) {
    status_ = sink_.Write(std::string_view(buf_.data(), used_));
    used_ = 0;
  }
  line_start_ = used_;
}

Result<std::string_view> MemorySource::Next(std::size_t n) {
  const std::string_view next = bytes_.substr(at_, n);
  at_ += next.size();
  return next;
}

namespace {

// Base64 lines of in, which holds whole 57-byte lines but perhaps the last,
// at out; returns the count of characters written.
std::size_t EncodeLines(std::string_view in, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  char* o = out;
  std::size_t i = 0;
  for (; i + 57 <= n; i += 57) {
    Base64EncodeTo(p + i, 57, o);
    o[76] = '\r';
    o[77] = '\n';
    o += 78;
  }
  if (i < n) {
    o += Base64EncodeTo(p + i, n - i, o);
    *o++ = '\r';
    *o++ = '\n';
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

Status WriteBase64Stream(ContentSource& source, ByteSink& out, std::size_t lines_per_block) {
  std::uint64_t left = source.size();
  if (left == 0) return {};
  lines_per_block = std::max<std::size_t>(lines_per_block, 1);
  const std::size_t in_block = 57 * lines_per_block;
  const std::size_t lines =
      static_cast<std::size_t>(std::min<std::uint64_t>(lines_per_block, (left + 56) / 57));
  const auto buffer = std::make_unique_for_overwrite<char[]>(78 * lines);
  while (left > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_block));
    const Result<std::string_view> in = source.Next(n);
    if (!in) return std::unexpected(in.error());
    const std::size_t made = EncodeLines(*in, buffer.get());
    if (Status s = out.Write(std::string_view(buffer.get(), made)); !s) return s;
    left -= n;
  }
  return {};
}

void WriteBase64Lines(ByteSink& out, std::string_view bytes) {
  MemorySource source(bytes);
  (void)WriteBase64Stream(source, out);
}

Result<std::string> MakeBoundary(const ComposeEnv& env) {
  std::array<unsigned char, 30> raw{};
  if (Status s = env.random_bytes(raw); !s) return std::unexpected(std::move(s.error()));
  std::string out(60, '\0');
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out[2 * i] = LowerHexDigit(raw[i] >> 4);
    out[2 * i + 1] = LowerHexDigit(raw[i]);
  }
  return out;
}

Status PartWriter::CheckOpen() const {
  if (!builder_->open_ || builder_->parts_ != part_) {
    return Fail("multipart: can't write to finished part");
  }
  return {};
}

Status PartWriter::Write(std::string_view bytes) {
  if (Status s = CheckOpen(); !s) return s;
  return builder_->out_.Write(bytes);
}

namespace {

std::vector<const HeaderMap::Field*> SortedFields(const HeaderMap& headers) {
  std::vector<const HeaderMap::Field*> fields;
  for (const auto& f : headers.fields()) fields.push_back(&f);
  std::ranges::sort(fields, {},
                    [](const HeaderMap::Field* f) -> std::string_view { return f->first; });
  return fields;
}

}  // namespace

PartWriter MultipartBuilder::BeginPart(const HeaderMap& headers) {
  open_ = false;  // closing a part writes nothing
  std::string head;
  head.reserve(PartHeadSize(headers));
  head += parts_ > 0 ? "\r\n--" : "--";
  head += boundary_;
  head += "\r\n";
  for (const HeaderMap::Field* f : SortedFields(headers)) {
    for (const std::string& value : f->second) {
      head += f->first;
      head += ": ";
      head += value;
      head += "\r\n";
    }
  }
  head += "\r\n";
  (void)out_.Write(head);
  ++parts_;
  open_ = true;
  return PartWriter(*this, parts_);
}

std::size_t MultipartBuilder::PartHeadSize(const HeaderMap& headers) const {
  std::size_t n = 4 + boundary_.size() + 2 + 2;  // "\r\n--" counted also for the first
  for (const auto& [name, values] : headers.fields()) {
    for (const std::string& v : values) n += name.size() + 2 + v.size() + 2;
  }
  return n;
}

void MultipartBuilder::FinishParts() {
  open_ = false;
  (void)out_.Write("\r\n--" + boundary_ + "--\r\n");
}

}  // namespace pelrin
