// Command-line flags: "-name value", "--name value", "-name=value", switches given bare, "--"
// to end them, -h/-help/--help. The reading only; each program words its own messages from
// the errors' kinds. Pure, any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lib::cli {

struct KnownFlag {
  std::string_view name;   // without dashes
  bool takesValue = true;  // false: a switch, which takes none
};

struct Flag {
  std::string name;   // as given, without dashes or value
  std::string value;  // "" for a switch
  // -h, -help, --help, whatever the known flags say; a value after "=" is ignored.
  bool help = false;
};

struct FlagError {
  enum class Kind {
    BadSyntax,        // no name after the dashes: "---x", "-=x"
    Unknown,          // no flag of that name
    MissingValue,     // a flag that takes a value came last, without one
    UnexpectedValue,  // "--switch=x"
  };
  Kind kind;
  std::string arg;   // the argument as given: "--bogus=1"
  std::string name;  // the name in it: "bogus"
};

enum class Positionals {
  // The first word that is not a flag ends the flags: it and every word after it are
  // positional, as the conventional flag package reads a command line.
  EndFlags,
  // Words that are not flags may stand between flags.
  Interleaved,
};

// Reads flags one at a time, so that a program can act on each in order (refuse a bad value
// before a later unknown flag, or stop at help). One or two dashes alike; a value after "=" or
// as the next argument, whatever that one looks like; "-" alone is a word, not a flag; "--"
// ends the flags and is dropped.
class FlagReader {
 public:
  // args and known must outlive the reader.
  FlagReader(std::span<const std::string> args, std::span<const KnownFlag> known,
             Positionals positionals);

  // The next flag; nullopt when no flag is left; or what is wrong with the next argument, after
  // which the reading is over.
  std::expected<std::optional<Flag>, FlagError> next();

  // The words that are not flags, in order; all of them once next() has returned nullopt.
  const std::vector<std::string>& positional() const { return positional_; }

 private:
  std::span<const std::string> args_;
  std::span<const KnownFlag> known_;
  Positionals positionals_;
  std::size_t i_ = 0;
  bool flagsDone_ = false;
  std::vector<std::string> positional_;
};

}  // namespace lib::cli
