#pragma once
// The content rows of task messages (table `chat_message_task`). A long content is kept in pieces,
// so that a task whose list of messages grows with every step writes what changed rather than the
// whole list again: rows of the same table, one per distinct piece of the content's text, named by
// the message and the piece (`util::piece_name`), beside the message's own row, which then holds the
// list of its pieces. A shorter content is written whole, and a row written whole (by any version)
// is read as before.

#include "domain/chat_message/chat_message.hpp"
#include "domain/common/transaction.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace corvo::chat_message {

// Contents this long or longer are kept in pieces.
inline constexpr std::size_t task_pieces_from = 16 * 1024;

// Replaces the task id, content and summary of the message's row, on the caller's transaction; a
// message without a row is left without one.
common::RepoResult<void> write_task_content(dal::Connection& conn, const std::string& message_id,
                                            const TaskContent& content);
// A row read from the table as it would have been written whole: one that lists pieces gets their
// text. A listed piece that is missing is logged and leaves the list as the content, which then does
// not read as JSON.
common::RepoResult<void> join_task_pieces(dal::Connection& conn, ChatMessageTaskRow& row);
// Deletes the pieces of the messages (their own rows are left).
common::RepoResult<void> delete_task_pieces(dal::Connection& conn, const std::vector<std::string>& message_ids);

}  // namespace corvo::chat_message
