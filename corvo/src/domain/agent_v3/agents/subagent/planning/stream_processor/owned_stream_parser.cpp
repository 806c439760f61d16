// The parser run a step owns: the parser and the tool runs it starts, stopped and awaited however
// the step ends.
#include "domain/agent_v3/agents/subagent/planning/stream_processor/owned_stream_parser.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <mutex>

namespace corvo::agent_v3::subagent::planning::stream_processor {

namespace asio = boost::asio;
using framework::core::LLMError;
using framework::llm::ReplyStream;
using framework::llm::AggregatedReply;
using framework::llm::HandlerResult;
using framework::llm::ItemHandler;
using framework::llm::ToolCallHandler;
using framework::llm::ToolCallUpdates;

AgentError request_cancelled() { return AgentError(LLMError(framework::core::llm_error::RequestCancelled{})); }

namespace {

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

// The errors a reply that did end carries: cut at the model's output limit (its calls go on with
// what came), arguments that did not repair, a tool choice not followed. Any other error item broke
// the reply off.
constexpr std::int32_t output_limit_code = 987;

bool error_ends_reply(const LLMError& error) {
    namespace le = framework::core::llm_error;
    const auto& kind = static_cast<const le::Variant&>(error);
    if (const auto* raw = std::get_if<le::LLMRawChatError>(&kind)) return raw->code == output_limit_code;
    return std::holds_alternative<le::RepairJSONError>(kind) || std::holds_alternative<le::ToolChoiceRequired>(kind);
}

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

}  // namespace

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
    handlers.error_ends_reply = error_ends_reply;

    OwnedRun run;
    std::exception_ptr failure;
    {
        std::optional<framework::llm::LLMStreamParser> parser =
            framework::llm::start_llm_stream_parser(ex, std::move(stream), std::move(handlers));
        try {
            if (cancellation) {
                auto waited = co_await base::unless_cancelled(parser->result(), *cancellation);
                if (waited) run.result = std::move(*waited);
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

asio::awaitable<std::expected<AggregatedReply, AgentError>> run_owned_stream_parser(
    std::unique_ptr<ReplyStream> stream, std::optional<ItemHandler> item_handler,
    std::optional<ToolCallHandler> tool_call_handler, std::optional<base::CancellationToken> cancellation) {
    HandlersHolding handler = holding(std::move(item_handler));
    OwnedRun run = co_await owned_parser_run(std::move(stream), std::move(handler), std::move(tool_call_handler),
                                             std::move(cancellation));
    if (run.cancelled) co_return std::unexpected(request_cancelled());
    co_return std::move(*run.result);
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
