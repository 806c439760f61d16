// The core memories a step's cached models cite, marked through the core-memory service.
#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"

#include "domain/memory/core_memory/core_memory_service.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::subagent::planning::stream_processor {

namespace asio = boost::asio;

namespace {

// Strips ASCII blanks only; text made of nothing but blanks becomes empty.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Absent metadata, a non-object and a non-string value all give empty text, so a model without
// recorded reasoning is no error.
std::string recorded_reasoning(const ToolCallModel& model) {
    if (!model.meta || !model.meta->is_object()) return {};
    const auto* value = model.meta->get_object().if_contains("reasoning_content");
    if (!value || !value->is_string()) return {};
    return std::string(value->get_string());
}

// Adapts the core-memory service to the interface the stream processor uses, reducing its errors
// to their text.
class CoreMemoryServiceHits final : public CoreMemoryHits {
public:
    explicit CoreMemoryServiceHits(std::shared_ptr<memory::CoreMemoryServiceImpl> service)
        : service_(std::move(service)) {}

    asio::awaitable<std::expected<std::uint64_t, std::string>> hit_core_memories(chat::AgentContext context,
                                                                                std::string plan_item_id,
                                                                                std::string text) override {
        auto hit = co_await service_->hit_core_memories_from_text(std::move(context), std::move(plan_item_id),
                                                                   std::move(text));
        if (!hit) co_return std::unexpected(hit.error().text());
        co_return *hit;
    }

private:
    std::shared_ptr<memory::CoreMemoryServiceImpl> service_;
};

}  // namespace

// Null stays null instead of being wrapped, because try_hit_memories takes a null service as
// nothing to do.
std::shared_ptr<CoreMemoryHits> core_memory_hits(std::shared_ptr<memory::CoreMemoryServiceImpl> service) {
    if (!service) return nullptr;
    return std::make_shared<CoreMemoryServiceHits>(std::move(service));
}

// Sums the hits over the cached models, one awaited call after another.
asio::awaitable<std::uint64_t> try_hit_memories(std::shared_ptr<StreamProcessorContext> context) {
    std::uint64_t count = 0;
    if (!context->memory_service) co_return count;
    chat::AgentContext agent_context;
    // Without a run configuration the calls go out with a default agent context.
    if (context->run_config) agent_context = context->run_config->gen_task_context.agent_context;
    for (auto& [key, model] : context->tool_call_cache->entries()) {
        std::string text = trimmed(model.thought.value_or(std::string()));
        // The newline is added even when a side is empty: thought " a " and reasoning "b" give
        // "a", newline, "b", and a model with neither still sends a lone newline.
        text += '\n';
        text += trimmed(recorded_reasoning(model));
        auto hit = co_await context->memory_service->hit_core_memories(agent_context, model.id, std::move(text));
        // One failure does not stop the rest: results of 2, an error and 3 return 5, and the error
        // is only logged.
        if (hit) {
            count += *hit;
            CORVO_LOG_DEBUG("[try_hit_memories] updated_count for plan_item_id {}: {}", model.id, *hit);
        } else {
            CORVO_LOG_WARN("[try_hit_memories] failed for plan_item_id {}: {}", model.id, hit.error());
        }
    }
    co_return count;
}

}  // namespace corvo::agent_v3::subagent::planning::stream_processor
