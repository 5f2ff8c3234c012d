// The flag reader: one argument (or a flag and its value) per step.
#include "lib/cli/flags.hpp"

namespace lib::cli {

// Walks the arguments with a cursor kept between calls, so each call resumes after the last flag
// and its value. Plain words met on the way are set aside until a flag or the end is reached. An
// error moves the cursor to the end, so a further call yields nullopt, not a second error.
FlagReader::FlagReader(std::span<const std::string> args, std::span<const KnownFlag> known,
                       Positionals positionals)
    : args_(args), known_(known), positionals_(positionals) {}

std::expected<std::optional<Flag>, FlagError> FlagReader::next() {
  while (i_ < args_.size()) {
    const std::string& a = args_[i_];
    if (flagsDone_ || a.size() < 2 || a[0] != '-') {
      if (positionals_ == Positionals::EndFlags) flagsDone_ = true;
      positional_.push_back(a);
      ++i_;
      continue;
    }
    ++i_;
    if (a == "--") {
      flagsDone_ = true;
      continue;
    }
    std::string_view body = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    std::string_view name = body;
    std::optional<std::string> value;
    // The first "=" splits, so "--name=a=b" gives the value "a=b", and "--name=" gives an empty
    // value, which still counts as given.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    auto failure = [&](FlagError::Kind kind) {
      i_ = args_.size();
      return std::unexpected(FlagError{.kind = kind, .arg = a, .name = std::string(name)});
    };
    // body has at least one character: a lone "-" and "--" were dealt with above.
    if (body.front() == '-' || body.front() == '=') return failure(FlagError::Kind::BadSyntax);
    if (name == "h" || name == "help") return Flag{.name = std::string(name), .help = true};
    const KnownFlag* flag = nullptr;
    for (const auto& s : known_) {
      // There is no break, so of two known flags with one name the last wins.
      if (s.name == name) flag = &s;
    }
    if (flag == nullptr) return failure(FlagError::Kind::Unknown);
    if (flag->takesValue && !value) {
      if (i_ >= args_.size()) return failure(FlagError::Kind::MissingValue);
      value = args_[i_++];
    }
    if (!flag->takesValue && value) return failure(FlagError::Kind::UnexpectedValue);
    return Flag{.name = std::string(name), .value = value.value_or("")};
  }
  return std::nullopt;
}

}  // namespace lib::cli
