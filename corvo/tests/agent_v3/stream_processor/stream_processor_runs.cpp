// The runs of the stream processor's tests, compiled here once for all their files.
#include "stream_processor_fixture.hpp"

namespace stream_processor_test {

template void run<void>(asio::awaitable<void>);
template std::uint64_t run<std::uint64_t>(asio::awaitable<std::uint64_t>);
template std::expected<ToolCallModel, agent_v3::AgentV3Error> run<std::expected<ToolCallModel, agent_v3::AgentV3Error>>(
    asio::awaitable<std::expected<ToolCallModel, agent_v3::AgentV3Error>>);
template std::expected<sp::PlanningResponse, AgentError> run<std::expected<sp::PlanningResponse, AgentError>>(
    asio::awaitable<std::expected<sp::PlanningResponse, AgentError>>);
template std::vector<framework::agent::FrameworkEvent> run<std::vector<framework::agent::FrameworkEvent>>(
    asio::awaitable<std::vector<framework::agent::FrameworkEvent>>);

}  // namespace stream_processor_test
