#pragma once
// Server-sent events: one event, and the splitter that turns the bytes of a response body into
// events as they arrive (lines end in LF, CRLF or CR; "data" lines join with LF; comments and
// unknown fields are skipped; an event is complete at a blank line once it has any field). A
// splitter may be given the most bytes it holds for one line and for one event's data: input past
// that is refused, and the splitter stays refused.

#include "infrastructure/http/body_limits.hpp"

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::http {

struct SseEvent {
    std::string event;
    std::string data;
    std::string id;
    std::optional<std::chrono::milliseconds> retry;
    bool operator==(const SseEvent&) const = default;
};

class SseParser {
public:
    explicit SseParser(std::size_t max_bytes = std::numeric_limits<std::size_t>::max()) : max_bytes_(max_bytes) {}
    // The bytes held back also count in `budget`, with the calls' other decoded bodies; when they
    // do not fit there the splitter is refused as past its bound.
    SseParser(std::size_t max_bytes, BodyBudget& budget) : share_(std::in_place, budget), max_bytes_(max_bytes) {}

    // Splits the bytes; complete events queue up for next().
    void feed(std::string_view bytes);
    // Splits the bytes up to the end of the first event they complete and says how many it took;
    // the rest is for a later call. A reader that takes each event before splitting on holds one
    // event at a time.
    std::size_t feed_some(std::string_view bytes);
    // Puts the next complete event in `out` and says whether there was one. The event's data
    // trades buffers with the data `out` held, so a reader that keeps one event from call to call
    // reuses the same memory for every event.
    bool next(SseEvent& out);
    // Puts every complete event in the first slots of `out`, trading buffers as next() does, and
    // says how many. `out` grows when it has too few slots and never shrinks, so a reader that
    // keeps it reuses the same memory; the budget share is counted once for them all.
    std::size_t next_all(std::vector<SseEvent>& out);
    bool has_event() const { return head_ < done_; }
    // The event next() gives next, if one is complete.
    const SseEvent* peek() const { return head_ < done_ ? &events_[head_] : nullptr; }
    // Bytes held back: a line without its end, and the fields of an event without its blank line.
    // A reader that does not call finish() drops them when the body ends.
    bool has_partial() const { return !carry_.empty() || seen_field_; }
    // The body has ended: a line without its end counts as ended, and an event without its blank
    // line as complete. Feeding after this starts afresh.
    void finish();
    // A line or an event's data went past the bound: what was held is dropped and further input
    // is ignored. The events completed before it can still be taken.
    bool exceeded() const { return exceeded_; }
    std::size_t max_bytes() const { return max_bytes_; }

private:
    std::size_t split(std::string_view bytes, bool one_event);
    std::size_t held_bytes() const;
    void account();
    void line(std::string_view text);
    void field(std::string_view name, std::string_view value);
    void dispatch();
    void refuse();

    SseEvent& open();
    static void hand_out(SseEvent& slot, SseEvent& out);
    void rewind();

    // Events built in place in reused slots: [head_, done_) are complete, one at done_ is being
    // built when used_ is past done_, those before head_ were handed out.
    std::vector<SseEvent> events_;
    std::size_t head_ = 0;
    std::size_t done_ = 0;
    std::size_t used_ = 0;
    std::string carry_;       // an unfinished line
    bool skip_lf_ = false;    // the last byte was a CR: an LF right after it ends nothing more
    bool bom_checked_ = false;
    bool seen_field_ = false;
    bool has_data_ = false;
    bool exceeded_ = false;
    bool accounted_ = false;  // the share holds held_bytes() as they are now
    std::optional<BodyBudget::Share> share_;
    std::size_t max_bytes_;
};

}  // namespace corvo::http
