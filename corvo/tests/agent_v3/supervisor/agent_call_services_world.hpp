/*
 * Runs the real agent-call services against in-memory ends that tests can inspect. Services builds
 * them from sub-agent entries, puts the run store into the supervisor's settings and registers
 * them in the context's registry, where the supervisor's call finds them. A fresh call gets its
 * run id from RecordingRuns and starts a one-node graph, which copies its start into a shared Seen
 * and answers with a summary. A continued call reaches ContinuedAgent, which notes the answer and
 * ends at once. Tests keep shared pointers to these recorders, set up failures before the call and
 * read the records after it.
 */
#pragma once
// The world of the agent-call services tests: a recording run store, sub-agents that record how
// they were started or continued, and the services attached to a supervisor.

#include "agent_v3/supervisor/agent_call_fakes.hpp"

#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "domain/agent_v3/service/agent_call_services.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/workflow/agents.hpp"
#include "framework/agent/react_agent.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/graph/state_graph.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::supervisor::test {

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
    // While this is set, each creation fails with its text and records nothing. It is read without
    // the mutex, so it has to be set before the call starts.
    std::optional<std::string> fail_with;

    asio::awaitable<std::expected<std::string, std::string>> create_run(fa::AgentRunRecord record) override {
        if (fail_with) co_return std::unexpected(*fail_with);
        std::lock_guard lock(mutex);
        created.push_back(record);
        // The id counts from one and is formed under the lock, so it matches the record's
        // position: created[0] is "sub-run-1".
        co_return "sub-run-" + std::to_string(created.size());
    }
    // Every lookup succeeds with no record, so code that asks for an earlier run sees an unknown
    // run and not a store failure.
    asio::awaitable<std::expected<std::optional<fa::AgentRunRecord>, std::string>> get_run(std::string) override {
        co_return std::optional<fa::AgentRunRecord>();
    }
};

// What a started sub-agent saw of its start.
struct Seen {
    // The handler writes from inside a graph run and the test reads from outside, so both take
    // this lock. The mutex also makes Seen impossible to copy, hence the shared pointer.
    std::mutex mutex;
    std::string task_id;
    std::string input;
    std::vector<framework::core::Artifact> artifacts;
    std::uint32_t turns = 0;
    // Stays empty if the run state holds no UserState, so a test can tell an absent state from a
    // default one.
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
        // Joins the text parts of the first initial message. The input stays empty when there is
        // no message or the first one is not from the human.
        std::string input;
        if (!execution.initial_messages.empty())
            if (const auto* human = std::get_if<framework::HumanMessage>(&execution.initial_messages[0]))
                for (const auto& part : human->content)
                    if (const auto* text = std::get_if<framework::content_part::Text>(&part)) input += text->value;
        {
            // The values are copied before the turn count is changed below, so Seen keeps what the
            // sub-agent started with. The const handler can write them because they live behind
            // its shared pointer.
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
        // Adds two turns so that a returned count differs from the one passed in: a start at 7
        // comes back as 9.
        execution.run_state.turns += 2;
        co_return GraphValue(bj::object{{"summary", "did: " + input}});
    }

private:
    std::shared_ptr<Seen> seen_;
};

// The agent name "Writer Agent" differs from the display name "Writer" that entry() gives, so a
// test can tell which of the two was used.
inline std::shared_ptr<fa::Agent> recording_agent(std::shared_ptr<Seen> seen) {
    framework::graph::StateGraph graph;
    EXPECT_TRUE(graph.add_node(Record{std::move(seen)}));
    fa::ReactAgentParts parts;
    parts.name = "Writer Agent";
    parts.graph = std::make_shared<const framework::graph::CompiledGraph>(
        std::move(*framework::graph::compile(std::move(graph))));
    // Each agent gets its own checkpoint store and task registry, so agents made for different
    // cases share no run state.
    parts.checkpoints = std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    parts.tasks = std::make_shared<framework::core::TaskRegistry>();
    return std::make_shared<SubAgent>(std::move(parts));
}

// A sub-agent that only records how it was continued; its runs end at once.
class ContinuedAgent final : public fa::Agent {
public:
    std::mutex mutex;
    // One entry for each continuation: the task key, the user's answer, and whether a
    // V2RunTaskConfig came with them.
    std::vector<std::tuple<std::string, std::optional<framework::core::UserAction>, bool>> continued;

    std::string name() const override { return "asker"; }
    std::string display_name() const override { return "Asker"; }
    std::string description() const override { return {}; }
    asio::awaitable<fa::Launch> start(fa::StartRequest) override { co_return ended("started"); }
    // Ends like the other ways in but records nothing, so an entry in the list above proves that
    // resume_with_messages was taken.
    asio::awaitable<fa::Launch> resume_with_answer(std::string key, std::optional<framework::core::UserAction>) override {
        co_return ended(key);
    }
    asio::awaitable<fa::Launch> resume_with_messages(std::string key, std::optional<framework::core::UserAction> answer,
                                                     std::vector<fa::InputEvent>,
                                                     std::optional<std::any> config) override {
        {
            std::lock_guard lock(mutex);
            // The pointer form of any_cast gives null for another type instead of throwing, so a
            // wrong configuration is recorded as false. The optional is tested first because it
            // must hold a value before it is dereferenced.
            continued.emplace_back(key, answer,
                                   config && std::any_cast<V2RunTaskConfig>(&*config) != nullptr);
        }
        co_return ended(key);
    }
    asio::awaitable<fa::Launch> resume(std::string key) override { co_return ended(key); }
    void stop() override {}

private:
    // No event is sent, and the local sender goes away on return, so the reader finds the end of
    // the stream at once. The key also serves as the task id of the launch.
    static std::shared_ptr<LaunchResult> ended(const std::string& key) {
        auto [tx, rx] = FrameworkEventQueue::make(base::task_runtime().executor());
        return std::make_shared<LaunchResult>(
            LaunchResult{key, framework::core::FrameworkTask::create(key, {}), std::move(rx)});
    }
};

// Owns the supervisor together with the services registered in its context. The run store is held
// here as well, so tests can read it or make it fail.
struct Services {
    Supervisor supervisor;
    std::shared_ptr<RecordingRuns> runs = std::make_shared<RecordingRuns>();
    std::shared_ptr<AgentCallServicesImpl> services;

    // By default the third run-mode value is 1, where the sub-agent counts its turns separately. A
    // test about shared turns has to pass another mode.
    explicit Services(std::vector<SubAgentEntry> entries, RunMode mode = std::array<std::uint8_t, 3>{0, 0, 1},
                      bool with_runs = true) {
        service::SupervisorSide side;
        side.run_mode = mode;
        services = std::make_shared<AgentCallServicesImpl>(std::move(side), std::move(entries),
                                                           service::AgentCallProcess{});
        // The settings are copied, given the run store and then set as a whole, so the other
        // settings of the context are kept.
        auto settings = std::make_shared<fa::AgentSettings>(supervisor.context->settings());
        if (with_runs) settings->run_store = runs;
        supervisor.context->set_settings(settings);
        // The type is spelled out because the registry finds values by type. Registered under the
        // implementation type, the services would not be found as AgentCallServices.
        supervisor.context->registry()->set_global<std::shared_ptr<AgentCallServices>>(services);
    }
};

// Whatever keys are given, the instance is "custom_v3" with display name "Writer", so tests can
// tell the key used in a call from the name shown for it.
inline SubAgentEntry entry(std::vector<std::string> keys, std::shared_ptr<fa::Agent> agent) {
    SubAgentEntry out;
    out.keys = std::move(keys);
    out.instance = {"custom_v3", "Writer"};
    out.agent = std::move(agent);
    out.run_config.task_id = "supervisor-task";
    return out;
}

}  // namespace corvo::agent_v3::supervisor::test
