#include "lib/text/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/text/utf8.hpp"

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

// The decoder every reader shares, at the edges of each range of lead and second bytes.
TEST(Utf8, DecodeTakesExactlyTheShortestForms) {
  struct Case {
    std::string in;
    std::size_t size;  // 0: invalid
    char32_t rune;
  };
  const Case cases[] = {
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      // Overlong forms.
      {"\xC0\x80", 0, 0},
      {"\xC1\xBF", 0, 0},
      {"\xE0\x9F\xBF", 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0},
      // Surrogates, and past U+10FFFF.
      {"\xED\xA0\x80", 0, 0},
      {"\xED\xBF\xBF", 0, 0},
      {"\xF4\x90\x80\x80", 0, 0},
      {"\xF5\x80\x80\x80", 0, 0},
      {"\xFF", 0, 0},
      // A continuation byte where a character should start, or missing where one should go on.
      {"\x80", 0, 0},
      {"\xC2", 0, 0},
      {"\xC2\x41", 0, 0},
      {"\xE2\x82", 0, 0},
      {"\xE2\x82\xC0", 0, 0},
      {"\xF0\x9F\x98", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t r = 0;
    const std::size_t n = decodeRune(c.in, 0, r);
    EXPECT_EQ(n, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(validUtf8(c.in), n == c.in.size()) << testing::PrintToString(c.in);
    if (n != 0) {
      EXPECT_EQ(r, c.rune) << testing::PrintToString(c.in);
      std::string again;
      appendRune(again, r);
      EXPECT_EQ(again, c.in);
    }
  }
  // A sequence cut by the end of the text, though the bytes after it would complete it.
  char32_t r = 0;
  EXPECT_EQ(decodeRune(std::string_view("\xE2\x82\xAC", 2), 0, r), 0u);
  EXPECT_EQ(decodeRune("a\xE2\x82\xAC", 1, r), 3u);
  EXPECT_EQ(r, U'\u20AC');
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"x", R"("x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7F", 3), R"("\x00\x01\x7f")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},
      {"\xE2\x80\xA8\xEF\xBB\xBF", R"("\u2028\ufeff")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xFF\xC0\xA0", R"("\xff\xc0\xa0")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// What an operator's terminal would act on never reaches it raw; everything else, other
// scripts and their spaces included, is shown as it is.
TEST(EscapeControls, ControlsBecomeEscapesAndNothingElseChanges) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain name 1", "plain name 1"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"},
      // A window title set by OSC, ended by BEL; a screen cleared by CSI.
      {"key\x1B]0;TITLE\x07", R"(key\x1b]0;TITLE\x07)"},
      {"\x1B[2J\x1B[H", R"(\x1b[2J\x1b[H)"},
      // Every C0 control is escaped, line ends and tab too: a line of output stays one line.
      {std::string("\x00\x01\x1F", 3), R"(\x00\x01\x1f)"},
      {"a\nb\r\tc", R"(a\x0ab\x0d\x09c)"},
      {" ~", " ~"},
      {"\x7F", R"(\x7f)"},
      // C1: the first, CSI, and the last; the no-break space right after them is text.
      {"\xC2\x80\xC2\x9B"
       "31m\xC2\x9F",
       R"(\u0080\u009b31m\u009f)"},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      // Bytes that start no character: a lone C1 byte, which an 8-bit terminal takes as CSI,
      // overlong and cut sequences.
      {"\x9B"
       "2J",
       R"(\x9b2J)"},
      {"\xC0\x9B\xFF", R"(\xc0\x9b\xff)"},
      {"end\xE2\x82", R"(end\xe2\x82)"},
      // The text's own backslashes are doubled, so that an escape always means one of the above.
      {R"(C:\x1b\)", R"(C:\\x1b\\)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeControls(c.in), c.want) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace lib::text
