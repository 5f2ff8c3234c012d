// The flag reader: both spellings of a value, switches, where flags end, help, and each way an
// argument is refused, for both ways of placing words among flags.

#include "lib/cli/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lib::cli {
namespace {

constexpr KnownFlag kKnownFlags[] = {
    {.name = "email", .takesValue = true},
    {.name = "ttl", .takesValue = true},
    {.name = "json", .takesValue = false},
};

// Everything a reading yields, as one line: "email=a json= help | pos1 pos2", or the flags read
// before the error and "! unknown --x=1 (x)".
std::string trace(const std::vector<std::string>& args, Positionals positionals) {
  FlagReader reader(args, kKnownFlags, positionals);
  std::string out;
  for (;;) {
    auto flag = reader.next();
    if (!flag) {
      const char* kinds[] = {"bad-syntax", "unknown", "missing-value", "unexpected-value"};
      const auto& e = flag.error();
      return out + "! " + kinds[static_cast<int>(e.kind)] + " " + e.arg + " (" + e.name + ")";
    }
    if (!*flag) break;
    out += (*flag)->help ? "help" : (*flag)->name + "=" + (*flag)->value;
    out += " ";
  }
  out += "|";
  for (const auto& word : reader.positional())
    out += " " + word;
  return out;
}

struct Case {
  std::vector<std::string> args;
  const char* endFlags;     // Positionals::EndFlags
  const char* interleaved;  // Positionals::Interleaved
};

TEST(FlagReader, Readings) {
  const Case cases[] = {
      {{}, "|", "|"},
      // Values after "=" or as the next argument, with one dash or two; a value may look like a
      // flag or be empty.
      {{"-email", "a@b.c", "--ttl=24h"}, "email=a@b.c ttl=24h |", "email=a@b.c ttl=24h |"},
      {{"--email", "-json", "-ttl="}, "email=-json ttl= |", "email=-json ttl= |"},
      {{"--email=x=y"}, "email=x=y |", "email=x=y |"},
      {{"--json", "-json"}, "json= json= |", "json= json= |"},
      // Where the flags end.
      {{"--json", "word", "--email", "x"}, "json= | word --email x", "json= email=x | word"},
      {{"a", "-", "--json"}, "| a - --json", "json= | a -"},
      {{"--", "--json", "--"}, "| --json --", "| --json --"},
      {{"--json", "--", "x"}, "json= | x", "json= | x"},
      // Help, whatever follows it.
      {{"-h"}, "help |", "help |"},
      {{"--help=yes", "--json"}, "help json= |", "help json= |"},
      {{"-help", "-bogus"}, "help ! unknown -bogus (bogus)", "help ! unknown -bogus (bogus)"},
      // Refusals: the argument as given and the name in it.
      {{"--bogus=1"}, "! unknown --bogus=1 (bogus)", "! unknown --bogus=1 (bogus)"},
      {{"--json", "--email"},
       "json= ! missing-value --email (email)",
       "json= ! missing-value --email (email)"},
      {{"--json=1"}, "! unexpected-value --json=1 (json)", "! unexpected-value --json=1 (json)"},
      {{"---email=x"}, "! bad-syntax ---email=x (-email)", "! bad-syntax ---email=x (-email)"},
      {{"-=x"}, "! bad-syntax -=x ()", "! bad-syntax -=x ()"},
      {{"x", "--bogus"}, "| x --bogus", "! unknown --bogus (bogus)"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args)
      line += "[" + a + "]";
    EXPECT_EQ(trace(c.args, Positionals::EndFlags), c.endFlags) << line;
    EXPECT_EQ(trace(c.args, Positionals::Interleaved), c.interleaved) << line;
  }
}

TEST(FlagReader, NothingAfterAnError) {
  std::vector<std::string> args = {"--bogus", "--json"};
  FlagReader reader(args, kKnownFlags, Positionals::Interleaved);
  EXPECT_FALSE(reader.next());
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

}  // namespace
}  // namespace lib::cli
