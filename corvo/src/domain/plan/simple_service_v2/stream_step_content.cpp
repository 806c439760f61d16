// The stream events that carry the answer itself: thoughts (with the first content's timing) and
// tool calls as their arguments stream.
#include "domain/plan/simple_service_v2/stream_step.hpp"

#include "domain/context_enricher/enricher_helpers.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include "corvo/base/log.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <utility>

namespace corvo::plan::stream_step {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

void report_first_content(Step& step) {
    const auto& c = step.counters;
    telemetry::PlanFirstTokenDrelmEventParams params;
    params.plan = step.in.loop_info.monitoring;
    params.has_wait_in_queue = c.waited_in_queue ? "1" : "0";
    params.has_empty_response_before_first_token = c.empty_chunk_seen ? "1" : "0";
    telemetry::PlanFirstTokenDrelmMetrics metrics;
    const auto now = now_ms();
    metrics.queue_wait_duration =
        c.queue_end_time > c.queue_begin_time && c.queue_begin_time > 0
            ? static_cast<std::uint64_t>(c.queue_end_time - c.queue_begin_time)
            : 0;
    metrics.empty_response_duration =
        c.empty_chunk_seen && now > c.first_empty_chunk_time ? static_cast<std::uint64_t>(now - c.first_empty_chunk_time) : 0;
    metrics.has_wait_in_queue = c.waited_in_queue ? 1 : 0;
    metrics.has_empty_response_before_first_token = c.empty_chunk_seen ? 1 : 0;
    telemetry::end_drelm_event_with_metrics(step.in.timer, step.drelm_context(),
                                            telemetry::DrelmName::task_plan_first_token, params, metrics);
    CORVO_LOG_INFO("plan thought first token cost: {}ms, waiting in queue took {}ms, empty chunk response took {}ms",
                   step.elapsed_ms(), metrics.queue_wait_duration, metrics.empty_response_duration);
}

}  // namespace

asio::awaitable<Handled> on_thought(Step& step, adapter::ThoughtEvent event) {
    if (!step.counters.first_token_flushed)
        co_await first_token_snapshot(step,
                                      "first token flushed thought, thought=" + cut_text(event.thought) +
                                          ", reasoning=" + cut_optional(event.reasoning_content),
                                      "snapshot finished thought");
    switch_agent_context(step.in.loop_info, event.agent_run_id, event.agent_type,
                         step.display_name_of(event.agent_run_id, event.agent_name), event.agent_id,
                         last_parent(event.parent_agent_run_id), nullptr, step.buffer);
    const bool has_content =
        !event.thought.empty() || (event.reasoning_content && !event.reasoning_content->empty());
    auto& c = step.counters;
    if (c.content_seen) {
        c.output_duration_ms = since(c.first_content_time);
    } else if (!has_content) {
        if (c.first_empty_chunk_time == 0) {
            c.first_empty_chunk_time = now_ms();
            c.empty_chunk_seen = true;
        }
    } else {
        report_first_content(step);
        c.content_seen = true;
        c.first_content_time = now_ms();
    }
    if (event.first_data) {
        step.buffer.thought.clear();
        step.buffer.reasoning_content.reset();
    }
    step.note_clears();
    if (step.buffer.thought.size() != step.marker_scan.seen) step.marker_scan = InvocationMarkerScan();
    step.buffer.thought += event.thought;
    const auto removed = remove_first_invocation_marker(step.buffer.thought, step.marker_scan);
    step.thought_kept = std::min(step.thought_kept, removed);
    if (event.reasoning_content) {
        if (!step.buffer.reasoning_content) step.buffer.reasoning_content.emplace();
        *step.buffer.reasoning_content += *event.reasoning_content;
    }
    co_await publish_dropping_error(step);
    co_return read_on();
}

namespace {

chat::MessageInfo server_tool_message(const adapter::ToolCallEvent& event) {
    chat::MessagePlanItem item;
    item.id = chat::new_message_id();
    item.agent_id = event.agent_id;
    item.agent_display_name = event.agent_name;
    item.agent_run_id = event.agent_run_id;
    item.tool_call_info.id = event.toolcall_id;
    item.tool_call_info.name = event.tool_name;
    item.tool_call_info.params = parse_or_empty_object(event.arguments);
    item.tool_call_info.result = bj::object();
    return chat::make_message_info(std::move(item));
}

// The arguments so far of a call whose tool writes while they stream.
asio::awaitable<void> stream_snapshot(Step& step, std::string tool_name, std::string toolcall_id,
                                      std::string arguments) {
    auto service = step.in.task ? step.in.task->plan_service() : nullptr;
    auto toolcalls = service ? service->tool_services().toolcalls : nullptr;
    if (!toolcalls) co_return;
    StreamLifecycleEvent generating;
    generating.task = step.in.task;
    generating.toolcalls = std::move(toolcalls);
    generating.request = step.in.plan_context.agent_context
                             ? step.in.plan_context.agent_context
                             : std::make_shared<const chat::AgentContext>(step.in.plan_context.agent());
    generating.model = step.in.plan_context.model_info();
    generating.tool_name = std::move(tool_name);
    generating.toolcall_id = std::move(toolcall_id);
    generating.params = parse_or_empty_object(arguments);
    generating.kind = 1;
    co_await send_stream_lifecycle_event(std::move(generating));
}

}  // namespace

asio::awaitable<Handled> on_tool_call(Step& step, adapter::ToolCallEvent event) {
    if (!step.counters.first_token_flushed)
        co_await first_token_snapshot(
            step, "first token flushed toolcall, tool_name=" + event.tool_name + ", toolcall_id=" + event.toolcall_id,
            "snapshot finished toolcall");
    auto& loop_info = step.in.loop_info;
    if (is_server_tool(event.tool_name)) {
        CORVO_LOG_INFO("[handle_stream] Server tool {} only sends msg to frontend, skip local processing",
                       event.tool_name);
        auto sent = co_await emit(step.in.sender, server_tool_message(event));
        if (!sent) co_return fail_with(std::move(sent.error()));
        loop_info.current_plan_items.clear();
        step.buffer.thought.clear();
        step.buffer.reasoning_content.reset();
        co_return read_on();
    }
    const bj::value* extra = event.extra ? &*event.extra : nullptr;
    switch_agent_context(loop_info, event.agent_run_id, event.agent_type,
                         step.display_name_of(event.agent_run_id, event.agent_name), event.agent_id,
                         last_parent(event.parent_agent_run_id), extra, step.buffer);
    const std::string key = event.toolcall_id;
    auto& calls = step.buffer.tool_calls;
    if (!key.empty()) {
        if (event.first_data)
            std::erase_if(calls, [&](const BufferedToolCall& call) { return call.toolcall_id == key; });
        auto found = std::find_if(calls.begin(), calls.end(),
                                  [&](const BufferedToolCall& call) { return call.toolcall_id == key; });
        if (found != calls.end()) {
            found->call.arguments = merge_json_text(found->call.arguments, event.arguments);
        } else {
            BufferedToolCall added{key, event};
            added.call.arguments = merge_json_text("", event.arguments);
            calls.push_back(std::move(added));
            found = calls.end() - 1;
        }
        co_await stream_snapshot(step, found->call.tool_name, found->call.toolcall_id, found->call.arguments);
    }
    std::optional<branding::MbConfig> mask;
    if (step.in.mask_config) {
        auto model = step.in.plan_context.model_info();
        std::string model_name = model ? model->model_name : std::string();
        mask = co_await branding::load_mask_brand_config(*step.in.mask_config, std::move(model_name));
    }
    if (calls.empty()) {
        step.buffer.published_tool_calls.reset();
    } else {
        std::vector<adapter::ToolCallEvent> published;
        published.reserve(calls.size());
        for (const auto& call : calls) {
            adapter::ToolCallEvent copy = call.call;
            if (mask) copy.arguments = context_enricher::apply_brand_mask(copy.arguments, mask->mb_rules);
            published.push_back(std::move(copy));
        }
        step.buffer.published_tool_calls = std::move(published);
    }
    co_await publish_dropping_error(step);
    co_return read_on();
}

}  // namespace corvo::plan::stream_step
