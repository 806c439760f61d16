#pragma once
// `send_to_command`: types text into a command still running in an IDE terminal, waits a moment
// and reports the command's state and latest output. The terminal cursor of the last look at the
// output travels in the chat's shared values, so the IDE can tell what is new.

#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/tools/run_command.hpp"

#include "corvo/base/json_codec.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvo::toolcall {

struct SendToCommandParams {
    std::optional<std::string> command_id;
    std::optional<std::uint64_t> wait_ms_after_send;
    std::string text;
};
CORVO_JSON_RECORD(SendToCommandParams, (), (command_id, wait_ms_after_send, text))
constexpr json::RecordOptions corvo_json_options(const SendToCommandParams*) { return {.null_for_absent = true}; }

inline constexpr std::uint64_t send_to_command_default_wait_ms = 1000;
inline constexpr std::uint64_t send_to_command_default_max_wait_ms = 60000;

// The pause after the send: the asked wait (1000 ms when none), held to the configured bound
// (CORVO_SEND_TO_COMMAND_MAX_WAIT_MS, 60000 by default).
std::chrono::milliseconds send_to_command_wait(std::optional<std::uint64_t> asked);

class SendToCommandTool final : public BaseTool {
public:
    explicit SendToCommandTool(ToolDefinition definition,
                               std::shared_ptr<RunCommandClock> clock = steady_run_command_clock())
        : BaseTool(std::move(definition)), clock_(std::move(clock)) {}

    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;

private:
    std::shared_ptr<RunCommandClock> clock_;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::SendToCommandParams);
