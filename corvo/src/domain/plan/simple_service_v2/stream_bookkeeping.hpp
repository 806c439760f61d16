#pragma once
// What a step's stream changes beside the IDE: the local copy of the agent server's history and
// the task's waiting assistant records, the stored task and agent-run rows, the summaries the
// server asks for, and the compaction's plan item.

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/model_call_reports.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/task_entity.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_run {
class AgentRunRepository;
}

namespace corvo::plan {

// Role of a local history record, read from the role text of its first message: "assistant" and
// "tool" exactly; anything else, or no message, is the user's.
enum class HistoryRecordRole : std::uint8_t { user = 0, assistant = 1, tool = 2 };
HistoryRecordRole history_record_role(const history_v2::HistoryV2Entity& record);

// The local record of a server history item; `message_id` is the chat message it belongs to.
history_v2::HistoryV2Entity server_history_to_record(adapter::ServerHistory history, std::string message_id);

// Gets or creates the stored run; a failure is only logged.
boost::asio::awaitable<void> register_agent_run(std::shared_ptr<agent_run::AgentRunRepository> runs,
                                                std::string agent_id, std::optional<std::string> parent_run_id,
                                                std::string agent_run_id);

// What one history event works with.
struct HistoryEventInputs {
    std::shared_ptr<history_v2::HistoryV2Service> history;
    SharedTaskEntity task;
    chat::SharedChatContextEntity chat_context;
    std::shared_ptr<branding::MbConfigSource> mask_config;
    std::string model_name;
    // The local history id of the turn's own record, when the loop knows it.
    std::optional<std::string> turn_history_id;
    ServerHistoryIdAppend append_server_history_id;
    std::shared_ptr<agent_run::AgentRunRepository> agent_runs;
};

// Stores one server history record locally, maps it to its local id and keeps the task's server
// history ids; a tool result completes the waiting assistant record that asked for it. An update
// whose server id maps to no local id is stored as a new record, with a warning. A failing store
// ends it with that error; what was stored before stays.
boost::asio::awaitable<std::expected<void, task::TaskExecError>> handle_history_event(HistoryEventInputs inputs,
                                                                                     adapter::HistoryEvent event);

// One summary the agent server asked for.
struct AsyncSummaryInputs {
    std::string conversation_id;
    std::string server_task_id;
    std::string agent_run_id;
    std::string history_id;
    std::optional<std::string> tunnel_id;
    std::shared_ptr<history_v2::HistoryV2Service> history;
    chat::SharedChatContextEntity chat_context;
    http::HTTPClient client;
    // The brand masking of the IDE's configuration, applied when it lists the run's configuration.
    std::shared_ptr<branding::MbConfigSource> mask_config;
    std::string config_name;
};

// Asks the agent server for the summary ("api/agent/v3/generate_summary") and writes each history
// record of its answer, its texts masked, over the local record it maps to; records that map to
// none are left. The first failure ends it with one error line.
boost::asio::awaitable<void> async_summarize(AsyncSummaryInputs inputs);
// Starts `async_summarize` in `tasks` and returns at once.
void spawn_async_summarize(base::TaskSet& tasks, AsyncSummaryInputs inputs);

// The agent a turn's model requests are reported for; without one, the turn's agent type.
model::ModelCallAgent model_call_agent_of(const agent::AgentProvider* provider, agent_v3::AgentType turn_type);

// The compaction's plan item: a call of the tool "CompactFake" whose parameters hold the summary
// so far, its result success once finished.
inline constexpr std::string_view compact_fake_tool_name = "CompactFake";
void update_compact_fake_toolcall(chat::MessagePlanItem& item, const std::string& plan_item_id,
                                  const std::optional<std::string>& summary_delta,
                                  const std::optional<std::string>& reasoning_delta, bool finished);

// Finds the item of `plan_item_id` among the turn's plan items, or adds it, and updates it; the
// updated item comes back for the IDE.
struct CompactItemUpdate {
    std::string plan_item_id;
    std::string agent_id;
    std::string agent_display_name;
    std::string agent_run_id;
    std::optional<std::string> summary_delta;
    std::optional<std::string> reasoning_delta;
    bool finished = false;
};
chat::MessageInfo upsert_compact_fake_plan_item(std::vector<chat::MessageInfo>& plan_items, CompactItemUpdate update);

}  // namespace corvo::plan
