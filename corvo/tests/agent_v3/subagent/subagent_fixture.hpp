/*
 * Builds the surroundings a sub-agent test runs in and keeps a handle on each place where results
 * land. Code under test finds the definition and the executor through the context's registry,
 * saves messages through the settings' history store and sends events through the context's
 * sender, whose receiver stays in the fixture. A test fills the executor's script before the run
 * and afterwards reads seen, messages and drain(). Coroutines are driven to their result by
 * run_sync on the fixture's one io_context.
 */
#pragma once
// What the sub-agent node and graph tests share: a run context whose registry holds the agent's
// definition and a scripted tool executor, the agent's event queue and a recording history store.

#include "domain/agent_v3/agents/definition/subagent_definition.hpp"
#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/subagent/graph/user_state_access.hpp"
#include "framework/agent/context.hpp"
#include "framework/graph/fixtures.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace corvo::agent_v3::agents::subagent::testing {

namespace bj = boost::json;
using framework::agent::AgentExecution;
using framework::agent::FrameworkEvent;
using framework::agent::FrameworkEventQueue;
using framework::core::AgentError;
using framework::core::Interrupt;
using framework::core::UserActionDecision;
using framework::graph::testing::run_sync;

inline framework::ToolCall tool(std::string name, bj::value arguments = bj::object{}, std::string id = "") {
    framework::ToolCall call;
    // Derived before name is moved away below: "Read" becomes "call-Read". Two calls of the same
    // tool share an id unless the test passes one.
    call.id = id.empty() ? "call-" + name : std::move(id);
    call.function.name = std::move(name);
    call.function.arguments = std::move(arguments);
    return call;
}

inline CallTool call_tool_of(std::vector<framework::ToolCall> calls, std::string generation = "",
                             std::optional<UserActionDecision> decision = std::nullopt) {
    CallTool call;
    call.tool_calls = std::move(calls);
    call.generation = std::move(generation);
    // Reads the member, since the parameter has already been moved from. Reasoning text is present
    // only together with a generation.
    call.reasoning_content = call.generation.empty() ? "" : "thinking";
    call.user_decision = decision;
    return call;
}

// Plays back one scripted answer per call (completion when the script runs out) and records every
// request with the index the run state had at that moment.
class ScriptedExecutor final : public call_tool::ToolExecutor {
public:
    struct Seen {
        std::string kind;  // "execute" or "reject"
        call_tool::ToolExecutionRequest request;
    };

    boost::asio::awaitable<framework::graph::Outcome<call_tool::ToolExecutionResult>> execute(
        framework::graph::SharedRunContext, AgentExecution&, call_tool::ToolExecutionRequest request) override {
        // Recorded before the answer is taken, so a call that is answered with an error is still
        // seen.
        seen.push_back(Seen{"execute", request});
        co_return next();
    }
    boost::asio::awaitable<framework::graph::Outcome<call_tool::ToolExecutionResult>> reject(
        framework::graph::SharedRunContext, AgentExecution&, call_tool::ToolExecutionRequest request) override {
        seen.push_back(Seen{"reject", request});
        // Rejections draw from the same script as executions, so answers must be queued in call
        // order, whichever kind each call is.
        co_return next();
    }

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        // Gives entries such as "execute:Read", which lets a test compare kind and order in one
        // go.
        for (const auto& s : seen) out.push_back(s.kind + ":" + s.request.tool_call.function.name);
        return out;
    }

    std::deque<framework::graph::Outcome<call_tool::ToolExecutionResult>> script;
    std::vector<Seen> seen;

private:
    framework::graph::Outcome<call_tool::ToolExecutionResult> next() {
        // The default applies only once the script is empty. To interrupt the second call, a test
        // must first queue a plain completion for the first.
        if (script.empty()) return call_tool::ToolExecutionResult(call_tool::ToolExecutionDone{});
        auto out = std::move(script.front());
        script.pop_front();
        return out;
    }
};

class RecordingHistory final : public framework::agent::HistoryStore {
public:
    boost::asio::awaitable<std::expected<void, std::string>> save_messages(
        framework::agent::HistoryStoreEntry entry) override {
        // Messages from separate saves end up in one flat list, so the list does not show how many
        // saves there were.
        for (auto& m : entry.messages) messages.push_back(std::move(m));
        co_return std::expected<void, std::string>{};
    }
    std::vector<framework::Message> messages;
};

inline framework::core::InterruptReason tool_confirm(std::string agent_id, framework::ToolCall call) {
    framework::core::interrupt_reason::ToolConfirm confirm;
    confirm.id = "confirm-1";
    confirm.message_id = "m1";
    confirm.task_id = "task-1";
    // The one id the caller chooses: "coder" matches the fixture's agent, any other value makes
    // the confirmation belong to another agent.
    confirm.agent_id = std::move(agent_id);
    confirm.tool_call = std::move(call);
    return confirm;
}

struct SubAgentFixture : ::testing::Test {
    // Declared first and so destroyed last, after the context and the event receiver that were set
    // up on its executor.
    boost::asio::io_context io;
    std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
    std::shared_ptr<RecordingHistory> history = std::make_shared<RecordingHistory>();
    std::shared_ptr<definition::SubAgentDefinition> agent = std::make_shared<definition::SubAgentDefinition>();
    std::shared_ptr<framework::agent::RunContext> context;
    FrameworkEventQueue::Receiver events;

    SubAgentFixture() {
        agent->name = "coder";
        agent->agent_id = "coder";
        auto settings = std::make_shared<framework::agent::AgentSettings>();
        settings->history_store = history;
        context = std::make_shared<framework::agent::RunContext>("run-1", settings,
                                                                 framework::agent::MessageSession("s1", "m1", "u1"));
        auto registry = std::make_shared<framework::TypeRegistry>();
        registry->set_global<definition::SharedSubAgentDefinition>(agent);
        registry->set_global<call_tool::SharedToolExecutor>(executor);
        context->set_registry(registry);
        // The sender goes to the context and the receiver stays here; without it drain() would
        // have nothing to read.
        auto [tx, rx] = FrameworkEventQueue::make(io.get_executor());
        context->set_event_sender(std::move(tx));
        events = std::move(rx);
    }

    // Static so that helpers outside a fixture can call it. The task id and session ids match
    // those used elsewhere in the fixture, and "task-1" is the key under which runs are looked up
    // in the checkpoint store.
    static AgentExecution execution_with(UserState state = {}) {
        AgentExecution execution;
        execution.task_id = "task-1";
        execution.session = framework::agent::MessageSession("s1", "m1", "u1");
        execution.run_state.state = framework::DynData::of(std::move(state));
        return execution;
    }

    std::vector<FrameworkEvent> drain() {
        std::vector<FrameworkEvent> out;
        // Checking ready() first keeps recv() from waiting on an empty queue. Events taken here
        // are gone, so a second call returns only what was sent in between.
        while (events.ready() && !events.closed()) {
            auto e = run_sync(io, events.recv());
            if (!e) break;
            out.push_back(std::move(*e));
        }
        return out;
    }
};

}  // namespace corvo::agent_v3::agents::subagent::testing
