#pragma once
// What the units of the stream processing share among themselves.

#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"

#include "framework/core/shared_json.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::subagent::planning::stream_processor {

struct StreamProcessorContext::TextProgress {
    std::string key;                    // the entry whose thought was written last
    std::uint64_t slot_version = 0;     // the current-entry slot's version when `key` was current
    framework::llm::ReplyText raw;  // holds the bytes of `raw_text`
    std::string_view raw_text;            // the content that thought was cleaned from
    std::size_t thought_size = 0;       // the thought's size then
    // A text that only grew waits here for the entry's next write: the entry's thought has
    // `written_size` bytes of it.
    bool pending = false;
    std::size_t written_size = 0;
    std::size_t reasoning_size = 0;     // the size of the last event's reasoning
    bool tagged = false;                // the content holds an "<invoked_by>" opening
    std::size_t scanned = 0;            // bytes of the content searched for one
    // The arguments of the entry `params_key` as its updates share them, until they change. While
    // `params_pending`, the entry's own record still holds older ones: these are its arguments.
    std::string params_key;
    framework::core::SharedJson params;
    bool params_pending = false;
    // The thought of the entry `thought_key` as its snapshots' updates share it.
    std::string thought_key;
    framework::core::SharedText thought;
    // The JSON text length of the arguments the entry `measured_key` holds, until they change.
    std::string measured_key;
    std::uint64_t measured_length = 0;
};

namespace detail {

// The arguments of the entry `key` (whose record is `model`) for its update: the ones held for it,
// or copied from the record once, then shared by its updates until `forget_params` is told they
// changed.
framework::core::SharedJson shared_params(StreamProcessorContext::TextProgress& progress, const std::string& key,
                                          const ToolCallModel& model);
void forget_params(StreamProcessorContext::TextProgress& progress, std::string_view key);
// Holds `arguments` (none: the record's are cleared) as the entry `key`'s new arguments; its record
// gets them from `write_held_params`.
void hold_params(StreamProcessorContext::TextProgress& progress, const std::string& key, ToolCallModel& model,
                 framework::core::SharedJson arguments);
// Writes held arguments into their entry's record: before anything else reads the cache, or
// another entry's arguments are held.
void write_held_params(StreamProcessorContext& context);

// The entry `key`'s thought (its record is `model`) for its update: shared while it is unchanged.
std::optional<framework::core::SharedText> shared_thought(StreamProcessorContext::TextProgress& progress,
                                                          const std::string& key, const ToolCallModel& model);

// Writes a waiting text into its entry's thought: before anything else reads or writes the cache.
void write_pending_thought(StreamProcessorContext& context);

// The length of the value's compact JSON text as boost::json::serialize writes it, counted without
// writing the text.
std::uint64_t json_text_size(const boost::json::value& value);

// What `grown`'s JSON text adds to `before`'s when it is `before` with longer strings (each string
// starts with the one it replaces, everything else equal); nothing otherwise.
std::optional<std::uint64_t> json_text_growth(const boost::json::value& before, const boost::json::value& grown);

// The JSON text length of `arguments`, the entry `key`'s new arguments in place of `held`: from
// the length measured last when they only grew from it.
std::uint64_t measure_params(StreamProcessorContext::TextProgress& progress, const std::string& key,
                             const boost::json::value* held, const boost::json::value* arguments);

// Registers the call's model (get_or_create_entry without the copy).
boost::asio::awaitable<std::expected<void, AgentV3Error>> ensure_entry(std::shared_ptr<StreamProcessorContext> context,
                                                                       framework::ToolCall tool_call);

// The event handler's work for an item that needs no wait; nothing for a tool call without an
// entry yet, which `handle_stream_event` registers.
std::optional<std::expected<void, AgentError>> handle_stream_event_at_once(
    StreamProcessorContext& context, CompactionKind kind, const framework::llm::LLMStreamItem& item);

}  // namespace detail

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
