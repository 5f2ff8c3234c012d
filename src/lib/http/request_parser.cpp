#include "lib/http/request_parser.hpp"

#include <string_view>

#include <boost/beast/http/error.hpp>

namespace lib::http {

namespace bhttp = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view s) {
  return {s.data(), s.size()};
}

}  // namespace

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

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value,
                                  error_code& ec) {
  if (++fields_ > maxFields_) {
    ec = bhttp::error::header_limit;
    return;
  }
  header.add(sv(name), sv(value));
  ec = {};
}

void RequestParser::on_header_impl(error_code& ec) {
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
