// The handler-facing HTTP types: header fields, the request's target, body and path values, the
// response writer, status texts, path escapes and redirects. A request and its writer are used
// by one thread at a time.
#include "lib/http/http.hpp"

#include "lib/text/percent_encoding.hpp"
#include "lib/text/text.hpp"

#include <algorithm>
#include <array>

#include "lib/http/mux.hpp"

namespace lib::http {

namespace {

// Accepts both letter cases; the -1 is what unescapePath tests for to refuse a malformed escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Length of a leading "scheme:" (letters, then letters, digits, '+', '-', '.'), or 0.
std::size_t schemeLength(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Turns each byte from 0x80 up into a lowercase "%xx", so the UTF-8 "é" becomes "%c3%a9". ASCII
// passes through, '%' included, so escapes already present are not escaped twice.
std::string hexEscapeNonASCII(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where plain char is signed, a high byte would compare as negative and slip past the 0x80
    // test.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// The first field of that name wins, compared without regard to ASCII case. An absent field and
// one with an empty value both give an empty view; has() tells them apart. The view points into
// the stored string, so copy it before changing the header.
std::string_view Header::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (lib::text::asciiEqualFold(k, name)) return v;
  }
  return {};
}

bool Header::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return lib::text::asciiEqualFold(f.first, name); });
}

std::vector<std::string_view> Header::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (lib::text::asciiEqualFold(k, name)) out.emplace_back(v);
  }
  return out;
}

// The first match keeps its place and takes the new value, and later fields of the same name are
// erased, so exactly one is left. add() is the way to keep several.
void Header::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const auto& f) { return lib::text::asciiEqualFold(f.first, name); });
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  it->second.assign(value);
  auto first = it + 1;
  fields_.erase(
      std::remove_if(first, fields_.end(),
                     [&](const auto& f) { return lib::text::asciiEqualFold(f.first, name); }),
      fields_.end());
}

void Header::add(std::string_view name, std::string_view value) {
  // A response gathers a dozen fields: grow once, not four times.
  if (fields_.capacity() == 0) fields_.reserve(16);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return lib::text::asciiEqualFold(f.first, name); });
}

// Looks through every field of that name and splits each at commas, comparing whole elements
// without regard to case: "keep-alive, Upgrade" holds "upgrade". Parameters are not cut off, so
// "gzip;q=1" does not match "gzip".
bool Header::hasToken(std::string_view name, std::string_view token) const {
  for (const auto& [k, value] : fields_) {
    if (!lib::text::asciiEqualFold(k, name)) continue;
    std::string_view v = value;
    while (!v.empty()) {
      std::size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t'))
        part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t'))
        part.remove_suffix(1);
      if (lib::text::asciiEqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Splits a request target into host, rawPath, rawQuery and the decoded path. The method must be
// set beforehand, since the authority-only form depends on it. The fields are cleared first so
// that a reused request keeps none of them, but host is left alone. After false, some of them may
// already be filled.
bool Request::setTarget(std::string_view t) {
  target.assign(t);
  rawPath.clear();
  rawQuery.clear();
  path.clear();
  if (t.empty()) return false;
  for (char c : t) {
    auto b = static_cast<unsigned char>(c);
    // Tests the raw bytes only: a literal space is refused here, while "%20" passes and is decoded
    // into path later.
    if (b <= 0x20 || b == 0x7f) return false;
  }
  if (t == "*") {
    rawPath.assign(1, '*');
    path.assign(1, '*');
    return true;
  }
  std::string_view rest = t;
  if (t[0] != '/') {
    std::size_t n = schemeLength(t);
    if (n == 0 || t.substr(n, 3) != "://") {
      // CONNECT names the peer by authority alone.
      if (method != "CONNECT" || t.find('/') != std::string_view::npos) return false;
      // Path and rawPath stay empty in this form, which is why redirect() falls back to "/" for an
      // empty path.
      host.assign(t);
      return true;
    }
    rest = t.substr(n + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (!authority.empty()) host.assign(authority);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    rawQuery.assign(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  rawPath = rest.empty() ? "/" : std::string(rest);
  auto decoded = unescapePath(rawPath);
  if (!decoded) return false;
  path = std::move(*decoded);
  return true;
}

// The limit is applied here, not when the body is stored, so a handler can set it any time before
// reading. A negative limit means none, and a body of exactly the limit passes. The view refers to
// body_ and does not outlive a later setBody.
Result<std::string_view> Request::readBody() {
  if (bodyOverflowed_ ||
      (bodyLimit_ >= 0 && body_.size() > static_cast<std::uint64_t>(bodyLimit_))) {
    bodyReadFailed_ = true;
    return fail(ErrBodyTooLarge);
  }
  return std::string_view(body_);
}

// A limit can only be tightened: 100 then 50 gives 50, and 50 then 100 stays at 50. A negative
// argument counts as 0, which admits just an empty body.
void Request::setBodyLimit(std::int64_t max) {
  if (max < 0) max = 0;
  if (bodyLimit_ < 0 || max < bodyLimit_) bodyLimit_ = max;
}

// Names are compared exactly, unlike header names, and an unknown name looks the same as an empty
// value.
std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

void Request::setPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

// With overflowed set, readBody fails whatever the limit and however short the stored body is.
void Request::setBody(std::string body, bool overflowed) {
  body_ = std::move(body);
  bodyOverflowed_ = overflowed;
}

// The first status wins, 0 meaning none chosen yet. Since write and writeFile settle on 200, a
// status given after them has no effect.
void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

// Without a flusher this succeeds and changes nothing: the body stays gathered and the status
// open. One failed flush aborts the writer for good, after which write and writeFile drop their
// data and later flushes return false.
bool ResponseWriter::flush() {
  if (aborted_) return false;
  if (!flusher_) return true;
  // The status must be settled before the flusher runs, as it is handed this writer.
  if (status_ == 0) status_ = 200;
  if (!flusher_(*this)) {
    aborted_ = true;
    return false;
  }
  streaming_ = true;
  return true;
}

void ResponseWriter::write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  if (data.empty() || aborted_) return;
  // Text joins a preceding text segment but never a file segment, which keeps the body in order. A
  // two-range multipart answer written to an empty body becomes text, file, text, file, text.
  if (!body_.empty() && !body_.back().fd) {
    body_.back().text.append(data);
    return;
  }
  Segment s;
  s.text.assign(data);
  body_.push_back(std::move(s));
}

// Records a stretch of the file without reading it. Each segment holds a share of the descriptor,
// so several ranges can use the same one. A zero length adds no segment but still settles the
// status.
void ResponseWriter::writeFile(std::shared_ptr<const int> fd, std::uint64_t offset,
                               std::uint64_t length) {
  if (status_ == 0) status_ = 200;
  if (length == 0 || aborted_) return;
  Segment s;
  s.fd = std::move(fd);
  s.offset = offset;
  s.length = length;
  body_.push_back(std::move(s));
}

std::uint64_t ResponseWriter::bodySize() const {
  std::uint64_t n = 0;
  for (const auto& s : body_)
    n += s.fd ? s.length : s.text.size();
  return n;
}

// Replaces the type and drops a length meant for another body. Other fields stay, which the file
// server's 416 relies on: it sets Content-Range just before calling this. If a status was already
// chosen, that one stands and the message is still appended.
void error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

std::string_view statusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // An unknown code gives an empty view, so a caller has to cope with a missing text.
      return {};
  }
}

// Finds the first pair with that key, comparing and returning undecoded text. For "x=1&a=b=c" the
// key "a" gives "b=c", since only the first '=' splits. Both "a" and "a=" give an empty value;
// nullopt means the key is absent.
std::optional<std::string_view> rawQueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

std::optional<std::string> unescapeQueryValue(std::string_view raw) {
  std::string v(raw);
  for (char& c : v) {
    // Must come before the percent decoding, or a '+' sent as "%2B" would turn into a space too:
    // "a+b%2Bc" gives "a b+c".
    if (c == '+') c = ' ';
  }
  return unescapePath(v);
}

// Decodes exactly once, so "%2541" gives "%41", and leaves '+' as it is. An escaped "%2F" comes
// out as a plain '/', a difference that only the raw text still shows.
std::optional<std::string> unescapePath(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // Both digits must be present: "%4" has size 2 and is refused at i = 0, while "%41" has size 3
    // and goes on to 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string escapePath(std::string_view p) {
  return lib::text::percentEncode(p, "$&+,/:;=@");
}

void redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  std::string url(location);
  // A location with a broken escape or a leading ':' is not resolved and goes out as given, apart
  // from the escaping of non-ASCII bytes. The same holds for one with a scheme or a leading "//",
  // which names another host.
  bool parses = unescapePath(url).has_value() && (url.empty() || url[0] != ':');
  bool relative = schemeLength(url) == 0 && url.rfind("//", 0) != 0;
  if (parses && relative) {
    // Resolve against the request's path so the client never has to.
    if (url.empty() || url[0] != '/') {
      // Keeps the request path up to its last '/': from "/a/b", the location "c?x=1" becomes
      // "/a/c?x=1". A path without any slash contributes nothing, as npos + 1 wraps to 0.
      std::string_view old = r.path.empty() ? std::string_view("/") : std::string_view(r.path);
      url = std::string(old.substr(0, old.rfind('/') + 1)) + url;
    }
    std::string query;
    // The query is set aside so that cleanPath sees the path alone; slashes and dots in a value
    // such as "u=x/../y" stay as written.
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    url = cleanPath(url) + query;
  }

  auto& h = w.header();
  // Taken before this function sets a type of its own. A handler that chose a Content-Type is
  // taken to supply the body as well, so neither the type nor the link is added.
  bool hadContentType = h.has("Content-Type");
  h.set("Location", hexEscapeNonASCII(url));
  if (!hadContentType && (r.method == "GET" || r.method == "HEAD")) {
    h.set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(status);
  // HEAD gets the same Content-Type as GET but no body; other methods get neither.
  if (!hadContentType && r.method == "GET") {
    // The anchor line ends in a newline and is then written as a line of its own.
    std::string body = "<a href=\"" + lib::text::htmlEscape(url) + "\">";
    body.append(statusText(status));
    body += "</a>.\n\n";
    w.write(body);
  }
}

}  // namespace lib::http
