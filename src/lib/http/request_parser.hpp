#pragma once

// The reader of one request for the server's connections: Beast's HTTP/1 parser, with the
// request line, the fields and the body taken straight into this library's own records instead
// of Beast's message. Beast's field container keeps name and value sizes in 16 bits and throws
// beyond them; here a single field may fill the whole head, and every field is copied once.
// Beast inside: for lib/http's sources only. Used by one connection's I/O thread at a time.

// Boost 1.74's Asio (under Beast's buffers) uses std::exchange without including <utility>.
#include <utility>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "lib/http/http.hpp"

namespace lib::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;

  // A head over maxHeaderBytes (request line, fields and the blank line), or with more fields
  // than maxFields, ends the parse with error::header_limit, so both get the same answer; so
  // does a chunk line or a trailer section over maxHeaderBytes. The body is not read until
  // readBody().
  RequestParser(std::size_t maxHeaderBytes, std::size_t maxFields);

  // Parses what buf holds, consuming what it takes, until the head is complete (the whole
  // message once readBody() was called) or the parse fails: then true, with ec set on failure.
  // False when it needs more bytes. The outcome does not depend on how the bytes were split
  // between calls, but for the error a malformed head or trailer section gets: one read in
  // pieces may fail only at its limit or at the end of the stream. A failure is final: later
  // calls consume nothing and give the same error, so nothing after a malformed message is
  // ever read as a request.
  bool parse(boost::beast::flat_buffer& buf, error_code& ec);
  // The client ended the stream: ec is clear only if that completes the message.
  void finish(error_code& ec);
  // Once the head is complete and the message is not: reads the body from now on, failing
  // with error::body_limit past maxBody bytes. False, with nothing read, when the stated
  // Content-Length is already over.
  bool readBody(std::size_t maxBody);

  // Filled as the parse goes; complete once is_header_done() (the body once is_done()). The
  // connection moves them out.
  std::string method;  // as sent
  std::string target;  // as sent
  int version = 11;    // 10 or 11
  Header header;
  std::string body;

 private:
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  // Takes one Transfer-Encoding field's codings into the list so far; false when the list can
  // no longer end in a single chunked.
  bool addCodings(std::string_view value);

  std::size_t maxHeaderBytes_;
  std::size_t maxFields_;
  std::size_t headBytes_ = 0;  // of the head, taken so far
  std::size_t fields_ = 0;
  bool bodyWanted_ = false;
  std::size_t maxBody_ = std::numeric_limits<std::size_t>::max();
  error_code failed_;
  // The Transfer-Encoding fields, read as one list of codings.
  bool transferEncoded_ = false;
  bool lastCodingChunked_ = false;
};

}  // namespace lib::http
