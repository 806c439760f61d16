/*
 * Turns one model stream into the PlanningResponse of a planning step. One context, built from the
 * setup, is shared by the parser's handlers and the code that runs after them. The handlers take
 * items as they arrive, waiting when the event reader lags; once the parser run has returned, the
 * rest goes in a fixed order: flush, convert a plain-text answer, mark memories, save. Saving
 * comes last because it hands the cached models over by move. Errors leave as AgentError,
 * whichever layer they came from.
 */
#include "domain/agent_v3/agents/subagent/planning/stream_processor/processing_detail.hpp"

#include "domain/agent_v3/agents/subagent/planning/stream_processor/owned_stream_parser.hpp"

#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "framework/agent/context.hpp"
#include "framework/agent/event_backlog.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

namespace corvo::agent_v3::subagent::planning::stream_processor {

namespace asio = boost::asio;
namespace bj = boost::json;
using framework::llm::ReplyStream;
using framework::llm::AggregatedReply;
using framework::llm::HandlerResult;
using framework::llm::ItemHandler;
using framework::llm::ToolCallHandler;

namespace {

// The tool call that ends a plain-text answer.
framework::ToolCall answer_tool_call(const StreamProcessorContext& context, CompactionKind kind,
                                     const std::string& generation) {
    framework::ToolCall call;
    call.id = base::uuid_v4();
    call.index = 0;
    call.type = framework::ToolCallType::function;
    // An uncompacted answer closes the run. With a parent agent type set, the text "done" gives
    // agent_finish with summary "done"; without one, or without a run configuration, it gives
    // finish with the same summary.
    if (kind == CompactionKind::NotCompacted) {
        const bool called = context.run_config && context.run_config->parent_agent_type.has_value();
        call.function.name = toolcall::tool_name_as_str(called ? toolcall::ToolName::agent_finish
                                                               : toolcall::ToolName::finish);
        toolcall::FinishParams params;
        params.summary = generation;
        call.function.arguments = json::encode(params);
        return call;
    }
    call.function.name = toolcall::tool_name_as_str(toolcall::ToolName::CompactFake);
    tools::CompactFakeParams params;
    // A hidden compaction sets only the hide flag and leaves the text out of the arguments. The
    // other compacted kinds carry the text, and is_finish is true for Manual alone.
    if (kind == CompactionKind::AutoHidden) {
        params.hide = true;
    } else {
        params.summary = generation;
        params.is_finish = kind == CompactionKind::Manual;
    }
    call.function.arguments = json::encode(params);
    return call;
}

}  // namespace

std::shared_ptr<StreamProcessorContext> make_stream_processor_context(StreamProcessorSetup setup) {
    std::optional<model::ModelExtraConfig> model_extra;
    // Has to be read before setup.run_config is moved into the context below. Without a run
    // configuration the throttle setting is derived from an empty optional.
    if (setup.run_config) model_extra = setup.run_config->gen_task_context.model_info.extra_config;
    const ThrottleSetting setting = planning_throttle_setting(model_extra);
    // The slot and the text progress are held by shared pointers, so a copy of a context would
    // still work on the same state. One setting serves all three throttle arguments.
    return std::make_shared<StreamProcessorContext>(StreamProcessorContext{
        .default_tool = std::nullopt,
        .throttle = StreamThrottle(setting, setting, setting),
        .run_context = std::move(setup.run_context),
        .run_config = std::move(setup.run_config),
        .agent = std::move(setup.agent),
        .tool_call_repository = std::move(setup.tool_call_repository),
        .tool_call_cache = make_toolcall_store(),
        .current_entry = std::make_shared<CurrentEntrySlot>(),
        .memory_service = std::move(setup.memory_service),
        .tool_executor = std::move(setup.tool_executor),
        .cancellation = std::move(setup.cancellation),
        .text_progress = std::make_shared<StreamProcessorContext::TextProgress>(),
    });
}

std::shared_ptr<StreamProcessorContext> make_stream_processor_context(StreamProcessorSetup setup,
                                                                      DefaultTool default_tool) {
    auto context = make_stream_processor_context(std::move(setup));
    context->default_tool = std::move(default_tool);
    return context;
}

AgentError to_agent_error(AgentV3Error error) {
    // The error is taken by value, so the wrapped value can be moved out. In the last case only
    // the text survives, not the kind of error.
    if (auto* wrapped = std::get_if<agent_v3_error::FrameworkError>(&error)) return std::move(wrapped->value);
    if (auto* llm = std::get_if<agent_v3_error::LLMError>(&error)) return AgentError(std::move(llm->value));
    return AgentError::internal(error.text());
}

PlanningResponse planning_response(AggregatedReply reply) {
    PlanningResponse response;
    response.generation = std::move(reply.text);
    response.reasoning_content = std::move(reply.reasoning);
    response.tool_calls = std::move(reply.tool_calls);
    // A model error travels inside the response beside whatever text arrived, so a response that
    // exists can still carry a failure.
    response.llm_error = std::move(reply.error);
    // Usage stays unset when the reply has none, which keeps "not reported" apart from zero
    // tokens.
    if (reply.usage) {
        chat::TokenUsage usage;
        usage.prompt_tokens = reply.usage->prompt_tokens;
        usage.completion_tokens = reply.usage->completion_tokens;
        usage.total_tokens = reply.usage->total_tokens;
        response.usage = usage;
    }
    return response;
}

std::optional<ToolCallHandler> tool_call_callback(std::shared_ptr<StreamProcessorContext> context) {
    return context->tool_executor;
}

namespace {

asio::awaitable<HandlerResult> text_only(std::shared_ptr<StreamProcessorContext> context,
                                         framework::llm::LLMStreamItem item) {
    if (!item) co_return HandlerResult{};
    if (auto* text = std::get_if<framework::llm::llm_stream_event::Text>(&*item))
        co_await handle_text(context, CompactionKind::NotCompacted, std::move(text->reasoning), std::move(text->content));
    co_return HandlerResult{};
}

}  // namespace

ItemHandler text_only_event_callback(std::shared_ptr<StreamProcessorContext> context) {
    // The lambda is not a coroutine itself: text_only takes both arguments by value, so its frame
    // keeps the context and the item across suspensions.
    return [context](framework::llm::LLMStreamItem item) { return text_only(context, std::move(item)); };
}

namespace {

// The run's reader far behind: the stream waits for it, so that a model that streams faster than
// the turn hands its updates on does not pile up an update for every token.
bool events_backlogged(const StreamProcessorContext& context) {
    // Without a run context or a backlog the stream is not held back.
    return context.run_context && context.run_context->event_backlog() && context.run_context->event_backlog()->over();
}

asio::awaitable<HandlerResult> paced_stream_event(std::shared_ptr<StreamProcessorContext> context,
                                                  CompactionKind kind, framework::llm::LLMStreamItem item) {
    if (events_backlogged(*context)) {
        // The local shared pointer keeps the backlog alive during the wait. The item is handled
        // afterwards, so pacing delays it but does not drop it.
        std::shared_ptr<framework::agent::EventBacklog> backlog = context->run_context->event_backlog();
        const base::CancellationToken stop = context->cancellation.value_or(base::CancellationToken());
        co_await backlog->room(stop);
    }
    co_return co_await handle_stream_event(context, kind, std::move(item));
}

}  // namespace

asio::awaitable<std::expected<PlanningResponse, AgentError>> process_llm_stream(
    std::shared_ptr<StreamProcessorContext> context, std::unique_ptr<ReplyStream> stream, CompactionKind kind) {
    // Most items are handled without a wait; the event handler holds the parser's sender itself.
    HandlersHolding on_event = [context, kind](Alive alive) {
        framework::llm::StreamParserHandlers handlers;
        handlers.immediate_item_handler = [alive, context, kind](
                                              const framework::llm::LLMStreamItem& item) -> std::optional<HandlerResult> {
            // This handler cannot suspend, so it declines the item, leaving it to item_handler,
            // which can wait for room.
            if (events_backlogged(*context)) return std::nullopt;
            return detail::handle_stream_event_at_once(*context, kind, item);
        };
        handlers.item_handler = [context, kind](framework::llm::LLMStreamItem item) {
            return paced_stream_event(context, kind, std::move(item));
        };
        return handlers;
    };
    OwnedRun run = co_await owned_parser_run(std::move(stream), std::move(on_event), tool_call_callback(context),
                                             context->cancellation);
    // Both writes stand before the checks on the run, so held-back output is written after a
    // cancelled or failed stream too.
    detail::write_pending_thought(*context);
    detail::write_held_params(*context);
    // A stopped step ends here: nothing of it runs once the caller sees the end.
    if (run.cancelled) co_return std::unexpected(request_cancelled());

    std::expected<PlanningResponse, AgentError> result = std::unexpected(AgentError::internal(""));
    // The run's result is read only past the cancellation check. It wraps an expected, hence the
    // double dereference for the reply.
    if (*run.result) result = planning_response(std::move(**run.result));
    else result = std::unexpected(std::move(run.result->error()));

    std::optional<AgentError> answer_error;
    // Only a text answer without a model error is converted. An empty tool-call list counts as
    // none; with one call present, the text simply stays in generation.
    if (result && !result->generation.empty() && (!result->tool_calls || result->tool_calls->empty()) &&
        !result->llm_error) {
        framework::ToolCall call = answer_tool_call(*context, kind, result->generation);
        std::optional<std::string> reasoning = result->reasoning_content;
        // The call is passed as a copy, because the same call, with the same id, goes into the
        // response afterwards.
        auto handled = co_await handle_answer_tool_call(context, call, std::move(reasoning), kind);
        if (!handled) {
            // Kept rather than returned at once, so that the memories are still marked before the
            // step fails.
            answer_error = to_agent_error(std::move(handled.error()));
        } else {
            std::vector<framework::ToolCall> calls;
            calls.push_back(std::move(call));
            result->tool_calls = std::move(calls);
        }
    }

    // Needs the cached models intact, so it must run before the loop below moves them away.
    const std::uint64_t hits = co_await try_hit_memories(context);
    CORVO_LOG_DEBUG("[try_hit_memories] updated_count: {}", hits);

    // A failed answer call ends the step with nothing saved, while a stream error kept in result
    // still lets the models be saved.
    if (answer_error) co_return std::unexpected(std::move(*answer_error));
    for (auto& [key, model] : context->tool_call_cache->entries()) {
        auto saved = co_await context->tool_call_repository->save_tool_call_record(std::move(model));
        // The first failure ends the step, even after a good answer: if the second of three saves
        // fails, the first is stored and the third is not tried.
        if (!saved) {
            AgentV3Error failure = agent_v3_error::CorvoError{saved.error().text()};
            co_return std::unexpected(to_agent_error(std::move(failure)));
        }
    }
    co_return result;
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
