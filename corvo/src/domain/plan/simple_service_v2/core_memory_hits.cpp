#include "domain/plan/simple_service_v2/tool_dispatch.hpp"

#include "corvo/base/log.hpp"

namespace corvo::plan {

boost::asio::awaitable<void> try_hit_core_memories(CoreMemoryHits hits, chat::AgentContext context,
                                                   std::string plan_item_id, std::string reasoning_content,
                                                   std::string extra_text) {
    if (!hits) co_return;
    std::string text = std::move(reasoning_content);
    text += "\n\n";
    text += extra_text;
    auto counted = co_await hits(std::move(context), plan_item_id, text);
    if (counted)
        CORVO_LOG_DEBUG("[try_hit_core_memories] hit {} core memories for plan item {} with content {}", *counted,
                        plan_item_id, text);
    else
        CORVO_LOG_WARN("[try_hit_core_memories] hit core memories for plan item {} with content {} failed with error {}",
                       plan_item_id, text, counted.error());
}

}  // namespace corvo::plan
