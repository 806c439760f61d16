#include "domain/plan/memory/long_memory_service.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/plan/memory/memory_cleanup.hpp"
#include "domain/plan/memory/memory_store.hpp"
#include "domain/plan/memory/message_overview.hpp"
#include "domain/plan/memory/topics_memory.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <algorithm>

namespace corvo::plan::memory {

namespace {

// Workflow bodies go sealed under the payload sealing key setting, as the gateway's sealed calls do.
class PayloadBodySealer final : public http::BodySealer {
public:
    std::expected<http::SealedBody, std::string> seal(std::string_view json) const override {
        auto key = util::payload_seal_key_setting();
        if (!key) return std::unexpected(std::string("the payload sealing key is not set"));
        auto sealed = util::seal_payload(json, *key);
        std::fill(key->begin(), key->end(), '\0');
        if (!sealed) return std::unexpected(sealed.error().message);
        http::SealedBody body;
        body.text = std::move(sealed->sealed);
        std::copy(sealed->pin.begin(), sealed->pin.end(), body.random.begin());
        body.sealed_at = sealed->timestamp;
        return body;
    }
};

std::shared_ptr<const chat::AgentContext> shared_agent(const PlanContext& plan_context) {
    if (plan_context.agent_context) return plan_context.agent_context;
    return std::make_shared<const chat::AgentContext>(plan_context.agent());
}

}  // namespace

AgentLongMemoryServiceImpl::AgentLongMemoryServiceImpl(WorkflowClientFactory client) : client_(std::move(client)) {}

http::HTTPClient AgentLongMemoryServiceImpl::client_for(const chat::AgentContext& context) const {
    if (client_) return client_(context);
    static const auto sealer = std::make_shared<const PayloadBodySealer>();
    http::HTTPClient client = adapter::new_gateway_client(context);
    client.sealer = sealer;
    return client;
}

void AgentLongMemoryServiceImpl::fetch_message_overview(std::string message_id, const PlanContext& plan_context,
                                                        std::vector<std::string> history_ids) {
    std::string chat_session_id = plan_context.chat_session_id;
    if (chat_session_id.empty()) {
        CORVO_LOG_WARN("[fetch_message_overview] empty chat_session_id");
        return;
    }
    if (!is_usable_session_id(chat_session_id)) {
        CORVO_LOG_WARN("[fetch_message_overview] chat_session_id names no file, no memory work");
        return;
    }
    auto agent = shared_agent(plan_context);
    auto project_id = get_project_id_by_workspace_folder(*agent);
    if (!project_id) return;
    OverviewTask task{std::move(*project_id), std::move(chat_session_id), std::move(history_ids),
                      std::move(message_id),  agent->user_info.user_id,   agent->device_id,
                      agent};
    tasks_.spawn(run_message_overview(std::move(task), client_for(*agent)));
    maybe_start_memory_cleanup();
}

void AgentLongMemoryServiceImpl::fetch_topics_memory(std::string session_id, const PlanContext& plan_context,
                                                     std::vector<std::string> history_ids, bool force_update,
                                                     std::string user_input_id) {
    const std::string invocation_id = base::uuid_v4();
    CORVO_LOG_INFO(
        "[fetch_topics_memory] invoked: invocation_id={}, session_id={}, force_update={}, history_ids_count={}",
        invocation_id, session_id, force_update ? "true" : "false", history_ids.size());
    std::string chat_session_id = plan_context.chat_session_id;
    if (chat_session_id.empty()) {
        CORVO_LOG_WARN("[fetch_topics_memory] empty chat_session_id, invocation_id={}", invocation_id);
        return;
    }
    if (history_ids.empty()) {
        CORVO_LOG_WARN("[fetch_topics_memory] empty history_ids, session_id={}", chat_session_id);
        return;
    }
    if (!is_usable_session_id(chat_session_id)) {
        CORVO_LOG_WARN("[fetch_topics_memory] chat_session_id names no file, no memory work, invocation_id={}",
                       invocation_id);
        return;
    }
    auto agent = shared_agent(plan_context);
    auto project_id = get_project_id_by_workspace_folder(*agent);
    if (!project_id) return;
    TopicsTask task;
    task.project_id = std::move(*project_id);
    task.chat_session_id = std::move(chat_session_id);
    task.user_input_id = std::move(user_input_id);
    if (plan_context.chat_context_entity)
        if (auto input = plan_context.chat_context_entity->gen_task_context()) task.user_message = *input->user_query;
    task.history_ids = std::move(history_ids);
    task.session_id = std::move(session_id);
    task.user_id = agent->user_info.user_id;
    task.device_id = agent->device_id;
    task.agent_context = agent;
    task.force_update = force_update;
    tasks_.spawn(run_topics_memory(std::move(task), client_for(*agent)));
}

std::optional<std::string> PlanMemoryProjects::get_project_id_by_workspace_folder(const chat::AgentContext& context) {
    return memory::get_project_id_by_workspace_folder(context);
}

}  // namespace corvo::plan::memory
