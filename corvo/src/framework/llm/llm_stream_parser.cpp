/*
 * Reads a streamed reply item by item in one task and folds it into a single reply, while one
 * further task per tool call id works on the versions of its call as they come. The reading task
 * races against the stop token in the handle's state; the handler tasks watch a child of that
 * token. The order at the end matters: normally the update channels close and the handlers are
 * then awaited, but after an error item that breaks the reply the handlers are cancelled first and
 * the channels close afterwards.
 */
#include "framework/llm/llm_stream_parser.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <map>
#include <string>
#include <utility>

namespace corvo::framework::llm {

namespace asio = boost::asio;
namespace ev = llm::llm_stream_event;
using namespace boost::asio::experimental::awaitable_operators;
using ParseResult = std::expected<AggregatedReply, core::AgentError>;

namespace {

core::AgentError failure(std::string text) {
    return core::AgentError(core::LLMError(core::llm_error::OtherError{std::move(text)}));
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined; both callers
// test it first.
std::string exception_text(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// A spawned task and its outcome: a value sent once, or nothing when the task never finished.
template <class T>
class Task {
public:
    Task(asio::any_io_executor ex, asio::awaitable<T> work, base::CancellationToken stop) {
        auto [tx, rx] = base::AsyncQueue<std::expected<T, std::string>>::make(ex);
        rx_ = std::move(rx);
        stop_ = stop;
        // The completion handler has three branches and each sends one item: the exception's text,
        // the value, or "task cancelled" when guarded returned nothing.
        asio::co_spawn(ex, guarded(std::move(work), std::move(stop)),
                       [tx = std::move(tx)](std::exception_ptr ep, std::optional<T> value) {
                           if (ep) tx.try_send(std::unexpected(exception_text(ep)));
                           else if (value) tx.try_send(std::move(*value));
                           else tx.try_send(std::unexpected(std::string("task cancelled")));
                       });
    }

    void cancel() const { stop_.cancel(); }

    // The task's value, or the text of its failure.
    asio::awaitable<std::expected<T, std::string>> join() {
        auto outcome = co_await rx_.recv();
        if (!outcome) co_return std::unexpected(std::string("task cancelled"));
        co_return std::move(*outcome);
    }

private:
    static asio::awaitable<std::optional<T>> guarded(asio::awaitable<T> work, base::CancellationToken stop) {
        // An awaitable does not start until it is awaited, so with a token cancelled beforehand
        // none of the work runs.
        if (stop.is_cancelled()) co_return std::nullopt;
        auto cancelled = stop.cancelled();
        // Index 0 of the outcome is the work, index 1 the token. The operator cancels the loser
        // and resumes only when both sides have ended, so a stopped task has unwound before its
        // outcome is sent.
        auto race = std::move(work) || std::move(cancelled);
        auto outcome = co_await std::move(race);
        if (outcome.index() == 1) co_return std::nullopt;
        co_return std::move(std::get<0>(outcome));
    }

    typename base::AsyncQueue<std::expected<T, std::string>>::Receiver rx_;
    base::CancellationToken stop_;
};

// Keeps the shared handler in this coroutine's frame, so the callable and its captures outlive the
// coroutine it returns, even when parse is gone.
asio::awaitable<HandlerResult> run_tool_call_handler(std::shared_ptr<ToolCallHandler> handler, ToolCall first,
                                                     ToolCallUpdates updates) {
    co_return co_await (*handler)(std::move(first), std::move(updates));
}

asio::awaitable<std::optional<HandlerResult>> until_stopped(asio::awaitable<HandlerResult> work,
                                                            base::CancellationToken stop) {
    if (stop.is_cancelled()) co_return std::nullopt;
    auto cancelled = stop.cancelled();
    auto race = std::move(work) || std::move(cancelled);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// The tool-call handler tasks of one reply. Each reports its end to one queue, so a failure is seen
// as soon as it happens, whichever task it comes from.
class HandlerTasks {
public:
    // The object keeps a sender of its own, so the end of the tasks does not close the queue;
    // join_all goes by the two counters instead.
    HandlerTasks(asio::any_io_executor ex, base::CancellationToken stop) : ex_(std::move(ex)), stop_(std::move(stop)) {
        auto [tx, rx] = base::AsyncQueue<std::optional<HandlerResult>>::make(ex_);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
    }

    void spawn(asio::awaitable<HandlerResult> work) {
        ++started_;
        asio::co_spawn(ex_, until_stopped(std::move(work), stop_),
                       [tx = tx_](std::exception_ptr ep, std::optional<HandlerResult> outcome) {
                           if (ep) outcome = std::unexpected(failure(exception_text(ep)));
                           else if (!outcome) outcome = std::unexpected(failure("task cancelled"));
                           tx.try_send(std::move(outcome));
                       });
    }

    // Waits for every task; the first failure cancels the others, and is the result once they ended.
    asio::awaitable<HandlerResult> join_all() {
        std::optional<core::AgentError> first_failure;
        // Say three tasks run and one fails: its error is kept, the other two are cancelled, and
        // their "task cancelled" errors are dropped because first_failure is set. All three
        // outcomes are received before returning. With no tasks it succeeds at once.
        while (ended_ < started_) {
            auto outcome = co_await rx_.recv();
            ++ended_;
            HandlerResult result = outcome && *outcome ? std::move(**outcome)
                                                       : HandlerResult(std::unexpected(failure("task cancelled")));
            if (!result && !first_failure) {
                first_failure = std::move(result.error());
                stop_.cancel();
            }
        }
        if (first_failure) co_return std::unexpected(std::move(*first_failure));
        co_return HandlerResult{};
    }

    // Cancels the tasks and waits until each has ended.
    asio::awaitable<void> stop_all() {
        stop_.cancel();
        auto ended = co_await join_all();
        (void)ended;
    }

private:
    asio::any_io_executor ex_;
    base::CancellationToken stop_;
    base::AsyncQueue<std::optional<HandlerResult>>::Sender tx_;
    base::AsyncQueue<std::optional<HandlerResult>>::Receiver rx_;
    std::size_t started_ = 0;
    std::size_t ended_ = 0;
};

asio::awaitable<ParseResult> parse(std::unique_ptr<llm::ReplyStream> stream, StreamParserHandlers handlers,
                                   base::CancellationToken stop) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<ItemHandler> item_handler = std::move(handlers.item_handler);
    std::optional<ImmediateItemHandler> immediate = std::move(handlers.immediate_item_handler);
    std::optional<ToolCallHandler> tool_call_handler = std::move(handlers.tool_call_handler);
    std::optional<base::CancellationToken> hold_end = std::move(handlers.hold_end_when_cancelled);
    std::function<bool(const core::LLMError&)> error_ends_reply = std::move(handlers.error_ends_reply);
    AggregatedReply reply;
    llm::ReplyText text;
    std::map<std::string, base::AsyncQueue<ToolCall>::Sender> channels;
    // Cancelling this child stops the handlers alone, while cancelling `stop` reaches both the
    // parser and them.
    const base::CancellationToken handlers_stop = stop.child();
    std::shared_ptr<void> stop_link;
    if (handlers.stop_tool_calls)
        stop_link = handlers.stop_tool_calls->on_cancel([handlers_stop] { handlers_stop.cancel(); });
    HandlerTasks tasks(ex, handlers_stop);
    std::shared_ptr<ToolCallHandler> shared_handler;
    if (tool_call_handler) shared_handler = std::make_shared<ToolCallHandler>(std::move(*tool_call_handler));

    std::optional<core::AgentError> failed;
    bool broken = false;  // the stream ended with an error item that leaves the calls unfinished
    for (;;) {
        std::optional<llm::LLMStreamItem> item = co_await stream->next();
        if (!item) {
            // Checked only when the stream runs out; Finish and error items leave the loop further
            // down. During the wait the channels stay open, so no handler sees an end of its
            // updates.
            if (hold_end && hold_end->is_cancelled()) {
                // Never fires: the parser's own stop ends the wait.
                base::CancellationToken held;
                co_await held.cancelled();
            }
            break;
        }
        if (immediate || item_handler) {
            // An empty outcome from the immediate handler passes the item on; the item handler
            // gets a copy, which leaves the item intact for the folding below. Error items come
            // through here too, so a handler's failure takes precedence over them.
            std::optional<HandlerResult> handled = immediate ? (*immediate)(*item) : std::nullopt;
            if (!handled && item_handler) handled = co_await (*item_handler)(*item);
            if (handled && !*handled) {
                failed = std::move(handled->error());
                break;
            }
        }
        if (!*item) {
            reply.error = std::move(item->error());
            // Without an error_ends_reply function every error item counts as broken. When it
            // returns true, the calls are closed and awaited as after a normal end, with
            // reply.error set.
            broken = !(error_ends_reply && error_ends_reply(*reply.error));
            break;
        }
        auto& event = **item;
        if (auto* t = std::get_if<ev::Text>(&event)) {
            // Each event carries the whole text, so it replaces the last one: "Hel" then "Hello"
            // leaves "Hello". The string itself is built once, after the loop.
            text = t->content;
            reply.reasoning = t->reasoning.value_or("");
        } else if (auto* call = std::get_if<ev::ToolCall>(&event)) {
            reply.reasoning = call->text.value_or("");
            if (!reply.tool_calls) reply.tool_calls.emplace();
            llm::place_tool_call(*reply.tool_calls, call->tool_call);
            if (shared_handler) {
                // The reply's list goes by the call's index, but channels are keyed by its id: a
                // new id starts a handler, and later events with that id only feed it.
                auto [it, fresh] = channels.try_emplace(call->tool_call.id);
                if (fresh) {
                    auto [tx, rx] = base::AsyncQueue<ToolCall>::make(ex);
                    it->second = std::move(tx);
                    tasks.spawn(run_tool_call_handler(shared_handler, call->tool_call, std::move(rx)));
                }
                // The first version is sent too: a handler given v1 as `first` also receives v1
                // from the channel, then v2 and so on.
                it->second.try_send(call->tool_call);
            }
        } else if (auto* finish = std::get_if<ev::Finish>(&event)) {
            reply.usage = finish->usage;
            reply.reasoning = finish->reasoning.value_or("");
            CORVO_LOG_TRACE("llm stream data finished");
            break;
        } else if (auto* fee = std::get_if<ev::FeeUsage>(&event)) {
            // The latest fee event wins. Queue, filter and notice events match no branch here, so
            // only the item handlers see them.
            reply.extra = fee->value;
        }
    }
    reply.text = text.str();

    if (broken && !failed) {
        // The handlers stop while their updates still stream: none runs a call from what came.
        co_await tasks.stop_all();
        channels.clear();
        co_return reply;
    }
    // The channels close: each handler sees the end of its updates.
    channels.clear();
    if (failed) {
        // The handlers' own outcomes are dropped, so the error that ended the loop is the one
        // reported.
        co_await tasks.stop_all();
        co_return std::unexpected(std::move(*failed));
    }
    auto handled = co_await tasks.join_all();
    if (!handled) co_return std::unexpected(std::move(handled.error()));
    co_return reply;
}

}  // namespace

// The running tasks get copies of the token, not this state, so they do not keep it alive. `task`
// is optional because it is built from `stop` once the state exists.
struct LLMStreamParser::State {
    base::CancellationToken stop;
    std::optional<Task<ParseResult>> task;
};

LLMStreamParser::~LLMStreamParser() {
    if (state_) state_->stop.cancel();
}

// This coroutine reads the handle while it waits, so the handle must stay in place until the
// outcome is in. Two layers of failure meet here: the outer is text from the task, the inner the
// AgentError that parse returned.
asio::awaitable<ParseResult> LLMStreamParser::result() {
    auto outcome = co_await state_->task->join();
    if (!outcome) co_return std::unexpected(failure(std::move(outcome.error())));
    co_return std::move(*outcome);
}

LLMStreamParser start_llm_stream_parser(asio::any_io_executor executor, std::unique_ptr<llm::ReplyStream> stream,
                                        StreamParserHandlers handlers) {
    auto state = std::make_shared<LLMStreamParser::State>();
    state->task.emplace(executor, parse(std::move(stream), std::move(handlers), state->stop), state->stop);
    return LLMStreamParser(std::move(state));
}

LLMStreamParser start_llm_stream_parser(asio::any_io_executor executor, std::unique_ptr<llm::ReplyStream> stream,
                                        std::optional<ItemHandler> item_handler,
                                        std::optional<ToolCallHandler> tool_call_handler) {
    StreamParserHandlers handlers;
    handlers.item_handler = std::move(item_handler);
    handlers.tool_call_handler = std::move(tool_call_handler);
    return start_llm_stream_parser(std::move(executor), std::move(stream), std::move(handlers));
}

}  // namespace corvo::framework::llm
