#pragma once
// The tool-call models of one planning step: every tool call of the answer, and the text the
// model writes before it names a tool (a placeholder: a model without a tool name), by key (the
// model's tool-call id, or the placeholder's fresh id). The current-entry slot names the entry the
// model's text belongs to: the one created or re-keyed last.

#include "domain/agent_v3/error.hpp"
#include "domain/agent_v3/types/tool_call_model.hpp"
#include "domain/agent_v3/types/toolcall_store.hpp"
#include "framework/message.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::subagent::planning::stream_processor {

struct StreamProcessorContext;

class CurrentEntrySlot {
public:
    std::optional<std::string> current_key() const;
    // Whether `key` is the current key (without copying it).
    bool holds(std::string_view key) const;
    // Replaces the key held before.
    void set_current_key(std::string key);
    // Counts the keys set: unchanged, the slot still holds the key it held when it was read.
    std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> key_;
    std::atomic<std::uint64_t> version_ = 0;
};

// The model cached under the call's id; created through the tool-call repository when there is
// none. A placeholder in the slot is taken over: the new model keeps its id and thought and
// replaces it in the cache. A failed creation leaves the cache and the slot as they were.
boost::asio::awaitable<std::expected<ToolCallModel, AgentV3Error>> get_or_create_entry(
    std::shared_ptr<StreamProcessorContext> context, framework::ToolCall tool_call);

// The model under the key; "Internal error: ToolCall <key> not found in cache after creation"
// when there is none.
std::expected<ToolCallModel, AgentV3Error> fetch_created_entry(const ToolCallCache& cache, const std::string& key);

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
