#include "handler/chat/test_toolcall.hpp"

#include "corvo/base/log.hpp"
#include "domain/agent_process_v3/common/utils/tool_sets.hpp"
#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"
#include "domain/agent_v3/tools/task_tool.hpp"
#include "domain/agent_v3/tools/tool_catalogue.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/run_policy/manual_confirm.hpp"
#include "handler/chat/test_agent.hpp"
#include "handler/request_records.hpp"
#include "handler/status.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "infrastructure/util/object_id.hpp"

// Last: its namespace would hide the records' one from headers after it.
#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"

namespace corvo::handler {

namespace {

agent_v3::V2RunTaskConfig test_run_config(const chat::AgentContext& context, const toolcall::LegacyToolCall& call);

// The context of a test run: its extension map holds a test agent as the chat context entity, so
// whatever the tool reports to the chat goes nowhere, and the call as the IDE gave it (thought and
// model), below the v3 tool services when there are.
framework::tool::ToolContext test_run_context(const chat::AgentContext& context, const toolcall::LegacyToolCall& call,
                                              const std::shared_ptr<framework::TypeRegistry>& tool_services) {
    framework::tool::ToolContext run;
    if (tool_services) run.extensions = framework::TypeRegistry::child_of(tool_services);
    run.session_id = context.chat_session_id.value_or("test_session");
    run.message_id = context.chat_session_id.value_or("test_message");

    TestAgentValues values;
    values.context = context;
    values.session_id = *run.session_id;
    values.model_info = std::make_shared<const CustomModel>(call.custom_model.value_or(chat::default_model_info()));
    values.agent_provider = test_agent_provider();
    chat::SharedChatContextEntity entity = std::make_shared<TestAgent>(std::move(values));
    run.extensions->set_global<chat::SharedChatContextEntity>(std::move(entity));
    run.extensions->set_global<toolcall::LegacyToolCall>(call);
    // What the v3 tools read of their run and call.
    run.extensions->set_global<agent_v3::V2RunTaskConfig>(test_run_config(context, call));
    agent_v3::V3ToolCallContext v3_call;
    v3_call.record.id = call.toolcall_id.value_or("");
    v3_call.record.name = call.name;
    v3_call.record.params = call.params;
    v3_call.agent_id = "builder_v3";
    run.extensions->set_global<agent_v3::V3ToolCallContext>(std::move(v3_call));
    run.tool_slot_set(call.params);
    return run;
}

agent_v3::V2RunTaskConfig test_run_config(const chat::AgentContext& context, const toolcall::LegacyToolCall& call) {
    agent_v3::V2RunTaskConfig config;
    config.task_id = "test_toolcall";
    config.agent_type = agent_v3::AgentType::builder_v3;
    auto& task = config.gen_task_context;
    task.agent_context = context;
    task.chat_session_id = context.chat_session_id.value_or("test_session");
    task.message_id = task.chat_session_id;
    task.model_info = call.custom_model.value_or(chat::default_model_info());
    return config;
}

// The Task tool of a test run: it lists no sub-agents.
agent_process_v3::ToolMade task_without_sub_agents(const agent_v3::V2RunTaskConfig& run_config,
                                                   std::shared_ptr<const framework::TypeRegistry> services) {
    const auto* item = agent_v3::tools::find_v3_tool(toolcall::ToolName::Task);
    if (!item) return std::unexpected(std::string("Task is not available in this build"));
    const std::vector<agent_v3::tools::TaskSubAgent> none;
    agent_v3::tools::ToolCreationInput input;
    input.run_config = &run_config;
    input.services = std::move(services);
    input.sub_agents = &none;
    return item->create(input);
}

}  // namespace

boost::asio::awaitable<framework::tool::ToolBox> test_tool_box(std::shared_ptr<agent_process_v3::V3ToolServices> tools,
                                                                chat::AgentContext context, model::CustomModel model) {
    if (!tools) co_return framework::tool::ToolBox();
    toolcall::LegacyToolCall call;
    call.custom_model = std::move(model);
    const agent_v3::V2RunTaskConfig run_config = test_run_config(context, call);
    std::shared_ptr<const toolcall::ToolRegistry> builtin;
    if (const auto* given = tools->registry->try_get_global<std::shared_ptr<const toolcall::ToolRegistry>>())
        builtin = *given;
    if (!builtin)
        if (auto registry = toolcall::tool_registry()) builtin = std::move(*registry);
    const agent_process_v3::CatalogueToolSource source(run_config, tools->registry, builtin);
    agent_process_v3::ToolBoxAssembly box(source, nullptr);
    using toolcall::ToolName;
    box.add({"Glob", "LS", "Grep", "Read", "Edit", "MultiEdit", "Write", "CheckCommandStatus"});
    box.add_optional_builtin({ToolName::run_command, ToolName::stop_command, ToolName::delete_file,
                              ToolName::todo_write, ToolName::search_codebase});
    box.add({"GetDiagnostics", "ExitPlanMode", "run_mcp"});
    if (auto task = task_without_sub_agents(run_config, tools->registry); task && *task)
        box.add_tool(std::move(*task));
    else if (!task)
        CORVO_LOG_DEBUG("[ToolcallHandler] Task left out of the test tool box: {}", task.error());
    box.add({"CompactFake", "Complete"});
    box.add_optional_builtin({ToolName::view_files, ToolName::view_folder, ToolName::file_search,
                              ToolName::search_by_regex, ToolName::write_to_file, ToolName::edit_file_update,
                              ToolName::edit_file_update_fc, ToolName::edit_file_rename});
    for (const auto& [name, why] : box.dropped()) CORVO_LOG_DEBUG("[ToolcallHandler] {} not in the test tool box: {}", name, why);
    auto made = box.finish();
    if (!made) {
        CORVO_LOG_WARN("[ToolcallHandler] the test tool box is not available: {}", made.error());
        co_return framework::tool::ToolBox();
    }
    co_return **made;
}

boost::asio::awaitable<TestToolcallOutcome> test_toolcall(BaseHandler& base, chat::AgentContext context,
                                                          bj::value data) {
    model::CustomModel model = chat::default_model_info();
    if (const auto* fields = data.if_object())
        if (const auto* given = fields->if_contains("custom_model"))
            if (auto decoded = json::from_value<CustomModel>(*given)) model = std::move(*decoded);
    const auto* tools = base.services().try_get_global<std::shared_ptr<agent_process_v3::V3ToolServices>>();
    std::shared_ptr<agent_process_v3::V3ToolServices> shared_tools = tools ? *tools : nullptr;
    framework::tool::ToolBox box = co_await test_tool_box(std::move(shared_tools), context, std::move(model));
    co_return co_await test_toolcall(base, context, data, std::move(box));
}

boost::asio::awaitable<TestToolcallOutcome> test_toolcall(BaseHandler& base, chat::AgentContext context,
                                                          bj::value data, framework::tool::ToolBox box) {
    const bj::object* fields = data.if_object();
    const bj::value* name = fields ? fields->if_contains("name") : nullptr;
    if (!name || !name->is_string()) {
        auto status = new_status(1000000, "missing field: name");
        (void)co_await base.send_error(std::move(status));
        co_return TestToolcallDone{};
    }
    toolcall::LegacyToolCall call;
    call.name = std::string(name->get_string());
    if (const auto* thought = fields->if_contains("thought"); thought && thought->is_string())
        call.thought = std::string(thought->get_string());
    if (const auto* params = fields->if_contains("params"))
        call.params = *params;
    else
        call.params = bj::object{};
    if (const auto* model = fields->if_contains("custom_model")) {
        auto decoded = json::from_value<CustomModel>(*model);
        if (decoded) call.custom_model = std::move(*decoded);
    }

    // A direct run goes through the same confirmation policy as the model's calls; a call that
    // would wait for the user is refused with the reason's wire name.
    std::string toolcall_id = util::new_object_id();
    if (const auto* id = fields->if_contains("toolcall_id"); id && id->is_string() && !id->get_string().empty())
        toolcall_id = std::string(id->get_string());
    call.toolcall_id = toolcall_id;
    auto policy_context = std::make_shared<const chat::AgentContext>(context);
    const run_policy::ManualConfirmInfo verdict = co_await run_policy::need_manual_confirm(
        call.params, std::nullopt, policy_context, toolcall_id, call.name, false);
    if (verdict.need_manual_confirm) {
        std::string reason(verdict.manual_confirm_reason ? run_policy::confirm_reason_as_str(*verdict.manual_confirm_reason)
                                                         : std::string_view("un_handle_toolcall"));
        CORVO_LOG_WARN("[ToolcallHandler] tool {} is not run by test_toolcall: {}", call.name, reason);
        auto status = new_status(1000000, std::move(reason));
        (void)co_await base.send_error(std::move(status));
        co_return TestToolcallDone{};
    }
    if (!box.contains(call.name)) co_return call;

    const auto* tools = base.services().try_get_global<std::shared_ptr<agent_process_v3::V3ToolServices>>();
    framework::tool::ToolContext run =
        test_run_context(context, call, tools && *tools ? (*tools)->registry : nullptr);
    auto outcome = co_await box.call(call.name, std::move(run), std::move(call.params));
    if (!outcome) {
        auto status = new_status(1000000, outcome.error().text());
        (void)co_await base.send_error(std::move(status));
        co_return TestToolcallDone{};
    }
    const bj::value reply = framework::tool::to_json(*outcome);
    (void)co_await base.send_success(reply);
    co_return TestToolcallDone{};
}

}  // namespace corvo::handler
