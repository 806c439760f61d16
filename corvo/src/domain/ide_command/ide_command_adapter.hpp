#pragma once
// The one way to ask the IDE to act: an IDE command sent as "execute_command" over the host IPC
// connection of the request's session, bounded by a time-out, its reply payload read into the
// caller's record. Every call writes its log lines and reports "kesto_ai_command_execute".

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace corvo::ide_command {

inline constexpr std::uint64_t default_command_timeout_ms = 10000;
// The executor named in the telemetry of every command call.
inline constexpr std::string_view command_execution_type = "corvo_server";

// Reads the payload text into the caller's record; the reader's message on failure.
using PayloadReader = std::function<std::optional<std::string>(std::string_view payload)>;

// The untyped call: `args_text` is the compact JSON text of the arguments (absent: the request
// carries none); `read` receives the payload text of a reply that has one.
boost::asio::awaitable<std::expected<void, IdeCommandInvokeError>> invoke_command_text(
    chat::AgentContext context, std::string command_id, std::optional<std::string> args_text,
    std::optional<std::uint64_t> timeout_ms, std::optional<bool> disable_log, PayloadReader read);

struct NoArgs {};

// A typed call: `args` is written as compact JSON (a JSON value, `NoData` for a field-less marker,
// or a record), the payload is read as `Reply` by the strict text reader. 10000 ms when no
// time-out is given; `disable_log` true leaves out the completion line.
template <class Reply, class Args = NoArgs>
boost::asio::awaitable<std::expected<Reply, IdeCommandInvokeError>> invoke_command(
    chat::AgentContext context, std::string command_id, std::optional<std::type_identity_t<Args>> args = std::nullopt,
    std::optional<std::uint64_t> timeout_ms = std::nullopt, std::optional<bool> disable_log = std::nullopt) {
    std::optional<std::string> args_text;
    if constexpr (!std::is_same_v<Args, NoArgs>) {
        if (args) args_text = json::to_text(json::encode(*args));
    }
    std::optional<Reply> reply;
    PayloadReader read = [&reply](std::string_view payload) -> std::optional<std::string> {
        auto r = json::from_text<Reply>(payload);
        if (!r) return std::move(r.error().message);
        reply.emplace(std::move(*r));
        return std::nullopt;
    };
    auto outcome = co_await invoke_command_text(std::move(context), std::move(command_id), std::move(args_text), timeout_ms,
                                                disable_log, std::move(read));
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return std::move(*reply);
}

}  // namespace corvo::ide_command
