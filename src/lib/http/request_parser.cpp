// Beast's parser fed within the head's limits however the bytes arrive, its callbacks writing
// straight into this library's records. On the connection's loop thread.
#include "lib/http/request_parser.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "lib/http/token.hpp"
#include "lib/text/text.hpp"

namespace lib::http {

namespace bhttp = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

RequestParser::RequestParser(std::size_t maxHeaderBytes, std::size_t maxFields)
    : maxHeaderBytes_(maxHeaderBytes), maxFields_(maxFields) {
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // The body's limit is kept here (readBody). Not boost::none: Beast 1.74 compares the
  // Content-Length against the optional limit, and an empty optional compares below every
  // length.
  body_limit(std::numeric_limits<std::uint64_t>::max());
  eager(false);
}

bool RequestParser::parse(boost::beast::flat_buffer& buf, error_code& ec) {
  if (failed_) {
    ec = failed_;
    return true;
  }
  ec = {};
  while (!(is_done() || (!bodyWanted_ && is_header_done()))) {
    if (buf.size() == 0) return false;
    bool inHead = !is_header_done();
    // Beast 1.74 asserts that a last chunk's line, seen once, comes back with five bytes or
    // more, counting on the CRLF that ends the chunk before it; a last chunk that is also the
    // first has three. What is left of a chunked body is never fewer than five bytes
    // ("0\r\n\r\n"), so waiting for five costs nothing.
    if (!inHead && chunked() && buf.size() < 5) return false;
    // Beast measures its header limit from wherever a call starts, the request line and the
    // fields each apart, and sets none on chunk lines and trailers. So it is offered no more
    // than what is left of the head's limit, and past the head no more than the limit at a
    // time: what does not end within that never ends, however the bytes arrive.
    std::size_t room = inHead ? maxHeaderBytes_ - headBytes_ : maxHeaderBytes_;
    std::size_t offered = std::min(buf.size(), room);
    std::size_t used = put(boost::asio::const_buffer(buf.data().data(), offered), ec);
    buf.consume(used);
    if (inHead) headBytes_ += used;
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (offered < room) return false;
      if (!inHead && used > 0) continue;
      ec = bhttp::error::header_limit;
    }
    if (ec) {
      failed_ = ec;
      return true;
    }
  }
  return true;
}

void RequestParser::finish(error_code& ec) {
  if (failed_) {
    ec = failed_;
    return;
  }
  // The error Beast's own read gives for a stream that ends between messages.
  if (!got_some()) {
    ec = bhttp::error::end_of_stream;
  } else {
    put_eof(ec);
  }
  failed_ = ec;
}

bool RequestParser::readBody(std::size_t maxBody) {
  auto length = content_length();
  if (length && *length > maxBody) return false;
  maxBody_ = maxBody;
  eager(true);
  bodyWanted_ = true;
  return true;
}

void RequestParser::on_request_impl(bhttp::verb, string_view m, string_view t, int v,
                                    error_code& ec) {
  method.assign(sv(m));
  target.assign(sv(t));
  version = v;
  ec = {};
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  // A request parser never sees a status line.
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value,
                                  error_code& ec) {
  if (++fields_ > maxFields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (f == bhttp::field::transfer_encoding && !addCodings(sv(value))) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  header.add(sv(name), sv(value));
  ec = {};
}

bool RequestParser::addCodings(std::string_view value) {
  transferEncoded_ = true;
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t comma = std::min(value.find(',', start), value.size());
    std::string_view element = trimWhite(value.substr(start, comma - start));
    start = comma + 1;
    // Lists may hold empty elements, which count for nothing.
    if (element.empty()) continue;
    // Chunked may come once, last: a coding after it would leave the body's end unknown.
    if (lastCodingChunked_) return false;
    std::string_view coding = trimWhite(element.substr(0, element.find(';')));
    if (!isToken(coding)) return false;
    lastCodingChunked_ = lib::text::asciiEqualFold(coding, "chunked");
    // Chunked takes no parameters.
    if (lastCodingChunked_ && coding.size() != element.size()) return false;
  }
  return true;
}

void RequestParser::on_header_impl(error_code& ec) {
  // A body whose final coding is not chunked has no end this server can find: read as empty,
  // its bytes would be parsed as the next request, one a proxy in front never saw. Beast's own
  // framing must agree that the body is chunked, so both readings of the list are the same.
  if (transferEncoded_ && !(lastCodingChunked_ && chunked())) {
    ec = bhttp::error::bad_transfer_encoding;
    return;
  }
  ec = {};
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code& ec) {
  // The server reads a body only when its stated length is within what it buffers.
  if (length) body.reserve(static_cast<std::size_t>(*length));
  ec = {};
}

std::size_t RequestParser::on_body_impl(string_view data, error_code& ec) {
  body.append(data.data(), data.size());
  ec = {};
  return data.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) {
  // Not Beast's body limit: Beast takes a chunk's size from it before reading the chunk's
  // extensions, and again each time it parses them anew for want of bytes, so a line that
  // arrives in pieces would use up the limit. This is called once a chunk's line is whole.
  if (size > maxBody_ - body.size()) {
    ec = bhttp::error::body_limit;
    return;
  }
  ec = {};
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) {
  body.append(data.data(), data.size());
  ec = {};
  return data.size();
}

void RequestParser::on_finish_impl(error_code& ec) {
  ec = {};
}

}  // namespace lib::http
