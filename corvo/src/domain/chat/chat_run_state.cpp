/*
 * Tracks which message runs in each chat session and lets it be started, stopped and freed from
 * several threads. claim_session asks the session's ChatRunState to accept a run and wraps the run
 * id in a RunClaim, whose release hands that id back through finish_session_run. Cancels travel
 * the other way: request_session_cancel reaches the state through the map, which cancels the token
 * of the running message. The id ties an end to its own run, so a late end cannot free a newer
 * run.
 */
#include "domain/chat/chat_run_state.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

namespace corvo::chat {

namespace {

// Starts at 1, so 0, the default in Running, names no accepted run. Relaxed order is enough
// because only the uniqueness of the number matters.
std::atomic<RunId> next_run_id{1};

}  // namespace

std::expected<RunId, std::string> ChatRunState::try_start(const std::string& message_id,
                                                          base::CancellationToken token) {
    if (auto* running = std::get_if<Running>(&value_)) {
        if (running->message_id == message_id) return std::unexpected(std::string("same message already running"));
        // The old run is told to stop but not waited for. Its later finish_run carries the old id,
        // which no longer matches, so the new run keeps the slot.
        running->token.cancel();
    } else if (auto* cancelling = std::get_if<Cancelling>(&value_)) {
        // A remembered cancel is used up by one refusal: the state goes back to idle and the next
        // try for the same message is accepted. A cancel without a message refuses whichever
        // message comes first, while one for another message falls through and is overwritten by
        // the new run.
        if (!cancelling->message_id || *cancelling->message_id == message_id) {
            value_ = Idle{};
            return std::unexpected(std::string("is cancelling"));
        }
    }
    const RunId run = next_run_id.fetch_add(1, std::memory_order_relaxed);
    value_ = Running{message_id, std::move(token), run};
    return run;
}

void ChatRunState::request_cancel(const std::optional<std::string>& message_id) {
    if (std::holds_alternative<Idle>(value_)) {
        // Catches a stop that arrives before its start: try_start will refuse this message.
        // Without a name there is nothing to remember, so the state stays idle.
        if (message_id) value_ = Cancelling{*message_id, std::nullopt};
        return;
    }
    auto* running = std::get_if<Running>(&value_);
    if (!running) return;
    if (message_id && *message_id != running->message_id) return;
    running->token.cancel();
    // `running` points into value_, so the message id is moved into the new Cancelling before the
    // assignment destroys the old Running. Keeping the run id lets finish_run clear the state
    // later.
    value_ = Cancelling{std::move(running->message_id), running->run};
}

void ChatRunState::finish(const std::string& message_id) {
    if (const auto* running = std::get_if<Running>(&value_)) {
        if (running->message_id == message_id) value_ = Idle{};
    } else if (const auto* cancelling = std::get_if<Cancelling>(&value_)) {
        if (cancelling->message_id == message_id) value_ = Idle{};
    }
}

void ChatRunState::finish_run(RunId run) {
    if (const auto* running = std::get_if<Running>(&value_)) {
        if (running->run == run) value_ = Idle{};
    } else if (const auto* cancelling = std::get_if<Cancelling>(&value_)) {
        // An empty optional equals no id, so a cancel remembered without a run is not cleared by
        // the end of some run.
        if (cancelling->run == run) value_ = Idle{};
    }
}

bool ChatRunState::move_to_message(const std::string& message_id) {
    auto* running = std::get_if<Running>(&value_);
    if (!running) return false;
    // Token and run id stay as they are, so a cancel still reaches the same run and finish_run
    // still frees it under its new message.
    running->message_id = message_id;
    return true;
}

std::optional<std::string> ChatRunState::running_message_id() const {
    if (const auto* running = std::get_if<Running>(&value_)) return running->message_id;
    return std::nullopt;
}

ChatRunState ChatRunState::cancelling(std::string message_id) {
    ChatRunState state;
    state.value_ = Cancelling{std::move(message_id), std::nullopt};
    return state;
}

struct ChatRunStateMap::Impl {
    static constexpr std::size_t shard_count = 16;
    struct Shard {
        std::mutex mutex;
        std::unordered_map<std::string, ChatRunState> entries;
    };
    std::array<Shard, shard_count> shards;

    // The same id hashes to the same shard throughout the process, so one mutex guards an entry
    // for its whole life.
    Shard& shard_of(const std::string& session_id) {
        return shards[std::hash<std::string>{}(session_id) % shard_count];
    }
};

ChatRunStateMap::ChatRunStateMap() : impl_(std::make_unique<Impl>()) {}
ChatRunStateMap::~ChatRunStateMap() = default;

void ChatRunStateMap::with_entry(const std::string& session_id, const std::function<void(ChatRunState&)>& f) {
    auto& shard = impl_->shard_of(session_id);
    std::lock_guard lock(shard.mutex);
    // operator[] creates the missing entry as idle. `f` runs with the shard's mutex held, and
    // std::mutex is not recursive, so `f` must not call back into the map.
    f(shard.entries[session_id]);
}

bool ChatRunStateMap::with_existing(const std::string& session_id, const std::function<void(ChatRunState&)>& f) {
    auto& shard = impl_->shard_of(session_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(session_id);
    if (it == shard.entries.end()) return false;
    f(it->second);
    return true;
}

std::optional<ChatRunState> ChatRunStateMap::insert(const std::string& session_id, ChatRunState state) {
    auto& shard = impl_->shard_of(session_id);
    std::lock_guard lock(shard.mutex);
    // try_emplace leaves `state` unmoved when the key exists, which is why it can still be moved
    // into the entry below.
    auto [it, inserted] = shard.entries.try_emplace(session_id, std::move(state));
    if (inserted) return std::nullopt;
    auto old = std::move(it->second);
    it->second = std::move(state);
    return old;
}

void ChatRunStateMap::for_each(const std::function<void(const std::string&, ChatRunState&)>& f) {
    // Locks are taken in turn, so the visit is no snapshot of the whole map: an entry added to a
    // shard already passed is missed.
    for (auto& shard : impl_->shards) {
        std::lock_guard lock(shard.mutex);
        for (auto& [id, state] : shard.entries) f(id, state);
    }
}

std::optional<ChatRunState> ChatRunStateMap::get(const std::string& session_id) {
    auto& shard = impl_->shard_of(session_id);
    std::lock_guard lock(shard.mutex);
    auto it = shard.entries.find(session_id);
    if (it == shard.entries.end()) return std::nullopt;
    // Hands out a copy made under the lock, so changing it does not change the session's entry.
    return it->second;
}

ChatRunStateMap& chat_service_state_map() {
    static ChatRunStateMap map;
    return map;
}

RunClaim::RunClaim(ChatRunStateMap& map, std::string session_id, RunId run, base::CancellationToken token)
    : map_(&map), session_id_(std::move(session_id)), run_(run), token_(std::move(token)) {}

RunClaim::RunClaim(RunClaim&& other) noexcept
    : map_(other.map_),
      session_id_(std::move(other.session_id_)),
      run_(other.run_),
      token_(other.token_),
      armed_(other.armed_) {
    // Disarms the source, so only the newest holder frees the slot.
    other.armed_ = false;
}

RunClaim::~RunClaim() { release(); }

void RunClaim::release() {
    if (!armed_) return;
    // Cleared first, so a second release or the destructor after it does nothing.
    armed_ = false;
    finish_session_run(*map_, session_id_, run_);
}

std::expected<RunClaim, ChatServiceError> claim_session(ChatRunStateMap& map, const std::string& session_id,
                                                        const std::string& message_id) {
    base::CancellationToken token;
    // A placeholder that the callback overwrites, since with_entry runs it before returning. The
    // token goes both into the entry and into the claim, which links a later cancel on the entry
    // to the run.
    std::expected<RunId, std::string> started = std::unexpected(std::string());
    map.with_entry(session_id, [&](ChatRunState& state) { started = state.try_start(message_id, token); });
    if (!started) return std::unexpected(ChatServiceError::session_is_busy("Session " + session_id + " " + started.error()));
    return RunClaim(map, session_id, *started, std::move(token));
}

void request_session_cancel(ChatRunStateMap& map, const std::optional<std::string>& session_id,
                            const std::optional<std::string>& message_id) {
    if (!session_id) {
        map.for_each([&](const std::string&, ChatRunState& state) { state.request_cancel(message_id); });
        return;
    }
    const bool found = map.with_existing(*session_id, [&](ChatRunState& state) { state.request_cancel(message_id); });
    if (!found && message_id) map.insert(*session_id, ChatRunState::cancelling(*message_id));
}

void finish_session_run(ChatRunStateMap& map, const std::string& session_id, RunId run) {
    // A session without an entry is left alone, and so is one whose slot already belongs to
    // another run.
    map.with_existing(session_id, [&](ChatRunState& state) { state.finish_run(run); });
}

void move_session_run(ChatRunStateMap& map, const std::string& session_id, const std::string& message_id) {
    map.with_existing(session_id, [&](ChatRunState& state) { state.move_to_message(message_id); });
}

}  // namespace corvo::chat
