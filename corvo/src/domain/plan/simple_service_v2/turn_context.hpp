#pragma once
// What a server-driven turn knows before its first step: the cloud task's entry (the resume
// status of an earlier server task, the task body once per run to resume), the task body's
// workspace context and MCP servers, and the turn context handed to the loop of steps.

#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/plan/prompt_render/system_prompt.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/todo_flags.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"
#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

struct GetResumeAgentTaskStatusRequest {
    std::string user_id;
    std::string task_id;
};
CORVO_JSON_RECORD(GetResumeAgentTaskStatusRequest, (), (user_id, task_id))

struct GetResumeAgentTaskStatusResponse {
    std::string resume_strategy;
    std::optional<std::vector<std::string>> active_run_ids;
};
CORVO_JSON_RECORD(GetResumeAgentTaskStatusResponse, (), (resume_strategy, active_run_ids))

inline constexpr http::Endpoint<GetResumeAgentTaskStatusRequest, GetResumeAgentTaskStatusResponse>
    get_resume_agent_task_status_endpoint{"get_resume_agent_task_status", "POST",
                                          "api/agent/v3/get_resume_agent_task_status"};

// Asks the agent server how to go on with an earlier server task; a failed call or an undecodable
// reply is an `LLMRemoteError` with the client's code and message.
boost::asio::awaitable<std::expected<GetResumeAgentTaskStatusResponse, task::TaskExecError>>
get_resume_agent_task_status(http::HTTPClient client, GetResumeAgentTaskStatusRequest request, bool dsl);

// The server task a resumed chat names; none (or empty) starts a new one.
std::optional<std::string> resume_server_task_id(const chat::ChatContextEntity& chat_context);

// Runs the task body once per listed run, all at the same time, and waits for every one to end,
// also after one has failed; then the first failure in list order is the outcome. The runs take
// turns on one strand of the caller's threads.
boost::asio::awaitable<LoopResult> join_resumed_runs(
    std::vector<std::string> run_ids,
    std::function<boost::asio::awaitable<LoopResult>(std::string run_id)> run);

// The user's message as one model-history message; an empty text part reads as the apology text.
history_v2::LLMRawChatMessage user_message_to_history(const std::vector<chat::ContentPart>& parts);

// The knowledge-graph query of a user message: its text parts joined with "\n", every "#Workspace"
// removed.
std::string workspace_query(const std::vector<chat::ContentPart>& parts);

// The agent kinds whose tasks list no MCP servers of the agent extensions.
bool skips_mcp_servers(agent_v3::AgentType type);

// Off when decoupled; on when VEMO_FORCE_PARALLEL_TOOL_CALLING is on; else the model's own switch
// when set; else the catalogue's for its configuration; off when none is known.
bool turn_parallel_tool_calling(const model::CustomModel* model, bool decouple_enabled);

// The render service's request for a turn's prompt inputs.
prompt_render::PrepareSystemPromptRequest prepare_request_of(PromptInputsRequest request);

// The turn's prompt inputs through the render service.
std::function<boost::asio::awaitable<std::expected<prompt_render::PlanPromptContext, task::TaskExecError>>(
    PromptInputsRequest)>
prompt_inputs_hook(std::shared_ptr<prompt_render::PlanPromptRenderService> service);

// Gathers the turn's context (user-message switch, todo flags, parallel tool calling, plan id,
// prompt input, shallow memento, the user's message in the history, the tool-call log) and runs
// the loop of steps with it. A failed prompt input or history save ends it before any step.
// Without a prompt-input hook the inputs are rendered without the render service's sources.
// A run that resumes a server task (`resume`) renders no prompt input and stores no user message;
// its loop's first step sends the resume.
boost::asio::awaitable<LoopResult> prepare_turn_context(SimplePlanService& service,
                                                        std::optional<chat::WorkspaceItems> workspace_context,
                                                        PlanContext& plan_context,
                                                        chat::SharedChatContextEntity chat_context,
                                                        TurnMessageSender sender, SharedTaskEntity task,
                                                        bool native_function_call,
                                                        std::optional<PendingResume> resume = std::nullopt);

// The task body: native function calling, the workspace context (none for a resumed run), the MCP
// servers of agent kinds that use them (the full and the capped list on the task), then the turn
// context and its loop.
boost::asio::awaitable<LoopResult> inner_do_create_cloud_agent_task(chat::SharedChatContextEntity chat_context,
                                                                    SimplePlanService& service,
                                                                    PlanContext& plan_context,
                                                                    TurnMessageSender sender, SharedTaskEntity task,
                                                                    std::optional<PendingResume> resume = std::nullopt);

}  // namespace corvo::plan
