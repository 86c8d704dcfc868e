#include "message/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pelrin {
namespace {

struct Parsed {
  std::string input;
  std::string name;
  std::string address;
};

class ParseMailboxAccepts : public testing::TestWithParam<Parsed> {};

TEST_P(ParseMailboxAccepts, GivesNameAndAddress) {
  const Parsed& c = GetParam();
  auto got = ParseMailbox(c.input);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->name, c.name);
  EXPECT_EQ(got->address, c.address);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ParseMailboxAccepts,
    testing::Values(
        // Bare addresses, white space around them ignored.
        Parsed{"john@example.com", "", "john@example.com"},
        Parsed{" \tjohn.q.public@mail.example.com \t", "", "john.q.public@mail.example.com"},
        Parsed{"jörg@exämple.de", "", "jörg@exämple.de"},
        // Angle-addr, with and without a name; a blank before the domain.
        Parsed{"<john@example.com>", "", "john@example.com"},
        Parsed{"John Smith <john@example.com>", "John Smith", "john@example.com"},
        Parsed{"John   Q.  Smith<john@example.com>", "John Q. Smith", "john@example.com"},
        Parsed{"<john@ example.com>", "", "john@example.com"},
        Parsed{"Jörg Müller <jorg@example.de>", "Jörg Müller", "jorg@example.de"},
        // Loose words take some specials that a dot-atom refuses.
        Parsed{"John (x) [y] a@b; <j@x.y>", "John (x) [y] a@b;", "j@x.y"},
        // Quoted strings as names and local parts.
        Parsed{"\"Smith, John\" <john@example.com>", "Smith, John", "john@example.com"},
        Parsed{"\"John \\\"J\\\" Smith\" <j@x.y>", "John \"J\" Smith", "j@x.y"},
        Parsed{"\"\" Bob <b@x.y>", " Bob", "b@x.y"},
        Parsed{"\"john smith\"@example.com", "", "john smith@example.com"},
        Parsed{"<\"a\\\"b\\\\c\"@example.com>", "", "a\"b\\c@example.com"},
        Parsed{"\"a..b.\"@example.com", "", "a..b.@example.com"},
        // Comments: after a bare address they name it, elsewhere they are skipped.
        Parsed{"john@example.com (John Smith)", "John Smith", "john@example.com"},
        Parsed{"john@example.com(John \t (the) \\) Smith) (more)", "John (the) ) Smith",
               "john@example.com"},
        Parsed{"john@example.com ()", "", "john@example.com"},
        Parsed{"John <john@example.com> (not a name)", "John", "john@example.com"},
        // RFC 2047 words, decoded in names and comments.
        Parsed{"=?utf-8?q?J=C3=B6rg_M=c3=bcller?= <j@x.y>", "Jörg Müller", "j@x.y"},
        Parsed{"=?UTF-8?B?SsO2cmc=?= =?utf-8?Q?M=C3=BCller?= <j@x.y>", "JörgMüller", "j@x.y"},
        Parsed{"=?utf-8?q?J=C3=B6rg?= von \"=?utf-8?q?x?=\" <j@x.y>",
               "Jörg von =?utf-8?q?x?=", "j@x.y"},
        Parsed{"=?ISO-8859-1?Q?Ren=E9?= Dupont <r@x.fr>", "René Dupont", "r@x.fr"},
        Parsed{"=?us-ascii?q?Bob=80?= <b@x.y>", "Bob\uFFFD", "b@x.y"},
        Parsed{"r@x.fr (=?iso-8859-1?b?UmVu6Q==?= =?utf-8?q?D?=)", "René D", "r@x.fr"},
        // Not well-formed encoded words stay as they are.
        Parsed{"=?utf-8?q?bad=ZZ?= <a@b.c>", "=?utf-8?q?bad=ZZ?=", "a@b.c"},
        Parsed{"=?koi8-r?x?abc?= <a@b.c>", "=?koi8-r?x?abc?=", "a@b.c"},
        Parsed{"=?utf-8?b?SsO2c?= <a@b.c>", "=?utf-8?b?SsO2c?=", "a@b.c"},
        Parsed{"=?utf-8?q?a?b?= <a@b.c>", "=?utf-8?q?a?b?=", "a@b.c"},
        // A group of one gives its member.
        Parsed{"Team: John <j@x.y>;", "John", "j@x.y"},
        Parsed{"Team :j@x.y (Johnny) ; (end)", "Johnny", "j@x.y"}));

struct Refused {
  std::string input;
  std::string error;
};

class ParseMailboxRefuses : public testing::TestWithParam<Refused> {};

TEST_P(ParseMailboxRefuses, WithExactText) {
  const Refused& c = GetParam();
  auto got = ParseMailbox(c.input);
  ASSERT_FALSE(got.has_value()) << "parsed as " << got->name << " / " << got->address;
  EXPECT_EQ(got.error().text, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    TopLevel, ParseMailboxRefuses,
    testing::Values(Refused{"", "mail: no address"}, Refused{" \t ", "mail: no address"},
        // The bare-address attempt's error is dropped: what the user reads
        // comes from the name-and-angle-addr attempt.
                    Refused{"john", "mail: missing '@' or angle-addr"},
                    Refused{"john.smith", "mail: missing '@' or angle-addr"},
                    Refused{"john@", "mail: no angle-addr"},
                    Refused{"john@example..com", "mail: no angle-addr"},
                    Refused{"john@[192.0.2.1]", "mail: no angle-addr"},
                    Refused{"John Smith", "mail: no angle-addr"},
                    Refused{"a@b.c, d@e.f", "mail: expected single address, got \", d@e.f\""},
                    Refused{"a@b.c d", "mail: expected single address, got \"d\""},
                    Refused{"John <a@b.c> x", "mail: expected single address, got \"x\""},
                    Refused{"a@b.c (x))", "mail: expected single address, got \")\""},
                    Refused{"a@b.c\r\n", "mail: expected single address, got \"\\r\\n\""},
                    Refused{"John\r\nBcc: x <a@b.c>", "mail: missing '@' or angle-addr"}));

INSTANTIATE_TEST_SUITE_P(
    AngleAddr, ParseMailboxRefuses,
    testing::Values(Refused{"<", "mail: no addr-spec"}, Refused{"John < ", "mail: no addr-spec"},
                    Refused{"<>", "mail: invalid string"},
                    Refused{"<a>", "mail: missing @ in addr-spec"},
                    Refused{"<a @b.c>", "mail: missing @ in addr-spec"},
                    Refused{"<a@", "mail: no domain in addr-spec"},
                    Refused{"<a@>", "mail: invalid string"},
                    Refused{"<a@[192.0.2.1]>", "mail: invalid string"},
                    Refused{"<a@b.c", "mail: unclosed angle-addr"},
                    Refused{"<a@b.c >", "mail: unclosed angle-addr"},
                    Refused{"<.a..b.@c>", "mail: leading dot in atom"},
                    Refused{"<a..b.@c>", "mail: double dot in atom"},
                    Refused{"<a.@c>", "mail: trailing dot in atom"},
                    Refused{"<a@c.>", "mail: trailing dot in atom"},
                    Refused{"<\"\"@b.c>", "mail: empty quoted string in addr-spec"},
                    Refused{"<\"a\nb\"@b.c>", "mail: empty quoted string in addr-spec"},
                    Refused{"<a\xff@b.c>", "mail: invalid utf-8 in address: \"a\\xff@b.c>\""}));

INSTANTIATE_TEST_SUITE_P(
    DisplayName, ParseMailboxRefuses,
    testing::Values(
        Refused{"\"John <a@b.c>", "mail: missing word in phrase: mail: unclosed quoted-string"},
        Refused{"\"John\\", "mail: missing word in phrase: mail: unclosed quoted-string"},
        Refused{"\"Jo\nhn\" <a@b.c>",
                "mail: missing word in phrase: mail: bad character in quoted-string: '\\n'"},
        Refused{"\"Jo\\\x01\" <a@b.c>",
                "mail: missing word in phrase: mail: bad character in quoted-string: '\\x01'"},
        Refused{"\"J\xff\" <a@b.c>",
                "mail: missing word in phrase: mail: invalid utf-8 in quoted-string: "
                "\"\\\"J\\xff\\\" <a@b.c>\""},
        Refused{"J\xffn <a@b.c>",
                "mail: missing word in phrase: mail: invalid utf-8 in address: "
                "\"J\\xffn <a@b.c>\""},
        Refused{">a@b.c", "mail: missing word in phrase: mail: invalid string"},
        // A later word that can't be read ends the name, and what follows
        // must then be the angle-addr.
        Refused{"John \"Smith <a@b.c>", "mail: missing '@' or angle-addr"},
        Refused{"=?koi8-r?q?x?= <a@b.c>",
                "mail: missing word in phrase: charset not supported: \"koi8-r\""},
        Refused{"=?KOI8-R?B?eA==?= <a@b.c>",
                "mail: missing word in phrase: charset not supported: \"koi8-r\""},
        Refused{"a@b.c (=?Windows-1252?q?x?=)", "charset not supported: \"windows-1252\""}));

INSTANTIATE_TEST_SUITE_P(
    CommentsAndGroups, ParseMailboxRefuses,
    testing::Values(Refused{"a@b.c (x", "mail: misformatted parenthetical comment"},
                    Refused{"a@b.c (x (y)", "mail: misformatted parenthetical comment"},
                    Refused{"a@b.c (x\\)", "mail: misformatted parenthetical comment"},
                    Refused{"<a@b.c> (x", "mail: misformatted parenthetical comment"},
                    Refused{"G:;", "mail: empty group"}, Refused{"G: ; (c)", "mail: empty group"},
                    Refused{"G: a@b.c, d@e.f;", "mail: group with multiple addresses"},
                    Refused{"G: a@b.c", "mail: expected comma"},
                    Refused{"G: a@b.c d;", "mail: expected comma"},
                    Refused{"G: a@b.c (x;", "mail: misformatted parenthetical comment"},
                    Refused{"G: a@b.c; x", "mail: expected single address, got \"x\""},
                    Refused{"G: , a@b.c;", "mail: no angle-addr"},
                    Refused{"G: H: a@b.c;;", "mail: missing '@' or angle-addr"},
                    Refused{"G: <a@b.c;", "mail: unclosed angle-addr"},
                    Refused{":a@b.c;", "mail: missing word in phrase: mail: invalid string"}));

// A line break gets into a parsed address only inside a comment, and there
// it never reaches the bare address; the header block relies on this.
TEST(ParseMailbox, LineBreakOnlyInsideComment) {
  auto got = ParseMailbox("a@b.c (x\r\nBcc: d@e.f)");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->address, "a@b.c");
  EXPECT_EQ(got->name, "x\r\nBcc: d@e.f");
}

}  // namespace
}  // namespace pelrin
