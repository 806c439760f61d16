#include "domain/plan/simple_service_v2/chat_memory_trigger.hpp"

#include "domain/plan/simple_service_v2/simple_plan_service.hpp"

#include "corvo/base/log.hpp"

namespace corvo::plan {

std::vector<std::string> last_history_ids(std::vector<std::string> ids, std::size_t limit) {
    if (ids.size() > limit) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(limit));
    return ids;
}

boost::asio::awaitable<void> handle_chat_memory_trigger_event(PlanContext& plan_context, SharedTaskEntity task,
                                                              adapter::ChatMemoryTriggerEvent event) {
    const std::string& scene = event.chat_memory_scene;
    const bool force_update = event.force_update.value_or(false);
    CORVO_LOG_INFO("handle_chat_memory_trigger_event: scene={}, force_update={}", scene,
                   force_update ? "true" : "false");
    auto service = task ? task->plan_service() : nullptr;
    auto memory = service ? service->long_memory() : nullptr;
    std::string message_id = task ? task->message_id() : std::string();
    if (scene == "extract_topics_and_update_memory") {
        if (!memory) co_return;
        auto ids = co_await service->session_history_ids(plan_context.agent(), plan_context.chat_session_id);
        memory->fetch_topics_memory(std::move(message_id), plan_context, std::move(ids), force_update,
                                    plan_context.user_message_id);
    } else if (scene == "summarize_message") {
        if (!memory) co_return;
        memory->fetch_message_overview(std::move(message_id), plan_context,
                                       last_history_ids(task->history_ids(), overview_history_id_limit));
    } else {
        CORVO_LOG_WARN("Unknown chat_memory_scene: {}", scene);
    }
}

}  // namespace corvo::plan
