#pragma once
// Telling the agent server which history ids the client has received and deleted.

#include "domain/records/adapter/server_history.hpp"
#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::history_v2 {

struct SyncHistoryRequest {
    std::vector<std::string> received;
    std::vector<std::string> deleted;
    std::vector<adapter::ServerHistory> missing;
};
CORVO_JSON_RECORD(SyncHistoryRequest, (), (received, deleted, missing))

inline constexpr http::Endpoint<SyncHistoryRequest, boost::json::value> sync_history_state{
    "perform_sync_request", "POST", "api/agent/v3/sync_history_state"};

// Posts the request (absent lists as empty ones); the reply is logged, a failure logged as a warning.
boost::asio::awaitable<void> perform_sync_request(http::HTTPClient client, std::optional<std::vector<std::string>> received,
                                                  std::optional<std::vector<std::string>> deleted);

// "None", or "Some([\"a\", \"b\"])".
std::string optional_ids_debug(const std::optional<std::vector<std::string>>& ids);

}  // namespace corvo::history_v2

CORVO_JSON_RECORD_EXTERN(corvo::history_v2::SyncHistoryRequest);
