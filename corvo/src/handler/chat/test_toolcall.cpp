#include "handler/chat/test_toolcall.hpp"

#include "corvo/base/log.hpp"
#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"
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
    values.agent_provider = std::make_shared<TestAgentProvider>();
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

// The builder's environment for a run outside any chat: the request and the call's model.
class TestRunEnvironment final : public agent_v3::workflow::AgentEnvironment {
public:
    TestRunEnvironment(chat::AgentContext context, model::CustomModel model)
        : context_(std::move(context)), model_(std::move(model)) {}
    const model::CustomModel& model() const override { return model_; }
    const chat::AgentContext& agent_context() const override { return context_; }
    std::optional<agent_v3::CoreMemoryType> core_memory_type() const override { return std::nullopt; }

private:
    chat::AgentContext context_;
    model::CustomModel model_;
};

// The builder holds its todo tool only when todo lists are on for the chat; a test run has the
// snake_case todo_write whatever the switch, saving through the tool-call service's todo lists.
void add_todo_write(framework::tool::ToolBox& box, const framework::TypeRegistry& services) {
    const std::string name(toolcall::tool_name_as_str(toolcall::ToolName::todo_write));
    if (box.contains(name)) return;
    const auto* registry = services.try_get_global<std::shared_ptr<const toolcall::ToolRegistry>>();
    toolcall::SharedTool tool = registry && *registry ? (*registry)->find(toolcall::ToolName::todo_write) : nullptr;
    if (!tool) {
        CORVO_LOG_WARN("[ToolcallHandler] no {} tool for test runs", name);
        return;
    }
    if (auto added = box.add_tool(std::make_shared<agent_v3::adapter::V3ToolAdapter>(std::move(tool))); !added)
        CORVO_LOG_WARN("[ToolcallHandler] {} not added to the test tool box: {}", name, added.error().text());
}

}  // namespace

boost::asio::awaitable<framework::tool::ToolBox> test_tool_box(std::shared_ptr<agent_process_v3::V3ToolServices> tools,
                                                                chat::AgentContext context, model::CustomModel model) {
    if (!tools) co_return framework::tool::ToolBox();
    toolcall::LegacyToolCall call;
    call.custom_model = model;
    auto env = std::make_shared<const TestRunEnvironment>(context, model);
    agent_v3::V2RunTaskConfig run_config = test_run_config(context, call);
    auto box = co_await agent_process_v3::builder_v3_tool_box(tools->registry, std::move(run_config), std::move(env));
    if (!box) {
        CORVO_LOG_WARN("[ToolcallHandler] the builder's tool box is not available: {}", box.error().text());
        co_return framework::tool::ToolBox();
    }
    framework::tool::ToolBox out = **box;
    add_todo_write(out, *tools->registry);
    co_return out;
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
