// Sub-agent calls of a whole supervisor run, wired as a task's agent tree is: the supervisor's real
// graph (dispatch, agent-call and parallel agent-call nodes) over a scripted planning step, its
// sub-agents made as the task factory makes them, and the agent-call services the composition root
// attaches. Each sub-agent asks its own (scripted) model; its summary answers the Task call that
// the supervisor's next turn reads; a batch runs both calls; a stalled one times out by the
// environment's time-out.

#include "agent_v3/supervisor/agent_call_fakes.hpp"
#include "supervisor_fakes.hpp"

#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"
#include "domain/agent_v3/service/agent_call_services.hpp"
#include "domain/agent_v3/service/factory.hpp"
#include "domain/agent/agent_entity.hpp"
#include "framework/agent/react_agent.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/graph/state_graph.hpp"
#include "framework/tool/definitions_index.hpp"
#include "../../support/scoped_env.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

namespace corvo::agent_v3::supervisor::testing {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using framework::graph::GraphValue;
using test::RecordingHistory;
using workflow::AgentRole;
using Agent = fa::ReactAgent<UserState, V2RunTaskConfig>;

using corvo::test_support::ScopedEnv;

// What the sub-agents asked their model, in order.
struct Models {
    // Held whenever requests or stall is touched: by AskModel::handle while a run is going, and by
    // Row::requests and ~Row from the test's side.
    std::mutex mutex;
    // One entry per sub-agent step, as agent, colon and input, for example "writer: the notes".
    // The two calls of a batch may arrive in either order, so tests read the list through
    // Row::requests, which sorts it.
    std::vector<std::string> requests;
    // Null until a stalling sub-agent sets it. It is kept here, and not just in the coroutine, so
    // that ~Row can cancel the wait. There is one slot, so a second stalling sub-agent would
    // replace the first one's timer.
    std::shared_ptr<asio::steady_timer> stall;
};

// Looks at the first message only and joins its text parts without a separator. The result is
// empty when there are no messages or the first one is not a human message.
std::string input_of(const fa::AgentExecution& execution) {
    std::string input;
    if (!execution.initial_messages.empty())
        if (const auto* human = std::get_if<framework::HumanMessage>(&execution.initial_messages[0]))
            for (const auto& part : human->content)
                if (const auto* text = std::get_if<framework::content_part::Text>(&part)) input += text->value;
    return input;
}

// A sub-agent's one step: ask its model, answer with a summary (or wait for a model that never
// answers).
class AskModel final : public fg::Handler<GraphValue, GraphValue> {
public:
    // All sub-agents of a Row share one Models object; the agent's id at the front of each entry
    // tells their requests apart.
    AskModel(std::string agent, std::shared_ptr<Models> models, bool stalls)
        : agent_(std::move(agent)), models_(std::move(models)), stalls_(stalls) {}
    std::string_view name() const override { return "ask_model"; }
    asio::awaitable<fg::Outcome<GraphValue>> handle(GraphValue, fg::SharedRunContext,
                                                    fa::AgentExecution& execution) const override {
        // Taken before the lock, since it reads only this run's own execution.
        const std::string input = input_of(execution);
        std::shared_ptr<asio::steady_timer> stall;
        {
            std::lock_guard lock(models_->mutex);
            // Recorded before any waiting, so a sub-agent that later times out still shows that it
            // asked its model.
            models_->requests.push_back(agent_ + ": " + input);
            if (stalls_) {
                // Awaiting this_coro::executor completes without suspending, so the lock is not
                // carried over a suspension. Five minutes is far beyond the two-second time-out
                // that Row sets, so the timer cannot run out first in the time-out test.
                models_->stall = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                                      std::chrono::minutes(5));
                // The local copy keeps the timer alive and lets the wait start after the lock is
                // released. Waiting inside the block would hold up the other sub-agents and ~Row,
                // which need the same mutex.
                stall = models_->stall;
            }
        }
        if (stall) {
            boost::system::error_code ignored;
            // redirect_error puts a cancellation into the error code instead of throwing it, so
            // when ~Row cancels the timer the step simply goes on to its return.
            co_await stall->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        // The query comes back inside the summary, so a test can match an answer to its call:
        // "draft" sent to writer gives "writer wrote: draft".
        co_return GraphValue(bj::object{{"summary", agent_ + " wrote: " + input}});
    }

private:
    std::string agent_;
    std::shared_ptr<Models> models_;
    bool stalls_;
};

// The least configuration a created agent needs here. Row uses it for the sub-agents and for the
// lead, with the id passed twice to new_agent_entity.
class SubAgentConfig final : public workflow::BuiltinConfigBase {
public:
    explicit SubAgentConfig(std::string id)
        : BuiltinConfigBase(workflow::BuiltinAgentConfig{agent::new_agent_entity(AgentType::custom_v3, id, id), {},
                                                         false, false}) {}
    std::type_index type_id() const override { return std::type_index(typeid(SubAgentConfig)); }
    asio::awaitable<workflow::Created<std::shared_ptr<framework::tool::ToolBox>>> create_toolbox(
        V2RunTaskConfig, std::shared_ptr<const workflow::AgentEnvironment>,
        std::vector<std::shared_ptr<workflow::CreatedAgent>>) const override {
        // The box stays empty because the scripted graphs do not take their behaviour from a
        // toolbox.
        co_return std::make_shared<framework::tool::ToolBox>();
    }
};

// A turn of the supervisor's model as the script gives it: its calls are stored as the model's
// message and left pending; each turn first records the Task results its history holds.
class LeadPlanning final : public fg::Handler<fg::NoValue, PlanningResult> {
public:
    using Turns = std::deque<std::vector<ToolCall>>;
    using Results = std::vector<std::pair<std::string, std::string>>;
    // The three objects are shared with Lead, so a test can fill the turns after the supervisor is
    // built and look at the results after the run.
    LeadPlanning(std::shared_ptr<Turns> turns, std::shared_ptr<RecordingHistory> history, std::shared_ptr<Results> read)
        : turns_(std::move(turns)), history_(std::move(history)), read_(std::move(read)) {}
    std::string_view name() const override { return "lead_planning"; }
    // The results are overwritten on each turn, before the script is consulted. With a Task turn
    // followed by a finish turn, the second turn therefore leaves behind exactly what the first
    // one's calls put into the history.
    asio::awaitable<fg::Outcome<PlanningResult>> handle(fg::NoValue, fg::SharedRunContext context,
                                                       fa::AgentExecution& execution) const override {
        *read_ = history_->tool_results();
        // A script that runs out gives an error instead of another turn, so each test must end its
        // script with a turn that finishes the run.
        if (turns_->empty()) co_return std::unexpected(AgentError::internal("planning script exhausted"));
        std::vector<ToolCall> calls = std::move(turns_->front());
        turns_->pop_front();
        framework::AIAssistant assistant;
        // Copied, not moved: the same calls are needed again for the pending state and for the
        // returned result, and only that last use may move them.
        assistant.tool_calls = calls;
        framework::Message message(std::move(assistant));
        // The model's message goes into the history before its calls are handed on, so that the
        // Task results follow the message that asked for them. If the save fails, the turn ends
        // with neither pending calls nor a result.
        auto saved = co_await context->save_history_step(std::move(message), execution.history_pendings,
                                                         execution.history_pending_results);
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        // The lambda captures the calls by reference and must run before they are moved into the
        // reported CallTool below.
        update_user_state(execution.run_state, [&](UserState& state) { state.pending_tool_call = calls; });
        CallTool reported;
        reported.tool_calls = std::move(calls);
        co_return PlanningResult(planning_result::CallTool{std::move(reported)});
    }

private:
    std::shared_ptr<Turns> turns_;
    std::shared_ptr<RecordingHistory> history_;
    std::shared_ptr<Results> read_;
};

// The test's end of the scripted planning step. Everything is held by shared_ptr because the node
// lives inside the compiled graph while the test keeps reading and writing the same objects.
struct Lead {
    // One element per turn, each holding that turn's calls: one Task call makes a single agent
    // call, two in the same element make a batch.
    std::shared_ptr<LeadPlanning::Turns> turns = std::make_shared<LeadPlanning::Turns>();
    std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>();
    // The Task results the supervisor's last turn found in its history.
    std::shared_ptr<LeadPlanning::Results> read = std::make_shared<LeadPlanning::Results>();

    std::shared_ptr<const PlanningStep> planning() const {
        return std::make_shared<LeadPlanning>(turns, history, read);
    }
};

// The type must equal the id of a sub-agent given to Row. The query is what that sub-agent finds
// as its input.
ToolCall task(std::string id, std::string type, std::string query) {
    return call("Task", std::move(id), bj::object{{"subagent_type", std::move(type)}, {"query", std::move(query)}});
}

// Builds the whole agent tree in its constructor and runs it once through run(). The script in
// lead.turns has to be filled between the two.
struct Row {
    std::shared_ptr<Models> models = std::make_shared<Models>();
    Lead lead;
    // One checkpoint store, and below it one task registry, serve the supervisor and all its
    // sub-agents.
    std::shared_ptr<framework::agent::checkpoint::InMemoryCheckpointStore> checkpoints =
        std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    std::shared_ptr<framework::core::TaskRegistry> tasks = std::make_shared<framework::core::TaskRegistry>();
    std::shared_ptr<test::RecordingHistory> unused;
    std::shared_ptr<fa::ReactAgentBase> supervisor;

    // Run store that only numbers the runs. The supervisor and its sub-agents share it, so no two
    // runs get the same id.
    class Runs final : public fa::AgentRunStore {
    public:
        // Incremented before use, so the first id is "run-1". It is atomic, so runs created at the
        // same time still get different numbers.
        std::atomic<int> made = 0;
        asio::awaitable<std::expected<std::string, std::string>> create_run(fa::AgentRunRecord) override {
            co_return "run-" + std::to_string(++made);
        }
        // Answers successfully with an empty optional: the run is not found, which is different
        // from a store that failed.
        asio::awaitable<std::expected<std::optional<fa::AgentRunRecord>, std::string>> get_run(std::string) override {
            co_return std::optional<fa::AgentRunRecord>();
        }
    };
    std::shared_ptr<Runs> runs = std::make_shared<Runs>();

    // The id serves as name, label and tool definition alike, so the same word in a Task call's
    // subagent_type leads to this agent.
    std::shared_ptr<workflow::CreatedAgent> sub_agent(const std::string& id, bool stalls) {
        framework::graph::StateGraph graph;
        // EXPECT is used because a fatal ASSERT only works in functions that return void.
        EXPECT_TRUE(graph.add_node(AskModel{id, models, stalls}));
        auto created = std::make_shared<workflow::CreatedAgent>();
        created->config = std::make_shared<SubAgentConfig>(id);
        created->is_sub_agent = true;
        created->parts.name = id;
        created->parts.label = id;
        created->parts.run_info = workflow::AgentToolDefinition{id, id + " agent", std::nullopt, 3, id, bj::object{}};
        // A registry of its own, separate from the supervisor's, which carries the run settings.
        created->parts.extensions = std::make_shared<framework::TypeRegistry>();
        created->graph = std::make_shared<const fg::CompiledGraph>(std::move(*fg::compile(std::move(graph))));
        return created;
    }

    // Each pair is a sub-agent's id and whether its model stalls. The order matters: settings
    // before the registry, sub-agents before the supervisor, and the supervisor before the
    // services that take it.
    explicit Row(std::vector<std::pair<std::string, bool>> sub_agents) {
        // Must be set before concurrent_task_timeout_secs is called below; that call brings the
        // two seconds into the settings.
        ScopedEnv timeout("VEMO_V3_CONCURRENT_TASK_TIMEOUT", "2");
        workflow::CreatedAgent created;
        created.config = std::make_shared<SubAgentConfig>("lead");
        created.run_config.gen_task_context.model_info.model_name = "lead-model";
        SupervisorRunSettings settings;
        settings.default_sub_agent_route = true;
        settings.concurrent_task_timeout_secs =
            workflow::concurrent_task_timeout_secs(created.run_config.gen_task_context.model_info);
        // The settings go in here, so every field has to be filled before this line.
        created.parts.extensions = test_registry(settings);

        std::vector<service::SharedWorkflowAgent> children;
        for (const auto& [id, stalls] : sub_agents) {
            auto sub = sub_agent(id, stalls);
            // Reads through the pointer that the next line moves away, so these two lines cannot
            // be swapped. Both lists end up in the order of the constructor's argument.
            children.push_back(service::make_workflow_agent(*sub, checkpoints, tasks, runs));
            created.parts.sub_agents.push_back(std::move(sub));
        }

        // Only planning and the ordinary tool call are replaced; the agent-call nodes under test
        // keep their defaults.
        SupervisorNodes nodes = default_supervisor_nodes();
        nodes.planning = lead.planning();
        // Runs no tool and sends the supervisor straight back to planning.
        nodes.call_tool = std::make_shared<FnStep<CallTool, ToolCallHandlerResult>>(
            [](CallTool input, fa::AgentExecution&) -> fg::Outcome<ToolCallHandlerResult> {
                return ToolCallHandlerResult(tool_call_handler_result::RePlan{std::move(input)});
            });
        auto graph = build_supervisor_graph(AgentRole::dev_main, nullptr, std::move(nodes));
        EXPECT_TRUE(graph) << (graph ? "" : graph.error().text());

        framework::tool::DefinitionsMap tools;
        framework::tool::ToolDefinition task_tool;
        task_tool.name = task_tool.tool_name = "Task";
        // The tag marks Task as an agent call. The finish definition below keeps its default tag.
        task_tool.tag = framework::tool::tag::Agent{};
        tools.insert("Task", task_tool);
        framework::tool::ToolDefinition finish;
        finish.name = finish.tool_name = "finish";
        tools.insert("finish", finish);

        fa::ReactAgentParts parts;
        parts.name = "lead";
        // Copies the pointers, because the list itself is needed again when the services are
        // attached.
        parts.children.assign(children.begin(), children.end());
        parts.graph = *graph;
        parts.checkpoints = checkpoints;
        // The same registry that the created agent holds, so the run and
        // attach_agent_call_services work on one object.
        parts.registry = created.parts.extensions;
        auto agent_settings = std::make_shared<fa::AgentSettings>();
        // Must be the history that LeadPlanning reads, or the planning step would not see the Task
        // results saved during the run.
        agent_settings->history_store = lead.history;
        agent_settings->run_store = runs;
        parts.settings = agent_settings;
        parts.tools = std::make_shared<framework::tool::DefinitionsIndex>(std::move(tools));
        parts.tasks = tasks;
        supervisor = std::make_shared<Agent>(std::move(parts));
        // Takes the finished supervisor, so it comes last, and still before any call of run().
        service::attach_agent_call_services(created, supervisor, children, service::AgentCallProcess{});
    }

    // Releases a sub-agent that is still waiting. The cancel is posted to the timer's own executor
    // because a timer must not be used from two threads at once, and the handler's copy of the
    // pointer keeps the timer alive until then.
    ~Row() {
        std::lock_guard lock(models->mutex);
        if (models->stall) asio::post(models->stall->get_executor(), [stall = models->stall] { stall->cancel(); });
    }

    // The supervisor's run to its end: its events.
    std::vector<fa::FrameworkEvent> run() {
        // The coroutine uses the captured this through a temporary closure. The closure lasts
        // until the end of the return statement, by which time the run has delivered its result.
        return test::Supervisor().run([this]() -> asio::awaitable<std::vector<fa::FrameworkEvent>> {
            fa::StartRequest request;
            request.task_id = "lead-task";
            request.session = fa::MessageSession("s", "m", "u");
            request.initial_state = UserState{};
            request.config = V2RunTaskConfig{};
            // The scripted planning step does not read this message; the turns alone decide what
            // happens.
            request.initial_messages.push_back(framework::Message::human("make it"));
            fa::Launch launched = co_await supervisor->start(std::move(request));
            std::vector<fa::FrameworkEvent> events;
            // A failed start gives an empty list, which done() treats as not finished and the
            // tests report as "no events".
            if (!launched) co_return events;
            for (;;) {
                // An empty optional means the event stream has ended. Reading up to it ensures
                // that the last element is the run's final event.
                std::optional<fa::FrameworkEvent> event = co_await (*launched)->events.recv();
                if (!event) break;
                events.push_back(std::move(*event));
            }
            co_return events;
        }());
    }

    // Sorted so that the result does not depend on which call of a batch started first: "reviewer:
    // review" comes before "writer: draft" although the writer was called first.
    std::vector<std::string> requests() {
        std::lock_guard lock(models->mutex);
        std::vector<std::string> out = models->requests;
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Only the last event counts. The emptiness check must come first, since back() on an empty vector
// is undefined.
bool done(const std::vector<fa::FrameworkEvent>& events) {
    return !events.empty() && std::holds_alternative<fa::RunCompletedEvent>(events.back());
}

std::size_t announced(const std::vector<fa::FrameworkEvent>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const fa::FrameworkEvent& e) {
        return std::holds_alternative<fa::AgentRunCreatedEvent>(e);
    }));
}

// The last result the history holds for a call (the first is the notice that a sub-agent took it).
std::string result_of(const std::vector<std::pair<std::string, std::string>>& results, const std::string& id) {
    // Returned when the call has no result at all, so a failed comparison shows that plainly.
    std::string found = "<none>";
    // The loop runs to the end on purpose: a later result replaces an earlier one, so the answer
    // wins over the notice.
    for (const auto& [call_id, text] : results)
        if (call_id == id) found = text;
    return found;
}

TEST(SubAgentCallsRow, ASubAgentAsksItsOwnModelAndItsSummaryAnswersTheTaskCallOfTheNextTurn) {
    Row row({{"writer", false}});
    row.lead.turns->push_back({task("call-1", "writer", "the notes")});
    // This turn is needed for the check as well as for the end of the run, since its planning step
    // is what reads the first turn's results.
    row.lead.turns->push_back({call("finish")});
    const auto events = row.run();
    ASSERT_TRUE(done(events)) << (events.empty() ? "no events" : fa::framework_event_debug(events.back()));
    EXPECT_EQ(row.requests(), (std::vector<std::string>{"writer: the notes"}));
    EXPECT_EQ(announced(events), 1u);
    // The notice and the answer, both stored before the second turn began.
    ASSERT_EQ(row.lead.read->size(), 2u);
    EXPECT_EQ(row.lead.read->front().second, "Sub Agent  is Going to process the instruction.");
    // Searched for rather than compared, so the text that wraps the summary is left open.
    EXPECT_NE(result_of(*row.lead.read, "call-1").find("writer wrote: the notes"), std::string::npos)
        << result_of(*row.lead.read, "call-1");
}

TEST(SubAgentCallsRow, TwoSubAgentsInOneTurnBothRunAndBothAnswer) {
    Row row({{"writer", false}, {"reviewer", false}});
    // Both calls sit in one turn, which makes them a batch.
    row.lead.turns->push_back({task("call-1", "writer", "draft"), task("call-2", "reviewer", "review")});
    row.lead.turns->push_back({call("finish")});
    const auto events = row.run();
    ASSERT_TRUE(done(events)) << (events.empty() ? "no events" : fa::framework_event_debug(events.back()));
    EXPECT_EQ(row.requests(), (std::vector<std::string>{"reviewer: review", "writer: draft"}));
    EXPECT_EQ(announced(events), 2u);
    EXPECT_NE(result_of(*row.lead.read, "call-1").find("writer wrote: draft"), std::string::npos);
    EXPECT_NE(result_of(*row.lead.read, "call-2").find("reviewer wrote: review"), std::string::npos);
}

TEST(SubAgentCallsRow, AStalledSubAgentOfABatchTimesOutAndTheOtherStillAnswers) {
    Row row({{"writer", false}, {"sleeper", true}});
    row.lead.turns->push_back({task("call-1", "writer", "draft"), task("call-2", "sleeper", "wait")});
    row.lead.turns->push_back({call("finish")});
    const auto events = row.run();
    ASSERT_TRUE(done(events)) << (events.empty() ? "no events" : fa::framework_event_debug(events.back()));
    // The sleeper is listed too, which shows that it started and was then cut off, not skipped.
    EXPECT_EQ(row.requests(), (std::vector<std::string>{"sleeper: wait", "writer: draft"}));
    EXPECT_NE(result_of(*row.lead.read, "call-1").find("writer wrote: draft"), std::string::npos);
    // Compared whole: the timed-out call gets the failure text in place of a summary, while the
    // run itself still completes.
    EXPECT_EQ(result_of(*row.lead.read, "call-2"), test::failed_text("task execution timed out"));
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
