#pragma once

// Media types by file extension, for the file server: a built-in table of the web's common types
// ahead of the host's /etc/mime.types. Any thread.

#include <string>
#include <string_view>
#include <unordered_map>

namespace lib::http {

// The media type for a file name extension such as ".css" (with the dot, any case): the built-in
// table of the web's common types first, then /etc/mime.types (read once, on first use; skipped
// when missing). Empty when neither knows the extension.
std::string typeByExtension(std::string_view ext);

// Lower-case extension (with the dot) to media type, from text in the mime.types format: a type,
// then its extensions, '#' starting a comment. Text types gain "; charset=utf-8"; lines whose type
// is not a bare "type/subtype" are skipped; for an extension listed twice the later line wins.
std::unordered_map<std::string, std::string> parseMimeTypes(std::string_view text);

}  // namespace lib::http
