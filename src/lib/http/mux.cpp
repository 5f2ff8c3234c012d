// Patterns, their conflicts and precedence, matching and path cleaning. Registration before
// serving; matching from any thread.
#include "lib/http/mux.hpp"

#include "lib/http/token.hpp"
#include "lib/text/text.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

namespace lib::http {

namespace {

bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  static_cast<unsigned char>(c) >= 0x80;
    // Digits may follow but not lead: "id2" passes, "2id" fails. Bytes of 0x80 and above count as
    // letters, so names in UTF-8 pass without being decoded.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Decodes a path segment; a malformed escape leaves it as it is.
std::string segmentUnescape(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto decoded = unescapePath(s);
  return decoded ? std::move(*decoded) : std::string(s);
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Characters a path may carry unescaped: unreserved, sub-delims, ':', '@', '/', and the
// brackets browsers leave alone.
bool isPathChar(char c) {
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:@/[]").find(c) != std::string_view::npos;
}

// The path as the client escaped it when that is a faithful spelling of the decoded path;
// otherwise the decoded path escaped afresh.
std::string escapedPath(const Request& r) {
  if (!r.rawPath.empty() && r.rawPath != "*") {
    bool valid = std::all_of(r.rawPath.begin(), r.rawPath.end(),
                             [](char c) { return c == '%' || isPathChar(c); });
    if (valid) {
      // Keeping the client's spelling matters for escapes that change the segments: "/a%2Fb"
      // decodes to "/a/b" but must still match as one segment. When r.path no longer equals the
      // decoded raw path, r.path wins.
      auto decoded = unescapePath(r.rawPath);
      if (decoded && *decoded == r.path) return r.rawPath;
    }
  }
  if (r.path == "*") return "*";
  return escapePath(r.path);
}

// path.Clean of a rooted path.
std::string cleanRooted(std::string_view p) {
  // A stack of the elements kept so far, as views into p: "/a/./b/../c" pushes a and b, pops b,
  // pushes c and gives "/a/c". A ".." with nothing to pop is dropped, so the result stays at or
  // below the root. A trailing slash is lost here; cleanPath puts it back.
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/')
      ++i;
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

// How the set of requests one pattern (or part of one) matches stands to another's, read from the
// first to the second. Overlaps means some are shared while each side also has its own.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Folds the relation of one part into that of the parts before it. Pulling both ways gives
// Overlaps: "/a/{x}" against "/{y}/b" is MoreSpecific, then MoreGeneral, and both match "/a/b".
// One disjoint part makes the whole disjoint.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent:
      return r2;
    case Rel::Disjoint:
      return Rel::Disjoint;
    case Rel::Overlaps:
      return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
  return Rel::Disjoint;
}

// One element of a pattern. "/files/{path...}" is the literal "files", then a segment with wild
// and multi both set; code that tells the kinds apart must therefore test multi before wild.
struct Segment {
  std::string s;       // literal text (decoded) or wildcard name
  bool wild = false;   // {name} or {name...}
  bool multi = false;  // {name...} or a trailing slash (then s is empty)
  bool end = false;    // {$}: matches only the trailing slash
};

// A registered route. Requests keep a pointer to it, so it must not move or go once stored. The
// segments are never empty after parsePattern, which last() relies on.
struct Pattern {
  std::string str;
  std::string method;  // empty: any method
  std::vector<Segment> segments;
  Handler handler;
  RouteOptions options;
  int index = -1;  // in registration order

  const Segment& last() const { return segments.back(); }
};

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  // A single wildcard needs a non-empty element, while {$} takes only the bare final slash, so no
  // path fits both.
  if (a.wild) return b.end ? Rel::Disjoint : Rel::MoreGeneral;
  if (b.wild) return a.end ? Rel::Disjoint : Rel::MoreSpecific;
  if (a.end != b.end) return Rel::Disjoint;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a multi segment a pattern fits paths of just one length: "/a" and "/a/b" share
  // nothing.
  if (p1.segments.size() != p2.segments.size() && !p1.last().multi && !p2.last().multi) {
    return Rel::Disjoint;
  }
  Rel rel = Rel::Equivalent;
  std::size_t n = std::min(p1.segments.size(), p2.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegments(p1.segments[i], p2.segments[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (p1.segments.size() == p2.segments.size()) return rel;
  // The shorter pattern's tail covers whatever the longer one adds: "/a/" is more general than
  // "/a/b/c".
  if (p1.segments.size() < p2.segments.size() && p1.last().multi) {
    return combine(rel, Rel::MoreGeneral);
  }
  if (p2.segments.size() < p1.segments.size() && p2.last().multi) {
    return combine(rel, Rel::MoreSpecific);
  }
  // Here only the longer pattern has a multi tail, and that still needs its slash: "/a/b/" does
  // not match "/a/b".
  return Rel::Disjoint;
}

Rel compareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::Equivalent;
  if (p1.method.empty()) return Rel::MoreGeneral;
  if (p2.method.empty()) return Rel::MoreSpecific;
  // match() lets a GET pattern answer HEAD, so GET covers HEAD here too; the two must agree.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::MoreGeneral;
  if (p1.method == "HEAD" && p2.method == "GET") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

// Two patterns may stand together when they share no request or when one is wholly more specific.
// "GET /{x}" and "/a" are refused: the first is narrower by method, the second by path, and GET /a
// would have no clear winner.
bool conflicts(const Pattern& p1, const Pattern& p2) {
  Rel m = compareMethods(p1, p2);
  if (m == Rel::Disjoint) return false;
  Rel r = combine(m, comparePaths(p1, p2));
  return r == Rel::Equivalent || r == Rel::Overlaps;
}

Result<Pattern> parsePattern(std::string_view s) {
  if (s.empty()) return fail("empty pattern");
  Pattern p;
  p.str.assign(s);
  std::string_view rest = s;
  if (auto sp = s.find_first_of(" \t"); sp != std::string_view::npos) {
    p.method.assign(s.substr(0, sp));
    rest = s.substr(sp + 1);
    // Any further blanks after the method are skipped; when nothing else follows, rest becomes
    // empty and fails the slash test below.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (!isToken(p.method)) return fail("invalid method \"" + p.method + "\"");
  }
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  if (slash != 0) return fail("host patterns are not supported");
  // Requests other than CONNECT are matched on their cleaned path, so such a pattern would be
  // dead. One without a method is let through, since CONNECT paths are matched uncleaned.
  if (!p.method.empty() && p.method != "CONNECT" && rest != cleanPath(rest)) {
    return fail("non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    // A trailing slash becomes a nameless multi wildcard, which captures no value. "/" alone is
    // just this segment and so matches every rooted path.
    if (rest.empty()) {
      p.segments.push_back(Segment{.wild = true, .multi = true});
      break;
    }
    std::size_t j = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, j);
    rest.remove_prefix(j);
    std::size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      // Stored decoded, as matchPath compares decoded text: "/a%20b" and "/a b" are the same
      // literal.
      p.segments.push_back(Segment{.s = segmentUnescape(seg)});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    // This also turns away a lone "{", so the name taken below has both braces to strip.
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p.segments.push_back(Segment{.s = "/", .end = true});
      break;
    }
    bool multi = name.ends_with("...");
    if (multi) {
      name.remove_suffix(3);
      if (!rest.empty()) return fail("{...} wildcard not at end");
    }
    if (name.empty()) return fail("empty wildcard");
    if (!isIdentifier(name)) return fail("bad wildcard name \"" + std::string(name) + "\"");
    if (!seen.emplace(name).second) {
      return fail("duplicate wildcard name \"" + std::string(name) + "\"");
    }
    p.segments.push_back(Segment{.s = std::string(name), .wild = true, .multi = multi});
  }
  return p;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Matches an escaped, rooted path segment by segment; literal segments compare decoded.
bool matchPath(const Pattern& p, std::string_view path, Values* values) {
  // The index of the '/' that opens the segment being matched; after the last segment it must
  // equal the path's length.
  std::size_t pos = 0;
  for (const Segment& seg : p.segments) {
    if (pos >= path.size()) return false;
    if (seg.multi) {
      // The rest is taken whole, slashes included, and may be empty: "/files/{p...}" on
      // "/files/a/b%20c" gives p as "a/b c".
      if (values && !seg.s.empty()) {
        values->emplace_back(seg.s, segmentUnescape(path.substr(pos + 1)));
      }
      return true;
    }
    bool trailing = path.size() - pos == 1;  // only the final "/" is left
    std::size_t next = trailing ? path.size() : std::min(path.find('/', pos + 1), path.size());
    if (seg.end) {
      if (!trailing) return false;
    } else if (trailing) {
      // Neither a literal nor a single wildcard takes an empty last element: "/a/{x}" does not
      // match "/a/".
      return false;
    } else {
      std::string_view raw = path.substr(pos + 1, next - pos - 1);
      if (seg.wild) {
        // Values are added as segments match, before the whole path is known to. A failed match
        // may leave some behind, so match() asks for them only once the winner is chosen.
        if (values) values->emplace_back(seg.s, segmentUnescape(raw));
      } else if (raw.find('%') == std::string_view::npos ? raw != seg.s
                                                         : segmentUnescape(raw) != seg.s) {
        return false;
      }
    }
    pos = next;
  }
  return pos == path.size();
}

// A match that consumed the path exactly: a final wildcard took nothing, or there is none.
bool exactMatch(const Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  // Each segment opens with one slash, so equal counts mean the tail took nothing: "/a/" has two
  // segments and is exact for "/a/", but not for "/a/b/", which has three slashes.
  return p->segments.size() == static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

// Where the router sends a request: a route, with its wildcard values; or a redirect; or, with
// neither, an answer of the router's own (404, 405).
struct Resolution {
  // May be set together with redirectTo, when an unclean path matches once cleaned; the redirect
  // then goes first, and callers must test for it.
  const Pattern* found = nullptr;
  std::string path;        // as matched: escaped and, but for CONNECT, clean
  std::string redirectTo;  // non-empty: 301 there
  Values values;
};

struct ServeMux::Impl {
  // A deque, so that a route a request holds stays where it is when another is registered.
  std::deque<Pattern> patterns;

  // Exact method first, then GET for HEAD, then patterns for any method; within a tier the
  // most specific path wins (registration rules out ties).
  const Pattern* match(std::string_view method, std::string_view path, Values* values) const {
    // The best match among the patterns of exactly this method, by a scan over all of them.
    // handle() has refused pairs that overlap or tie, so of two that match here one is
    // MoreSpecific.
    auto tier = [&](std::string_view m) -> const Pattern* {
      const Pattern* best = nullptr;
      for (const auto& p : patterns) {
        if (p.method != m || !matchPath(p, path, nullptr)) continue;
        if (best == nullptr || comparePaths(p, *best) == Rel::MoreSpecific) best = &p;
      }
      return best;
    };
    const Pattern* found = method.empty() ? nullptr : tier(method);
    if (found == nullptr && method == "HEAD") found = tier("GET");
    if (found == nullptr) found = tier("");
    if (found != nullptr && values != nullptr) matchPath(*found, path, values);
    return found;
  }

  std::vector<std::string> allowedMethods(std::string_view path) const {
    std::set<std::string> methods;
    std::string slashed = std::string(path) + "/";
    for (const auto& p : patterns) {
      if (p.method.empty()) continue;
      // The slashed form counts as well: with only "POST /a/" registered, GET /a answers 405 with
      // Allow: POST, not 404.
      if (matchPath(p, path, nullptr) || (!path.ends_with('/') && matchPath(p, slashed, nullptr))) {
        methods.insert(p.method);
      }
    }
    if (methods.contains("GET")) methods.insert("HEAD");
    return {methods.begin(), methods.end()};
  }

  Resolution resolve(const Request& r) const {
    Resolution res;
    std::string escaped = escapedPath(r);
    auto withQuery = [&](std::string p) {
      if (!r.rawQuery.empty()) p += "?" + r.rawQuery;
      return p;
    };
    // CONNECT paths are matched as sent: only the trailing-slash redirect applies to them.
    res.path = r.method == "CONNECT" ? escaped : cleanPath(escaped);
    res.found = match(r.method, res.path, &res.values);
    // Even a path that was found may be redirected: with "/" and "/docs/" registered, "/docs"
    // falls to "/" inexactly, while "/docs/" is exact, so the client is sent there. A route for
    // "/docs" itself would be exact and prevent this.
    if (!exactMatch(res.found, res.path) && !res.path.ends_with('/')) {
      std::string slashed = res.path + "/";
      if (exactMatch(match(r.method, slashed, nullptr), slashed)) {
        res.redirectTo = withQuery(std::move(slashed));
        // One redirect then mends both faults: "//docs" goes straight to "/docs/".
        return res;
      }
    }
    // Applies whether or not a route was found, so an unclean path without one gets its 404 only
    // after the redirect.
    if (res.path != escaped) res.redirectTo = withQuery(res.path);
    return res;
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
// Defined here because the header only declares Impl, and destroying a unique_ptr needs the
// complete type.
ServeMux::~ServeMux() = default;

Status ServeMux::handle(std::string_view pattern, Handler handler, RouteOptions options) {
  auto p = parsePattern(pattern);
  if (!p) return failWrap("parsing \"" + std::string(pattern) + "\"", p.error());
  if (!handler) return fail("http: nil handler");
  // All checks run before anything is stored, so a failed call leaves the registered routes as
  // they were.
  for (const auto& other : impl_->patterns) {
    if (conflicts(*p, other)) {
      return fail("pattern \"" + p->str + "\" conflicts with pattern \"" + other.str + "\"");
    }
  }
  p->handler = std::move(handler);
  p->options = std::move(options);
  p->index = static_cast<int>(impl_->patterns.size());
  impl_->patterns.push_back(std::move(*p));
  return {};
}

const RouteOptions& ServeMux::route(Request& r) const {
  static const RouteOptions kRouterAnswers;
  if (r.routedBy_ != this) {
    // Marked even when no route is found, so that a second call on r returns the defaults without
    // matching again. The old route is cleared with it, since another mux may have set it.
    r.routedBy_ = this;
    r.route_ = nullptr;
    if (r.target == "*") return kRouterAnswers;
    Resolution res = impl_->resolve(r);
    if (res.found == nullptr || !res.redirectTo.empty()) return kRouterAnswers;
    for (auto& [name, value] : res.values)
      r.setPathValue(name, std::move(value));
    r.route_ = res.found;
  }
  return r.route_ != nullptr ? static_cast<const Pattern*>(r.route_)->options : kRouterAnswers;
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
  // The usual way after route(): its path values are already set. When route() kept none, or was
  // not called, the request is resolved afresh below.
  if (r.routedBy_ == this && r.route_ != nullptr) {
    static_cast<const Pattern*>(r.route_)->handler(w, r);
    return;
  }
  if (r.target == "*") {
    if (r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1)) {
      w.header().set("Connection", "close");
    }
    w.writeHeader(400);
    return;
  }
  Resolution res = impl_->resolve(r);
  if (!res.redirectTo.empty()) {
    redirect(w, r, res.redirectTo, 301);
    return;
  }
  if (res.found == nullptr) {
    // Nothing matched under r's own method; methods that would match the path make it a 405, an
    // empty list a 404.
    auto allowed = impl_->allowedMethods(res.path);
    if (allowed.empty()) {
      error(w, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.header().set("Allow", allow);
    error(w, statusText(405), 405);
    return;
  }
  for (auto& [name, value] : res.values)
    r.setPathValue(name, std::move(value));
  // The match is not recorded in r, so routeIndex() gives -1 for a request served without route()
  // first.
  res.found->handler(w, r);
}

Handler ServeMux::handler() const {
  return [this](ResponseWriter& w, Request& r) { serve(w, r); };
}

std::vector<std::string> ServeMux::patterns() const {
  std::vector<std::string> out;
  out.reserve(impl_->patterns.size());
  for (const auto& p : impl_->patterns)
    out.push_back(p.str);
  return out;
}

int ServeMux::routeIndex(const Request& r) const {
  if (r.routedBy_ != this || r.route_ == nullptr) return -1;
  return static_cast<const Pattern*>(r.route_)->index;
}

namespace {

// Whether cleanPath would give p back unchanged, as it does most request paths: rooted, and
// plain elements but for a trailing slash, which cleaning keeps.
bool cleanAlready(std::string_view p) {
  if (!p.starts_with('/')) return false;
  if (p == "/") return true;
  p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  return lib::text::plainPathElements(p);
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (cleanAlready(p)) return std::string(p);
  // Must come before p[0] is read.
  if (p.empty()) return "/";
  std::string rooted;
  rooted.reserve(p.size() + 1);
  if (p[0] != '/') rooted += '/';
  rooted.append(p);
  std::string np = cleanRooted(rooted);
  // Cleaning drops the final slash, yet it tells a subtree from a plain path: "/a/b/../" gives
  // "/a" and then "/a/". The root already ends in one, and "/a/." ends in a dot, so it stays "/a".
  if (rooted.back() == '/' && np != "/") np += '/';
  return np;
}

}  // namespace lib::http
