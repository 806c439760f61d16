// The stream events that end or account for a step of the server-driven loop: the turn's
// completion, errors, content checks, token usage, the tool cache's data and context requests.
#include "domain/plan/simple_service_v2/stream_step.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/plan/simple_service_v2/stream_bookkeeping.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/plan/tool_call_events.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_entity.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/json.hpp>

#include <fmt/ranges.h>

#include <algorithm>

namespace corvo::plan::stream_step {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Automatic mode: whether the loop goes on by itself after a step with tool calls.
bool automatic_mode(const Step& step) {
    using agent_v3::AgentType;
    const auto type = step.in.chat_context->agent_type();
    if (type == AgentType::dsl_agent) return false;
    if (type == AgentType::vond_coder) {
        // Its calls run one after another, and the loop goes on by itself, when the model turns
        // parallel agents off.
        auto model = step.in.plan_context.model_info();
        return model && model->extra_config && model->extra_config->v3_parallel_agents_disabled.value_or(false);
    }
    return true;
}

bool continues(const Step& step, const std::vector<PlanItem>& new_items) {
    auto candidates = non_terminal_plan_items(new_items);
    if (automatic_mode(step)) return !candidates.empty();
    // Calls that run side by side: the server's own calls keep the turn going, and so does a
    // result no job committed, which only the next commit brings to the server.
    const auto& committed = step.in.loop_info.tool_state->committed_in_background;
    return std::any_of(candidates.begin(), candidates.end(), [&committed](const PlanItem& item) {
        return item.tool_call.tool_name == "no_need_execute" || !committed.contains(item.tool_call.toolcall_id);
    });
}

// The analytics of the finished model request.
void report_model_success(const Step& step) {
    auto model = step.in.plan_context.model_info();
    if (!model || !step.in.chat_context) return;
    auto provider = step.in.chat_context->agent_provider();
    const auto agent = model_call_agent_of(provider.get(), step.in.chat_context->agent_type());
    const auto& context = step.in.plan_context.agent();
    auto params = model::build_code_comp_success_params(
        *model, context.chat_session_id.value_or(""), step.in.task ? step.in.task->message_id() : std::string(),
        agent, model::ModelUsageKind::chat_completion, std::chrono::milliseconds(step.counters.request_duration_ms));
    const telemetry::QuenbyRequestContext request{context.user_info, context.common_params};
    telemetry::quenby_report_code_comp_success(request, params);
}

// The failed step's current plan item, while its tool call has no result yet, ends failed with the
// step's error as its result: among the task's plan items, and shown to the IDE, whose copy the
// turn keeps. Never fails: a closed channel is only logged.
asio::awaitable<void> record_failed_step(Step& step, TaskExecError error) {
    auto& loop_info = step.in.loop_info;
    const std::size_t index = loop_info.current_plan_item_index;
    if (index >= loop_info.current_plan_items.size()) co_return;
    chat::MessageInfo info = loop_info.current_plan_items[index];
    if (!info.plan_item) co_return;
    auto& call = info.plan_item->tool_call_info;
    if (call.name.empty() || !call.result.is_null()) co_return;
    const std::string message = task::display_text(error);
    call.result =
        toolcall::toolcall_result_json(toolcall::make_toolcall_result(toolcall::ToolcallStatus::failed, message));
    for (auto& item : *loop_info.plan_items) {
        if (call.id.empty() || item.tool_call.toolcall_id != call.id) continue;
        item.tool_call.status = ToolStatus::Failed;
        item.tool_call.tool_result = bj::serialize(call.result);
    }
    loop_info.current_plan_items[index] = info;
    auto sent = co_await emit(step.in.sender, std::move(info));
    if (!sent) CORVO_LOG_WARN("[record_failed_step] failed plan item not sent: {}", task::display_text(sent.error()));
}

// After a failed turn completion or error event, before the step ends.
asio::awaitable<void> settle_failed_step(Step& step, TaskExecError error) {
    co_await record_failed_step(step, std::move(error));
    if (step.in.task) step.in.task->mark_step_failed();
}

}  // namespace

asio::awaitable<Handled> on_turn_completion(Step& step, adapter::TurnCompletionEvent event) {
    auto& loop_info = step.in.loop_info;
    auto& c = step.counters;
    loop_info.agent_run_id = event.agent_run_id;
    c.total_duration_ms = c.first_content_time == 0 ? 0 : since(c.first_content_time);
    const std::uint32_t tokens = c.last_completion_tokens + c.last_reasoning_tokens;
    c.ms_per_output_token = tokens == 0 ? 0.0 : static_cast<double>(c.output_duration_ms) / tokens;
    c.tool_call_count = loop_info.native_function_call
                            ? (step.buffer.published_tool_calls ? step.buffer.published_tool_calls->size() : 0)
                            : 1;
    telemetry::PlanFinalTokenDrelmMetrics metrics;
    metrics.tool_calls_count = c.tool_call_count;
    metrics.final_output_duration = c.output_duration_ms;
    metrics.done_duration = c.total_duration_ms;
    metrics.request_duration = c.request_duration_ms;
    metrics.token_output_rate = c.ms_per_output_token;
    metrics.real_output_token = c.last_completion_tokens;
    metrics.real_reason_token = c.last_reasoning_tokens;
    telemetry::end_drelm_event_with_metrics(step.in.timer, step.drelm_context(),
                                            telemetry::DrelmName::task_plan_final_token, loop_info.monitoring,
                                            metrics);
    CORVO_LOG_INFO("plan final token cost: {}ms", step.elapsed_ms());
    report_model_success(step);

    auto published = co_await publish_response(step, true);
    if (!published) {
        CORVO_LOG_ERROR("failed to handle plan response: {}", task::debug_text(published.error()));
        co_await settle_failed_step(step, published.error());
        co_return fail_with(std::move(published.error()));
    }
    std::vector<PlanItem> new_items;
    if (loop_info.plan_items->size() > c.plan_item_start_index)
        new_items.assign(loop_info.plan_items->begin() + static_cast<std::ptrdiff_t>(c.plan_item_start_index),
                         loop_info.plan_items->end());
    std::vector<std::string> names;
    for (const auto& item : new_items) names.push_back(item.tool_call.tool_name);
    telemetry::set_plan_toolcalls(loop_info.monitoring, names);

    PlanItemGeneratedResult result;
    result.need_force_stop = *published;
    if (loop_info.obtained_context) {
        result.need_continue = true;
    } else if (event.task_completion) {
        result.task_completion = true;
    } else {
        result.need_continue = continues(step, new_items);
    }
    co_return end_with(result);
}

asio::awaitable<Handled> on_error(Step& step, adapter::ErrorEvent event) {
    CORVO_LOG_INFO("enter error_handler");
    TaskExecError failure;
    if (auto classified = classify_server_error(event)) {
        failure = std::move(*classified);
    } else {
        CORVO_LOG_INFO("enter handle_exceed_output_limit_response");
        auto& loop_info = step.in.loop_info;
        telemetry::LLMOutputExceedLimitParams params;
        auto model = step.in.plan_context.model_info();
        params.model_name = model ? model->model_name : std::string();
        const auto& items = loop_info.current_plan_items;
        if (loop_info.current_plan_item_index < items.size() && items[loop_info.current_plan_item_index].plan_item)
            params.toolcall_name = items[loop_info.current_plan_item_index].plan_item->tool_call_info.name;
        params.session_id = step.in.plan_context.agent().connect_session_id;
        params.shallow_memento_type = loop_info.shallow_memento_type;
        telemetry::DrelmEvent exceed_timer;
        telemetry::end_drelm_event(std::move(exceed_timer), step.drelm_context(),
                                   telemetry::DrelmName::task_plan_llm_output_exceed_limit, params);
        // No tool of this build may go on after its output hit the limit.
        failure = TaskExecError::remote(987, event.message, event.extra);
    }
    co_await settle_failed_step(step, failure);
    CORVO_LOG_ERROR("plan llm error: {}", task::debug_text(failure));
    co_return fail_with(std::move(failure));
}

asio::awaitable<Handled> on_content_security(Step& step, adapter::ContentFilterEvent event) {
    const char* point = event.execute_point == adapter::ContentSecurityExecutePoint::Pre ? "Pre" : "Post";
    if (event.action_type == adapter::ContentSecurityAction::Block) {
        CORVO_LOG_WARN("Content security blocked: rule_id={}, rule_name={}, execute_point={}", event.hit_rule_id,
                       event.hit_rule_name, point);
        co_return fail_with(
            TaskExecError::content_blocked(event.hit_rule_name, "Content blocked by rule: " + event.hit_rule_name));
    }
    if (step.desensitize_warned) co_return read_on();
    step.desensitize_warned = true;
    CORVO_LOG_WARN("Content security desensitized: rule_id={}, rule_name={}, execute_point={}", event.hit_rule_id,
                   event.hit_rule_name, point);
    chat::LLMContentFilterWarningEvent warning;
    warning.hit_rule_id = event.hit_rule_id;
    warning.hit_rule_name = event.hit_rule_name;
    warning.action_type = chat_turn::ContentFilterActionType::Desensitize;
    warning.execute_point = event.execute_point == adapter::ContentSecurityExecutePoint::Pre
                                ? chat_turn::ContentFilterExecutePoint::Pre
                                : chat_turn::ContentFilterExecutePoint::Post;
    co_await step.in.chat_context->content_filter_warning(std::move(warning));
    co_return read_on();
}

asio::awaitable<Handled> on_token_usage(Step& step, adapter::TokenUsageEvent event) {
    step.counters.last_completion_tokens = event.completion_tokens;
    step.counters.last_reasoning_tokens = event.reasoning_tokens.value_or(0);
    co_await step.in.chat_context->token_usage(std::move(event));
    co_return read_on();
}

// Rewrites the agent's cache folder from the event, then its MCP groups, which the event's
// handling has just removed with the rest of the folder.
asio::awaitable<Handled> on_tool_cache_data(Step& step, adapter::ToolCacheDataEvent event) {
    std::string groups = "[";
    for (std::size_t i = 0; i < event.groups.size(); ++i) {
        if (i > 0) groups += ", ";
        groups += "\"" + event.groups[i].group_name + "\"";
    }
    groups += "]";
    CORVO_LOG_INFO("[ToolCacheData] Received for agent_id={}, groups={}", event.agent_id, groups);
    const auto& folders = step.in.plan_context.agent().workspace_folders;
    const auto& cache = step.in.services.tool_cache;
    if (!folders || !cache) co_return read_on();
    auto model = step.in.plan_context.model_info();
    std::string key = model ? tool_cache_memory_key(*model) : std::string();
    std::string agent_id = event.agent_id;
    co_await cache->handle_tool_cache_data_event(*folders, agent_id, std::move(key), std::move(event));

    std::optional<std::vector<adapter::McpInfo>> servers;
    if (step.in.task) {
        auto map = step.in.task->agent_mcp_map();
        if (auto found = map.find(agent_id); found != map.end())
            servers = std::move(found->second);
        else
            servers = step.in.task->read_all_mcp_servers();
    }
    if (!servers) co_return read_on();
    auto rewrite = [folders = *folders, agent_id, servers = std::move(*servers)] {
        auto base = get_tool_cache_base_dir(folders);
        if (!base) return false;
        auto agent_folder = agent_cache_dir(*base, agent_id, "handle_tool_cache_data_event");
        if (!agent_folder) return false;
        write_tool_group_files(*agent_folder, servers);
        return true;
    };
    co_await base::run_blocking(std::move(rewrite));
    co_return read_on();
}

namespace {

// What a context source reads about the turn: its context, agent, memory kind and model.
bj::value context_obtainer_input(const chat::ChatContextEntity& chat_context) {
    memory::CoreMemoryObtainRequest request;
    request.agent_context = chat_context.agent_context();
    request.agent_type = chat_context.agent_type();
    request.core_memory_type = chat_context.cmt();
    request.decouple_enabled = chat_context.is_model_decoupling_enabled();
    if (auto model = chat_context.get_model_info()) request.model_info = *model;
    bj::value input = json::encode(request);
    // The rule source clears what the message was given of the rules.
    input.as_object()["message_id"] = chat_context.reply_to_message_id();
    return input;
}

}  // namespace

asio::awaitable<Handled> on_obtain_context(Step& step, adapter::ObtainContextEvent event) {
    CORVO_LOG_INFO("[ObtainContext] ObtainContext: {}", fmt::join(event.contexts, ", "));
    if (!step.in.context_obtainer)
        co_return fail_with(TaskExecError::agent(fmt::format("no context sources for {}", fmt::join(event.contexts, ", "))));
    bj::value input = context_obtainer_input(*step.in.chat_context);
    auto obtained = co_await step.in.context_obtainer->obtain_context(std::move(event.contexts), std::move(input));
    CORVO_LOG_DEBUG("[ObtainContext] ObtainContext to loop_info.obtained_context: {} contexts", obtained.size());
    step.in.loop_info.obtained_context = std::move(obtained);
    co_return read_on();
}

}  // namespace corvo::plan::stream_step
