#include "domain/agent_v3/service/factory.hpp"

#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/agent_v3/workflow/agent_run_parts.hpp"
#include "framework/tool/definitions_index.hpp"
#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/tracing/tracing.hpp"

namespace corvo::agent_v3::service {

namespace fa = framework::agent;

namespace {

// The framework's agent-run store over the agent-run repository: a run's agent type is kept as its
// agent id.
class RepositoryRunStore final : public fa::AgentRunStore {
public:
    explicit RepositoryRunStore(std::shared_ptr<agent_run::AgentRunRepository> runs) : runs_(std::move(runs)) {}

    boost::asio::awaitable<std::expected<std::string, std::string>> create_run(fa::AgentRunRecord record) override {
        std::optional<std::string> id;
        if (!record.agent_run_id.empty()) id = std::move(record.agent_run_id);
        auto created = co_await runs_->create(std::move(record.agent_type), std::move(record.parent_agent_run_id),
                                              std::move(id));
        if (!created) co_return std::unexpected(created.error().text());
        co_return created->agent_run_id;
    }

    boost::asio::awaitable<std::expected<std::optional<fa::AgentRunRecord>, std::string>> get_run(
        std::string agent_run_id) override {
        auto found = co_await runs_->find_by_agent_run_id(std::move(agent_run_id));
        if (!found) co_return std::unexpected(found.error().text());
        if (!*found) co_return std::optional<fa::AgentRunRecord>();
        fa::AgentRunRecord record;
        record.agent_run_id = (*found)->agent_run_id;
        record.parent_agent_run_id = (*found)->parent_run_id;
        record.agent_type = (*found)->agent_id;
        co_return std::optional<fa::AgentRunRecord>(std::move(record));
    }

private:
    std::shared_ptr<agent_run::AgentRunRepository> runs_;
};

std::shared_ptr<const fa::ToolIndex> tool_index(const workflow::AgentBuildInput& parts) {
    framework::tool::DefinitionsMap definitions;
    for (const auto& definition : parts.tool_definitions) definitions.insert(definition.name, definition);
    for (const auto& definition : parts.sub_agent_tools) definitions.insert(definition.name, definition);
    return std::make_shared<framework::tool::DefinitionsIndex>(std::move(definitions));
}

SharedWorkflowAgent make_agent(const workflow::CreatedAgent& created,
                               const std::shared_ptr<framework::agent::checkpoint::CheckpointStore>& checkpoints,
                               const std::shared_ptr<framework::core::TaskRegistry>& tasks,
                               const std::shared_ptr<fa::AgentRunStore>& runs, const AgentAttach& attach) {
    const workflow::AgentBuildInput& parts = created.parts;
    fa::ReactAgentParts agent;
    agent.name = parts.name;
    agent.display_name = parts.label.empty() ? parts.name : parts.label;
    if (parts.run_info) agent.description = parts.run_info->description;
    std::vector<SharedWorkflowAgent> children;
    for (const auto& sub : parts.sub_agents)
        if (sub) children.push_back(make_agent(*sub, checkpoints, tasks, runs, attach));
    agent.children.assign(children.begin(), children.end());
    agent.graph = created.graph;
    agent.checkpoints = checkpoints;
    agent.registry = parts.extensions;
    auto settings = std::make_shared<fa::AgentSettings>();
    settings->run_store = runs;
    settings->history_store = workflow::run_history_store(created);
    agent.settings = std::move(settings);
    agent.tools = tool_index(parts);
    agent.tasks = tasks;
    agent.model_settings.model_name = created.run_config.gen_task_context.model_info.model_name;
    agent.model_settings.native_function_call = created.run_config.enable_native_function_call;
    SharedWorkflowAgent made = std::make_shared<fa::ReactAgent<UserState, V2RunTaskConfig>>(std::move(agent));
    if (attach) attach(created, made, children);
    return made;
}

}  // namespace

SharedWorkflowAgent make_workflow_agent(const workflow::CreatedAgent& created,
                                        std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints,
                                        std::shared_ptr<framework::core::TaskRegistry> tasks,
                                        std::shared_ptr<fa::AgentRunStore> runs, const AgentAttach& attach) {
    return make_agent(created, checkpoints, tasks, runs, attach);
}

std::shared_ptr<fa::AgentRunStore> repository_run_store(std::shared_ptr<agent_run::AgentRunRepository> runs) {
    if (!runs) return nullptr;
    return std::make_shared<RepositoryRunStore>(std::move(runs));
}

boost::asio::awaitable<std::expected<SharedWorkflowAgent, AgentV3Error>> AgentV3FactoryImpl::create_workflow_agents(
    AgentKey key, V2RunTaskConfig run_config, chat::SharedChatContextEntity chat_context,
    std::shared_ptr<const TransientCheckpoint> transient) {
    auto span = tracing::drelm_span("create_workflow_agents", "kesto_corvo_v3_create_agent");
    auto fail = [&span](AgentV3Error error) {
        tracing::drelm_span_error(span, error.text());
        return std::unexpected(std::move(error));
    };
    if (!parts_.environment) co_return fail(AgentV3Error::creation("task environment not available"));
    std::shared_ptr<const workflow::TaskEnvironment> environment = parts_.environment(chat_context);
    if (!environment) co_return fail(AgentV3Error::creation("task environment not available"));

    workflow::DefaultAgentFactory factory(parts_.services, parts_.settings, parts_.graphs);
    if (parts_.register_creators) parts_.register_creators(factory);
    std::shared_ptr<const workflow::TaskSharedHandle> no_handle;
    auto created = co_await factory.create_agent(std::move(key), std::move(run_config), std::move(environment),
                                                 std::move(no_handle));
    if (!created) co_return fail(std::move(created.error()));
    std::shared_ptr<workflow::CreatedAgent> root = std::move(*created);
    workflow::attach_task_parts(*root, chat_context);
    // The model is offered what each tool declares for this task (remote descriptions, MCP tools).
    auto filled = co_await workflow::fill_tool_definitions(root);
    if (!filled) co_return fail(std::move(filled.error()));

    std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints = parts_.checkpoints;
    if (parts_.wrap_checkpoints) checkpoints = parts_.wrap_checkpoints(checkpoints, transient);
    co_return make_agent(*root, checkpoints, parts_.tasks, repository_run_store(parts_.services.agent_runs),
                         parts_.attach_agent);
}

}  // namespace corvo::agent_v3::service
