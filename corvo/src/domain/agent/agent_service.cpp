#include "domain/agent/agent_service.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/common/repository_error.hpp"

namespace corvo::agent {

CustomAgentError agent_not_found(const std::string& agent_id) {
    return CustomAgentError::infra(common::not_found_error("AgentID not found", agent_id));
}

boost::asio::awaitable<std::expected<std::optional<std::string>, CustomAgentError>> AgentService::get_by_unique_name(
    std::string) {
    co_return std::optional<std::string>();
}

std::string unique_name_not_found(std::string_view unique_name) {
    return "agent not found: unique_name=" + std::string(unique_name);
}

boost::asio::awaitable<std::expected<Agent, CustomAgentError>> AgentServiceImpl::get_agent_by_id(
    chat::AgentContext context, std::string agent_id) {
    const std::string& user_id = context.user_info.user_id;
    if (auto dsl = dsl_agent_by_id(agent_id, user_id)) co_return std::move(*dsl);
    if (const auto* builtin = find_builtin_agent(agent_id)) {
        Agent a = builtin->agent;
        a.user_id = user_id;
        co_return a;
    }
    co_return std::unexpected(agent_not_found(agent_id));
}

boost::asio::awaitable<std::expected<Agent, CustomAgentError>> UnavailableAgentService::get_agent_by_id(
    chat::AgentContext, std::string) {
    co_return std::unexpected(CustomAgentError::system("custom agent store is not available"));
}

}  // namespace corvo::agent
