// Module manifests: module.json read, checked and kept while the file stays as it was. Any thread.
#include "site/manifest.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "auth/auth.hpp"
#include "lib/json/json.hpp"
#include "lib/os/unique_fd.hpp"
#include "lib/text/utf8.hpp"

namespace site {
namespace {

// A manifest is a few hundred bytes; one far larger is no manifest, and is not read whole.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// Counts code points, not bytes, so the limits on title and description treat an accented letter
// of two bytes as one character. Where decodeRune reports length 0 the loop still moves one byte
// on, so it ends on any input.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r = 0;
    std::size_t len = lib::text::decodeRune(s, i, r);
    i += len == 0 ? 1 : len;
    ++n;
  }
  return n;
}

// Reads from the descriptor's current position to the end. The limit is tested after each append,
// so at most one 4096-byte buffer beyond it is ever held; a file of exactly 65536 bytes passes.
// The descriptor stays open, as the caller owns it.
lib::Result<std::string> readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxManifestBytes) return lib::fail("larger than 64 KiB");
  }
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

lib::Result<Manifest> parseManifest(std::string_view json) {
  auto start = json.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || json[start] != '{') {
    return lib::fail("not a JSON object");
  }
  Manifest m;
  // Tells a title left out or null, which is accepted, from one given as "", which is refused
  // below; m.title is empty in both cases.
  bool titled = false;
  if (auto st = lib::json::decode(json,
                                  [&](lib::json::Fields& f) {
                                    f.field("title",
                                            [&](const lib::json::Cursor& c) -> lib::Status {
                                              if (c.kind() == lib::json::Node::Kind::Null)
                                                return {};
                                              if (c.kind() != lib::json::Node::Kind::String)
                                                return lib::fail("title: not a string");
                                              m.title = c.string();
                                              titled = true;
                                              return {};
                                            });
                                    f.field("description", m.description);
                                    f.field("roles", m.roles);
                                    f.field("cross_origin_isolated", m.crossOriginIsolated);
                                  });
      !st) {
    return lib::fail(st.error());
  }
  // A title given is shown as the module's name: never an empty one.
  if (titled && (m.title.empty() || characters(m.title) > 80)) {
    return lib::fail("title must be 1-80 characters");
  }
  if (characters(m.description) > 300)
    return lib::fail("description must be at most 300 characters");
  for (const auto& role : m.roles) {
    if (auto st = auth::validateRoleName(role); !st) {
      return lib::fail("role \"" + role + "\": " + st.error().text());
    }
  }
  // admits searches this list with binary_search, which needs it sorted. Sorting also brings
  // duplicates together for unique: b, a, b becomes a, b.
  std::sort(m.roles.begin(), m.roles.end());
  m.roles.erase(std::unique(m.roles.begin(), m.roles.end()), m.roles.end());
  return m;
}

// Invalid has to be refused first: its manifest is empty, and an empty role list admits everyone,
// as it does for an absent manifest. Otherwise one role in common is enough.
bool ModuleManifest::admits(const std::vector<std::string>& roles) const {
  if (kind == Kind::Invalid) return false;
  if (manifest.roles.empty()) return true;
  return std::any_of(roles.begin(), roles.end(), [&](const std::string& held) {
    return std::binary_search(manifest.roles.begin(), manifest.roles.end(), held);
  });
}

// The change time is compared as well because a program can set the modification time back after
// an edit, but not the change time; device and inode notice a file replaced by another.
bool ManifestCache::Version::operator==(const Version& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && sameTime(mtime, o.mtime) &&
         sameTime(ctime, o.ctime);
}

// The lock is not held while the file is read and parsed, so a slow read does not hold up other
// modules. Two threads may therefore parse the same change at once; the later one's entry replaces
// the earlier, and both callers get a usable reading.
std::shared_ptr<const ModuleManifest> ManifestCache::read(const std::string& module, int fd) const {
  static const auto absent = std::make_shared<const ModuleManifest>();
  if (fd < 0) return absent;
  lib::os::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return invalid(module, lib::Error(std::string("stat: ") + std::strerror(errno)), {});
  }
  // Taken before the text is read. If the file changes in between, the reading is filed under the
  // old status, and the next request finds a different one and reads again.
  Version version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(module); it != entries_.end() && it->second.version == version) {
      return it->second.reading;
    }
  }
  auto text = readAll(fd);
  if (!text) return invalid(module, text.error(), version);
  auto parsed = parseManifest(*text);
  if (!parsed) return invalid(module, parsed.error(), version);
  auto reading = std::make_shared<const ModuleManifest>(
      ModuleManifest{.kind = ModuleManifest::Kind::Valid, .manifest = std::move(*parsed)});
  std::lock_guard lock(mu_);
  entries_[module] = Entry{version, reading};
  return reading;
}

// With no status to go by, the entry gets an all-zero version. Repeated failures to open then
// match each other and are logged once, until another reading replaces the entry.
std::shared_ptr<const ModuleManifest> ManifestCache::unreadable(const std::string& module,
                                                                const lib::Error& why) const {
  return invalid(module, why, {});
}

std::shared_ptr<const ModuleManifest> ManifestCache::invalid(const std::string& module,
                                                             const lib::Error& why,
                                                             const Version& version) const {
  static const auto closed =
      std::make_shared<const ModuleManifest>(ModuleManifest{.kind = ModuleManifest::Kind::Invalid});
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = entries_.try_emplace(module, Entry{version, closed});
    // Once per change of the file: later requests meet the same reading and stay quiet.
    if (!fresh && it->second.version == version && it->second.reading == closed) return closed;
    it->second = Entry{version, closed};
  }
  // Logged after the lock is released, so writing the line does not delay other requests.
  log_->warn("module manifest invalid", {{"module", module}, {"error", why}});
  return closed;
}

}  // namespace site
