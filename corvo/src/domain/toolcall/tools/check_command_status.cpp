#include "domain/toolcall/tools/check_command_status.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/command_status.hpp"
#include "domain/toolcall/tools/command_tools.hpp"
#include "domain/toolcall/tools/run_command.hpp"
#include "infrastructure/context/context_store.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

std::uint64_t output_limit_of(const model::CustomModel* m) {
    if (!m) return 2000;
    return model::extra_setting(*m, &model::ModelExtraConfigPart1::run_command_output_char_count).value_or(2000);
}

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> CheckCommandStatusTool::call(SharedToolcallContext context,
                                                                                           std::string, bj::value params) {
    auto p = deserialize_tool_params<CheckCommandStatusParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const chat::AgentContext& request = context->request_context();
    const std::string id = p->command_id.value_or("");
    if (p->wait_ms_before_check && *p->wait_ms_before_check > 0) {
        auto wait = std::min<std::uint64_t>(*p->wait_ms_before_check, check_command_status_max_wait.count());
        co_await clock_->sleep(std::chrono::milliseconds(wait));
    }
    ide_command::CheckCommandStatusParams ask;
    ask.command_id = id;
    ask.output_character_count = p->output_character_count;
    ask.output_priority = p->output_priority;
    auto reply = co_await ide_command::invoke_check_run_command_status_command(request, std::move(ask));
    if (!reply)
        co_return std::unexpected(ide_failure_to_tool_error(reply.error(), "Check command(command_id=" + id + ") failed."));

    auto data = run_command_result_of(reply->data);
    update_latest_available_terminals(request, reply->data, data.terminal_id);
    if (data.std_out) {
        if (p->command_id && request.kv_store) {
            std::string cursor = reply->data.terminal_cursor.value_or("");
            std::lock_guard lock(request.kv_store->m);
            request.kv_store->values.insert_or_assign(std::string(context::command_terminal_cursor_key) + id,
                                                      bj::value(std::move(cursor)));
        }
        auto limit = std::min<std::uint64_t>(p->output_character_count, output_limit_of(context->model_handle().get()));
        data.std_out = truncate_tool_output(*data.std_out, p->skip_character_count.value_or(0), limit, p->output_priority);
    }
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data)));
}

boost::asio::awaitable<bj::value> CheckCommandStatusTool::result_json(ToolcallResult result) {
    result.data = bj::object();
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> CheckCommandStatusTool::format_result(SharedToolcallContext context, bj::value,
                                                                          ToolcallResult result) {
    co_return render_terminal_result(telemetry::drelm_context_of(context->request_context()), result.data,
                                     context->agent_type());
}

}  // namespace corvo::toolcall
