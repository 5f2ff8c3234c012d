#pragma once

// Serving a file from disk as HTTP expects: content type, conditional requests, ranges, and
// copies compressed ahead of time. Any thread: it opens and stats files and may read their first
// bytes, never the body, which goes out from the descriptor.

#include <functional>
#include <string>
#include <string_view>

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

// A content coding a file may also be kept in, compressed ahead of time beside it under the
// file's name and a suffix ("app.wasm.br"). In order of preference, whatever the weights a client
// gives: br makes the smaller file, and gzip is what every client decodes.
struct StoredCoding {
  std::string_view coding;
  std::string_view suffix;
};
inline constexpr StoredCoding kStoredCodings[] = {{"br", ".br"}, {"gzip", ".gz"}};

// Opens the copy kept at the file's path plus suffix, read-only, under the caller's rules for its
// files (links, containment): the descriptor, or -1 when there is none to use.
using OpenCopy = std::function<int(std::string_view suffix)>;

// What servePrecompressed sent.
struct Precompressed {
  std::string_view coding;       // the copy's content coding; empty: the file itself
  std::string_view staleSuffix;  // a copy passed over for being older than the file, if any
};

// serveOpenFile, except that a copy of the file kept in a stored coding the request accepts
// (Accept-Encoding, q > 0) goes out in its place, the first in kStoredCodings order that is to
// be had, with Content-Encoding, the file's own Content-Type (its extension, or the file's first
// bytes sniffed), the copy's length, and Vary: Accept-Encoding:
// - copies are looked for only when the Accept-Encoding names their coding, by name or "*" and
//   with any weight: any other request costs no system call more than serveOpenFile;
// - a copy must be a regular file no older than the file (mtime, in whole seconds, as brotli -k
//   keeps it): one built before the file last changed may hold the file's old content, and is
//   passed over (staleSuffix says so);
// - a Range request gets the file itself: ranges are of its bytes. So does a file whose own
//   name ends in a stored suffix (a copy asked for by name is a file like any other), and a
//   request to which the handler gave a Content-Encoding already;
// - Vary: Accept-Encoding goes on the file's own answer too when a usable copy was found (a
//   Range request, a coding refused with q=0); a request that looked for none gets none, and an
//   identity answer kept without it is still one that every client can take;
// - Last-Modified is the copy's: never older than the file's, it moves when either changes,
//   where the file's would keep a client on a copy rebuilt since. An ETag the handler set is
//   made the copy's own ("v1" becomes "v1-br"): the two forms must not share a strong validator;
// - identity goes out when no acceptable copy is there even to a client that refused it
//   ("identity;q=0"), as HTTP allows, rather than 406 for a static file.
// Takes fd over.
Precompressed servePrecompressed(ResponseWriter& w, const Request& r, const std::string& path,
                                 int fd, const OpenCopy& openCopy);

// The answers both give from the request path alone, before any file is looked at (400 for a
// ".." element, 301 to "./" for a path ending in "/index.html"); false when one was given.
bool checkRequestPath(ResponseWriter& w, const Request& r);

}  // namespace lib::http
