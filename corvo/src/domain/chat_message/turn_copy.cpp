/*
 * Clones conversation turns for a session fork on the caller's open transaction. It first reads
 * the matching turns into a map keyed by response message id, then walks the caller's id list to
 * build the copies in that order, and inserts them together.
 */
#include "domain/chat_message/turn_copy.hpp"

#include "infrastructure/dal/model/entities.hpp"
#include "infrastructure/util/object_id.hpp"

namespace corvo::chat_message {

namespace model = dal::model;

common::RepoResult<void> copy_turns_in_transaction(dal::Connection& tx, const std::vector<std::string>& response_message_ids,
                                                   const std::unordered_map<std::string, std::string>& id_map,
                                                   const std::string& new_session_id) {
    std::unordered_map<std::string, model::ChatTurn> by_response;
    auto done = common::query_in_slices(
        tx, "SELECT " + model::select_list(model::columns<model::ChatTurn>()) + " FROM chat_turn WHERE response_message_id IN ",
        "", {}, response_message_ids, [&](const dal::Row& row) -> common::RepoResult<void> {
            auto turn = model::from_row<model::ChatTurn>(row);
            if (!turn) return std::unexpected(common::database_error(turn.error()));
            // The key is copied out first, because the turn that holds it is moved from on the
            // next line.
            std::string key = turn->response_message_id;
            by_response.insert_or_assign(std::move(key), std::move(*turn));
            return {};
        });
    if (!done) return done;
    std::vector<std::vector<dal::SqlValue>> rows;
    for (const auto& id : response_message_ids) {
        auto turn = by_response.find(id);
        auto mapped = id_map.find(id);
        // An id without a turn, or without a counterpart in `id_map`, is skipped and is no error.
        if (turn == by_response.end() || mapped == id_map.end()) continue;
        model::ChatTurn copy = turn->second;
        copy.turn_id = util::new_object_id();
        copy.session_id = new_session_id;
        copy.response_message_id = mapped->second;
        if (auto reply = id_map.find(copy.reply_to_message_id); reply != id_map.end()) copy.reply_to_message_id = reply->second;
        rows.push_back(common::values_without_id(copy));
    }
    // The id column is left out of both columns and values, so the two lists stay aligned.
    return common::insert_rows(tx, model::ChatTurn::table, common::columns_without_id<model::ChatTurn>(), std::move(rows));
}

}  // namespace corvo::chat_message
