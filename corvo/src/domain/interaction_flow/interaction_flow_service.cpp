#include "domain/interaction_flow/interaction_flow_service.hpp"

namespace corvo::interaction_flow {

boost::asio::awaitable<std::expected<FileDiffSummary, std::string>>
UnavailableInteractionFlowService::invoke_get_file_diff_command(chat::AgentContext) const {
    co_return std::unexpected(std::string("interaction flow service unavailable"));
}

}  // namespace corvo::interaction_flow
