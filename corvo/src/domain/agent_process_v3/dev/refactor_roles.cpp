/*
 * Provides the analysis agents for refactoring as a standalone class that builds its own tool box
 * instead of filling one through a provider hook. make_refactor_role turns a kind into a built-in
 * agent entity, and the role then answers its tools, model and tool box from that entity and its
 * dependencies. All kinds behave alike and differ only in identity; they share the review model
 * settings with the dev roles.
 */
#include "domain/agent_process_v3/dev/refactor_roles.hpp"

#include "domain/agent_process_v3/dev/dev_roles.hpp"

#include <array>

namespace corvo::agent_process_v3 {

namespace wf = agent_v3::workflow;
using toolcall::ToolName;

namespace {

// Indexed by the value of RefactorRoleKind, so the rows must keep the enum's order: planner is 2
// and takes the third row.
constexpr std::array<RefactorRoleIdentity, 4> identities = {{
    {"refactor_scoper", "Refactor Scoper", AgentType::refactor_scoper},
    {"refactor_finder", "Refactor Finder", AgentType::refactor_finder},
    {"refactor_planner", "Refactor Planner", AgentType::refactor_planner},
    {"refactor_incrementer", "Refactor Incrementer", AgentType::refactor_incrementer},
}};

}  // namespace

const RefactorRoleIdentity& refactor_role_identity(RefactorRoleKind kind) {
    return identities[static_cast<std::size_t>(kind)];
}

RefactorRole::RefactorRole(RefactorRoleKind kind, agent::Agent entity, RoleDeps deps)
    : kind_(kind), entity_(std::move(entity)), deps_(std::move(deps)) {}

std::vector<std::shared_ptr<framework::tool::Tool>> RefactorRole::tools(const wf::AgentEnvironment* env) const {
    // Without an environment there is nothing to look the record's tools up in, so the answer is
    // an empty list rather than an error.
    if (!env) return {};
    auto out = env->record_tools(entity_, false);
    drop_finish_tools(out);
    return out;
}

boost::asio::awaitable<std::optional<model::CustomModel>> RefactorRole::model_config_override(
    model::CustomModel model) const {
    co_return review_model_override(std::move(model));
}

wf::Created<std::shared_ptr<framework::tool::ToolBox>> RefactorRole::build_toolbox(const V2RunTaskConfig& run_config,
                                                                                   const wf::AgentEnvironment* env) const {
    auto source = role_tool_source(deps_, run_config);
    if (!source) return std::unexpected(agent_v3::AgentV3Error::creation(std::move(source.error())));
    // No tool box is passed in, so the assembly starts a new, empty one.
    ToolBoxAssembly box(**source, extra_of(env));
    if (box.is_on(&model::ModelExtraConfig::enable_search_replace_apply_in_chat)) box.add_builtin(ToolName::show_diff);
    // WebSearch is named directly because add_web_tools would also bring WebFetch when the model
    // enables it.
    box.add({"SearchCodebase", "Glob", "LS", "Grep", "Read", "CheckCommandStatus", "WebSearch", "GetDiagnostics",
             "OpenPreview", "CompactFake"});
    add_end_of_work_tool(box);
    return finished_role_toolbox(box);
}

wf::Created<std::shared_ptr<RefactorRole>> make_refactor_role(RefactorRoleKind kind, RoleDeps deps) {
    const RefactorRoleIdentity& identity = refactor_role_identity(kind);
    auto entity = agent::new_builtin_agent_entity(std::string(identity.display_name), std::string(identity.id),
                                                  identity.type, true, {}, std::nullopt, false, deps.role_texts);
    if (!entity) return std::unexpected(agent_v3::AgentV3Error::creation(std::move(entity.error())));
    return std::make_shared<RefactorRole>(kind, std::move(entity->agent), std::move(deps));
}

}  // namespace corvo::agent_process_v3
