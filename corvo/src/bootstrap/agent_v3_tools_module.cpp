// The v3 tools' services as the composition root builds them: the tool registry, the IDE contexts
// of the tool-call service, the writers, the search, skill, image and memory services; and the
// wrapped v3 tools of the tool-call service.
#include "bootstrap/agent_v3_module.hpp"

#include "bootstrap/enricher_wiring.hpp"
#include "domain/agent_process_v3/common/default/prompt/prompt_services.hpp"
#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"
#include "domain/agent_v3/tools/ide_diagnostics_source.hpp"
#include "domain/agent_v3/tools/knowledge_environment.hpp"
#include "domain/agent_v3/tools/mcp_environment.hpp"
#include "domain/agent_v3/tools/model_tool_definitions.hpp"
#include "domain/agent_v3/tools/plan_document_environment.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"
#include "domain/agent_v3/tools/wrapped_tools.hpp"
#include "domain/agent_v3/tools/write_tool_environment.hpp"
#include "domain/agent_v3/workflow/legacy_tool_contexts.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "domain/plan/prompt_render/plan_prompt_formatter.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/rules/rules_context.hpp"
#include "domain/skill/skill_listing.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/toolcall/tools/write_to_file.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/web_search/search_service.hpp"

#include "corvo/base/log.hpp"

namespace corvo::bootstrap {
namespace {

// The v3 prompts' rules block ("environment_context"), from the project's rules.
class RulesPromptVariables final : public agent_process_v3::RenderVariablesHook {
public:
    explicit RulesPromptVariables(std::shared_ptr<rules::EnvironmentContextService> environment)
        : environment_(std::move(environment)) {}
    boost::asio::awaitable<void> add_variables(chat::AgentContext context, chat::SharedCustomModel model,
                                               agent_process_v3::PromptVariables* variables) override {
        co_await environment_->render_rules_context(std::move(context), model.get(), *variables);
    }

private:
    std::shared_ptr<rules::EnvironmentContextService> environment_;
};

}  // namespace

void wire_v3_tool_services(ComponentContainer& c, std::shared_ptr<model::SharedModelManager> manager) {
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
        extensions.set_global<std::shared_ptr<const web_search::SearchService>>(c.resolve<web_search::SearchService>());
        // GetDiagnostics asks the IDE in the request of the same contexts.
        extensions.set_global<agent_v3::tools::DiagnosticsSourceFactory>(agent_v3::tools::ide_diagnostics_sources(contexts));
        // Knowledge reads the knowledges of the request's workspace folder.
        extensions.set_global<agent_v3::tools::KnowledgeEnvironmentFactory>(agent_v3::tools::knowledge_environments(contexts));
        // The prompts carry the project's rules; Read attaches the rules of the file it reads, once
        // per conversation.
        auto enricher = std::make_shared<const context_enricher::EnricherServices>(plan_enricher_services(c));
        extensions.set_global<std::shared_ptr<agent_process_v3::RenderVariablesHook>>(
            std::make_shared<RulesPromptVariables>(enricher->environment));
        extensions.set_global<agent_v3::tools::ReadRuleServices>(enricher);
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
        services->set_global<std::shared_ptr<const web_search::SearchService>>(service->search());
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
