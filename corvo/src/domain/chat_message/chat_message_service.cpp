/*
 * Answers the chat message calls by passing them to the repository and turning its results into
 * the service's own error type, mostly under a trace span. Several changes to a single message
 * load it first, because its session id is needed to move that session's updated time afterwards.
 * The combined reads (a page with its answers' turns, a page with count and session, the look-ups
 * of a session list) exist twice: a base version built from separate service calls, and an
 * override that runs the reads inside jobs on database connections, in parallel where that pays.
 * Copying messages into another session, and one of the content updates, put their writes into a
 * single write transaction.
 */
#include "domain/chat_message/chat_message_service.hpp"
#include "infrastructure/util/text_helpers.hpp"
#include "domain/records/chat/chat_message_role.hpp"

#include "corvo/base/log_batch.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "infrastructure/util/object_id.hpp"

#include <algorithm>
#include <unordered_map>

namespace corvo::chat_message {

namespace {

using Error = ChatMessageServiceError;

// Moves a repository result into the service's result type: a failure goes through `Error::from`,
// a value is moved out and not copied, which matters for pages of long messages. The parameter is
// taken by value, so a caller holding a named result has to `std::move` it in.
template <class T>
std::expected<T, Error> lift(RepoResult<T> r) {
    if (!r) return std::unexpected(Error::from(r.error()));
    // A void result has no value to dereference, so this branch must be chosen at compile time; a
    // plain `if` would not compile for `void`.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

// For failures that come with a text but no repository error to convert, such as those of the
// session store or a refused role.
Error system(std::string text) { return {Error::Kind::System, std::move(text)}; }

// The ids of the page's answers, in page order.
std::vector<std::string> answer_ids_of(const Page<ChatMessage>& page) {
    std::vector<std::string> ids;
    for (const auto& m : page.items)
        if (m.role == ChatMessageRole::assistant) ids.push_back(m.message_id);
    return ids;
}

// The answers' turns as listed, or the listing's failure.
void take_listed_turns(PageWithAnswerTurns& out, common::RepoResult<chat_turn::ListedTurns> listed) {
    // A failed turn listing is stored as text inside `out` and not returned, so the caller still
    // gets the page with its messages. `answer_turns` thus has three states: not set (turns were
    // not looked up), set with a value, and set with an error.
    if (listed) {
        out.answer_turns.emplace(std::move(listed->turns));
        out.answer_turn_context_source = std::move(listed->context_source);
    } else {
        out.answer_turns.emplace(std::unexpected(listed.error().text()));
    }
}

}  // namespace

// Fetches a message that has to exist. The repository's answer has two layers, a failed read and
// an empty optional; the second becomes `NotFound` carrying the id. That is why the id is passed
// to `get` as a copy and moved only into the error.
ServiceTask<ChatMessage> ChatMessageServiceImpl::load(std::string message_id) {
    auto found = co_await messages_->get(message_id);
    if (!found) co_return std::unexpected(Error::from(found.error()));
    if (!*found) co_return std::unexpected(Error{Error::Kind::NotFound, std::move(message_id)});
    co_return std::move(**found);
}

// Moves the session's updated time. It is a call of its own after or before the message write, not
// part of that write's transaction, so one can succeed while the other fails.
ServiceTask<void> ChatMessageServiceImpl::touch(std::string session_id) {
    auto done = co_await sessions_->update_updated_at_by_session_id(std::move(session_id));
    if (!done) co_return std::unexpected(system(done.error().display()));
    co_return std::expected<void, Error>{};
}

ServiceTask<Page<ChatMessageRow>> ChatMessageServiceImpl::get_list_by_session_id(std::string session_id, std::uint32_t limit,
                                                                                 std::optional<std::string> cursor) {
    base::Span span("get_list_by_session_id");
    co_return lift(co_await messages_->get_list_by_session_id(std::move(session_id), limit, std::move(cursor)));
}

ServiceTask<Page<std::string>> ChatMessageServiceImpl::get_message_ids_by_session_id(std::string session_id,
                                                                                     std::uint32_t limit,
                                                                                     std::optional<std::string> cursor) {
    base::Span span("get_message_ids_by_session_id");
    co_return lift(co_await messages_->get_message_ids_by_session_id(std::move(session_id), limit, std::move(cursor)));
}

ServiceTask<Page<ChatMessage>> ChatMessageServiceImpl::get_multi_by_session_id(std::string session_id, std::uint32_t limit,
                                                                               std::optional<std::string> cursor) {
    base::Span span("get_multi_by_session_id");
    co_return lift(co_await messages_->get_multi_by_session_id(std::move(session_id), limit, std::move(cursor)));
}

// The base version reads the page alone and leaves `answer_turns` unset, which tells the caller
// that the turns were not looked up, as opposed to looked up and empty.
ServiceTask<PageWithAnswerTurns> ChatMessageService::get_multi_by_session_id_with_answer_turns(
    std::string session_id, std::uint32_t limit, std::optional<std::string> cursor) {
    auto page = co_await get_multi_by_session_id(std::move(session_id), limit, std::move(cursor));
    if (!page) co_return std::unexpected(std::move(page.error()));
    co_return PageWithAnswerTurns{std::move(*page), std::nullopt, {}};
}

// Reads page and turns one after the other on the same connection, so the turns are asked for
// exactly the answers that ended up in the page. A failed page read fails the whole call, while a
// failed turn listing is kept inside the result.
common::RepoResult<PageWithAnswerTurns> ChatMessageServiceImpl::page_with_answer_turns(
    dal::Connection& conn, const std::string& session_id, std::uint32_t limit, const std::optional<std::string>& cursor) {
    auto page = messages_->get_multi_by_session_id_in_transaction(conn, session_id, limit, cursor);
    if (!page) return std::unexpected(std::move(page.error()));
    PageWithAnswerTurns out{std::move(*page), std::nullopt, {}};
    const auto answer_ids = answer_ids_of(out.page);
    // A page without answers needs no query. The value is still set, to an empty listing, because
    // leaving it unset would mean that the turns were not looked up.
    if (answer_ids.empty())
        out.answer_turns.emplace();
    else
        take_listed_turns(out, turns_->list_with_context_sources_in_transaction(conn, answer_ids));
    return out;
}

ServiceTask<PageWithAnswerTurns> ChatMessageServiceImpl::get_multi_by_session_id_with_answer_turns(
    std::string session_id, std::uint32_t limit, std::optional<std::string> cursor) {
    // A limit of 0 asks for all messages, so it has no upper bound and is treated like a limit
    // that is too large: both take the base version, which returns the page without turns.
    if (limit == 0 || limit > most_messages_read_with_turns)
        co_return co_await ChatMessageService::get_multi_by_session_id_with_answer_turns(std::move(session_id), limit,
                                                                                         std::move(cursor));
    base::Span span("get_multi_by_session_id");
    // The job holds references to `session_id` and `cursor`. Both are parameters kept in this
    // coroutine's frame, which stays alive while the `co_await` below waits for the job; the job
    // must not be handed to something that outlives that wait.
    std::function<RepoResult<PageWithAnswerTurns>(dal::Connection&)> job =
        [this, &session_id, limit, &cursor](dal::Connection& conn) {
            return page_with_answer_turns(conn, session_id, limit, cursor);
        };
    co_return lift(co_await common::on_read_connection<PageWithAnswerTurns>(db_, std::move(job)));
}

// The base version starts three independent service calls and waits for them together. The calls
// report failures in their results and not by throwing, so a failed count does not take the page
// or the session with it; an exception from one of them would cancel the others.
boost::asio::awaitable<PageCountAndSession> ChatMessageService::get_page_with_count_and_session(
    std::string session_id, std::uint32_t limit, std::optional<std::string> cursor,
    std::shared_ptr<chat_session::ChatSessionService> sessions) {
    using namespace boost::asio::experimental::awaitable_operators;
    // `session_id` is copied into the first two calls and moved only into the last one, so the
    // order of these three lines matters.
    auto page_call = get_multi_by_session_id_with_answer_turns(session_id, limit, std::move(cursor));
    auto count_call = get_non_archived_user_messages_count_by_session_id(session_id);
    auto session_call = sessions->get_by_session_id(std::move(session_id));
    auto [page, count, session] =
        co_await (std::move(page_call) && std::move(count_call) && std::move(session_call));
    co_return PageCountAndSession{std::move(page), std::move(count), std::move(session)};
}

boost::asio::awaitable<PageCountAndSession> ChatMessageServiceImpl::get_page_with_count_and_session(
    std::string session_id, std::uint32_t limit, std::optional<std::string> cursor,
    std::shared_ptr<chat_session::ChatSessionService> sessions) {
    // The same bound as for the page with turns: an unbounded or too large page goes to the base
    // version, whose page call then also returns without turns.
    if (limit == 0 || limit > most_messages_read_with_turns)
        co_return co_await ChatMessageService::get_page_with_count_and_session(std::move(session_id), limit,
                                                                               std::move(cursor), std::move(sessions));
    base::Span span("get_multi_by_session_id");
    // Three reads at once, each on a connection of its own: the page; the ids of the page's answers
    // and their turns; the count and the session. Turns listed for other ids than the answers of
    // the page read (a row left out of the page, a write between the reads) are listed again.
    std::optional<RepoResult<Page<ChatMessage>>> page;
    // This and the optionals around it are the output slots of the parallel parts. Each part fills
    // its own slots and touches no other part's, so they need no lock. A slot still empty after
    // the wait means that its part never ran, or, for `listed`, that there were no ids to list
    // turns for.
    std::optional<RepoResult<std::vector<std::string>>> listed_ids;
    std::optional<common::RepoResult<chat_turn::ListedTurns>> listed;
    std::optional<RepoResult<std::uint64_t>> count;
    std::optional<std::expected<chat_session::ChatSession, chat_session::ChatSessionError>> session;
    // Part 0 reads the page, part 2 the count and then the session, and part 1, the final branch,
    // the answer ids and then their turns. Everything is captured by reference, which holds
    // because the coroutine waits for all parts before it uses or drops the locals.
    common::PartJob<bool> reads = [&](dal::Connection& conn, std::size_t part) -> RepoResult<bool> {
        // A part's lines (the turn listing logs three) go out in one write when it ends.
        base::LogBatch lines;
        if (part == 0) {
            page.emplace(messages_->get_multi_by_session_id_in_transaction(conn, session_id, limit, cursor));
        } else if (part == 2) {
            count.emplace(messages_->get_non_archived_user_messages_count_by_session_id_in_transaction(conn, session_id));
            session.emplace(sessions->get_by_session_id_in_transaction(conn, session_id));
        } else {
            // Part 1 cannot see the page that part 0 is still reading, so it finds the page's
            // answer ids by itself with the same session, limit and cursor. The result is a guess
            // that is checked against the real page further down.
            listed_ids.emplace(messages_->get_page_answer_ids_in_transaction(conn, session_id, limit, cursor));
            if (*listed_ids && !(*listed_ids)->empty())
                listed.emplace(turns_->list_with_context_sources_in_transaction(conn, **listed_ids));
        }
        // The part reports success even when one of its reads failed, since that failure already
        // sits in its slot. An error in `ran` therefore speaks of the connection or the
        // transaction, not of a query.
        return true;
    };
    auto ran = co_await common::on_read_connections<bool>(db_, 3, std::move(reads));
    // A read that found no connection, or whose transaction did not begin, fails as its own read would.
    auto counted = [&]() -> std::expected<std::uint64_t, Error> {
        // Moves the value out of the slot, so `counted` may run once per call; the same goes for
        // `found`. `ran.error()` is read only when the slot is empty, that is when the part did
        // not run and `ran` holds the reason.
        if (count) return lift(std::move(*count));
        return std::unexpected(Error::from(ran.error()));
    };
    auto found = [&]() -> std::expected<chat_session::ChatSession, chat_session::ChatSessionError> {
        if (session) return std::move(*session);
        return std::unexpected(
            chat_session::ChatSessionError{chat_session::ChatSessionError::Kind::System, ran.error().text()});
    };
    // Two different failures: here the page's part never ran, in the next line it ran and its
    // query failed. In both cases the count and the session are still returned with their own
    // results.
    if (!page) co_return PageCountAndSession{std::unexpected(Error::from(ran.error())), counted(), found()};
    if (!*page) co_return PageCountAndSession{std::unexpected(Error::from(page->error())), counted(), found()};

    PageWithAnswerTurns out{std::move(**page), std::nullopt, {}};
    const auto answer_ids = answer_ids_of(out.page);
    if (answer_ids.empty()) {
        out.answer_turns.emplace();
    } else {
        // Compares ids and their order. Say the session's rows hold answers a1, a2 and a3, but a2
        // has no content row and was left out of the page: part 1 listed a1, a2, a3, the page
        // gives a1, a3, so the lists differ and the turns are read again for a1, a3. Turns for the
        // wrong ids would not line up with the page's answers.
        if (!listed_ids || !*listed_ids || **listed_ids != answer_ids) {
            std::function<RepoResult<chat_turn::ListedTurns>(dal::Connection&)> again = [&](dal::Connection& conn) {
                return turns_->list_with_context_sources_in_transaction(conn, answer_ids);
            };
            listed.emplace(co_await common::on_read_connection<chat_turn::ListedTurns>(db_, std::move(again)));
        }
        // `listed` is set on both ways here. Either it was just read again, or the ids matched the
        // non-empty `answer_ids`, in which case part 1 had ids and listed their turns.
        take_listed_turns(out, std::move(*listed));
    }
    co_return PageCountAndSession{std::move(out), counted(), found()};
}

ServiceTask<std::vector<ChatMessage>> ChatMessageServiceImpl::get_multi_by_message_ids(std::vector<std::string> ids) {
    base::Span span("get_multi_by_message_ids");
    co_return lift(co_await messages_->get_multi_by_message_ids(std::move(ids)));
}

ServiceTask<std::optional<ChatMessage>> ChatMessageServiceImpl::get(std::string message_id) {
    base::Span span("get");
    co_return lift(co_await messages_->get(std::move(message_id)));
}

// Builds the message with `revertible` on unless the caller says otherwise, and lets the
// repository choose the index. `session_id` is copied into the message because the touch below
// needs it again.
ServiceTask<ChatMessage> ChatMessageServiceImpl::create_with_auto_index(std::string session_id, ChatMessageContent content,
                                                                        ChatMessageRole role, ChatMessageType message_type,
                                                                        std::optional<std::string> reply_to_message_id,
                                                                        std::optional<std::string> message_id,
                                                                        bool touch_session, std::optional<bool> revertible) {
    base::Span span("create_with_auto_index");
    ChatMessage m = ChatMessage::make(session_id, std::move(content), role, message_type, std::move(reply_to_message_id));
    // An id given by the caller replaces the one in the message just made, so it has to be set
    // before the message is stored.
    if (message_id) m.message_id = std::move(*message_id);
    m.revertible = revertible.value_or(true);
    auto created = co_await messages_->create_with_auto_index(std::move(m));
    if (!created) co_return std::unexpected(Error::from(created.error()));
    // The message is already stored at this point. If the touch fails, the caller gets an error
    // although the message exists, so repeating the call would add a second one, or meet the same
    // `message_id` if one was given.
    if (touch_session) {
        auto touched = co_await touch(session_id);
        if (!touched) co_return std::unexpected(std::move(touched.error()));
    }
    co_return std::move(*created);
}

ServiceTask<void> ChatMessageServiceImpl::delete_message(std::string message_id) {
    base::Span span("delete");
    // Loaded before the delete for two reasons: an unknown id is reported as `NotFound`, and the
    // session id must be known before the row is gone.
    auto m = co_await load(message_id);
    if (!m) co_return std::unexpected(std::move(m.error()));
    auto done = co_await messages_->delete_message(std::move(message_id));
    if (!done) co_return std::unexpected(Error::from(done.error()));
    auto touched = co_await touch(m->session_id);
    co_return touched;
}

// Deletes without loading the messages, so unknown ids are not reported here and no session's
// updated time is moved by this method.
ServiceTask<void> ChatMessageServiceImpl::delete_by_message_ids(std::vector<std::string> ids) {
    co_return lift(co_await messages_->delete_by_message_ids(std::move(ids)));
}

ServiceTask<void> ChatMessageServiceImpl::update_content_by_message_id(std::string message_id, ChatMessageContent content) {
    auto m = co_await load(message_id);
    if (!m) co_return std::unexpected(std::move(m.error()));
    auto done = co_await messages_->update_content(std::move(message_id), std::move(content));
    if (!done) co_return std::unexpected(Error::from(done.error()));
    auto touched = co_await touch(m->session_id);
    co_return touched;
}

// Takes the session id from the caller and so saves the load that `update_content_by_message_id`
// makes. Content and session time are written in one transaction, so either both change or neither
// does. A failure is reported as `System` with the error's text, whatever its cause.
ServiceTask<void> ChatMessageServiceImpl::update_content_in_transaction(std::string message_id, std::string session_id,
                                                                        ChatMessageContent content) {
    // The job owns what it works on: copies of the shared pointers and the moved-in values. It
    // does not depend on `this` or on the parameters of this coroutine.
    std::function<RepoResult<void>(dal::Connection&)> job =
        [messages = messages_, sessions = session_repository_, message_id = std::move(message_id),
         session_id = std::move(session_id), content = std::move(content)](dal::Connection& tx) -> RepoResult<void> {
        if (auto ok = messages->update_content_in_transaction(tx, message_id, content); !ok) return ok;
        return sessions->update_updated_at_by_session_id_in_transaction(tx, session_id);
    };
    auto done = co_await common::in_write_transaction<void>(db_, std::move(job));
    if (!done) co_return std::unexpected(system(done.error().text()));
    co_return std::expected<void, Error>{};
}

ServiceTask<std::optional<ChatMessage>> ChatMessageServiceImpl::get_first_user_message_by_session_id(std::string session_id) {
    base::Span span("get_first_user_message_by_session_id");
    co_return lift(co_await messages_->get_first_user_message_by_session_id(std::move(session_id)));
}

ServiceTask<std::vector<std::string>> ChatMessageServiceImpl::get_all_user_msg_id_by_sid(std::string session_id) {
    base::Span span("get_all_user_msg_id_by_sid");
    co_return lift(co_await messages_->get_all_user_msg_id_by_sid(std::move(session_id)));
}

ServiceTask<void> ChatMessageServiceImpl::update_task_summary(std::string message_id, std::string summary) {
    base::Span span("update_task_summary");
    co_return lift(co_await messages_->update_task_summary(std::move(message_id), std::move(summary)));
}

// Archives from the given message on: its own `message_index` is the start passed to the
// repository. A message that is not the user's is refused before anything is written.
ServiceTask<void> ChatMessageServiceImpl::archive_message_after_or_including_specific_message(std::string message_id) {
    base::Span span("archive_message_after_or_including_specific_message");
    auto m = co_await load(std::move(message_id));
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (m->role != ChatMessageRole::user) co_return std::unexpected(system("Only user message can be archived"));
    auto done = co_await messages_->archive_messages_from_index(m->session_id, m->message_index);
    if (!done) co_return std::unexpected(Error::from(done.error()));
    auto touched = co_await touch(m->session_id);
    co_return touched;
}

ServiceTask<void> ChatMessageServiceImpl::set_not_revertible_for_outdated_messages(
    std::string message_id, std::vector<std::string> session_ids, std::vector<std::string> excluded_session_ids) {
    base::Span span("set_not_revertible_for_outdated_messages");
    // Only the row's role and session are needed: a long message's content is not read.
    auto found = co_await messages_->get_row(message_id);
    if (!found) co_return std::unexpected(Error::from(found.error()));
    if (!*found) co_return std::unexpected(Error{Error::Kind::NotFound, std::move(message_id)});
    // The row keeps its role as text, so it is parsed here; a text that names no known role ends
    // the call with an error and not with a default role.
    auto role = chat::parse_chat_message_role((*found)->message_role);
    if (!role) co_return std::unexpected(Error::from(common::system_error(role.error(), 0)));
    if (*role != ChatMessageRole::user)
        co_return std::unexpected(system("Only user message can be setting revertible target"));
    const std::string session_id = (*found)->session_id;
    // The touch comes first, so if it fails the flags are left as they are. If the flag update
    // fails afterwards, the session's updated time has already moved.
    auto touched = co_await touch(session_id);
    if (!touched) co_return touched;
    auto done = co_await messages_->set_not_revertible_by_session_ids(std::move(message_id), session_id,
                                                                      std::move(session_ids),
                                                                      std::move(excluded_session_ids));
    co_return lift(std::move(done));
}

ServiceTask<std::vector<std::pair<std::string, std::int64_t>>>
ChatMessageServiceImpl::get_all_user_messages_without_content_by_session_id(std::string session_id, std::uint64_t limit) {
    base::Span span("get_all_user_messages_without_content_by_session_id");
    co_return lift(co_await messages_->get_all_user_messages_without_content_by_session_id(std::move(session_id), limit));
}

ServiceTask<std::vector<std::string>> ChatMessageServiceImpl::get_message_ids_gte_message_index(std::string session_id,
                                                                                                std::uint32_t index) {
    base::Span span("get_message_ids_gte_message_index");
    co_return lift(co_await messages_->get_message_ids_gte_message_index(std::move(session_id), index));
}

ServiceTask<std::optional<ChatMessage>> ChatMessageServiceImpl::get_latest_assistant_message_by_session_id(
    std::string session_id) {
    co_return lift(co_await messages_->get_latest_assistant_message_by_session_id(std::move(session_id)));
}

ServiceTask<std::uint64_t> ChatMessageServiceImpl::get_non_archived_user_messages_count_by_session_id(std::string session_id) {
    base::Span span("get_non_archived_user_messages_count_by_session_id");
    co_return lift(co_await messages_->get_non_archived_user_messages_count_by_session_id(std::move(session_id)));
}

// Copies messages with their history rows and turns into another session under new ids. All new
// ids are drawn before the transaction starts, and the map from old to new id then rewrites every
// reference between the copies.
ServiceTask<void> ChatMessageServiceImpl::batch_copy_to_session(std::vector<ChatMessage> messages,
                                                                std::string new_session_id) {
    base::Span span("batch_copy_to_session");
    span.record("new_session_id", new_session_id);
    span.record("source_count", std::to_string(messages.size()));
    auto now = util::unix_seconds_now();
    std::vector<std::string> source_ids;
    std::unordered_map<std::string, std::string> id_map;
    source_ids.reserve(messages.size());
    // The map has to be complete before the first copy is made, because a message may reply to one
    // that stands later in the list.
    for (const auto& m : messages) {
        source_ids.push_back(m.message_id);
        id_map.emplace(m.message_id, util::new_object_id());
    }
    std::vector<ChatMessage> copies;
    std::vector<std::string> assistant_ids;
    copies.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const ChatMessage& source = messages[i];
        ChatMessage copy = source;
        copy.session_id = new_session_id;
        copy.message_id = id_map.at(source.message_id);
        // Cleared first and set again only if the target is copied too. A reply to a message
        // outside the list thus ends up with no target, and does not point into the source
        // session.
        copy.reply_to_message_id.reset();
        if (source.reply_to_message_id)
            if (auto it = id_map.find(*source.reply_to_message_id); it != id_map.end()) copy.reply_to_message_id = it->second;
        copy.created_at = now;
        copy.updated_at = now;
        // The index is the position in the input, not the source's index: sources with indexes 4,
        // 7 and 9 become 0, 1 and 2. The caller's order of `messages` therefore decides the order
        // in the new session.
        copy.message_index = static_cast<std::uint32_t>(i);
        copy.revertible = false;
        copies.push_back(std::move(copy));
        // Keeps the source's id, not the copy's, since the turns are looked up by the answer they
        // belong to in the old session.
        if (source.role == ChatMessageRole::assistant) assistant_ids.push_back(source.message_id);
    }
    // Messages go in first, then history rows, then turns, all on the same transaction; the first
    // failure returns from the job, so a partly filled session is not left behind. Rows are read
    // by their source ids and rewritten in memory, leaving the originals unchanged.
    std::function<RepoResult<void>(dal::Connection&)> job =
        [messages = messages_, history = history_, turns = turns_, copies = std::move(copies),
         source_ids = std::move(source_ids), assistant_ids = std::move(assistant_ids), id_map = std::move(id_map),
         target = new_session_id](dal::Connection& tx) -> RepoResult<void> {
        if (auto ok = messages->batch_create_in_transaction(tx, copies); !ok) return ok;
        auto records = history->get_rows_by_message_ids_in_transaction(tx, source_ids);
        if (!records) return std::unexpected(std::move(records.error()));
        for (auto& record : *records) {
            auto mapped = id_map.find(record.message_id);
            if (mapped == id_map.end()) continue;
            record.history_v2_id = util::new_object_id();
            record.session_id = target;
            record.message_id = mapped->second;
            if (auto ok = history->insert_row_in_transaction(tx, record); !ok) return ok;
        }
        auto listed = turns->list_by_response_message_ids_in_transaction(tx, assistant_ids);
        if (!listed) return std::unexpected(std::move(listed.error()));
        for (auto& turn : *listed) {
            // An answer may have no turn; its entry in the listing is then empty and nothing is
            // copied for it.
            if (!turn) continue;
            auto mapped = id_map.find(turn->response_message_id);
            if (mapped == id_map.end()) continue;
            chat_turn::ChatTurnEntity copy = std::move(*turn);
            copy.turn_id = util::new_object_id();
            copy.session_id = target;
            copy.response_message_id = mapped->second;
            // Unlike for the messages, a reply target that was not copied is not cleared here: the
            // turn keeps the id it had.
            if (auto reply = id_map.find(copy.reply_to_message_id); reply != id_map.end())
                copy.reply_to_message_id = reply->second;
            if (auto ok = turns->create_chat_turn_in_transaction(tx, copy); !ok) return ok;
        }
        return {};
    };
    auto done = co_await common::in_write_transaction<void>(db_, std::move(job));
    // Runs after the transaction has ended and before its result is looked at, so it happens on
    // failure as well. Without it, session lists read earlier could still be served after the
    // copies are in.
    note_message_writes();
    co_return lift(std::move(done));
}

// The base version asks for one session after another, with up to four calls for each, and gives
// the results in the order of `session_ids`. Failures stay within the field they belong to, so one
// bad look-up spoils neither the other fields nor the other sessions.
boost::asio::awaitable<std::vector<SessionListLookups>> ChatMessageService::get_session_list_lookups(
    std::vector<std::string> session_ids, std::shared_ptr<chat_turn::ChatTurnService> turns) {
    std::vector<SessionListLookups> out;
    out.reserve(session_ids.size());
    for (auto& id : session_ids) {
        SessionListLookups& l = out.emplace_back();
        l.first_user_message = co_await get_first_user_message_by_session_id(id);
        l.first_turn = co_await turns->get_first_turn_by_session_id(id);
        auto latest = co_await get_latest_assistant_message_by_session_id(id);
        // Three outcomes: a failed read is stored as the id's error, a found answer gives its id
        // and leads to the turn look-up, and a session without an answer leaves both fields at
        // their defaults.
        if (!latest) {
            l.latest_answer_id = std::unexpected(std::move(latest.error()));
        } else if (*latest) {
            l.latest_answer_id = (*latest)->message_id;
            l.latest_answer_turn = co_await turns->get_by_response_message_id((*latest)->message_id);
        }
    }
    co_return out;
}

// The same look-ups for one session, made in sequence on the given connection. `turn_text` reduces
// a turn failure to its text, the error form these fields hold.
SessionListLookups ChatMessageServiceImpl::session_list_lookups(dal::Connection& conn, const std::string& session_id) {
    auto turn_text = [](common::RepoResult<std::optional<chat_turn::ChatTurnEntity>> r)
        -> std::expected<std::optional<chat_turn::ChatTurnEntity>, std::string> {
        if (!r) return std::unexpected(r.error().text());
        return std::move(*r);
    };
    SessionListLookups l;
    l.first_user_message = lift(messages_->get_first_user_message_by_session_id_in_transaction(conn, session_id));
    l.first_turn = turn_text(turns_->get_first_turn_by_session_id_in_transaction(conn, session_id));
    auto latest = messages_->get_latest_assistant_message_by_session_id_in_transaction(conn, session_id);
    if (!latest) {
        l.latest_answer_id = std::unexpected(Error::from(latest.error()));
    } else if (*latest) {
        l.latest_answer_id = (*latest)->message_id;
        l.latest_answer_turn = turn_text(turns_->get_by_response_message_id_in_transaction(conn, (*latest)->message_id));
    }
    return l;
}

// Spreads the sessions over several readers and leaves the turn service parameter unused, since
// the turns are read through `turns_` on the reader's own connection.
boost::asio::awaitable<std::vector<SessionListLookups>> ChatMessageServiceImpl::get_session_list_lookups(
    std::vector<std::string> session_ids, std::shared_ptr<chat_turn::ChatTurnService>) {
    base::Span span("get_session_list_lookups");
    const std::size_t n = session_ids.size();
    // Sized up front, so that each reader can write its own elements while the others run; growing
    // the vector during the reads would move elements under them.
    std::vector<SessionListLookups> out(n);
    if (n == 0) co_return out;
    // At least one reader, so a short list works and the division below never has a zero divisor,
    // and at most `most_session_list_readers`.
    const std::size_t readers = std::clamp<std::size_t>(n / session_list_lookups_per_reader, 1, most_session_list_readers);
    // Rounds up so that no session is left over: 10 sessions and 3 readers give (10 + 2) / 3 = 4
    // each, that is 0 to 3, 4 to 7 and 8 to 9. The `std::min` in the loop cuts the last range at
    // `n`.
    const std::size_t per_reader = (n + readers - 1) / readers;
    common::PartJob<bool> reads = [&](dal::Connection& conn, std::size_t part) -> RepoResult<bool> {
        for (std::size_t i = part * per_reader; i < std::min(n, (part + 1) * per_reader); ++i)
            out[i] = session_list_lookups(conn, session_ids[i]);
        return true;
    };
    auto ran = co_await common::on_read_connections<bool>(db_, readers, std::move(reads));
    // Query failures are already in `out`, since the parts return true. The loop below covers all
    // sessions, including those that another reader had finished.
    if (!ran) {
        // No connection, or a read transaction that did not begin: every look-up fails with it.
        for (auto& l : out) {
            l.first_user_message = std::unexpected(Error::from(ran.error()));
            l.first_turn = std::unexpected(ran.error().text());
            l.latest_answer_id = std::unexpected(Error::from(ran.error()));
        }
    }
    co_return out;
}

}  // namespace corvo::chat_message
