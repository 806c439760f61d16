// One model turn of the client loop's pass: the prompt's token checks and the model's stream read
// into the reply (its calls started while it still streams); its endings are in loop_turn_endings.cpp.
#include "domain/plan/client_loop/loop_pass.hpp"
#include "domain/plan/client_loop/dsl_render.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/stream_watch.hpp"
#include "domain/model/model_switches.hpp"
#include "domain/records/task/task_exec_error_text.hpp"

namespace corvo::plan {

namespace bj = boost::json;
namespace asio = boost::asio;
using agent_v3::AgentType;

namespace {

// The history with the pass's system prompt and session context before it.
void add_system_prompts(std::vector<LLMRawChatMessage>& messages, const PlanValuesV2& values) {
    if (!values.system_prompt) return;
    LLMRawChatMessage system;
    system.role = "system";
    system.content.push_back(text_part(*values.system_prompt));
    messages.insert(messages.begin(), std::move(system));
    if (values.session_context_prompt) {
        LLMRawChatMessage session;
        session.role = "user";
        session.content.push_back(text_part(*values.session_context_prompt));
        messages.insert(messages.begin() + 1, std::move(session));
    }
}

// The cache points: the last parts of the first message (two for native calls, else three) and the
// last part of the last message; every other mark is dropped.
void mark_cache_points(std::vector<LLMRawChatMessage>& messages, bool native) {
    for (auto& m : messages)
        for (auto& p : m.content) p.cache_control.reset();
    if (messages.empty()) return;
    auto& first = messages.front().content;
    const std::size_t marks = std::min<std::size_t>(first.size(), native ? 2 : 3);
    for (std::size_t i = first.size() - marks; i < first.size(); ++i) first[i].cache_control = history_v2::LLMCacheControl{};
    if (!messages.back().content.empty()) messages.back().content.back().cache_control = history_v2::LLMCacheControl{};
}

// In text mode, a reminder of the answer form ends the prompt: in the last user message, or as a
// message of its own after an empty history or a last message without parts.
void add_final_input(std::vector<LLMRawChatMessage>& messages, bool native) {
    std::string final_input = native ? std::string() : std::string(text_mode_answer_format());
    if (final_input.empty()) return;
    if (native || messages.empty() || messages.back().content.empty() || messages.back().role != "user") {
        LLMRawChatMessage input;
        input.role = "user";
        input.content.push_back(text_part(std::move(final_input)));
        messages.push_back(std::move(input));
    } else {
        messages.back().content.push_back(text_part(std::move(final_input)));
    }
}

model::LlmRawChatArgs raw_chat_args(const TurnScope& scope, const PlanValuesV2& values, AgentType agent_type,
                                    boost::json::value render_input, std::vector<LLMRawChatMessage> messages) {
    model::LlmRawChatArgs args;
    args.render_input = std::move(render_input);
    args.messages = std::move(messages);
    if (scope.native && values.tools && !values.tools->empty()) args.tools = values.tools;
    args.user_message_id = scope.msg_id;
    args.function = request_scene_of_agent_type(agent_type);
    args.usage = model::LLMCallFrom::plan;
    args.request_type = request_type_of(request_category_of_agent_type(agent_type));
    args.user_input = user_text_of(scope.chat_context);
    args.agent_type = agent_type;
    if (scope.chat_context) args.token = scope.chat_context->child_cancellation_token();
    return args;
}

// A failure of the stream; one that carries its code keeps it, as on the v3 road.
TaskExecError stream_failure(http::HTTPRequestError& failure) {
    model::ModelCallError error = model::ModelCallError::of(model::ModelCallError::Kind::system, failure.message);
    if (failure.code != 0) {
        error.kind = model::ModelCallError::Kind::remote_error;
        error.remote_text = http::display_text(failure);
        error.remote = std::move(failure);
    }
    return TaskExecError::model(std::move(error));
}

LLMRawExtraInfo extra_info_of(const adapter::ExtraInfoEvent& extra) {
    LLMRawExtraInfo info;
    info.model = extra.model;
    info.version = extra.version;
    info.content = extra.content;
    info.input_token = extra.input_token;
    info.expire_time = extra.expire_time.value_or(0);
    info.context_reset = extra.context_reset;
    return info;
}

}  // namespace

// What the turn's telemetry follows while the stream is read.
struct TurnWatch {
    telemetry::DrelmEventContext drelm;
    telemetry::PlanDrelmEventParams fields;
    std::uint64_t text_length = 0;
    std::uint64_t images = 0;
    telemetry::PlanTurnTelemetry timing;
    std::chrono::steady_clock::time_point request_start = std::chrono::steady_clock::now();
    bool first_output = true;

    TurnWatch(telemetry::DrelmEventContext d, telemetry::PlanDrelmEventParams f,
              const std::vector<LLMRawChatMessage>& messages)
        : drelm(std::move(d)), fields(std::move(f)) {
        for (const auto& m : messages)
            for (const auto& p : m.content) {
                if (p.text) text_length += (*p.text)->size();
                if (p.image_url) ++images;
            }
    }
    std::int64_t elapsed_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - request_start)
            .count();
    }
};

asio::awaitable<TurnResult<TurnOutcome>> LoopPass::turn() {
    ++turn_count_;
    values_->reset_reply();
    reply_ = Reply();
    parsed_args_.clear();
    calls_parsed_from_.clear();
    auto loading = services_.history->load(scope_);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::vector<LLMRawChatMessage> messages = std::move(*loaded);
    values_->counters.history_tokens = estimate_messages_tokens(messages);
    add_system_prompts(messages, *values_);
    mark_cache_points(messages, scope_.native);
    add_final_input(messages, scope_.native);
    values_->counters.prompt_tokens_estimate = estimate_messages_tokens(messages);
    const std::size_t items_before = values_->plan_items.size();
    if (services_.model_manager && scope_.model && scope_.agent_context) {
        auto asking = is_invalid_json_hint_enabled(*services_.model_manager, *scope_.agent_context, *scope_.model);
        invalid_json_hint_ = co_await std::move(asking);
    }

    auto serialized = serialized_render_input(values_->render_input);
    if (!serialized) co_return std::unexpected(std::move(serialized.error()));
    const model::CustomModel model = scope_.model ? *scope_.model : model::CustomModel();
    const chat::AgentContext context = scope_.agent_context ? *scope_.agent_context : chat::AgentContext();
    TurnWatch watch(drelm_context(), monitoring(), messages);
    model::LlmRawChatArgs args = raw_chat_args(scope_, *values_, agent_type_, std::move(*serialized), std::move(messages));
    watch.timing.before_send();
    auto calling = services_.models->llm_raw_chat(context, model, std::move(args));
    auto opened = co_await std::move(calling);
    if (!opened) co_return std::unexpected(TaskExecError::model(std::move(opened.error())));
    adapter::LLMEventStream stream = std::move(*opened);
    watch.timing.on_stream_open();

    auto reading = read_reply(stream, model.is_preset, watch, items_before);
    if (auto ended = co_await std::move(reading)) co_return std::move(*ended);
    watch.timing.on_done(watch.drelm, watch.fields, reply_.calls.size());
    CORVO_LOG_INFO("plan final token cost: {}ms", watch.elapsed_ms());
    report_model_success(model, context, watch.elapsed_ms());
    auto finishing = finish_reply(items_before);
    co_return co_await std::move(finishing);
}

asio::awaitable<std::optional<TurnResult<TurnOutcome>>> LoopPass::read_reply(adapter::LLMEventStream& stream, bool preset,
                                                                             TurnWatch& watch, std::size_t items_before) {
    using Ended = TurnResult<TurnOutcome>;
    base::StreamWatch reads;
    while (true) {
        std::optional<adapter::LLMStreamItem> item;
        if (preset) {
            auto reading = stream->next();
            auto waited = co_await reads.before(std::chrono::steady_clock::now() + options_.preset_read_timeout, std::move(reading));
            if (!waited) co_return Ended(std::unexpected(TaskExecError::remote(993, "stream timeout")));
            item = std::move(*waited);
        } else {
            item = co_await stream->next();
        }
        if (!item) co_return Ended(std::unexpected(TaskExecError::remote(992, "model not respond with done event")));
        if (!*item) co_return Ended(std::unexpected(stream_failure(item->error())));
        adapter::LLMStreamEvent& event = **item;
        if (auto* output = std::get_if<adapter::OutputEvent>(&event)) {
            co_await take_output(*output, watch);
            continue;
        }
        if (auto* usage = std::get_if<adapter::TokenUsageEvent>(&event)) {
            co_await take_usage(std::move(*usage), watch);
            continue;
        }
        if (co_await pass_on_notice(event, watch)) continue;
        if (auto* extra = std::get_if<adapter::ExtraInfoEvent>(&event)) {
            reply_.extra_info = extra_info_of(*extra);
            continue;
        }
        if (auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            adapter::ErrorEvent copy = std::move(*error);
            auto handling = error_event(std::move(copy), items_before);
            co_return co_await std::move(handling);
        }
        if (std::holds_alternative<adapter::DoneEvent>(event)) co_return std::nullopt;
    }
}

asio::awaitable<void> LoopPass::take_output(adapter::OutputEvent& output, TurnWatch& watch) {
    if (watch.first_output) {
        watch.first_output = false;
        CORVO_LOG_INFO("first token flushed");
        if (scope_.chat_context) co_await scope_.chat_context->wait_snapshot_handle();
        CORVO_LOG_INFO("snapshot finished");
    }
    const bool has_text = !output.response.empty() || (output.reasoning_content && !output.reasoning_content->empty());
    if (auto first = watch.timing.on_piece(has_text, watch.drelm, watch.fields, watch.text_length, watch.images))
        CORVO_LOG_INFO(
            "plan first token cost: {}ms, waiting in queue took {}ms, empty chunk response took {}ms; "
            "messages text length: {}; images count: {}",
            watch.elapsed_ms(), first->queue_wait_duration, first->empty_response_duration, watch.text_length,
            watch.images);
    reply_.text += output.response;
    (void)remove_first_invocation_marker(reply_.text, reply_.marker_scan);
    if (output.reasoning_content) reply_.reasoning += *output.reasoning_content;
    const bool unread = only_lengthens_unread_arguments(output);
    if (output.tool_calls) merge_tool_call_deltas(reply_.calls, *output.tool_calls);
    if (unread) co_return;
    auto repairing = repair_tool_params(false);
    auto repaired = co_await std::move(repairing);
    if (repaired && *repaired && (*repaired)->finish_summary)
        CORVO_LOG_DEBUG("general finish with summary in output: {}", *(*repaired)->finish_summary);
}

asio::awaitable<void> LoopPass::take_usage(adapter::TokenUsageEvent usage, TurnWatch& watch) {
    if (scope_.chat_context) co_await scope_.chat_context->token_usage(usage);
    auto& counters = values_->counters;
    counters.prompt_tokens = usage.prompt_tokens;
    counters.completion_tokens = usage.completion_tokens;
    counters.reasoning_tokens = usage.reasoning_tokens.value_or(0);
    counters.cache_read_input_tokens = usage.cache_read_input_tokens.value_or(0);
    counters.cache_creation_input_tokens = usage.cache_creation_input_tokens.value_or(0);
    watch.timing.on_usage(static_cast<std::uint32_t>(usage.completion_tokens),
                          static_cast<std::uint32_t>(usage.reasoning_tokens.value_or(0)));
}

asio::awaitable<bool> LoopPass::pass_on_notice(adapter::LLMStreamEvent event, TurnWatch& watch) {
    if (const auto* queued = std::get_if<adapter::RequestWaitInQueueEvent>(&event)) {
        CORVO_LOG_INFO("RequestWaitInQueue: {}", json::debug_form(*queued));
        co_await emit_info(*queued);
        co_return true;
    }
    if (const auto* fee = std::get_if<adapter::FeeUsageEvent>(&event)) {
        CORVO_LOG_INFO("FeeUsage: {}", json::debug_form(*fee));
        co_await emit_info(*fee);
        co_return true;
    }
    if (const auto* notice = std::get_if<adapter::NotifyUsageEvent>(&event)) {
        CORVO_LOG_INFO("NotifyUsage: {}", json::debug_form(*notice));
        co_await emit_info(*notice);
        co_return true;
    }
    if (const auto* begin = std::get_if<adapter::QueueBeginEvent>(&event)) {
        CORVO_LOG_INFO("QueueBegin: {}", json::debug_form(*begin));
        chat::RequestWaitInQueueEvent queue;
        queue.queue_id = begin->queue_id;
        queue.queue_type = begin->queue_type;
        queue.is_async = begin->is_async;
        queue.contact_type = begin->contact_type;
        queue.queue_status = chat::QueueStatus::begin;
        co_await emit_info(std::move(queue));
        watch.timing.on_queue_start();
        co_return true;
    }
    if (const auto* end = std::get_if<adapter::QueueEndEvent>(&event)) {
        CORVO_LOG_INFO("QueueEnd: {}", json::debug_form(*end));
        chat::RequestWaitInQueueEvent queue;
        queue.queue_id = end->queue_id;
        queue.contact_type = end->contact_type;
        queue.queue_status = chat::QueueStatus::end;
        co_await emit_info(std::move(queue));
        watch.timing.on_queue_end();
        co_return true;
    }
    co_return false;
}

void LoopPass::report_model_success(const model::CustomModel& model, const chat::AgentContext& context,
                                    std::int64_t elapsed_ms) const {
    telemetry::AgentCodeCompRequestSuccessQuenbyParams success;
    success.chat_model = model.model_name;
    success.agent_type = std::string(agent_v3::agent_type_as_str(agent_type_));
    success.chat_type = success.agent_type;
    success.agent_name = agent_name_;
    success.session_id = context.chat_session_id.value_or("");
    success.message_id = scope_.user_message_id;
    success.is_custom_model = model.is_preset ? 0 : 1;
    success.model_source = model.config_source.value;
    success.model_usage = "plan";
    success.duration = static_cast<double>(elapsed_ms);
    if (services_.report_model_success) {
        services_.report_model_success(success);
        return;
    }
    const telemetry::QuenbyRequestContext request{context.user_info, context.common_params};
    telemetry::quenby_report_code_comp_success(request, success);
}

asio::awaitable<TurnResult<TurnOutcome>> LoopPass::finish_reply(std::size_t items_before) {
    if (!scope_.native && reply_.text.empty())
        co_return std::unexpected(TaskExecError::remote(991, "model respond with empty content"));
    auto finishing = repair_tool_params(true);
    auto finished = co_await std::move(finishing);
    if (!finished) {
        CORVO_LOG_ERROR("failed to handle plan response: {}", task::debug_text(finished.error()));
        co_await stream_finish_call_params();
        co_return std::unexpected(std::move(finished.error()));
    }
    TurnOutcome outcome = outcome_since(items_before);
    if (*finished && (*finished)->finish_summary) {
        outcome.finish_summary = (*finished)->finish_summary;
        CORVO_LOG_DEBUG("general finish with summary in done: {}", *outcome.finish_summary);
    }
    co_return outcome;
}

}  // namespace corvo::plan
