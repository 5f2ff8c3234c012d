#pragma once

// A module's description of itself, module.json in its directory: the title and description the
// launcher shows, the roles that may open it, and whether its pages ask for cross-origin
// isolation. Read when a request needs it; a reading is kept only while the file's status (its
// change time among it) stays the same. Any thread.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/errors/errors.hpp"
#include "lib/log/log.hpp"

namespace site {

inline constexpr std::string_view kManifestFile = "module.json";

struct Manifest {
  std::string title;        // 1-80 characters; empty: none given
  std::string description;  // up to 300 characters
  std::vector<std::string> roles;
  bool crossOriginIsolated = false;
};

// The manifest a text describes; an error saying what is wrong with it (not JSON, not an
// object, a member of the wrong type, a text too long or empty, a role that is no role name).
// Members are optional and unknown ones ignored.
lib::Result<Manifest> parseManifest(std::string_view json);

// What a module's module.json says now.
struct ModuleManifest {
  enum class Kind : std::uint8_t { Absent, Valid, Invalid };
  Kind kind = Kind::Absent;
  Manifest manifest;  // empty unless Valid

  // An invalid manifest closes the module to everyone: it is never opened by mistake.
  bool closed() const { return kind == Kind::Invalid; }
  // Whether a member holding roles (sorted or not) may see and open the module.
  bool admits(const std::vector<std::string>& roles) const;
  bool restricted() const { return kind == Kind::Valid && !manifest.roles.empty(); }
};

class ManifestCache {
 public:
  explicit ManifestCache(lib::log::LoggerPtr log) : log_(std::move(log)) {}

  // The module's manifest; fd: module.json opened for reading (taken over and closed), or -1
  // when there is none. A manifest that cannot be read or is invalid is logged once per change
  // of the file (Warn "module manifest invalid", "module", "error").
  std::shared_ptr<const ModuleManifest> read(const std::string& module, int fd) const;
  // For a module.json that is there but could not be opened as a module file may be.
  std::shared_ptr<const ModuleManifest> unreadable(const std::string& module,
                                                   const lib::Error& why) const;

 private:
  struct Version {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Version& o) const;
  };
  struct Entry {
    Version version;
    std::shared_ptr<const ModuleManifest> reading;
  };
  std::shared_ptr<const ModuleManifest> invalid(const std::string& module, const lib::Error& why,
                                                const Version& version) const;

  lib::log::LoggerPtr log_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Entry> entries_;  // guarded by mu_, by module name
};

}  // namespace site
