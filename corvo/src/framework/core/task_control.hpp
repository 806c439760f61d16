#pragma once
// Running agent tasks: the handle of one task (FrameworkTask) with its cancellation token, event
// channels, undelivered events, tool calls waiting for the user's decision and child tasks; the
// process-wide registry that finds a task by id; and the events a task receives.

#include "corvo/base/cancellation.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/queue.hpp"
#include "framework/core/broadcast.hpp"
#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"
#include "corvo/base/json_tagged.hpp"
#include "framework/message.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::framework::core {

// ---- task events ----

struct ExtraChatParams {
    std::optional<std::string> parsed_query;
    std::optional<std::int64_t> asr_times;
    bool operator==(const ExtraChatParams&) const = default;
};
CORVO_JSON_RECORD(ExtraChatParams, (), (parsed_query, asr_times))
constexpr json::RecordOptions corvo_json_options(const ExtraChatParams*) { return {.null_for_absent = true}; }

// A user message queued while the task runs.
struct MessageQueueEntry {
    std::string message_id;
    std::string user_message_id;
    std::optional<ExtraChatParams> extra_chat_params = {};
    std::vector<ContentPart> message_contents = {};
    bool use_inbox = false;
    bool operator==(const MessageQueueEntry&) const = default;
};
CORVO_JSON_RECORD(MessageQueueEntry, (), (message_id, user_message_id, extra_chat_params, message_contents, use_inbox))
constexpr json::RecordOptions corvo_json_options(const MessageQueueEntry*) { return {.null_for_absent = true}; }

namespace task_message {
struct NewQuery {
    MessageQueueEntry value;
    CORVO_TAG(NewQuery)
};
struct DelQuery {
    std::string user_message_id;
    CORVO_TAG(DelQuery)
};
CORVO_JSON_RECORD(DelQuery, (), (user_message_id))
struct SystemReminderInfo {
    std::string message;
    CORVO_TAG(SystemReminderInfo)
};
CORVO_JSON_RECORD(SystemReminderInfo, (), (message))
struct SaveCheckpoint {
    CORVO_TAG(SaveCheckpoint)
};
using Variant = std::variant<NewQuery, DelQuery, SystemReminderInfo, SaveCheckpoint>;
}  // namespace task_message

// What reaches a running task: a new user query, the withdrawal of a queued one, a reminder text,
// or a request to save a checkpoint now.
struct TaskMessage : task_message::Variant {
    using variant_type = task_message::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(TaskMessage);
};

// One event delivered to a task; `task_id` is the task it is meant for, when the sender names it.
struct InputEvent {
    std::optional<std::string> task_id;
    TaskMessage payload = task_message::SaveCheckpoint{};
    bool operator==(const InputEvent&) const = default;
};
CORVO_JSON_RECORD(InputEvent, (), (task_id, payload))
constexpr json::RecordOptions corvo_json_options(const InputEvent*) { return {.null_for_absent = true}; }

// The item of a task's broadcast channel.
using TaskEnvelope = InputEvent;

inline constexpr std::size_t task_channel_capacity = 64;

// ---- the task ----

// The handle of one running agent task. Copies share the task's channels and tables.
class FrameworkTask {
public:
    using EventQueue = base::AsyncQueue<InputEvent>;

    // A task with its broadcast channel, empty tables and no direct queue.
    static FrameworkTask create(std::string task_id, base::CancellationToken token);

    const std::string& task_id() const { return task_id_; }
    const base::CancellationToken& cancel_token() const { return token_; }

    // A receiver of every event broadcast from now on.
    Broadcast<InputEvent>::Receiver subscribe() const;
    std::size_t subscriber_count() const;

    // Gives the task a direct event queue; events it refuses go to the pending list.
    void set_queue_sender(EventQueue::Sender sender) const;

    // Waits for the user's decision on the operation `uuid`. A new user query ends the wait with
    // a rejection "Interrupted by new query"; a closed or overrun channel ends it with
    // InternalError "Message channel closed"; a later wait under the same uuid ends this one with
    // InternalError "channel closed". The wait's entry is gone once it returns, whatever the exit.
    boost::asio::awaitable<std::expected<UserAction, AgentError>> await_user_decision(std::string uuid) const;

    // A decision slot registered at once under `uuid` (an earlier wait under it ends with "channel
    // closed"), so that the item it decides can be shown only once a decision can reach it.
    class DecisionTicket {
    public:
        DecisionTicket(DecisionTicket&& o) noexcept;
        DecisionTicket& operator=(DecisionTicket&& o) noexcept;
        DecisionTicket(const DecisionTicket&) = delete;
        DecisionTicket& operator=(const DecisionTicket&) = delete;
        ~DecisionTicket() { release(); }
        const std::string& uuid() const { return uuid_; }
        // The decision, or InternalError "channel closed" once replaced or released.
        boost::asio::awaitable<std::expected<UserAction, AgentError>> wait() const;
        // Removes the registration (not a newer one under the same uuid) and ends a pending wait.
        void release();

    private:
        friend class FrameworkTask;
        struct Slot;
        explicit DecisionTicket(std::shared_ptr<Slot> slot, std::string uuid)
            : slot_(std::move(slot)), uuid_(std::move(uuid)) {}
        std::shared_ptr<Slot> slot_;
        std::string uuid_;
    };
    DecisionTicket register_user_decision(std::string uuid, boost::asio::any_io_executor executor) const;

    // Hands `action` to the operation waiting under `uuid` (exact id first, then the part before
    // its first '-'); false when none waits.
    std::expected<bool, AgentError> match_user_decision(const std::string& uuid, UserAction action) const;

    std::size_t waiting_decisions() const;

    // Child tasks by id, with their names.
    void add_child(const std::string& child_task_id, const std::string& child_name) const;
    void remove_child(const std::string& child_task_id) const;
    std::vector<std::pair<std::string, std::string>> children() const;

    // Drains the events that could not be delivered, in arrival order.
    std::vector<InputEvent> take_pending() const;

    // Sends the event on the broadcast channel and the direct queue (each when present); never
    // fails: undeliverable events are logged, and those the direct queue refuses are kept pending.
    void broadcast(const InputEvent& event) const;

    bool same_task(const FrameworkTask& other) const { return shared_ == other.shared_; }

    struct Shared;

private:
    friend class RegisteredTask;
    FrameworkTask(std::string task_id, base::CancellationToken token, std::shared_ptr<Shared> shared)
        : task_id_(std::move(task_id)), token_(std::move(token)), shared_(std::move(shared)) {}

    std::string task_id_;
    base::CancellationToken token_;
    std::shared_ptr<Shared> shared_;
};

// The task's control handle as the registry knows it.
using TaskControl = FrameworkTask;

// Wraps the message (with the sender's text) and broadcasts it to the task.
void send_task_message(const FrameworkTask& task, TaskMessage message, std::optional<std::string> sender = {});
void broadcast_task_message(const FrameworkTask& task, const InputEvent& event);
std::vector<InputEvent> take_pending(const FrameworkTask& task);

// ---- the registry ----

class TaskRegistry;

// Owns a task's registration while the task runs; releasing it removes that registration (and
// not a newer one under the same id) and the task's entry in its parent's children.
class RegisteredTask {
public:
    RegisteredTask() = default;
    RegisteredTask(RegisteredTask&& o) noexcept;
    RegisteredTask& operator=(RegisteredTask&& o) noexcept;
    RegisteredTask(const RegisteredTask&) = delete;
    RegisteredTask& operator=(const RegisteredTask&) = delete;
    ~RegisteredTask() { release(); }

    const std::string& name() const { return name_; }
    const FrameworkTask& task() const { return *task_; }

    // Enters this task among the parent's children (replacing an earlier entry under its id).
    void attach_to_parent(const FrameworkTask& parent);
    void release();

private:
    friend class TaskRegistry;
    RegisteredTask(std::string name, FrameworkTask task, std::shared_ptr<TaskRegistry> registry)
        : name_(std::move(name)), task_(std::move(task)), registry_(std::move(registry)) {}

    std::string name_;
    std::optional<FrameworkTask> task_;
    std::shared_ptr<TaskRegistry> registry_;
    std::weak_ptr<FrameworkTask::Shared> parent_;
};

// Running tasks by task id.
class TaskRegistry : public std::enable_shared_from_this<TaskRegistry> {
public:
    TaskRegistry();
    ~TaskRegistry();

    // Registers the task under its id; a task already registered under that id is cancelled and
    // removed first.
    RegisteredTask register_task_control(FrameworkTask task, std::string name);

    std::optional<FrameworkTask> get_task_control(const std::string& task_id) const;
    std::optional<FrameworkTask> remove_task_control(const std::string& task_id);
    // Removes the entry only while it still holds `task`.
    bool remove_if_same(const FrameworkTask& task);
    // Removes the task and cancels its token.
    void cancel_task(const std::string& task_id);

    // Delivers a user's decision to the task tree below `task_id`, depth-first: children first,
    // then the task's own waiting operations. False when no waiting operation took it.
    std::expected<bool, AgentError> route_user_decision(const std::string& task_id, const std::string& uuid,
                                                        const UserAction& action) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide registry, created on first use.
std::shared_ptr<TaskRegistry> task_registry();

inline std::expected<bool, AgentError> route_user_decision(TaskRegistry& registry, const std::string& task_id,
                                                           const std::string& uuid, const UserAction& action) {
    return registry.route_user_decision(task_id, uuid, action);
}

// Cancels `target` as soon as any of the tokens is cancelled.
boost::asio::awaitable<void> cancel_on_any(std::vector<base::CancellationToken> tokens,
                                           base::CancellationToken target);

// ---- streamed tool content ----

// A process-wide map from a streamed tool call's key to the content its writer supplied.
std::optional<std::optional<std::string>> stream_content_insert(const std::string& key,
                                                                std::optional<std::string> content);
std::optional<std::optional<std::string>> stream_content_remove(const std::string& key);

}  // namespace corvo::framework::core

CORVO_JSON_RECORD_EXTERN(corvo::framework::core::ExtraChatParams);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::MessageQueueEntry);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::task_message::DelQuery);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::task_message::SystemReminderInfo);
CORVO_JSON_RECORD_EXTERN(corvo::framework::core::InputEvent);
