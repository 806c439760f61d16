/*
 * Connects a chat to the SQL log collector. Starting hands the collector a reader that asks the
 * IDE for the switch, and the report closure ends the collection opened under the same trace id.
 */
#include "domain/chat/chat_sql_log.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "infrastructure/dal/sql_log.hpp"

namespace corvo::chat {

namespace {

boost::asio::awaitable<std::expected<bool, std::string>> ask_sql_log_switch(AgentContext context) {
    auto ask = ide_command::fetch_sql_log_enable(context);
    auto answer = co_await std::move(ask);
    if (!answer) co_return std::unexpected(answer.error().display());
    co_return *answer;
}

}  // namespace

boost::asio::awaitable<void> start_chat_sql_log(AgentContext context, std::string trace_id) {
    dal::SqlLogConfigReader reader = [context](std::string, std::chrono::milliseconds) {
        // The context goes in by value, so the awaitable does not depend on the lambda that made
        // it.
        return ask_sql_log_switch(context);
    };
    co_await dal::start_sql_log_collection(std::move(trace_id), std::move(reader));
}

std::function<void()> chat_sql_log_report(std::string trace_id) {
    return [trace_id = std::move(trace_id)] { dal::finish_sql_log_collection(trace_id); };
}

}  // namespace corvo::chat
