#include "message/compose.hpp"
#include "testing/compose_env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "message/media_type.hpp"
#include "text/base64.hpp"
#include "text/quote.hpp"

namespace pelrin {
namespace {

namespace fs = std::filesystem;

using testkit::CrLf;

ComposeEnv FixedEnv() { return testkit::FixedComposeEnv(); }

const std::string kBoundary(60, '1');

MailMessage Message(std::string text) {
  MailMessage m;
  m.sender = "Ann <ann@example.com>";
  m.recipients = {"bob@example.com"};
  m.subject = "Report";
  m.text = std::move(text);
  return m;
}

MailAttachment File(std::string name, std::string type, std::string content) {
  MailAttachment a;
  a.file_name = std::move(name);
  a.media_type = std::move(type);
  a.content = std::move(content);
  return a;
}

struct Split {
  std::string head, body;
};

Split Compose(MailMessage& m) {
  auto out = ComposeMessage(m, FixedEnv());
  EXPECT_TRUE(out.has_value());
  if (!out) return {};
  const std::size_t end = out->find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos);
  return {out->substr(0, end + 2), out->substr(end + 4)};
}

// One whole message, byte for byte: the header block, then the multipart
// body with the text part and the attachment part.
TEST(ComposeMessage, MultipartMessageByteForByte) {
  MailMessage m = Message("Hello\n");
  m.attachments.push_back(File("a.pdf", "application/pdf", "%PDF-1.7"));
  auto out = ComposeMessage(m, FixedEnv());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "To: <bob@example.com>\r\n"
            "Subject: Report\r\n"
            "Message-Id: <1797810372000000000.4242.1229782938247303441@host.example>\r\n"
            "From: \"Ann\" <ann@example.com>\r\n"
            "Date: Sun, 20 Dec 2026 23:46:12 +0100\r\n"
            "Mime-Version: 1.0\r\n"
            "Content-Type: multipart/mixed;\r\n boundary=" +
                kBoundary +
                "\r\n"
                "\r\n"
                "--" +
                kBoundary +
                "\r\n"
                "Content-Transfer-Encoding: quoted-printable\r\n"
                "Content-Type: text/plain; charset=UTF-8\r\n"
                "\r\n"
                "Hello\r\n"
                "\r\n--" +
                kBoundary +
                "\r\n"
                "Content-Disposition: attachment;\r\n filename=\"a.pdf\"\r\n"
                "Content-Id: <a.pdf>\r\n"
                "Content-Transfer-Encoding: base64\r\n"
                "Content-Type: application/pdf\r\n"
                "\r\n"
                "JVBERi0xLjc=\r\n"
                "\r\n--" +
                kBoundary + "--\r\n");
}

TEST(ComposeMessage, SinglePartLayouts) {
  struct Case {
    std::string text, body;
  } cases[] = {
      {"", ""},
      {"Hello", "Hello"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"caf\xC3\xA9 = 1 \n", "caf=C3=A9 =3D 1=20\r\n"},
  };
  for (const auto& c : cases) {
    MailMessage m = Message(c.text);
    const Split s = Compose(m);
    EXPECT_EQ(s.body, c.body) << Quote(c.text);
    EXPECT_NE(s.head.find("\r\nContent-Type: text/plain; charset=UTF-8\r\n"), std::string::npos);
    EXPECT_NE(s.head.find("\r\nContent-Transfer-Encoding: quoted-printable\r\n"),
              std::string::npos);
  }
}

TEST(ComposeMessage, AttachmentWithoutTextAndEmptyFile) {
  MailMessage m = Message("");
  m.attachments.push_back(File("empty", "", ""));
  const Split s = Compose(m);
  EXPECT_EQ(s.head.find("Content-Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(s.body, "--" + kBoundary +
                        "\r\n"
                        "Content-Disposition: attachment;\r\n filename=\"empty\"\r\n"
                        "Content-Id: <empty>\r\n"
                        "Content-Transfer-Encoding: base64\r\n"
                        "Content-Type: application/octet-stream\r\n"
                        "\r\n"
                        "\r\n--" +
                        kBoundary + "--\r\n");

  // A second composition gives the same part headers.
  const HeaderMap first = m.attachments[0].headers;
  Compose(m);
  EXPECT_EQ(m.attachments[0].headers.fields(), first.fields());
}

TEST(ComposeMessage, RandomSourceFailureEndsComposition) {
  // The first draw (the message id) or the second (the boundary) fails.
  for (int fail_at : {1, 2}) {
    ComposeEnv env = FixedEnv();
    auto calls = std::make_shared<int>(0);
    env.random_bytes = [calls, fail_at](std::span<unsigned char> s) -> Status {
      if (++*calls == fail_at) return Fail("random source: gone");
      for (auto& b : s) b = 1;
      return {};
    };
    MailMessage m = Message("x");
    m.attachments.push_back(File("a", "", "abc"));
    auto out = ComposeMessage(m, env);
    ASSERT_FALSE(out.has_value()) << fail_at;
    EXPECT_EQ(out.error().text, "random source: gone");
  }
}

TEST(SetAttachmentHeaders, FileNamesCannotBreakTheHeader) {
  struct Case {
    std::string name, disposition, id;
  } cases[] = {
      {"a.pdf", "attachment;\r\n filename=\"a.pdf\"", "<a.pdf>"},
      // A byte from 0x80 up: RFC 2231 4, percent-encoded, and so the id.
      {"na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.pdf",
       "attachment;\r\n filename*=utf-8''na%C3%AFve%20r%C3%A9sum%C3%A9.pdf",
       "<na%C3%AFve%20r%C3%A9sum%C3%A9.pdf>"},
      {"\xC3\xA9 \"100%\"\t's;=*.pdf",
       "attachment;\r\n filename*=utf-8''%C3%A9%20%22100%25%22%09%27s%3B%3D%2A.pdf",
       "<%C3%A9%20%22100%25%22%27s%3B%3D%2A.pdf>"},
      {"\xC3\xA9\r\nBcc: x", "attachment;\r\n filename*=utf-8''%C3%A9Bcc%3A%20x",
       "<%C3%A9Bcc%3A%20x>"},
      // Past 76 characters: RFC 2231 3 sections of whole characters.
      {std::string("\xE6\x97\xA5") + std::string(46, 'a') + "\xE6\x97\xA5\xE6\x97\xA5",
       "attachment;\r\n filename*0*=utf-8''%E6%97%A5" + std::string(46, 'a') +
           ";\r\n filename*1*=%E6%97%A5%E6%97%A5",
       "<%E6%97%A5" + std::string(46, 'a') + "%E6%97%A5%E6%97%A5>"},
      {"say \"hi\".txt", "attachment;\r\n filename=\"say \\\"hi\\\".txt\"", "<say \"hi\".txt>"},
      {"back\\slash", "attachment;\r\n filename=\"back\\\\slash\"", "<back\\slash>"},
      {"x\r\nBcc: victim@example.com\r\n\r\nbody",
       "attachment;\r\n filename=\"xBcc: victim@example.combody\"",
       "<xBcc: victim@example.combody>"},
      {"\x01"
       "a\x7f\tb\x1b",
       "attachment;\r\n filename=\"a\tb\"", "<ab>"},
  };
  for (const auto& c : cases) {
    MailAttachment a = File(c.name, "", "");
    SetAttachmentHeaders(a);
    EXPECT_EQ(a.headers.First("Content-Disposition"), c.disposition) << Quote(c.name);
    EXPECT_EQ(a.headers.First("Content-Id"), c.id) << Quote(c.name);
    EXPECT_EQ(a.headers.First("Content-Type"), "application/octet-stream");
    EXPECT_EQ(a.headers.First("Content-Transfer-Encoding"), "base64");
  }
}

TEST(SetAttachmentHeaders, KeepsGivenValuesButAlwaysSetsTheType) {
  MailAttachment a = File("a.png", "image/png", "");
  a.headers.Set("Content-Type", "text/plain");
  a.headers.Set("Content-Disposition", "inline");
  a.headers.Set("Content-Id", "");  // empty counts as absent
  SetAttachmentHeaders(a);
  EXPECT_EQ(a.headers.First("Content-Type"), "image/png");
  EXPECT_EQ(a.headers.First("Content-Disposition"), "inline");
  EXPECT_EQ(a.headers.First("Content-Id"), "<a.png>");
}

TEST(FilePath, ExtensionAndBaseName) {
  struct Case {
    std::string path, ext, name;
  } cases[] = {
      {"report.pdf", ".pdf", "report.pdf"},
      {"/tmp/archive.tar.gz", ".gz", "archive.tar.gz"},
      {"dir/.bashrc", ".bashrc", ".bashrc"},
      {"some.dir/README", "", "README"},
      {"a/b/", "", ""},
      {"trailing.", ".", "trailing."},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileExtension(c.path), c.ext) << c.path;
    EXPECT_EQ(FileBaseName(c.path), c.name) << c.path;
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelrin-compose-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

TEST(AddFileAttachment, KeepsARegularFileOpenAndReadsOthersWhole) {
  TempDir dir;
  const std::string content("%PDF\0\xFF\r\n", 8);
  const std::string path = dir.Write("Scan.PDF", content);
  MailMessage m = Message("");
  auto att = AddFileAttachment(m, path);
  ASSERT_TRUE(att.has_value()) << att.error().text;
  EXPECT_EQ((*att)->file_name, "Scan.PDF");
  EXPECT_EQ((*att)->media_type, "application/pdf");
  EXPECT_TRUE((*att)->headers.empty());
  ASSERT_EQ(m.attachments.size(), 1u);
  // Read when the message is written, not before.
  EXPECT_EQ(m.attachments[0].content, "");
  ASSERT_NE(m.attachments[0].file, nullptr);
  EXPECT_EQ(m.attachments[0].file->size(), content.size());
  auto out = ComposeMessage(m, FixedEnv());
  ASSERT_TRUE(out.has_value()) << out.error().text;
  EXPECT_NE(out->find("\r\n\r\nJVBERgD/DQo=\r\n"), std::string::npos);

  // stat gives /proc files no size and /sys files a page whatever they
  // hold; an empty file has nothing to wait for. They are read to their end
  // now.
  for (const std::string& other :
       {std::string("/proc/self/status"),
        std::string("/sys/kernel/mm/transparent_hugepage/enabled"), dir.Write("empty", "")}) {
    if (!fs::exists(other)) continue;
    auto read = AddFileAttachment(m, other);
    ASSERT_TRUE(read.has_value()) << other;
    EXPECT_EQ((*read)->file, nullptr) << other;
    EXPECT_EQ((*read)->content.empty(), other.ends_with("empty")) << other;
  }
  EXPECT_NE(m.attachments[1].content.find("Pid:"), std::string::npos);
}

// Messages as ComposeMessage made them when it held the whole file in
// memory: size and FNV-1a 64 of the message for a file of n bytes
// (Pattern), with or without text. An attachment read from a file while it
// is written, or held in memory, must give the same bytes.
std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

TEST(ComposeMessage, AFileReadAsItIsWrittenGivesTheSameMessage) {
  struct Known {
    std::size_t n;
    bool text;
    std::size_t size;
    std::uint64_t fnv;
  } known[] = {
      {0, false, 597, 0x9dc021208406b8edULL},
      {0, true, 764, 0x7a7260c4cf35329aULL},
      {1, false, 603, 0x4c92dfcc7f72fdf2ULL},
      {1, true, 770, 0xbe614aed3a105731ULL},
      {2, false, 603, 0x4920c87bf1ebcd9aULL},
      {2, true, 770, 0x2409605c73528d09ULL},
      {3, false, 603, 0x4ee446f249ab26f8ULL},
      {3, true, 770, 0xc1de5bfaecd74e4fULL},
      {56, false, 675, 0x68a09d475d7a6cbcULL},
      {56, true, 842, 0xfa52379db1407db3ULL},
      {57, false, 675, 0xe9c6d9c141422c44ULL},
      {57, true, 842, 0xe0756fcc118ff107ULL},
      {58, false, 681, 0xaa06c987c6204335ULL},
      {58, true, 848, 0x7ac33cbb80509faeULL},
      {114, false, 753, 0x1674fab582212264ULL},
      {114, true, 920, 0x3db70b530a88ea1bULL},
      {1000, false, 1969, 0x42e68c547f7300aeULL},
      {1000, true, 2136, 0x6fdf052bb9e48e61ULL},
      {65536, false, 90281, 0x366538f41c842fb4ULL},
      {65536, true, 90448, 0x10373b58f414862fULL},
      {3145745, false, 4305303, 0x7d45dbb7a9d5c99cULL},
      {3145745, true, 4305470, 0xb3394ad8f9935977ULL},
  };
  TempDir dir;
  for (const Known& k : known) {
    const std::string bytes = Pattern(k.n);
    const std::string path = dir.Write("data.bin", bytes);
    for (const bool from_file : {true, false}) {
      MailMessage m = Message(k.text ? "Hello\n.dot\n" : "");
      if (from_file) {
        ASSERT_TRUE(AddFileAttachment(m, path).has_value());
        m.attachments[0].media_type.clear();
        EXPECT_EQ(m.attachments[0].file != nullptr, k.n > 0);
      } else {
        m.attachments.push_back(File("data.bin", "", bytes));
      }
      auto composed = ComposeContent(m, FixedEnv());
      ASSERT_TRUE(composed.has_value());
      EXPECT_EQ(composed->Size(), k.size) << k.n;
      std::string out;
      StringSink sink(out);
      ASSERT_TRUE(composed->WriteTo(sink));
      EXPECT_EQ(out.size(), k.size) << k.n << (from_file ? " from the file" : " in memory");
      EXPECT_EQ(Fnv1a(out), k.fnv) << k.n << (from_file ? " from the file" : " in memory");
    }
  }
}

// Around the boundaries of the blocks a file is read and encoded in: the
// same message from the file as from memory, and its base64 lines those of
// the whole file encoded at once.
TEST(ComposeMessage, AFileReadInBlocksAtTheBlockBoundaries) {
  constexpr std::size_t kBlock = 57 * kBase64BlockLines;
  TempDir dir;
  for (const std::size_t n : {kBlock - 1, kBlock, kBlock + 1, 2 * kBlock - 57, 2 * kBlock + 57}) {
    SCOPED_TRACE(n);
    const std::string bytes = Pattern(n);
    const std::string path = dir.Write("data.bin", bytes);
    MailMessage from_file = Message("");
    ASSERT_TRUE(AddFileAttachment(from_file, path).has_value());
    from_file.attachments[0].media_type.clear();
    MailMessage in_memory = Message("");
    in_memory.attachments.push_back(File("data.bin", "", bytes));
    auto streamed = ComposeMessage(from_file, FixedEnv());
    auto held = ComposeMessage(in_memory, FixedEnv());
    ASSERT_TRUE(streamed.has_value() && held.has_value());
    EXPECT_TRUE(*streamed == *held);

    std::string lines;
    const std::string all = Base64Encode(bytes);
    for (std::size_t i = 0; i < all.size(); i += 76) lines += all.substr(i, 76) + "\r\n";
    const std::size_t body = streamed->find("\r\n\r\n", streamed->find("--" + kBoundary)) + 4;
    EXPECT_TRUE(streamed->substr(body, lines.size()) == lines);
    EXPECT_EQ(streamed->substr(body + lines.size()), "\r\n--" + kBoundary + "--\r\n");
  }
}

// What goes out of a file is what it held when it was added: a file that
// grew is sent up to that size, one that shrank ends the message with an
// error naming it.
TEST(ComposeMessage, AFileThatChangedSizeAfterItWasAdded) {
  TempDir dir;
  const std::string bytes = Pattern(57 * 5000 + 3);
  const std::string path = dir.Write("log.txt", bytes);

  MailMessage grown = Message("");
  ASSERT_TRUE(AddFileAttachment(grown, path).has_value());
  std::ofstream(path, std::ios::binary | std::ios::app) << "more lines\n";
  auto out = ComposeMessage(grown, FixedEnv());
  ASSERT_TRUE(out.has_value()) << out.error().text;
  MailMessage same = Message("");
  same.attachments.push_back(File("log.txt", LookupMediaType(".txt"), bytes));
  EXPECT_TRUE(*out == *ComposeMessage(same, FixedEnv()));

  MailMessage shrunk = Message("");
  ASSERT_TRUE(AddFileAttachment(shrunk, path).has_value());
  fs::resize_file(path, 1000);
  auto composed = ComposeContent(shrunk, FixedEnv());
  ASSERT_TRUE(composed.has_value());
  std::string part;
  StringSink sink(part);
  const Status s = composed->WriteTo(sink);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text,
            "attach " + path + ": the file ended after 1000 of " +
                std::to_string(bytes.size() + 11) +
                " bytes, shorter than when it was opened; the message was not sent");
  EXPECT_EQ(s.error().kind, ErrorKind::kFile);
  EXPECT_EQ(s.error().step, "read");
  EXPECT_EQ(s.error().path, path);
  // The header and the part's head went out, and no base64 line of the
  // short block.
  const std::size_t body = out->find("\r\n\r\n", out->find("--" + kBoundary)) + 4;
  EXPECT_EQ(part, out->substr(0, body));
}

TEST(AddFileAttachment, FailuresLeaveTheMessageAlone) {
  TempDir dir;
  // The text, and the fields a caller reads instead of taking it apart.
  struct Case {
    std::string path, error, step;
    int err;
  } cases[] = {
      {"", "open : no such file or directory", "open", ENOENT},
      {dir.path().string(), "read " + dir.path().string() + ": is a directory", "read", EISDIR},
      {(dir.path() / "missing.txt").string(),
       "open " + (dir.path() / "missing.txt").string() + ": no such file or directory", "open",
       ENOENT},
      {std::string("a\0b", 3), std::string("open a\0b: invalid argument", 26), "open", EINVAL},
  };
  for (const auto& c : cases) {
    MailMessage m;
    auto att = AddFileAttachment(m, c.path);
    ASSERT_FALSE(att.has_value()) << c.path;
    EXPECT_EQ(att.error().text, c.error);
    EXPECT_EQ(att.error().kind, ErrorKind::kFile);
    EXPECT_EQ(att.error().step, c.step);
    EXPECT_EQ(att.error().path, c.path);
    EXPECT_EQ(att.error().sys_errno, c.err);
    EXPECT_TRUE(m.attachments.empty());
  }
}

// Composed messages read back by a MIME parser no one here wrote: Python's
// email package (policy email.policy.default). It must find the text to be
// the body given and the attachment to be the file's bytes, with its name
// and media type, and report no defect.
TEST(ComposeMessage, PythonEmailPackageReadsItBack) {
  TempDir dir;
  const fs::path cases = dir.path() / "cases";
  const fs::path files = dir.path() / "files";
  fs::create_directory(cases);
  fs::create_directory(files);

  const std::string bodies[] = {
      "",
      std::string(300, 'L') + "\n" + std::string(1000, 'm'),
      "trailing  \nspaces\t\n \n",
      "=\n.\n..\n=3D\n.",
      "h\xC3\xA9llo w\xC3\xB6rld \xE2\x9C\x93 \xE6\x97\xA5\xE6\x9C\xAC\n",
      "lone\rcr\r",
      "lone\nlf\n",
  };
  std::mt19937 rng(1);
  std::string random(3 * 1024 * 1024 + 5, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  struct FileCase {
    std::string name, content;
  } file_cases[] = {
      {"empty", ""},
      {"fifty-seven.dat", std::string(57, '\x80')},
      {"fifty-eight.dat", std::string(58, 'z')},
      {"random.bin", random},
      {"na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.PDF", "%PDF-1.4\n"},
      {"r\xC3\xA9sum\xC3\xA9 \xE6\x8A\xA5\xE5\x91\x8A.pdf", "%PDF-1.4\n"},
      {"\"100%\" r\xC3\xA9"
       "el 'q' ;=*\\ \xF0\x9F\x8E\x89.txt",
       "x"},
      {"100% \"done\" ;=*'.txt", "x"},
      {"say \"hi\" \\ bye.png", "\x89PNG"},
      {"x\r\nBcc: victim@example.com\r\n.txt", "not a header\n"},
      {"tab\tand\x01"
       "ctl\x7f.json",
       "{}"},
  };

  int n = 0;
  // content: the attached file's bytes (a regular file is read as the
  // message is written, so the attachment doesn't hold them).
  auto add_case = [&](MailMessage& m, const std::string& text, const MailAttachment* att,
                      std::string_view content) {
    const std::string id = std::to_string(n++);
    auto out = ComposeMessage(m, FixedEnv());
    ASSERT_TRUE(out.has_value());
    std::ofstream(cases / (id + ".eml"), std::ios::binary) << *out;
    std::ofstream(cases / (id + ".text"), std::ios::binary) << CrLf(text);
    if (att) {
      std::string shown;  // the name as sent: controls but tab dropped
      for (char c : att->file_name) {
        if ((static_cast<unsigned char>(c) >= 0x20 || c == '\t') && c != 0x7F) shown += c;
      }
      std::ofstream(cases / (id + ".name"), std::ios::binary) << shown;
      std::ofstream(cases / (id + ".ascii"), std::ios::binary) << "";
      std::ofstream(cases / (id + ".type"), std::ios::binary)
          << (att->media_type.empty() ? "application/octet-stream" : att->media_type);
      std::ofstream(cases / (id + ".file"), std::ios::binary) << content;
    }
  };
  for (const auto& text : bodies) {
    MailMessage m = Message(text);
    add_case(m, text, nullptr, {});
  }
  for (std::size_t i = 0; i < std::size(file_cases); ++i) {
    const auto& f = file_cases[i];
    std::ofstream(files / f.name, std::ios::binary) << f.content;
    for (const std::string& text : {bodies[(i + 1) % std::size(bodies)], std::string()}) {
      MailMessage m = Message(text);
      auto att = AddFileAttachment(m, (files / f.name).string());
      ASSERT_TRUE(att.has_value()) << att.error().text;
      add_case(m, text, *att, f.content);
    }
  }

  // File names too long for one header line: no file can be named so
  // (NAME_MAX is 255), but the attachment part must hold them all the same.
  const std::string long_names[] = {
      std::string(2000, 'x') + ".bin",
      [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "\xE6\x97\xA5";  // 日
        return s + " 100% \"r\xC3\xA9sum\xC3\xA9\".pdf";
      }(),
      [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "na\xC3\xAFve \"r\xC3\xA9sum\xC3\xA9\" \\ ";
        return s + ".pdf";
      }(),
  };
  for (const std::string& name : long_names) {
    MailMessage m = Message("see attached");
    m.attachments.push_back(File(name, "application/pdf", "%PDF-1.4\n"));
    add_case(m, "see attached", &m.attachments.back(), m.attachments.back().content);
  }

  const std::string cmd = "/usr/bin/python3 " PELRIN_SOURCE_DIR "/message/testdata/read_back.py " +
                          cases.string() + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string report;
  char buf[4096];
  while (std::size_t k = fread(buf, 1, sizeof buf, p)) report.append(buf, k);
  const int status = pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  EXPECT_EQ(report, "read back " + std::to_string(n) + " messages\n");
}

}  // namespace
}  // namespace pelrin
