#include "handler/toolcall.hpp"

#include "corvo/base/log.hpp"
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

boost::asio::awaitable<void> check_result(const Request& request, BaseHandler& base, const chat::AgentContext& context) {
    auto args = validate_dto<ToolcallCheckResultArgs>(request.data);
    if (!args) {
        (void)co_await base.send_error(std::move(args.error()));
        co_return;
    }
    auto service = base.service<toolcall::ToolcallService>();
    auto status = co_await service->check_result(context, std::move(args->toolcall_id));
    if (!status) {
        auto error = service_error_to_status(std::move(status.error()));
        (void)co_await base.send_error(std::move(error));
        co_return;
    }
    bj::object data{{"status", toolcall::toolcall_status_text(*status)}};
    (void)co_await base.send_success(data);
}

boost::asio::awaitable<void> run_test_toolcall(const Request& request, BaseHandler& base,
                                               const chat::AgentContext& context,
                                               const std::vector<std::string>& legacy_tools) {
    auto outcome = co_await test_toolcall(base, context, request.data);
    auto* call = std::get_if<toolcall::LegacyToolCall>(&outcome);
    if (!call) co_return;
    if (!context.agent_run_id) {
        auto error = new_status(1010001, "test_toolcall needs an agent run id, and the request context has none");
        (void)co_await base.send_error(std::move(error));
        co_return;
    }
    auto service = base.service<toolcall::ToolcallService>();
    auto collection = service->get_tool_collect(legacy_tools);
    std::string agent_run_id = *context.agent_run_id;
    auto run = co_await service->run_tool(std::move(collection), context, std::move(*call), std::move(agent_run_id));
    if (!run) {
        auto error = new_status(1000000, run.error().text());
        (void)co_await base.send_error(std::move(error));
        co_return;
    }
    (void)co_await base.send_success(*run);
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
