#include "bootstrap/agent_v3_module.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/agents/supervisor/image/model_image_ocr.hpp"
#include "domain/agent_v3/checkpoint_provider/hybrid/hybrid_checkpoint_provider.hpp"
#include "domain/agent_v3/llm_provider/raw_chat_language_model.hpp"
#include "domain/agent_v3/service/agent_call_services.hpp"
#include "domain/agent_v3/service/agent_v3_service_impl.hpp"
#include "domain/agent_v3/service/chat_task_environment.hpp"
#include "domain/agent_v3/service/factory.hpp"
#include "domain/agent_v3/tools/mcp_environment.hpp"
#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/run_config.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"
#include "domain/plan/task_run_error.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/toolcall/toolcall_service.hpp"

namespace corvo::bootstrap {

namespace as = agent_v3::service;

namespace {

boost::asio::awaitable<http::HTTPTimeoutConfig> upstream_timeouts(chat::AgentContext context) {
    co_return co_await http::get_timeout_config(adapter::new_gateway_client(context));
}

}  // namespace

void wire_agent_v3_service(ComponentContainer& c, const dal::AgentDbConnection& db,
                           std::shared_ptr<model::SharedModelManager> manager) {
    wire_v3_tool_services(c, manager);
    c.provide<agent_v3::AgentV3Service>([db, manager](ComponentContainer& c) -> std::shared_ptr<agent_v3::AgentV3Service> {
        as::WorkflowFactoryParts parts;
        parts.services.model_manager = manager;
        auto models = c.resolve<model::ModelService>();
        agent_v3::llm_provider::RawChatModelPorts ports;
        // A user-configured model's stream ends after the upstream time-out of the dynamic
        // configuration.
        ports.timeouts = [](const chat::AgentContext& context) { return upstream_timeouts(context); };
        // A model without native function calling answers in text mode: its reply is read, and
        // repaired when it does not, by the client loop's text-mode step.
        ports.text_mode = [models](const agent_v3::llm_provider::LLMRunConfig& config)
            -> std::shared_ptr<agent_v3::llm_provider::TextModeStep> {
            plan::ModelRepairScope scope;
            scope.models = models;
            scope.context = config.agent_context;
            scope.model = config.model;
            scope.agent_type = config.agent_type;
            scope.token = config.cancellation_token;
            return std::make_shared<plan::TextModeToolCallStep>(std::move(scope));
        };
        parts.services.raw_chat_model = framework::llm::make_llm(
            std::make_shared<agent_v3::llm_provider::LLMRawChatLanguageModel>(models, std::move(ports)));
        // The v3 tools are made from the same services as the direct tool runs ("test_toolcall").
        parts.services.extensions = c.resolve<agent_process_v3::V3ToolServices>()->registry;
        // The supervisor's image step reads images with the OCR model configured for the chat.
        parts.services.extensions->set_global<std::shared_ptr<const agent_v3::supervisor::ImageOcr>>(
            std::make_shared<agent_v3::supervisor::ModelImageOcr>(manager, parts.services.raw_chat_model));
        // Without the agent-run store no run can tell whether it is the root run.
        parts.services.agent_runs = c.resolve<agent_run::AgentRunRepository>();
        parts.services.history.history_service = c.resolve<history_v2::HistoryV2Service>();
        parts.services.history.chat_message_service = c.resolve<chat_message::ChatMessageService>();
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
        auto agents = c.resolve<agent::AgentService>();
        // Supervisors start their sub-agents, custom ones found by unique name, through these.
        parts.attach_agent = [process = as::AgentCallProcess{agents, manager}](
                                 const agent_v3::workflow::CreatedAgent& created, const as::SharedWorkflowAgent& agent,
                                 const std::vector<as::SharedWorkflowAgent>& children) {
            as::attach_agent_call_services(created, agent, children, process);
        };
        parts.environment = [agents](chat::SharedChatContextEntity chat)
            -> std::shared_ptr<const agent_v3::workflow::TaskEnvironment> {
            if (!chat) return nullptr;
            // The run carries the turn's core memory kind only when it switches core memory on.
            std::optional<agent_v3::CoreMemoryType> core_memory = chat->cmt();
            if (!memory::CoreMemoryServiceImpl::is_core_memory_enabled_for_agent(core_memory, false)) core_memory.reset();
            return std::make_shared<as::ChatTaskEnvironment>(std::move(chat), agents, core_memory);
        };

        auto services = std::make_shared<as::TaskExecutionServices>();
        services->factory = std::make_shared<as::AgentV3FactoryImpl>(parts);
        // The event conversion labels MCP tool calls with the servers of the turn's listing.
        services->mcp_tools = [mcp = c.resolve<toolcall::McpService>()](chat::SharedChatContextEntity chat) {
            return agent_v3::tools::list_chat_mcp_tools(mcp, std::move(chat));
        };
        services->base_agent_type_name = [](std::string_view name) { return std::string(task::base_agent_type_name(name)); };
        services->fallback_model = [manager](chat::AgentContext context, model::RawChatFunction scene,
                                             std::string config_name, model::ModelPick pick)
            -> boost::asio::awaitable<std::optional<model::CustomModel>> {
            auto locked = co_await manager->read();
            co_return model::get_model_config_by_name(*locked, context, scene, config_name, pick, true);
        };
        services->with_model_info = [manager](agent_v3::V2RunTaskConfig base, model::CustomModel model)
            -> boost::asio::awaitable<agent_v3::V2RunTaskConfig> {
            co_return co_await agent_v3::with_model_info(std::move(base), std::move(model), *manager);
        };

        auto checkpoints = std::make_shared<as::StoredTaskCheckpoints>(
            parts.checkpoints, [checkpoint_service](std::string session_id) {
                return checkpoint_service->delete_by_session_id(std::move(session_id));
            });
        as::RunConfigOf run_config_of = [manager](chat::SharedChatContextEntity chat, std::string task_id)
            -> boost::asio::awaitable<agent_v3::V2RunTaskConfig> {
            agent_v3::V2RunTaskConfig config = as::initial_run_config(*chat, task_id);
            model::CustomModel model = config.gen_task_context.model_info;
            co_return co_await agent_v3::with_model_info(std::move(config), std::move(model), *manager);
        };
        return std::make_shared<as::AgentV3ServiceImpl>(std::move(services), std::move(checkpoints),
                                                        std::move(run_config_of), &plan::convert_task_run_error);
    });
}

}  // namespace corvo::bootstrap
