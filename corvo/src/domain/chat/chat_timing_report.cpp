/*
 * Sends a turn's collected timing events and then closes its SQL log, both found through the
 * current span's trace id. A mutex-guarded flag lets one first-token report through per turn,
 * while other reports bypass it.
 */
#include "domain/chat/chat_timing_report.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "infrastructure/telemetry/sql_log.hpp"

namespace corvo::chat {

bool FirstTokenTimingFlag::try_claim() {
    std::lock_guard lock(m_);
    if (sent_) return false;
    sent_ = true;
    return true;
}

void FirstTokenTimingFlag::clear() {
    std::lock_guard lock(m_);
    sent_ = false;
}

bool FirstTokenTimingFlag::is_set() const {
    std::lock_guard lock(m_);
    return sent_;
}

boost::asio::awaitable<void> send_timing_events(FirstTokenTimingFlag& flag, bool first_token,
                                                const TimingEventsSend& send) {
    if (first_token) {
        // The claim comes before the trace lookups, so it stays taken until cleared even when no
        // record is found.
        if (!flag.try_claim()) co_return;
        CORVO_LOG_INFO("[ChatContextEntity] send first token timing events");
    }
    auto trace_id = base::current_span_trace_id();
    if (!trace_id) co_return;
    auto record = telemetry::timing_record_of(telemetry::timing_events_key(*trace_id, telemetry::TimingKind::chat));
    if (!record) co_return;
    auto sending = send(std::move(*record));
    co_await std::move(sending);
    // Runs after the send has completed, and is skipped by the early returns above.
    telemetry::finish_sql_log_collection(*trace_id);
}

}  // namespace corvo::chat
