#pragma once
// The processing of one planning step's model stream: the answer's text, reasoning and tool calls
// are shown in the IDE as tool-call updates while they stream (thinned out by the throttle), every
// tool call is kept in the step's tool-call cache and starts its streaming execution as soon as it
// appears, and the service notices of the stream go to the agent's event sink. Once the answer is
// complete, a plain-text answer becomes a tool call of its own (finish, agent_finish or
// CompactFake), the cited core memories are marked and the cached models are stored.
//
// The step owns the parser and the tool runs it starts: however the step ends (an answer, an
// error, the run's cancellation or the caller's), it stops them and waits until each has ended.

#include "domain/agent_v3/agents/subagent/planning/compaction/compaction_types.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/planning_response.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_throttle.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/tool_call_cache.hpp"
#include "domain/agent_v3/error.hpp"
#include "domain/agent_v3/model/tool_call.hpp"
#include "domain/agent_v3/repo/tool_call_repository.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "framework/agent/context.hpp"
#include "framework/core/error.hpp"
#include "framework/llm/llm.hpp"
#include "framework/llm/llm_stream_parser.hpp"
#include "framework/message.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvo::memory {
class CoreMemoryServiceImpl;
}

namespace corvo::agent_v3::subagent::planning::stream_processor {

using framework::core::AgentError;

using planning::CompactionKind;

// Marks the core memories a plan item's text cites: the number of memories updated, or the
// failure's text.
class CoreMemoryHits {
public:
    virtual ~CoreMemoryHits() = default;
    virtual boost::asio::awaitable<std::expected<std::uint64_t, std::string>> hit_core_memories(
        chat::AgentContext context, std::string plan_item_id, std::string text) = 0;
};

// The core-memory service's hits.
std::shared_ptr<CoreMemoryHits> core_memory_hits(std::shared_ptr<memory::CoreMemoryServiceImpl> service);

// An entry with text and no tool name is shown as a call of this tool, the text as its one
// parameter.
struct DefaultTool {
    std::string name;
    std::string parameter_key;
};

// What the planning body hands in to build a step's context.
struct StreamProcessorSetup {
    // The run's event sink (absent: updates are dropped).
    std::shared_ptr<const framework::agent::RunContext> run_context;
    // The run configuration: the parent agent, the request's agent context, the model settings.
    std::shared_ptr<const V2RunTaskConfig> run_config;
    // Who the updates name: the agent's id and display name, the run and its call description.
    ToolCallEventSource agent;
    // Builds a model from a tool call; stores the step's models at its end.
    std::shared_ptr<ToolCallRepository> tool_call_repository;
    // Absent: no core memories are marked.
    std::shared_ptr<CoreMemoryHits> memory_service;
    // The streaming tool execution (streaming_tool_executor of the tool-call service); absent: the
    // calls only stream.
    std::optional<framework::llm::ToolCallHandler> tool_executor;
    // The run's cancellation: when it fires the step stops the parser and the tool runs.
    std::optional<base::CancellationToken> cancellation;
};

// The shared state of one step's processing.
struct StreamProcessorContext {
    std::optional<DefaultTool> default_tool;
    StreamThrottle throttle;
    std::shared_ptr<const framework::agent::RunContext> run_context;
    std::shared_ptr<const V2RunTaskConfig> run_config;
    ToolCallEventSource agent;
    std::shared_ptr<ToolCallRepository> tool_call_repository;
    ToolCallCache tool_call_cache;
    std::shared_ptr<CurrentEntrySlot> current_entry;
    std::shared_ptr<CoreMemoryHits> memory_service;
    std::optional<framework::llm::ToolCallHandler> tool_executor;
    std::optional<base::CancellationToken> cancellation;

    // The text handler's record of the thought it wrote last, so that a growing text costs only
    // its new bytes. Touched by the event handler alone (one event at a time).
    struct TextProgress;
    std::shared_ptr<TextProgress> text_progress;

    // Hands one event to the run's event sink; dropped without a sink.
    void emit(framework::agent::FrameworkEvent&& event) const;
};

// A context with a fresh cache, slot and throttle (its setting from the task's model settings);
// the second form shows untitled text as a call of `default_tool`.
std::shared_ptr<StreamProcessorContext> make_stream_processor_context(StreamProcessorSetup setup);
std::shared_ptr<StreamProcessorContext> make_stream_processor_context(StreamProcessorSetup setup,
                                                                      DefaultTool default_tool);

// ---- event handling ----

// One item of the model stream: text, tool-call snapshots and the service notices are handled;
// usage, the end and errors are left to the parser. Fails only when a tool call cannot be
// registered.
boost::asio::awaitable<std::expected<void, AgentError>> handle_stream_event(
    std::shared_ptr<StreamProcessorContext> context, CompactionKind kind, framework::llm::LLMStreamItem item);

// The model's text (the whole answer so far) and reasoning become the current entry's thought and
// reasoning; a placeholder entry is made when no entry is current.
boost::asio::awaitable<void> handle_text(std::shared_ptr<StreamProcessorContext> context, CompactionKind kind,
                                         std::optional<std::string> reasoning,
                                         framework::llm::ReplyText content);

// A tool call as far as the model has written it updates its entry.
boost::asio::awaitable<std::expected<void, AgentV3Error>> handle_tool_call_snapshot(
    std::shared_ptr<StreamProcessorContext> context, framework::ToolCall tool_call,
    std::optional<std::string> reasoning);

// The same for the tool call made from a plain-text answer: the update also names the run and
// carries the turn's compaction labels.
boost::asio::awaitable<std::expected<void, AgentV3Error>> handle_answer_tool_call(
    std::shared_ptr<StreamProcessorContext> context, framework::ToolCall tool_call,
    std::optional<std::string> reasoning, CompactionKind kind);

// ---- the answer ----

// Tells the memory service which core memories each cached model's thought and reasoning cite;
// the number of memories updated. A failing item is logged and skipped.
boost::asio::awaitable<std::uint64_t> try_hit_memories(std::shared_ptr<StreamProcessorContext> context);

// The step's answer, or the error that ended it. The run's cancellation ends it with the model
// error RequestCancelled once the parser and every tool run it started have ended.
boost::asio::awaitable<std::expected<PlanningResponse, AgentError>> process_llm_stream(
    std::shared_ptr<StreamProcessorContext> context, std::unique_ptr<framework::llm::ReplyStream> stream,
    CompactionKind kind);

// Runs the framework parser over `stream` as work the caller owns: when the caller's coroutine
// ends it (an answer, an error, a cancelled await) or `cancellation` fires, the parser stops
// reading, the handlers are cancelled, and the call returns only once all of them have ended. A
// fired `cancellation` gives the model error RequestCancelled.
boost::asio::awaitable<std::expected<framework::llm::AggregatedReply, AgentError>> run_owned_stream_parser(
    std::unique_ptr<framework::llm::ReplyStream> stream, std::optional<framework::llm::ItemHandler> item_handler,
    std::optional<framework::llm::ToolCallHandler> tool_call_handler,
    std::optional<base::CancellationToken> cancellation);

// The answer as the planning turn reads it.
PlanningResponse planning_response(framework::llm::AggregatedReply reply);

// The v3 agent's error as the framework's: a wrapped AgentError as it is, a wrapped model error as
// LLMError, anything else InternalError with the error's text.
AgentError to_agent_error(AgentV3Error error);

// ---- the supervisor's stream processing ----

// The streaming tool execution of the context's executor, as the parser's tool-call handler.
std::optional<framework::llm::ToolCallHandler> tool_call_callback(std::shared_ptr<StreamProcessorContext> context);
// Text items go to the text handler (an ordinary turn); every other item is ignored.
framework::llm::ItemHandler text_only_event_callback(std::shared_ptr<StreamProcessorContext> context);

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
