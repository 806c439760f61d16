#include "bootstrap/agent_v3_module.hpp"

#include "bootstrap/enricher_wiring.hpp"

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
#include "domain/agent_v3/tools/ide_diagnostics_source.hpp"
#include "domain/agent_v3/tools/knowledge_environment.hpp"
#include "domain/agent_v3/tools/mcp_environment.hpp"
#include "domain/agent_v3/tools/model_tool_definitions.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"
#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/run_config.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "domain/plan/client_loop/text_mode_step.hpp"
#include "domain/plan/task_run_error.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/agent_v3/tools/wrapped_tools.hpp"
#include "domain/agent_v3/workflow/legacy_tool_contexts.hpp"
#include "domain/agent_v3/tools/plan_document_environment.hpp"
#include "domain/agent_v3/tools/write_tool_environment.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"
#include "domain/plan/prompt_render/plan_prompt_formatter.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/skill/skill_listing.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/web_search/search_service.hpp"

#include "corvo/base/log.hpp"

namespace corvo::bootstrap {

namespace as = agent_v3::service;

namespace {

boost::asio::awaitable<http::HTTPTimeoutConfig> upstream_timeouts(chat::AgentContext context) {
    co_return co_await http::get_timeout_config(adapter::new_gateway_client(context));
}

}  // namespace

void wire_agent_v3_service(ComponentContainer& c, const dal::AgentDbConnection& db,
                           std::shared_ptr<model::SharedModelManager> manager) {
    c.provide<agent_process_v3::V3ToolServices>([manager](ComponentContainer& c) {
        auto services = std::make_shared<agent_process_v3::V3ToolServices>();
        auto& extensions = *services->registry;
        if (auto registry = toolcall::tool_registry(); registry && *registry)
            extensions.set_global<std::shared_ptr<const toolcall::ToolRegistry>>(*registry);
        // The v3 fronts of the snake_case tools (ApplyPatch, RunCommand, ...) run them through the
        // tool-call service.
        auto contexts = agent_v3::workflow::legacy_tool_contexts(
            std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(c.resolve<toolcall::ToolcallService>()));
        // Write reaches the IDE through the same contexts; its streamed frames go through the
        // registry's write_to_file writer, so one throttle and one writer serve each path.
        std::shared_ptr<toolcall::WriteToFileStreamTool> file_writer;
        if (auto registry = toolcall::tool_registry(); registry && *registry)
            file_writer = std::dynamic_pointer_cast<toolcall::WriteToFileStreamTool>(
                (*registry)->find(toolcall::ToolName::write_to_file));
        extensions.set_global<agent_v3::tools::WriteToolEnvironmentFactory>(
            agent_v3::tools::write_tool_environments(contexts, file_writer));
        // ExitPlanMode writes its plan document through the same writer and keeps the document of
        // each chat session in the process-wide plan files.
        extensions.set_global<agent_v3::tools::PlanDocumentEnvironmentFactory>(
            agent_v3::tools::plan_document_environments(contexts, std::move(file_writer)));
        extensions.set_global<std::shared_ptr<plan::PlanFileRegistry>>(
            std::shared_ptr<plan::PlanFileRegistry>(std::shared_ptr<void>(), &plan::plan_file_registry()));
        // WebSearch asks the back end's search service.
        extensions.set_global<std::shared_ptr<const web_search::SearchService>>(
            std::make_shared<const web_search::BackendSearchService>());
        // GetDiagnostics asks the IDE in the request of the same contexts.
        extensions.set_global<agent_v3::tools::DiagnosticsSourceFactory>(agent_v3::tools::ide_diagnostics_sources(contexts));
        // Knowledge reads the knowledges of the request's workspace folder.
        extensions.set_global<agent_v3::tools::KnowledgeEnvironmentFactory>(agent_v3::tools::knowledge_environments(contexts));
        // The roles' todo tool and the prompts' todo flag follow the user's todo-list switch.
        extensions.set_global<std::shared_ptr<todo_list::TodoListService>>(c.resolve<todo_list::TodoListService>());
        // RunMcp offers the MCP tools of the IDE's agent extensions that the turn's agent may use.
        extensions.set_global<agent_v3::tools::McpEnvironmentFactory>(
            agent_v3::tools::mcp_environments(c.resolve<toolcall::McpService>()));
        // The built-in tools in their v3 form ("finish", "view_files", ...) run in the same contexts.
        agent_process_v3::set_legacy_contexts(extensions, std::move(contexts));
        // The tools' definitions for the model come from the model catalogue when it has them.
        extensions.set_global<agent_v3::tools::RemoteToolDefinitions>(agent_v3::tools::model_tool_definitions(manager));
        // The Skill tool lists the request's skills with the knowledges gate of the A/B service and
        // the user's configuration.
        {
            skill::SkillListingServices skills;
            skills.ide = skill::ide_skill_settings();
            skills.switches = c.resolve<abtest::BuiltinSkillAbTests>();
            skills.user_knowledges = [configuration = c.resolve<user_configuration::ConfigurationService>()](
                                         chat::AgentContext context,
                                         std::string user) -> boost::asio::awaitable<std::expected<bool, std::string>> {
                auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
                if (!entity) co_return std::unexpected(entity.error().text());
                co_return entity->configuration.knowledges.enabled;
            };
            extensions.set_global<skill::SkillListingServices>(std::move(skills));
        }
        // Read's image files go to the product's image service and its content check.
        extensions.set_global<agent_v3::tools::ReadImageServices>(
            agent_v3::tools::image_read_services(c.resolve<multimodal::MultimodalService>()));
        // The prompts carry the core memories of the user and the project; the model's citations
        // of them are counted.
        if (auto memories = std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(c.resolve<memory::CoreMemoryService>())) {
            extensions.set_global<std::shared_ptr<context_enricher::CoreMemoryService>>(
                prompt_core_memories(memories));
            extensions.set_global<std::shared_ptr<memory::CoreMemoryServiceImpl>>(memories);
        }
        // The supervisor's idle step asks the knowledge graph service for code context.
        extensions.set_global<std::shared_ptr<ckg::CKGService>>(c.resolve<ckg::CKGService>());
        // The agents whose configuration keeps the default prompt provider render the plan prompt.
        extensions.set_global<agent_v3::prompt_provider::PlanPromptFormatterSlot>(
            {std::make_shared<plan::prompt_render::PlanPromptFormatter>(c.resolve<plan::prompt_render::PlanPrompt>())});
        return services;
    });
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
        parts.services.raw_chat_model = framework::core::llm::make_llm(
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
        parts.wrap_checkpoints = [checkpoint_service](std::shared_ptr<framework::checkpoint::CheckpointStore>,
                                                      std::shared_ptr<const agent_v3::TransientCheckpoint> transient)
            -> std::shared_ptr<framework::checkpoint::CheckpointStore> {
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

void wire_wrapped_v3_tools(const std::shared_ptr<toolcall::ToolcallService>& service) {
    auto impl = std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(service);
    if (!impl) return;
    std::weak_ptr<toolcall::ToolcallServiceImpl> weak = impl;
    impl->set_wrapped_tools([weak]() -> std::vector<toolcall::SharedTool> {
        auto service = weak.lock();
        if (!service) return {};
        auto services = std::make_shared<framework::TypeRegistry>();
        auto contexts = agent_v3::workflow::legacy_tool_contexts(service);
        services->set_global<agent_v3::tools::DiagnosticsSourceFactory>(agent_v3::tools::ide_diagnostics_sources(contexts));
        services->set_global<agent_v3::tools::LegacyContextBuilder>(std::move(contexts));
        if (auto registry = toolcall::tool_registry(); registry && *registry)
            services->set_global<std::shared_ptr<const toolcall::ToolRegistry>>(*registry);
        // WebFetch has the IDE crawl its page.
        services->set_global<std::shared_ptr<const web_search::SearchService>>(
            std::make_shared<const web_search::BackendSearchService>());
        agent_v3::tools::ToolCreationInput input;
        input.services = services;
        auto made = agent_v3::tools::cloud_task_wrapped_tools(input);
        for (const auto& failure : made.failures) CORVO_LOG_WARN("[ToolcallService] wrapped v3 tool left out: {}", failure);
        return std::move(made.tools);
    });
    // The streaming writers of a task's list: Write frames go through the registry's write_to_file
    // writer, as in the v3 agents.
    impl->set_streaming_wrapped_tools([weak]() -> std::vector<toolcall::SharedTool> {
        auto service = weak.lock();
        if (!service) return {};
        auto services = std::make_shared<framework::TypeRegistry>();
        auto contexts = agent_v3::workflow::legacy_tool_contexts(service);
        std::shared_ptr<toolcall::WriteToFileStreamTool> file_writer;
        if (auto registry = toolcall::tool_registry(); registry && *registry) {
            services->set_global<std::shared_ptr<const toolcall::ToolRegistry>>(*registry);
            file_writer = std::dynamic_pointer_cast<toolcall::WriteToFileStreamTool>(
                (*registry)->find(toolcall::ToolName::write_to_file));
        }
        services->set_global<agent_v3::tools::WriteToolEnvironmentFactory>(
            agent_v3::tools::write_tool_environments(contexts, file_writer));
        // ExitPlanMode writes its plan document through the same writer and keeps the document of
        // each chat session in the process-wide plan files.
        services->set_global<agent_v3::tools::PlanDocumentEnvironmentFactory>(
            agent_v3::tools::plan_document_environments(contexts, std::move(file_writer)));
        services->set_global<std::shared_ptr<plan::PlanFileRegistry>>(
            std::shared_ptr<plan::PlanFileRegistry>(std::shared_ptr<void>(), &plan::plan_file_registry()));
        services->set_global<agent_v3::tools::LegacyContextBuilder>(std::move(contexts));
        agent_v3::tools::ToolCreationInput input;
        input.services = services;
        auto made = agent_v3::tools::task_streaming_wrapped_tools(input);
        for (const auto& failure : made.failures)
            CORVO_LOG_WARN("[ToolcallService] streaming v3 tool left out: {}", failure);
        return std::move(made.tools);
    });
}

}  // namespace corvo::bootstrap
