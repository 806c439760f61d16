/*
 * Sends the received and deleted history ids in one sync request and logs how it went; the caller
 * gets no result, so a failure shows only as a warning.
 */
#include "domain/history_v2/history_sync.hpp"

#include "corvo/base/log.hpp"

namespace corvo::history_v2 {

boost::asio::awaitable<void> perform_sync_request(http::HTTPClient client,
                                                  std::optional<std::vector<std::string>> received,
                                                  std::optional<std::vector<std::string>> deleted) {
    SyncHistoryRequest request;
    // A list that is not given leaves its field at the request's default.
    if (received) request.received = std::move(*received);
    if (deleted) request.deleted = std::move(*deleted);
    auto reply = co_await sync_history_state(std::move(client), std::move(request));
    if (!reply) {
        base::logger().warn("Failed to perform sync request: {}", http::display_text(reply.error()));
        co_return;
    }
    base::logger().info("[perform_sync_request]sync resp: {}", json::masked_text(*reply));
}

// Ids a and b give Some(["a", "b"]), and an empty list gives Some([]), which keeps it distinct
// from None.
std::string optional_ids_debug(const std::optional<std::vector<std::string>>& ids) {
    if (!ids) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < ids->size(); ++i) {
        if (i) out += ", ";
        out += json::to_json_text((*ids)[i]);
    }
    return out + "])";
}

}  // namespace corvo::history_v2
