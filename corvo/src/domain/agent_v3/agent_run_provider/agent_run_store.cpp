#include "domain/agent_v3/agent_run_provider/agent_run_store.hpp"

namespace corvo::agent_v3::agent_run_provider {

namespace {

framework::core::AgentError store_error(const common::RepositoryError& error) {
    return framework::core::AgentError::internal(error.text());
}

}  // namespace

boost::asio::awaitable<std::expected<agent_run::AgentRun, framework::core::AgentError>> AgentRunStore::create_agent_run(
    std::string agent_run_id, std::optional<std::string> parent_run_id) {
    auto created = co_await repository_->create(std::string(), std::move(parent_run_id), std::move(agent_run_id));
    if (!created) co_return std::unexpected(store_error(created.error()));
    co_return std::move(*created);
}

boost::asio::awaitable<std::expected<std::optional<agent_run::AgentRun>, framework::core::AgentError>>
AgentRunStore::get_agent_run(std::string agent_run_id) {
    auto found = co_await repository_->find_by_agent_run_id(std::move(agent_run_id));
    if (!found) co_return std::unexpected(store_error(found.error()));
    co_return std::move(*found);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, framework::core::AgentError>>
AgentRunStore::get_agent_id(std::string agent_run_id) {
    auto found = co_await repository_->find_by_agent_run_id(std::move(agent_run_id));
    if (!found) co_return std::unexpected(store_error(found.error()));
    if (!*found || (*found)->agent_id.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>((*found)->agent_id);
}

}  // namespace corvo::agent_v3::agent_run_provider
