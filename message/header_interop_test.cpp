// Header blocks read back by a parser written elsewhere: the standard email
// package of Debian's Python (policy email.policy.default) must decode the
// subject, display names and addresses that pelrin was given.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "message/header.hpp"
#include "text/hex.hpp"

namespace pelrin {
namespace {

struct Box {
  std::string name, address;
};

struct Case {
  std::string sender;
  std::vector<std::string> recipients;
  std::string subject;
  Box from;
  std::vector<Box> to;
};

ComposeEnv FixedEnv() {
  ComposeEnv env;
  env.now_ns = [] { return std::int64_t{1700000000123456789}; };
  env.local_time = [](std::int64_t) { return LocalTime{2023, 11, 14, 23, 13, 20, 2, 3600}; };
  env.process_id = [] { return 4242L; };
  env.host_name = [] { return std::optional<std::string>("mail.example.org"); };
  env.random_bytes = [](std::span<unsigned char> out) -> Status {
    for (unsigned char& b : out) b = 0x5A;
    return {};
  };
  return env;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    out += LowerHexDigit(static_cast<unsigned char>(c) >> 4);
    out += LowerHexDigit(static_cast<unsigned char>(c));
  }
  return out;
}

std::string Boxes(const std::vector<Box>& boxes) {
  std::string out;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    if (i > 0) out += '\x1e';
    out += boxes[i].name + '\x1f' + boxes[i].address;
  }
  return out;
}

// Runs the decoder over the cases; its exit status and what it printed.
std::pair<int, std::string> Decode(const std::vector<Case>& cases) {
  char dir[] = "/tmp/pelrin-header-XXXXXX";
  if (mkdtemp(dir) == nullptr) return {-1, "mkdtemp failed"};
  const std::string path = std::string(dir) + "/cases";
  {
    std::ofstream f(path);
    for (const Case& c : cases) {
      MailMessage msg;
      msg.sender = c.sender;
      msg.recipients = c.recipients;
      msg.subject = c.subject;
      auto headers = BuildMessageHeaders(msg, FixedEnv());
      if (!headers) return {-1, headers.error().text};
      std::string block;
      WriteHeaderBlock(block, *headers);
      f << Hex(block) << '\t' << Hex(c.subject) << '\t' << Hex(Boxes({c.from})) << '\t'
        << Hex(Boxes(c.to)) << '\n';
    }
  }
  const std::string cmd = "/usr/bin/python3 " PELRIN_SOURCE_DIR
                          "/message/testdata/decode_header_block.py " +
                          path + " 2>&1";
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  const int status = pclose(p);
  unlink(path.c_str());
  rmdir(dir);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // Plain ASCII.
      {"John Smith <john.smith@example.com>",
       {"alice@example.org", "Bob <bob@example.net>"},
       "Quarterly report, final version",
       {"John Smith", "john.smith@example.com"},
       {{"", "alice@example.org"}, {"Bob", "bob@example.net"}}},
      {"a@example.com", {"b@example.com"}, "", {"", "a@example.com"}, {{"", "b@example.com"}}},
      {"x@example.com",
       {"y@example.com"},
       Repeat("long subject ", 20) + "end",
       {"", "x@example.com"},
       {{"", "y@example.com"}}},
      {"x@example.com",
       {"y@example.com"},
       "tab\tinside",
       {"", "x@example.com"},
       {{"", "y@example.com"}}},
      // Accented, from UTF-8 and from ISO-8859-1 words.
      {"Jörg Müller <joerg@example.de>",
       {"=?ISO-8859-1?Q?Ren=E9_Dupont?= <rene@example.fr>"},
       "Grüße aus Köln – café à la crème",
       {"Jörg Müller", "joerg@example.de"},
       {{"René Dupont", "rene@example.fr"}}},
      {"Dr. Émile Zola <ez@example.fr>",
       {"Ångström A. <a@example.se>"},
       "Ça va? Très bien!",
       {"Dr. Émile Zola", "ez@example.fr"},
       {{"Ångström A.", "a@example.se"}}},
      // CJK: several words, each of whole characters.
      {"张三 <zhang.san@example.cn>",
       {"李四 <li.si@example.cn>", "山田太郎 <yamada@example.jp>"},
       Repeat("中文邮件主题测试", 4),
       {"张三", "zhang.san@example.cn"},
       {{"李四", "li.si@example.cn"}, {"山田太郎", "yamada@example.jp"}}},
      {"=?utf-8?b?6YeR5rOw5Z+O?= <kim@example.kr>",
       {"kim@example.kr"},
       "한국어 제목입니다 " + Repeat("가나다", 10),
       {"金泰城", "kim@example.kr"},
       {{"", "kim@example.kr"}}},
      // Quoted strings, in names and local parts.
      {"\"John \\\"Johnny\\\" Smith\" <jj@example.com>",
       {"\"john smith\"@example.com", "\"O'Brien\" <ob@example.ie>"},
       "\"Quoted\" subject",
       {"John \"Johnny\" Smith", "jj@example.com"},
       {{"", "john smith@example.com"}, {"O'Brien", "ob@example.ie"}}},
      {"\"a..b\"@example.com",
       {"Back \\\\ Slash <bs@example.com>"},
       "x",
       {"", "a..b@example.com"},
       {{"Back \\\\ Slash", "bs@example.com"}}},
      // Special characters in subjects and names, ASCII and not.
      {"Zoë (QA) <zoe@example.com>",
       {"jörg.m@example.de (Jörg [Müller])", "=?utf-8?q?Ren=C3=A9?= <r@example.fr>"},
       "100% = sure? a_b (yes) [no] <ok> \"q\" é ~ ^ `",
       {"Zoë (QA)", "zoe@example.com"},
       {{"Jörg [Müller]", "jörg.m@example.de"}, {"René", "r@example.fr"}}},
      {"Party 🎉 Team <fun@example.com>",
       {"Ünïcødé! <u@example.com>"},
       "Party 🎉🎉 tonight = fun?",
       {"Party 🎉 Team", "fun@example.com"},
       {{"Ünïcødé!", "u@example.com"}}},
      {"Percent% Amp& <pa@example.com>",
       {"#hash $dollar <hd@example.com>"},
       "plain: ok; (yes)",
       {"Percent% Amp&", "pa@example.com"},
       {{"#hash $dollar", "hd@example.com"}}},
      // A line feed in the subject stays inside the field. (A display name
      // holding one is encoded too, but Python refuses to build an address
      // whose decoded name holds a line break, so that case lives in the
      // unit tests.)
      {"Eve <eve@example.com>",
       {"ok@example.com"},
       "first line\nBcc: evil@example.com",
       {"Eve", "eve@example.com"},
       {{"", "ok@example.com"}}},
  };
  return cases;
}

// Fields too long for one line of 998 characters: folded at their white
// space, after the commas of an address list, or sent as encoded words where
// a run has no white space to fold at.
std::vector<Case> LongCases() {
  std::vector<Case> cases = {
      {"x@example.com",
       {"y@example.com"},
       Repeat("word ", 400) + "end",
       {"", "x@example.com"},
       {{"", "y@example.com"}}},
      {"x@example.com",
       {"y@example.com"},
       Repeat("ab  \t cd\t", 150) + "x \t ",
       {"", "x@example.com"},
       {{"", "y@example.com"}}},
      {"x@example.com",
       {"y@example.com"},
       Repeat("x", 2000),
       {"", "x@example.com"},
       {{"", "y@example.com"}}},
      {"x@example.com",
       {"y@example.com"},
       "a" + std::string(1500, ' ') + "b",
       {"", "x@example.com"},
       {{"", "y@example.com"}}},
      {"x@example.com",
       {"y@example.com"},
       Repeat("Grüße aus Köln ", 150),
       {"", "x@example.com"},
       {{"", "y@example.com"}}},
      {Repeat("Name ", 300) + "End <n@example.com>",
       {"y@example.com"},
       "s",
       {Repeat("Name ", 300) + "End", "n@example.com"},
       {{"", "y@example.com"}}},
      {Repeat("N", 1500) + " <n@example.com>",
       {Repeat("Jörg", 300) + " <j@example.com>"},
       "s",
       {Repeat("N", 1500), "n@example.com"},
       {{Repeat("Jörg", 300), "j@example.com"}}},
  };
  // RFC 2047 2: encoded words on lines of at most 76 characters, the first
  // one cut to what "Subject: ", "From: " or "To: " leaves.
  cases.push_back({"Jörg Müller-Lüdenscheidt – Abteilung für Qualitätssicherung <j@example.de>",
                   {"Zoë Ångström (Forschung & Entwicklung; Göteborg) <z@example.se>",
                    "山田太郎 <yamada@example.jp>", "Ærøskøbing Søfartsmuseum <m@example.dk>"},
                   Repeat("Café crème für Jürgen – ", 6) + "🎉 报告",
                   {"Jörg Müller-Lüdenscheidt – Abteilung für Qualitätssicherung", "j@example.de"},
                   {{"Zoë Ångström (Forschung & Entwicklung; Göteborg)", "z@example.se"},
                    {"山田太郎", "yamada@example.jp"},
                    {"Ærøskøbing Søfartsmuseum", "m@example.dk"}}});
  // A hundred recipients, every other one with a display name.
  Case hundred{"x@example.com", {}, "s", {"", "x@example.com"}, {}};
  for (int i = 0; i < 100; ++i) {
    const std::string n = std::to_string(i), address = "r" + n + "@example.com";
    const std::string name = i % 2 ? "Recipient " + n : "";
    std::string text = name;
    if (!name.empty()) text += " <";
    text += address;
    if (!name.empty()) text += '>';
    hundred.recipients.push_back(text);
    hundred.to.push_back({name, address});
  }
  cases.push_back(hundred);
  return cases;
}

TEST(HeaderInterop, PythonEmailDecodesWhatWasGiven) {
  const auto [status, output] = Decode(Cases());
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok " + std::to_string(Cases().size()) + "\n");
}

TEST(HeaderInterop, PythonEmailDecodesFoldedFields) {
  const std::vector<Case> cases = LongCases();
  const auto [status, output] = Decode(cases);
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output, "ok " + std::to_string(cases.size()) + "\n");
}

// The check itself must see a difference: a wrong expectation fails it.
TEST(HeaderInterop, DecoderReportsADifference) {
  Case wrong = Cases()[4];
  wrong.from.name = "Jorg Muller";
  const auto [status, output] = Decode({wrong});
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("From [('Jörg Müller', 'joerg@example.de')]"), std::string::npos) << output;
}

}  // namespace
}  // namespace pelrin
