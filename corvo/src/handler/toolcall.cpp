#include "handler/toolcall.hpp"

#include "corvo/base/log.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/toolcall/tool_run.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "handler/chat/test_toolcall.hpp"
#include "handler/status.hpp"
#include "handler/validate.hpp"

namespace corvo::handler::detail_toolcall {

struct ToolcallCheckResultArgs {
    std::string toolcall_id;
};
CORVO_JSON_RECORD(ToolcallCheckResultArgs, (), (toolcall_id))

inline void corvo_validate_fields(const ToolcallCheckResultArgs& a, FieldErrors& errors) {
    check_length_min(errors, "toolcall_id", a.toolcall_id, 1);
}

}  // namespace corvo::handler::detail_toolcall

namespace corvo::handler {

namespace {

using detail_toolcall::ToolcallCheckResultArgs;

boost::asio::awaitable<void> check_result(Request request, BaseHandler& base, chat::AgentContext context) {
    auto args = validate_dto<ToolcallCheckResultArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto service = base.service<toolcall::ToolcallService>();
    auto outcome = co_await service->check_result(context, std::move(args->toolcall_id));
    bj::object data{{"status", toolcall::toolcall_status_text(outcome.status)}};
    (void)co_await base.send_success(data);
}

boost::asio::awaitable<void> run_test_toolcall(Request request, BaseHandler& base,
                                               chat::AgentContext context,
                                               std::vector<std::string> legacy_tools) {
    auto outcome = co_await test_toolcall(base, context, request.data);
    auto* call = std::get_if<toolcall::LegacyToolCall>(&outcome);
    if (!call) co_return;
    auto service = base.service<toolcall::ToolcallService>();
    std::vector<toolcall::ToolName> names;
    for (const auto& n : legacy_tools) names.push_back(toolcall::parse_tool_name(n));
    auto collection = service->get_tool_collect(std::move(names));
    if (!collection || !collection->service) {
        std::string text = collection ? "the tool-call service cannot run tools" : collection.error().display();
        auto error = new_status(1000000, std::move(text));
        (void)co_await base.send_error(std::move(error));
        co_return;
    }
    // Outside a turn the request carries no agent run: the test run's record names none.
    std::string agent_run_id = context.agent_run_id.value_or("");
    toolcall::RunToolInput input;
    input.collect = std::move(*collection);
    input.request = std::make_shared<const chat::AgentContext>(context);
    input.tool_name = call->name;
    input.toolcall_id = call->toolcall_id;
    input.caller_text = agent_run_id;
    input.run_argument = call->thought;
    input.params = std::move(call->params);
    input.model = std::make_shared<const model::CustomModel>(call->custom_model.value_or(chat::default_model_info()));
    input.map = std::make_shared<toolcall::ToolcallMap>();
    auto entity = co_await toolcall::run_tool(std::move(input));
    const bj::value reply = json::encode(toolcall::toolcall_record_of(entity, std::move(agent_run_id)));
    (void)co_await base.send_success(reply);
}

}  // namespace

boost::asio::awaitable<void> toolcall_router(Request request, std::shared_ptr<BaseHandler> base,
                                             std::shared_ptr<const chat::AgentContext> context) {
    CORVO_LOG_DEBUG("[ToolcallHandler] start toolcall handler {}", json::debug_form(request));
    const std::vector<std::string> legacy_tools{
        "delete_file",          "view_files",       "file_search",          "edit_file_update",
        "edit_file_update_fc",  "view_folder",      "open_preview",         "open_project",
        "write_to_file",        "search_by_keyword", "search_by_regex",     "edit_file_fast_apply",
        "edit_file_rename",     "edit_file_search_replace", "run_command",  "check_command_status",
        "run_mcp",
    };
    if (request.method == "check_result") {
        co_await check_result(request, *base, *context);
        co_return;
    }
    if (request.method == "test_toolcall") {
        co_await run_test_toolcall(request, *base, *context, legacy_tools);
        co_return;
    }
    CORVO_LOG_ERROR("[ToolcallHandler] unknown method: {}", request.method);
    auto error = new_status(1010003, "unknown method " + request.method);
    (void)co_await base->send_error(std::move(error));
}

}  // namespace corvo::handler
