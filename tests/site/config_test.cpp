// The site's own settings: how SITE_* values are read, and which ones stop the start.
#include "site/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "site/site.hpp"

namespace site {
namespace {

// Sets one variable for the test's lifetime and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      unsetenv(name);
    } else {
      setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The thread counts: SITE_IO_THREADS for the event loops, SITE_WORKERS for the handler pool.
struct ThreadSetting {
  const char* name;
  int Config::*field;
  int max;
  const char* refusal;
};
const ThreadSetting kThreadSettings[] = {
    {"SITE_IO_THREADS", &Config::ioThreads, 256,
     "SITE_IO_THREADS must be a whole number from 0 to 256 (0: one per hardware thread)"},
    {"SITE_WORKERS", &Config::workers, 1024,
     "SITE_WORKERS must be a whole number from 0 to 1024 (0: one per connection of the database "
     "pool)"},
};

TEST(ThreadSettings, ReadAWholeNumberAndRefuseEverythingElse) {
  for (const auto& s : kThreadSettings) {
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 0},
        {"", 0},
        {"0", 0},
        {"1", 1},
        {"2", 2},
        {std::to_string(s.max), s.max},
        {std::to_string(s.max + 1), -1},
        {"-1", -1},
        {"two", -1},
        {"1.5", -1},
        {" 2", -1},
        {"2 ", -1},
        {"+2", -1},
        {"0x2", -1},
        {"99999999999", -1},
    };
    for (const auto& [value, want] : cases) {
      ScopedEnv env(s.name, value ? value->c_str() : nullptr);
      EXPECT_EQ(LoadConfig().*s.field, want) << s.name << "=" << value.value_or("(unset)");
    }
  }
}

// A thread count nobody meant must not start a server with some other number of threads.
TEST(ThreadSettings, ABadValueStopsTheStartWithTheReason) {
  for (const auto& s : kThreadSettings) {
    ScopedEnv env(s.name, "many");
    Config cfg = LoadConfig();
    auto built = New(lib::Context::background(), auth::Config{}, cfg,
                     std::make_shared<const lib::log::Logger>());
    ASSERT_FALSE(built) << s.name;
    EXPECT_EQ(built.error().text(), s.refusal);
  }
}

}  // namespace
}  // namespace site
