/*
 * Keeps each session's id list behind one mutex and fills it from background tasks that race a
 * build body against a cancel token and a time limit. A build claims its session by setting
 * `is_building` under the lock; its task later stores the list, clears the flag and then cancels
 * `ended`. Readers and newer builds wait on `ended` with the lock released. Tasks hold the state
 * by shared pointer, so one can finish after the cache object is gone, while the task set is
 * borrowed and must outlive the cache.
 */
#include "domain/chat/server_history_cache.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/chat/chat_model_helpers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <optional>
#include <variant>

namespace corvo::chat {

namespace asio = boost::asio;

// The mutex guards the session map. `timeout` is set once in the constructor and read without the
// lock, so it must not change once builds can run.
struct ServerHistoryIdsCache::State {
    struct Session {
        std::optional<std::deque<std::string>> ids;  // present once built or appended to
        bool is_building = false;
        std::optional<base::CancellationToken> token;  // of the running build task
        // Each build installs its own, as a token that has fired cannot serve the next build;
        // waiters keep a copy of the one they found.
        base::CancellationToken ended;                 // cancelled when the current build ends
    };
    std::mutex m;
    std::map<std::string, Session, std::less<>> sessions;
    ServerHistoryBuildTimeout timeout;
};

namespace {

using State = ServerHistoryIdsCache::State;

// Only an absent id is an error; an empty string passes and becomes an ordinary map key.
std::expected<std::string, ChatServiceError> session_of(const AgentContext& context) {
    if (!context.chat_session_id) return std::unexpected(ChatServiceError::system("No session_id found in agent context"));
    return *context.chat_session_id;
}

// Runs the body against the token and the time limit, then ends the build whatever its outcome.
asio::awaitable<void> build_task(std::shared_ptr<State> state, ServerHistoryIdsBody body, AgentContext context,
                                 std::string session_id, base::CancellationToken token, base::CancellationToken ended) {
    using namespace asio::experimental::awaitable_operators;
    // Awaited before the timer is made, so the time spent finding the limit does not count against
    // the build.
    auto limit = state->timeout(context);
    const std::chrono::seconds seconds = co_await std::move(limit);
    // Not the deadline helper, which never starts work whose time is up: a limit of zero still starts
    // the build, which then times out at its first wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, seconds);
    CORVO_LOG_INFO("[build_server_history_ids_cache_internal] START inside the build race: session_id={}", session_id);
    auto work = body(context, session_id);
    auto cancelled = token.cancelled();
    auto expired = timer.async_wait(asio::use_awaitable);
    // The first branch to finish decides and the others are cancelled. Index 0 is the body, even
    // when it returned an error, 1 is the token and 2 the timer.
    auto raced = co_await (std::move(work) || std::move(cancelled) || std::move(expired));
    // This value stands for index 1, a cancelled build; the other two outcomes overwrite it.
    std::expected<std::vector<std::string>, ChatServiceError> outcome =
        std::unexpected(ChatServiceError::system("Build operation was cancelled"));
    if (raced.index() == 0)
        outcome = std::move(std::get<0>(raced));
    else if (raced.index() == 2)
        outcome = std::unexpected(ChatServiceError::system("Build server history ids cache timed out after " +
                                                           std::to_string(seconds.count()) + "s"));
    {
        // The list is stored and the slot freed under one lock, so after a successful build nobody
        // can find the session idle with the old list.
        std::lock_guard lock(state->m);
        auto& session = state->sessions[session_id];
        // Success replaces the whole list. A failed, cancelled or timed-out build leaves the
        // previous ids, or their absence, untouched.
        if (outcome) session.ids = std::deque<std::string>(outcome->begin(), outcome->end());
        session.is_building = false;
        session.token.reset();
    }
    // Must come after `is_building` is cleared: a waiter woken earlier would find the session
    // still building and wait on a token that has already fired.
    ended.cancel();
    if (outcome)
        CORVO_LOG_INFO("[build_server_history_ids_cache_internal] Cache inserted successfully: session_id={}",
                       session_id);
    else
        CORVO_LOG_ERROR("[build_server_history_ids_cache] Build cache failed for session {}: {}", session_id,
                        outcome.error().display());
}

}  // namespace

// The configuration is fetched anew for each build. A failed fetch, absent AI features and an
// unset value all end in the same 60 seconds.
ServerHistoryBuildTimeout dynamic_config_build_timeout() {
    return [](const AgentContext& context) -> asio::awaitable<std::chrono::seconds> {
        const auto read = default_dynamic_config_reader();
        auto fetch = read(context);
        dynamic_config::FetchResult config = co_await std::move(fetch);
        std::uint64_t seconds = 60;
        if (config && config->kesto_app.ai_features && config->kesto_app.ai_features->server_history_sync_timeout_secs)
            seconds = *config->kesto_app.ai_features->server_history_sync_timeout_secs;
        co_return std::chrono::seconds(seconds);
    };
}

ServerHistoryIdsCache::ServerHistoryIdsCache(base::TaskSet& tasks, ServerHistoryBuildTimeout timeout)
    : tasks_(&tasks), state_(std::make_shared<State>()) {
    state_->timeout = std::move(timeout);
}

ServerHistoryIdsCache::~ServerHistoryIdsCache() = default;

// Looks at the session under the lock and hands over to build() when it is idle and has no list. A
// list begun by append() counts as cached too, so it also keeps a build from starting here.
asio::awaitable<std::expected<void, ChatServiceError>> ServerHistoryIdsCache::try_build(AgentContext context,
                                                                                        ServerHistoryIdsBody body) {
    auto session_id = session_of(context);
    if (!session_id) co_return std::unexpected(std::move(session_id.error()));
    CORVO_LOG_INFO("[try_build_server_history_ids_cache] START: session_id={}", *session_id);
    bool building = false;
    bool cached = false;
    {
        std::lock_guard lock(state_->m);
        // Uses find instead of operator[], so that asking about an unknown session does not create
        // an entry for it.
        if (auto it = state_->sessions.find(*session_id); it != state_->sessions.end()) {
            building = it->second.is_building;
            cached = it->second.ids.has_value();
        }
    }
    if (building) {
        CORVO_LOG_INFO("[try_build_server_history_ids_cache] Build already in progress, returning: session_id={}",
                       *session_id);
        // Success here only means that a build is under way; get() is the call that waits for its
        // end.
        co_return std::expected<void, ChatServiceError>{};
    }
    if (cached) {
        CORVO_LOG_INFO("[try_build_server_history_ids_cache] Cache exists, returning: session_id={}", *session_id);
        co_return std::expected<void, ChatServiceError>{};
    }
    CORVO_LOG_INFO("[try_build_server_history_ids_cache] Cache not exists, starting build: session_id={}", *session_id);
    auto started = build(context, std::move(body));
    auto result = co_await std::move(started);
    co_return result;
}

asio::awaitable<std::expected<void, ChatServiceError>> ServerHistoryIdsCache::build(AgentContext context,
                                                                                    ServerHistoryIdsBody body) {
    auto session_id = session_of(context);
    if (!session_id) co_return std::unexpected(std::move(session_id.error()));
    CORVO_LOG_INFO("[build_server_history_ids_cache] START: session_id={}", *session_id);
    base::CancellationToken token;
    base::CancellationToken ended;
    bool logged_wait = false;
    // The claim is tried again after each wait, because several callers can wake from the same
    // end. If B and C both wait for A, one takes the slot, and the other finds `is_building` set
    // again, cancels that build and waits once more.
    for (;;) {
        std::optional<base::CancellationToken> previous_end;
        {
            std::lock_guard lock(state_->m);
            auto& session = state_->sessions[*session_id];
            if (!logged_wait)
                CORVO_LOG_INFO("[build_server_history_ids_cache] Got build_status lock: session_id={}, is_building={}",
                               *session_id, session.is_building);
            if (!session.is_building) {
                if (!logged_wait)
                    CORVO_LOG_INFO("[build_server_history_ids_cache] Setting build status to true: session_id={}",
                                   *session_id);
                // Testing and setting the flag under the same lock is what keeps a session to one
                // build at a time.
                session.is_building = true;
                session.token = token;
                session.ended = ended;
                break;
            }
            CORVO_LOG_INFO("[build_server_history_ids_cache] Previous build still in progress, cancelling: session_id={}",
                           *session_id);
            if (session.token) {
                CORVO_LOG_INFO("[build_server_history_ids_cache] Cancelling old token: session_id={}", *session_id);
                session.token->cancel();
            }
            // Copied while locked, because the next build to claim the session replaces the
            // entry's token.
            previous_end = session.ended;
        }
        CORVO_LOG_INFO(
            "[build_server_history_ids_cache] Before notifier.notified() waiting for previous build: session_id={}",
            *session_id);
        // The mutex has to be free before suspending: the ending build needs it to clear its flag,
        // and a coroutine may resume on a different thread from the one that locked it.
        co_await previous_end->cancelled();
        CORVO_LOG_INFO(
            "[build_server_history_ids_cache] After notifier.notified() previous build completed: session_id={}",
            *session_id);
        logged_wait = true;
    }
    // The slot is already claimed at this point, so a newer build may cancel `token` before the
    // task reaches its race; the race then ends through the token branch.
    tasks_->spawn(build_task(state_, std::move(body), context, *session_id, token, ended));
    CORVO_LOG_INFO("[build_server_history_ids_cache] END (task spawned): session_id={}", *session_id);
    co_return std::expected<void, ChatServiceError>{};
}

// Waits for one running build at most, then returns a copy of whatever list is stored. After a
// failed build that is the earlier list, or an empty one if there was none.
asio::awaitable<std::vector<std::string>> ServerHistoryIdsCache::get(std::string session_id) {
    CORVO_LOG_INFO("[get_server_history_ids_from_cache] START: session_id={}", session_id);
    std::optional<base::CancellationToken> running_end;
    {
        std::lock_guard lock(state_->m);
        if (auto it = state_->sessions.find(session_id); it != state_->sessions.end() && it->second.is_building)
            running_end = it->second.ended;
    }
    if (running_end) {
        CORVO_LOG_INFO("[get_server_history_ids_from_cache] Build in progress, waiting for notification: session_id={}",
                       session_id);
        co_await running_end->cancelled();
        CORVO_LOG_INFO("[get_server_history_ids_from_cache] After notifier.notified(): session_id={}", session_id);
    }
    std::optional<std::vector<std::string>> ids;
    {
        std::lock_guard lock(state_->m);
        if (auto it = state_->sessions.find(session_id); it != state_->sessions.end() && it->second.ids)
            ids.emplace(it->second.ids->begin(), it->second.ids->end());
    }
    if (!ids) {
        CORVO_LOG_INFO("[get_server_history_ids_from_cache] END: session_id={}, cache_count=0 (no cache)", session_id);
        co_return std::vector<std::string>{};
    }
    CORVO_LOG_INFO("[get_server_history_ids_from_cache] END: session_id={}, cache_count={}", session_id, ids->size());
    co_return std::move(*ids);
}

// Creates the session's entry and list if needed. One call drops at most one id: with a limit of
// 3, [a, b, c] plus d becomes [b, c, d].
std::expected<void, ChatServiceError> ServerHistoryIdsCache::append(const AgentContext& context,
                                                                    std::string server_history_id, std::uint32_t limit) {
    auto session_id = session_of(context);
    if (!session_id) return std::unexpected(std::move(session_id.error()));
    std::lock_guard lock(state_->m);
    auto& ids = state_->sessions[*session_id].ids;
    if (!ids) ids.emplace();
    ids->push_back(std::move(server_history_id));
    if (ids->size() > limit) ids->pop_front();
    return {};
}

namespace {

// Allocated once and never deleted, so the set outlives the static cache that points to it and no
// destructor runs for it at process exit.
base::TaskSet& server_history_build_tasks() {
    static auto* tasks = new base::TaskSet("[build_server_history_ids_cache]");
    return *tasks;
}

}  // namespace

ServerHistoryIdsCache& server_history_ids_cache() {
    static ServerHistoryIdsCache cache(server_history_build_tasks(), dynamic_config_build_timeout());
    return cache;
}

void cancel_server_history_builds() { server_history_build_tasks().cancel_all(); }

// Cancel first, then wait here: a build left alone may go on until its own time limit.
bool wait_server_history_builds_idle(std::chrono::milliseconds within) {
    return server_history_build_tasks().wait_idle(within);
}

}  // namespace corvo::chat
