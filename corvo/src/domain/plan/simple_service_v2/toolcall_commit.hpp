#pragma once
// The results of one agent-server response handed back to the agent server
// ("api/agent/v3/commit_toolcall_result"), whose answer is the stream of the turn's next step;
// a response with a call the model asked to run in the background goes as the background-agent
// form.

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/plan/plan_item.hpp"
#include "domain/plan/simple_service_v2/tool_dispatch.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/model/custom_model.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

class SimplePlanService;

// A finished call's text for the model, by tool id.
struct ToolRecordText {
    std::string id;
    std::optional<std::string> text;
};

// The entries of the plan items from `start` on that carry ids and a readable result, in order.
// With a brand-mask configuration the response and error texts are masked.
std::vector<ToolCallResultToCommit> build_toolcall_results_to_commit(
    const std::vector<PlanItem>& items, std::size_t start, const std::vector<ToolRecordText>& records,
    const McpToolIndex& mcp_index, const std::optional<branding::MbConfig>& mask = std::nullopt);

// True when a plan item from `start` on holds a "no_need_execute" result whose argument asks to
// run in the background.
bool has_async_no_need_execute(const std::vector<PlanItem>& items, std::size_t start);

// Agent kinds whose calls may run side by side: "dsl_agent", and "vond_coder" unless its model
// disables parallel agents.
bool parallel_agents_enabled(agent_v3::AgentType type, const model::CustomModel* model);

// The request of one commit; the results of `left_out` (tool-call ids) are not sent, though a
// background run among them still makes it the background-agent form.
adapter::CommitToolcallResultRequest build_commit_request(std::string conversation_id, std::string task_id,
                                                          std::string user_id, const std::vector<PlanItem>& items,
                                                          std::size_t start,
                                                          const std::vector<ToolRecordText>& records,
                                                          const McpToolIndex& mcp_index,
                                                          const std::optional<branding::MbConfig>& mask = std::nullopt,
                                                          std::optional<BackgroundAgentInfo> background = std::nullopt,
                                                          const std::set<std::string>& left_out = {});

struct CommitInputs {
    PlanContext& plan_context;
    chat::SharedChatContextEntity chat_context;
    SharedTaskEntity task;
    ToolDispatchServices services;
    ToolTurnState& state;
    const std::vector<PlanItem>& plan_items;
    // Where the brand-masking configuration is read; none: the IDE's dynamic configuration through
    // the tool-call service, or no masking without one.
    std::shared_ptr<branding::MbConfigSource> mask_config;
    // The step's extra context; the background-agent form carries its own.
    std::optional<ExtraContext> extra_context;
};

// Commits the pending response's results, leaving out those committed on their own; the answer's
// event stream. A response whose every result went on its own still sends the (empty) commit, whose
// answer continues the turn.
boost::asio::awaitable<adapter::LLMEventStream> submit_toolcall_result(CommitInputs in);

// ---- results committed on their own ----

// Whether a finished "no_need_execute" result (its JSON text) is committed by itself at once: one
// whose argument asks to run in the background goes as a sub-agent's run; otherwise the agent kinds
// whose calls run side by side commit each without info.
struct ParallelCommitDecision {
    bool needed = false;
    std::optional<BackgroundAgentInfo> info;
};
ParallelCommitDecision parallel_commit_decision(std::string_view result_text, agent_v3::AgentType type,
                                                const model::CustomModel* model);

struct ParallelCommitInputs {
    PlanItem item;
    std::optional<BackgroundAgentInfo> info;
    PlanContext plan_context;
    chat::SharedChatContextEntity chat_context;
    SharedTaskEntity task;
    McpToolIndex mcp_index;
    std::shared_ptr<toolcall::ToolcallService> toolcalls;
    // As for the direct commit; none: the IDE's dynamic configuration.
    std::shared_ptr<branding::MbConfigSource> mask_config;
};

// Commits one result by itself, as the direct commit would with only it, and reads the answer to
// its end: the history records it brings are kept as the loop keeps them, and their ids go to the
// session's history cache ("Append to history cache error: " when that fails). A failure is logged
// and ends the job without failing it.
boost::asio::awaitable<JobResult> parallel_toolcall_commit(ParallelCommitInputs in);

// Starts `parallel_toolcall_commit` as a background job of the task; the next commit of the turn
// leaves the item out.
void spawn_parallel_toolcall_commit(ToolTurnState& state, ParallelCommitInputs in);

}  // namespace corvo::plan
