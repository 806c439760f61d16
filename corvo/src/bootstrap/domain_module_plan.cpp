// The client-rendered plan loop: its guideline pass, the plan service over it, the plan prompts and
// their render service.
#include "bootstrap/domain_module_parts.hpp"

#include "domain/agent_v3/tools/mcp_environment.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/memory/memory_facade.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/plan_service_v2.hpp"
#include "domain/plan/prompt_render/plan_prompt.hpp"
#include "domain/plan/prompt_render/render_sources.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/skill/skill_listing.hpp"
#include "domain/skill/skill_roots.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"

namespace corvo::bootstrap {

void wire_plan_loop_services(ComponentContainer& c, model::SharedModelManager* manager,
                             ConfigurationCell configuration_cell) {
    // The client-rendered plan loop: its guideline pass over the model, history and tool-call services.
    c.provide<plan::GuidelinePass>([manager, configuration_cell](ComponentContainer& c) {
        plan::ClientLoopServices services;
        services.models = c.resolve<model::ModelService>();
        services.history = plan::history_port(c.resolve<history_v2::HistoryV2Service>());
        // A turn with run_mcp gets the MCP tools its agent may use, listed as on the v3 road.
        services.tools = plan::toolcall_port(
            c.resolve<toolcall::ToolcallService>(),
            [mcp = c.resolve<toolcall::McpService>()](chat::SharedChatContextEntity chat) {
                return agent_v3::tools::list_chat_mcp_tools(mcp, std::move(chat));
            });
        services.confirmation = plan::task_decision_port();
        services.model_manager = manager;
        services.configuration = c.resolve<user_configuration::ConfigurationService>();
        skill::SkillListingServices skills;
        skills.ide = skill::ide_skill_settings();
        skills.switches = c.resolve<abtest::BuiltinSkillAbTests>();
        skills.user_knowledges = user_knowledges_switch(configuration_cell);
        services.skills = plan::workspace_skills_port(std::move(skills));
        services.prompt_render = c.resolve<plan::prompt_render::PlanPromptRenderService>();
        return std::make_shared<plan::ClientLoopPass>(std::move(services));
    });
    c.bind<plan::PlanServiceV2, plan::PlanServiceV2Impl, plan::GuidelinePass>(manager);
    c.provide<plan::prompt_render::PlanPromptRenderService>([manager](ComponentContainer& c) {
        return std::make_shared<plan::prompt_render::PlanPromptRenderServiceImpl>(
            manager, plan::prompt_render::render_sources(
                         c.resolve<toolcall::ToolcallService>(), c.resolve<memory::ShallowMementoService>(),
                         std::dynamic_pointer_cast<memory::MemoryServiceImpl>(c.resolve<memory::MemoryService>()),
                         c.resolve<rules::RuleServiceRegistry>()));
    });
    c.provide<plan::prompt_render::PlanPrompt>([manager](ComponentContainer& c) {
        return std::make_shared<plan::prompt_render::PlanPrompt>(
            c.resolve<plan::prompt_render::PlanPromptRenderService>(),
            plan::history_port(c.resolve<history_v2::HistoryV2Service>()), c.resolve<todo_list::TodoListService>(),
            manager);
    });
}

}  // namespace corvo::bootstrap
