#pragma once
// The custom agent service as the turns use it: an agent by its id (DSL, built-in, else stored).

#include "domain/agent/custom_agent_error.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <string>

namespace corvo::agent {

class AgentService {
public:
    virtual ~AgentService() = default;
    // A missing agent is an error.
    virtual boost::asio::awaitable<std::expected<Agent, CustomAgentError>> get_agent_by_id(
        chat::AgentContext context, std::string agent_id) = 0;
    // The id of the custom agent with this unique name; nothing when there is none. Custom agents
    // are not stored yet, so no name is found.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, CustomAgentError>> get_by_unique_name(
        std::string unique_name);
};

// "agent not found: unique_name=" followed by the name.
std::string unique_name_not_found(std::string_view unique_name);

// The DSL agents and the built-in catalogue, for the caller's user; custom agents are not stored
// yet, so any other id is the store's not-found error.
class AgentServiceImpl final : public AgentService {
public:
    boost::asio::awaitable<std::expected<Agent, CustomAgentError>> get_agent_by_id(chat::AgentContext context,
                                                                                  std::string agent_id) override;
};

// The store's not-found failure for `agent_id` ("[agent] infrastructure error: AgentID not found ...").
CustomAgentError agent_not_found(const std::string& agent_id);

// Every lookup fails.
class UnavailableAgentService final : public AgentService {
public:
    boost::asio::awaitable<std::expected<Agent, CustomAgentError>> get_agent_by_id(chat::AgentContext context,
                                                                                  std::string agent_id) override;
};

}  // namespace corvo::agent
