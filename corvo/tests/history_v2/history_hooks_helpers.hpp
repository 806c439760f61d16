#pragma once
// A history service hook for the cases that do not bound how many records a query reads.

#include "domain/history_v2/history_v2_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace history_test {

inline boost::asio::awaitable<std::optional<std::uint64_t>> no_query_limit(corvo::chat::SharedTurnFacts,
                                                                          const corvo::chat::AgentContext&) {
    co_return std::nullopt;
}

}  // namespace history_test
