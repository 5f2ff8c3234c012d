// Request streams as clients send them, several requests in a row, read by the parser the
// server's connections use, the way they use it. The input's first line steers the run: its
// first byte picks the limits (the server's own, or small ones that a short input can reach),
// each further byte is the length of a piece, taken in turn, that the stream is cut into; the
// rest of the input is the stream. Fed whole, a byte at a time and in those pieces, the stream
// must read as the same requests, refusals and errors: a parse that depends on where the reads
// of a socket end is one a client can steer. Every request read keeps within the limits and is
// framed as its fields say, and a parser that failed reads nothing more.

// Boost 1.74's Asio (under Beast's buffers) uses std::exchange without including <utility>.
#include <utility>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "lib/http/request_parser.hpp"
#include "lib/http/server_options.hpp"
#include "lib/http/token.hpp"
#include "lib/text/text.hpp"

namespace {

namespace bhttp = boost::beast::http;
using lib::http::RequestParser;

// Names the line of the failed check: most of them are alike.
void check(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "request fuzzer: check failed at line %u\n", where.line());
  std::abort();
}

struct Limits {
  std::size_t headBytes;
  std::size_t fields;
  std::size_t body;
};

Limits limitsFor(unsigned char steer) {
  static const lib::http::ServerOptions server;
  switch (steer % 4) {
    case 0:
      return {server.maxHeaderBytes, server.maxHeaderFields, server.maxBodyBuffer};
    case 1:
      return {40, 3, 8};
    case 2:
      return {200, 8, 64};
    default:
      return {1024, 32, 512};
  }
}

// One outcome of reading the stream, in order.
struct Event {
  enum class Kind { Request, Overflow, Failed };
  Kind kind;
  std::size_t end = 0;  // where the message ended in the stream; for an overflow, its head
  std::string method;
  std::string target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  int error = 0;  // bhttp::error, for a failure
  bool operator==(const Event&) const = default;
};

// The elements of the comma-separated lists in values, white space trimmed, empty ones dropped.
std::vector<std::string_view> elements(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> out;
  for (std::string_view v : values) {
    for (std::size_t start = 0; start <= v.size();) {
      std::size_t comma = std::min(v.find(',', start), v.size());
      std::string_view e = lib::http::trimWhite(v.substr(start, comma - start));
      if (!e.empty()) out.push_back(e);
      start = comma + 1;
    }
  }
  return out;
}

// What a request read whole must be: within the limits, and with a body as long as its fields
// say, so that the next request starts where the client meant it to.
void checkRequest(const RequestParser& p, const Limits& limits) {
  check(lib::http::isToken(p.method));
  check(!p.target.empty());
  for (char c : p.target) {
    auto b = static_cast<unsigned char>(c);
    check(b > 0x20 && b != 0x7f);
  }
  check(p.version == 10 || p.version == 11);
  check(p.header.fields().size() <= limits.fields);
  for (const auto& [name, value] : p.header.fields()) {
    check(lib::http::isToken(name));
    check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  check(p.body.size() <= limits.body);

  auto codings = elements(p.header.values("Transfer-Encoding"));
  auto lengths = p.header.values("Content-Length");
  if (p.header.has("Transfer-Encoding")) {
    // Framed by chunks: the list ends in chunked, which comes only once, and no length competes.
    check(!codings.empty() && lib::text::asciiEqualFold(codings.back(), "chunked"));
    check(std::count_if(codings.begin(), codings.end(), [](std::string_view c) {
            return lib::text::asciiEqualFold(c, "chunked");
          }) == 1);
    check(lengths.empty());
  } else if (!lengths.empty()) {
    for (std::string_view n : elements(lengths)) {
      std::uint64_t length = 0;
      auto [end, err] = std::from_chars(n.data(), n.data() + n.size(), length);
      check(err == std::errc() && end == n.data() + n.size() && length == p.body.size());
    }
  } else {
    check(p.body.empty());
  }
}

// Reads stream as a connection does, fed in pieces of the given lengths (in turn, over again).
std::vector<Event> read(std::string_view stream, const Limits& limits,
                        const std::vector<std::size_t>& pieces) {
  boost::beast::flat_buffer buf;
  std::size_t fed = 0;
  std::size_t turn = 0;
  auto more = [&] {
    if (fed == stream.size()) return false;
    std::size_t n = std::min(pieces[turn++ % pieces.size()], stream.size() - fed);
    auto room = buf.prepare(n);
    std::memcpy(room.data(), stream.data() + fed, n);
    buf.commit(n);
    fed += n;
    return true;
  };
  auto offset = [&] { return fed - buf.size(); };

  std::vector<Event> events;
  for (;;) {
    // A connection starts a parse only once a byte of the next request is in.
    if (buf.size() == 0 && !more()) return events;
    std::size_t start = offset();
    RequestParser p(limits.headBytes, limits.fields);
    boost::beast::error_code ec;
    auto parse = [&] {
      while (!p.parse(buf, ec)) {
        if (!more()) {
          p.finish(ec);
          return;
        }
      }
    };

    parse();
    if (!ec) {
      check(p.is_header_done());
      check(offset() - start <= limits.headBytes);
      if (!p.is_done()) {
        if (!p.readBody(limits.body)) {
          // The server answers without reading the body, then closes.
          events.push_back({.kind = Event::Kind::Overflow, .end = offset()});
          return events;
        }
        parse();
      }
    }
    if (ec == bhttp::error::body_limit) {
      events.push_back({.kind = Event::Kind::Overflow});
      return events;
    }
    if (ec) {
      check(ec.category() == bhttp::make_error_code(bhttp::error::need_more).category());
      check(ec != bhttp::error::need_more);
      events.push_back({.kind = Event::Kind::Failed, .error = ec.value()});
      // Whatever else comes, a failed parser takes none of it.
      while (more()) {
      }
      std::size_t left = buf.size();
      boost::beast::error_code again;
      check(p.parse(buf, again) && again == ec && buf.size() == left);
      p.finish(again);
      check(again == ec);
      return events;
    }
    check(p.is_done());
    checkRequest(p, limits);
    events.push_back({.kind = Event::Kind::Request,
                      .end = offset(),
                      .method = p.method,
                      .target = p.target,
                      .version = p.version,
                      .fields = p.header.fields(),
                      .body = p.body});
  }
}

// Whether two readings of a stream agree: the same requests, ending the same way. Once a read
// ended inside a field, Beast waits for the end of the head (or of the trailers) before parsing
// the rest, so a malformed head read in pieces may fail only at the end of the stream or at the
// head limit rather than where it goes wrong: the same refusal, told differently.
bool agree(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size() || a.empty()) return a == b;
  if (!std::equal(a.begin(), a.end() - 1, b.begin())) return false;
  const Event& x = a.back();
  const Event& y = b.back();
  if (x.kind != Event::Kind::Failed || y.kind != Event::Kind::Failed) return x == y;
  auto deferred = [](int e) {
    return e == static_cast<int>(bhttp::error::partial_message) ||
           e == static_cast<int>(bhttp::error::header_limit);
  };
  return x.error == y.error || deferred(x.error) || deferred(y.error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nl = input.find('\n');
  if (nl == std::string_view::npos || nl == 0 || nl > 16) return 0;
  Limits limits = limitsFor(static_cast<unsigned char>(input[0]));
  std::vector<std::size_t> pieces;
  for (char c : input.substr(1, nl - 1))
    pieces.push_back(1 + static_cast<unsigned char>(c));
  std::string_view stream = input.substr(nl + 1);

  auto whole = read(stream, limits, {std::max<std::size_t>(stream.size(), 1)});
  check(agree(read(stream, limits, {1}), whole));
  if (!pieces.empty()) check(agree(read(stream, limits, pieces), whole));
  return 0;
}
