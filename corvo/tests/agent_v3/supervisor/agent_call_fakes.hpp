/*
 * Runs the supervisor's agent-call handlers to their end on the real task runtime and keeps what
 * they asked for, so a test can check it afterwards. A test first fills the scripts and other
 * answers of FakeServices, then makes its calls through Supervisor, which puts the services into
 * the context's type registry and blocks until the handler's coroutine ends. A replayed run is a
 * fresh event queue: the fake feeds the sending end from the script, and the handler reads the
 * other end. What happened is then read from the recorded lists, the history entries, the user
 * state and the reported events.
 */
#pragma once
// The supervisor's surroundings as a test plays them: sub-agents whose runs replay scripted events
// (or stall, fail to start, or throw), a custom-agent store, a renderer that keeps what it was
// given, a history store that keeps what was written, and the run's event sink.

#include "domain/agent_v3/agents/supervisor/agent/agent_call.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_call.hpp"
#include "domain/agent_v3/types/user_state.hpp"

#include "corvo/base/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvo::agent_v3::supervisor::test {

namespace bj = boost::json;
namespace fe = framework::agent::framework_event;
using framework::agent::AgentCallInfo;
using framework::agent::AgentExecution;
using framework::agent::FrameworkEvent;
using framework::agent::FrameworkEventQueue;
using framework::agent::LaunchResult;
using framework::core::AgentError;

inline framework::ToolCall tool_call(std::string id, std::string name, bj::value arguments) {
    framework::ToolCall call;
    call.id = std::move(id);
    call.function.name = std::move(name);
    call.function.arguments = std::move(arguments);
    return call;
}

// The agent_id is the tool's name, "Task". The sub-agent that is meant stands in the arguments as
// subagent_type, so the choice must be read from there.
inline CallAgent task_call(std::string id, std::string subagent_type, std::string query = "do it") {
    CallAgent call;
    call.agent_id = "Task";
    call.tool_calls.push_back(
        tool_call(std::move(id), "Task", bj::object{{"subagent_type", std::move(subagent_type)}, {"query", query}}));
    return call;
}

// One sub-agent's scripted run.
struct Script {
    // Launches work on a copy of the script, so the same key can be started again and replays the
    // same events.
    std::vector<FrameworkEvent> events;
    bool stall = false;                     // the stream stays open after the events
    std::chrono::milliseconds delay{0};     // before the events are sent
    std::optional<AgentError> start_error;  // the run cannot be created
    bool throw_on_start = false;            // the preparation throws
    std::chrono::milliseconds start_time{0};  // the preparation takes this long
    // A real agent to start instead of replaying the events: its own graph on the framework's runner.
    std::shared_ptr<framework::agent::Agent> agent;
};

class FakeServices final : public AgentCallServices {
public:
    RunMode mode;
    AgentCallMetrics metric_fields;
    std::map<std::string, SubAgentInstance> instances;
    std::map<std::string, std::string> custom_agents;  // unique name -> key
    std::map<std::string, Script> scripts;             // by sub-agent key
    std::string reminder = "PLAN MODE REMINDER";
    std::optional<AgentError> render_error;

    // What the nodes asked for.
    std::mutex mutex;
    std::vector<std::string> store_lookups;
    std::vector<SubAgentStart> starts;
    std::vector<AgentCallInfo> resumed;
    std::vector<std::tuple<std::string, std::string, framework::core::UserAction>> continued;
    std::vector<std::pair<std::string, bj::object>> rendered;
    int checkpoint_saves = 0;
    // Counts the starts that are now between their first and second lock, and most_preparing keeps
    // the peak. Two starts whose start_time overlaps give a peak of 2, while two made one after
    // the other give 1.
    int preparing = 0;
    int most_preparing = 0;
    // Keeping the sender here is what holds a stalled stream open, as long as the services live.
    std::vector<FrameworkEventQueue::Sender> held;  // stalled streams

    RunMode run_mode() const override { return mode; }
    AgentCallMetrics metrics() const override { return metric_fields; }

    std::optional<SubAgentInstance> find_instance(std::string_view key) const override {
        auto it = instances.find(std::string(key));
        if (it == instances.end()) return std::nullopt;
        return it->second;
    }

    boost::asio::awaitable<std::expected<std::string, std::string>> custom_agent_key(std::string unique_name) override {
        {
            std::lock_guard lock(mutex);
            // Noted before the search, so a name that is not found is recorded too.
            store_lookups.push_back(unique_name);
        }
        auto it = custom_agents.find(unique_name);
        if (it == custom_agents.end()) co_return std::unexpected("agent not found: unique_name=" + unique_name);
        co_return it->second;
    }

    boost::asio::awaitable<Launch> create_agent_run(SharedRunContext, SubAgentStart start) override {
        // Both strings are copied now because start is moved into the list below.
        const std::string key = start.agent_id;
        const std::string input_text = start.input;
        {
            // The lock ends with this block, before the wait. The coroutine may resume on another
            // thread, and a std::mutex must be unlocked by the thread that locked it.
            std::lock_guard lock(mutex);
            starts.push_back(std::move(start));
            most_preparing = std::max(most_preparing, ++preparing);
        }
        // A key without a script gets a default one: the run starts at once and its stream ends
        // without events.
        const Script script = scripts[key];
        if (script.start_time.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, script.start_time);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        {
            // Lowered before the throw and the error return, so a preparation that fails does not
            // stay in the count.
            std::lock_guard lock(mutex);
            --preparing;
        }
        // The exception reaches the caller where it awaits the launch, whereas start_error on the
        // next line comes back as an ordinary failed result. Handlers must cope with both.
        if (script.throw_on_start) throw std::runtime_error("boom");
        if (script.start_error) co_return std::unexpected(*script.start_error);
        // The real agent gets the input as the one text part of a human message, under the same
        // "task-" + key id that a replayed run would have.
        if (script.agent) {
            framework::agent::StartRequest request;
            request.task_id = "task-" + key;
            request.session = framework::agent::MessageSession("s", "m", "u");
            framework::HumanMessage input;
            input.content.push_back(framework::ContentPart(framework::content_part::Text{input_text}));
            request.initial_messages.push_back(framework::Message(std::move(input)));
            Launch started = co_await script.agent->start(std::move(request));
            co_return started;
        }
        co_return launch(key, script);
    }

    // Replays the script of the recorded agent. Only events, stall and delay count here, since the
    // start settings and the real agent are looked at in create_agent_run alone.
    boost::asio::awaitable<Launch> resume_agent_run(SharedRunContext, AgentCallInfo record) override {
        {
            std::lock_guard lock(mutex);
            resumed.push_back(record);
        }
        co_return launch(record.agent_id, scripts[record.agent_id]);
    }

    boost::asio::awaitable<Launch> continue_sub_agent(SharedRunContext, std::string key, std::string task_id,
                                                      framework::core::UserAction action) override {
        {
            std::lock_guard lock(mutex);
            continued.emplace_back(key, task_id, action);
        }
        // The run handed back has the id "task-" + key. The task id that was asked for is found
        // only in the continued list.
        co_return launch(key, scripts[key]);
    }

    void request_checkpoint_save(SharedRunContext) override {
        std::lock_guard lock(mutex);
        ++checkpoint_saves;
    }

    boost::asio::awaitable<std::expected<std::string, AgentError>> render_agent_answer(
        std::string agent_type, bj::object variables) override {
        {
            std::lock_guard lock(mutex);
            rendered.emplace_back(agent_type, variables);
        }
        // Checked after the variables were recorded, so a failed rendering shows up in the list as
        // well.
        if (render_error) co_return std::unexpected(*render_error);
        // The answer spells out the variables, so a test can see in the final text exactly what
        // was passed in.
        co_return "rendered:" + bj::serialize(variables);
    }

    boost::asio::awaitable<std::string> plan_mode_reminder() override { co_return reminder; }

private:
    std::shared_ptr<LaunchResult> launch(const std::string& key, Script script) {
        auto executor = base::task_runtime().executor();
        // The receiving end goes into the result, while the sending end stays here and decides
        // when the stream ends.
        auto [tx, rx] = FrameworkEventQueue::make(executor);
        auto run = std::make_shared<LaunchResult>(
            LaunchResult{"task-" + key, framework::core::FrameworkTask::create("task-" + key, {}), std::move(rx)});
        // The sender and the script move into the coroutine because launch returns before the
        // events are sent. This path does not look at stall, so a delayed stream closes after its
        // events.
        if (script.delay.count() > 0) {
            boost::asio::co_spawn(executor, send_later(std::move(tx), std::move(script)), boost::asio::detached);
            return run;
        }
        // Without a delay the events are queued before the run is returned, so the reader finds
        // them waiting.
        for (FrameworkEvent& event : script.events) tx.try_send(std::move(event));
        // If the sender is not kept, it is destroyed when launch returns, and that closes the
        // stream behind the last event.
        if (script.stall) {
            std::lock_guard lock(mutex);
            held.push_back(std::move(tx));
        }
        return run;
    }

    // Static and with parameters by value: it runs detached and may outlive both the call and the
    // services, so it must not touch either.
    static boost::asio::awaitable<void> send_later(FrameworkEventQueue::Sender tx, Script script) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, script.delay);
        co_await timer.async_wait(boost::asio::use_awaitable);
        for (FrameworkEvent& event : script.events) tx.try_send(std::move(event));
    }
};

// The history store: every entry written, a failure on demand.
class RecordingHistory final : public framework::agent::HistoryStore {
public:
    std::mutex mutex;
    std::vector<framework::agent::HistoryStoreEntry> entries;
    std::optional<std::string> fail_with;

    boost::asio::awaitable<std::expected<void, std::string>> save_messages(
        framework::agent::HistoryStoreEntry entry) override {
        // A write that fails leaves entries as they were.
        if (fail_with) co_return std::unexpected(*fail_with);
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
        co_return std::expected<void, std::string>{};
    }

    // The tool results written, as (call id, text) in write order.
    std::vector<std::pair<std::string, std::string>> tool_results() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, std::string>> out;
        // Messages other than tool messages are passed over. A string result is given as its bare
        // text, without the quotes that serializing would add, and other JSON is serialized: "ok"
        // gives ok, and an object gives its JSON text.
        for (const auto& entry : entries)
            for (const auto& message : entry.messages)
                if (const auto* tool = std::get_if<framework::ToolMessage>(&message))
                    out.emplace_back(tool->toolcall.id,
                                     tool->result->is_string() ? std::string(tool->result->get_string())
                                                               : bj::serialize(*tool->result));
        return out;
    }
};

// A supervisor run: its context (with the services and the history store), its execution with a
// UserState, and the events it reported.
struct Supervisor {
    // Sub-agents are chosen by the Task call unless a test says otherwise.
    SupervisorRunSettings settings{.default_sub_agent_route = true};
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>();
    std::shared_ptr<framework::agent::RunContext> context;
    AgentExecution execution;
    FrameworkEventQueue::Receiver sink;

    Supervisor() {
        // This local hides the member of the same name. These are the agent's settings with the
        // history store; the supervisor's run settings enter the registry in run().
        auto settings = std::make_shared<framework::agent::AgentSettings>();
        settings->history_store = history;
        context = std::make_shared<framework::agent::RunContext>("supervisor-run", settings,
                                                                  framework::agent::MessageSession("s", "m", "u"));
        auto registry = std::make_shared<framework::TypeRegistry>();
        // The type argument files the fake under the interface's type. Without it, the entry would
        // be filed under the fake's own type, where code that knows only the interface would not
        // look.
        registry->set_global<std::shared_ptr<AgentCallServices>>(services);
        context->set_registry(registry);
        auto [tx, rx] = FrameworkEventQueue::make(base::task_runtime().executor());
        context->set_event_sender(std::move(tx));
        sink = std::move(rx);
        execution.task_id = "supervisor-task";
        // The slot can hold any type, and state() reads a UserState from it without a check, so
        // one must be there from the start.
        execution.run_state.state = framework::DynData::of(UserState{});
    }

    // Returns a copy, so a change made to it counts only once it is handed to set_state.
    UserState state() const { return *execution.run_state.state.get<UserState>(); }
    void set_state(UserState state) { execution.run_state.state = framework::DynData::of(std::move(state)); }

    // The planning step wrote the model's turn: its tool results are written once all have come.
    void planned(std::vector<framework::ToolCall> calls) {
        framework::AIAssistant assistant;
        assistant.tool_calls = std::move(calls);
        auto saved = run(context->save_history_step(framework::Message(std::move(assistant)), execution.history_pendings,
                                                    execution.history_pending_results));
        // ASSERT_TRUE returns from the function on failure, which is why planned has to return
        // void.
        ASSERT_TRUE(saved);
    }

    // The names of the events the run reported so far.
    std::vector<std::string> reported() { return run(collect()); }

    boost::asio::awaitable<std::vector<std::string>> collect() {
        std::vector<std::string> names;
        // Asking ready() first ends the loop when nothing is waiting. The context still holds the
        // sender, so recv() on an empty queue would wait for more. The events read are gone, and a
        // later call gives only newer ones.
        while (sink.ready()) {
            std::optional<FrameworkEvent> event = co_await sink.recv();
            if (!event) break;
            std::string name = framework::agent::framework_event_name(*event);
            // Keeps what stands before the first space or brace, so "Name {...}" becomes "Name".
            // When there is neither, the search gives npos and the whole text stays.
            names.push_back(name.substr(0, name.find_first_of(" {")));
        }
        co_return names;
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        // Done at each run, so a test may change settings after the constructor. The check allows
        // for a context whose registry was taken away.
        if (context->registry()) context->registry()->set_global(settings);
        auto done = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work),
                                          boost::asio::use_future);
        // A handler that hangs, for example on a stalled stream, fails the test after 60 seconds
        // instead of blocking it for good.
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            throw std::runtime_error("the supervisor step did not end");
        // An exception thrown inside the work is thrown again here, in the test's own thread.
        return done.get();
    }

    Outcome<AgentCallResult> call_agent(CallAgent call) {
        // A new handler for each call, so whatever must last from one call to the next has to live
        // in the execution or the context.
        AgentCallHandler handler;
        return run(handler.handle(std::move(call), context, execution));
    }

    Outcome<framework::graph::NoValue> call_agents(std::vector<CallAgent> calls) {
        ParallelAgentCallHandler handler;
        return run(handler.handle(std::move(calls), context, execution));
    }
};

inline fe::ProcessingComplete completed(bj::value payload, std::uint32_t turns = 0) {
    fe::ProcessingComplete done;
    done.output = std::move(payload);
    done.turns = turns;
    return done;
}

// The detail stands on a line of its own between the result tags, and no newline follows the
// closing tag.
inline std::string failed_text(std::string_view detail) {
    return "<toolcall_status>failed</toolcall_status>\n<toolcall_result>\n" + std::string(detail) +
           "\n</toolcall_result>";
}

}  // namespace corvo::agent_v3::supervisor::test
