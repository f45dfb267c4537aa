// The small rules of HTTP that both connection drivers, the router and the handlers share:
// header values as text, names compared without regard to case, the request target's parts and
// which answers carry a length.
#pragma once

#include "http/http.hpp"

#include <string>
#include <string_view>

namespace ostrevo::server {

// Equal but for the case of ASCII letters; every other byte compares as it is.
bool iequals(std::string_view a, std::string_view b);

// The name with its ASCII letters in lower case, as Request stores header names.
std::string lower_case(std::string_view name);

// Every byte printable ASCII (0x20 to 0x7E) or a tab.
bool is_text(std::string_view value);

// The first value of the header `name` (given in lower case, as the transport stores names)
// when it is text; nullptr when the header is missing or its first value is not text.
const std::string* text_header(const Headers& headers, std::string_view name);

// Whether the transports keep a request header field (name in lower case): only the fields that
// a route or a transport reads are stored with the request, and of a repeated one only its first
// value, the one every reader takes. The others count toward the head's size limit as they
// arrive and are then dropped, so what a held head keeps does not grow with what else a peer
// sends.
bool kept_header(std::string_view name);

// Splits a request target into path and query as Request wants them: the path without the
// query and its "?", only the path of an absolute-form target, "/" for an empty path.
void split_target(std::string_view target, std::string& path, std::string& query);

// Whether an answer with this status carries a content-length: informational answers, 204 and
// 304 do not.
bool carries_content_length(unsigned status);

}  // namespace ostrevo::server
