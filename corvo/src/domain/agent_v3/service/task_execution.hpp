#pragma once
// One run of a v3 task's handle to its next stop, and the loop over the interrupts it stops at:
// resumed on the same agent after the user's answer, or on new agents for a fallback model (at
// most three fallbacks in a row).

#include "domain/agent_v3/adapter/event_converter.hpp"
#include "domain/agent_v3/error.hpp"
#include "domain/agent_v3/service/factory.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/toolcall/mcp_records.hpp"
#include "framework/agent/agent.hpp"
#include "framework/core/interrupt.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/shared_value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::service {

inline constexpr std::uint32_t max_consecutive_fallback_retries = 3;

// The request of one v3 task, held for the whole task.
struct MultiAgentTaskRequest {
    base::SharedValue<std::string> user_query_text;
    std::string task_id;
    std::string chat_session_id;
    std::string message_id;
    std::string user_message_id;
    V2RunTaskConfig run_config;
    AgentKey agent_key = AgentType::custom;
    // The task's message list and the turn's chat context as the run's events reach them.
    std::shared_ptr<TaskMessageSink> task_message_handle;
    chat::SharedChatContextEntity chat_context;
    // The turn's stop: every agent built for the task is stopped with it.
    base::CancellationToken stop;
    std::vector<std::shared_ptr<void>> stop_hooks;
};

// Stops `agent` when the task's stop is cancelled (at once when it already is).
void stop_with_task(MultiAgentTaskRequest& request, const SharedWorkflowAgent& agent);

using TaskHandle = std::shared_ptr<framework::agent::LaunchResult>;
// The task's event-conversion state, carried from run to run.
using TaskMessageState = WorkflowRunOutcome;

struct RunOutcome {
    TaskMessageState state;
    std::optional<framework::core::Interrupt> next_interrupt;
};

// The MCP servers of the task's turn; nothing when the listing yields none.
using McpToolLister = std::function<boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>>(
    chat::SharedChatContextEntity)>;
// The fallback model configuration `config_name` for the scene, picked among its variants; the
// caller's lookup takes the model manager's read lock itself.
using FallbackModelLookup = std::function<boost::asio::awaitable<std::optional<model::CustomModel>>(
    chat::AgentContext context, model::RawChatFunction scene, std::string config_name, model::ModelPick pick)>;
// The run configuration for another model of the main agent (every model-dependent switch anew).
using RunConfigForModel =
    std::function<boost::asio::awaitable<V2RunTaskConfig>(V2RunTaskConfig base, model::CustomModel model)>;

// What the run and the queue use besides the request.
struct TaskExecutionServices {
    std::shared_ptr<AgentV3Factory> factory;
    McpToolLister mcp_tools;            // empty: no MCP tables
    FallbackModelLookup fallback_model; // empty: every fallback finds nothing
    RunConfigForModel with_model_info;  // empty: the model replaced, nothing else
    // What the event conversion reads besides the request (each may be empty).
    std::function<std::string(std::string_view)> base_agent_type_name;
    std::function<std::string(const std::string&)> plan_file_path;
};
using SharedTaskExecutionServices = std::shared_ptr<const TaskExecutionServices>;

// The conversion's tables of the MCP tools the agent sees: first registration of a name wins.
std::optional<McpToolMaps> build_mcp_tool_maps(const std::optional<std::vector<toolcall::AgentExtension>>& servers);

// Runs the handle until its run ends or stops at an interrupt (other than FinishWork).
boost::asio::awaitable<std::expected<RunOutcome, AgentV3Error>> execute_workflow(
    TaskMessageState state, std::shared_ptr<const MultiAgentTaskRequest> request, TaskHandle handle,
    SharedTaskExecutionServices services);

// Continues the task from its first interrupt until it finishes or fails.
boost::asio::awaitable<std::expected<void, AgentV3Error>> process_queue(
    TaskHandle handle, TaskMessageState state, framework::core::Interrupt first, SharedWorkflowAgent agent,
    std::shared_ptr<MultiAgentTaskRequest> request, SharedTaskExecutionServices services);

// The scene a fallback model of an agent type is looked up under.
model::RawChatFunction scene_for_agent_type(AgentType type);
std::uint8_t scene_code_for_agent_type(std::uint8_t agent_type_code);
// The variant a fallback configuration is picked by, from the model the task runs on.
model::ModelPick model_config_selector_for(const model::CustomModel& model);

}  // namespace corvo::agent_v3::service
