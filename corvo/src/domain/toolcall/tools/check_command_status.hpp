#pragma once
// check_command_status: the status and newest output of a command that run_command left running.

#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/tools/run_command.hpp"

#include <chrono>

namespace corvo::toolcall {

// The longest wait a call may ask for before it checks.
inline constexpr std::chrono::milliseconds check_command_status_max_wait{60000};

class CheckCommandStatusTool final : public BaseTool {
public:
    explicit CheckCommandStatusTool(ToolDefinition definition,
                                    std::shared_ptr<RunCommandClock> clock = steady_run_command_clock())
        : BaseTool(std::move(definition)), clock_(std::move(clock)) {}
    // The wait the model asks for is held to check_command_status_max_wait (a timer of the task
    // runtime, so cancelling the call ends it).
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    // The command output is not stored: the data becomes an empty object.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;

private:
    std::shared_ptr<RunCommandClock> clock_;
};

}  // namespace corvo::toolcall
