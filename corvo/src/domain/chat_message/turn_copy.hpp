#pragma once
// Copies the turns answered by some messages into another session, on an open transaction.
// The turn repository's operations do not join a caller's transaction, so a fork copies the turn
// rows here, inside its own.

#include "domain/common/transaction.hpp"

#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::chat_message {

// Each turn whose response message is among `response_message_ids` is copied with a new turn id,
// the target session, the mapped response id, and the mapped reply-to id when it is mapped (its
// own otherwise); the other columns unchanged. Turns are copied in the order of the ids.
common::RepoResult<void> copy_turns_in_transaction(dal::Connection& tx, const std::vector<std::string>& response_message_ids,
                                                   const std::unordered_map<std::string, std::string>& id_map,
                                                   const std::string& new_session_id);

}  // namespace corvo::chat_message
