#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/agent/agent_provider.hpp"
#include "domain/plan/simple_service_v2/stream_step.hpp"

#include "domain/context_enricher/enricher_helpers.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/model/service/timing_cost.hpp"
#include "domain/plan/simple_service_v2/chat_memory_trigger.hpp"
#include "domain/plan/simple_service_v2/dsl_agent_logs.hpp"
#include "domain/plan/simple_service_v2/model_config_event.hpp"
#include "domain/plan/simple_service_v2/stream_bookkeeping.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/plan/tool_call_events.hpp"
#include "domain/plan/simple_service_v2/toolcall_commit.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "framework/llm/llm.hpp"
#include "infrastructure/telemetry/timing_events.hpp"
#include "infrastructure/util/truncate.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/stream_watch.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json.hpp>

#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace corvo::plan {

namespace asio = boost::asio;
namespace bj = boost::json;
using task::TaskExecError;
using namespace stream_step;

namespace {

void on_revoke(Step& step, const adapter::RevokeEvent& event) {
    const std::string key = event.toolcall_id;
    if (key.empty()) return;
    auto& calls = step.buffer.tool_calls;
    if (calls.empty() || calls.back().toolcall_id != key) return;
    std::erase_if(calls, [&](const BufferedToolCall& call) { return call.toolcall_id == key; });
}

// The IDE's form of a stream notice: the same record read through its JSON form.
template <class To, class From>
To ide_form(const From& event) {
    auto converted = json::from_value<To>(json::encode(event));
    return converted ? std::move(*converted) : To{};
}

asio::awaitable<Handled> emit_then_read_on(Step& step, chat::MessageInfo info) {
    auto sent = co_await emit(step.in.sender, std::move(info));
    if (!sent) co_return fail_with(std::move(sent.error()));
    co_return read_on();
}

asio::awaitable<Handled> on_queue(Step& step, adapter::RequestWaitInQueueEvent notice, bool begin) {
    auto sent = co_await emit(step.in.sender, chat::make_message_info(ide_form<chat::RequestWaitInQueueEvent>(notice)));
    if (!sent) co_return fail_with(std::move(sent.error()));
    (begin ? step.counters.queue_begin_time : step.counters.queue_end_time) = now_ms();
    step.counters.waited_in_queue = true;
    co_return read_on();
}

asio::awaitable<Handled> dispatch(Step& step, adapter::LLMStreamEvent& event) {
    using namespace adapter;
    auto& loop_info = step.in.loop_info;
    if (auto* e = std::get_if<ThoughtEvent>(&event)) co_return co_await on_thought(step, std::move(*e));
    if (auto* e = std::get_if<ToolCallEvent>(&event)) co_return co_await on_tool_call(step, std::move(*e));
    if (auto* e = std::get_if<TurnCompletionEvent>(&event)) co_return co_await on_turn_completion(step, std::move(*e));
    if (auto* e = std::get_if<ErrorEvent>(&event)) co_return co_await on_error(step, std::move(*e));
    if (auto* e = std::get_if<TokenUsageEvent>(&event)) co_return co_await on_token_usage(step, std::move(*e));
    if (auto* e = std::get_if<CompactTokenUsageEvent>(&event)) {
        TokenUsageEvent usage = e->usage;
        usage.prompt_tokens = 0;
        usage.total_tokens = usage.completion_tokens;
        co_return co_await on_token_usage(step, std::move(usage));
    }
    if (auto* e = std::get_if<ContentFilterEvent>(&event)) co_return co_await on_content_security(step, std::move(*e));
    if (auto* e = std::get_if<ChatMemoryTriggerEvent>(&event)) {
        co_await handle_chat_memory_trigger_event(step.in.plan_context, step.in.task, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<CompactEvent>(&event)) co_return co_await on_compact(step, std::move(*e));
    if (auto* e = std::get_if<RevokeEvent>(&event)) {
        on_revoke(step, *e);
        co_return read_on();
    }
    if (auto* e = std::get_if<TimingCostOriginEvent>(&event)) {
        CORVO_LOG_INFO("TimingCost: {}", e->data);
        model::parse_timing_cost_event(false, e->data);
        co_return read_on();
    }
    if (auto* e = std::get_if<RequestWaitInQueueEvent>(&event)) {
        CORVO_LOG_INFO("RequestWaitInQueue: {}", e->queue_id);
        co_return co_await emit_then_read_on(step, chat::make_message_info(ide_form<chat::RequestWaitInQueueEvent>(*e)));
    }
    if (auto* e = std::get_if<QueueBeginEvent>(&event)) {
        CORVO_LOG_INFO("QueueBegin: {}", e->queue_id);
        RequestWaitInQueueEvent notice;
        notice.queue_id = e->queue_id;
        notice.contact_type = e->contact_type;
        notice.queue_type = e->queue_type;
        notice.queue_status = QueueStatus::begin;
        co_return co_await on_queue(step, std::move(notice), true);
    }
    if (auto* e = std::get_if<QueueEndEvent>(&event)) {
        CORVO_LOG_INFO("QueueEnd: {}", e->queue_id);
        RequestWaitInQueueEvent notice;
        notice.queue_id = e->queue_id;
        notice.contact_type = e->contact_type;
        notice.queue_status = QueueStatus::end;
        co_return co_await on_queue(step, std::move(notice), false);
    }
    if (auto* e = std::get_if<FeeUsageEvent>(&event)) {
        CORVO_LOG_INFO("FeeUsage: {}", e->type.value_or(""));
        co_return co_await emit_then_read_on(step, chat::make_message_info(ide_form<chat::FeeUsageEvent>(*e)));
    }
    if (auto* e = std::get_if<NotifyUsageEvent>(&event)) {
        CORVO_LOG_INFO("NotifyUsage received");
        co_return co_await emit_then_read_on(step, chat::make_message_info(*e));
    }
    if (auto* e = std::get_if<MissingHistoryEvent>(&event)) {
        CORVO_LOG_INFO("[SyncHistory] MissingHistory: {} ids", e->history_ids.size());
        loop_info.missing_history_ids = e->history_ids;
        PlanItemGeneratedResult result;
        result.need_continue = true;
        co_return end_with(result);
    }
    if (auto* e = std::get_if<TaskCreatedEvent>(&event)) {
        CORVO_LOG_INFO("TaskCreated: agent_run_id={}, task_id={}", e->agent_run_id, e->task_id);
        auto provider = step.in.chat_context ? step.in.chat_context->agent_provider() : nullptr;
        std::string agent_id;
        if (provider) agent_id = provider->agent_id();
        std::optional<std::string> no_parent;
        co_await register_agent_run(step.in.services.agent_runs, std::move(agent_id), std::move(no_parent),
                                    e->agent_run_id);
        if (step.in.task) step.in.task->set_server_task_id(e->task_id);
        if (step.in.services.background)
            spawn_dsl_agent_log_listener(*step.in.services.background, e->task_id, step.in.chat_context,
                                         step.in.services.client, step.in.services.dsl_agent_logs);
        loop_info.agent_run_id = e->agent_run_id;
        if (step.in.task) step.in.task->set_main_agent_run_id(e->agent_run_id);
        if (step.in.services.store_server_task_id) {
            auto stored = co_await step.in.services.store_server_task_id(step.in.plan_context.task_id, e->task_id);
            if (!stored) co_return fail_with(std::move(stored.error()));
        }
        if (step.in.on_task_created) co_await step.in.on_task_created(*e);
        co_return read_on();
    }
    if (auto* e = std::get_if<SubAgentCreateEvent>(&event)) {
        on_sub_agent_create(step, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<AgentIdleEvent>(&event)) {
        CORVO_LOG_INFO("AgentIdle received: agent_run_id={}, check_interval_ms={}", e->agent_run_id,
                       e->check_interval_ms);
        spawn_agent_inbox_polling(step.in.plan_context, e->check_interval_ms, step.in.chat_context, e->agent_run_id,
                                  step.in.task, step.in.sender);
        co_return read_on();
    }
    if (auto* e = std::get_if<AgentStatusEvent>(&event)) {
        co_await on_agent_status(step, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<ModelConfigEvent>(&event)) {
        CORVO_LOG_INFO("[ModelConfig] config_name={}, model_name={}", e->config_name, e->model_name);
        auto& plan_context = step.in.plan_context;
        auto current = plan_context.model_info();
        auto next = parse_model_config_event(*e, current ? *current : model::CustomModel{});
        plan_context.own_model_info = next;
        plan_context.set_model_info(std::make_shared<const model::CustomModel>(std::move(next)));
        co_return read_on();
    }
    if (auto* e = std::get_if<ObtainContextEvent>(&event)) co_return co_await on_obtain_context(step, std::move(*e));
    if (auto* e = std::get_if<RequiredContextEvent>(&event)) {
        if (step.in.task) step.in.task->append_required_contexts(e->contexts);
        co_return read_on();
    }
    if (auto* e = std::get_if<ToolCacheDataEvent>(&event)) co_return co_await on_tool_cache_data(step, std::move(*e));
    if (auto* e = std::get_if<ContextUsageEvent>(&event)) {
        if (e->rendered_file_rule_paths) loop_info.rendered_rule_paths = *e->rendered_file_rule_paths;
        co_return read_on();
    }
    if (auto* e = std::get_if<HistoryEvent>(&event)) co_return co_await on_history(step, std::move(*e));
    if (auto* e = std::get_if<GenerateSummaryEvent>(&event)) {
        on_generate_summary(step, std::move(*e));
        co_return read_on();
    }
    if (auto* e = std::get_if<CompactFinishEvent>(&event)) {
        CompactItemUpdate update{e->compact_id, e->agent_id, e->agent_name, e->agent_run_id, std::nullopt,
                                 std::nullopt, true};
        auto sent = co_await upsert_agent_plan_item(step, std::move(update));
        if (!sent) co_return fail_with(std::move(sent.error()));
        co_return read_on();
    }
    // metadata, output, suggested questions, done, undecodable events, queue continue, extra info;
    // and the events whose handling needs services this build does not have yet (chat memory).
    co_return read_on();
}

}  // namespace

bool is_server_tool(std::string_view tool_name) {
    static constexpr std::array<std::string_view, 7> names{"TeamList", "TeamCreate", "TaskCreate", "TaskUpdate",
                                                           "TaskList", "TaskGet",    "SendMessage"};
    return std::find(names.begin(), names.end(), tool_name) != names.end();
}

void merge_json_value(bj::value& target, const bj::value& patch) {
    if (patch.is_null()) return;
    if (patch.is_string() && target.is_string()) {
        target.get_string().append(patch.get_string());
        return;
    }
    if (patch.is_array() && target.is_array()) {
        auto& into = target.get_array();
        const auto& from = patch.get_array();
        while (into.size() < from.size()) into.emplace_back(nullptr);
        for (std::size_t i = 0; i < from.size(); ++i) merge_json_value(into[i], from[i]);
        return;
    }
    if (patch.is_object() && target.is_object()) {
        auto& into = target.get_object();
        for (const auto& [key, value] : patch.get_object()) {
            auto found = into.find(key);
            if (found == into.end())
                into.emplace(key, value);
            else
                merge_json_value(found->value(), value);
        }
        return;
    }
    target = patch;
}

std::string merge_json_text(std::string_view current, std::string_view piece) {
    bj::value merged = parse_or_empty_object(current);
    merge_json_value(merged, parse_or_empty_object(piece));
    try {
        return bj::serialize(merged);
    } catch (...) {
        return std::string(current);
    }
}

bool is_run_in_background(const std::optional<std::string>& text) {
    if (!text) return false;
    boost::system::error_code ec;
    bj::value parsed = bj::parse(*text, ec);
    if (ec || !parsed.is_object()) return false;
    const auto* flag = parsed.get_object().if_contains("run_in_background");
    return flag && flag->is_bool() && flag->get_bool();
}

namespace {
constexpr std::string_view marker_open = "<invoked_by>", marker_close = "</invoked_by>";

// Where a text of `size` bytes may hold the start of `word` that its next bytes complete.
std::size_t partial_start(std::size_t size, std::size_t from, std::string_view word) {
    return std::max(from, size >= word.size() ? size - word.size() + 1 : 0);
}
}  // namespace

void remove_first_invocation_marker(std::string& text) {
    InvocationMarkerScan scan;
    (void)remove_first_invocation_marker(text, scan);
}

std::size_t remove_first_invocation_marker(std::string& text, InvocationMarkerScan& scan) {
    if (text.size() < scan.seen) scan = InvocationMarkerScan();
    const auto start = scan.open_at != std::string::npos ? scan.open_at : text.find(marker_open, scan.open_from);
    if (start == std::string::npos) {
        scan.open_from = partial_start(text.size(), scan.open_from, marker_open);
        scan.seen = text.size();
        return std::string::npos;
    }
    const std::size_t body = start + marker_open.size();
    if (scan.open_at != start) {
        scan.open_at = start;
        scan.close_from = body;
    }
    const auto end = text.find(marker_close, scan.close_from);
    if (end == std::string::npos) {
        scan.close_from = partial_start(text.size(), body, marker_close);
        scan.seen = text.size();
        return std::string::npos;
    }
    text.erase(start, end + marker_close.size() - start);
    // What follows the span may complete an opening begun just before it.
    scan.open_from = start >= marker_open.size() - 1 ? start - (marker_open.size() - 1) : 0;
    scan.open_at = std::string::npos;
    scan.seen = text.size();
    return start;
}

void switch_agent_context(StreamLoopInfo& loop_info, std::string_view agent_run_id, std::string_view agent_type,
                          std::optional<std::string> display_name, std::optional<std::string> agent_id,
                          std::optional<std::string> parent_agent_run_id, const bj::value* extra,
                          TurnResponseBuffer& buffer) {
    const bool changed = !loop_info.agent_run_id || *loop_info.agent_run_id != agent_run_id;
    loop_info.agent_run_id = std::string(agent_run_id);
    if (display_name) loop_info.display_name = std::move(display_name);
    if (agent_id) loop_info.agent_id = std::move(agent_id);
    loop_info.agent_type = agent_v3::agent_type_from_str(agent_type).value_or(agent_v3::AgentType::builder);
    loop_info.parent_agent_run_id = std::move(parent_agent_run_id);
    if (changed) {
        loop_info.current_plan_item_index = 0;
        buffer.thought.clear();
        buffer.reasoning_content.reset();
        buffer.published_tool_calls.reset();
        buffer.tool_calls.clear();
    }
    if (extra && extra->is_object()) {
        const auto* flag = extra->get_object().if_contains("enable_edit_tool_fuzzy_match");
        if (flag && flag->is_bool()) loop_info.edit_tool_fuzzy_match = flag->get_bool();
    }
}

std::optional<TaskExecError> classify_server_error(const adapter::ErrorEvent& error) {
    using Kind = TaskExecError::Kind;
    switch (error.code) {
    case 4000002: return TaskExecError::of(Kind::ExceedTurnsLimit);
    case 4000003:
    case 4000004: return TaskExecError::of(Kind::LLMInvalidJSONError, error.message);
    case 4000009: return TaskExecError::of(Kind::StopDupToolCall, error.message);
    case 4000010: return TaskExecError::of(Kind::PromptTokenExceedLimit, error.message);
    case 4000012: return TaskExecError::of(Kind::StopContentLoop, error.message);
    case 987: return std::nullopt;
    case 4026: return TaskExecError::of(Kind::PromptTooLong, error.message);
    case 1000000: return TaskExecError::system(error.message);
    case 8000001: {
        model::ModelCallError inner =
            model::ModelCallError::of(model::ModelCallError::Kind::llm_client_error, error.message, error.code);
        return TaskExecError::model(std::move(inner));
    }
    default: return TaskExecError::remote(error.code, error.message, error.extra, error.model_call_chain);
    }
}

asio::awaitable<StepResult> handle_stream_within(StreamStepInputs inputs, adapter::LLMEventSource& stream,
                                                 std::optional<std::chrono::milliseconds> item_wait) {
    Step step{std::move(inputs), TurnResponseBuffer(), StreamStepCounters()};
    step.counters.plan_item_start_index = step.in.loop_info.plan_items->size();
    record_timing("rs_16_llm_generate_plain_item");
    base::StreamWatch reads;
    for (;;) {
        std::optional<adapter::LLMStreamItem> item;
        if (item_wait) {
            auto waited = co_await reads.before(std::chrono::steady_clock::now() + *item_wait, stream.next());
            if (!waited) co_return std::unexpected(TaskExecError::remote(993, "stream timeout"));
            item = std::move(*waited);
        } else {
            item = co_await stream.next();
        }
        if (!item) co_return std::unexpected(TaskExecError::remote(992, "model not respond with done event"));
        if (!*item) {
            const auto& failure = item->error();
            co_return std::unexpected(TaskExecError::remote(failure.code, http::display_text(failure)));
        }
        auto handled = co_await dispatch(step, **item);
        if (!handled) co_return std::unexpected(std::move(handled.error()));
        if (auto* result = std::get_if<PlanItemGeneratedResult>(&*handled)) co_return *result;
    }
}

asio::awaitable<StepResult> handle_stream(StreamStepInputs inputs, adapter::LLMEventSource& stream) {
    std::optional<std::chrono::milliseconds> item_wait;
    auto model = inputs.plan_context.model_info();
    auto service = inputs.task ? inputs.task->plan_service() : nullptr;
    if (model && model->is_preset && service) {
        http::HTTPTimeoutConfig timeouts = co_await http::get_timeout_config(service->agent_client(inputs.plan_context.agent()));
        item_wait = std::chrono::seconds(timeouts.http_upstream_call_timeout);
    }
    auto result = co_await handle_stream_within(std::move(inputs), stream, item_wait);
    co_return result;
}

}  // namespace corvo::plan
