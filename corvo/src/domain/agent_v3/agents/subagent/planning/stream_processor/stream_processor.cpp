#include "domain/agent_v3/agents/subagent/planning/stream_processor/processing_detail.hpp"

#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/tool_name.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/queue.hpp"
#include "corvo/base/random.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <functional>
#include <mutex>

namespace corvo::agent_v3::subagent::planning::stream_processor {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using framework::core::LLMError;
using framework::llm::ReplyStream;
using framework::llm::AggregatedReply;
using framework::llm::HandlerResult;
using framework::llm::ItemHandler;
using framework::llm::ToolCallHandler;
using framework::llm::ToolCallUpdates;

namespace {

// Every piece of a parser run (the parser's own task through its item handler, each tool-call
// handler task) holds a copy of this sender; the step's receiver sees the end once all are gone.
using Alive = base::AsyncQueue<bool>::Sender;

AgentError request_cancelled() { return AgentError(LLMError(framework::core::llm_error::RequestCancelled{})); }

// The tool runs a parser started: a stopped step cancels them (through the parser, which runs
// each under its stop) while their arguments still stream, so none takes a stop for complete
// arguments, and waits until each has ended, before the parser itself goes.
class ToolRuns {
public:
    // False once the step stops: a call that arrives then does not start.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        ++active_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--active_ == 0) idle_.reset();
    }
    const base::CancellationToken& stop() const { return stop_; }

    // Cancels the runs and waits for them.
    asio::awaitable<void> stop_all() {
        auto ex = co_await asio::this_coro::executor;
        std::optional<base::AsyncQueue<bool>::Receiver> idle;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (active_ > 0) {
                auto [tx, rx] = base::AsyncQueue<bool>::make(ex);
                idle_ = std::move(tx);
                idle = std::move(rx);
            }
        }
        stop_.cancel();
        if (!idle) co_return;
        std::optional<bool> none = co_await idle->recv();
        (void)none;
    }

private:
    std::mutex mutex_;
    std::size_t active_ = 0;
    bool stopping_ = false;
    base::AsyncQueue<bool>::Sender idle_;
    base::CancellationToken stop_;
};

asio::awaitable<HandlerResult> forward_tool_call(std::shared_ptr<ToolRuns> runs,
                                                 std::shared_ptr<const ToolCallHandler> inner, framework::ToolCall first,
                                                 ToolCallUpdates updates) {
    if (!runs->enter()) co_return std::unexpected(request_cancelled());
    struct Leave {
        ToolRuns* runs;
        ~Leave() { runs->leave(); }
    } leave{runs.get()};
    co_return co_await (*inner)(std::move(first), std::move(updates));
}

struct OwnedRun {
    std::optional<std::expected<AggregatedReply, AgentError>> result;
    bool cancelled = false;
};

// The parser's item handlers, made around the sender that one of them holds for the parser's life.
using HandlersHolding = std::function<framework::llm::StreamParserHandlers(Alive)>;

HandlersHolding holding(std::optional<ItemHandler> item_handler) {
    std::shared_ptr<const ItemHandler> inner_item;
    if (item_handler) inner_item = std::make_shared<const ItemHandler>(std::move(*item_handler));
    return [inner_item](Alive alive) {
        framework::llm::StreamParserHandlers handlers;
        if (inner_item) {
            handlers.item_handler = [alive, inner_item](framework::llm::LLMStreamItem item) {
                return (*inner_item)(std::move(item));
            };
        } else {
            handlers.immediate_item_handler = [alive](const framework::llm::LLMStreamItem&) {
                return std::optional<HandlerResult>(HandlerResult{});
            };
        }
        return handlers;
    };
}

asio::awaitable<OwnedRun> owned_parser_run(std::unique_ptr<ReplyStream> stream, HandlersHolding item_handlers,
                                           std::optional<ToolCallHandler> tool_call_handler,
                                           std::optional<base::CancellationToken> cancellation) {
    auto ex = co_await asio::this_coro::executor;
    auto [alive, ended] = base::AsyncQueue<bool>::make(ex);

    framework::llm::StreamParserHandlers handlers = item_handlers(alive);
    auto runs = std::make_shared<ToolRuns>();
    if (tool_call_handler) {
        auto inner_tool = std::make_shared<const ToolCallHandler>(std::move(*tool_call_handler));
        handlers.tool_call_handler = [alive, runs, inner_tool](framework::ToolCall first, ToolCallUpdates updates) {
            return forward_tool_call(runs, inner_tool, std::move(first), std::move(updates));
        };
        handlers.stop_tool_calls = runs->stop();
    }
    alive.reset();

    // The model stream ends when the run is cancelled; the parser then keeps the calls open until
    // the step drops it, so the tool runs see the stop before their arguments end.
    handlers.hold_end_when_cancelled = cancellation;

    OwnedRun run;
    std::exception_ptr failure;
    {
        std::optional<framework::llm::LLMStreamParser> parser =
            framework::llm::start_llm_stream_parser(ex, std::move(stream), std::move(handlers));
        try {
            if (cancellation) {
                auto race = parser->result() || cancellation->cancelled();
                auto outcome = co_await std::move(race);
                if (outcome.index() == 0) run.result = std::move(std::get<0>(outcome));
                else run.cancelled = true;
            } else {
                run.result = co_await parser->result();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) run.cancelled = true;
        if (cancellation && cancellation->is_cancelled()) run.cancelled = true;
        // Whatever ended the wait, the run ends only after each of its pieces: the waits for them
        // are not cancellable.
        co_await asio::this_coro::reset_cancellation_state(
            [](asio::cancellation_type) { return asio::cancellation_type::none; });
        if (run.cancelled || failure) co_await runs->stop_all();
        // Dropping the handle cancels the parser and the handlers it still runs.
        parser.reset();
    }
    std::optional<bool> none = co_await ended.recv();
    (void)none;
    if (failure) std::rethrow_exception(failure);
    co_return run;
}

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

std::string recorded_reasoning(const ToolCallModel& model) {
    if (!model.meta || !model.meta->is_object()) return {};
    const auto* value = model.meta->get_object().if_contains("reasoning_content");
    if (!value || !value->is_string()) return {};
    return std::string(value->get_string());
}

// The tool call that ends a plain-text answer.
framework::ToolCall answer_tool_call(const StreamProcessorContext& context, CompactionKind kind,
                                     const std::string& generation) {
    framework::ToolCall call;
    call.id = base::uuid_v4();
    call.index = 0;
    call.type = framework::ToolCallType::function;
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
    if (kind == CompactionKind::AutoHidden) {
        params.hide = true;
    } else {
        params.summary = generation;
        params.is_finish = kind == CompactionKind::Manual;
    }
    call.function.arguments = json::encode(params);
    return call;
}

class CoreMemoryServiceHits final : public CoreMemoryHits {
public:
    explicit CoreMemoryServiceHits(std::shared_ptr<memory::CoreMemoryServiceImpl> service)
        : service_(std::move(service)) {}

    asio::awaitable<std::expected<std::uint64_t, std::string>> hit_core_memories(chat::AgentContext context,
                                                                                std::string plan_item_id,
                                                                                std::string text) override {
        auto hit = co_await service_->hit_core_memories_from_text(std::move(context), std::move(plan_item_id),
                                                                   std::move(text));
        if (!hit) co_return std::unexpected(hit.error().text());
        co_return *hit;
    }

private:
    std::shared_ptr<memory::CoreMemoryServiceImpl> service_;
};

}  // namespace

std::shared_ptr<CoreMemoryHits> core_memory_hits(std::shared_ptr<memory::CoreMemoryServiceImpl> service) {
    if (!service) return nullptr;
    return std::make_shared<CoreMemoryServiceHits>(std::move(service));
}

std::shared_ptr<StreamProcessorContext> make_stream_processor_context(StreamProcessorSetup setup) {
    std::optional<model::ModelExtraConfig> model_extra;
    if (setup.run_config) model_extra = setup.run_config->gen_task_context.model_info.extra_config;
    const ThrottleSetting setting = planning_throttle_setting(model_extra);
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
    if (auto* wrapped = std::get_if<agent_v3_error::FrameworkError>(&error)) return std::move(wrapped->value);
    if (auto* llm = std::get_if<agent_v3_error::LLMError>(&error)) return AgentError(std::move(llm->value));
    return AgentError::internal(error.text());
}

PlanningResponse planning_response(AggregatedReply reply) {
    PlanningResponse response;
    response.generation = std::move(reply.text);
    response.reasoning_content = std::move(reply.reasoning);
    response.tool_calls = std::move(reply.tool_calls);
    response.llm_error = std::move(reply.error);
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
    return [context](framework::llm::LLMStreamItem item) { return text_only(context, std::move(item)); };
}

asio::awaitable<std::expected<AggregatedReply, AgentError>> run_owned_stream_parser(
    std::unique_ptr<ReplyStream> stream, std::optional<ItemHandler> item_handler,
    std::optional<ToolCallHandler> tool_call_handler, std::optional<base::CancellationToken> cancellation) {
    HandlersHolding handler = holding(std::move(item_handler));
    OwnedRun run = co_await owned_parser_run(std::move(stream), std::move(handler), std::move(tool_call_handler),
                                             std::move(cancellation));
    if (run.cancelled) co_return std::unexpected(request_cancelled());
    co_return std::move(*run.result);
}

asio::awaitable<std::uint64_t> try_hit_memories(std::shared_ptr<StreamProcessorContext> context) {
    std::uint64_t count = 0;
    if (!context->memory_service) co_return count;
    chat::AgentContext agent_context;
    if (context->run_config) agent_context = context->run_config->gen_task_context.agent_context;
    for (auto& [key, model] : context->tool_call_cache->entries()) {
        std::string text = trimmed(model.thought.value_or(std::string()));
        text += '\n';
        text += trimmed(recorded_reasoning(model));
        auto hit = co_await context->memory_service->hit_core_memories(agent_context, model.id, std::move(text));
        if (hit) {
            count += *hit;
            CORVO_LOG_DEBUG("[try_hit_memories] updated_count for plan_item_id {}: {}", model.id, *hit);
        } else {
            CORVO_LOG_WARN("[try_hit_memories] failed for plan_item_id {}: {}", model.id, hit.error());
        }
    }
    co_return count;
}

asio::awaitable<std::expected<PlanningResponse, AgentError>> process_llm_stream(
    std::shared_ptr<StreamProcessorContext> context, std::unique_ptr<ReplyStream> stream, CompactionKind kind) {
    // Most items are handled without a wait; the event handler holds the parser's sender itself.
    HandlersHolding on_event = [context, kind](Alive alive) {
        framework::llm::StreamParserHandlers handlers;
        handlers.immediate_item_handler = [alive, context, kind](const framework::llm::LLMStreamItem& item) {
            return detail::handle_stream_event_at_once(*context, kind, item);
        };
        handlers.item_handler = [context, kind](framework::llm::LLMStreamItem item) {
            return handle_stream_event(context, kind, std::move(item));
        };
        return handlers;
    };
    OwnedRun run = co_await owned_parser_run(std::move(stream), std::move(on_event), tool_call_callback(context),
                                             context->cancellation);
    detail::write_pending_thought(*context);
    // A stopped step ends here: nothing of it runs once the caller sees the end.
    if (run.cancelled) co_return std::unexpected(request_cancelled());

    std::expected<PlanningResponse, AgentError> result = std::unexpected(AgentError::internal(""));
    if (*run.result) result = planning_response(std::move(**run.result));
    else result = std::unexpected(std::move(run.result->error()));

    std::optional<AgentError> answer_error;
    if (result && !result->generation.empty() && (!result->tool_calls || result->tool_calls->empty()) &&
        !result->llm_error) {
        framework::ToolCall call = answer_tool_call(*context, kind, result->generation);
        std::optional<std::string> reasoning = result->reasoning_content;
        auto handled = co_await handle_answer_tool_call(context, call, std::move(reasoning), kind);
        if (!handled) {
            answer_error = to_agent_error(std::move(handled.error()));
        } else {
            std::vector<framework::ToolCall> calls;
            calls.push_back(std::move(call));
            result->tool_calls = std::move(calls);
        }
    }

    const std::uint64_t hits = co_await try_hit_memories(context);
    CORVO_LOG_DEBUG("[try_hit_memories] updated_count: {}", hits);

    if (answer_error) co_return std::unexpected(std::move(*answer_error));
    for (auto& [key, model] : context->tool_call_cache->entries()) {
        auto saved = co_await context->tool_call_repository->save_tool_call_record(std::move(model));
        if (!saved) {
            AgentV3Error failure = agent_v3_error::CorvoError{saved.error().text()};
            co_return std::unexpected(to_agent_error(std::move(failure)));
        }
    }
    co_return result;
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
