// The v3 agent's workflow factory as the composition root builds it: the factory's services (the
// raw chat model, the v3 tools, the image step, the agent runs and the history), the task
// database's checkpoints and the agent roles; the task service over it is made apart.
#include "bootstrap/agent_v3_module.hpp"
#include "bootstrap/enricher_wiring.hpp"

#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/agent_v3_service.hpp"
#include "domain/agent_v3/agents/supervisor/image/model_image_ocr.hpp"
#include "domain/agent_v3/checkpoint_provider/hybrid/hybrid_checkpoint_provider.hpp"
#include "domain/agent_v3/service/factory.hpp"
#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/task_run_error.hpp"
#include "domain/rules/rule_service.hpp"

namespace corvo::bootstrap {

namespace as = agent_v3::service;

void wire_agent_v3_service(ComponentContainer& c, const dal::AgentDbConnection& db,
                           std::shared_ptr<model::SharedModelManager> manager) {
    wire_v3_tool_services(c, manager);
    c.provide<agent_v3::AgentV3Service>([db, manager](ComponentContainer& c) -> std::shared_ptr<agent_v3::AgentV3Service> {
        as::WorkflowFactoryParts parts;
        parts.services.model_manager = manager;
        parts.services.raw_chat_model = v3_raw_chat_model(c);
        // The v3 tools are made from the same services as the direct tool runs ("test_toolcall").
        parts.services.extensions = c.resolve<agent_process_v3::V3ToolServices>()->registry;
        // The supervisor's image step reads images with the OCR model configured for the chat.
        parts.services.extensions->set_global<std::shared_ptr<const agent_v3::supervisor::ImageOcr>>(
            std::make_shared<agent_v3::supervisor::ModelImageOcr>(manager, parts.services.raw_chat_model));
        // Without the agent-run store no run can tell whether it is the root run.
        parts.services.agent_runs = c.resolve<agent_run::AgentRunRepository>();
        parts.services.history.history_service = c.resolve<history_v2::HistoryV2Service>();
        parts.services.history.chat_message_service = c.resolve<chat_message::ChatMessageService>();
        parts.services.history.todo_list_service = c.resolve<todo_list::TodoListService>();
        // The first message's reminder carries the project's and the user's rules.
        parts.services.history.environment_context_service = rules_environment_context(c.resolve<rules::RuleServiceRegistry>());
        parts.services.history.message_query_limit = [](chat::AgentContext context) {
            return chat::get_chat_message_query_limit(std::move(context));
        };
        parts.services.history.task_error_of = &plan::convert_task_run_error;
        auto checkpoint_service = checkpoint::make_checkpoint_service(db, agent_v3::checkpoint_document_codec());
        parts.checkpoints = std::make_shared<checkpoint::DatabaseCheckpointStore>(checkpoint_service);
        // Each task's agents save through a hybrid provider: the durable row, and the run's render
        // cache and task input in memory, completed from the task's own input after a restart.
        parts.wrap_checkpoints = [checkpoint_service](std::shared_ptr<framework::agent::checkpoint::CheckpointStore>,
                                                      std::shared_ptr<const agent_v3::TransientCheckpoint> transient)
            -> std::shared_ptr<framework::agent::checkpoint::CheckpointStore> {
            return std::make_shared<agent_v3::checkpoint_provider::HybridCheckpointProvider>(checkpoint_service,
                                                                                            std::move(transient));
        };
        parts.register_creators = &agent_process_v3::register_role_creators;
        return make_agent_v3_service(c, std::move(parts), std::move(checkpoint_service), manager);
    });
}

}  // namespace corvo::bootstrap
