#include "domain/toolcall/tools/send_to_command.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/base_util.hpp"
#include "domain/toolcall/tools/command_status.hpp"
#include "domain/toolcall/tools/ide_tool_error.hpp"
#include "infrastructure/context/context_store.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::SendToCommandParams);

namespace corvo::toolcall {

namespace bj = boost::json;

namespace {

constexpr std::uint64_t output_chars = 2000;

std::optional<std::string> read_shared_text(const chat::AgentContext& context, const std::string& key) {
    if (!context.kv_store) return std::nullopt;
    std::lock_guard lock(context.kv_store->m);
    auto it = context.kv_store->values.find(key);
    if (it == context.kv_store->values.end()) return std::nullopt;
    if (const auto* s = it->second.if_string()) return std::string(*s);
    if (it->second.is_null()) return std::nullopt;
    return bj::serialize(it->second);
}

void write_shared_text(const chat::AgentContext& context, std::string key, std::string value) {
    if (!context.kv_store) return;
    std::lock_guard lock(context.kv_store->m);
    context.kv_store->values.insert_or_assign(std::move(key), bj::value(std::move(value)));
}

}  // namespace

std::chrono::milliseconds send_to_command_wait(std::optional<std::uint64_t> asked) {
    std::uint64_t bound = base::env_u64(base::read_env(base::env::send_to_command_max_wait_ms).value)
                              .value_or(send_to_command_default_max_wait_ms);
    std::uint64_t wait = asked.value_or(send_to_command_default_wait_ms);
    if (wait > bound) {
        CORVO_LOG_WARN("[SendToCommand] wait_ms_after_send {} is held to {} ms", wait, bound);
        wait = bound;
    }
    return base::wait_of_ms(wait);
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> SendToCommandTool::call(SharedToolcallContext context,
                                                                                        std::string, bj::value params) {
    auto p = deserialize_tool_params<SendToCommandParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    const std::string command_id = p->command_id.value_or("");
    const auto wait = send_to_command_wait(p->wait_ms_after_send);
    const auto& request = context->request_context();
    const std::string cursor_key = std::string(context::command_terminal_cursor_key) + command_id;

    ide_command::SendToCommandParams send;
    send.command_id = command_id;
    send.text = std::move(p->text);
    send.last_terminal_cursor = read_shared_text(request, cursor_key);
    auto sent = co_await ide_command::send_to_command(request, std::move(send));
    if (!sent)
        co_return std::unexpected(ide_error_to_toolcall_error(
            "Send text to running command(command_id=" + command_id + ") failed.", sent.error()));
    std::string send_status = *sent ? (*sent)->status : std::string();

    if (wait.count() > 0) co_await clock_->sleep(wait);

    ide_command::CheckCommandStatusParams ask;
    ask.command_id = command_id;
    ask.output_character_count = output_chars;
    ask.output_priority = "bottom";
    auto checked = co_await ide_command::invoke_check_run_command_status_command(request, std::move(ask));
    if (!checked)
        co_return std::unexpected(
            ide_error_to_toolcall_error("Check command(command_id=" + command_id + ") failed.", checked.error()));

    auto data = run_command_result_of(checked->data);
    if (data.std_out) {
        write_shared_text(request, cursor_key, checked->data.terminal_cursor.value_or(""));
        data.std_out = truncate_tool_output(*data.std_out, 0, output_chars, "bottom");
    }
    data.send_to_command_status = std::move(send_status);
    auto result = make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data));
    co_return toolcall_result_json(result);
}

}  // namespace corvo::toolcall
