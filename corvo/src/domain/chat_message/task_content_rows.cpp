/*
 * Stores the content of a message's task in `chat_message_task`, whole when its text is short and
 * cut into pieces when it is long, and puts it together again on reading. Pieces are rows of the
 * same table, whose `message_id` is the owner's id, one more character and the piece's digest; the
 * owner's row then holds the list of them. `write_task_content` keeps list and piece rows in step,
 * `join_task_pieces` turns a list just read back into the text, and `delete_task_pieces` removes
 * the piece rows of messages. Everything runs on the caller's connection, and no transaction is
 * opened here.
 */
#include "domain/chat_message/task_content_rows.hpp"

#include "infrastructure/dal/sqlite_row_view.hpp"
#include "infrastructure/util/text_pieces.hpp"

#include "corvo/base/log.hpp"

#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvo::chat_message {

namespace {

using common::database_error;
using common::RepoResult;
using dal::Statement;

// The list of a pieced row: this line, then one line per piece, the digest part of its name. No
// content written whole starts so: it is a JSON text.
constexpr std::string_view task_pieces_header = "corvo task content pieces 1\n";

constexpr std::string_view task_update_sql =
    "UPDATE chat_message_task SET task_id = ?, content = ?, summary = ? WHERE message_id = ?";
// A piece row keeps its name in `message_id` and leaves `task_id` and `summary` empty, so a query
// over the whole table meets piece rows among the messages' own.
constexpr std::string_view task_piece_insert_sql =
    "INSERT INTO chat_message_task (message_id, task_id, content, summary) VALUES (?, '', ?, '')";
constexpr std::string_view task_piece_delete_sql = "DELETE FROM chat_message_task WHERE message_id = ?";
constexpr std::string_view task_pieces_delete_sql = "DELETE FROM chat_message_task WHERE message_id > ? AND message_id < ?";
// Read from the message_id index alone.
constexpr std::string_view task_piece_names_sql = "SELECT message_id FROM chat_message_task WHERE message_id > ? AND message_id < ?";
constexpr std::string_view task_pieces_sql =
    "SELECT message_id, content FROM chat_message_task WHERE message_id > ? AND message_id < ?";

RepoResult<dal::ExecResult> run_task_statement(dal::Connection& conn, Statement st) { return common::execute(conn, st); }

RepoResult<void> drop_task_pieces(dal::Connection& conn, const std::string& message_id) {
    auto [low, high] = util::piece_range(message_id);
    if (auto done = run_task_statement(conn, {std::string(task_pieces_delete_sql), {std::move(low), std::move(high)}}); !done)
        return std::unexpected(std::move(done.error()));
    return {};
}

// The names left from the last write; the caller compares against them to touch only the pieces
// that changed.
RepoResult<std::set<std::string>> stored_task_piece_names(dal::Connection& conn, const std::string& message_id) {
    auto [low, high] = util::piece_range(message_id);
    std::set<std::string> out;
    auto read = dal::query_each_view(conn, {std::string(task_piece_names_sql), {std::move(low), std::move(high)}},
                                     [&](const dal::RowView& row) {
                                         const auto name = row.column(0);
                                         if (name.type() == dal::RowView::Type::text) out.emplace(name.text());
                                         return true;
                                     });
    if (!read) return std::unexpected(database_error(read.error()));
    return out;
}

}  // namespace

// Updates an existing row and never creates one: for an unknown `message_id` it succeeds without
// storing anything. A text of exactly `task_pieces_from` bytes is already cut.
RepoResult<void> write_task_content(dal::Connection& conn, const std::string& message_id, const TaskContent& content) {
    std::string text = task_content_text(content);
    if (text.size() < task_pieces_from) {
        // The content may have been long before; without this its piece rows would stay behind
        // with no list naming them.
        if (auto dropped = drop_task_pieces(conn, message_id); !dropped) return dropped;
        if (auto done = run_task_statement(conn, {std::string(task_update_sql), {content.task_id, std::move(text), content.summary, message_id}});
            !done)
            return std::unexpected(std::move(done.error()));
        return {};
    }
    // The list, and each distinct piece once.
    util::PieceDigests digests;
    std::string list(task_pieces_header);
    // The views point into `text`, which therefore has to stay unmoved until the inserts are done.
    std::vector<std::pair<std::string, std::string_view>> pieces;
    std::set<std::string, std::less<>> named;
    for (std::string_view piece : util::cut_pieces(text)) {
        std::string name = util::piece_name(digests, message_id, piece);
        // Only the digest goes into the list: for the id "m1" the name is appended from position
        // 3, past the id and its separator.
        list.append(name, message_id.size() + 1);
        list += '\n';
        // A repeated piece is listed each time but stored once: pieces A, B, A give three lines
        // and two rows.
        if (named.insert(name).second) pieces.emplace_back(std::move(name), piece);
    }
    auto updated = run_task_statement(conn, {std::string(task_update_sql), {content.task_id, std::move(list), content.summary, message_id}});
    if (!updated) return std::unexpected(std::move(updated.error()));
    // No row took the list, so piece rows would have no owner.
    if (updated->rows_affected == 0) return {};
    auto stored = stored_task_piece_names(conn, message_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    for (auto& [name, piece] : pieces) {
        // The name carries the digest, so a stored row of that name already holds this piece and
        // is kept. Erasing it leaves in `stored` just the names that the new list no longer uses.
        if (stored->erase(name) > 0) continue;
        if (auto done = run_task_statement(conn, {std::string(task_piece_insert_sql), {std::move(name), std::string(piece)}}); !done)
            return std::unexpected(std::move(done.error()));
    }
    for (const auto& stale : *stored)
        if (auto done = run_task_statement(conn, {std::string(task_piece_delete_sql), {stale}}); !done)
            return std::unexpected(std::move(done.error()));
    return {};
}

// A row without the header is left as it is, so this can be called on any row read. When a listed
// piece is missing, the call logs it and still succeeds, with the list remaining in `row.content`.
RepoResult<void> join_task_pieces(dal::Connection& conn, ChatMessageTaskRow& row) {
    std::string_view list = row.content;
    if (!list.starts_with(task_pieces_header)) return {};
    auto [low, high] = util::piece_range(row.message_id);
    // Length of the id and its separator; what follows in a piece's name is the digest, the key by
    // which the list asks for it.
    const std::size_t owner = row.message_id.size() + 1;
    std::unordered_map<std::string, std::string> pieces;
    auto read = dal::query_each_view(conn, {std::string(task_pieces_sql), {std::move(low), std::move(high)}},
                                     [&](const dal::RowView& r) {
                                         const auto name = r.column(0);
                                         const auto text = r.column(1);
                                         if (name.type() == dal::RowView::Type::text &&
                                             text.type() == dal::RowView::Type::text && name.text().size() > owner)
                                             pieces.emplace(name.text().substr(owner), text.text());
                                         return true;
                                     });
    if (!read) return std::unexpected(database_error(read.error()));
    list.remove_prefix(task_pieces_header.size());
    auto joined = util::join_listed_pieces(list, pieces);
    if (!joined) {
        CORVO_LOG_WARN("[ChatMessage] task content of {} lacks its piece {}", row.message_id, joined.error());
        return {};
    }
    // `list` is a view of `row.content`, so the content may be replaced only after the joining is
    // over.
    row.content = std::move(*joined);
    return {};
}

// Stops at the first failure, with the pieces of the earlier ids already deleted on this
// connection.
RepoResult<void> delete_task_pieces(dal::Connection& conn, const std::vector<std::string>& message_ids) {
    for (const auto& id : message_ids)
        if (auto dropped = drop_task_pieces(conn, id); !dropped) return dropped;
    return {};
}

}  // namespace corvo::chat_message
