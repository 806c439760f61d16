#pragma once
// The run state of each chat session: which message of it runs (and the token that stops that
// run), or that a stop was asked for. One process-wide map holds it, sharded by session id; every
// change of a session's state happens under the exclusive hold of its entry.

#include "corvo/base/cancellation.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace corvo::chat {

// Names one claim of a session: the run that `try_start` accepted.
using RunId = std::uint64_t;

class ChatRunState {
public:
    struct Idle {};
    struct Running {
        std::string message_id;
        base::CancellationToken token;
        RunId run = 0;
    };
    struct Cancelling {
        std::optional<std::string> message_id;
        // The run that was stopped, when a running one was.
        std::optional<RunId> run;
    };
    using Value = std::variant<Idle, Running, Cancelling>;

    // Accepts the run of `message_id` (pre-empting another running message), or refuses with
    // "same message already running" / "is cancelling".
    std::expected<RunId, std::string> try_start(const std::string& message_id, base::CancellationToken token);
    // Stops the running message when it is `message_id` or none is named; on an idle session with a
    // named message, remembers that message as being cancelled.
    void request_cancel(const std::optional<std::string>& message_id);
    // The run of `message_id` ended.
    void finish(const std::string& message_id);
    // The run `run` ended, whichever message it holds by now.
    void finish_run(RunId run);
    // A running session goes on with the next message of the same run; false when nothing runs.
    bool move_to_message(const std::string& message_id);

    const Value& value() const { return value_; }
    bool is_idle() const { return std::holds_alternative<Idle>(value_); }
    // The running message, if any.
    std::optional<std::string> running_message_id() const;

    static ChatRunState cancelling(std::string message_id);

private:
    Value value_;
};

// The process-wide map from chat session id to its run state.
class ChatRunStateMap {
public:
    ChatRunStateMap();
    ~ChatRunStateMap();
    ChatRunStateMap(const ChatRunStateMap&) = delete;
    ChatRunStateMap& operator=(const ChatRunStateMap&) = delete;

    // Runs `f` on the session's state, made idle first when the session has none.
    void with_entry(const std::string& session_id, const std::function<void(ChatRunState&)>& f);
    // Runs `f` on the session's state when it has one; false otherwise.
    bool with_existing(const std::string& session_id, const std::function<void(ChatRunState&)>& f);
    // Puts `state` in place; returns the state it replaced.
    std::optional<ChatRunState> insert(const std::string& session_id, ChatRunState state);
    // Visits every entry, each held exclusively while visited (one shard at a time).
    void for_each(const std::function<void(const std::string&, ChatRunState&)>& f);
    std::optional<ChatRunState> get(const std::string& session_id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

ChatRunStateMap& chat_service_state_map();

// The claim of a session's run slot, held by the chat entry or the resume and then by the
// dispatched task. It frees whatever message its run holds when released or dropped, so the
// session never stays busy with nothing running.
class RunClaim {
public:
    RunClaim(ChatRunStateMap& map, std::string session_id, RunId run, base::CancellationToken token);
    RunClaim(RunClaim&& other) noexcept;
    RunClaim& operator=(RunClaim&&) = delete;
    RunClaim(const RunClaim&) = delete;
    RunClaim& operator=(const RunClaim&) = delete;
    ~RunClaim();

    RunId run() const { return run_; }
    const base::CancellationToken& token() const { return token_; }
    const std::string& session_id() const { return session_id_; }
    // Frees the slot now (once).
    void release();

private:
    ChatRunStateMap* map_;
    std::string session_id_;
    RunId run_;
    base::CancellationToken token_;
    bool armed_ = true;
};

// Claims `session_id` for `message_id` with a fresh token. A refusal is `SessionIsBusy` with
// "Session <session id> <reason>".
std::expected<RunClaim, ChatServiceError> claim_session(ChatRunStateMap& map, const std::string& session_id,
                                                        const std::string& message_id);
// The stop signal: one session (inserting "cancelling" for a named message of an unknown session),
// or every session when none is named.
void request_session_cancel(ChatRunStateMap& map, const std::optional<std::string>& session_id,
                            const std::optional<std::string>& message_id);
// The end of a dispatched run.
void finish_session_run(ChatRunStateMap& map, const std::string& session_id, RunId run);
// A running session now names `message_id` (the next turn of the same stream).
void move_session_run(ChatRunStateMap& map, const std::string& session_id, const std::string& message_id);

}  // namespace corvo::chat
