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
#include <string>

#include <boost/beast/http/basic_parser.hpp>

#include "lib/http/http.hpp"

namespace lib::http {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // More fields than maxFields end the parse with error::header_limit, the error of a head
  // over its byte limit, so both get the same answer.
  explicit RequestParser(std::size_t maxFields) : maxFields_(maxFields) {}

  // Filled as the parse goes; complete once is_header_done() (the body once is_done()). The
  // connection moves them out.
  std::string method;  // as sent
  std::string target;  // as sent
  int version = 11;    // 10 or 11
  Header header;
  std::string body;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view data, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  std::size_t maxFields_;
  std::size_t fields_ = 0;
};

}  // namespace lib::http
