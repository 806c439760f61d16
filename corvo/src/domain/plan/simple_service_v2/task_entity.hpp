#pragma once
// The running cloud task as the server-driven loop shares it between the turn, its pollers and its
// listener: ids, stop state, completion, the inbox of appended messages, the tools and MCP groups
// of its turns, and its background jobs. Every member is guarded on its own; no lock is held
// across an await.

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/plan/plan_item.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/stores/chat/append_message_repository.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/task/task_exec_error.hpp"
#include "domain/stores/history_v2/history_v2_record.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "framework/core/shared_text.hpp"
#include "framework/core/task_control.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace corvo::plan {

class SimplePlanService;

// A task message on its way to the relay. A plan item's thought and reasoning may come as shared
// text, bytes that the writer never changes again while it goes on appending after them; then
// `message` holds them empty, and only the reader copies them in. The message is held on the heap:
// it is large, and on its way it moves several times and may wait in the channel.
struct TurnMessage {
    TurnMessage(chat::MessageInfo info) : message(std::make_unique<chat::MessageInfo>(std::move(info))) {}
    TurnMessage(std::unique_ptr<chat::MessageInfo> info, framework::core::SharedText thought,
                framework::core::SharedText reasoning_content);

    // The message whole.
    chat::MessageInfo take() &&;

    std::unique_ptr<chat::MessageInfo> message;
    struct PlanItemTexts {
        framework::core::SharedText thought;
        framework::core::SharedText reasoning_content;
    };
    std::optional<PlanItemTexts> shared_texts;
};

// What the server-driven loop streams to the task's relay: task messages, and the closing output
// event that ends a run's output.
struct ClosingOutput {};
using TurnOutput = std::variant<TurnMessage, ClosingOutput>;
using TurnOutputQueue = base::AsyncQueue<TurnOutput>;
using TurnMessageSender = TurnOutputQueue::Sender;

// Sends the task-completion message that closes a run's output, without waiting; a closed
// channel is the `SystemError` "channel closed".
boost::asio::awaitable<std::expected<void, task::TaskExecError>> send_task_completion(
    TurnMessageSender sender);

using JobResult = std::expected<void, task::TaskExecError>;

// The background jobs of one task (pollers, work started from stream events). Each job runs as its
// own task on the runtime and is owned by this list until it is waited for.
class TaskJobs {
public:
    explicit TaskJobs(boost::asio::any_io_executor executor);
    ~TaskJobs();
    TaskJobs(const TaskJobs&) = delete;
    TaskJobs& operator=(const TaskJobs&) = delete;

    // Starts `work` at once; an escaping exception becomes its `SystemError`.
    void spawn(boost::asio::awaitable<JobResult> work);
    // Waits for the jobs in the order they were started, jobs added meanwhile too; the first
    // failing job ends the wait with its error and the later ones are left running.
    boost::asio::awaitable<JobResult> drain();
    // Cancels every job still running and waits until each has ended.
    boost::asio::awaitable<void> cancel_and_wait();
    // Jobs started and not yet ended.
    std::size_t running() const;

    struct Job;

private:
    boost::asio::any_io_executor executor_;
    mutable std::mutex m_;
    std::vector<std::shared_ptr<Job>> jobs_;  // not yet waited for
};

// A resume of a server task: its id, the agent run to go on with and the last history id known.
struct PendingResume {
    std::string task_id;
    std::string agent_run_id;
    std::optional<std::string> last_history_id;
};

// An assistant history record whose tool calls still wait for their results.
struct AwaitingToolResult {
    history_v2::HistoryV2Entity record;
    std::uint64_t missing = 0;
};

// The id of each tool call of the record's first message.
std::vector<std::string> first_message_tool_call_ids(const history_v2::HistoryV2Entity& record);

class TaskEntity {
public:
    struct Ids {
        std::string task_id;
        std::string chat_session_id;
        std::string user_message_id;
        std::string message_id;
        std::optional<std::string> agent_run_id;
        std::optional<std::string> tunnel_id;
    };
    TaskEntity(Ids ids, std::shared_ptr<SimplePlanService> plan_service, boost::asio::any_io_executor executor);

    const std::string& task_id() const { return task_id_; }
    const std::string& chat_session_id() const { return chat_session_id_; }
    std::string user_message_id() const;
    std::string message_id() const;
    void set_turn_message_ids(std::string user_message_id, std::string message_id);
    std::optional<std::string> agent_run_id() const;
    std::optional<std::string> tunnel_id() const;
    void set_tunnel_id(std::optional<std::string> tunnel_id);
    // Set by a successful browser_lock call, cleared by browser_unlock.
    bool is_browser_locked() const;
    void set_browser_locked(bool locked);
    // The plan items of the task's finished calls, in the order they finished.
    void append_plan_item(PlanItem item);
    std::vector<PlanItem> plan_items() const;

    // Moves the stop state from `from` to `to` in one step; false when it was not `from`.
    bool compare_and_set_state(std::int32_t from, std::int32_t to);
    std::int32_t state() const;

    // Completion and failure; both wake what waits for the task's end.
    bool is_completed() const;
    void mark_completed();
    bool is_failed() const;
    void mark_failed();
    // Set once a step of the task has failed (a failed turn completion or error event); the task
    // may still go on.
    bool had_failed_step() const;
    void mark_step_failed();
    // Fires once the task is completed or failed.
    base::CancellationToken ended_token() const { return ended_; }

    // True when the id was not polled yet.
    bool add_polling_agent_run_id(const std::string& agent_run_id);
    void remove_polling_agent_run_id(const std::string& agent_run_id);
    std::size_t polling_count() const;

    chat::AppendMessageRepository& inbox() { return *inbox_; }
    std::shared_ptr<chat::AppendMessageRepository> shared_inbox() const { return inbox_; }

    std::optional<std::vector<adapter::McpInfo>> read_all_mcp_servers() const;
    void set_mcp_servers(std::optional<std::vector<adapter::McpInfo>> servers);
    // The IDE's extensions behind `read_all_mcp_servers`, from which the turn's MCP names are made.
    std::optional<std::vector<toolcall::AgentExtension>> mcp_extensions() const;
    void set_mcp_extensions(std::optional<std::vector<toolcall::AgentExtension>> extensions);
    // The servers of `read_all_mcp_servers` capped for the task's agent.
    std::optional<std::vector<adapter::McpInfo>> capped_mcp_servers() const;
    void set_capped_mcp_servers(std::optional<std::vector<adapter::McpInfo>> servers);
    void store_agent_mcp_map(std::map<std::string, std::vector<adapter::McpInfo>> map);
    std::map<std::string, std::vector<adapter::McpInfo>> agent_mcp_map() const;
    // The tool names of a step; the collection made for the first key is kept for later calls.
    std::vector<std::string> task_tools_for_key(const std::string& key);
    void set_tool_names(std::vector<std::string> names);
    // The writers that stream their arguments and their lifecycles; the list `make` gives for the
    // first request of a key is kept, so later requests for it get the same tools.
    std::shared_ptr<const toolcall::StreamingToolList> streaming_tools_for_key(
        const std::string& key, const std::function<toolcall::StreamingToolList()>& make);

    std::shared_ptr<SimplePlanService> plan_service() const { return plan_service_; }
    // The task's control in the task registry: user decisions and new queries reach its waits.
    std::optional<framework::core::FrameworkTask> control() const;
    void set_control(std::optional<framework::core::FrameworkTask> control);
    // Pollers and other work the run waits for before the task ends.
    TaskJobs& jobs() { return jobs_; }
    // The inbox listener: at most one per task, ended with the task.
    bool claim_listener();
    TaskJobs& listeners() { return listeners_; }

    // The task's id on the agent server (empty until its "task_created") and the agent run that
    // event named.
    std::string server_task_id() const;
    void set_server_task_id(std::string id);
    std::optional<std::string> main_agent_run_id() const;
    void set_main_agent_run_id(std::string id);
    // The extra-context kinds the agent server asked to get with later requests, in arrival order.
    void append_required_contexts(const std::vector<adapter::ContextKind>& kinds);
    std::vector<adapter::ContextKind> required_contexts() const;
    // Removes the first recorded request of `kind`; false when none was recorded.
    bool take_required_context(adapter::ContextKind kind);
    // The server history ids the task's history events brought, in arrival order.
    void append_history_id(std::string history_id);
    std::vector<std::string> history_ids() const;

    // How the task's agent runs are shown: display names and render modes by agent run id; entries
    // are added or replaced, never removed.
    void merge_agent_display_info(const std::map<std::string, std::string>& display_names,
                                  const std::map<std::string, std::string>& render_modes);
    std::map<std::string, std::string> agent_display_names() const;
    std::map<std::string, std::string> agent_render_modes() const;

    // Adds an assistant record that waits for `missing` tool results.
    void push_awaiting_tool_results(history_v2::HistoryV2Entity record, std::uint64_t missing);
    // Merges a tool record into the first waiting record whose first message asked for its tool
    // call: the merged record comes back; it goes back at the end of the list while it still waits
    // for more results. Nothing when no waiting record asked for it.
    std::optional<history_v2::HistoryV2Entity> merge_awaited_tool_result(history_v2::HistoryV2Entity tool_record);
    std::size_t awaiting_count() const;

private:
    const std::string task_id_;
    const std::string chat_session_id_;
    mutable std::mutex m_;
    std::string user_message_id_;
    std::string message_id_;
    std::optional<std::string> agent_run_id_;
    std::optional<std::string> tunnel_id_;
    std::int32_t state_ = 0;
    bool completed_ = false;
    bool failed_ = false;
    bool listener_claimed_ = false;
    bool browser_locked_ = false;
    bool step_failed_ = false;
    std::vector<PlanItem> plan_items_;
    std::set<std::string, std::less<>> polling_;
    std::optional<std::vector<adapter::McpInfo>> mcp_servers_;
    std::optional<std::vector<toolcall::AgentExtension>> mcp_extensions_;
    std::optional<std::vector<adapter::McpInfo>> capped_mcp_servers_;
    std::map<std::string, std::vector<adapter::McpInfo>> agent_mcp_map_;
    std::vector<std::string> tool_names_;
    std::map<std::string, std::vector<std::string>, std::less<>> tools_by_key_;
    std::map<std::string, std::shared_ptr<const toolcall::StreamingToolList>, std::less<>> streaming_by_key_;
    base::CancellationToken ended_;
    std::shared_ptr<chat::AppendMessageRepository> inbox_;
    std::shared_ptr<SimplePlanService> plan_service_;
    std::optional<framework::core::FrameworkTask> control_;
    TaskJobs jobs_;
    TaskJobs listeners_;
    std::string server_task_id_;
    std::optional<std::string> main_agent_run_id_;
    std::vector<adapter::ContextKind> required_contexts_;
    std::vector<std::string> history_ids_;
    std::map<std::string, std::string> agent_display_names_;
    std::map<std::string, std::string> agent_render_modes_;
    std::vector<AwaitingToolResult> awaiting_;
};

using SharedTaskEntity = std::shared_ptr<TaskEntity>;

}  // namespace corvo::plan
