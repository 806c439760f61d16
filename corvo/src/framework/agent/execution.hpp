#pragma once
// The record of one run of an agent graph: its conversation state, where in the graph it stands,
// its pending interrupt, its status, and the shared tables its checkpoints hold.

#include "framework/agent/session.hpp"
#include "framework/core/task_control.hpp"
#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"
#include "framework/dyn_data.hpp"
#include "framework/message.hpp"
#include "framework/core/artifact.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::framework::agent {

using core::AgentError;
using core::Artifact;
using core::Interrupt;

enum class ExecutionStatus : std::uint8_t { Pending = 0, Running = 1, Completed = 2, Failed = 3, Interrupted = 4, Canceled = 5 };

std::string_view status_name(ExecutionStatus status);

struct GraphState {
    std::string last_node_name;
    std::string next_node_name;
    boost::json::value next_node_input;
};
CORVO_JSON_RECORD(GraphState, (), (last_node_name, next_node_name, next_node_input))

using core::InputEvent;
using core::MessageQueueEntry;
using core::TaskMessage;
namespace task_message = core::task_message;

// The user input queued while a run was busy, merged: the remaining queries' contents with a
// line break part between two queries, and the reminder texts in arrival order.
struct MergedInput {
    std::vector<ContentPart> contents;
    std::vector<std::string> reminders;
};

struct RunState {
    DynData state;  // the agent type's own state
    std::vector<Message> messages;
    std::vector<InputEvent> message_queue;
    std::vector<Artifact> artifacts;
    std::vector<Message> handoff_messages;
    std::optional<AgentError> error;
    std::uint32_t turns = 0;
    std::optional<std::uint64_t> processing_toolcall_index;
    bool is_retrying = false;
};

// A sub-agent call made by the run.
struct AgentCallInfo {
    std::uint64_t index = 0;
    std::string agent_id;
    std::string task_id;
    std::optional<std::string> sub_agent_call_description;
    bool operator==(const AgentCallInfo&) const = default;
};
CORVO_JSON_RECORD(AgentCallInfo, (), (index, agent_id, task_id, sub_agent_call_description))
constexpr json::RecordOptions corvo_json_options(const AgentCallInfo*) { return {.null_for_absent = true}; }

template <class T>
struct Locked {
    mutable std::mutex mutex;
    T value;

    T snapshot() const {
        std::lock_guard lock(mutex);
        return value;
    }
};

// Tool call id -> the assistant message that made the call, held until the results arrive.
using HistoryPendings = Locked<std::map<std::string, Message>>;
// Tool call id -> the tool message that answered it.
using HistoryPendingResults = Locked<std::map<std::string, Message>>;
using AgentCallList = Locked<std::vector<AgentCallInfo>>;

// The pending history entries of a run's execution, shared with the run's registry (as a global)
// so the tool calls of the run record their results against the same held calls.
struct RunHistoryPendings {
    std::shared_ptr<HistoryPendings> pendings;
    std::shared_ptr<HistoryPendingResults> results;
};

struct AgentExecution {
    RunState run_state;
    std::string task_id;
    GraphState graph_state;
    std::vector<Message> initial_messages;
    std::optional<Interrupt> interrupt;
    std::optional<std::string> sub_agent_call_description;
    MessageSession session;
    std::shared_ptr<const DynData> config;
    std::shared_ptr<HistoryPendings> history_pendings = std::make_shared<HistoryPendings>();
    std::shared_ptr<HistoryPendingResults> history_pending_results = std::make_shared<HistoryPendingResults>();
    std::shared_ptr<AgentCallList> agent_calls = std::make_shared<AgentCallList>();
    ExecutionStatus status = ExecutionStatus::Pending;

    // Pending or Running becomes Canceled; a done execution refuses with
    // "can not cancel done task by status: " and its status name.
    std::expected<void, std::string> cancel();
    void add_message(Message message) { run_state.messages.push_back(std::move(message)); }
    void add_artifact(Artifact artifact) { run_state.artifacts.push_back(std::move(artifact)); }
    // Empties the queue and merges it (later versions of a query replace earlier ones in place,
    // withdrawn queries drop out).
    MergedInput take_message_queue();
};

}  // namespace corvo::framework::agent

CORVO_JSON_RECORD_EXTERN(corvo::framework::agent::GraphState);
CORVO_JSON_RECORD_EXTERN(corvo::framework::agent::AgentCallInfo);
