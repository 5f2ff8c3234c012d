/*
 * Checks the rules for usernames and role names and the normalising of emails, with no database.
 * The two validators are driven by tables that pair a name with the exact error text expected, or
 * null when it is valid. Names that break several rules at once pin the order of the checks, since
 * the first broken rule gives the message.
 */
#include "auth/internal/user/username.hpp"

#include <gtest/gtest.h>

namespace auth::user {
namespace {

constexpr const char* kLength = "username must be 3-20 characters";
constexpr const char* kInvalid =
    "username contains invalid characters; allowed: letters, digits, underscore, hyphen";
constexpr const char* kStart = "username must start with a letter or digit";
constexpr const char* kReserved = "username is reserved";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(ValidateUsername, Rules) {
  struct Case {
    std::string name;
    const char* want;  // null: valid
  };
  // Length counts bytes: two accented letters are 4 bytes and pass it, to fail on characters,
  // while eleven are 22 and fail on length. Characters are checked before the start, so ".alice"
  // is invalid but "_alice" has a bad start. Reserved names match whole and in any case, so
  // "admin1" is fine.
  const Case cases[] = {
      {"ab", kLength},
      {std::string(20, 'a'), nullptr},
      {std::string(21, 'a'), kLength},
      {"", kLength},
      {"abc", nullptr},
      {"Alice_9-x", nullptr},
      {"9lives", nullptr},
      {"_alice", kStart},
      {"-alice", kStart},
      {".alice", kInvalid},
      {"ali ce", kInvalid},
      {"\xc3\xa9\xc3\xa9", kInvalid},     // two accented letters: 4 bytes
      {repeat("\xc3\xa9", 11), kLength},  // eleven accented letters: 22 bytes
      {"ab\xff", kInvalid},
      {"admin", kReserved},
      {"ADMIN", kReserved},
      {"AdMiN", kReserved},
      {"Moderator", kReserved},
      {"SYSTEM", kReserved},
      {"Root", kReserved},
      {"support", kReserved},
      {"Vontra", kReserved},
      {"admin1", nullptr},
      {"rootx", nullptr},
  };
  for (const auto& c : cases) {
    auto st = ValidateUsername(c.name);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      // Stops the test here on a wrongly accepted name, as the next line needs an error to read.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

TEST(ValidateRoleName, Rules) {
  // These hide the username messages of the same names above.
  constexpr const char* kLength = "role name must be 1-32 characters";
  constexpr const char* kStart = "role name must start with a letter a-z";
  constexpr const char* kChars = "role name may hold only a-z, 0-9 and -";
  struct Case {
    std::string name;
    const char* want;  // null: valid
  };
  // Here the start is checked before the characters, so "Staff" reports its first letter and
  // "sTaff" its second. One literal is split because a hex escape would take the following "ff" as
  // more digits.
  const Case cases[] = {
      {"a", nullptr},
      {"player", nullptr},
      {"physics-2", nullptr},
      {"a-", nullptr},
      {std::string(32, 'z'), nullptr},
      {std::string(33, 'z'), kLength},
      {"", kLength},
      {"9lives", kStart},
      {"-staff", kStart},
      {"Staff", kStart},
      {"sTaff", kChars},
      {"staff_x", kChars},
      {"staff x", kChars},
      {"st\xc3\xa4"
       "ff",
       kChars},
      {"staff\n", kChars},
  };
  for (const auto& c : cases) {
    auto st = validateRoleName(c.name);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

TEST(NormalizeEmail, TrimsAndLowerCasesUnicode) {
  EXPECT_EQ(NormalizeEmail("  Alice@Example.COM \t"), "alice@example.com");
  // The no-break space is trimmed like a plain one, and lower-casing reaches beyond ASCII.
  EXPECT_EQ(NormalizeEmail("\u00a0\u00c9LODIE@EXAMPLE.FR"), "\u00e9lodie@example.fr");
  EXPECT_EQ(NormalizeEmail("\u0391\u0392\u0393@x"), "\u03b1\u03b2\u03b3@x");
  EXPECT_EQ(NormalizeEmail(""), "");
  // The text is normalised but not validated.
  EXPECT_EQ(NormalizeEmail("not an address"), "not an address");
}

}  // namespace
}  // namespace auth::user
