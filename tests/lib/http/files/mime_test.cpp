/*
 * Checks how text in the mime.types format becomes a table from lower-case, dotted extensions to
 * types, and how typeByExtension looks an extension up whatever its case, giving an empty string
 * when it finds nothing. The second test feeds the host's own file through the same parser to
 * learn what to expect, and skips when that file or its .deb entry is absent.
 */
#include "lib/http/mime.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace lib::http {
namespace {

TEST(Mime, ParsesTheMimeTypesFormat) {
  auto table = parseMimeTypes(
      "# comment line\n"
      "application/x-thing\t\tthg THG2  # trailing comment ext\n"
      "text/x-note note\r\n"
      "text/x-coded; charset=latin1 ignored\n"  // parameters have no place here
      "text/x-other note\n"                     // a later line wins
      "not-a-type ext1\n"
      "bad/ty pe\n"
      "image/x-empty\n"
      "   \n"
      "#application/x-off off\n"
      "application/x-last last");
  EXPECT_EQ(table[".thg"], "application/x-thing");
  EXPECT_EQ(table[".thg2"], "application/x-thing");
  EXPECT_FALSE(table.contains(".#"));
  EXPECT_FALSE(table.contains(".trailing"));
  // Text types gain a charset on the way into the table.
  EXPECT_EQ(table[".note"], "text/x-other; charset=utf-8");
  EXPECT_FALSE(table.contains(".ignored"));
  EXPECT_FALSE(table.contains(".charset=latin1"));
  EXPECT_FALSE(table.contains(".ext1"));
  EXPECT_FALSE(table.contains(".off"));
  // The last line has no line end and must still be read.
  EXPECT_EQ(table[".last"], "application/x-last");
  // "bad/ty" is a valid type; "pe" is its extension.
  EXPECT_EQ(table[".pe"], "bad/ty");
}

TEST(Mime, BuiltInTableFirstThenSystemTable) {
  EXPECT_EQ(typeByExtension(".JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(typeByExtension(".webmanifest"), "application/manifest+json");
  EXPECT_EQ(typeByExtension(""), "");
  EXPECT_EQ(typeByExtension("."), "");
  EXPECT_EQ(typeByExtension("html"), "");  // the dot is part of an extension
  EXPECT_EQ(typeByExtension(".no-such-extension-here"), "");

  std::ifstream in("/etc/mime.types");
  if (!in) GTEST_SKIP() << "no /etc/mime.types on this host";
  std::ostringstream text;
  text << in.rdbuf();
  auto sys = parseMimeTypes(text.str());
  auto deb = sys.find(".deb");
  if (deb == sys.end()) GTEST_SKIP() << "/etc/mime.types does not list .deb";
  // The expected type comes from the parsed file, so the test does not depend on which type this
  // host lists.
  EXPECT_EQ(typeByExtension(".DEB"), deb->second);
}

}  // namespace
}  // namespace lib::http
