#include "domain/toolcall/tools/command_tools.hpp"

#include "domain/ide_command/tool_command.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

struct UnknownToolParam {
    std::string intent;
    std::string content;
};
CORVO_JSON_RECORD(UnknownToolParam, (), (intent, content))

bool is_fix_json_param(const bj::value& params) {
    if (const auto* a = params.if_array(); a && a->size() != 2) return false;
    auto r = json::from_value<UnknownToolParam>(params);
    return r && r->intent == "FixJsonNextRound";
}

// One diagnostics location, read from {uri, range} or [uri, range]; the range's four members are
// unsigned, from an object or an array of four numbers.
std::optional<DiagnosticsLocation> read_location(const bj::value& v) {
    const bj::value* uri = nullptr;
    const bj::value* range = nullptr;
    if (const auto* o = v.if_object()) {
        uri = o->if_contains("uri");
        range = o->if_contains("range");
    } else if (const auto* a = v.if_array()) {
        if (a->size() != 2) return std::nullopt;
        uri = &(*a)[0];
        range = &(*a)[1];
    } else {
        return std::nullopt;
    }
    if (!uri || !uri->is_string()) return std::nullopt;
    DiagnosticsLocation loc;
    loc.uri = std::string(uri->get_string());
    if (!range || range->is_null()) return loc;
    static constexpr std::string_view keys[] = {"startLineNumber", "startColumn", "endLineNumber", "endColumn"};
    std::uint64_t values[4] = {};
    for (int i = 0; i < 4; ++i) {
        const bj::value* n = nullptr;
        if (const auto* o = range->if_object()) n = o->if_contains(keys[i]);
        else if (const auto* a = range->if_array(); a && a->size() == 4) n = &(*a)[static_cast<std::size_t>(i)];
        if (!n) return std::nullopt;
        if (n->is_uint64()) values[i] = n->get_uint64();
        else if (n->is_int64() && n->get_int64() >= 0) values[i] = static_cast<std::uint64_t>(n->get_int64());
        else return std::nullopt;
    }
    framework::tool::EditorRange r;
    r.start_line_number = static_cast<std::uint32_t>(values[0]);
    r.start_column = static_cast<std::uint32_t>(values[1]);
    r.end_line_number = static_cast<std::uint32_t>(values[2]);
    r.end_column = static_cast<std::uint32_t>(values[3]);
    loc.range = r;
    return loc;
}

}  // namespace

std::string ide_error_code_name(const ide_command::IdeCommandError& error) {
    using K = ide_command::IdeCommandError::Kind;
    if (error.kind == K::Unknown) return "Unknown_" + std::to_string(error.code);
    if (error.kind == K::IDECommandError) return "IDECommandError_" + error.name;
    return std::string(error.kind_name());
}

ToolcallError ide_failure_to_tool_error(const ide_command::IdeCommandError& error, std::string context) {
    return ToolcallError::command(ide_error_code_name(error), std::move(context) + ", the err is: " + error.display());
}

std::string not_found_feedback_text(std::string_view tool_name) {
    return "Tool's name " + std::string(tool_name) +
           " is not available in given tool list. Can model try again with the right toolcall? Or use tool to finish "
           "this conversation.";
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> UnknownTool::call(SharedToolcallContext context,
                                                                                  std::string, bj::value params) {
    std::string text;
    if (is_fix_json_param(params)) {
        text = std::string(json_feedback_text);
    } else {
        std::string name;
        if (context) {
            std::lock_guard lock(context->state->mutex);
            name = context->state->tool_name.value_or("");
        }
        text = name.empty() ? std::string(empty_name_feedback_text) : not_found_feedback_text(name);
    }
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::failed, std::move(text), bj::object{}));
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> StopCommandTool::call(SharedToolcallContext context,
                                                                                      std::string, bj::value params) {
    auto p = deserialize_tool_params<StopCommandParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    ide_command::KillCommandParams kill;
    kill.command_id = p->command_id;
    auto reply = co_await ide_command::invoke_kill_terminal_running_command(context->request_context(), std::move(kill),
                                                                             ide_command::default_command_timeout_ms);
    ToolcallResult result;
    if (reply) {
        result = make_toolcall_result(ToolcallStatus::success);
    } else if (reply.error().kind == ide_command::IdeCommandError::Kind::IDECommandError) {
        co_return std::unexpected(
            ide_failure_to_tool_error(reply.error(), "Stop command(command_id=" + p->command_id + ") failed."));
    } else {
        result = make_toolcall_result(ToolcallStatus::failed, reply.error().display());
    }
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> DiagnosticsAfterFinishTool::call(
    SharedToolcallContext context, std::string, bj::value params) {
    std::vector<DiagnosticsLocation> locations;
    if (const auto* a = params.if_array()) {
        for (const auto& e : *a) {
            auto loc = read_location(e);
            if (!loc) {
                locations.clear();
                break;
            }
            locations.push_back(std::move(*loc));
        }
    }
    auto found = co_await context->diagnostic_service()->diagnostics_of_files(context->request_context(),
                                                                             std::move(locations), 8);
    bj::array data;
    if (found)
        for (const auto& entry : *found) data.push_back(json::encode(entry.second));
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, std::move(data)));
}

}  // namespace corvo::toolcall
