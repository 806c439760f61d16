#pragma once
// The agent-run store an agent graph creates and reads its agent runs through; one per agent,
// over the shared agent-run repository. Repository failures come back as framework errors
// carrying the repository's text.

#include "domain/agent_run/agent_run_repository.hpp"
#include "framework/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::agent_v3::agent_run_provider {

class AgentRunStore {
public:
    explicit AgentRunStore(std::shared_ptr<agent_run::AgentRunRepository> repository)
        : repository_(std::move(repository)) {}

    // A run with this id and parent and no agent id.
    boost::asio::awaitable<std::expected<agent_run::AgentRun, framework::core::AgentError>> create_agent_run(
        std::string agent_run_id, std::optional<std::string> parent_run_id);
    boost::asio::awaitable<std::expected<std::optional<agent_run::AgentRun>, framework::core::AgentError>>
    get_agent_run(std::string agent_run_id);
    // Nothing for a missing run or one without an agent id.
    boost::asio::awaitable<std::expected<std::optional<std::string>, framework::core::AgentError>> get_agent_id(
        std::string agent_run_id);

private:
    std::shared_ptr<agent_run::AgentRunRepository> repository_;
};

}  // namespace corvo::agent_v3::agent_run_provider
