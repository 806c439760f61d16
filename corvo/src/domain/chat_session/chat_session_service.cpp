/*
 * Puts a typed service in front of the session repository: enums become the texts stored in the
 * table, and repository errors become `ChatSessionError` values. New sessions are assembled in
 * memory by `new_record`, stored through the repository's `create`, and returned as assembled
 * without being read back. Lookups of one session turn an empty result into NotFound, while
 * changes report success without saying whether a row was hit.
 */
#include "domain/chat_session/chat_session_service.hpp"

#include "corvo/base/trace.hpp"

#include "infrastructure/util/object_id.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <chrono>

namespace corvo::chat_session {

namespace {

// Only the error's text survives the conversion. Code that needs the kind or the database code has
// to look at the repository error first, as `create_with_detail` does.
ChatSessionError system(const RepositoryError& e) { return {ChatSessionError::Kind::System, e.text()}; }

template <class T>
std::expected<T, ChatSessionError> lift(RepoResult<T> r) {
    if (!r) return std::unexpected(system(r.error()));
    // A void result has no value to move out, so the two cases must be separated at compile time.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

// A change whose row count the caller does not need.
std::expected<void, ChatSessionError> lift_done(RepoResult<std::uint64_t> r) {
    // An update or delete that matched no row also ends as success, so callers do not learn from
    // it that a session is missing.
    if (!r) return std::unexpected(system(r.error()));
    return {};
}

// Fills in what all newly created sessions share. The title stays unset, which the repository
// stores as empty text, and `create_with_detail` and `create_forked_session` overwrite fields
// afterwards.
ChatSession new_record(std::vector<std::string> project_ids, ChatSessionType type, AgentProcessSupport support,
                       std::uint32_t limit) {
    ChatSession s;
    s.session_id = util::new_object_id();
    // The first project becomes the session's own one. It has to be read before the list is moved
    // on the next line. With no projects, `project_id` keeps its default.
    if (!project_ids.empty()) s.project_id = project_ids.front();
    s.project_ids = std::move(project_ids);
    s.session_type = std::string(session_type_text(type));
    s.created_at = util::unix_seconds_now();
    s.updated_at = util::unix_seconds_now();
    s.server_history_cache_limit = limit;
    s.agent_process_support = support;
    return s;
}

}  // namespace

// These texts are stored in `session_type` and compared there by the listings, so changing one
// would hide the sessions already saved under the old text.
std::string_view session_type_text(ChatSessionType type) {
    switch (type) {
        case ChatSessionType::side_chat: return "side_chat";
        case ChatSessionType::inline_chat: return "inline_chat";
        case ChatSessionType::background_chat: return "background_chat";
        case ChatSessionType::proactive_chat: return "proactive_chat";
    }
    // Reached only by a value outside the enumerators, which is then treated as a side chat.
    return "side_chat";
}

// The repository's `create` spells out the same mapping for new rows; both have to stay alike, or
// created and updated sessions would hold different texts.
std::string_view agent_process_support_text(AgentProcessSupport support) {
    return support == AgentProcessSupport::v3 ? "v3" : "v2";
}

SessionResult<std::vector<ChatSession>> ChatSessionServiceImpl::get_multi_by_project_id(
    std::string project_id, ChatSessionType type, std::optional<std::uint64_t> limit) {
    base::Span span("get_multi_by_project_id");
    auto r = co_await repository_->get_multi_by_project_id(std::move(project_id), std::string(session_type_text(type)), limit);
    co_return lift(std::move(r));
}

SessionResult<ChatSessionPage> ChatSessionServiceImpl::get_multi_by_project_id_with_pagination(
    std::string project_id, ChatSessionType type, std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
    base::Span span("get_multi_by_project_id_with_pagination");
    auto r = co_await repository_->get_multi_by_project_id_with_pagination(
        std::move(project_id), std::string(session_type_text(type)), limit, offset);
    co_return lift(std::move(r));
}

SessionResult<std::uint64_t> ChatSessionServiceImpl::count_by_project_id(std::string project_id, ChatSessionType type) {
    base::Span span("count_by_project_id");
    auto r = co_await repository_->count_by_project_id(std::move(project_id), std::string(session_type_text(type)));
    co_return lift(std::move(r));
}

SessionResult<ChatSession> ChatSessionServiceImpl::get_by_session_id(std::string session_id) {
    base::Span span("get_by_session_id");
    // The id is passed as a copy because it is still needed as the text of the NotFound error.
    auto r = co_await repository_->get_by_session_id(session_id);
    if (!r) co_return std::unexpected(system(r.error()));
    // The outer result tells whether the query worked, and the inner optional whether the session
    // exists. The two end in different error kinds, System and NotFound.
    if (!*r) co_return std::unexpected(ChatSessionError{ChatSessionError::Kind::NotFound, std::move(session_id)});
    co_return std::move(**r);
}

std::expected<ChatSession, ChatSessionError> ChatSessionServiceImpl::get_by_session_id_in_transaction(
    dal::Connection& tx, const std::string& session_id) {
    // Runs without suspending on the caller's connection, so it also sees changes that transaction
    // has made but not yet committed.
    auto r = repository_->get_by_session_id_in_transaction(tx, session_id);
    if (!r) return std::unexpected(system(r.error()));
    if (!*r) return std::unexpected(ChatSessionError{ChatSessionError::Kind::NotFound, session_id});
    return std::move(**r);
}

SessionResult<ChatSession> ChatSessionServiceImpl::create(std::vector<std::string> project_ids, ChatSessionType type,
                                                          AgentProcessSupport support, std::uint32_t limit) {
    base::Span span("create");
    ChatSession s = new_record(std::move(project_ids), type, support, limit);
    // The record is passed as a copy, since the same record is returned to the caller once it is
    // stored.
    auto r = co_await repository_->create(s);
    if (!r) co_return std::unexpected(system(r.error()));
    co_return s;
}

SessionResult<ChatSession> ChatSessionServiceImpl::create_with_detail(std::vector<std::string> project_ids,
                                                                      ChatSessionType type, AgentProcessSupport support,
                                                                      std::string session_id, std::int64_t created_at,
                                                                      std::int64_t updated_at, std::uint32_t limit) {
    base::Span span("create_with_detail");
    ChatSession s = new_record(std::move(project_ids), type, support, limit);
    // The generated id and the current times from `new_record` are replaced by the caller's, so a
    // session can be recreated under a known identity. Repeating the call with the same id is
    // accepted below.
    s.session_id = std::move(session_id);
    s.created_at = created_at;
    s.updated_at = updated_at;
    auto r = co_await repository_->create(s);
    if (r) co_return s;
    const RepositoryError& e = r.error();
    bool from_database = e.kind == RepositoryError::Kind::database || e.kind == RepositoryError::Kind::disk_full;
    // Without an extended SQLite code there is nothing to tell a duplicate from other failures, so
    // the error is reported as it stands.
    if (!from_database || e.db_extended_code == 0)
        co_return std::unexpected(ChatSessionError{ChatSessionError::Kind::System, "get db source err error: " + e.text()});
    switch (e.db_extended_code) {
        case 1555:
        // Codes 1555 and 2067 are SQLite's primary key and unique violations. The record returned
        // is the one built from the arguments, not the stored row, whose times and title may
        // differ. The stored row is not updated, and since the insert failed first, no links to
        // `project_ids` are added.
        case 2067: co_return s;  // the session exists already
        // 787 is SQLite's foreign key violation, passed on with its plain text and without the
        // prefix used for unexpected codes.
        case 787: co_return std::unexpected(ChatSessionError{ChatSessionError::Kind::System, e.text()});
        default:
            co_return std::unexpected(
                ChatSessionError{ChatSessionError::Kind::System, "down cast to sql err error: " + e.text()});
    }
}

SessionResult<void> ChatSessionServiceImpl::delete_session(std::string session_id) {
    base::Span span("delete");
    co_return lift(co_await repository_->delete_session(std::move(session_id)));
}

SessionResult<void> ChatSessionServiceImpl::update_updated_at_by_session_id(std::string session_id) {
    // An unknown session id is a success here too, because `lift_done` discards the count.
    co_return lift_done(co_await repository_->update_updated_at_by_session_id(std::move(session_id)));
}

SessionResult<std::optional<ChatSession>> ChatSessionServiceImpl::get_first_without_message(std::string project_id,
                                                                                            ChatSessionType type) {
    base::Span span("get_first_without_message");
    // Finding no unused session is a success holding an empty optional, unlike
    // `get_by_session_id`, where absence is an error. The caller can then create a session.
    co_return lift(co_await repository_->get_first_without_message(std::move(project_id),
                                                                   std::string(session_type_text(type))));
}

SessionResult<void> ChatSessionServiceImpl::add_project_to_session(std::string session_id, std::string project_id) {
    base::Span span("add_project_to_session");
    co_return lift(co_await repository_->add_project_to_session(std::move(session_id), std::move(project_id)));
}

SessionResult<void> ChatSessionServiceImpl::remove_project_from_session(std::string session_id, std::string project_id) {
    base::Span span("remove_project_from_session");
    // Removing a link that does not exist succeeds as well.
    co_return lift_done(co_await repository_->remove_project_from_session(std::move(session_id), std::move(project_id)));
}

SessionResult<void> ChatSessionServiceImpl::migrate_sessions_to_other_project(std::string from, std::string to) {
    base::Span span("migrate_sessions_to_other_project");
    // Afterwards the sessions are no longer linked to `from`, whereas
    // `link_sessions_to_other_project` leaves them in both projects.
    co_return lift(co_await repository_->migrate_sessions_to_other_project(std::move(from), std::move(to)));
}

SessionResult<void> ChatSessionServiceImpl::link_sessions_to_other_project(std::string from, std::string to) {
    base::Span span("link_sessions_to_other_project");
    co_return lift(co_await repository_->link_sessions_to_other_project(std::move(from), std::move(to)));
}

SessionResult<void> ChatSessionServiceImpl::update_session_title_by_session_id(std::string session_id, std::string title) {
    co_return lift_done(co_await repository_->update_session_title_by_session_id(std::move(session_id), std::move(title)));
}

SessionResult<void> ChatSessionServiceImpl::update_agent_process_support_by_session_id(std::string session_id,
                                                                                       AgentProcessSupport support) {
    base::Span span("update_agent_process_support_by_session_id");
    co_return lift_done(co_await repository_->update_agent_process_support_by_session_id(
        std::move(session_id), std::string(agent_process_support_text(support))));
}

SessionResult<void> ChatSessionServiceImpl::update_worktree_id_by_session_id(std::string session_id, std::string worktree_id) {
    base::Span span("update_worktree_id_by_session_id");
    co_return lift_done(co_await repository_->update_worktree_id_by_session_id(std::move(session_id), std::move(worktree_id)));
}

SessionResult<ChatSession> ChatSessionServiceImpl::create_forked_session(std::vector<std::string> project_ids,
                                                                         ChatSessionType type,
                                                                         AgentProcessSupport support, std::string title) {
    base::Span span("create_forked_session");
    // Stores only the new session and its project links; no messages or turns are copied by this
    // method. The history limit is the default, not one taken from a source session.
    ChatSession s = new_record(std::move(project_ids), type, support, chat::default_server_history_cache_limit);
    // Set before `create`, so the title is written by the same insert and needs no separate
    // update.
    s.session_title = std::move(title);
    auto r = co_await repository_->create(s);
    if (!r) co_return std::unexpected(system(r.error()));
    co_return s;
}

}  // namespace corvo::chat_session
