/*
 * Drives coroutines to their end from plain test bodies and stands in for the surroundings the
 * agent factory works in. A test sets the public fields of the fakes first, starts a creation
 * through run(), and reads what was recorded once run() has returned. The task environment hands
 * out the same agent environment object that the test holds, so fields changed between two
 * creations count for the second. Recorders sit behind shared pointers because the registry or the
 * graph builder keeps its own reference to them. The fakes answer with plain successes, so a
 * failure seen in a test comes from the code under test or from an input the test spoiled on
 * purpose.
 */
#pragma once
// Fakes for the v3 factory tests: tools by name, an agent environment with per-agent tool lists,
// a task environment over the built-in agent catalogue, and a coroutine runner.

#include "domain/agent_process_v3/roles.hpp"
#include "domain/agent_v3/workflow/agent_environment.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/toolcall_context.hpp"

#include "corvo/base/runtime.hpp"
#include "../../support/scoped_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvo::agent_v3::test {

// Spawns the coroutine on a strand of the task runtime and blocks the calling thread on its
// future. An exception thrown inside the coroutine comes out of get() in the test. The 20 seconds
// bound the wait only; they do not cancel the work.
template <class T>
T run(boost::asio::awaitable<T> work) {
    auto fut = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work),
                                     boost::asio::use_future);
    // A bare get() would block for good on a coroutine that never finishes; the bounded wait turns
    // a hang into a failed test.
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("did not end");
    return fut.get();
}

// For awaitable<void> both overloads match equally well and overload resolution prefers this one,
// as it is no template.
inline void run(boost::asio::awaitable<void> work) {
    auto fut = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work),
                                     boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("did not end");
    // There is no value to fetch, but get() must still be called: it rethrows what the coroutine
    // threw, which would otherwise be lost.
    fut.get();
}

using corvo::test_support::ScopedEnv;

// A framework tool that only has a name (and optional aliases).
class NamedTool final : public framework::tool::Tool {
public:
    explicit NamedTool(std::string name, std::optional<std::vector<std::string>> aliases = std::nullopt)
        : name_(std::move(name)), aliases_(std::move(aliases)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return name_ + " tool"; }
    // Succeeds without looking at its context or arguments, so a test can call it with anything.
    boost::asio::awaitable<framework::tool::ToolResult> call(framework::tool::ToolContext,
                                                             std::optional<boost::json::value>) const override {
        co_return framework::tool::ToolResponse(framework::tool::SuccessResponse());
    }
    boost::asio::awaitable<framework::tool::ToolResult> call_after_error(framework::tool::ToolContext,
                                                                         std::optional<boost::json::value>,
                                                                         framework::tool::LLMError) const override {
        co_return framework::tool::ToolResponse(framework::tool::SuccessResponse());
    }
    // Reports success without reading the argument stream, which is simply destroyed with the
    // parameter.
    boost::asio::awaitable<std::expected<void, framework::tool::ToolError>> call_stream(
        framework::tool::ToolContext, std::unique_ptr<framework::tool::ArgumentStream>) const override {
        co_return std::expected<void, framework::tool::ToolError>();
    }
    std::optional<std::vector<std::string>> aliases() const override { return aliases_; }
    boost::json::value parameters() const override { return boost::json::object{}; }
    // Declares nothing by itself: the list is empty whatever the context.
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext) const override {
        co_return std::vector<framework::tool::ToolDeclaration>();
    }

private:
    std::string name_;
    std::optional<std::vector<std::string>> aliases_;
};

// Keeps the order of the names and makes a separate object for each entry, so a name given twice
// yields two tools that names_of would list twice.
inline std::vector<std::shared_ptr<framework::tool::Tool>> named_tools(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<framework::tool::Tool>> out;
    for (const auto& n : names) out.push_back(std::make_shared<NamedTool>(n));
    return out;
}

// Lists the tools in the order in which box.tools() first shows them, which lets tests compare
// whole vectors.
inline std::vector<std::string> names_of(const framework::tool::ToolBox& box) {
    // A tool registered under aliases is listed once.
    std::vector<std::string> out;
    std::vector<const framework::tool::Tool*> seen;
    for (const auto& tool : box.tools()) {
        // Compares addresses, not names: one object reached under two aliases is skipped the
        // second time, while two objects of equal name both stay.
        if (std::find(seen.begin(), seen.end(), tool.get()) != seen.end()) continue;
        seen.push_back(tool.get());
        out.push_back(tool->name());
    }
    return out;
}

// A legacy tool of the tool-call layer that keeps the parameters of each call and answers a
// successful write.
class RecordingLegacyTool final : public toolcall::BaseTool, public toolcall::ToolLifecycle {
public:
    // definition_of is static because it runs before the base class is built, when no member of
    // this object may be used yet.
    explicit RecordingLegacyTool(toolcall::ToolName code) : BaseTool(definition_of(code)) {}
    static toolcall::ToolDefinition definition_of(toolcall::ToolName code) {
        toolcall::ToolDefinition made;
        made.tool = code;
        // Derived from the same code as the tool field, so name and code cannot disagree.
        made.name = toolcall::tool_name_as_str(code);
        made.description = "records its calls";
        made.parameters = boost::json::parse(R"({"type":"object","properties":{}})");
        return made;
    }

    // Parameters in order of arrival. Nothing locks this vector, so read it only after run() has
    // returned.
    std::vector<boost::json::value> calls;

    // Records the parameters alone; the tool-call context and the string argument are ignored.
    boost::asio::awaitable<std::expected<boost::json::value, toolcall::ToolcallError>> call(
        toolcall::SharedToolcallContext, std::string, boost::json::value params) override {
        calls.push_back(std::move(params));
        co_return boost::json::parse(R"({"status":"success","error_message":"","data":{"changes":[]}})");
    }
    // The lifecycle hooks succeed without recording, so the size of calls counts real calls and
    // nothing else.
    boost::asio::awaitable<std::expected<void, toolcall::ToolcallError>> lifecycle_on_generating(
        toolcall::SharedToolcallContext, boost::json::value, boost::json::value) override {
        co_return std::expected<void, toolcall::ToolcallError>{};
    }
    boost::asio::awaitable<std::expected<void, toolcall::ToolcallError>> lifecycle_on_abort(
        toolcall::SharedToolcallContext, boost::json::value, boost::json::value) override {
        co_return std::expected<void, toolcall::ToolcallError>{};
    }
};

// The v3 tool services as the composition root fills them for the write tools: a tool registry
// holding recording writers, and legacy contexts (an empty tool-call context for every call).
struct WriterServices {
    // Kept as members so that a test can read their calls while the registry shares the same
    // objects.
    std::shared_ptr<RecordingLegacyTool> file = std::make_shared<RecordingLegacyTool>(toolcall::ToolName::write_to_file);
    std::shared_ptr<RecordingLegacyTool> document =
        std::make_shared<RecordingLegacyTool>(toolcall::ToolName::write_to_product_document);
    agent_process_v3::V3ToolServices tools;

    // Puts both parts into the one registry: the writers as a global value, then the maker of
    // legacy contexts. The registry in tools must exist by now, since it is dereferenced here.
    WriterServices() {
        // The last two recorders are not kept as members, so a test cannot inspect their calls.
        std::vector<toolcall::SharedTool> registered = {
            file, document, std::make_shared<RecordingLegacyTool>(toolcall::ToolName::unknown),
            std::make_shared<RecordingLegacyTool>(toolcall::ToolName::special_get_diagnostics_after_finish)};
        tools.registry->set_global<std::shared_ptr<const toolcall::ToolRegistry>>(
            std::make_shared<const toolcall::ToolRegistry>(std::move(registered)));
        // Ignores the context of the call and makes a new legacy one each time, so no state passes
        // from one call to the next.
        agent_process_v3::set_legacy_contexts(
            *tools.registry,
            [](const framework::tool::ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
                return std::make_shared<toolcall::ToolcallContext>();
            });
    }
};

struct RecordedEvent {
    std::string name;
    boost::json::object payload;
};

// The overrides are const, so whatever they record must be mutable.
class FakeAgentEnvironment final : public workflow::AgentEnvironment {
public:
    model::CustomModel agent_model;
    chat::AgentContext context;
    std::optional<CoreMemoryType> core_memory;
    std::vector<workflow::RequestMention> request_mentions;
    // Tool names by agent id; the builder list under "<id>/builder".
    std::map<std::string, std::vector<std::string>> tools_by_agent;
    // Guards events and tool_queries while the environment is in use. The other fields are read
    // without it and must be set before a creation starts.
    mutable std::mutex events_mutex;
    mutable std::vector<RecordedEvent> events;
    mutable std::vector<std::pair<std::string, bool>> tool_queries;

    const model::CustomModel& model() const override { return agent_model; }
    const chat::AgentContext& agent_context() const override { return context; }
    std::optional<CoreMemoryType> core_memory_type() const override { return core_memory; }
    std::vector<workflow::RequestMention> mentions() const override { return request_mentions; }
    // Looks the list up by agent_id alone; the builder flag only ends up in tool_queries. New tool
    // objects are made on each call.
    std::vector<std::shared_ptr<framework::tool::Tool>> record_tools(const agent::Agent& agent,
                                                                     bool builder_flag) const override {
        {
            // The inner block frees the lock before the tools are built.
            std::lock_guard lock(events_mutex);
            tool_queries.emplace_back(agent.agent_id, builder_flag);
        }
        auto it = tools_by_agent.find(agent.agent_id);
        // An agent without an entry gets an empty list, not an error.
        return it == tools_by_agent.end() ? std::vector<std::shared_ptr<framework::tool::Tool>>()
                                          : named_tools(it->second);
    }
    void report_event(std::string_view name, boost::json::object payload) const override {
        std::lock_guard lock(events_mutex);
        // Copies the name into a string, as a string_view may not outlive the call.
        events.push_back({std::string(name), std::move(payload)});
    }
};

class FakeTaskEnvironment final : public workflow::TaskEnvironment {
public:
    explicit FakeTaskEnvironment(std::shared_ptr<FakeAgentEnvironment> env) : env_(std::move(env)) {}
    workflow::RoleTextLookup role_texts = agent::builtin_role_texts();
    std::shared_ptr<agent::AgentService> agents = std::make_shared<agent::AgentServiceImpl>();

    // Built anew on each call from the current fields, so a test may swap agents or role_texts
    // after construction, as long as it does so before the creation.
    workflow::CreatorInput creator_input() const override {
        workflow::CreatorInput input;
        input.agents = agents;
        input.agent_context = env_->context;
        input.role_texts = role_texts;
        return input;
    }
    // Returns the one shared environment whatever the configuration, so the events and tool
    // queries of a supervisor and its sub-agents land together.
    std::shared_ptr<const workflow::AgentEnvironment> agent_environment(
        const workflow::AgentBuilderConfig&) const override {
        return env_;
    }

private:
    std::shared_ptr<FakeAgentEnvironment> env_;
};

// A graph builder that records the kinds it was asked for and builds nothing.
struct RecordingGraphs {
    // Shared with each builder made from it, so the test sees kinds recorded by the copy the
    // factory holds.
    std::shared_ptr<std::vector<workflow::AgentRole>> kinds = std::make_shared<std::vector<workflow::AgentRole>>();
    workflow::GraphBuilder builder() const {
        // Captures the pointer instead of this, which keeps the builder valid even after the
        // RecordingGraphs object is gone.
        auto seen = kinds;
        return [seen](workflow::AgentRole kind, const workflow::AgentBuildInput&)
                   -> std::expected<std::shared_ptr<const framework::graph::CompiledGraph>, framework::core::AgentError> {
            seen->push_back(kind);
            // A success holding a null graph: agents created with this builder have no graph to
            // run.
            return std::shared_ptr<const framework::graph::CompiledGraph>();
        };
    }
};

}  // namespace corvo::agent_v3::test

namespace corvo::agent_v3::test {

// The built-in catalogue with some records replaced.
class StoredAgents final : public agent::AgentService {
public:
    std::map<std::string, agent::Agent> overrides;
    boost::asio::awaitable<std::expected<agent::Agent, agent::CustomAgentError>> get_agent_by_id(
        chat::AgentContext context, std::string agent_id) override {
        // A replaced record wins without asking the built-in service and regardless of the
        // context; for other ids the built-in result, error included, passes through unchanged.
        if (auto it = overrides.find(agent_id); it != overrides.end()) co_return it->second;
        co_return co_await builtin_.get_agent_by_id(std::move(context), std::move(agent_id));
    }

private:
    agent::AgentServiceImpl builtin_;
};

}  // namespace corvo::agent_v3::test
