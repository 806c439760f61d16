/*
 * Guards the cancelling of a task and folds its queued input events into one merged input. The
 * queue is walked once in arrival order, where a later event may replace or remove an earlier
 * query; the surviving queries are then joined, with reminders kept apart. Neither step takes a
 * lock of its own.
 */
#include "framework/agent/execution.hpp"

#include <algorithm>

namespace corvo::framework::agent {

std::string_view status_name(ExecutionStatus status) {
    switch (status) {
        case ExecutionStatus::Pending: return "Pending";
        case ExecutionStatus::Running: return "Running";
        case ExecutionStatus::Completed: return "Completed";
        case ExecutionStatus::Failed: return "Failed";
        case ExecutionStatus::Interrupted: return "Interrupted";
        case ExecutionStatus::Canceled: return "Canceled";
    }
    // Reached only by a value that no case names.
    return "Pending";
}

std::expected<void, std::string> AgentExecution::cancel() {
    // A finished or already canceled task keeps its status and gets the error text, so a second
    // cancel fails.
    if (status != ExecutionStatus::Pending && status != ExecutionStatus::Running)
        return std::unexpected("can not cancel done task by status: " + std::string(status_name(status)));
    status = ExecutionStatus::Canceled;
    return {};
}

MergedInput AgentExecution::take_message_queue() {
    // Swapping in an empty queue means each event is merged once.
    std::vector<InputEvent> events = std::exchange(run_state.message_queue, {});
    std::vector<MessageQueueEntry> queries;  // in first-arrival order
    MergedInput merged;
    for (InputEvent& event : events) {
        std::visit(
            [&](auto& payload) {
                using P = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<P, task_message::NewQuery>) {
                    // A repeated id overwrites the query in its old place: A1, B1, A2 gives A2,
                    // B1.
                    auto same = std::find_if(queries.begin(), queries.end(), [&](const MessageQueueEntry& q) {
                        return q.user_message_id == payload.value.user_message_id;
                    });
                    if (same != queries.end()) {
                        *same = std::move(payload.value);
                    } else {
                        queries.push_back(std::move(payload.value));
                    }
                } else if constexpr (std::is_same_v<P, task_message::DelQuery>) {
                    // Removes only queries that arrived earlier; one sent again afterwards joins
                    // at the end.
                    std::erase_if(queries,
                                  [&](const MessageQueueEntry& q) { return q.user_message_id == payload.user_message_id; });
                } else if constexpr (std::is_same_v<P, task_message::SystemReminderInfo>) {
                    merged.reminders.push_back(std::move(payload.message));
                }
            },
            static_cast<TaskMessage::variant_type&>(event.payload));
    }
    // The newline part stands only between queries: two queries of 2 and 1 parts give 4 parts.
    for (std::size_t i = 0; i < queries.size(); ++i) {
        if (i > 0) merged.contents.push_back(content_part::Text{"\n"});
        for (ContentPart& part : queries[i].message_contents) merged.contents.push_back(std::move(part));
    }
    return merged;
}

}  // namespace corvo::framework::agent
