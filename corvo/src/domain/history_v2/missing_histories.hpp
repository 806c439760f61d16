#pragma once
// The histories the agent server reports missing: its own records known locally, then the client's
// records in the server's form, all with their texts brand-masked before they are sent.

#include "domain/history_v2/history_v2_service.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include "corvo/base/status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::history_v2 {

// The server form of a client record ("client" history source, its own id on both sides).
adapter::ServerHistory to_client_server_history(const HistoryV2Entity& record);

// The stored server records of `history_ids`, then the client records of the ids without one
// (taken from `local_records` when given, else read), converted.
boost::asio::awaitable<std::expected<std::vector<adapter::ServerHistory>, base::Status>>
get_server_histories_from_missing_ids(std::optional<std::vector<HistoryV2Entity>> local_records,
                                      HistoryV2Service& service, std::vector<std::string> history_ids);

// The same records in the same order, `messages`, `summary` and `item_summary` masked when masking
// is on for `config_name`.
boost::asio::awaitable<std::vector<adapter::ServerHistory>> join_server_history_conversions(
    std::vector<adapter::ServerHistory> histories, branding::MbConfigSource& source, std::string config_name);

}  // namespace corvo::history_v2
