#pragma once
// The A/B configurations the IDE serves, cached per user with a time-to-live.

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace corvo::abtest {

class AbTestConfigService {
public:
    virtual ~AbTestConfigService() = default;
    // The switch from the cache, asking the IDE when the cache is empty or expired; an error text
    // otherwise.
    virtual boost::asio::awaitable<std::expected<bool, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext context) = 0;
    virtual boost::asio::awaitable<std::expected<bool, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context) = 0;
};

}  // namespace corvo::abtest
