#pragma once
// Folds a model's streamed reply into one reply while it arrives. Each item goes to the starter's
// item handler first; each tool call starts one handler task, which receives that call's
// successive versions through a channel of its own. The parser runs as a task of its own; its
// handle gives the reply once every tool-call handler has finished. When the parser ends with an
// error, or the stream with an error item, the tool-call handlers still running are cancelled and
// awaited first.

#include "framework/core/error.hpp"
#include "framework/llm/llm.hpp"
#include "framework/message.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::llm {

struct AggregatedReply {
    std::string text;
    std::string reasoning;
    std::optional<std::vector<ToolCall>> tool_calls;  // one per index, in index order
    std::optional<llm::LLMFeeUsageEvent> extra;
    std::optional<core::LLMError> error;  // the error item that ended the stream
    std::optional<llm::LLMUsage> usage;
};

using HandlerResult = std::expected<void, core::AgentError>;
using ItemHandler = std::function<boost::asio::awaitable<HandlerResult>(llm::LLMStreamItem item)>;
using ToolCallUpdates = base::AsyncQueue<ToolCall>::Receiver;
using ToolCallHandler = std::function<boost::asio::awaitable<HandlerResult>(ToolCall first, ToolCallUpdates updates)>;
// Handles an item without waiting when it can: the outcome, or nothing when the item is left to
// the item handler.
using ImmediateItemHandler = std::function<std::optional<HandlerResult>(const llm::LLMStreamItem& item)>;

struct StreamParserHandlers {
    std::optional<ItemHandler> item_handler;
    // Tried before `item_handler` for each item.
    std::optional<ImmediateItemHandler> immediate_item_handler;
    std::optional<ToolCallHandler> tool_call_handler;
    // Cancelling it stops the tool-call handlers as the parser's own stop would, while the stream
    // and the calls' updates go on: a handler ends before it sees the end of its updates.
    std::optional<base::CancellationToken> stop_tool_calls;
    // When the stream ends while this token is cancelled, the parser leaves the tool calls open
    // and waits to be stopped: their handlers never take the end for complete arguments.
    std::optional<base::CancellationToken> hold_end_when_cancelled;
    // Whether an error item still ends the reply whole for its tool calls (as a reply cut at the
    // model's output limit does). Any other error item stops the tool-call handlers before their
    // updates end: none of them takes a broken reply for complete arguments.
    std::function<bool(const core::LLMError&)> error_ends_reply;
};

class LLMStreamParser {
public:
    struct State;
    explicit LLMStreamParser(std::shared_ptr<State> state) : state_(std::move(state)) {}
    LLMStreamParser(LLMStreamParser&&) noexcept = default;
    LLMStreamParser& operator=(LLMStreamParser&&) noexcept = default;
    // Dropping the handle cancels the parser and its handlers.
    ~LLMStreamParser();

    // The reply, or the first failure: the item handler's error, a tool-call handler's error, or
    // LLMError with the text of a task that failed unexpectedly or was cancelled.
    boost::asio::awaitable<std::expected<AggregatedReply, core::AgentError>> result();

private:
    std::shared_ptr<State> state_;
};

// Starts the parser on `executor` and returns at once.
LLMStreamParser start_llm_stream_parser(boost::asio::any_io_executor executor,
                                        std::unique_ptr<llm::ReplyStream> stream,
                                        std::optional<ItemHandler> item_handler = std::nullopt,
                                        std::optional<ToolCallHandler> tool_call_handler = std::nullopt);
LLMStreamParser start_llm_stream_parser(boost::asio::any_io_executor executor,
                                        std::unique_ptr<llm::ReplyStream> stream, StreamParserHandlers handlers);

}  // namespace corvo::framework::llm
