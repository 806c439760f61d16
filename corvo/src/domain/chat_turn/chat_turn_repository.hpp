#pragma once
// Chat turn records: the part start-up needs.

#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvo::chat_turn {

enum class ChatTurnStatus { in_progress, completed, failed, canceled, paused, queuing };
BOOST_DESCRIBE_ENUM(ChatTurnStatus, in_progress, completed, failed, canceled, paused, queuing)
std::string_view status_text(ChatTurnStatus status);

class ChatTurnRepository {
public:
    virtual ~ChatTurnRepository() = default;
    // Sets the newest `limit` live turns in one of `statuses` to `new_status`; returns how many
    // changed. Turns updated at or after `not_since` (Unix seconds) are left alone, so turns of
    // the running process are never touched.
    virtual boost::asio::awaitable<dal::SqlResult<std::uint64_t>> update_stale_turn_status(
        std::vector<ChatTurnStatus> statuses, ChatTurnStatus new_status, std::uint64_t limit,
        std::int64_t not_since) = 0;
};

// Over table `chat_turn` of the agent database.
class ChatTurnRepositoryImpl final : public ChatTurnRepository {
public:
    explicit ChatTurnRepositoryImpl(dal::AgentDbConnection db) : db_(std::move(db)) {}
    boost::asio::awaitable<dal::SqlResult<std::uint64_t>> update_stale_turn_status(
        std::vector<ChatTurnStatus> statuses, ChatTurnStatus new_status, std::uint64_t limit,
        std::int64_t not_since) override;

private:
    dal::AgentDbConnection db_;
};

}  // namespace corvo::chat_turn
