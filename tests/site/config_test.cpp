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

TEST(IOThreadsSetting, ReadsAWholeNumberAndRefusesEverythingElse) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  const Case cases[] = {
      {nullptr, 0}, {"", 0},     {"0", 0},   {"1", 1},    {"2", 2},
      {"256", 256}, {"257", -1}, {"-1", -1}, {"two", -1}, {"1.5", -1},
      {" 2", -1},   {"2 ", -1},  {"+2", -1}, {"0x2", -1}, {"99999999999", -1},
  };
  for (const auto& c : cases) {
    ScopedEnv env("SITE_IO_THREADS", c.value);
    EXPECT_EQ(LoadConfig().IOThreads, c.want) << (c.value ? c.value : "(unset)");
  }
}

// A thread count nobody meant must not start a server with some other number of threads.
TEST(IOThreadsSetting, ABadValueStopsTheStartWithTheReason) {
  ScopedEnv env("SITE_IO_THREADS", "many");
  Config cfg = LoadConfig();
  auto built = New(lib::Context::background(), auth::Config{}, cfg,
                   std::make_shared<const lib::log::Logger>());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().text(),
            "SITE_IO_THREADS must be a whole number from 0 to 256 (0: one per hardware thread)");
}

}  // namespace
}  // namespace site
