// The content routes: the module listing, pages read from under their module's directory, and
// assets sent from disk (precompressed copies preferred) after the role check. All run on the
// I/O thread, after their prepare step: nothing here waits on the database.
#include "site/content.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>

#include "auth/admin.hpp"
#include "lib/http/fileserver.hpp"
#include "lib/http/mux.hpp"
#include "lib/os/unique_fd.hpp"
#include "lib/text/text.hpp"
#include "site/csp.hpp"
#include "site/launcher.hpp"

namespace site {
namespace {

constexpr std::string_view kDemoPrefix = "vontra-demo-";
constexpr std::string_view kAppPrefix = "vontra-app-";
constexpr char kIndexFile[] = "index.html";

lib::Error osError(std::string_view op, const std::string& path, int err) {
  return lib::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

void notFound(lib::http::ResponseWriter& w) {
  lib::http::error(w, "404 page not found", 404);
}

// A module that asks for cross-origin isolation gets it on its page and every file, so that its
// page may use SharedArrayBuffer (the opener policy is on every answer already).
void isolateIfAsked(lib::http::ResponseWriter& w, const ModuleManifest& m) {
  if (!m.manifest.crossOriginIsolated) return;
  w.header().set("Cross-Origin-Embedder-Policy", "require-corp");
  w.header().set("Cross-Origin-Resource-Policy", "same-origin");
}

const lib::ContextKey kManifestKey{"module manifest"};

}  // namespace

std::string labelFor(std::string_view name) {
  for (auto prefix : {kDemoPrefix, kAppPrefix}) {
    if (name.starts_with(prefix) && name.size() > prefix.size()) {
      return std::string(name.substr(prefix.size()));
    }
  }
  return std::string(name);
}

std::string categoryFor(std::string_view name) {
  return name.starts_with(kAppPrefix) ? "app" : "demo";
}

std::string cleanFilePath(std::string_view p) {
  // Already clean, as most are: no need to rebuild it.
  if (p == "/" || lib::text::plainPathElements(p.starts_with('/') ? p.substr(1) : p)) {
    return std::string(p);
  }
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; a rooted one stops at "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> safeJoin(std::string_view base, std::string_view rel) {
  // No file name holds a NUL; the system calls would cut the path there.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::string cleaned = cleanFilePath("/" + std::string(rel));
  std::string joined = cleanFilePath(std::string(base) + cleaned);
  if (joined == base || joined.starts_with(std::string(base) + "/")) return joined;
  return std::nullopt;
}

namespace {

// The regular file at joined, a path inside the module directory base, opened read-only
// with every link on the way resolved by the kernel without leaving base: what resolving both
// paths in full and comparing them decides, in a few system calls. Returns the descriptor,
// kMissing when nothing is there (or it is no regular file, or a link itself, or base is no
// directory or a link to one), or kUndecided when the kernel would not resolve it so (a link
// through "..", an absolute link): the caller then resolves the paths itself.
constexpr int kMissing = -1;
constexpr int kUndecided = -2;

// openat2 for reading, never blocking on a FIFO nor taking a terminal: the descriptor, or -1
// with errno set.
long openToRead(int dir, const char* path, int flags, std::uint64_t resolve) {
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// The fast path of openInside for a path with no link anywhere on it, as most are: a cleaned
// path inside base that the kernel resolves without following any link cannot leave base, so
// no descriptor of base is needed. kUndecided when a link or anything else unusual is met.
int openLinkFree(const std::string& joined) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, joined.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? kMissing : kUndecided;
  }
  if (!S_ISREG(st.st_mode)) return kMissing;  // a link itself among them, as beneath base
  long fd =
      openToRead(AT_FDCWD, joined.c_str(), O_NOFOLLOW, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return static_cast<int>(fd);
  return errno == ENOENT ? kMissing : kUndecided;
}

int openInside(const std::string& base, const std::string& joined) {
  if (joined.size() <= base.size() + 1) return kMissing;  // the module directory itself
  if (int fd = openLinkFree(joined); fd != kUndecided) return fd;
  std::string rel = joined.substr(base.size() + 1);
  // Also decides that base is a module: a directory, not a link to one.
  lib::os::UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? kMissing : kUndecided;
  // Own type first, without following a final link: nothing but a regular file is opened.
  struct stat st {};
  if (::fstatat(dir.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    int err = errno;
    if (S_ISLNK(st.st_mode)) return kMissing;
    return err == ENOENT || err == ENOTDIR || st.st_mode != 0 ? kMissing : kUndecided;
  }
  long fd = openToRead(dir.get(), rel.c_str(), O_NOFOLLOW, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  int err = errno;
  if (fd >= 0) return static_cast<int>(fd);
  return err == ENOENT ? kMissing : kUndecided;
}

// The module page's source: the regular file index.html of the module directory base (path
// names it), read whole. Opened as assets are: beneath base, with a link the kernel will not
// resolve beneath it (an absolute one, one through "..") followed only when its full
// resolution ends inside base.
lib::Result<std::string> readPage(const std::string& base, const std::string& path) {
  lib::os::UniqueFd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return lib::fail(osError("open", base, errno));
  long raw = openToRead(dir.get(), kIndexFile, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  int err = errno;
  dir.reset();
  if (raw < 0 && err == EXDEV) {
    std::unique_ptr<char, decltype(&std::free)> realFile(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!realFile) return lib::fail(osError("resolve", path, errno));
    std::unique_ptr<char, decltype(&std::free)> realBase(::realpath(base.c_str(), nullptr),
                                                         &std::free);
    if (!realBase) return lib::fail(osError("resolve", base, errno));
    if (!std::string_view(realFile.get()).starts_with(std::string(realBase.get()) + "/")) {
      return lib::fail(lib::Error("open " + path + ": a link leads out of the module directory"));
    }
    raw = ::open(realFile.get(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    err = errno;
  }
  if (raw < 0) return lib::fail(osError("open", path, err));
  lib::os::UniqueFd fd(static_cast<int>(raw));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return lib::fail(osError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return lib::fail(lib::Error("read " + path + ": not a regular file"));
  std::string page;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lib::fail(osError("read", path, errno));
    if (n == 0) return page;
    page.append(buf, static_cast<std::size_t>(n));
  }
}

// Where the file server's answer for a request path ending in "/index.html", 301 to "./",
// leads: the directory holding the file. rel is the file's cleaned path inside the module.
// Said relative to the path as sent, so a spelling that ends in a slash is not sent back to
// itself; the path as sent is the route's "/{prefix}/{module}/assets/" and then the asset's.
std::string indexDirLocation(const lib::http::Request& r, std::string_view rel) {
  std::string_view raw = r.rawPath;
  std::size_t slashes = 0;
  std::size_t restStart = raw.size();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '/' && ++slashes == 4) {
      restStart = i + 1;
      break;
    }
  }
  auto up = std::count(raw.begin() + static_cast<std::ptrdiff_t>(restStart), raw.end(), '/');
  std::string location = up == 0 ? "./" : "";
  for (std::ptrdiff_t k = 0; k < up; ++k)
    location += "../";
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) {
    location += lib::http::escapePath(rel.substr(0, slash)) + "/";
  }
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  return location;
}

// True when joined, a file inside the module directory base, is an index.html and the request
// has been answered as the plain spelling of its path is: the page's source never goes out
// without the page's policy, however the request path was spelled to reach it.
bool answeredAsIndex(lib::http::ResponseWriter& w, const lib::http::Request& r,
                     std::string_view base, std::string_view joined) {
  if (joined.substr(joined.rfind('/') + 1) != std::string_view(kIndexFile)) return false;
  if (lib::http::checkRequestPath(w, r)) {
    w.header().set("Location", indexDirLocation(r, joined.substr(base.size() + 1)));
    w.writeHeader(301);
  }
  return true;
}

// Sends the asset open as fd, named path, or a precompressed copy beside it that the request
// accepts, opened by openCopy under the same rules of links as the asset itself.
void sendAsset(lib::http::ResponseWriter& w, const lib::http::Request& r,
               const lib::log::Logger& log, const std::string& path, int fd,
               const lib::http::OpenCopy& openCopy) {
  auto sent = lib::http::servePrecompressed(w, r, path, fd, openCopy);
  if (!sent.staleSuffix.empty()) {
    log.debug("asset sidecar older than its file; ignored",
              {{"path", path + std::string(sent.staleSuffix)}});
  }
}

}  // namespace

lib::Result<std::vector<Module>> contentHandler::modules() const {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return lib::fail(osError("open", dir, errno));
  std::vector<Module> out;
  errno = 0;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    // The entry's own type: a link to a directory is not a module.
    if (type != DT_DIR) continue;
    out.push_back({std::string(name), labelFor(name), categoryFor(name), ""});
  }
  if (errno != 0) return lib::fail(osError("readdirent", dir, errno));
  std::sort(out.begin(), out.end(),
            [](const Module& a, const Module& b) { return a.Name < b.Name; });
  return out;
}

std::optional<std::string> contentHandler::modulePath(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  return cleanFilePath(dir + "/" + std::string(name));
}

std::optional<std::string> contentHandler::moduleDir(std::string_view name) const {
  // The entry itself, as the listing sees it: one lookup instead of reading the directory.
  auto path = modulePath(name);
  struct stat st {};
  if (!path || ::lstat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return path;
}

std::shared_ptr<const ModuleManifest> contentHandler::manifestOf(const std::string& base,
                                                                 std::string_view name) const {
  std::string path = base + "/" + std::string(kManifestFile);
  std::string module(name);
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return manifests->read(module, -1);
    return manifests->unreadable(module, osError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return manifests->unreadable(module, lib::Error(path + ": not a regular file"));
  }
  int fd = openInside(base, path);
  if (fd < 0) {
    return manifests->unreadable(module, lib::Error(path + ": cannot be opened inside the module"));
  }
  return manifests->read(module, fd);
}

const ModuleManifest& contentHandler::manifestFor(lib::http::Request& r, const std::string& base,
                                                  std::string_view name) const {
  if (const auto* kept = r.context().value<ModuleManifest>(kManifestKey)) return *kept;
  auto m = manifestOf(base, name);
  r.setContext(r.context().withValue(kManifestKey, m));
  return *m;
}

bool contentHandler::prepareAsset(lib::http::Request& r, lib::http::Resume resume) const {
  auto base = modulePath(r.pathValue("module"));
  if (base && manifestFor(r, *base, r.pathValue("module")).restricted()) {
    return authn.prefetchSessionAndUser(r, std::move(resume));
  }
  return authn.prefetchSession(r, std::move(resume));
}

bool contentHandler::admitted(const lib::http::Request& r, const ModuleManifest& m) const {
  if (m.closed()) return false;
  if (!m.restricted()) return true;
  auto userID = auth::UserIDFromContext(r.context());
  if (!userID) return false;
  auto roles = authn.rolesFor(r.context(), *userID);
  // Roles that cannot be read admit nobody: the module stays hidden, as from a stranger.
  return roles && m.admits(*roles);
}

std::optional<std::string> contentHandler::signedInUsername(lib::http::ResponseWriter& w,
                                                            lib::http::Request& r) const {
  auto userID = auth::UserIDFromContext(r.context());
  if (!userID) {
    lib::http::redirect(w, r, "/login", 302);
    return std::nullopt;
  }
  auto username = authn.UsernameFor(r.context(), *userID);
  if (!username) {
    log->warn("session references missing user; redirecting to login",
              {{"error", username.error()}, {"user_id", *userID}});
    lib::http::redirect(w, r, "/login", 302);
    return std::nullopt;
  }
  return *username;
}

void contentHandler::switcher(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  auto username = signedInUsername(w, r);
  if (!username) return;
  auto mods = modules();
  if (!mods) {
    log->error("content directory unreadable", {{"error", mods.error()}, {"dir", dir}});
    lib::http::error(w, "content unavailable", 503);
    return;
  }
  // What the member may not open is not shown either: its existence does not leak. Sorted by
  // title where the module gives one, else by name, as modules without one always were.
  std::vector<std::pair<std::string, Module>> shown;
  shown.reserve(mods->size());
  for (auto& m : *mods) {
    auto manifest = manifestOf(dir + "/" + m.Name, m.Name);
    if (!admitted(r, *manifest)) continue;
    const Manifest& said = manifest->manifest;
    std::string key = said.title.empty() ? m.Name : said.title;
    if (!said.title.empty()) m.Label = said.title;
    m.description = said.description;
    shown.emplace_back(std::move(key), std::move(m));
  }
  // Two modules may share a title; their names, unique in the directory, settle the order.
  std::sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.Name) < std::tie(b.first, b.second.Name);
  });
  std::vector<Module> demos, apps;
  for (auto& [key, m] : shown)
    (m.Category == "app" ? apps : demos).push_back(std::move(m));
  std::string nonce = auth::CspNonce();
  w.header().set("Content-Security-Policy", csp(nonce));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(200);
  // Roles that cannot be read show no console link; the console itself checks again anyway.
  auto roles = authn.rolesFor(r.context(), *auth::UserIDFromContext(r.context()));
  bool admin = roles && std::ranges::find(*roles, auth::admin::kAdminRole) != roles->end();
  w.write(renderSwitcher(nonce, *username, demos, apps,
                         admin ? ConsoleLink::Shown : ConsoleLink::Hidden));
}

void contentHandler::module(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  if (!auth::UserIDFromContext(r.context())) {
    lib::http::redirect(w, r, "/login", 302);
    return;
  }
  auto moduleDirPath = moduleDir(r.pathValue("module"));
  if (!moduleDirPath) {
    notFound(w);
    return;
  }
  auto username = signedInUsername(w, r);
  if (!username) return;
  auto manifest = manifestOf(*moduleDirPath, r.pathValue("module"));
  if (!admitted(r, *manifest)) return notFound(w);
  std::string indexPath = *moduleDirPath + "/" + std::string(kIndexFile);
  auto page = readPage(*moduleDirPath, indexPath);
  if (!page) {
    log->error("content index missing", {{"error", page.error()}, {"path", indexPath}});
    lib::http::error(w, "content unavailable", 503);
    return;
  }
  std::string nonce = auth::CspNonce();
  std::string body = lib::text::replaceAll(*page, "__NONCE__", nonce);
  body = lib::text::replaceAll(body, "__USERNAME__", lib::text::htmlEscape(*username));
  w.header().set("Content-Security-Policy", csp(nonce));
  w.header().set("Content-Type", "text/html; charset=utf-8");
  isolateIfAsked(w, *manifest);
  w.writeHeader(200);
  w.write(body);
}

void contentHandler::asset(lib::http::ResponseWriter& w, lib::http::Request& r) const {
  // openInside confirms the module while it opens the file.
  auto base = modulePath(r.pathValue("module"));
  if (!base) return notFound(w);
  const ModuleManifest& manifest = manifestFor(r, *base, r.pathValue("module"));
  if (!admitted(r, manifest)) return notFound(w);
  auto joined = safeJoin(*base, r.pathValue("path"));
  if (!joined) return notFound(w);
  // The module's description of itself is the operator's, not one of its files.
  if (joined->size() == base->size() + 1 + kManifestFile.size() &&
      joined->ends_with(kManifestFile)) {
    return notFound(w);
  }
  isolateIfAsked(w, manifest);
  if (int fd = openInside(*base, *joined); fd >= 0) {
    lib::os::UniqueFd file(fd);
    if (answeredAsIndex(w, r, *base, *joined)) return;
    // A copy the kernel will not open beneath the module (a link through "..", an absolute one)
    // is left unused: the file's own answer is never wrong.
    return sendAsset(w, r, *log, *joined, file.release(), [&](std::string_view suffix) {
      int copy = openInside(*base, *joined + std::string(suffix));
      return copy >= 0 ? copy : -1;
    });
  } else if (fd == kMissing) {
    return notFound(w);
  }
  // Links the kernel will not follow beneath the module (absolute ones, ones through "..")
  // may still end inside it: resolve them in full.
  if (!moduleDir(r.pathValue("module"))) return notFound(w);
  struct stat st {};
  if (::lstat(joined->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound(w);
  std::unique_ptr<char, decltype(&std::free)> realFile(::realpath(joined->c_str(), nullptr),
                                                       &std::free);
  std::unique_ptr<char, decltype(&std::free)> realBase(::realpath(base->c_str(), nullptr),
                                                       &std::free);
  if (!realFile || !realBase) return notFound(w);
  std::string inside = std::string(realBase.get()) + "/";
  if (!std::string_view(realFile.get()).starts_with(inside)) return notFound(w);
  // The file's own name is the one asked for: the last element is no link.
  if (answeredAsIndex(w, r, *base, *joined)) return;
  // Resolved in full, the path has no link left on the way to the file or to its copies.
  std::string real = realFile.get();
  int fd = openLinkFree(real);
  if (fd < 0) return notFound(w);
  sendAsset(w, r, *log, real, fd, [&](std::string_view suffix) {
    int copy = openLinkFree(real + std::string(suffix));
    return copy >= 0 ? copy : -1;
  });
}

}  // namespace site
