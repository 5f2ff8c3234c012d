// The auth side's logger, its level by environment.
#include "auth/internal/logging/logging.hpp"

#include <memory>

namespace auth::logging {

lib::log::LoggerPtr New(std::string_view env) {
  auto level = env == "dev" ? lib::log::Level::Debug : lib::log::Level::Info;
  return std::make_shared<const lib::log::Logger>(level);
}

}  // namespace auth::logging
