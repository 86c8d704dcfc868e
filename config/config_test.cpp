#include "config/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text/gcc_workarounds.hpp"
#include "text/quote.hpp"

namespace pelrin {
namespace {

using namespace std::string_literals;

// The whole parsed file, one line per section and key, every byte shown:
//   [name]
//   "key" = "value"
std::string Dump(const ConfigFile& file) {
  std::string out;
  for (const ConfigSection& section : file.sections()) {
    out += "[" + section.name() + "]\n";
    for (const ConfigKey& key : section.keys()) {
      out += Quote(key.name()) + " = " + Quote(key.value()) + "\n";
    }
  }
  return out;
}

struct ParseCase {
  const char* what;
  std::string input;
  std::string dump;  // expected Dump of the result
};

class ParsesTo : public testing::TestWithParam<ParseCase> {};

TEST_P(ParsesTo, Dump) {
  const ParseCase& c = GetParam();
  Result<ConfigFile> file = ParseConfig(c.input);
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(Dump(*file), c.dump);
}

INSTANTIATE_TEST_SUITE_P(
    Config, ParsesTo,
    testing::Values(
        ParseCase{"empty", "", "[DEFAULT]\n"},
        ParseCase{"only blank and comment lines",
                  "\n   \n\t# note = 1\n ; [x]\r\n\xE3\x80\x80#ideographic space first\n",
                  "[DEFAULT]\n"},
        ParseCase{"keys before a header are DEFAULT's; a DEFAULT header continues it",
                  "a = 1\n[global]\nb = 2\n[DEFAULT]\nc = 3\n",
                  "[DEFAULT]\n\"a\" = \"1\"\n\"c\" = \"3\"\n[global]\n\"b\" = \"2\"\n"},
        ParseCase{"header names are the bytes between the brackets",
                  "[ global ]\nA=1\n[Global] trailing text\nB=2\n[g] ; a ] in the comment\nC=3\n",
                  "[DEFAULT]\n[ global ]\n\"A\" = \"1\"\n[Global]\n\"B\" = \"2\"\n"
                  "[g] ; a ]\n\"C\" = \"3\"\n"},
        ParseCase{"a repeated header continues the section; a repeated key keeps its place",
                  "[s]\na=1\nb=2\n[t]\n[s]\na=3\n",
                  "[DEFAULT]\n[s]\n\"a\" = \"3\"\n\"b\" = \"2\"\n[t]\n"},
        ParseCase{"unquoted names end at the first = or :, trimmed at the end only",
                  "SMTP_SERVER: smtp.example.com:465\nmy key\t= v\nk:=x\n",
                  "[DEFAULT]\n\"SMTP_SERVER\" = \"smtp.example.com:465\"\n\"my key\" = \"v\"\n"
                  "\"k\" = \"=x\"\n"},
        ParseCase{"quoted names",
                  "\"a=b\" = 1\n`k:#;x` : 2\n\"\"\"q\"x\"\"\" = 3\n\" sp \" ignored = 4\n",
                  "[DEFAULT]\n\"a=b\" = \"1\"\n\"k:#;x\" = \"2\"\n\"q\\\"x\" = \"3\"\n"
                  "\"sp\" = \"4\"\n"},
        ParseCase{"- keys are numbered per section and restart after every header",
                  "[s]\n- = a\n\"-\" = b\n[t]\n- = c\n[s]\n- = d\n",
                  "[DEFAULT]\n[s]\n\"#1\" = \"d\"\n\"#2\" = \"b\"\n[t]\n\"#1\" = \"c\"\n"},
        ParseCase{"inline comments cut plain and single- or double-quoted values",
                  "a = x#y\nb = x ; y\nc = 'p#q'\nd = \"p;q\"\ne = ;\n",
                  "[DEFAULT]\n\"a\" = \"x\"\n\"b\" = \"x\"\n\"c\" = \"'p\"\n\"d\" = \"\\\"p\"\n"
                  "\"e\" = \"\"\n"},
        ParseCase{"enclosing quotes come off only when they are the only ones of their kind",
                  "a = 'x'\nb = \"x y\"\nc = ''\nd = \"\"\ne = 'a'b'\nf = '\"x\"'\ng = \"'\"\n"
                  "h = '\n",
                  "[DEFAULT]\n\"a\" = \"x\"\n\"b\" = \"x y\"\n\"c\" = \"\"\n\"d\" = \"\"\n"
                  "\"e\" = \"'a'b'\"\n\"f\" = \"\\\"x\\\"\"\n\"g\" = \"'\"\n\"h\" = \"'\"\n"},
        ParseCase{"backquotes and three double quotes keep everything up to the last one",
                  "a = ` x # y ` tail\nb = `a`b` c\nc = \"\"\" p;q \"\"\" r\nd = \"\"\"\"\"\"\n",
                  "[DEFAULT]\n\"a\" = \" x # y \"\n\"b\" = \"a`b\"\n\"c\" = \" p;q \"\n"
                  "\"d\" = \"\"\n"},
        ParseCase{"quoted values over several lines keep their line ends",
                  "a = `one\r\ntwo\r\nthree` ignored\r\nb = \"\"\"x\n\n\"\"\"\n",
                  "[DEFAULT]\n\"a\" = \"one\\r\\ntwo\\r\\nthree\"\n\"b\" = \"x\\n\\n\"\n"},
        ParseCase{"a trailing backslash continues a plain value",
                  "a = one \\\n   two \\\n three\nb = x\\\n\nc = y\n",
                  "[DEFAULT]\n\"a\" = \"one two three\"\n\"b\" = \"x\"\n\"c\" = \"y\"\n"},
        ParseCase{"a continued value swallows a key line and keeps comments and quotes",
                  "a = 'p\\\nb = #1'\nc = 2\n",
                  "[DEFAULT]\n\"a\" = \"'pb = #1'\"\n\"c\" = \"2\"\n"},
        ParseCase{"a line of white space ends a continuation and is used up",
                  "a = x\\\n \t\ny = 1\nz = last\\",
                  "[DEFAULT]\n\"a\" = \"x\"\n\"y\" = \"1\"\n\"z\" = \"last\"\n"},
        ParseCase{"a backslash before a closing quote is plain text",
                  "a = 'x\\'\nb = `y\\`\nc = \"z\\\"\n",
                  "[DEFAULT]\n\"a\" = \"x\\\\\"\n\"b\" = \"y\\\\\"\n\"c\" = \"z\\\\\"\n"},
        ParseCase{"CR LF line ends read like LF",
                  "[global]\r\nSEND_MAIL = a@b.c\r\n; c\r\nMAIL_KEY = k # c\r\n",
                  "[DEFAULT]\n[global]\n\"SEND_MAIL\" = \"a@b.c\"\n\"MAIL_KEY\" = \"k\"\n"},
        ParseCase{"a CR alone ends no line: the header runs to the last ']'",
                  "[global]\rSEND_MAIL = [x]\rMAIL_KEY = k\r",
                  "[DEFAULT]\n[global]\rSEND_MAIL = [x]\n"},
        ParseCase{"a UTF-8 byte-order mark is skipped", "\xEF\xBB\xBF[s]\na=1\n",
                  "[DEFAULT]\n[s]\n\"a\" = \"1\"\n"},
        ParseCase{"EF BB and another byte is no mark", "\xEF\xBBx=1\n",
                  "[DEFAULT]\n\"\\xef\\xbbx\" = \"1\"\n"},
        ParseCase{"UTF-16 marks are skipped and the rest read as bytes", "\xFE\xFF\0a\0=\0b"s,
                  "[DEFAULT]\n\"\\x00a\\x00\" = \"\\x00b\"\n"},
        ParseCase{"Unicode white space is trimmed; invalid bytes are not white space",
                  "\xC2\x85 a\xE2\x80\x83=\xC2\xA0 v\xE3\x80\x80\n b = \xA0x\xA0\n",
                  "[DEFAULT]\n\"a\" = \"v\"\n\"b\" = \"\\xa0x\\xa0\"\n"},
        ParseCase{"NUL bytes are ordinary", "\0k\0 = \0v\0\n"s,
                  "[DEFAULT]\n\"\\x00k\\x00\" = \"\\x00v\\x00\"\n"}),
    [](const testing::TestParamInfo<ParseCase>& info) {
      return "case" + std::to_string(info.index);
    });

struct ErrorCase {
  std::string input;
  std::string error;
};

class FailsWith : public testing::TestWithParam<ErrorCase> {};

TEST_P(FailsWith, Text) {
  Result<ConfigFile> file = ParseConfig(GetParam().input);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Config, FailsWith,
    testing::Values(
        // The quoted line runs from its first byte that is not white space
        // to its end, line end included.
        ErrorCase{"ok = 1\n  [global\r\nx=1\n", "unclosed section: [global\r\n"},
        ErrorCase{"[global", "unclosed section: [global"}, ErrorCase{"[]\n", "empty section name"},
        ErrorCase{"\t novalue\n", "key-value delimiter not found: novalue\n"},
        ErrorCase{"\"a=\"b\n", "key-value delimiter not found: \"a=\"b\n"},
        ErrorCase{"=x\n", "empty key name: =x\n"}, ErrorCase{" : x", "empty key name: : x"},
        ErrorCase{"\"abc = 1\n", "missing closing key quote: \"abc = 1\n"},
        ErrorCase{"`abc = 1` \n\n", "key-value delimiter not found: `abc = 1` \n"},
        ErrorCase{"\" \xC2\xA0\" = 1\n", "error creating new key: empty key name"},
        ErrorCase{"k = `abc\nline2\n", "missing closing key quote from \"`abc\\n\" to \"\""},
        ErrorCase{"k = `abc\nline2", "missing closing key quote from \"`abc\\n\" to \"line2\""},
        ErrorCase{"k = \"\"\"abc\r\n\"\"\r\n",
                  "missing closing key quote from \"\\\"\\\"\\\"abc\\r\\n\" to \"\""},
        // The value is read before the name is stored, so its error wins.
        ErrorCase{"\"\" = `open\n", "missing closing key quote from \"`open\\n\" to \"\""},
        // UTF-16LE: every line after the first begins with a zero byte, so
        // the lone zero byte after the last line feed is a key line.
        ErrorCase{"\xFF\xFE[\0g\0]\0\n\0"s, "key-value delimiter not found: \0"s},
        ErrorCase{"\xFE\xFF\0[\0g\0]\0\n"s, "key-value delimiter not found: \0[\0g\0]\0\n"s}));

// Parses input and resolves the key of the section.
std::string Resolve(std::string_view input, std::string_view section, std::string_view key) {
  Result<ConfigFile> file = ParseConfig(input);
  EXPECT_TRUE(file) << file.error().text;
  if (!file) return {};
  return ResolveValue(FindOrAddKey(FindOrAddSection(*file, section), key));
}

struct ResolveCase {
  const char* what;
  std::string input;
  std::string key;  // in section g
  std::string resolved;
};

class ResolvesTo : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvesTo, Value) {
  EXPECT_EQ(Resolve(GetParam().input, "g", GetParam().key), GetParam().resolved) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Config, ResolvesTo,
    testing::Values(
        ResolveCase{"no percent sign", "[g]\na = plain\n", "a", "plain"},
        ResolveCase{"chains through the section and DEFAULT",
                    "d = <%(c)s>\n[g]\na = %(b)s!\nb = [%(d)s]\nc = C\n", "a", "[<C>]!"},
        ResolveCase{"every occurrence of the reference is replaced",
                    "[g]\na = %(b)s-%(b)s-%(b)s\nb = x\n", "a", "x-x-x"},
        ResolveCase{"an unknown name stops everything to its right",
                    "[g]\na = %(b)s %(nope)s %(b)s %(c)s\nb = 1\nc = 2\n", "a",
                    "1 %(nope)s 1 %(c)s"},
        ResolveCase{"a name is taken as written, untrimmed", "[g]\na = %( b)s\nb = 1\n", "a",
                    "%( b)s"},
        ResolveCase{"a self-reference takes DEFAULT's key", "a = D\n[g]\na = <%(a)s>\n", "a",
                    "<D>"},
        ResolveCase{"a self-reference without one stays", "[g]\na = <%(a)s>\n", "a", "<%(a)s>"},
        ResolveCase{"two keys that refer to each other stop at the key being resolved",
                    "[g]\na = %(b)s\nb = x%(a)s\n", "a", "x%(a)s"},
        ResolveCase{"not references", "[g]\na = %()s %(b)x %(b %b)s 100%\nb = 1\n", "a",
                    "%()s %(b)x %(b %b)s 100%"},
        ResolveCase{"a name runs to the first ')' and may hold \"%(\"",
                    "[g]\na = %(x%(b)s\nb = 1\n", "a", "%(x%(b)s"},
        ResolveCase{"the reference after a failed candidate is found",
                    "[g]\na = %(x)q %(b)s\nb = 1\n", "a", "%(x)q 1"}),
    [](const testing::TestParamInfo<ResolveCase>& info) {
      return "case" + std::to_string(info.index);
    });

TEST(Config, ResolveMakesAtMost99Substitutions) {
  std::string input = "[g]\na = ";
  for (int i = 1; i <= 100; ++i) input += "%(k" + std::to_string(i) + ")s.";
  input += "\n";
  // GCC bug 105651: a false -Wrestrict on "literal" + std::string&&.
  PELRIN_GCC_RESTRICT_BUG_BEGIN
  for (int i = 1; i <= 100; ++i)
    input += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  PELRIN_GCC_RESTRICT_BUG_END
  std::string want;
  for (int i = 1; i <= 99; ++i) want += std::to_string(i) + ".";
  want += "%(k100)s.";
  EXPECT_EQ(Resolve(input, "g", "a"), want);
}

// Each xN is two references to x(N-1), so xN resolves to 2^N copies of x0.
std::string DoublingChain(int levels) {
  std::string input = "x0 = ab\n";
  // GCC bug 105651: a false -Wrestrict on "literal" + std::string&&.
  PELRIN_GCC_RESTRICT_BUG_BEGIN
  for (int i = 1; i <= levels; ++i) {
    input += "x" + std::to_string(i) + " = %(x" + std::to_string(i - 1) + ")s%(x" +
             std::to_string(i - 1) + ")s\n";
  }
  PELRIN_GCC_RESTRICT_BUG_END
  return input + "[g]\n";
}

TEST(Config, ResolveDoublingWithinTheBoundIsComplete) {
  std::string want;
  for (int i = 0; i < 1 << 12; ++i) want += "ab";
  EXPECT_EQ(Resolve(DoublingChain(12), "DEFAULT", "x12"), want);
}

TEST(Config, ResolveStopsBeforePassingTheBound) {
  // 2^60 copies would be far too many: the rounds stop at the last text
  // within the bound, which still holds references.
  const std::string got = Resolve(DoublingChain(60), "DEFAULT", "x60");
  EXPECT_LE(got.size(), kMaxResolvedSize);
  EXPECT_GT(got.size(), kMaxResolvedSize / 2);
  EXPECT_TRUE(got.starts_with("%(x")) << got.substr(0, 20);
}

TEST(Config, ResolveLeavesAnOverlongRawValueAsItIs) {
  const std::string big(kMaxResolvedSize, 'z');
  const std::string input = "b = 12\n[g]\na = " + big + "%(b)s\n";
  EXPECT_EQ(Resolve(input, "g", "a"), big + "%(b)s");
  // A substitution that brings it within the bound is made.
  EXPECT_EQ(Resolve("b =\n[g]\na = " + big + "%(b)s\n", "g", "a"), big);
}

TEST(Config, LookupsFindAndAdd) {
  Result<ConfigFile> file = ParseConfig("[g]\na = 1\n");
  ASSERT_TRUE(file);
  ConfigSection& g = FindOrAddSection(*file, "g");
  EXPECT_EQ(&g, &FindOrAddSection(*file, "g"));
  EXPECT_EQ(FindKey(g, "b"), nullptr);
  EXPECT_EQ(g.key_count(), 1u);  // FindKey adds nothing

  // Past the point where a section indexes its names, keys are still
  // found, replaced in place and added at the end.
  // GCC bug 105651: a false -Wrestrict on "literal" + std::string&&.
  PELRIN_GCC_RESTRICT_BUG_BEGIN
  for (int i = 0; i < 40; ++i) FindOrAddKey(g, "k" + std::to_string(i)).set_value("v");
  PELRIN_GCC_RESTRICT_BUG_END
  ConfigKey& added = FindOrAddKey(g, "k7");
  added.set_value("new");
  EXPECT_EQ(FindKey(g, "k7"), &added);
  EXPECT_EQ(&added.section(), &g);
  EXPECT_EQ(g.key_count(), 41u);
  EXPECT_EQ(g.keys()[8].value(), "new");

  ConfigSection& h = FindOrAddSection(*file, "h");
  EXPECT_EQ(file->section_count(), 3u);
  EXPECT_EQ(&h.defaults(), &file->default_section());
  EXPECT_EQ(FindKey(h, "k7"), nullptr);
  EXPECT_EQ(file->sections()[0].name(), "DEFAULT");
}

TEST(Config, TheFrontEndsAddedKeysAreSeenByLaterResolutions) {
  // global lacks SEND_MAIL: looking it up adds an empty one, which a later
  // reference then finds before DEFAULT's.
  Result<ConfigFile> file = ParseConfig(
      "SEND_MAIL = d@x\nMAIL_KEY = dk\n[global]\nSMTP_SERVER = %(SEND_MAIL)s/%(MAIL_KEY)s\n");
  ASSERT_TRUE(file);
  ConfigSection& g = FindOrAddSection(*file, "global");
  EXPECT_EQ(ResolveValue(FindOrAddKey(g, "SEND_MAIL")), "");
  EXPECT_EQ(ResolveValue(FindOrAddKey(g, "SMTP_SERVER")), "/dk");
}

// Each value is looked at through its own buffer, which Secret::Clear keeps: a short
// value (inside the string object) and a long one (on the heap), in a named
// section and in DEFAULT, where a reference may have taken a secret from.
TEST(Config, ClearValuesZeroesEveryValueInPlace) {
  const std::string long_value(100, 'p');
  Result<ConfigFile> file =
      ParseConfig("pw = " + long_value + "\n[global]\nSEND_MAIL = me@x\nMAIL_KEY = %(pw)s\n");
  ASSERT_TRUE(file);
  ConfigSection& g = FindOrAddSection(*file, "global");
  EXPECT_EQ(ResolveValue(FindOrAddKey(g, "MAIL_KEY")), long_value);
  struct Seen {
    const ConfigKey* key;
    const char* bytes;
    std::size_t size;
  };
  std::vector<Seen> seen;
  for (const ConfigSection& section : file->sections()) {
    for (const ConfigKey& key : section.keys()) {
      seen.push_back({&key, key.value().data(), key.value().size()});
    }
  }
  ASSERT_EQ(seen.size(), 3u);

  ClearValues(*file);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.key->value(), "") << s.key->name();
    EXPECT_EQ(s.key->value().data(), s.bytes) << s.key->name();
    EXPECT_EQ(std::string_view(s.bytes, s.size), std::string(s.size, '\0')) << s.key->name();
  }
  // The keys stay: a later lookup finds them, empty.
  EXPECT_EQ(ResolveValue(FindOrAddKey(g, "MAIL_KEY")), "");
  EXPECT_EQ(g.key_count(), 2u);
}

TEST(Config, ErrorsNeverShowASecretKeysValue) {
  const std::string_view secret[] = {"MAIL_KEY"};
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"MAIL_KEY = `pw\nmore\n",
       "missing closing key quote from \"(line 1 hidden: it names MAIL_KEY)\" to \"\""},
      {"MAIL_KEY = `pw\nmore",
       "missing closing key quote from \"(line 1 hidden: it names MAIL_KEY)\" to "
       "\"(line 2 hidden: inside the value from line 1)\""},
      // The swallowed last line would show the password.
      {"SEND_MAIL = `me\nMAIL_KEY = pw",
       "missing closing key quote from \"`me\\n\" to \"(line 2 hidden: it names MAIL_KEY)\""},
      {"\n\"MAIL_KEY = pw\r\n",
       "missing closing key quote: (line 2 hidden: it names MAIL_KEY)\r\n"},
      {"  MAIL_KEY pw\n", "key-value delimiter not found: (line 1 hidden: it names MAIL_KEY)\n"},
      // A value MAIL_KEY refers to, left open: neither its first line nor
      // the last one read shows.
      {"[DEFAULT]\npw = `Secr3t-Pass\n[global]\nMAIL_KEY = %(pw)s\n",
       "missing closing key quote from \"(line 2 hidden: a reference may bring it into "
       "MAIL_KEY)\" to \"\""},
      {"[global]\nMAIL_KEY = %(pw)s\n[DEFAULT]\npw = `Secr3t\n-Pass",
       "missing closing key quote from \"(line 4 hidden: a reference may bring it into "
       "MAIL_KEY)\" to \"(line 5 hidden: inside the value from line 4)\""},
      // A faulty line that sets (or may set) a referenced key.
      {"MAIL_KEY = %(pw)s\n\"pw = pw-Secr3t\n",
       "missing closing key quote: (line 2 hidden: a reference may bring it into MAIL_KEY)\n"},
      {"MAIL_KEY = %(pw)s\npw pw-Secr3t\n",
       "key-value delimiter not found: (line 2 hidden: a reference may bring it into MAIL_KEY)\n"},
      {"MAIL_KEY = %(pw)s\nx = `open\n pw = pw-Secr3t",
       "missing closing key quote from \"`open\\n\" to \"(line 3 hidden: a reference may bring "
       "it into MAIL_KEY)\""},
      // Other lines are shown as they are.
      {"MAIL_KEY = x\nother\n", "key-value delimiter not found: other\n"},
      {"MAIL_KEY = %(a)s\n=b\n[global\n", "empty key name: =b\n"},
      {"MAIL_KEY = %(a)s\n[global\n", "unclosed section: [global\n"},
      {"MAIL_KEY = %(a)s\nb = `open\n", "missing closing key quote from \"`open\\n\" to \"\""},
  };
  for (const Case& c : cases) {
    Result<ConfigFile> file = ParseConfig(c.input, secret);
    ASSERT_FALSE(file) << c.input;
    EXPECT_EQ(file.error().text, c.error);
    EXPECT_EQ(file.error().text.find("pw"), std::string::npos);
  }
}

// Without secret keys nothing is hidden: the texts are the file's own.
TEST(Config, ErrorsWithoutSecretKeysQuoteTheLine) {
  Result<ConfigFile> file = ParseConfig("a = %(pw)s\npw pw-Secr3t\n");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text, "key-value delimiter not found: pw pw-Secr3t\n");
}

std::vector<std::pair<std::string, std::size_t>> RunOverOf(const ConfigKey& key) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const ConfigKey::RunOver& r : key.run_over()) out.emplace_back(r.key, r.line);
  return out;
}

TEST(Config, KeysKnowTheirLineAndTheKeyLinesTheirValueRanOver) {
  const std::string_view secret[] = {"MAIL_KEY"};
  Result<ConfigFile> file = ParseConfig(
      "[global]\n"
      "SEND_MAIL = me@example.org\\\n"  // 2: continued ...
      "MAIL_KEY = Secr3t-Pass\n"        // 3: ... over the MAIL_KEY line
      "\n"
      "SMTP_SERVER = `host\n"           // 5: open ...
      "x\n"
      "MAIL_KEY = b`\n"                 // 7: ... to here
      "MAIL_USER = `u`\n"               // 8: closed on its line
      "MAIL_AUTH = a\\\n"               // 9: continued over a harmless line
      "b\n",
      secret);
  ASSERT_TRUE(file) << file.error().text;
  const ConfigSection& g = *file->FindSection("global");
  struct {
    const char* key;
    std::size_t line;
    std::vector<std::pair<std::string, std::size_t>> run_over;
  } want[] = {{"SEND_MAIL", 2, {{"MAIL_KEY", 3}}},
              {"SMTP_SERVER", 5, {{"MAIL_KEY", 7}}},
              {"MAIL_USER", 8, {}},
              {"MAIL_AUTH", 9, {}}};
  for (const auto& w : want) {
    const ConfigKey* key = FindKey(g, w.key);
    ASSERT_NE(key, nullptr) << w.key;
    EXPECT_EQ(key->line(), w.line) << w.key;
    EXPECT_EQ(RunOverOf(*key), w.run_over) << w.key;
  }
  EXPECT_EQ(FindKey(g, "MAIL_KEY"), nullptr);  // both of its lines were swallowed
}

// The line of a key a reference names counts too (swallowed, pw is never
// set, but its line's bytes are in the sender): whether MAIL_KEY draws on
// it, the caller knows. A key line no reference names, and a value's plain
// text (a shell variable MAIL_KEY_FILE), don't count.
TEST(Config, ASwallowedLineOfAReferencedKeyIsNoted) {
  const std::string_view secret[] = {"MAIL_KEY"};
  Result<ConfigFile> file = ParseConfig(
      "[global]\n"
      "SEND_MAIL = me@example.org\\\n"
      "pw = Secr3t-Pass\n"  // 3
      "\n"
      "MAIL_KEY = %(pw)s\n"
      "SMTP_SERVER = `host\n"
      "port = 465`\n"  // no reference names port
      "MAIL_USER = a\\\n"
      "b: c\\\n"  // nor b
      "d\n",
      secret);
  ASSERT_TRUE(file) << file.error().text;
  const ConfigSection& g = *file->FindSection("global");
  using Lines = std::vector<std::pair<std::string, std::size_t>>;
  EXPECT_EQ(RunOverOf(*FindKey(g, "SEND_MAIL")), (Lines{{"pw", 3}}));
  EXPECT_EQ(RunOverOf(*FindKey(g, "SMTP_SERVER")), Lines{});
  EXPECT_EQ(RunOverOf(*FindKey(g, "MAIL_USER")), Lines{});
  Result<ConfigFile> shell = ParseConfig(
      "[global]\n"
      "MAIL_KEY_COMMAND = `gpg -qd \\\n"
      "  \"$MAIL_KEY_FILE\" | head -n 1 # MAIL_KEY=x\n"
      "  `\n",
      secret);
  ASSERT_TRUE(shell) << shell.error().text;
  EXPECT_EQ(RunOverOf(*FindKey(*shell->FindSection("global"), "MAIL_KEY_COMMAND")), Lines{});
  // Without secret keys nothing is looked for.
  Result<ConfigFile> plain = ParseConfig("a = x\\\nMAIL_KEY = y\nb = %(a)s\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(RunOverOf(*FindKey(plain->default_section(), "a")), Lines{});
}

TEST(Config, ResolveSecretNamesTheKeysItSubstituted) {
  Result<ConfigFile> file =
      ParseConfig("pw = [%(x)s]\nx = X\n[global]\nMAIL_KEY = %(pw)s%(x)s%(nope)s%(pw)s\n");
  ASSERT_TRUE(file);
  const ConfigSection& d = file->default_section();
  std::vector<const ConfigKey*> sources;
  const Secret value =
      ResolveSecret(FindOrAddKey(FindOrAddSection(*file, "global"), "MAIL_KEY"), &sources);
  EXPECT_EQ(value.Reveal(), "[X]X%(nope)s[X]");
  EXPECT_EQ(sources, (std::vector<const ConfigKey*>{FindKey(d, "pw"), FindKey(d, "x")}));
}

TEST(Config, UnknownKeysLeaveOutKnownOnesAndThoseAReferenceUses) {
  Result<ConfigFile> file = ParseConfig(
      "helper = h\n"
      "[global]\n"
      "SEND_MAIL = me@%(domain)s\n"
      "domain = example.org\n"  // used by a reference: a helper
      "MAIL_USR = me\n"         // a typo
      "helper = x\n"            // named in DEFAULT too, but nothing uses it here
      "port = 1\n"              // used only from another section
      "[other]\n"
      "SMTP_SERVER = host:%(port)s\n"
      "stray = y\n");
  ASSERT_TRUE(file) << file.error().text;
  const std::string_view known[] = {"SEND_MAIL", "MAIL_USER", "SMTP_SERVER"};
  const ConfigSection& global = *file->FindSection("global");
  std::vector<std::string> names;
  for (const ConfigKey* key : UnknownKeys(*file, global, known)) names.push_back(key->name());
  EXPECT_EQ(names, (std::vector<std::string>{"MAIL_USR", "helper"}));
  EXPECT_TRUE(
      UnknownKeys(*file, file->default_section(), std::span<const std::string_view>{}).size() ==
      1u);  // helper
}

}  // namespace
}  // namespace pelrin
