#include "domain/chat/chat_timing_report.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "domain/adapter/ide_command/typed_commands.hpp"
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

namespace {

boost::asio::awaitable<std::expected<bool, std::string>> ask_sql_log_switch(AgentContext context) {
    auto ask = ide_command::fetch_sql_log_enable(context);
    auto answer = co_await std::move(ask);
    if (!answer) co_return std::unexpected(answer.error().display());
    co_return *answer;
}

}  // namespace

boost::asio::awaitable<void> start_chat_sql_log(const AgentContext& context, std::string trace_id) {
    telemetry::SqlLogConfigReader reader = [context](std::string, std::chrono::milliseconds) {
        return ask_sql_log_switch(context);
    };
    co_await telemetry::start_sql_log_collection(std::move(trace_id), std::move(reader));
}

boost::asio::awaitable<void> send_timing_events(FirstTokenTimingFlag& flag, bool first_token,
                                                const TimingEventsSend& send) {
    if (first_token) {
        if (!flag.try_claim()) co_return;
        CORVO_LOG_INFO("[ChatContextEntity] send first token timing events");
    }
    auto trace_id = base::current_span_trace_id();
    if (!trace_id) co_return;
    auto record = telemetry::timing_record_of(telemetry::timing_events_key(*trace_id, telemetry::TimingKind::chat));
    if (!record) co_return;
    auto sending = send(std::move(*record));
    co_await std::move(sending);
    telemetry::finish_sql_log_collection(*trace_id);
}

}  // namespace corvo::chat
