#pragma once
// How much of a reply the clients hold: a JSON reply's decoded body, one line or one event of an
// event stream, the part of an error body kept as the error's text, and the whole body of a short
// service reply. Each comes from its setting, read at each call. Whatever their number, the calls
// in flight together hold no more than the JSON body bound (BodyBudget).

#include <atomic>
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

// The decoded body bytes that the calls in flight hold together (whole bodies read, event-stream
// lines and events being built), so that many calls at once hold about one bound, not one each.
class BodyBudget {
public:
    // Bytes held now by all shares.
    std::size_t held() const { return held_.load(std::memory_order_relaxed); }
    // The most they held at once since the last call; the count then starts afresh from now.
    std::size_t take_peak() { return peak_.exchange(held(), std::memory_order_relaxed); }

    // One call's part, given back when the share ends.
    class Share {
    public:
        // `capacity`: the most all shares may hold together once this one grows; by default the
        // JSON body bound of the settings, read now.
        explicit Share(BodyBudget& budget, std::size_t capacity = BodyLimits::from_settings().json_body)
            : budget_(&budget), capacity_(capacity) {}
        Share(Share&& other) noexcept;
        Share& operator=(Share&& other) noexcept;
        ~Share();

        // The call now holds `bytes`: false, and nothing changed, when that would take the
        // shares together past the capacity. Shrinking always succeeds.
        bool hold(std::size_t bytes);
        std::size_t held() const { return held_; }
        std::size_t capacity() const { return capacity_; }

    private:
        BodyBudget* budget_;
        std::size_t capacity_;
        std::size_t held_ = 0;
    };

private:
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> peak_{0};
};

// The process's one budget.
BodyBudget& decoded_body_budget();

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
