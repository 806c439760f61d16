#include "domain/ide_command/ide_command_adapter.hpp"

#include "infrastructure/adapter/ide_command/command_log_text.hpp"
#include "infrastructure/adapter/ide_command/execute_command_records.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/towel/out.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/duration_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/trace.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace corvo::ide_command {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::int64_t delivery_failure_code = -32001;

using base::duration_text;

// The request's debug form with its arguments masked and cut: they may carry the user's keys.
std::string request_debug(const ExecuteCommandRequest& request) {
    ExecuteCommandRequest shown = request;
    if (shown.args)
        for (auto& a : *shown.args) a = loggable_json_text(a);
    return json::debug_form(shown);
}

std::string optional_debug(const std::optional<IdeCommandInvokeError>& e) {
    return e ? "Some(" + e->debug() + ")" : std::string("None");
}

// The error object zuka_ipc_send resolves to when it could not deliver the packet.
std::optional<std::string> delivery_failure(const bj::value& reply) {
    const auto* o = reply.if_object();
    if (!o || o->contains("base_resp")) return std::nullopt;
    const auto* code = o->if_contains("code");
    const auto* message = o->if_contains("message");
    if (!code || !code->is_int64() || code->get_int64() != delivery_failure_code) return std::nullopt;
    if (!message || !message->is_string() || message->get_string() != "zuka_ipc_send error") return std::nullopt;
    std::string text = "zuka_ipc_send error";
    if (const auto* detail = o->if_contains("detail"); detail && detail->is_string())
        text += ": " + std::string(detail->get_string());
    return text;
}

void report_command_event(const chat::AgentContext& context, const telemetry::DrelmTimer& timer,
                          std::string_view command_id, const std::optional<IdeCommandInvokeError>& error) {
    bj::object payload;
    payload["error_msg"] = error ? bj::value(error->display()) : bj::value(nullptr);
    payload["status"] = error ? "Failed" : "Success";
    payload["command"] = command_id;
    payload["execution_type"] = command_execution_type;
    bj::object metrics;
    metrics["cost_time"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - timer.start).count();
    const auto drelm_context = telemetry::drelm_context_of(context);
    telemetry::end_drelm_event_with_metrics(timer, nullptr, "kesto_ai_command_execute", std::move(payload),
                                            std::move(metrics), &drelm_context);
}

struct Sent {
    std::optional<bj::value> reply;  // absent: the time-out passed first
};

asio::awaitable<Sent> send_with_timeout(std::string channel_id, std::string session_id, std::string packet,
                                        std::chrono::milliseconds timeout) {
    auto send = towel::zuka_ipc_send(channel_id, session_id, packet);
    auto outcome = co_await base::within(timeout, std::move(send));
    if (!outcome) co_return Sent{};
    co_return Sent{std::move(*outcome)};
}

}  // namespace

asio::awaitable<std::expected<void, IdeCommandInvokeError>> invoke_command_text(
    chat::AgentContext context, std::string command_id, std::optional<std::string> args_text,
    std::optional<std::uint64_t> timeout_ms, std::optional<bool> disable_log, PayloadReader read) {
    auto started = std::chrono::steady_clock::now();
    telemetry::DrelmTimer timer{started};
    base::Span span("invoke");
    span.record("command_id", command_id);
    if (timeout_ms) span.record("timeout_ms", std::to_string(*timeout_ms));
    if (disable_log) span.record("disable_log", *disable_log ? "true" : "false");
    bool quiet = disable_log.value_or(false);

    std::uint64_t effective_timeout = timeout_ms.value_or(default_command_timeout_ms);
    ExecuteCommandRequest request;
    request.session_id = context.connect_session_id;
    request.command_id = command_id;
    if (args_text) request.args = std::vector<std::string>{std::move(*args_text)};
    // the IDE reads the time-out as a signed number; a larger one means "no limit" to both sides
    request.timeout_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(effective_timeout, INT64_MAX));
    if (base::logger().should_log(spdlog::level::debug))
        CORVO_LOG_DEBUG("[IDECommandAdapter] IDE Command Request {}", request_debug(request));

    std::string channel_id = base::uuid_v4();
    zuka::rpc::Packet packet{zuka::rpc::PacketType::request, channel_id, context.connect_session_id,
                             json::encode(request)};
    std::string packet_text = json::to_text(json::encode(packet));

    // The time-out also bounds the wait here; an unrepresentable one waits as long as a timer can.
    auto wait = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(effective_timeout, std::uint64_t(INT64_MAX / 1'000'000))));
    auto sent = co_await send_with_timeout(channel_id, context.connect_session_id, std::move(packet_text), wait);

    std::optional<IdeCommandInvokeError> exchange_error;
    std::optional<ExecuteCommandResponse> response;
    if (!sent.reply) {
        exchange_error = IdeCommandInvokeError::rpc("IDE Command timeout: Elapsed(())");
    } else if (auto failure = delivery_failure(*sent.reply)) {
        exchange_error = IdeCommandInvokeError::rpc(std::move(*failure));
    } else {
        auto decoded = json::from_value<ExecuteCommandResponse>(*sent.reply);
        if (!decoded)
            exchange_error = IdeCommandInvokeError::parse("parse ExecuteCommandResponse failed. " +
                                                          decoded.error().message +
                                                          ", response: " + loggable_json(*sent.reply));
        else
            response = std::move(*decoded);
    }

    if (!quiet) {
        CORVO_LOG_INFO("[IDECommandAdapter] Command ID: {}, Execution Time: {}, session_id: {}, channel_id: {}, error: {}",
                       command_id, duration_text(std::chrono::steady_clock::now() - started),
                       context.connect_session_id, "Some(" + json::debug_quoted(channel_id) + ")",
                       optional_debug(exchange_error));
    }

    std::optional<IdeCommandInvokeError> error = std::move(exchange_error);
    if (response) {
        const auto& results = response->results;
        if (!results) {
            error = IdeCommandInvokeError::no_payload();
        } else if (results->error) {
            error = IdeCommandInvokeError::payload(*results->error);
        } else if (!results->payload) {
            error = IdeCommandInvokeError::no_payload();
        } else {
            if (base::logger().should_log(spdlog::level::debug))
                CORVO_LOG_DEBUG("[IDECommandAdapter] IDE Command {} finished: {}", command_id,
                                loggable_json_text(*results->payload));
            if (auto message = read(*results->payload)) error = IdeCommandInvokeError::parse(std::move(*message));
        }
    }

    report_command_event(context, timer, command_id, error);
    if (error) co_return std::unexpected(std::move(*error));
    co_return std::expected<void, IdeCommandInvokeError>{};
}

}  // namespace corvo::ide_command
