#pragma once
// The object every node of one agent run receives: the agents by name, the run and history
// stores, the run's sub-agent calls, its tools, its session and the sender of its events.

#include "framework/agent/execution.hpp"
#include "framework/agent/framework_event.hpp"
#include "framework/agent/session.hpp"

#include "corvo/base/queue.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::framework::agent {

class EventBacklog;

class Agent;
struct LaunchResult;
struct StartRequest;

// The events a run reports are in framework_event.hpp.

// ---- stores the context reaches ----

struct AgentRunRecord {
    std::string agent_run_id;
    std::optional<std::string> parent_agent_run_id;
    std::string agent_type;
};

// Errors of the stores are texts.
class AgentRunStore {
public:
    virtual ~AgentRunStore() = default;
    // The new run's id.
    virtual boost::asio::awaitable<std::expected<std::string, std::string>> create_run(AgentRunRecord record) = 0;
    virtual boost::asio::awaitable<std::expected<std::optional<AgentRunRecord>, std::string>> get_run(
        std::string agent_run_id) = 0;
};

// What the history store saves: the session, the message the messages belong to, the agent run,
// the settings' key text, and the messages in order.
struct HistoryStoreEntry {
    std::string session_id;
    std::string message_key;
    std::string agent_run_id;
    std::string settings_key;
    std::vector<Message> messages;
};

class HistoryStore {
public:
    virtual ~HistoryStore() = default;
    virtual boost::asio::awaitable<std::expected<void, std::string>> save_messages(HistoryStoreEntry entry) = 0;
};

// What the context asks of the run's tools.
class ToolIndex {
public:
    virtual ~ToolIndex() = default;
    // The agent a called tool hands work to, when it is an agent tool.
    virtual std::optional<std::string> agent_tool_name(std::string_view called_name) const = 0;
    // The name of the tool that runs a called name; nothing when the name is unknown.
    virtual std::optional<std::string> resolve(std::string_view called_name) const = 0;
};

// Read-only settings shared by the runs of an agent.
struct AgentSettings {
    std::vector<std::pair<std::string, std::shared_ptr<Agent>>> agents;  // in the order of the agent's children
    std::shared_ptr<HistoryStore> history_store;
    std::shared_ptr<AgentRunStore> run_store;
    std::string settings_key;
    std::uint8_t mode = 0;    // 2 suppresses sub-agent notices
    bool mode_flag = false;   // so does this flag
};

// What a `Task` tool call asks of create_agent_run.
struct SubAgentCall {
    std::string subagent_type;
    std::uint64_t index = 0;
    std::optional<std::string> description;
};

class RunContext : public std::enable_shared_from_this<RunContext> {
public:
    RunContext(std::string agent_run_id, std::shared_ptr<const AgentSettings> settings, MessageSession session);

    const std::string& agent_run_id() const { return agent_run_id_; }
    const AgentSettings& settings() const { return *settings_; }
    std::shared_ptr<const AgentSettings> shared_settings() const { return settings_; }
    void set_settings(std::shared_ptr<const AgentSettings> settings) { settings_ = std::move(settings); }
    const MessageSession& session() const { return session_; }
    void set_session(MessageSession session) { session_ = std::move(session); }

    void set_tools(std::shared_ptr<const ToolIndex> tools, std::optional<std::set<std::string>> tool_names = {});
    const ToolIndex* tools() const { return tools_.get(); }

    void set_event_sender(FrameworkEventQueue::Sender sender) { events_ = std::move(sender); }
    // What the run's reader has not taken of its events; none when nobody paces them.
    void set_event_backlog(std::shared_ptr<EventBacklog> backlog) { backlog_ = std::move(backlog); }
    const std::shared_ptr<EventBacklog>& event_backlog() const { return backlog_; }

    // The run's own registry (a child of its agent's): its configuration and SessionRef.
    const std::shared_ptr<TypeRegistry>& registry() const { return registry_; }
    void set_registry(std::shared_ptr<TypeRegistry> registry) { registry_ = std::move(registry); }
    // Dropped without error when there is no sender or nobody listens.
    void emit_framework_event(FrameworkEvent event) const;

    // True when the context's run has no parent run (absent or empty parent id). A run's parent is
    // set when the run is created, so the first answer found is kept for the context's life.
    boost::asio::awaitable<std::expected<bool, AgentError>> is_root_agent_run() const;

    // Starts the sub-agent named by the call under a new agent run, child of this one; the run's id
    // is the task id of the sub-agent's task.
    boost::asio::awaitable<std::expected<std::shared_ptr<LaunchResult>, AgentError>> create_agent_run(
        SubAgentCall call, StartRequest request);
    boost::asio::awaitable<std::expected<std::shared_ptr<LaunchResult>, AgentError>> resume_agent_by_name(
        std::string name, std::string key);
    // Resumes the sub-agent's saved run that the call record names (its task id), as a child of
    // this run; the record joins the run's list unless it is there already.
    boost::asio::awaitable<std::expected<std::shared_ptr<LaunchResult>, AgentError>> resume_agent_run(
        std::shared_ptr<Agent> agent, AgentCallInfo call);

    std::vector<AgentCallInfo> list_agent_calls() const;
    void clear_agent_calls();
    void push_agent_call(std::string agent_id, std::string task_id, std::optional<std::string> description,
                         std::uint64_t index);
    const std::shared_ptr<AgentCallList>& agent_calls() const { return agent_calls_; }
    void share_agent_calls(std::shared_ptr<AgentCallList> calls) { agent_calls_ = std::move(calls); }

    bool is_listed_tool(std::string_view name) const;

    // Appends one record to the run's history store as it is, waiting for the write: no tool call
    // is held for its result and no notice is added. Without a history store nothing happens.
    boost::asio::awaitable<std::expected<void, AgentError>> save_agent_history(Message message) const;
    // Records one message of the run in the history store (history/recorder.hpp).
    boost::asio::awaitable<std::expected<void, AgentError>> save_history_step(
        Message message, std::shared_ptr<HistoryPendings> pendings, std::shared_ptr<HistoryPendingResults> results);

    // The outcomes of sub-agent runs started or resumed through this context, by task id.
    std::shared_ptr<LaunchResult> sub_agent_result(const std::string& task_id) const;

    // The context of a sub-agent run: same settings and tools, its own run id, calls and session.
    std::shared_ptr<RunContext> child(std::string agent_run_id) const;

private:
    std::shared_ptr<Agent> find_agent(std::string_view name) const;
    void keep_result(std::shared_ptr<LaunchResult> result);

    std::string agent_run_id_;
    std::shared_ptr<const AgentSettings> settings_;
    std::shared_ptr<const ToolIndex> tools_;
    std::optional<std::set<std::string>> tool_names_;
    std::shared_ptr<AgentCallList> agent_calls_ = std::make_shared<AgentCallList>();
    struct Results {
        mutable std::mutex mutex;
        std::map<std::string, std::shared_ptr<LaunchResult>> by_task;
    };
    std::shared_ptr<Results> results_ = std::make_shared<Results>();
    FrameworkEventQueue::Sender events_;
    std::shared_ptr<EventBacklog> backlog_;
    MessageSession session_;
    std::shared_ptr<TypeRegistry> registry_;
    // -1 until a lookup found the run, then 1 for a root run, 0 for a child run.
    std::shared_ptr<std::atomic<int>> root_run_ = std::make_shared<std::atomic<int>>(-1);
};

// Logs a failed checkpoint save as a warning; success logs nothing.
void log_checkpoint_result(const std::expected<void, core::CheckpointError>& result);

}  // namespace corvo::framework::agent
