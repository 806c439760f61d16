#pragma once
// How much of a reply the clients hold: a JSON reply's decoded body, one line or one event of an
// event stream, the part of an error body kept as the error's text, and the whole body of a short
// service reply. Each comes from its
// setting, read at each call.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvo::http {

struct BodyLimits {
    std::size_t json_body = 64u << 20;   // CORVO_HTTP_MAX_JSON_BODY_BYTES
    std::size_t event_line = 16u << 20;  // CORVO_HTTP_MAX_EVENT_LINE_BYTES
    std::size_t error_body = 64u << 10;  // CORVO_HTTP_MAX_ERROR_BODY_BYTES
    std::size_t reply_body = 64u << 10;  // CORVO_HTTP_MAX_REPLY_BODY_BYTES
    // The settings, each unset, unreadable or 0 one at its default.
    static BodyLimits from_settings();
};

// "response body exceeds the limit of <limit> bytes"
std::string body_limit_text(std::size_t limit);

// An error body as text: the first `limit` bytes are kept, the rest is counted and dropped.
class ErrorBodyText {
public:
    explicit ErrorBodyText(std::size_t limit) : limit_(limit) {}
    void add(std::string_view bytes);
    bool cut() const { return dropped_ > 0; }
    // The kept bytes; when the body was longer they end on a whole UTF-8 character and a note of
    // the cut follows.
    std::string text() const;

private:
    std::size_t limit_;
    std::string kept_;
    std::size_t dropped_ = 0;
};

}  // namespace corvo::http
