/*
 * Builds the chat, builder and review agents from one class whose behaviour branches on its kind.
 * make_dev_role finds the kind's fixed identity, gets a record for it using the role texts and
 * passes that record with the dependencies to a DevRole. The overrides then answer what a run
 * needs from the kind, the record and the environment they are given. The predicate is_review sets
 * the two review kinds apart for tools, model, run options and prompts, while add_role_tools fills
 * the tool box through a switch over the kinds. The review model override is also open to other
 * roles.
 */
#include "domain/agent_process_v3/dev/dev_roles.hpp"

#include "domain/agent/agent_entity.hpp"
#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"
#include "domain/todo_list/todo_list_service.hpp"

#include "corvo/base/log.hpp"

#include <boost/describe/enum_to_string.hpp>

#include <array>

namespace corvo::agent_process_v3 {

namespace wf = agent_v3::workflow;
using toolcall::ToolName;

namespace {

// Rows stand in the order of DevRoleKind, because dev_role_identity uses the enum value as an
// unchecked index: code_reviewer is 4 and so takes the fifth row. A new kind needs its row at the
// matching position.
constexpr std::array<DevRoleIdentity, 5> identities = {{
    {"chat_v3", "Chat", AgentType::chat_v3},
    {"code_review_summary", "Code Review Summary", AgentType::code_review_summary},
    {"builder_v3", "Builder", AgentType::builder_v3},
    {"builder_with_mcp_v3", "Builder with MCP", AgentType::builder_with_mcp_v3},
    {"code_reviewer", "Code Reviewer", AgentType::code_reviewer},
}};

bool is_review(DevRoleKind kind) {
    return kind == DevRoleKind::code_review_summary || kind == DevRoleKind::code_reviewer;
}

}  // namespace

const DevRoleIdentity& dev_role_identity(DevRoleKind kind) { return identities[static_cast<std::size_t>(kind)]; }

std::optional<DevRoleKind> dev_role_kind_of(AgentType type) { return role_kind_of<DevRoleKind>(identities, type); }

// Works on its own copy of the model, so the caller's stays as it was. Values not named here keep
// what the model carried; the named ones are overwritten even when the model sets them.
model::CustomModel review_model_override(model::CustomModel model) {
    // A model may come without an extra configuration, and the dereference below needs one to
    // exist.
    if (!model.extra_config) model.extra_config.emplace();
    auto& extra = *model.extra_config;
    extra.v3_compaction_token_limit_ratio = 1.0;
    extra.v3_micro_compact_trigger_token_ratio = 0.85;
    extra.v3_micro_compact_kept_token = 40000;
    extra.v3_micro_compact_min_token = 20000;
    extra.v3_max_concurrent_tasks = 1;
    extra.v3_vond_coder_disable_plan_mode = true;
    extra.v3_parallel_agents_disabled = true;
    extra.replace_edit_tools_by_apply_patch = false;
    return model;
}

DevRole::DevRole(DevRoleKind kind, wf::BuiltinAgentConfig config, DevRoleDeps deps)
    : BuiltinConfigBase(std::move(config)), kind_(kind), deps_(std::move(deps)) {}

boost::asio::awaitable<std::vector<std::shared_ptr<framework::tool::Tool>>> DevRole::tools(
    std::shared_ptr<const wf::AgentEnvironment> env, bool builder_flag) const {
    // The record's tools come first, since the finish tools can only be dropped from the completed
    // list.
    auto out = co_await BuiltinConfigBase::tools(std::move(env), builder_flag);
    if (is_review(kind_)) drop_finish_tools(out);
    co_return out;
}

boost::asio::awaitable<std::optional<model::CustomModel>> DevRole::model_config_override(model::CustomModel model) const {
    // An empty result means no override, so the chat and builder kinds ask for no change to their
    // model.
    if (!is_review(kind_)) co_return std::nullopt;
    co_return review_model_override(std::move(model));
}

// No kind names sub-agents, which agrees with run_options switching the sub-agent route off.
boost::asio::awaitable<std::vector<std::string>> DevRole::sub_agent_names(std::shared_ptr<const wf::AgentEnvironment>,
                                                                        V2RunTaskConfig) const {
    co_return std::vector<std::string>();
}

wf::AgentRole DevRole::agent_role(bool) const { return wf::AgentRole::dev_main; }

boost::asio::awaitable<std::optional<wf::AgentToolDefinition>> DevRole::agent_tool_definition(
    std::shared_ptr<const wf::AgentEnvironment>) const {
    co_return role_tool_definition(dev_role_identity(kind_).id, config_);
}

// Starts from the options derived from the model's extra configuration and then overwrites some,
// so the assignments must follow role_run_options. The sub-agent flag is ignored: each kind counts
// as top level, just as agent_role answers dev_main either way.
wf::RunOptions DevRole::run_options(std::shared_ptr<const wf::AgentEnvironment> env, bool) const {
    wf::RunOptions out = role_run_options(extra_of(env.get()));
    out.sub_agent_route_enabled = 0;
    out.summary_return_after_error = 0;
    out.parallel_agents_disabled = 1;
    out.is_top_level = 1;
    if (is_review(kind_)) {
        // The review roles run without compaction, the dummy tool and switches 2 and 10.
        out.compaction_strategy.clear();
        out.switch_2 = 0;
        out.dummy_tool_enabled = 0;
        out.switch_10 = 0;
    } else if (kind_ == DevRoleKind::chat) {
        // Chat loses only switch 10 here and keeps the compaction strategy and dummy tool setting
        // it was given. The builder kinds pass both branches and keep all of these.
        out.switch_10 = 0;
    }
    return out;
}

boost::asio::awaitable<std::expected<void, std::string>> DevRole::add_role_tools(
    V2RunTaskConfig run_config, std::shared_ptr<const wf::AgentEnvironment> env,
    std::vector<std::shared_ptr<wf::CreatedAgent>>, std::shared_ptr<framework::tool::ToolBox> toolbox) const {
    auto source = role_tool_source(deps_, run_config);
    if (!source) co_return std::unexpected(std::move(source.error()));
    // The assembly continues on the caller's tool box, so a tool already in it keeps its place and
    // a later one of the same name is dropped. It holds the source by reference, so `source` has
    // to live as long as `box`.
    ToolBoxAssembly box(**source, extra_of(env.get()), std::move(toolbox));
    const bool show_diff = box.is_on(&model::ModelExtraConfig::enable_search_replace_apply_in_chat);

    switch (kind_) {
        case DevRoleKind::chat:
            if (show_diff) box.add_builtin(ToolName::show_diff);
            // The list after this repeats names on purpose of order: repeats are dropped and the
            // first keeps its place. If the model asks for view_files, the result runs
            // SearchCodebase, Glob, LS, Grep, view_files, CheckCommandStatus, Read; otherwise Read
            // comes before CheckCommandStatus.
            search_tool_set(box);
            box.add({"CheckCommandStatus", "SearchCodebase", "Glob", "LS", "Grep", "Read"});
            add_web_tools(box);
            box.add({"GetDiagnostics", "OpenPreview", "CompactFake"});
            add_end_of_work_tool(box);
            add_skill_tool(box);
            add_knowledge_tool(box);
            add_ask_user_question_tool(box, env.get());
            break;
        case DevRoleKind::code_review_summary:
        case DevRoleKind::code_reviewer:
            if (show_diff) box.add_builtin(ToolName::show_diff);
            // The review kinds name their search tools directly, so the model's view_files choice
            // has no effect here.
            box.add({"SearchCodebase", "Glob", "LS", "Grep", "Read", "CheckCommandStatus"});
            add_web_tools(box);
            box.add({"GetDiagnostics", "OpenPreview", "CompactFake"});
            add_end_of_work_tool(box);
            break;
        case DevRoleKind::builder:
        case DevRoleKind::builder_with_mcp: {
            add_search_and_read(box);
            add_web_tools(box);
            box.add({"DeleteFile"});
            add_edit_tools(box);
            box.add({"RunCommand", "CheckCommandStatus", "StopCommand", "GetDiagnostics"});
            if (co_await role_todo_enabled(deps_.services, env)) box.add({"TodoWrite"});
            box.add({"OpenPreview", "CompactFake"});
            // The MCP builder ends with run_mcp and the end-of-work tool; it leaves before the
            // skill, knowledge and ask-user tools that the plain builder gets.
            if (kind_ == DevRoleKind::builder_with_mcp) {
                box.add({"run_mcp"});
                add_end_of_work_tool(box);
                break;
            }
            add_end_of_work_tool(box);
            add_skill_tool(box);
            add_knowledge_tool(box);
            add_ask_user_question_tool(box, env.get());
            break;
        }
    }
    // The additions return nothing, so a missing built-in tool such as show_diff can only surface
    // here, from what the assembly recorded.
    co_return finished_role_tools(box);
}

std::shared_ptr<framework::prompt::PromptProvider> DevRole::prompt_provider(
    std::shared_ptr<const wf::AgentEnvironment> env, const wf::FactoryServices& services, bool is_sub_agent) const {
    if (is_review(kind_)) return BuiltinConfigBase::prompt_provider(env, services, is_sub_agent);
    return make_default_v3_prompt_provider(formatter_services_from(services));
}

wf::Created<std::shared_ptr<DevRole>> make_dev_role(DevRoleKind kind, DevRoleDeps deps) {
    const DevRoleIdentity& identity = dev_role_identity(kind);
    // Reads deps.role_texts before deps is moved into the role below; swapping the two steps would
    // read a moved-from value.
    auto config = main_agent_config(identity.display_name, identity.id, identity.type, {}, deps.role_texts);
    if (!config) return std::unexpected(std::move(config.error()));
    return std::make_shared<DevRole>(kind, std::move(*config), std::move(deps));
}

}  // namespace corvo::agent_process_v3
