#pragma once
// Scripted stand-ins for the supervisor's neighbours: planning turns, tool and agent calls,
// resume logic, OCR, and the run's tools and registry.

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "framework/agent/context.hpp"
#include "framework/tool/definitions_index.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvo::agent_v3::supervisor::testing {

namespace fg = framework::graph;
namespace fa = framework::agent;
using framework::ToolCall;
using framework::core::AgentError;
using framework::core::Interrupt;

inline ToolCall call(std::string name, std::string id = "", boost::json::value arguments = boost::json::object()) {
    ToolCall c;
    c.id = id.empty() ? "id_" + name : std::move(id);
    c.function.name = std::move(name);
    c.function.arguments = std::move(arguments);
    return c;
}

// The tools of the tests: "run_agent_x", "run_agent_y" and "planner" are sub-agents, the rest plain.
inline std::shared_ptr<const fa::ToolIndex> test_tools() {
    framework::tool::DefinitionsMap map;
    auto add = [&map](std::string name, bool agent) {
        framework::tool::ToolDefinition d;
        d.name = name;
        d.tool_name = name;
        if (agent) d.tag = framework::tool::tag::Agent{name};
        map.insert(name, std::move(d));
    };
    add("run_agent_x", true);
    add("run_agent_y", true);
    add("planner", true);
    add("Read", false);
    add("Edit", false);
    add("finish", false);
    return std::make_shared<framework::tool::DefinitionsIndex>(std::move(map));
}

// What the fakes saw, in order.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> steps;
    void add(std::string step) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(step));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return steps;
    }
};

// A step whose body the test gives.
template <class I, class O>
class FnStep final : public fg::Handler<I, O> {
public:
    using Body = std::function<fg::Outcome<O>(I, fa::AgentExecution&)>;
    explicit FnStep(Body body) : body_(std::move(body)) {}
    std::string_view name() const override { return "fn_step"; }
    boost::asio::awaitable<fg::Outcome<O>> handle(I input, fg::SharedRunContext,
                                                  fa::AgentExecution& execution) const override {
        co_return body_(std::move(input), execution);
    }

private:
    Body body_;
};

// Planning turns from a script: each turn leaves its calls pending and reports them; a turn past
// the end of the script fails the run.
struct ScriptedPlanning {
    std::shared_ptr<Trace> trace;
    std::shared_ptr<std::deque<std::vector<ToolCall>>> turns = std::make_shared<std::deque<std::vector<ToolCall>>>();

    std::shared_ptr<const PlanningStep> step() const {
        return std::make_shared<FnStep<fg::NoValue, PlanningResult>>(
            [trace = trace, turns = turns](fg::NoValue, fa::AgentExecution& execution) -> fg::Outcome<PlanningResult> {
                trace->add("planning");
                if (turns->empty()) return std::unexpected(AgentError::internal("planning script exhausted"));
                std::vector<ToolCall> calls = std::move(turns->front());
                turns->pop_front();
                update_user_state(execution.run_state, [&](UserState& state) {
                    state.pending_tool_call = calls;
                    state.pending_generation = "thinking";
                });
                if (calls.empty()) return PlanningResult(planning_result::RePlan{});
                CallTool reported;
                reported.tool_calls = std::move(calls);
                return PlanningResult(planning_result::CallTool{std::move(reported)});
            });
    }
};

inline std::string names_of(const std::vector<ToolCall>& calls) {
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : ",") + c.function.name;
    return out;
}

// The run's registry: the run settings, a code knowledge graph that finds nothing.
inline std::shared_ptr<framework::TypeRegistry> test_registry(SupervisorRunSettings settings = {}) {
    auto registry = std::make_shared<framework::TypeRegistry>();
    registry->set_global(settings);
    registry->set_global<std::shared_ptr<ckg::CKGService>>(std::make_shared<ckg::CKGService>());
    return registry;
}

// Runs the coroutine to completion on `io`; an exception is rethrown.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    // A coroutine left waiting with nothing to wake it never finishes.
    if (!result) throw std::runtime_error("the coroutine did not finish");
    return std::move(*result);
}

// A run context over the test tools and a registry.
inline std::shared_ptr<fa::RunContext> test_context(std::shared_ptr<framework::TypeRegistry> registry = test_registry()) {
    auto context = std::make_shared<fa::RunContext>("run-1", nullptr, fa::MessageSession("s", "m", "u"));
    context->set_tools(test_tools());
    context->set_registry(std::move(registry));
    return context;
}

}  // namespace corvo::agent_v3::supervisor::testing
