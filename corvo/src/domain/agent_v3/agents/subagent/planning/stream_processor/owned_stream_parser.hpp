#pragma once
// The parser run a step owns, shared by the step's stream processing and the owned parser call.

#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace corvo::agent_v3::subagent::planning::stream_processor {

// Every piece of a parser run (the parser's own task through its item handler, each tool-call
// handler task) holds a copy of this sender; the step's receiver sees the end once all are gone.
using Alive = base::AsyncQueue<bool>::Sender;

AgentError request_cancelled();

struct OwnedRun {
    std::optional<std::expected<framework::llm::AggregatedReply, AgentError>> result;
    bool cancelled = false;
};

// The parser's item handlers, made around the sender that one of them holds for the parser's life.
using HandlersHolding = std::function<framework::llm::StreamParserHandlers(Alive)>;

// Runs the parser over `stream` with the handlers made around the run's sender, and the tool
// calls through `tool_call_handler`; ends only once the parser and every tool run have ended.
boost::asio::awaitable<OwnedRun> owned_parser_run(std::unique_ptr<framework::llm::ReplyStream> stream,
                                                  HandlersHolding item_handlers,
                                                  std::optional<framework::llm::ToolCallHandler> tool_call_handler,
                                                  std::optional<base::CancellationToken> cancellation);

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
