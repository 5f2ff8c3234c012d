#pragma once

#include <string>

#include "lib/http/http.hpp"

namespace lib::http {

// Serves the file at path for the request: Content-Type from the extension (built-in table,
// then /etc/mime.types) or sniffed from the first 512 bytes; Last-Modified; If-Modified-Since,
// If-Unmodified-Since (and the ETag-less forms of If-Range); single and multiple byte ranges
// (206, multipart/byteranges, 416 with "Content-Range: bytes */size"); HEAD without a body. A
// request whose path ends in "/index.html" is redirected 301 to "./". The body is streamed from
// the open file, never read whole. Errors answer 404 / 403 / 500 as plain text.
void serveFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace lib::http
