#pragma once

#include <string>

#include "lib/http/http.hpp"

namespace lib::http {

// Serves the regular file at path for the request:
// - a request whose URL path ends in "/index.html" is redirected 301 to "./" (query kept) before
//   the file is opened; a URL path with a ".." element is refused 400 "invalid URL path";
// - Content-Type, unless the handler set one, from the extension (mime.hpp) or sniffed from the
//   first 512 bytes; Last-Modified from the modification time (none for the epoch);
// - If-Match / If-None-Match against an ETag the handler may have set (none: only "*" matches),
//   If-Unmodified-Since (412), If-Modified-Since (304 without Content-Type and Content-Length),
//   If-Range by date (exact second) or strong ETag; dates compare at second resolution;
// - Range on GET and HEAD: one range 206 with Content-Range, several 206 multipart/byteranges;
//   malformed, more than 256 specs, or none overlapping the file: 416 with
//   "Content-Range: bytes */size" (an empty file ignores non-overlapping ranges and answers 200);
//   ranges adding up to more than the file are ignored (200, whole file);
// - HEAD sets the same header, Content-Length included, and writes no body.
// The body is made of file segments over the open descriptor, never read into memory. Errors
// answer as plain text: 404 "404 page not found" (missing, or not a regular file), 403
// "403 Forbidden", 500 "500 Internal Server Error"; 416 "invalid range" or "invalid range: failed
// to overlap".
void serveFile(ResponseWriter& w, const Request& r, const std::string& path);
// The same for a file the caller opened (read-only), named path; takes the descriptor over.
void serveOpenFile(ResponseWriter& w, const Request& r, const std::string& path, int fd);
// The answers both give from the request path alone, before any file is looked at (400 for a
// ".." element, 301 to "./" for a path ending in "/index.html"); false when one was given.
bool checkRequestPath(ResponseWriter& w, const Request& r);

}  // namespace lib::http
