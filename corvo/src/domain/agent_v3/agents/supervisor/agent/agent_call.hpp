#pragma once
// The supervisor's single sub-agent call: which sub-agent a model's call names, how its run is
// prepared (fresh, continued after the user's answer, or rebound after a restart), and the runner
// that reads the sub-agent's events and records its answer in the supervisor's run.

#include "domain/agent_v3/types/node_records.hpp"
#include "framework/agent/agent.hpp"
#include "framework/agent/context.hpp"
#include "framework/agent/execution.hpp"
#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"
#include "framework/graph/node_handler.hpp"
#include "framework/message.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::supervisor {

using framework::core::AgentError;
using framework::graph::Outcome;
using framework::graph::SharedRunContext;

// What the agent-call nodes read of the running supervisor's settings.
struct AgentCallSettings {
    // Set: the sub-agent is chosen by the "Task" call's "subagent_type"; clear: by the call's agent_id.
    bool default_sub_agent_route = true;
    // Set: a batch runs its calls one at a time.
    bool serial_sub_agents = false;
    std::size_t max_concurrent_tasks = 5;
    std::chrono::seconds concurrent_task_timeout{300};
    // The agent type's three run-mode values; the third says how the answer is recorded.
    std::optional<std::array<std::uint8_t, 3>> run_mode;
};

// Third run-mode value 1: the supervisor and its sub-agents count turns separately.
bool counts_turns_separately(const AgentCallSettings& settings);

// The supervisor's telemetry fields of the sub-agent spans.
struct AgentCallMetrics {
    std::string model_name;
    bool native_function_call = false;
    std::string parent_agent_type;
    std::string parent_model_name;
};

// A sub-agent the process knows by its key.
struct SubAgentInstance {
    std::string agent_type;
    std::string display_name;
};

// What a fresh sub-agent run starts from.
struct SubAgentStart {
    std::string agent_id;             // the resolved key
    framework::ToolCall tool_call;    // the call that is answered
    std::string input;                // compose_task_input of the call's arguments
    std::string description;          // task_description of the call's arguments
    std::uint64_t index = 0;          // the call's place in its batch (0 for a single call)
    std::vector<framework::core::Artifact> artifacts;  // a copy of the supervisor's
    std::uint32_t turns = 0;          // the starting turn count
};

using framework::agent::Launch;

// What the agent-call nodes ask of the supervisor's surroundings. The composition root puts a
// shared instance into the run's registry (`std::shared_ptr<AgentCallServices>` as a global);
// tests hand in fakes.
class AgentCallServices {
public:
    virtual ~AgentCallServices() = default;

    virtual AgentCallSettings settings() const = 0;
    virtual AgentCallMetrics metrics() const { return {}; }

    // The process-wide lookup of sub-agent instances by key.
    virtual std::optional<SubAgentInstance> find_instance(std::string_view key) const = 0;
    // The key of the custom agent whose unique name this is, or the store's error text.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> custom_agent_key(std::string unique_name) = 0;

    // A fresh run: creates the agent run, records the call in the shared call list, announces it
    // with an AgentCall event and starts the sub-agent.
    virtual boost::asio::awaitable<Launch> create_agent_run(SharedRunContext context, SubAgentStart start) = 0;
    // Binds a call to the agent run a restart left recorded.
    virtual boost::asio::awaitable<Launch> resume_agent_run(SharedRunContext context,
                                                            framework::agent::AgentCallInfo record) = 0;
    // Continues the interrupted sub-agent task `task_id` of sub-agent `key` with the user's answer.
    virtual boost::asio::awaitable<Launch> continue_sub_agent(SharedRunContext context, std::string key,
                                                              std::string task_id,
                                                              framework::core::UserAction user_action) = 0;
    // Asks the running task to save a checkpoint; failures are logged there.
    virtual void request_checkpoint_save(SharedRunContext context) = 0;

    // The sub-agent's answer rendered by the supervisor's prompt provider for the sub-agent's type.
    virtual boost::asio::awaitable<std::expected<std::string, AgentError>> render_agent_answer(
        std::string agent_type, boost::json::object variables) = 0;
    // The plan-mode reminder for the supervisor's model, else the built-in text, else "".
    virtual boost::asio::awaitable<std::string> plan_mode_reminder() = 0;
};

// The services in the run's registry; an internal error when the wiring left them out.
std::expected<std::shared_ptr<AgentCallServices>, AgentError> agent_call_services(const SharedRunContext& context);

// The sub-agent input read from a tool call's arguments.
std::string task_query(const boost::json::value& arguments);
std::optional<std::string> task_response_language(const boost::json::value& arguments);
std::string compose_task_input(std::string query, const std::optional<std::string>& language);
std::string task_description(const boost::json::value& arguments);

// The sub-agent key a call names; never fails (a malformed Task call or a store error keep the
// requested name).
boost::asio::awaitable<std::string> parse_task_call(CallAgent call, bool default_sub_agent_route,
                                                    AgentCallServices& services);

// Reads a started sub-agent run to its end and records its answer in `execution` (the supervisor's
// run, or a batch task's copy of it): "RePlan" when the run ended, "Interrupt" when the sub-agent
// stopped for the user, an error when it failed or a history write failed.
boost::asio::awaitable<Outcome<AgentCallResult>> run_agent_call(SharedRunContext context,
                                                               framework::agent::AgentExecution& execution,
                                                               CallAgent call,
                                                               std::shared_ptr<framework::agent::LaunchResult> run,
                                                               AgentCallServices& services);

// Answers the call's first tool call with a failed result through the supervisor's history.
boost::asio::awaitable<std::expected<void, AgentError>> save_failed_result(SharedRunContext context,
                                                                          framework::agent::AgentExecution& execution,
                                                                          framework::ToolCall tool_call,
                                                                          std::string text);

class AgentCallHandler final : public framework::graph::Handler<CallAgent, AgentCallResult> {
public:
    std::string_view name() const override { return node_name::supervisor_agent_call; }
    boost::asio::awaitable<Outcome<AgentCallResult>> handle(CallAgent input, SharedRunContext context,
                                                            framework::agent::AgentExecution& execution) const override;
};

}  // namespace corvo::agent_v3::supervisor
