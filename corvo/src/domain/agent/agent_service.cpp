#include "domain/agent/agent_service.hpp"

namespace corvo::agent {

boost::asio::awaitable<std::expected<Agent, CustomAgentError>> UnavailableAgentService::get_agent_by_id(
    chat::AgentContext, std::string) {
    co_return std::unexpected(CustomAgentError{9000000, "[agent] custom agent store is not available"});
}

}  // namespace corvo::agent
