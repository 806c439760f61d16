#pragma once
// The timing report of a chat turn: when the first visible output of a turn reaches the IDE (and
// again when a new turn starts in the stream or the turn is done), the timing events collected for
// the request's trace are sent to the IDE as one chat event, and the SQL statements the database
// ran since the chat began are written as a report into the manager's log folder (when SQL logging
// is on). The chat's SQL log collection is keyed by the request's trace id: the chat entry opens
// it with `telemetry::start_sql_log_collection(<trace id>)`.

#include "infrastructure/telemetry/timing_events.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <string>

namespace corvo::chat {

// Whether a turn's first-token report has been sent. Shared by the entity of a turn and its
// forks, so of two racing first-token reports only one sends; cleared when the next turn's
// initial notification goes out.
class FirstTokenTimingFlag {
public:
    // True for the one caller that turns the flag on.
    bool try_claim();
    void clear();
    bool is_set() const;

private:
    mutable std::mutex m_;
    bool sent_ = false;
};

// Hands the timing-events chat event to the IDE and completes once it is handed over.
using TimingEventsSend = std::function<boost::asio::awaitable<void>(telemetry::TimingRecord record)>;

// With `first_token` set, only the first report of a turn runs. Nothing is sent (and no SQL
// report written) outside a trace span or when the trace has no chat timing record; the record
// stays in the table. Never fails.
boost::asio::awaitable<void> send_timing_events(FirstTokenTimingFlag& flag, bool first_token,
                                                const TimingEventsSend& send);

}  // namespace corvo::chat
