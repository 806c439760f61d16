// The supervisor's real agent-call services under the agent-call node: sub-agents found by the
// names they answer to, a fresh sub-agent run recorded in the run store and the call list,
// announced and started with the supervisor's artifacts and turns, failures of the preparation
// answered to the model, a continued sub-agent given the user's answer, custom agents by name.

#include "agent_v3/supervisor/agent_call_fakes.hpp"

#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "domain/agent_v3/service/agent_call_services.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/workflow/agents.hpp"
#include "framework/agent/react_agent.hpp"
#include "framework/checkpoint/checkpoint.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/graph/state_graph.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::supervisor::test {
namespace {

namespace asio = boost::asio;
namespace fa = framework::agent;
using framework::graph::GraphValue;
using service::AgentCallServicesImpl;
using service::SubAgentEntry;
using SubAgent = fa::ReactAgent<UserState, V2RunTaskConfig>;

// The agent-run store: every record created, a failure on demand.
class RecordingRuns final : public fa::AgentRunStore {
public:
    std::mutex mutex;
    std::vector<fa::AgentRunRecord> created;
    std::optional<std::string> fail_with;

    asio::awaitable<std::expected<std::string, std::string>> create_run(fa::AgentRunRecord record) override {
        if (fail_with) co_return std::unexpected(*fail_with);
        std::lock_guard lock(mutex);
        created.push_back(record);
        co_return "sub-run-" + std::to_string(created.size());
    }
    asio::awaitable<std::expected<std::optional<fa::AgentRunRecord>, std::string>> get_run(std::string) override {
        co_return std::optional<fa::AgentRunRecord>();
    }
};

// What a started sub-agent saw of its start.
struct Seen {
    std::mutex mutex;
    std::string task_id;
    std::string input;
    std::vector<framework::core::Artifact> artifacts;
    std::uint32_t turns = 0;
    std::optional<UserState> state;
    std::optional<std::string> config_task_id;
    std::optional<std::string> description;
};

// Records its start and answers {"summary": "did: <input>"}.
class Record final : public framework::graph::Handler<GraphValue, GraphValue> {
public:
    explicit Record(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    std::string_view name() const override { return "record"; }
    asio::awaitable<Outcome<GraphValue>> handle(GraphValue, SharedRunContext context,
                                                AgentExecution& execution) const override {
        std::string input;
        if (!execution.initial_messages.empty())
            if (const auto* human = std::get_if<framework::HumanMessage>(&execution.initial_messages[0]))
                for (const auto& part : human->content)
                    if (const auto* text = std::get_if<framework::content_part::Text>(&part)) input += text->value;
        {
            std::lock_guard lock(seen_->mutex);
            seen_->task_id = execution.task_id;
            seen_->input = input;
            seen_->artifacts = execution.run_state.artifacts;
            seen_->turns = execution.run_state.turns;
            if (const UserState* state = execution.run_state.state.get<UserState>()) seen_->state = *state;
            if (const auto* config = context->registry()->try_get_global<V2RunTaskConfig>())
                seen_->config_task_id = config->task_id;
            seen_->description = execution.sub_agent_call_description;
        }
        execution.run_state.turns += 2;
        co_return GraphValue(bj::object{{"summary", "did: " + input}});
    }

private:
    std::shared_ptr<Seen> seen_;
};

std::shared_ptr<fa::Agent> recording_agent(std::shared_ptr<Seen> seen) {
    framework::graph::StateGraph graph;
    EXPECT_TRUE(graph.add_node(Record{std::move(seen)}));
    fa::ReactAgentParts parts;
    parts.name = "Writer Agent";
    parts.graph = std::make_shared<const framework::graph::CompiledGraph>(
        std::move(*framework::graph::compile(std::move(graph))));
    parts.checkpoints = std::make_shared<framework::checkpoint::InMemoryCheckpointStore>();
    parts.tasks = std::make_shared<framework::core::TaskRegistry>();
    return std::make_shared<SubAgent>(std::move(parts));
}

// A sub-agent that only records how it was continued; its runs end at once.
class ContinuedAgent final : public fa::Agent {
public:
    std::mutex mutex;
    std::vector<std::tuple<std::string, std::optional<framework::core::UserAction>, bool>> continued;

    std::string name() const override { return "asker"; }
    std::string display_name() const override { return "Asker"; }
    std::string description() const override { return {}; }
    asio::awaitable<fa::Launch> start(fa::StartRequest) override { co_return ended("started"); }
    asio::awaitable<fa::Launch> resume_with_answer(std::string key, std::optional<framework::core::UserAction>) override {
        co_return ended(key);
    }
    asio::awaitable<fa::Launch> resume_with_messages(std::string key, std::optional<framework::core::UserAction> answer,
                                                     std::vector<fa::InputEvent>,
                                                     std::optional<std::any> config) override {
        {
            std::lock_guard lock(mutex);
            continued.emplace_back(key, answer,
                                   config && std::any_cast<V2RunTaskConfig>(&*config) != nullptr);
        }
        co_return ended(key);
    }
    asio::awaitable<fa::Launch> resume(std::string key) override { co_return ended(key); }
    void stop() override {}

private:
    static std::shared_ptr<LaunchResult> ended(const std::string& key) {
        auto [tx, rx] = FrameworkEventQueue::make(base::task_runtime().executor());
        return std::make_shared<LaunchResult>(
            LaunchResult{key, framework::core::FrameworkTask::create(key, {}), std::move(rx)});
    }
};

struct Services {
    Supervisor supervisor;
    std::shared_ptr<RecordingRuns> runs = std::make_shared<RecordingRuns>();
    std::shared_ptr<AgentCallServicesImpl> services;

    explicit Services(std::vector<SubAgentEntry> entries, RunMode mode = std::array<std::uint8_t, 3>{0, 0, 1},
                      bool with_runs = true) {
        service::SupervisorSide side;
        side.run_mode = mode;
        services = std::make_shared<AgentCallServicesImpl>(std::move(side), std::move(entries),
                                                           service::AgentCallProcess{});
        auto settings = std::make_shared<fa::AgentSettings>(supervisor.context->settings());
        if (with_runs) settings->run_store = runs;
        supervisor.context->set_settings(settings);
        supervisor.context->registry()->set_global<std::shared_ptr<AgentCallServices>>(services);
    }
};

SubAgentEntry entry(std::vector<std::string> keys, std::shared_ptr<fa::Agent> agent) {
    SubAgentEntry out;
    out.keys = std::move(keys);
    out.instance = {"custom_v3", "Writer"};
    out.agent = std::move(agent);
    out.run_config.task_id = "supervisor-task";
    return out;
}

TEST(AgentCallServices, AFreshSubAgentRunIsRecordedAnnouncedAndStartedWithTheSupervisorsArtifactsAndTurns) {
    auto seen = std::make_shared<Seen>();
    // Turns shared with the sub-agent (third run-mode value 2).
    Services s({entry({"writer"}, recording_agent(seen))}, std::array<std::uint8_t, 3>{0, 0, 2});
    s.supervisor.execution.run_state.turns = 7;
    framework::core::Artifact artifact;
    artifact.artifact_id = "a-1";
    artifact.name = "plan.md";
    s.supervisor.execution.run_state.artifacts.push_back(artifact);

    CallAgent call = task_call("call-1", "writer", "write the notes");
    call.tool_calls[0].function.arguments.as_object()["description"] = "notes";
    call.tool_calls[0].function.arguments.as_object()["response_language"] = "French";
    s.supervisor.planned(call.tool_calls);
    auto outcome = s.supervisor.call_agent(call);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));

    ASSERT_EQ(s.runs->created.size(), 1u);
    EXPECT_EQ(s.runs->created[0].parent_agent_run_id, "supervisor-run");
    EXPECT_EQ(s.runs->created[0].agent_type, "writer");
    const std::vector<AgentCallInfo> calls = s.supervisor.context->list_agent_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (AgentCallInfo{0, "writer", "sub-run-1", std::string("notes")}));

    {
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->task_id, "sub-run-1");
        EXPECT_EQ(seen->input, "write the notes\n\nRespond in French.");
        EXPECT_EQ(seen->artifacts, std::vector<framework::core::Artifact>{artifact});
        EXPECT_EQ(seen->turns, 7u);
        ASSERT_TRUE(seen->state);
        EXPECT_TRUE(seen->state->first_turn);
        EXPECT_EQ(seen->config_task_id, "supervisor-task");
        EXPECT_EQ(seen->description, "notes");
    }
    // The sub-agent's count comes back; its summary answers the Task call.
    EXPECT_EQ(s.supervisor.execution.run_state.turns, 9u);
    EXPECT_EQ(s.supervisor.state().last_agent_finish_summary, "did: write the notes\n\nRespond in French.");
    const auto results = s.supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, "call-1");
    EXPECT_NE(results[0].second.find("did: write the notes"), std::string::npos) << results[0].second;

    const std::vector<std::string> events = s.supervisor.reported();
    EXPECT_NE(std::find(events.begin(), events.end(), "AgentCall"), events.end());
}

TEST(AgentCallServices, TheAgentCallEventNamesTheSubAgentByItsDisplayNameAndNewRun) {
    auto seen = std::make_shared<Seen>();
    Services s({entry({"writer"}, recording_agent(seen))});
    CallAgent call = task_call("call-1", "writer");
    call.tool_calls[0].function.arguments.as_object()["description"] = "notes";
    s.supervisor.planned(call.tool_calls);
    ASSERT_TRUE(s.supervisor.call_agent(call));
    auto announced = s.supervisor.run([&]() -> asio::awaitable<std::optional<fe::AgentCall>> {
        while (s.supervisor.sink.ready()) {
            std::optional<FrameworkEvent> event = co_await s.supervisor.sink.recv();
            if (!event) break;
            if (auto* call_event = std::get_if<fe::AgentCall>(&*event)) co_return *call_event;
        }
        co_return std::nullopt;
    }());
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->agent_display_name, "Writer");
    EXPECT_EQ(announced->agent_run_id, "sub-run-1");
    EXPECT_EQ(announced->description, "notes");
}

TEST(AgentCallServices, APreparationThatCannotRunIsAnsweredToTheModelAndStartsNothing) {
    struct Case {
        std::string name;
        std::string key;
        bool with_runs;
        std::optional<std::string> store_error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"unknown key", "ghost", true, std::nullopt, "agent ghost not found"},
        {"no run store", "writer", false, std::nullopt, "Agent run store not available"},
        {"store failure", "writer", true, "disk full", "Failed to create agent run: disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        Services s({entry({"writer"}, recording_agent(seen))}, std::array<std::uint8_t, 3>{0, 0, 1}, c.with_runs);
        s.runs->fail_with = c.store_error;
        CallAgent call = task_call("call-1", c.key);
        s.supervisor.planned(call.tool_calls);
        auto outcome = s.supervisor.call_agent(call);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
        const auto results = s.supervisor.history->tool_results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].second, failed_text(c.text));
        EXPECT_TRUE(s.supervisor.context->list_agent_calls().empty());
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(seen->task_id.empty());
    }
}

TEST(AgentCallServices, AContinuedSubAgentResumesItsTaskWithTheUsersAnswerAndARunConfiguration) {
    auto asker = std::make_shared<ContinuedAgent>();
    Services s({entry({"asker"}, asker)});
    CallAgent call = task_call("call-1", "asker");
    call.resume = true;
    call.task_id = "sub-task-9";
    framework::core::UserAction action;
    action.decision = framework::core::UserActionDecision::Approve;
    action.message = "yes";
    call.user_action = action;
    s.supervisor.planned(call.tool_calls);
    auto outcome = s.supervisor.call_agent(call);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    ASSERT_EQ(asker->continued.size(), 1u);
    EXPECT_EQ(std::get<0>(asker->continued[0]), "sub-task-9");
    EXPECT_EQ(std::get<1>(asker->continued[0]), action);
    EXPECT_TRUE(std::get<2>(asker->continued[0]));
    EXPECT_TRUE(s.runs->created.empty());
}

TEST(AgentCallServices, ARestartedSupervisorRebindsItsRecordedCallToTheSameSubAgentRun) {
    auto asker = std::make_shared<ContinuedAgent>();
    Services s({entry({"asker"}, asker)});
    s.supervisor.context->push_agent_call("asker", "sub-run-4", std::nullopt, 0);
    s.supervisor.execution.run_state.is_retrying = true;
    CallAgent call = task_call("call-1", "asker");
    s.supervisor.planned(call.tool_calls);
    ASSERT_TRUE(s.supervisor.call_agent(call));
    EXPECT_TRUE(s.runs->created.empty());
    EXPECT_EQ(s.supervisor.context->list_agent_calls().size(), 1u);
}

class NamedAgents final : public agent::AgentService {
public:
    asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> get_agent_by_id(chat::AgentContext,
                                                                                        std::string id) override {
        co_return std::unexpected(agent::agent_not_found(id));
    }
    asio::awaitable<std::expected<std::optional<std::string>, agent::CustomAgentError>> get_by_unique_name(
        std::string name) override {
        if (name == "broken") co_return std::unexpected(agent::CustomAgentError{9000000, "[agent] store down"});
        if (name == "my-helper") co_return std::optional<std::string>("agent-42");
        co_return std::optional<std::string>();
    }
};

TEST(AgentCallServices, ACustomAgentsUniqueNameGivesItsKeyAndEveryOtherAnswerIsAnErrorText) {
    struct Case {
        std::string name;
        std::shared_ptr<agent::AgentService> store;
        std::expected<std::string, std::string> key;
    };
    auto store = std::make_shared<NamedAgents>();
    const std::vector<Case> cases = {
        {"my-helper", store, std::string("agent-42")},
        {"writer", store, std::unexpected(std::string("agent not found: unique_name=writer"))},
        {"broken", store, std::unexpected(std::string("[agent] store down"))},
        {"writer", nullptr, std::unexpected(std::string("agent not found: unique_name=writer"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentCallServicesImpl services(service::SupervisorSide{}, {}, service::AgentCallProcess{c.store, nullptr});
        Supervisor supervisor;
        EXPECT_EQ(supervisor.run(services.custom_agent_key(c.name)), c.key);
    }
}

// The services the composition root's hook attaches: the built-in VOND builder over its coding
// sub-agent, as the factory creates them.
TEST(AgentCallServices, AttachedServicesFindSubAgentsByEveryNameTheyAnswerToAndKeepTheSupervisorsRunMode) {
    auto description = workflow::builtin_description(AgentType::ui_builder_coding);
    ASSERT_TRUE(description) << description.error().text();
    auto sub_config = workflow::make_builtin_config(AgentType::ui_builder_coding, *description);
    ASSERT_TRUE(sub_config) << sub_config.error().text();
    auto sub = std::make_shared<workflow::CreatedAgent>();
    sub->config = *sub_config;
    sub->parts.name = (*sub_config)->name();
    sub->parts.label = (*sub_config)->id();
    sub->parts.run_info = workflow::AgentToolDefinition{workflow::agent_tool_name("vond_coding"), "", std::nullopt, 3,
                                                        "vond_coding", bj::object{}};

    auto master_description = workflow::builtin_description(AgentType::ui_builder);
    ASSERT_TRUE(master_description) << master_description.error().text();
    auto master_config = workflow::make_builtin_config(AgentType::ui_builder, *master_description);
    ASSERT_TRUE(master_config);
    workflow::CreatedAgent master;
    master.config = *master_config;
    master.parts.sub_agents.push_back(sub);
    master.parts.extensions = std::make_shared<framework::TypeRegistry>();
    master.run_config.gen_task_context.model_info.model_name = "model-a";
    master.run_config.enable_native_function_call = true;

    auto seen = std::make_shared<Seen>();
    auto child = std::dynamic_pointer_cast<service::WorkflowAgent>(recording_agent(seen));
    auto services = service::attach_agent_call_services(master, nullptr, {child}, service::AgentCallProcess{});
    ASSERT_TRUE(services);
    const auto* registered = master.parts.extensions->try_get_global<std::shared_ptr<AgentCallServices>>();
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->get(), services.get());

    EXPECT_EQ(services->run_mode(), (RunMode(std::array<std::uint8_t, 3>{1, 1, 0})));
    EXPECT_EQ(services->metrics().model_name, "model-a");
    EXPECT_TRUE(services->metrics().native_function_call);
    EXPECT_EQ(services->metrics().parent_agent_type, std::string(agent_type_as_str(AgentType::ui_builder)));

    for (const std::string key : {"vond_coding", "run_agent_vond_coding", "Writer Agent"}) {
        SCOPED_TRACE(key);
        auto found = services->find_instance(key);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->agent_type, std::string(agent_type_as_str(AgentType::ui_builder_coding)));
        EXPECT_EQ(found->display_name, "VOND Coding");
    }
    // Agents the supervisor does not hold are still known to the process by id or declared name.
    auto builtin = services->find_instance("builder_v3");
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->agent_type, std::string(agent_type_as_str(AgentType::builder_v3)));
    auto declared = services->find_instance("DocumentTask");
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->agent_type, std::string(agent_type_as_str(AgentType::vond_builder_document)));
    EXPECT_FALSE(services->find_instance("Task"));
    EXPECT_FALSE(services->find_instance("ghost"));
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::test
