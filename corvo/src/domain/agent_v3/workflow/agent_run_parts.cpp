/*
 * Wires a built agent to what its runs look up by type in the agent's registry. attach_run_parts
 * registers the planning agent and the tool execution around one shared definitions map, which
 * fill_tool_definitions later refills in place. attach_task_parts adds the task's chat context
 * down the agent tree, and has to come before fill_tool_definitions and run_history_store if these
 * are to see that context. During a run, the execution context provider turns a run context and a
 * tool-call store into the context its calls execute in, whose services publish events and save
 * results through that same run.
 */
#include "domain/agent_v3/workflow/agent_run_parts.hpp"

#include "domain/agent/agent_provider.hpp"
#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"
#include "domain/agent_v3/repo/tool_call_repository.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "framework/agent/framework_event.hpp"
#include "framework/agent/session.hpp"
#include "framework/core/task_control.hpp"
#include "framework/agent/history/recorder.hpp"
#include "framework/agent/react_agent.hpp"
#include "framework/tool/definitions_index.hpp"

#include "corvo/base/cancellation.hpp"

namespace corvo::agent_v3::workflow {

namespace fa = framework::agent;
using framework::core::AgentError;

namespace {

// Ties tool-call execution to one run by holding that run's context. The report methods do
// nothing; events and history are what reach the run.
class RunToolcallServices final : public ToolcallServices {
public:
    explicit RunToolcallServices(std::shared_ptr<const fa::RunContext> context) : context_(std::move(context)) {}

    void publish_tool_call_event(framework::core::ToolcallUpdateEvent event) override {
        fa::framework_event::ToolcallUpdate update{std::move(event)};
        context_->emit_framework_event(std::move(update));
    }
    void report_tool_call(ToolCallReport) override {}
    void report_streaming_start(StreamingStartReport) override {}
    void report_skipped_tool_call(const ToolCallModel&) override {}
    boost::asio::awaitable<std::expected<bool, AgentError>> is_root_agent_run() override {
        co_return co_await context_->is_root_agent_run();
    }
    // Pending history entries have to be shared with whoever else records for this run, so the
    // pair in the run's registry is preferred. It is taken as a whole: if either half is missing,
    // both of this object's own are used, since calls and results are matched across the two. The
    // recorder borrows the context, which `context_` keeps alive while the save is awaited.
    boost::asio::awaitable<std::expected<void, AgentError>> save_agent_history(framework::Message message) override {
        std::shared_ptr<fa::HistoryPendings> pendings = pendings_;
        std::shared_ptr<fa::HistoryPendingResults> results = results_;
        if (const auto* shared = context_->registry() ? context_->registry()->try_get_global<fa::RunHistoryPendings>()
                                                      : nullptr;
            shared && shared->pendings && shared->results) {
            pendings = shared->pendings;
            results = shared->results;
        }
        framework::agent::history::HistoryRecorder recorder(*context_, std::move(pendings), std::move(results));
        co_return co_await recorder.save_history_step(std::move(message));
    }
    boost::asio::awaitable<std::string> model_snippet(SnippetTable, std::string) override { co_return std::string(); }
    boost::asio::awaitable<bool> core_memory_enabled(bool) override { co_return false; }

private:
    std::shared_ptr<const fa::RunContext> context_;
    // Fallback pair, kept as members so that successive saves through the same services object
    // share their pending state.
    std::shared_ptr<fa::HistoryPendings> pendings_ = std::make_shared<fa::HistoryPendings>();
    std::shared_ptr<fa::HistoryPendingResults> results_ = std::make_shared<fa::HistoryPendingResults>();
};

// Adapts the agent's history store to the framework's interface, adding to each entry the agent
// name and run context fixed at construction.
class AgentHistoryStore final : public fa::HistoryStore {
public:
    AgentHistoryStore(std::shared_ptr<agent_v3::HistoryStore> store, std::string agent_name, HistoryRunContext run)
        : store_(std::move(store)), agent_name_(std::move(agent_name)), run_(std::move(run)) {}

    boost::asio::awaitable<std::expected<void, std::string>> save_messages(fa::HistoryStoreEntry entry) override {
        SaveRequest request;
        request.message_id = std::move(entry.message_key);
        request.agent_run_id = std::move(entry.agent_run_id);
        request.agent_name = agent_name_;
        request.messages = std::move(entry.messages);
        // `run_` is passed as an lvalue because later saves need it again. A failure crosses the
        // interface as text only.
        auto saved = co_await store_->save_messages(std::move(request), run_);
        if (!saved) co_return std::unexpected(saved.error().text());
        co_return std::expected<void, std::string>{};
    }

private:
    std::shared_ptr<agent_v3::HistoryStore> store_;
    std::string agent_name_;
    HistoryRunContext run_;
};

// Merges the agent's own tools and its sub-agents' tool definitions into one map keyed by name.
// Used both when the map is first attached and when it is refilled, so the two stay built alike.
framework::tool::DefinitionsMap definitions_of(const AgentBuildInput& parts) {
    framework::tool::DefinitionsMap definitions;
    for (const auto& definition : parts.tool_definitions) definitions.insert(definition.name, definition);
    for (const auto& definition : parts.sub_agent_tools) definitions.insert(definition.name, definition);
    return definitions;
}

// The execution context of one run of the agent: who the calls run for, from the agent and the
// run's registry, over the run's tool-call store.
agents::subagent::call_tool::ExecutionContextProvider execution_contexts(
    std::shared_ptr<const framework::tool::ToolBox> box, std::shared_ptr<const framework::tool::DefinitionsMap> names,
    std::shared_ptr<framework::core::TaskRegistry> tasks) {
    // The closure owns the tool box and the definitions map, so both live as long as the provider.
    // The map is held by pointer, not copied, which is how definitions filled in after this point
    // become visible here.
    return [box = std::move(box), names = std::move(names), tasks = std::move(tasks)](
               const fa::RunContext& context,
               const ToolCallStore& store) -> std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> {
        auto definition = agents::definition::subagent_definition(context);
        if (!definition) return std::unexpected(std::move(definition.error()));
        const auto& registry = context.registry();
        auto ctx = std::make_shared<ToolcallExecutionContext>();
        ctx->agent.agent_id = (*definition)->agent_id;
        ctx->agent.agent_display_name = (*definition)->name;
        ctx->agent.agent_run_id = context.agent_run_id();
        ctx->agent.model_name = (*definition)->model_name;
        ctx->agent.finish_tool_gate = (*definition)->settings.finish_tool_gate;
        ctx->agent.tool_trimming = (*definition)->settings.tool_trimming;
        if (auto config = registry ? fa::shared_run_config<V2RunTaskConfig>(*registry) : nullptr) {
            // An aliasing pointer: it points at the chat context inside the run configuration but
            // shares ownership of the whole configuration. It must be made before `config` is
            // moved from on the next line.
            ctx->chat = std::shared_ptr<const chat::AgentContext>(config, &config->gen_task_context.agent_context);
            ctx->agent.run_config = std::move(config);
        }
        if (const auto* session = registry ? registry->try_get_global<fa::SessionRef>() : nullptr) {
            ctx->agent.task_id = session->task_id;
            ctx->agent.sub_agent_call_description = session->sub_agent_call_description;
            // Ids from the live message session come first; those of the run configuration fill in
            // only the ones left empty.
            if (auto ref = session->message_session.get()) {
                ctx->agent.chat_session_id = ref->session_id;
                ctx->agent.user_message_id = ref->user_message_id;
            }
        }
        if (ctx->agent.chat_session_id.empty()) ctx->agent.chat_session_id = ctx->agent.run_config->gen_task_context.chat_session_id;
        if (ctx->agent.user_message_id.empty()) ctx->agent.user_message_id = ctx->agent.run_config->gen_task_context.user_message_id;
        if (!ctx->chat) ctx->chat = std::make_shared<const chat::AgentContext>();
        // The services share ownership of the run context, so it stays alive as long as this
        // execution context does. This needs a context that is itself owned by a shared_ptr.
        ctx->services = run_toolcall_services(context.shared_from_this());
        ctx->repository =
            make_tool_call_repository(ToolCallCreator{ctx->agent.agent_id, context.agent_run_id()}, store);
        ctx->tool_box = box;
        ctx->tool_names = names;
        ctx->extensions = registry;
        // With no registry given, the framework's own is asked for at each call rather than
        // captured when the provider is made. The task control is looked up only when the session
        // supplied a task id; otherwise `task` stays unset.
        const auto& registered = tasks ? tasks : framework::core::task_registry();
        if (registered && !ctx->agent.task_id.empty()) ctx->task = registered->get_task_control(ctx->agent.task_id);
        return std::shared_ptr<const ToolcallExecutionContext>(std::move(ctx));
    };
}

}  // namespace

std::shared_ptr<ToolcallServices> run_toolcall_services(std::shared_ptr<const fa::RunContext> context) {
    return std::make_shared<RunToolcallServices>(std::move(context));
}

// Takes a snapshot of the agent's request, model and ids, so later changes to the agent do not
// reach the store. Note that `run.run_config` receives the model info, not the run configuration.
std::shared_ptr<fa::HistoryStore> run_history_store(const CreatedAgent& agent) {
    const AgentBuildInput& parts = agent.parts;
    if (!parts.history_provider) return nullptr;
    const GenTaskContext& task = agent.run_config.gen_task_context;
    HistoryRunContext run;
    run.agent_context = task.agent_context;
    run.run_config = std::make_shared<const model::CustomModel>(task.model_info);
    run.run_flag = agent.run_config.enable_native_function_call;
    run.agent_type = agent.run_config.agent_type;
    run.user_message_id = task.user_message_id;
    // Read once, here: a chat context attached after this call is not picked up by the returned
    // store.
    if (parts.extensions)
        if (const auto* chat = parts.extensions->try_get_global<chat::SharedChatContextEntity>()) run.chat_context = *chat;
    return std::make_shared<AgentHistoryStore>(parts.history_provider, parts.name, std::move(run));
}

// Does nothing without a registry. The providers, prompt provider, history provider and tool box
// are copied as they are now, so they must be set on `parts` beforehand; the tool definitions
// alone may follow later.
void attach_run_parts(AgentBuildInput& parts) {
    if (!parts.extensions) return;
    auto names = std::make_shared<framework::tool::DefinitionsMap>(definitions_of(parts));
    // `parts.definitions`, the planning agent and the execution provider all point to this one
    // map. Replacing the pointer instead of the contents would leave the latter two on the old
    // definitions.
    parts.definitions = names;

    auto planning = std::make_shared<agents::subagent::planning::PlanningAgent>();
    planning->providers = parts.providers;
    planning->prompt_provider = parts.prompt_provider;
    planning->history_provider = parts.history_provider;
    // The first two switches become the gates and the third is not passed on: {0, 0, 1} gives the
    // gates {0, 0}.
    planning->prefill_gates = {parts.planning_switches[0], parts.planning_switches[1]};
    planning->tools = names;
    parts.extensions->set_global<agents::subagent::planning::SharedPlanningAgent>(std::move(planning));

    using agents::subagent::call_tool::ExecutionContextProvider;
    ExecutionContextProvider provider = execution_contexts(parts.toolbox, names, nullptr);
    // The executor is built from `provider` before the provider itself is moved into the registry,
    // so these two steps can't be swapped.
    parts.extensions->set_global<agents::subagent::call_tool::SharedToolExecutor>(
        agents::subagent::call_tool::toolcall_executor(provider));
    parts.extensions->set_global<ExecutionContextProvider>(std::move(provider));

    supervisor::SupervisorRunSettings settings;
    settings.max_concurrent_tasks = parts.max_concurrent_tasks;
    settings.concurrent_task_timeout_secs = parts.concurrent_task_timeout_secs;
    parts.extensions->set_global<supervisor::SupervisorRunSettings>(settings);
}

// Walks the agent tree from the top. Each sub-agent's context is forked from that of its direct
// parent, so a sub-agent two levels down gets a fork of a fork.
void attach_task_parts(const CreatedAgent& agent, const chat::SharedChatContextEntity& chat) {
    if (agent.parts.extensions && chat) {
        agent.parts.extensions->set_global<chat::SharedChatContextEntity>(chat);
        agent.parts.extensions->set_global<base::CancellationToken>(chat->child_cancellation_token());
    }
    // The check on `chat` matters because forking dereferences the parent context; with a null one
    // the walk goes on and sets nothing.
    for (const auto& sub : agent.parts.sub_agents)
        if (sub) attach_task_parts(*sub, chat ? sub_agent_chat_context(*sub, chat) : chat);
}

// Handles the agent first, then its sub-agents depth first, and stops at the first failure,
// leaving agents already done filled. A null agent counts as success. The pointer is taken by
// value so that the agent outlives the suspensions while `parts` refers into it.
boost::asio::awaitable<std::expected<void, AgentV3Error>> fill_tool_definitions(std::shared_ptr<CreatedAgent> agent) {
    if (!agent) co_return std::expected<void, AgentV3Error>{};
    AgentBuildInput& parts = agent->parts;
    if (parts.toolbox && parts.extensions) {
        framework::tool::ToolContext context;
        // A child registry takes the run configuration, so it is not written into the agent's own
        // registry.
        context.extensions = framework::TypeRegistry::child_of(parts.extensions);
        context.extensions->set_global<V2RunTaskConfig>(agent->run_config);
        const GenTaskContext& task = agent->run_config.gen_task_context;
        // Empty ids are left unset in the context instead of being passed as empty strings.
        if (!task.chat_session_id.empty()) context.session_id = task.chat_session_id;
        if (!task.user_message_id.empty()) context.message_id = task.user_message_id;
        auto listed = co_await parts.toolbox->call_tool_box(std::move(context));
        if (!listed) co_return std::unexpected(AgentV3Error::creation(listed.error().text()));
        std::vector<framework::tool::ToolDefinition> definitions;
        for (const auto& [name, listed_definition] : *listed) {
            // Copied because the listed entries are const here and the tag may change below.
            framework::tool::ToolDefinition definition = listed_definition;
            // The Task tool hands work to the sub-agent its call names: the supervisor routes it.
            if (definition.name == tools::task_tool_name &&
                std::holds_alternative<framework::tool::tag::Plain>(definition.tag))
                definition.tag = framework::tool::tag::Agent{};
            definitions.push_back(std::move(definition));
        }
        // Must precede the refill of the map, which reads `parts.tool_definitions`. The list is
        // swapped in only once complete, so a failed listing leaves the previous definitions in
        // place.
        parts.tool_definitions = std::move(definitions);
        // No run has started: the planning step and the execution read the map only from now on.
        if (parts.definitions) *parts.definitions = definitions_of(parts);
    }
    for (const auto& sub : parts.sub_agents) {
        auto filled = co_await fill_tool_definitions(sub);
        if (!filled) co_return std::unexpected(std::move(filled.error()));
    }
    co_return std::expected<void, AgentV3Error>{};
}

// Without a configuration there is nothing to name the sub-agent by, so the parent's context
// itself is returned, not a fork. The model is the one of the sub-agent's environment, or the
// parent's when it has none.
chat::SharedChatContextEntity sub_agent_chat_context(const CreatedAgent& sub, const chat::SharedChatContextEntity& parent) {
    if (!sub.config) return parent;
    chat::SharedCustomModel model = sub.environment ? std::make_shared<const model::CustomModel>(sub.environment->model())
                                                    : parent->get_model_info();
    // The sub-agent a forked chat context runs for, with its parent's tools.
    auto parent_provider = parent->agent_provider();
    // A parent without an agent provider yields a null tool box for the sub-agent's provider.
    return parent->fork_for_sub_agent(
        config_agent_provider(*sub.config, parent_provider ? parent_provider->tool_box() : nullptr), std::move(model));
}

}  // namespace corvo::agent_v3::workflow
