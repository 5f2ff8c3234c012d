#include "lib/text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lib::text {
namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

// Only the shortest encoding of a scalar value is a character: a space smuggled in an overlong
// form, a surrogate or a cut sequence is never white space and never passes as valid text.
TEST(Utf8, OnlyShortestFormsOfScalarValuesAreCharacters) {
  struct Case {
    const char* name;
    std::string in;
    std::string trimmed;
    std::string prefix;  // utf8Prefix with room for everything
  };
  const Case cases[] = {
      {"ascii space", " a ", "a", " a "},
      {"no-break space",
       "\xC2\xA0"
       "a",
       "a",
       "\xC2\xA0"
       "a"},
      {"ideographic space", "a\xE3\x80\x80", "a", "a\xE3\x80\x80"},
      {"overlong space, 2 bytes",
       "\xC0\xA0"
       "a",
       "\xC0\xA0"
       "a",
       kFFFD + kFFFD + "a"},
      {"overlong space, 3 bytes", "a\xE0\x80\xA0", "a\xE0\x80\xA0", "a" + kFFFD + kFFFD + kFFFD},
      {"overlong U+0800 in 4 bytes", "\xF0\x80\xA0\x80", "\xF0\x80\xA0\x80",
       kFFFD + kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"truncated", "a\xE3\x80", "a\xE3\x80", "a" + kFFFD + kFFFD},
      {"largest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.trimmed) << c.name;
    EXPECT_EQ(utf8Prefix(c.in, 1000), c.prefix) << c.name;
  }
}

TEST(Utf8, PrefixIsCutOnACharacterBoundary) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"}, {"abcd", 3, "abc"},        {"ab" + e, 3, "ab"}, {"ab" + e, 4, "ab" + e},
      {"a\xFF", 3, "a"}, {"a\xFF", 4, "a" + kFFFD}, {"", 0, ""},         {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8Prefix(c.in, c.max), c.want) << "max " << c.max;
  }
}

}  // namespace
}  // namespace lib::text
