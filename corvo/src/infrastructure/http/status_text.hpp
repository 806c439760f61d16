#pragma once
// The registered reason phrases of HTTP status codes.

#include <string>
#include <string_view>

namespace corvo::http {

// The registered reason phrase of a status code, or nothing.
std::string_view reason_phrase(int status);

// "404 Not Found"; a code without a registered phrase gets "<unknown status code>".
std::string status_text(int status);

}  // namespace corvo::http
