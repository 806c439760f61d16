#include "domain/agent_v3/service/toolcall/toolcall_context.hpp"

#include "domain/dynamic_config/dynamic_settings.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/run_policy/policy_sources.hpp"

namespace corvo::agent_v3 {

namespace bj = boost::json;
using framework::tool::JsonToolcallResult;
using framework::tool::ToolcallStatus;

void attach_v3_tool_call_context(framework::tool::BaseToolContext& input, V3ToolCallContext context) {
    auto registry = framework::TypeRegistry::child_of(input.extensions);
    registry->set_global<V3ToolCallContext>(std::move(context));
    input.extensions = std::move(registry);
}

const V3ToolCallContext* v3_tool_call_context(const framework::tool::ToolContext& context) {
    return context.extensions ? context.extensions->try_get_global<V3ToolCallContext>() : nullptr;
}

JsonToolcallResult current_toolcall_result(const ToolCallState& state) {
    JsonToolcallResult result;
    if (const auto* done = std::get_if<ToolCallCompletion>(&state)) {
        if (auto read = json::from_value<JsonToolcallResult>(done->result)) return std::move(*read);
        result.status = ToolcallStatus::success;
        result.data = done->result;
        return result;
    }
    if (const auto* failed = std::get_if<ToolCallFailure>(&state)) {
        result.status = ToolcallStatus::failed;
        result.error_message = failed->error_message;
        result.data = failed->failed_result ? *failed->failed_result : bj::value(bj::object());
        return result;
    }
    const bool skipped = std::get<ToolCallPhase>(state) == ToolCallPhase::Skipped;
    result.status = skipped ? ToolcallStatus::skipped : ToolcallStatus::running;
    result.data = bj::object();
    return result;
}

namespace {

std::shared_ptr<const chat::AgentContext> or_empty(std::shared_ptr<const chat::AgentContext> chat) {
    return chat ? std::move(chat) : std::make_shared<const chat::AgentContext>();
}

}  // namespace

boost::asio::awaitable<run_policy::ManualConfirmInfo> ToolcallServices::need_manual_confirm(
    ToolCallModel record, std::optional<bj::value> interrupt_value, bool allow_unsafe_auto_run,
    std::shared_ptr<const chat::AgentContext> chat) {
    bj::value params = record.params ? *record.params : bj::value(nullptr);
    co_return co_await run_policy::need_manual_confirm(std::move(params), std::move(interrupt_value),
                                                       or_empty(std::move(chat)), record.model_toolcall_id,
                                                       record.name, allow_unsafe_auto_run);
}

boost::asio::awaitable<bool> ToolcallServices::evaluation_enabled(std::shared_ptr<const chat::AgentContext> chat) {
    auto context = or_empty(std::move(chat));
    co_return co_await dynamic_config::get_evaluation_config(*context);
}

boost::asio::awaitable<std::optional<run_policy::AutoRunConfig>> ToolcallServices::ide_auto_run_config(
    std::shared_ptr<const chat::AgentContext> chat) {
    run_policy::AutoRunConfigReply reply = co_await run_policy::policy_sources()->auto_run_config(or_empty(std::move(chat)));
    if (!run_policy::is_usable(reply)) co_return std::nullopt;
    co_return std::move(reply->data);
}

boost::asio::awaitable<run_policy::RunModeResolution> ToolcallServices::resolve_auto_run_config(
    std::shared_ptr<const chat::AgentContext> chat, std::string tool_name) {
    co_return co_await run_policy::resolve_auto_run_config(or_empty(std::move(chat)), std::move(tool_name));
}

}  // namespace corvo::agent_v3

namespace corvo::agent_v3::toolcall_steps {

framework::core::ToolcallUpdateEvent update_event(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record) {
    ToolCallEventSource source;
    source.agent_id = ctx->agent.agent_id;
    source.agent_display_name = ctx->agent.agent_display_name;
    source.agent_run_id = ctx->agent.agent_run_id;
    source.sub_agent_call_description = ctx->agent.sub_agent_call_description;
    return tool_call_update_event(record, source);
}

void publish(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record) {
    ctx->services->publish_tool_call_event(update_event(ctx, record));
}

bool known_tool(std::shared_ptr<const ToolcallExecutionContext> ctx, const std::string& name) {
    static const framework::tool::DefinitionsMap no_names;
    return framework::tool::resolve_tool_name(ctx->tool_names ? *ctx->tool_names : no_names, name).has_value();
}

void report(std::shared_ptr<const ToolcallExecutionContext> ctx, const ToolCallModel& record, ToolCallPhaseReport phase,
            bool no_decision_needed, std::optional<std::uint64_t> elapsed_ms) {
    ToolCallReportInputs inputs;
    inputs.known_tool = known_tool(ctx, record.name);
    inputs.no_decision_needed = no_decision_needed;
    inputs.elapsed_ms = elapsed_ms;
    if (auto built = build_tool_call_report(record, phase, inputs)) ctx->services->report_tool_call(std::move(*built));
}

}  // namespace corvo::agent_v3::toolcall_steps
