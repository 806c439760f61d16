/*
 * Defines the closed set of events a model reply can produce and the interface they are read
 * through. A reader holds an `LLMEventStream` and awaits `next`, or `next_before` when it has a
 * deadline, until an item comes back empty. A transport failure arrives as the error side of
 * `LLMStreamItem`, whereas an error reported inside the stream is an ordinary `ErrorEvent`. The
 * records are plain data whose member names are also their JSON keys, so renaming a member changes
 * what is read. The enumeration codecs stand ahead of the extern lines because the records with
 * enumeration members depend on them.
 */
#pragma once
// The events of the model gateway's and the agent server's reply streams as `LLMStreamEvent`: one
// alternative per known event name, and `UnknownEvent` with the raw data text for any other name or
// for data that does not decode (the decoder: domain/adapter/model_event_stream.hpp).

#include "corvo/base/json_codec.hpp"
#include "domain/records/adapter/model_call_chain.hpp"
#include "domain/records/adapter/server_history.hpp"
#include "domain/records/adapter/token_usage_event.hpp"
#include "domain/records/adapter/tool_call_event.hpp"
#include "domain/records/commercial/notify_button.hpp"
#include "domain/records/commercial/queue_usage_events.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/http/sse.hpp"

#include "corvo/base/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::adapter {

// ---- gateway model events ----

struct MetadataEvent {
    std::string model;
    std::string session_id;
    std::uint32_t prompt_completion_id = 0;
    // Optional around the list, so an absent list can be told from an empty one; the other
    // optional lists in these records work the same way.
    std::optional<std::vector<std::string>> ab_versions;
    std::optional<std::string> trace_id;
};
CORVO_JSON_RECORD(MetadataEvent, (), (model, session_id, prompt_completion_id, ab_versions, trace_id))

struct OutputEventFunctionCall {
    std::string name;
    // Held as a string and not parsed by this record, so text that is not complete JSON still
    // decodes here; whoever uses the arguments has to parse them.
    std::string arguments;
};
CORVO_JSON_RECORD(OutputEventFunctionCall, (), (name, arguments))

struct OutputEventToolCall {
    std::uint64_t index = 0;
    std::string id;
    std::string type;
    OutputEventFunctionCall function_call;
};
CORVO_JSON_RECORD(OutputEventToolCall, (), (index, id, type, function_call))

struct OutputEvent {
    std::string response;
    std::optional<std::string> reasoning_content;
    // Each entry carries its own `index` and `id`, so a reader need not rely on the position in
    // this list to identify a call.
    std::optional<std::vector<OutputEventToolCall>> tool_calls;
};
CORVO_JSON_RECORD(OutputEvent, (), (response, reasoning_content, tool_calls))

struct ExtraInfoEvent {
    std::string model;
    std::uint32_t version = 0;
    std::string content;
    std::uint32_t input_token = 0;
    std::optional<std::uint64_t> expire_time;
    bool context_reset = false;
};
CORVO_JSON_RECORD(ExtraInfoEvent, (), (model, version, content, input_token, expire_time, context_reset))
inline constexpr std::string_view extra_info_event_defaulted[] = {"context_reset"};
// The pointer parameter is unnamed and never read; its type alone selects the options of this
// record. Here they list `context_reset` as defaulted, and the member's initializer supplies
// false.
constexpr json::RecordOptions corvo_json_options(const ExtraInfoEvent*) {
    return {.defaulted = extra_info_event_defaulted};
}

// An element of `SuggestedQuestionsEvent`, not a stream event: it is not an alternative of
// `LLMStreamEvent`.
struct SuggestedQuestion {
    std::string question;
};
CORVO_JSON_RECORD(SuggestedQuestion, (), (question))

struct SuggestedQuestionsEvent {
    std::vector<SuggestedQuestion> suggested_questions;
};
CORVO_JSON_RECORD(SuggestedQuestionsEvent, (), (suggested_questions))

struct ErrorEvent {
    std::string message;
    std::int32_t code = 0;
    // Plain text as far as this record is concerned; any structure inside it is left to the
    // reader.
    std::optional<std::string> extra;
    // The steps come from model_call_chain.hpp, each with its own error text and stage, in
    // addition to the overall `message` and `code`.
    std::optional<std::vector<ModelCallChainItem>> model_call_chain;
};
CORVO_JSON_RECORD(ErrorEvent, (), (message, code, extra, model_call_chain))

struct DoneEvent {
    std::string finish_reason;
};
CORVO_JSON_RECORD(DoneEvent, (), (finish_reason))

// ---- queue and usage events ----

using commercial::FeeUsageEvent;
using commercial::NotifyType;
using commercial::QueueStatus;
using commercial::RequestWaitInQueueEvent;

using commercial::NotifyUsageEvent;

// The begin, continue and end events of a queue share only `queue_id`, so that is what a reader
// has to match them by.
struct QueueBeginEvent {
    std::string queue_id;
    std::uint64_t queue_type = 0;
    // Three states: true, false and not given. Test for presence before reading the value.
    std::optional<bool> is_async;
    std::optional<std::uint32_t> contact_type;
};
CORVO_JSON_RECORD(QueueBeginEvent, (), (queue_id, queue_type, is_async, contact_type))

struct QueueEndEvent {
    std::string queue_id;
    std::optional<std::uint32_t> contact_type;
    std::optional<NotifyType> notify_type;
};
CORVO_JSON_RECORD(QueueEndEvent, (), (queue_id, contact_type, notify_type))

struct QueueContinueEvent {
    std::string queue_id;
};
CORVO_JSON_RECORD(QueueContinueEvent, (), (queue_id))

// ---- agent events ----

struct TurnCompletionEvent {
    std::string agent_type;
    std::string agent_run_id;
    // A list of run ids, not a single parent; the other agent events that carry this member use
    // the same shape.
    std::optional<std::vector<std::string>> parent_agent_run_id;
    bool task_completion = false;
};
CORVO_JSON_RECORD(TurnCompletionEvent, (), (agent_type, agent_run_id, parent_agent_run_id, task_completion))

struct TaskCreatedEvent {
    std::string agent_run_id;
    std::string task_id;
};
CORVO_JSON_RECORD(TaskCreatedEvent, (), (agent_run_id, task_id))

struct ThoughtEvent {
    std::string agent_type;
    std::string agent_id;
    std::string agent_name;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    bool first_data = false;
    // Separate from `thought`, which is a plain string: an event may carry thought text with no
    // reasoning at all.
    std::optional<std::string> reasoning_content;
    std::string thought;
};
CORVO_JSON_RECORD(ThoughtEvent, (),
                  (agent_type, agent_id, agent_name, agent_run_id, parent_agent_run_id, first_data,
                   reasoning_content, thought))

struct MissingHistoryEvent {
    std::vector<std::string> history_ids;
};
CORVO_JSON_RECORD(MissingHistoryEvent, (), (history_ids))

struct HistoryEvent {
    std::string agent_id;
    std::string agent_name;
    std::string agent_type;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    // A nested record with its own codec from server_history.hpp; if it does not decode, neither
    // does the event around it.
    ServerHistory history_data;
};
CORVO_JSON_RECORD(HistoryEvent, (), (agent_id, agent_name, agent_type, agent_run_id, parent_agent_run_id, history_data))

// A JSON string; a name other than the four known ones reads as `Other`.
enum class ContextKind { pending_message, todo_list, plan_mode, multi_rules, Other };

struct RequiredContextEvent {
    std::vector<ContextKind> contexts;
};
CORVO_JSON_RECORD(RequiredContextEvent, (), (contexts))

struct ObtainContextEvent {
    // Plain strings, unlike `RequiredContextEvent`: the names are kept as received and are not
    // mapped to `ContextKind`.
    std::vector<std::string> contexts;
};
CORVO_JSON_RECORD(ObtainContextEvent, (), (contexts))

struct SubAgentCreateEvent {
    std::string agent_type;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    std::string description;
    std::optional<std::string> agent_display_name;
    // Open text, not an enumeration, so a mode unknown to the reader still decodes and has to be
    // handled there.
    std::optional<std::string> render_mode;
};
CORVO_JSON_RECORD(SubAgentCreateEvent, (),
                  (agent_type, agent_run_id, parent_agent_run_id, description, agent_display_name, render_mode))

struct AgentIdleEvent {
    std::string agent_type;
    std::string agent_id;
    std::string agent_name;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    std::int32_t check_interval_ms = 0;
};
CORVO_JSON_RECORD(AgentIdleEvent, (),
                  (agent_type, agent_id, agent_name, agent_run_id, parent_agent_run_id, check_interval_ms))

struct AgentStatusItem {
    std::string agent_run_id;
    // Open text as well: a new status value arrives unchanged instead of failing the list.
    std::string status;
};
CORVO_JSON_RECORD(AgentStatusItem, (), (agent_run_id, status))

struct AgentStatusEvent {
    std::vector<AgentStatusItem> agents;
};
CORVO_JSON_RECORD(AgentStatusEvent, (), (agents))

struct GenerateSummaryEvent {
    std::string agent_run_id;
    std::string history_id;
};
CORVO_JSON_RECORD(GenerateSummaryEvent, (), (agent_run_id, history_id))

struct CompactEvent {
    std::string agent_type;
    std::string agent_id;
    std::string agent_name;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    std::optional<std::string> reasoning_content;
    std::string thought;
    // Also present in `CompactFinishEvent`, which has no text of its own; this id is how a reader
    // can tie the finish to the pieces that came before it.
    std::string compact_id;
};
CORVO_JSON_RECORD(CompactEvent, (),
                  (agent_type, agent_id, agent_name, agent_run_id, parent_agent_run_id, reasoning_content, thought,
                   compact_id))

struct CompactFinishEvent {
    std::string agent_type;
    std::string agent_id;
    std::string agent_name;
    std::string agent_run_id;
    std::optional<std::vector<std::string>> parent_agent_run_id;
    std::string compact_id;
};
CORVO_JSON_RECORD(CompactFinishEvent, (),
                  (agent_type, agent_id, agent_name, agent_run_id, parent_agent_run_id, compact_id))

struct RevokeEvent {
    // Spelled `toolcall_id`, without an underscore inside "toolcall". The spelling is the JSON
    // key, so it must not be brought into line with names such as `tool_calls`.
    std::string toolcall_id;
};
CORVO_JSON_RECORD(RevokeEvent, (), (toolcall_id))

struct ChatMemoryTriggerEvent {
    std::string chat_memory_scene;
    // Absent is distinct from false, so a reader can apply its own default when the stream says
    // nothing.
    std::optional<bool> force_update;
};
CORVO_JSON_RECORD(ChatMemoryTriggerEvent, (), (chat_memory_scene, force_update))

// ---- security, tool cache and configuration events ----

// JSON integers: 1 Block, 2 Desensitize.
enum class ContentSecurityAction : std::int32_t { Block = 1, Desensitize = 2 };
// JSON integers: 1 Pre, 2 Post.
enum class ContentSecurityExecutePoint : std::int32_t { Pre = 1, Post = 2 };

// The two numbers are checked by the codecs at the end of this header. An `action_type` of 3 fails
// the record, and the event then reaches the reader as `UnknownEvent` with its raw text.
struct ContentFilterEvent {
    std::string hit_rule_id;
    std::string hit_rule_name;
    // Zero is not an enumerator of either type, so the initializers name a real value; a
    // value-initialized member would hold neither.
    ContentSecurityAction action_type = ContentSecurityAction::Block;
    ContentSecurityExecutePoint execute_point = ContentSecurityExecutePoint::Pre;
};
CORVO_JSON_RECORD(ContentFilterEvent, (), (hit_rule_id, hit_rule_name, action_type, execute_point))

struct ToolCacheItem {
    std::string name;
    std::string description;
    // Any JSON value is accepted and kept as it is; its shape is not checked here.
    boost::json::value params;
};
CORVO_JSON_RECORD(ToolCacheItem, (), (name, description, params))

struct ToolCacheGroup {
    std::string group_name;
    bool use_cache = false;
    // May be absent, separately from `use_cache`; a reader must test for the list before walking
    // it, whatever the flag says.
    std::optional<std::vector<ToolCacheItem>> tools;
};
CORVO_JSON_RECORD(ToolCacheGroup, (), (group_name, use_cache, tools))

struct ToolCacheDataEvent {
    std::string agent_id;
    std::vector<ToolCacheGroup> groups;
};
CORVO_JSON_RECORD(ToolCacheDataEvent, (), (agent_id, groups))

struct ModelConfigEvent {
    // Both configuration members are free-form JSON, so new settings pass through without a change
    // to this record.
    std::optional<boost::json::value> extra_config;
    std::optional<boost::json::value> model_extra_config;
    std::string config_name;
    std::string model_name;
    std::optional<std::uint64_t> max_turn;
    std::optional<std::int32_t> prompt_max_tokens;
    std::optional<std::int32_t> max_tokens;
};
CORVO_JSON_RECORD(ModelConfigEvent, (),
                  (extra_config, model_extra_config, config_name, model_name, max_turn, prompt_max_tokens, max_tokens))
inline constexpr std::string_view model_config_event_defaulted[] = {"config_name", "model_name"};
// Lists the two names as defaulted, and since neither member has an initializer the default is an
// empty string. A reader should therefore take an empty name as possibly not given.
constexpr json::RecordOptions corvo_json_options(const ModelConfigEvent*) {
    return {.defaulted = model_config_event_defaulted};
}

// Its single member is optional, so an event without any paths is still a valid one.
struct ContextUsageEvent {
    std::optional<std::vector<std::string>> rendered_file_rule_paths;
};
CORVO_JSON_RECORD(ContextUsageEvent, (), (rendered_file_rule_paths))

// ---- events carried as text ----

// "timing_cost": the data text as received, decoded by its consumer.
struct TimingCostOriginEvent {
    // Text that is malformed is found by the consumer when it decodes it, not by the stream.
    std::string data;
};

// "compact_token_usage": the same record as "token_usage".
struct CompactTokenUsageEvent {
    // Wrapped in a type of its own so that the variant can tell the two events apart: with
    // `TokenUsageEvent` listed twice, a visitor would see the same type for both and `std::get` by
    // type would not compile.
    TokenUsageEvent usage;
};

// An unknown name, or an event whose data did not decode.
struct UnknownEvent {
    // Only the data text is kept, not the event name, so from this alone a reader cannot tell an
    // unknown name from a known event that failed to decode.
    std::string data;
};

// One alternative per event, in the stream's declared order.
using LLMStreamEvent =
    std::variant<MetadataEvent, TimingCostOriginEvent, OutputEvent, SuggestedQuestionsEvent, TokenUsageEvent,
                 RequestWaitInQueueEvent, FeeUsageEvent, ErrorEvent, DoneEvent, UnknownEvent, QueueBeginEvent,
                 QueueEndEvent, QueueContinueEvent, ToolCallEvent, TaskCreatedEvent, ThoughtEvent,
                 TurnCompletionEvent, MissingHistoryEvent, HistoryEvent, NotifyUsageEvent, ExtraInfoEvent,
                 RequiredContextEvent, SubAgentCreateEvent, AgentIdleEvent, AgentStatusEvent, GenerateSummaryEvent,
                 CompactEvent, CompactTokenUsageEvent, CompactFinishEvent, ObtainContextEvent, RevokeEvent,
                 ChatMemoryTriggerEvent, ContentFilterEvent, ToolCacheDataEvent, ModelConfigEvent,
                 ContextUsageEvent>;
// Fails the build when an alternative is added or removed without updating the count, a prompt to
// look at the code that handles the events as well. It does not notice a change of order.
static_assert(std::variant_size_v<LLMStreamEvent> == 36);

// Debug forms of the enumerations written as numbers or open names.
std::string corvo_json_debug(ContextKind k);
// The debug forms are names such as "Block", while the JSON form of the same value is the number
// 1; the two are not interchangeable.
std::string corvo_json_debug(ContentSecurityAction a);
std::string corvo_json_debug(ContentSecurityExecutePoint p);

// An item of a model reply stream: an event, or the failure of the transport.
using LLMStreamItem = std::expected<LLMStreamEvent, http::HTTPRequestError>;

// What a read with a time limit gives: the item `next` would give, or `timed_out` when the limit
// passed first (the stream has then ended).
struct TimedStreamItem {
    // When false, an empty `item` means the stream ended by itself. When true there is no item to
    // expect, so test this flag before taking an empty item for a normal end.
    bool timed_out = false;
    std::optional<LLMStreamItem> item;
};

// A stream of model events, read by one task at a time.
class LLMEventSource {
public:
    // Needed because `LLMEventStream` owns the source through a pointer to this base and deletes
    // it that way.
    virtual ~LLMEventSource() = default;
    // The next item, or nothing once the stream has ended.
    virtual boost::asio::awaitable<std::optional<LLMStreamItem>> next() = 0;

    // Whether the stream times its own reads (`stop_on`, `next_before`), so that its reader needs
    // no timer or race of its own per read.
    virtual bool times_reads() const { return false; }
    // From now on a read ends at once when `token` fires, and the stream with it (no more items).
    virtual void stop_on(base::CancellationToken token);
    // The next item, unless `deadline` passes first. A stream that does not time its reads
    // waits for the item whatever the deadline.
    virtual boost::asio::awaitable<TimedStreamItem> next_before(std::chrono::steady_clock::time_point deadline);
};
using LLMEventStream = std::unique_ptr<LLMEventSource>;

}  // namespace corvo::adapter

namespace corvo::json {

// Must be declared before anything instantiates the codec of a record holding a `ContextKind`,
// such as `RequiredContextEvent` below; a specialization declared after its first use is
// ill-formed.
template <>
struct Codec<adapter::ContextKind> {
    static Result<adapter::ContextKind> decode(const bj::value& v, DecodeContext& ctx);
    // Not a full inverse of `decode`: an unfamiliar name comes back out as "other".
    static bj::value encode(adapter::ContextKind k);
};

template <>
struct Codec<adapter::ContentSecurityAction> {
    // Reads a 32-bit integer first, then accepts 1 and 2 alone; the text "1" or the number 0 is
    // not mapped to a default.
    static Result<adapter::ContentSecurityAction> decode(const bj::value& v, DecodeContext& ctx);
    // A scoped enumeration has no implicit conversion to a number, hence the cast; `Desensitize`
    // is written as 2.
    static bj::value encode(adapter::ContentSecurityAction a) { return bj::value(static_cast<std::int64_t>(a)); }
};

template <>
struct Codec<adapter::ContentSecurityExecutePoint> {
    // Follows the same rule as the action codec, with its own message: 0 gives "Invalid
    // execute_point: 0".
    static Result<adapter::ContentSecurityExecutePoint> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(adapter::ContentSecurityExecutePoint p) { return bj::value(static_cast<std::int64_t>(p)); }
};

}  // namespace corvo::json

// Each record listed from here on has one matching instantiation in one of the three
// llm_stream_event_codec files. Add or remove the two lines together.
CORVO_JSON_RECORD_EXTERN(corvo::adapter::MetadataEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::OutputEventFunctionCall);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::OutputEventToolCall);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::OutputEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ExtraInfoEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::SuggestedQuestion);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::SuggestedQuestionsEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ErrorEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::DoneEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::QueueBeginEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::QueueEndEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::QueueContinueEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TurnCompletionEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::TaskCreatedEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ThoughtEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::MissingHistoryEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::HistoryEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::RequiredContextEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ObtainContextEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::SubAgentCreateEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::AgentIdleEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::AgentStatusItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::AgentStatusEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GenerateSummaryEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CompactEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::CompactFinishEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::RevokeEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ChatMemoryTriggerEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ContentFilterEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ToolCacheItem);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ToolCacheGroup);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ToolCacheDataEvent);
// `ModelConfigEvent` and `ExtraInfoEvent` have their own options, which are declared beside the
// records so that they are visible before this point.
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ModelConfigEvent);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::ContextUsageEvent);
