/*
 * Connects running agent tasks with the events, user decisions and cancellations sent to them. A
 * registry maps ids to handles, and copies of a handle share one block of channels and tables, so
 * a looked-up task reaches the same waits and queues. A wait files a sender under its uuid; a
 * routed decision searches the child tasks first, takes the matching sender out of its table and
 * feeds the waiter's channel. A new query ends the waits of the task it is broadcast to.
 * Registering returns an object whose release undoes the registration.
 */
#include "framework/core/task_control.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

namespace corvo::framework::core {

namespace asio = boost::asio;

namespace {

// What a refused send reports in the log.
constexpr std::string_view send_error_text = "SendError { .. }";

using DecisionChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<UserAction>)>;

// The sending end of one waiting operation's one-slot channel. Dropped without a decision, it
// ends the wait with "channel closed".
class DecisionSender {
public:
    DecisionSender(std::uint64_t id, std::shared_ptr<DecisionChannel> ch) : id_(id), ch_(std::move(ch)) {}
    // The move leaves `o.ch_` null, so the destructor of the emptied sender does not end the wait
    // it has handed over.
    DecisionSender(DecisionSender&& o) noexcept : id_(o.id_), ch_(std::move(o.ch_)) {}
    DecisionSender& operator=(DecisionSender&& o) noexcept {
        if (this != &o) {
            // Overwriting a sender that still has its channel ends that wait; otherwise its waiter
            // would stay suspended with nobody left to answer it.
            drop();
            id_ = o.id_;
            ch_ = std::move(o.ch_);
        }
        return *this;
    }
    ~DecisionSender() { drop(); }

    std::uint64_t id() const { return id_; }
    // False when the waiter is gone.
    bool send(UserAction action) {
        // Taking the channel out first limits a sender to one message: after a send, the
        // destructor finds null and adds no "no decision" message.
        auto ch = std::move(ch_);
        return ch && ch->try_send(boost::system::error_code{}, std::optional<UserAction>(std::move(action)));
    }
    // Forgets the channel without ending the wait (the waiter removes its own entry).
    void disarm() { ch_.reset(); }

private:
    void drop() {
        // An empty optional with no error code means "no decision"; the waiters turn it into the
        // same "channel closed" error as a real channel error.
        if (auto ch = std::move(ch_)) ch->try_send(boost::system::error_code{}, std::nullopt);
    }
    std::uint64_t id_ = 0;
    std::shared_ptr<DecisionChannel> ch_;
};

std::string key_list(const std::map<std::string, DecisionSender>& waiting) {
    std::vector<std::string> keys;
    keys.reserve(waiting.size());
    for (const auto& [k, _] : waiting) keys.push_back(k);
    return json::debug_form(keys);
}

}  // namespace

// The state behind every copy of one handle; its address is also the task's identity in
// same_task(). Each mutex guards the fields declared just below it, up to the next mutex. The
// methods here hold at most one of these mutexes at a time, so there is no lock order to keep; a
// change that nests them would have to set one.
struct FrameworkTask::Shared {
    Broadcast<InputEvent>::Sender events = Broadcast<InputEvent>::make(task_channel_capacity);

    mutable std::mutex queue_m;
    std::optional<EventQueue::Sender> queue;

    mutable std::mutex pending_m;
    std::vector<InputEvent> pending;

    mutable std::mutex decisions_m;
    // Guarded by `decisions_m` and only ever counted up, so it tells two waits under the same uuid
    // apart, whichever of the two registration methods made them.
    std::uint64_t next_waiter = 0;
    std::map<std::string, DecisionSender> decisions;

    mutable std::mutex children_m;
    std::map<std::string, std::pair<std::string, std::string>> children;
};

FrameworkTask FrameworkTask::create(std::string task_id, base::CancellationToken token) {
    return FrameworkTask(std::move(task_id), std::move(token), std::make_shared<Shared>());
}

Broadcast<InputEvent>::Receiver FrameworkTask::subscribe() const { return shared_->events.subscribe(); }

std::size_t FrameworkTask::subscriber_count() const { return shared_->events.receiver_count(); }

// Const because it changes the shared block and not the handle: setting the queue through one copy
// sets it for all of them.
void FrameworkTask::set_queue_sender(EventQueue::Sender sender) const {
    std::lock_guard lock(shared_->queue_m);
    shared_->queue = std::move(sender);
}

asio::awaitable<std::expected<UserAction, AgentError>> FrameworkTask::await_user_decision(std::string uuid) const {
    auto ex = co_await asio::this_coro::executor;
    // With one slot of buffer, a decision that arrives between the registration below and the
    // receive is kept and not refused.
    auto ch = std::make_shared<DecisionChannel>(ex, 1);
    std::optional<DecisionSender> replaced;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(shared_->decisions_m);
        id = shared_->next_waiter++;
        auto [it, inserted] = shared_->decisions.try_emplace(uuid, id, ch);
        if (!inserted) {
            // The old sender is moved out so that its destructor, which writes to a channel, runs
            // after the lock is released. The assignment below then overwrites an emptied sender
            // and sends nothing.
            replaced.emplace(std::move(it->second));
            it->second = DecisionSender(id, ch);
        }
    }
    replaced.reset();  // an earlier wait under this uuid ends with "channel closed"

    // Whatever ends this wait (a decision, a replacement, a new query, the caller giving up), its
    // entry goes, unless a later wait under the same uuid holds it now.
    struct Leave {
        std::shared_ptr<Shared> shared;
        std::string uuid;
        std::uint64_t id;
        std::shared_ptr<DecisionChannel> ch;
        ~Leave() {
            // Closing comes before the table lookup because match_user_decision may already have
            // taken the sender out. Its send then fails and is reported as an error, where an open
            // channel would accept a decision nobody reads.
            ch->close();
            std::lock_guard lock(shared->decisions_m);
            auto it = shared->decisions.find(uuid);
            if (it != shared->decisions.end() && it->second.id() == id) {
                it->second.disarm();
                shared->decisions.erase(it);
            }
        }
    } leave{shared_, uuid, id, ch};

    // as_tuple delivers a closed channel or a cancelled receive as `ec` and not as an exception,
    // so both become an AgentError here.
    auto [ec, action] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !action) co_return std::unexpected(AgentError::internal("channel closed"));
    co_return std::move(*action);
}

// What a ticket needs to undo its registration without the task handle: it keeps the shared block
// alive, and `id` tells its own entry from a later one under the same uuid.
struct FrameworkTask::DecisionTicket::Slot {
    std::shared_ptr<FrameworkTask::Shared> shared;
    std::uint64_t id = 0;
    std::shared_ptr<DecisionChannel> ch;
    std::mutex m;
    bool released = false;
};

FrameworkTask::DecisionTicket::DecisionTicket(DecisionTicket&& o) noexcept
    : slot_(std::move(o.slot_)), uuid_(std::move(o.uuid_)) {}

FrameworkTask::DecisionTicket& FrameworkTask::DecisionTicket::operator=(DecisionTicket&& o) noexcept {
    if (this != &o) {
        // Gives up the registration this ticket holds before taking over the other; the moved-from
        // ticket has a null slot, so its own release() does nothing.
        release();
        slot_ = std::move(o.slot_);
        uuid_ = std::move(o.uuid_);
    }
    return *this;
}

void FrameworkTask::DecisionTicket::release() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->m);
        // An explicit release() is followed by another from the destructor; the flag, tested and
        // set under the lock, lets one call through.
        if (slot_->released) return;
        slot_->released = true;
    }
    slot_->ch->close();
    std::lock_guard lock(slot_->shared->decisions_m);
    auto& decisions = slot_->shared->decisions;
    auto it = decisions.find(uuid_);
    // Example: ticket 4 waits under "u", then a new registration puts id 5 there. Releasing ticket
    // 4 finds id 5 and leaves that entry alone.
    if (it != decisions.end() && it->second.id() == slot_->id) {
        it->second.disarm();
        decisions.erase(it);
    }
}

asio::awaitable<std::expected<UserAction, AgentError>> FrameworkTask::DecisionTicket::wait() const {
    if (!slot_) co_return std::unexpected(AgentError::internal("channel closed"));
    // The local copy keeps the channel alive if the ticket is released or moved while this
    // coroutine is suspended.
    auto ch = slot_->ch;
    auto [ec, action] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !action) co_return std::unexpected(AgentError::internal("channel closed"));
    co_return std::move(*action);
}

// A plain function and not a coroutine, so the entry is in the table when it returns;
// await_user_decision registers only once its coroutine runs. This is also why the executor has to
// be passed in. A decision sent before wait() is called stays in the channel's single slot.
FrameworkTask::DecisionTicket FrameworkTask::register_user_decision(std::string uuid,
                                                                     asio::any_io_executor executor) const {
    auto slot = std::make_shared<DecisionTicket::Slot>();
    slot->shared = shared_;
    slot->ch = std::make_shared<DecisionChannel>(executor, 1);
    std::optional<DecisionSender> replaced;
    {
        std::lock_guard lock(shared_->decisions_m);
        slot->id = shared_->next_waiter++;
        auto [it, inserted] = shared_->decisions.try_emplace(uuid, slot->id, slot->ch);
        if (!inserted) {
            replaced.emplace(std::move(it->second));
            it->second = DecisionSender(slot->id, slot->ch);
        }
    }
    replaced.reset();
    return DecisionTicket(std::move(slot), std::move(uuid));
}

// Takes the sender out of the table under the lock and sends after unlocking, so one registration
// gets at most one decision even when two callers use the same uuid.
std::expected<bool, AgentError> FrameworkTask::match_user_decision(const std::string& uuid, UserAction action) const {
    std::optional<DecisionSender> taken;
    std::string keys;
    {
        std::lock_guard lock(shared_->decisions_m);
        // Collected before the extraction, so the log line also shows the key that is about to
        // match.
        keys = key_list(shared_->decisions);
        if (auto node = shared_->decisions.extract(uuid)) taken.emplace(std::move(node.mapped()));
    }
    CORVO_LOG_INFO("[FileOp][user_decision] received uuid={}, registered_keys={}", uuid, keys);
    if (taken) {
        CORVO_LOG_INFO("[FileOp][user_decision] exact match found for uuid={}", uuid);
    } else {
        auto dash = uuid.find('-');
        if (dash == std::string::npos) {
            CORVO_LOG_INFO("[FileOp][user_decision] no match found for uuid={}", uuid);
            return false;
        }
        // Only the part before the first dash is tried: "a-b-c" looks up "a-b-c", then "a", but
        // not "a-b".
        std::string prefix = uuid.substr(0, dash);
        CORVO_LOG_INFO("[FileOp][user_decision] trying prefix fallback: prefix={}", prefix);
        {
            std::lock_guard lock(shared_->decisions_m);
            if (auto node = shared_->decisions.extract(prefix)) taken.emplace(std::move(node.mapped()));
        }
        if (!taken) {
            CORVO_LOG_INFO("[FileOp][user_decision] no match found at all for uuid={}", uuid);
            return false;
        }
        CORVO_LOG_INFO("[FileOp][user_decision] prefix match found for prefix={}", prefix);
    }
    // The entry was found but its channel takes no more messages, for instance because the wait
    // has just ended. This is an error and not `false`, and it also stops the search in route().
    if (!taken->send(std::move(action)))
        return std::unexpected(AgentError::internal("Failed to send user decision for uuid: " + uuid));
    return true;
}

std::size_t FrameworkTask::waiting_decisions() const {
    std::lock_guard lock(shared_->decisions_m);
    return shared_->decisions.size();
}

void FrameworkTask::add_child(const std::string& child_task_id, const std::string& child_name) const {
    std::lock_guard lock(shared_->children_m);
    shared_->children.insert_or_assign(child_task_id, std::pair{child_task_id, child_name});
}

void FrameworkTask::remove_child(const std::string& child_task_id) const {
    std::lock_guard lock(shared_->children_m);
    shared_->children.erase(child_task_id);
}

// Returns a copy in id order, so callers can walk it, and recurse into other tasks, without
// holding the lock.
std::vector<std::pair<std::string, std::string>> FrameworkTask::children() const {
    std::lock_guard lock(shared_->children_m);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(shared_->children.size());
    for (const auto& [_, entry] : shared_->children) out.push_back(entry);
    return out;
}

std::vector<InputEvent> FrameworkTask::take_pending() const {
    std::lock_guard lock(shared_->pending_m);
    return std::exchange(shared_->pending, {});
}

void FrameworkTask::broadcast(const InputEvent& event) const {
    // A new user query ends every wait for a decision on this task: the user has moved on.
    std::vector<DecisionSender> interrupted;
    if (std::holds_alternative<task_message::NewQuery>(event.payload)) {
        std::lock_guard lock(shared_->decisions_m);
        // The moved-out senders leave empty ones behind, so clear() sends no "no decision" message
        // ahead of the interrupt sent below.
        for (auto& [_, sender] : shared_->decisions) interrupted.push_back(std::move(sender));
        shared_->decisions.clear();
    }
    for (auto& sender : interrupted) sender.send(UserAction::new_query_interrupt());

    // The vector keeps its size after the sends, so it still tells whether the query ended a wait;
    // if it did, a refused broadcast is not worth a warning.
    if (!shared_->events.send(event) && interrupted.empty())
        CORVO_LOG_WARN("broadcast message to task {} failed: {}", task_id_, send_error_text);

    std::optional<EventQueue::Sender> queue;
    {
        std::lock_guard lock(shared_->queue_m);
        // Copied out so that the send below runs without `queue_m`.
        queue = shared_->queue;
    }
    // Only a queue that refuses the event makes it pending; with no queue set, nothing is stored
    // for take_pending().
    if (queue && !queue->try_send(event)) {
        CORVO_LOG_ERROR("send message to task {} failed: {}", task_id_, send_error_text);
        std::lock_guard lock(shared_->pending_m);
        shared_->pending.push_back(event);
    }
}

void send_task_message(const FrameworkTask& task, TaskMessage message, std::optional<std::string> sender) {
    // The sender's text travels in the event's `task_id` field.
    task.broadcast(InputEvent{std::move(sender), std::move(message)});
}

void broadcast_task_message(const FrameworkTask& task, const InputEvent& event) { task.broadcast(event); }

std::vector<InputEvent> take_pending(const FrameworkTask& task) { return task.take_pending(); }

// ---- RegisteredTask ----

RegisteredTask::RegisteredTask(RegisteredTask&& o) noexcept
    : name_(std::move(o.name_)),
      task_(std::exchange(o.task_, std::nullopt)),
      registry_(std::move(o.registry_)),
      parent_(std::move(o.parent_)) {}

RegisteredTask& RegisteredTask::operator=(RegisteredTask&& o) noexcept {
    if (this != &o) {
        release();
        name_ = std::move(o.name_);
        // A moved-from optional would still hold a value. release() takes an engaged `task_` as
        // the sign that there is something to undo, so the source has to be emptied explicitly.
        task_ = std::exchange(o.task_, std::nullopt);
        registry_ = std::move(o.registry_);
        parent_ = std::move(o.parent_);
    }
    return *this;
}

void RegisteredTask::attach_to_parent(const FrameworkTask& parent) {
    if (!task_) return;
    parent.add_child(task_->task_id(), name_);
    // Kept as a weak reference, so a child's registration does not keep the parent's channels and
    // tables alive.
    parent_ = parent.shared_;
}

void RegisteredTask::release() {
    if (!task_) return;
    // Emptied first, so a second call, such as the destructor's after an explicit release, returns
    // at the check above.
    auto task = std::exchange(task_, std::nullopt);
    if (registry_) registry_->remove_if_same(*task);
    if (auto parent = parent_.lock()) {
        std::lock_guard lock(parent->children_m);
        parent->children.erase(task->task_id());
    }
    registry_.reset();
    parent_.reset();
}

// ---- TaskRegistry ----

struct TaskRegistry::Impl {
    mutable std::shared_mutex m;
    std::unordered_map<std::string, FrameworkTask> tasks;
};

TaskRegistry::TaskRegistry() : impl_(std::make_unique<Impl>()) {}
TaskRegistry::~TaskRegistry() = default;

RegisteredTask TaskRegistry::register_task_control(FrameworkTask task, std::string name) {
    const std::string id = task.task_id();
    if (get_task_control(id)) cancel_task(id);
    bool present = false;
    {
        std::shared_lock lock(impl_->m);
        // Looked up again because another thread may have registered this id since the cancel
        // above. In that case the existing entry stays, and the returned object's release leaves
        // it alone, since remove_if_same compares the tasks.
        present = impl_->tasks.contains(id);
    }
    if (present) {
        CORVO_LOG_WARN("TaskControl already registered for task_id: {}", id);
    } else {
        CORVO_LOG_DEBUG("TaskControl registered for task_id: {}", id);
        // Declared before the lock, so it is destroyed after it: a replaced task's last reference
        // is dropped with the registry unlocked.
        std::optional<FrameworkTask> replaced;
        std::unique_lock lock(impl_->m);
        auto [it, inserted] = impl_->tasks.try_emplace(id, task);
        if (!inserted) replaced = std::exchange(it->second, task);
    }
    // shared_from_this() needs a registry owned by a shared_ptr, as task_registry() creates it,
    // and throws std::bad_weak_ptr otherwise.
    return RegisteredTask(std::move(name), std::move(task), shared_from_this());
}

std::optional<FrameworkTask> TaskRegistry::get_task_control(const std::string& task_id) const {
    std::shared_lock lock(impl_->m);
    auto it = impl_->tasks.find(task_id);
    if (it == impl_->tasks.end()) return std::nullopt;
    return it->second;
}

std::optional<FrameworkTask> TaskRegistry::remove_task_control(const std::string& task_id) {
    std::optional<FrameworkTask> removed;
    {
        std::unique_lock lock(impl_->m);
        if (auto node = impl_->tasks.extract(task_id)) removed.emplace(std::move(node.mapped()));
    }
    if (removed) CORVO_LOG_DEBUG("TaskControl removed for task_id: {}", task_id);
    return removed;
}

bool TaskRegistry::remove_if_same(const FrameworkTask& task) {
    std::optional<FrameworkTask> removed;
    {
        std::unique_lock lock(impl_->m);
        auto it = impl_->tasks.find(task.task_id());
        // Compares the shared state and not just the id, so an old registration ending late cannot
        // remove its successor.
        if (it == impl_->tasks.end() || !it->second.same_task(task)) return false;
        removed.emplace(std::move(it->second));
        impl_->tasks.erase(it);
    }
    CORVO_LOG_DEBUG("TaskControl removed for task_id: {}", task.task_id());
    return true;
}

void TaskRegistry::cancel_task(const std::string& task_id) {
    auto removed = remove_task_control(task_id);
    if (!removed) {
        CORVO_LOG_ERROR("Task not found for cancellation: {}", task_id);
        return;
    }
    // The registry lock is already released here, so work started by the cancellation can use the
    // registry.
    removed->cancel_token().cancel();
    CORVO_LOG_INFO("Task cancelled: {}", task_id);
}

namespace {

// Example: A has children B and C, and B has child D. The order in which tasks are offered the
// decision is D, B, C, A.
std::expected<bool, AgentError> route(const TaskRegistry& registry, const std::string& task_id,
                                      const std::string& uuid, const UserAction& action,
                                      std::set<std::string>& visited) {
    // Each task is entered once per decision, so a cycle among the children ends here and does not
    // recurse forever.
    if (!visited.insert(task_id).second) return false;
    auto task = registry.get_task_control(task_id);
    // An id that is no longer registered ends its branch: its children are known only through its
    // handle.
    if (!task) return false;
    for (const auto& [child_id, _] : task->children()) {
        auto r = route(registry, child_id, uuid, action, visited);
        // Stops at the first task that takes the decision, and also at the first error; only
        // `false` moves on to the next child.
        if (!r || *r) return r;
    }
    return task->match_user_decision(uuid, action);
}

}  // namespace

std::expected<bool, AgentError> TaskRegistry::route_user_decision(const std::string& task_id, const std::string& uuid,
                                                                  const UserAction& action) const {
    std::set<std::string> visited;
    return route(*this, task_id, uuid, action, visited);
}

std::shared_ptr<TaskRegistry> task_registry() {
    // Initialisation of a local static is thread-safe, so concurrent first callers get the same
    // registry.
    static const std::shared_ptr<TaskRegistry> registry = std::make_shared<TaskRegistry>();
    return registry;
}

asio::awaitable<void> cancel_on_any(std::vector<base::CancellationToken> tokens, base::CancellationToken target) {
    // With no tokens nothing could ever wake the wait, so it returns at once and leaves `target`
    // uncancelled.
    if (tokens.empty()) co_return;
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto ex = co_await asio::this_coro::executor;
    // One slot is enough: a token cancelled before the receive starts leaves its wake-up there,
    // and further ones are refused without harm. Each callback holds the channel by shared_ptr, so
    // it remains valid for them.
    auto wake = std::make_shared<Wake>(ex, 1);
    std::vector<std::shared_ptr<void>> hooks;
    hooks.reserve(tokens.size());
    for (const auto& token : tokens)
        hooks.push_back(token.on_cancel([wake] { wake->try_send(boost::system::error_code{}); }));
    auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    hooks.clear();
    target.cancel();
}

namespace {

struct StreamContent {
    std::mutex m;
    std::unordered_map<std::string, std::optional<std::string>> entries;
};

StreamContent& stream_content() {
    // Allocated and never deleted, so the map is still usable by code that runs during static
    // destruction at exit.
    static auto* map = new StreamContent();
    return *map;
}

}  // namespace

// The outer optional tells whether the key was there, the inner one is the content it had. For a
// new key "k", inserting "x" returns nullopt; inserting an empty content next returns "x";
// removing "k" then returns a set outer optional with an empty inner one.
std::optional<std::optional<std::string>> stream_content_insert(const std::string& key,
                                                                std::optional<std::string> content) {
    auto& s = stream_content();
    std::lock_guard lock(s.m);
    // `content` is passed as an lvalue and so copied, which leaves it intact for the exchange
    // below when the key already exists.
    auto [it, inserted] = s.entries.try_emplace(key, content);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, std::move(content));
}

std::optional<std::optional<std::string>> stream_content_remove(const std::string& key) {
    auto& s = stream_content();
    std::lock_guard lock(s.m);
    auto node = s.entries.extract(key);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
}

}  // namespace corvo::framework::core

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::core::TaskMessage, TaskMessage);
