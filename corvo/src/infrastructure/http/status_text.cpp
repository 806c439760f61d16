/*
 * Turns a numeric HTTP status into readable text. A fixed table maps codes to phrases; status_text
 * looks its code up there through reason_phrase and puts the number in front, with a stand-by text
 * for codes the table lacks.
 */
#include "infrastructure/http/status_text.hpp"

#include <fmt/format.h>

#include <utility>

namespace corvo::http {

std::string_view reason_phrase(int status) {
    // Static storage and string literals keep the returned views valid after the call, so callers
    // may hold them without copying.
    static constexpr std::pair<int, std::string_view> reasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {200, "OK"}, {201, "Created"},
        {202, "Accepted"}, {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"},
        {206, "Partial Content"}, {207, "Multi-Status"}, {208, "Already Reported"}, {226, "IM Used"},
        {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
        {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
        {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
        {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
        {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
        {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
        {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
        {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
        {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // A linear scan, so the table's order does not affect the result; each code appears once, and
    // a new entry should keep it that way.
    for (const auto& [code, reason] : reasons)
        if (code == status) return reason;
    // An empty view means the code is not listed, as with 306 or 599; no entry has an empty
    // phrase, so the two cases cannot be confused.
    return {};
}

std::string status_text(int status) {
    const std::string_view reason = reason_phrase(status);
    // The number is printed in either case: 306 finds no phrase and becomes 306 followed by the
    // unknown-code text.
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

}  // namespace corvo::http
