/*
 * Declares the asynchronous operations on chat sessions: listing, counting, creating, forking,
 * changing and deleting them, and tying them to projects. Callers work against the abstract
 * ChatSessionService, while ChatSessionServiceImpl holds a shared repository as its only state.
 * The operations hand back an awaitable that ends in a value or a ChatSessionError, except the
 * lookup inside a transaction, which returns its result directly. That lookup lets a caller read a
 * session as part of work it already has open on a connection.
 */
#pragma once
// The chat sessions of the agent database, as the chat and chat message services use them.

#include "domain/records/chat/chat_session.hpp"
#include "domain/records/chat/chat_session_type.hpp"
#include "domain/records/chat_session/chat_session_error.hpp"
#include "domain/chat_session/chat_session_repository.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat_session {

using chat::AgentProcessSupport;
using chat::ChatSessionType;


// Boost awaitables are lazy: calling such a method runs nothing until the result is awaited or
// spawned, and dropping it drops the work. Awaiting gives the std::expected, which must be tested
// before its value is read.
template <class T>
using SessionResult = boost::asio::awaitable<std::expected<T, ChatSessionError>>;

// The returned view owns no characters and promises no terminating zero, so build a std::string
// where either is needed.
std::string_view session_type_text(ChatSessionType type);
std::string_view agent_process_support_text(AgentProcessSupport support);

// Strings and vectors are passed by value to the asynchronous methods because the work may start
// after the calling expression has ended, when a reference to a temporary would dangle. A new pure
// virtual method here must also be overridden in ChatSessionServiceImpl, or that class can no
// longer be instantiated.
class ChatSessionService {
public:
    virtual ~ChatSessionService() = default;
    // An empty limit and a limit of 0 are different arguments, so don't fold one into the other
    // when passing it on.
    virtual SessionResult<std::vector<ChatSession>> get_multi_by_project_id(std::string project_id, ChatSessionType type,
                                                                            std::optional<std::uint64_t> limit) = 0;
    // The page of sessions with messages, and their total.
    virtual SessionResult<ChatSessionPage> get_multi_by_project_id_with_pagination(
        std::string project_id, ChatSessionType type, std::optional<std::uint64_t> limit,
        std::optional<std::uint64_t> offset) = 0;
    virtual SessionResult<std::uint64_t> count_by_project_id(std::string project_id, ChatSessionType type) = 0;
    // The result has no empty state, unlike get_first_without_message, so an unknown id cannot
    // come back as nullopt.
    virtual SessionResult<ChatSession> get_by_session_id(std::string session_id) = 0;
    // The same on the caller's open transaction.
    virtual std::expected<ChatSession, ChatSessionError> get_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) = 0;
    // Takes a list because a session can belong to several projects. The caller supplies no id or
    // times here; create_with_detail accepts them.
    virtual SessionResult<ChatSession> create(std::vector<std::string> project_ids, ChatSessionType type,
                                              AgentProcessSupport support, std::uint32_t server_history_cache_limit) = 0;
    // Repeating it with an id that exists already succeeds and changes nothing.
    virtual SessionResult<ChatSession> create_with_detail(std::vector<std::string> project_ids, ChatSessionType type,
                                                          AgentProcessSupport support, std::string session_id,
                                                          std::int64_t created_at, std::int64_t updated_at,
                                                          std::uint32_t server_history_cache_limit) = 0;
    virtual SessionResult<void> delete_session(std::string session_id) = 0;
    // No time is passed in, so the caller cannot choose the new value.
    virtual SessionResult<void> update_updated_at_by_session_id(std::string session_id) = 0;
    // There are three outcomes: with r as the awaited result, !r is an error, !*r means no such
    // session, and otherwise **r is the session.
    virtual SessionResult<std::optional<ChatSession>> get_first_without_message(std::string project_id,
                                                                                ChatSessionType type) = 0;
    // The session id comes first. Both arguments are plain strings, so swapping them still
    // compiles.
    virtual SessionResult<void> add_project_to_session(std::string session_id, std::string project_id) = 0;
    virtual SessionResult<void> remove_project_from_session(std::string session_id, std::string project_id) = 0;
    // The source project comes first and the target second, as in link_sessions_to_other_project;
    // the compiler cannot catch a reversed pair.
    virtual SessionResult<void> migrate_sessions_to_other_project(std::string from_project_id,
                                                                  std::string to_project_id) = 0;
    virtual SessionResult<void> link_sessions_to_other_project(std::string from_project_id,
                                                               std::string to_project_id) = 0;
    virtual SessionResult<void> update_session_title_by_session_id(std::string session_id, std::string title) = 0;
    virtual SessionResult<void> update_agent_process_support_by_session_id(std::string session_id,
                                                                           AgentProcessSupport support) = 0;
    // The id is not optional, so this signature has no separate way to say "no worktree".
    virtual SessionResult<void> update_worktree_id_by_session_id(std::string session_id, std::string worktree_id) = 0;
    // A new session for a fork: fresh id, the given title, the default history cache limit.
    virtual SessionResult<ChatSession> create_forked_session(std::vector<std::string> project_ids, ChatSessionType type,
                                                             AgentProcessSupport support, std::string title) = 0;
};

// Being final, it cannot be extended by inheritance; a different behaviour needs its own
// ChatSessionService implementation.
class ChatSessionServiceImpl final : public ChatSessionService {
public:
    // Taking the pointer by value and moving it in avoids a second reference count change. It is
    // stored without a null check, so pass a valid repository.
    explicit ChatSessionServiceImpl(std::shared_ptr<ChatSessionRepository> repository)
        : repository_(std::move(repository)) {}
    SessionResult<std::vector<ChatSession>> get_multi_by_project_id(std::string project_id, ChatSessionType type,
                                                                    std::optional<std::uint64_t> limit) override;
    SessionResult<ChatSessionPage> get_multi_by_project_id_with_pagination(
        std::string project_id, ChatSessionType type, std::optional<std::uint64_t> limit,
        std::optional<std::uint64_t> offset) override;
    SessionResult<std::uint64_t> count_by_project_id(std::string project_id, ChatSessionType type) override;
    SessionResult<ChatSession> get_by_session_id(std::string session_id) override;
    // Not a coroutine: it finishes before returning, so the references need to stay valid only for
    // the call, and the calling thread waits for it.
    std::expected<ChatSession, ChatSessionError> get_by_session_id_in_transaction(
        dal::Connection& tx, const std::string& session_id) override;
    SessionResult<ChatSession> create(std::vector<std::string> project_ids, ChatSessionType type,
                                      AgentProcessSupport support, std::uint32_t server_history_cache_limit) override;
    SessionResult<ChatSession> create_with_detail(std::vector<std::string> project_ids, ChatSessionType type,
                                                  AgentProcessSupport support, std::string session_id,
                                                  std::int64_t created_at, std::int64_t updated_at,
                                                  std::uint32_t server_history_cache_limit) override;
    SessionResult<void> delete_session(std::string session_id) override;
    SessionResult<void> update_updated_at_by_session_id(std::string session_id) override;
    SessionResult<std::optional<ChatSession>> get_first_without_message(std::string project_id,
                                                                        ChatSessionType type) override;
    SessionResult<void> add_project_to_session(std::string session_id, std::string project_id) override;
    SessionResult<void> remove_project_from_session(std::string session_id, std::string project_id) override;
    SessionResult<void> migrate_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    SessionResult<void> link_sessions_to_other_project(std::string from_project_id, std::string to_project_id) override;
    SessionResult<void> update_session_title_by_session_id(std::string session_id, std::string title) override;
    SessionResult<void> update_agent_process_support_by_session_id(std::string session_id,
                                                                   AgentProcessSupport support) override;
    SessionResult<void> update_worktree_id_by_session_id(std::string session_id, std::string worktree_id) override;
    SessionResult<ChatSession> create_forked_session(std::vector<std::string> project_ids, ChatSessionType type,
                                                     AgentProcessSupport support, std::string title) override;

private:
    // Shared ownership keeps the repository alive as long as this service, even after other owners
    // let go. It does not keep the service itself alive during an unfinished operation.
    std::shared_ptr<ChatSessionRepository> repository_;
};

}  // namespace corvo::chat_session
