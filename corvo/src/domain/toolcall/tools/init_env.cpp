/*
 * Runs one environment installation through the IDE and turns its outcome into text for the model.
 * call starts the installation, takes the returned id and polls the status with it, one second
 * apart, until the IDE reports success or failure or the wait limit is reached. A success stores
 * the whole status response as the result data, and format_result later decodes that same data to
 * name the environment and its commands. Time is read and slept only through clock_, so the pace
 * of the loop depends on the clock given to the constructor.
 */
#include "domain/toolcall/tools/init_env.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/ide_tool_error.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::InitEnvParams);

namespace corvo::toolcall {

namespace bj = boost::json;
using ide_command::InitEnvStatus;
using namespace std::chrono_literals;

std::chrono::milliseconds init_env_max_wait() {
    // The default also applies when env_u64 yields no number from the variable.
    auto ms = base::env_u64(base::read_env(base::env::init_env_max_wait_ms).value).value_or(init_env_default_max_wait_ms);
    return base::wait_of_ms(ms);
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> InitEnvTool::call(SharedToolcallContext context,
                                                                                  std::string, bj::value params) {
    auto p = deserialize_tool_params<InitEnvParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const std::string version = p->version.value_or("lts");
    const std::string names = "env_name: " + p->name + ", env_version: " + version;
    const auto& request = context->request_context();

    bj::value start_args = bj::object{{"name", p->name}};
    auto started = co_await ide_command::initialize_runtime_environment_command(request, std::move(start_args));
    if (!started) co_return std::unexpected(ide_error_to_toolcall_error("Init env failed. " + names, started.error()));
    const std::string id = started->initialization_id;
    // Each status check is keyed by this id, so without one there is nothing to poll.
    if (id.empty())
        co_return std::unexpected(
            ToolcallError::unexpect("InitEnvFailed", "Init env failed, no initialization id was given. " + names));

    const auto limit = init_env_max_wait();
    const auto begun = clock_->now();
    for (;;) {
        // Built anew on every round because the command call below takes the arguments by move.
        bj::value check_args = bj::object{{"initializationId", id}};
        auto status = co_await ide_command::check_runtime_env_status_command(request, std::move(check_args));
        if (!status)
            co_return std::unexpected(
                ide_error_to_toolcall_error("Call check init env status failed. " + names, status.error()));
        switch (status->status) {
            case InitEnvStatus::Failed:
                co_return std::unexpected(ToolcallError::unexpect("InitEnvFailed", "Init env failed. " + names));
            case InitEnvStatus::Success:
                // A success without environment details is turned into an error, so a successful
                // result carries the environment that format_result prints.
                if (!status->environment)
                    co_return std::unexpected(
                        ToolcallError::system("Init env failed, response environment info is null, " + names));
                co_return toolcall_result_json(
                    make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(*status)));
            // This break leaves only the switch; control goes on to the time check and then to the
            // next round.
            case InitEnvStatus::Initializing: break;
        }
        // Stops when the next one-second sleep would end past the limit. With 600000 ms, 599000
        // elapsed gives exactly 600000 and polls once more, while 599001 gives up. As the check
        // follows the status request, even a limit of 0 gets one request.
        if (clock_->now() - begun + 1000ms > limit) {
            CORVO_LOG_WARN("[InitEnv] installation {} still initializing after {} ms", id, limit.count());
            co_return std::unexpected(ToolcallError::unexpect(
                "InitEnvTimeout", "Init env timed out after " + std::to_string(limit.count()) + " ms. " + names));
        }
        co_await clock_->sleep(1000ms);
    }
}

boost::asio::awaitable<std::string> InitEnvTool::format_result(SharedToolcallContext, bj::value,
                                                               ToolcallResult result) {
    if (result.status != ToolcallStatus::success)
        co_return "The tool run failed. You can try to use run_command to install the environment";
    auto data = json::from_value<ide_command::CheckInitEnvStatusResponse>(result.data);
    // Data that can't be decoded still belongs to a successful run, so the reply stays positive
    // and only leaves out the details.
    if (!data || !data->environment) co_return "The env is activated.";
    std::string text = "The env " + data->environment->name + "@" + data->environment->version +
                       " is activated, available commands: ";
    // Puts the separator before every name but the first: node and npm become "node, npm".
    bool first = true;
    for (const auto& b : data->environment->binaries) {
        if (!first) text += ", ";
        first = false;
        text += b.name;
    }
    co_return text;
}

}  // namespace corvo::toolcall
