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
    : maxFields_(maxFields) {
  header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(maxHeaderBytes, std::numeric_limits<std::uint32_t>::max())));
  // Not boost::none: Beast 1.74 compares the Content-Length against the optional limit, and an
  // empty optional compares below every length.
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
    std::size_t used = put(buf.data(), ec);
    buf.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return false;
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
  body_limit(maxBody);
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

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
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
