#pragma once
// The agent server's event stream of one step of a server-driven turn, read one event at a time:
// thought and tool-call pieces gathered into the step's response, queue and usage notices to the
// IDE, the step ended by turn completion, a server error, a history request or a blocking
// content-security hit, or by the stream's end, failure or silence.

#include "domain/plan/context_obtainer/context_obtainer_service.hpp"
#include "domain/plan/plan_context.hpp"
#include "domain/plan/plan_item.hpp"
#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/adapter/tool_call_event.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "infrastructure/branding/mask_brand.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

// One tool call being streamed: its id and its first event, whose arguments hold every piece so far.
struct BufferedToolCall {
    std::string toolcall_id;
    adapter::ToolCallEvent call;
};

// What the model produced in this step; cleared whenever another agent starts speaking.
struct TurnResponseBuffer {
    std::string thought;
    std::optional<std::string> reasoning_content;
    // The copies last published, arguments brand-masked where a masking configuration applies.
    std::optional<std::vector<adapter::ToolCallEvent>> published_tool_calls;
    std::vector<BufferedToolCall> tool_calls;
};

// The step's timing and token counters; times are milliseconds since the Unix epoch.
struct StreamStepCounters {
    std::int64_t queue_begin_time = 0;
    std::int64_t queue_end_time = 0;
    std::int64_t first_empty_chunk_time = 0;
    std::uint64_t tool_call_count = 0;
    std::uint64_t output_duration_ms = 0;
    std::uint64_t total_duration_ms = 0;
    std::uint64_t request_duration_ms = 0;
    double ms_per_output_token = 0.0;
    std::uint32_t last_completion_tokens = 0;
    std::uint32_t last_reasoning_tokens = 0;
    std::int64_t first_content_time = 0;
    std::uint64_t plan_item_start_index = 0;
    bool first_token_flushed = false;
    bool content_seen = false;
    bool waited_in_queue = false;
    bool empty_chunk_seen = false;
};

// The state of a turn's plan loop that the stream handler reads and writes; it lives across the
// turn's steps.
struct StreamLoopInfo {
    // The plan items of the turn as sent to the IDE, and the one being produced now.
    std::vector<chat::MessageInfo> current_plan_items;
    std::size_t current_plan_item_index = 0;
    // The compactions' items, kept apart so that the model's text never lands in one.
    std::vector<chat::MessageInfo> compact_plan_items;
    // The task's plan items; a step's new items are those past its start length.
    std::shared_ptr<std::vector<PlanItem>> plan_items = std::make_shared<std::vector<PlanItem>>();
    telemetry::PlanDrelmEventParams monitoring;

    // The speaking agent.
    std::optional<std::string> agent_run_id;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    std::optional<std::string> display_name;
    std::optional<std::string> agent_id;
    std::optional<std::string> parent_agent_run_id;

    // Keyed by agent run id.
    std::map<std::string, std::string> display_names;
    std::map<std::string, std::string> descriptions;
    std::map<std::string, std::string> render_modes;
    std::map<std::string, std::string> agent_statuses;

    // The resume of a server task's run that this loop goes on with: its first step sends it in
    // place of its own request. Each resumed run has its own loop, so runs never take each other's.
    std::optional<PendingResume> pending_resume;
    // What the context sources gave for the agent server's last ask; the next step resumes the
    // server task with it.
    std::optional<ObtainedContexts> obtained_context;
    bool native_function_call = false;
    std::vector<std::string> missing_history_ids;
    // The local history id of the turn's own record; an update of it is stored whole.
    std::optional<std::string> turn_history_id;
    std::optional<bool> edit_tool_fuzzy_match;
    std::vector<std::string> truncated_tool_call_ids;
    telemetry::ShallowMementoType shallow_memento_type = telemetry::ShallowMementoType::none;
    std::string agent_key;
    std::vector<std::string> rendered_rule_paths;

    // The turn's tool calls: result map, log, deferred calls, the commit still to send.
    std::shared_ptr<ToolTurnState> tool_state = std::make_shared<ToolTurnState>();

    // The turn's plan id, as its preparation made it.
    std::string plan_id;
    // The turn's plan prompt inputs as its preparation made them; a new generation fills its
    // variables from a copy, and gathers them from the turn itself when none were prepared.
    std::optional<prompt_render::PlanPromptContext> prompt_variables;
};

// The tools that the agent server runs itself; the library only shows their calls.
bool is_server_tool(std::string_view tool_name);

// Merges `patch` into `target`: a null patch changes nothing, strings are appended, arrays merge
// element by element (the target padded with nulls to the patch's length), objects member by
// member, anything else replaces the target.
void merge_json_value(boost::json::value& target, const boost::json::value& patch);

// The argument text so far merged with one more piece. Empty, blank or unreadable texts count as
// empty objects; should writing fail, the current text comes back unchanged.
std::string merge_json_text(std::string_view current, std::string_view piece);

// True exactly for JSON whose member "run_in_background" is the boolean true.
bool is_run_in_background(const std::optional<std::string>& text);

// Records the speaking agent; a change of agent run id clears the buffer and the current item.
void switch_agent_context(StreamLoopInfo& loop_info, std::string_view agent_run_id, std::string_view agent_type,
                          std::optional<std::string> display_name, std::optional<std::string> agent_id,
                          std::optional<std::string> parent_agent_run_id, const boost::json::value* extra,
                          TurnResponseBuffer& buffer);

// The step's task error for a server error code; nothing for the output-limit code 987, which
// the handler decides itself.
std::optional<task::TaskExecError> classify_server_error(const adapter::ErrorEvent& error);

// Removes the first "<invoked_by>...</invoked_by>" span of the text.
void remove_first_invocation_marker(std::string& text);

// Where the search for the marker goes on in a text that only grows between calls: what was
// searched before is not searched again. Whoever replaces the text otherwise than by appending
// starts the scan over (a text shorter than the last call's starts over by itself).
struct InvocationMarkerScan {
    std::size_t seen = 0;                      // the text's length after the last call
    std::size_t open_from = 0;                 // no marker opens before this
    std::size_t open_at = std::string::npos;   // the first opening, still without its close
    std::size_t close_from = 0;                // no close after that opening starts before this
};

// As above, for a text that grew by appends since the last call with the same scan. Answers where
// the removed span began, npos when nothing was removed.
std::size_t remove_first_invocation_marker(std::string& text, InvocationMarkerScan& scan);

// What one step needs beside the stream.
struct StreamStepInputs {
    PlanContext& plan_context;
    chat::SharedChatContextEntity chat_context;
    StreamLoopInfo& loop_info;
    TurnMessageSender sender;
    SharedTaskEntity task;
    telemetry::DrelmEvent timer;
    // Where the brand-masking configuration is read; none: no masking.
    std::shared_ptr<branding::MbConfigSource> mask_config;
    // Ties the local task to the server's task; may be empty.
    std::function<boost::asio::awaitable<void>(adapter::TaskCreatedEvent)> on_task_created;
    // Answers the agent server's asks for context; none: an ask ends the step with an `AgentError`.
    std::shared_ptr<ContextObtainerService> context_obtainer;
    // The tool cache, history store, stored rows and background work the events reach.
    StreamStepServices services;
};

using StepResult = std::expected<PlanItemGeneratedResult, task::TaskExecError>;

// Reads the step's stream until an event ends it. For a built-in model each wait for one item is
// bounded by the `upstream` time-out of the agent server's client.
boost::asio::awaitable<StepResult> handle_stream(StreamStepInputs inputs, adapter::LLMEventSource& stream);

// As `handle_stream`, with the bound of each wait given (none: wait without limit).
boost::asio::awaitable<StepResult> handle_stream_within(StreamStepInputs inputs, adapter::LLMEventSource& stream,
                                                        std::optional<std::chrono::milliseconds> item_wait);

}  // namespace corvo::plan
