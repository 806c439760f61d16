#include "domain/agent_v3/agents/subagent/planning/stream_processor/processing_detail.hpp"

namespace corvo::agent_v3::subagent::planning::stream_processor {

std::optional<std::string> CurrentEntrySlot::current_key() const {
    std::lock_guard lock(mutex_);
    return key_;
}

bool CurrentEntrySlot::holds(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return key_ && *key_ == key;
}

void CurrentEntrySlot::set_current_key(std::string key) {
    std::lock_guard lock(mutex_);
    key_ = std::move(key);
    version_.fetch_add(1, std::memory_order_acq_rel);
}

std::expected<ToolCallModel, AgentV3Error> fetch_created_entry(const ToolCallCache& cache, const std::string& key) {
    if (auto found = cache->get(key)) return std::move(*found);
    return std::unexpected(AgentV3Error::internal("ToolCall " + key + " not found in cache after creation"));
}

namespace detail {

// Registers the call's model without handing out a copy of it.
boost::asio::awaitable<std::expected<void, AgentV3Error>> ensure_entry(std::shared_ptr<StreamProcessorContext> context,
                                                                       framework::ToolCall tool_call) {
    const ToolCallCache& cache = context->tool_call_cache;
    write_pending_thought(*context);
    write_held_params(*context);
    if (cache->contains(tool_call.id)) co_return std::expected<void, AgentV3Error>{};

    // A placeholder in the slot (an entry without a tool name) becomes this call's entry.
    std::optional<std::string> candidate;
    std::optional<std::string> candidate_thought;
    if (std::optional<std::string> current = context->current_entry->current_key()) {
        cache->read(*current, [&](const ToolCallModel& model) {
            if (!model.name.empty()) return;
            candidate = *current;
            candidate_thought = model.thought;
        });
    }

    const std::string key = tool_call.id;
    auto created = co_await context->tool_call_repository->build_tool_call_record(std::move(tool_call));
    if (!created) co_return std::unexpected(AgentV3Error(agent_v3_error::CorvoError{created.error().text()}));
    ToolCallModel model = std::move(*created);
    if (candidate) {
        model.thought = std::move(candidate_thought);
        model.id = *candidate;
        model.model_toolcall_id = key;
        cache->erase(*candidate);
        forget_params(*context->text_progress, *candidate);
    }
    forget_params(*context->text_progress, key);
    cache->insert(key, std::move(model));
    context->current_entry->set_current_key(key);
    co_return std::expected<void, AgentV3Error>{};
}

}  // namespace detail

boost::asio::awaitable<std::expected<ToolCallModel, AgentV3Error>> get_or_create_entry(
    std::shared_ptr<StreamProcessorContext> context, framework::ToolCall tool_call) {
    const std::string key = tool_call.id;
    auto ensured = co_await detail::ensure_entry(context, std::move(tool_call));
    if (!ensured) co_return std::unexpected(std::move(ensured.error()));
    co_return fetch_created_entry(context->tool_call_cache, key);
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
