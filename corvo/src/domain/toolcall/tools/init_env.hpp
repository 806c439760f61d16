#pragma once
// `init_env`: asks the IDE to install and activate a language runtime, follows the installation
// until the IDE reports its end, and tells the model which commands the runtime provides.

#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/tools/run_command.hpp"

#include "corvo/base/json_codec.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace corvo::toolcall {

struct InitEnvParams {
    std::string name;
    std::optional<std::string> version;
};
CORVO_JSON_RECORD(InitEnvParams, (), (name, version))

inline constexpr std::uint64_t init_env_default_max_wait_ms = 600000;

// How long an installation is followed (CORVO_INIT_ENV_MAX_WAIT_MS, 600000 by default).
std::chrono::milliseconds init_env_max_wait();

class InitEnvTool final : public BaseTool {
public:
    explicit InitEnvTool(ToolDefinition definition, std::shared_ptr<RunCommandClock> clock = steady_run_command_clock())
        : BaseTool(std::move(definition)), clock_(std::move(clock)) {}

    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;

private:
    std::shared_ptr<RunCommandClock> clock_;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::InitEnvParams);
