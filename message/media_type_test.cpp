#include "message/media_type.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace pelrin {
namespace {

namespace fs = std::filesystem;

// A directory of host-file fixtures, removed at the end of the test.
class FixtureDir {
 public:
  FixtureDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelrin-media-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
  }
  ~FixtureDir() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Missing(const std::string& name) { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

struct Lookup {
  std::string ext;
  std::string want;
};

void ExpectLookups(const MediaTypeTable& t, std::initializer_list<Lookup> cases) {
  for (const auto& c : cases) EXPECT_EQ(t.Lookup(c.ext), c.want) << "extension " << c.ext;
}

TEST(MediaTypeTable, BuiltInEntriesWithoutHostFiles) {
  const MediaTypeTable t = MediaTypeTable::Build({});
  ExpectLookups(t, {
                       {".pdf", "application/pdf"},
                       {".PDF", "application/pdf"},  // through the lower-case map
                       {".Html", "text/html; charset=utf-8"},
                       {".svg", "image/svg+xml"},
                       {".txt", ""},  // sent as application/octet-stream
                       {"", ""},
                       {"pdf", ""},
                   });
}

TEST(MediaTypeTable, GlobFile) {
  FixtureDir dir;
  const std::string glob = dir.Write("globs2",
                                     "# generated\n"
                                     "80:text/html:*.html\n"
                                     "60:application/x-sharedlib:*.so.[0-9]*\n"
                                     "55:text/plain:*.txt\r\n"
                                     "50:image/x-other:*.png\n"   // built-in stays
                                     "50:first/type:*.dup\n"
                                     "40:second/type:*.dup\n"     // first line wins
                                     "50:TEXT/Plain:*.up\n"       // not "text/": unchanged
                                     "50:text/X-Foo; charset=\"\":*.xf\n"
                                     "50:text/plain; charset=latin1:*.lat\n"
                                     "50:bad type:*.bad\n"        // doesn't parse: dropped
                                     "40:good/type:*.bad\n"       // so this one is taken
                                     "50:application/x-q:*.a?c\n"
                                     "50:application/x-star:*.a*\n"
                                     "50:image/x-u:*.Ünï:flags\n"
                                     "#50:no/comment:*.cmt\n"
                                     ":no/weight:*.nw\n"
                                     "50:few/fields\n"
                                     "50:short/glob:*.\n"
                                     "50:not/ext:README\n"
                                     "50:application/x-last:*.last");  // no final LF
  // Never read: the glob file decides alone.
  const std::string types = dir.Write("mime.types", "application/x-mt mt png\n");
  const MediaTypeTable t =
      MediaTypeTable::Build({{dir.Missing("no-globs2"), glob, dir.Missing("other")}, {types}});
  ExpectLookups(t, {
                       {".txt", "text/plain; charset=utf-8"},
                       {".TXT", "text/plain; charset=utf-8"},
                       {".png", "image/png"},
                       {".dup", "first/type"},
                       {".up", "TEXT/Plain"},
                       {".xf", "text/x-foo; charset=utf-8"},
                       {".lat", "text/plain; charset=latin1"},
                       {".bad", "good/type"},
                       {".so.", ""},
                       {".abc", ""},
                       {".a?c", ""},
                       {".a", ""},
                       {".Ünï", "image/x-u"},
                       {".üNÏ", "image/x-u"},  // Unicode lower case, not ASCII only
                       {".cmt", ""},
                       {".nw", ""},
                       {".last", "application/x-last"},
                       {".mt", ""},
                   });
}

TEST(MediaTypeTable, EmptyGlobFileStillStopsTheSearch) {
  FixtureDir dir;
  const MediaTypeTable t = MediaTypeTable::Build(
      {{dir.Write("globs2", "")}, {dir.Write("mime.types", "application/x-mt mt\n")}});
  EXPECT_EQ(t.Lookup(".mt"), "");
  EXPECT_EQ(t.Lookup(".pdf"), "application/pdf");
}

TEST(MediaTypeTable, MimeTypesFilesWhenNoGlobFileOpens) {
  FixtureDir dir;
  const std::string first = dir.Write("a.types",
                                      "# comment line\n"
                                      "image/x-mine\tpng  PNGX\n"     // replaces built-in
                                      "text/plain txt text # conf\n"  // "#" ends the line
                                      "application/x-one  both\n"
                                      "application/x-lonely\n"
                                      "Text/Upper up\n"
                                      "bad\"type bt\n"
                                      "\xC2\xA0text/x-nbsp\xC2\xA0nb\n");  // U+00A0 separates
  const std::string second = dir.Write("b.types", "application/x-two both\r\n");
  const MediaTypeTable t =
      MediaTypeTable::Build({{dir.Missing("globs2")}, {first, dir.Missing("x"), second}});
  ExpectLookups(t, {
                       {".png", "image/x-mine"},
                       {".PNGX", "image/x-mine"},
                       {".pngx", "image/x-mine"},
                       {".txt", "text/plain; charset=utf-8"},
                       {".text", "text/plain; charset=utf-8"},
                       {".conf", ""},
                       {".both", "application/x-two"},  // the later file wins
                       {".up", "Text/Upper"},
                       {".bt", ""},
                       {".nb", "text/x-nbsp; charset=utf-8"},
                       {".pdf", "application/pdf"},
                   });
}

TEST(MediaTypeTable, OverlongLineEndsTheFile) {
  FixtureDir dir;
  const std::string glob =
      dir.Write("globs2", "50:image/x-a:*.aa\n50:x/" + std::string(70000, 'y') + ":*.long\n" +
                              "50:image/x-b:*.bb\n");
  const MediaTypeTable t = MediaTypeTable::Build({{glob}, {}});
  ExpectLookups(t, {{".aa", "image/x-a"}, {".long", ""}, {".bb", ""}});
}

TEST(MediaTypeTable, DirectoryAsHostFileOpensButReadsNothing) {
  FixtureDir dir;
  const MediaTypeTable t =
      MediaTypeTable::Build({{fs::temp_directory_path().string()}, {dir.Write("t", "a/b png\n")}});
  EXPECT_EQ(t.Lookup(".png"), "image/png");
}

TEST(ParseMediaType, AcceptsRfc2045FormsOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::size_t params;
  } cases[] = {
      {"text/plain", true, 0},
      {"application", true, 0},
      {"image/svg+xml", true, 0},
      {"text/plain; charset=utf-8", true, 1},
      {"text/plain;charset=\"a \\\"b\\\" c\"; format=flowed", true, 2},
      {"text/plain;", true, 0},
      {"multipart/mixed; boundary=\"\"", true, 1},
      {"", false, 0},
      {"/plain", false, 0},
      {"text/", false, 0},
      {"text/plain/x", false, 0},
      {"text plain", false, 0},
      {"text/plain; charset", false, 0},
      {"text/plain; charset=", false, 0},
      {"text/plain; charset=\"open", false, 0},
      {"text/plain; a=b c", false, 0},
      {"text/pl\xC3\xA9in", false, 0},
      {"text/plain; a=\"x\ry\"", false, 0},  // no control may reach a header
      {"text/plain\r\nBcc: x", false, 0},
  };
  for (const auto& c : cases) {
    MediaType mt;
    EXPECT_EQ(ParseMediaType(c.text, mt), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(mt.params.size(), c.params) << c.text;
    }
  }
  MediaType mt;
  ASSERT_TRUE(ParseMediaType("Text/Plain; Charset=\"a\\\"b\"", mt));
  EXPECT_EQ(mt.type, "Text");
  EXPECT_EQ(mt.subtype, "Plain");
  EXPECT_EQ(mt.params[0].first, "Charset");
  EXPECT_EQ(mt.params[0].second, "a\"b");
}

TEST(LowerCase, UnicodeAndInvalidBytes) {
  EXPECT_EQ(LowerCase(".PDF"), ".pdf");
  EXPECT_EQ(LowerCase(".ÄÖÜ\xCE\xA3"), ".äöü\xCF\x83");  // Σ -> σ
  EXPECT_EQ(LowerCase(".A\xFF\xC3"), ".a\xFF\xC3");
}

TEST(LookupMediaType, HostTableKeepsBuiltIns) {
  EXPECT_EQ(LookupMediaType(".pdf"), "application/pdf");
  EXPECT_EQ(LookupMediaType(".PNG"), "image/png");
  EXPECT_EQ(LookupMediaType(""), "");
}

}  // namespace
}  // namespace pelrin
