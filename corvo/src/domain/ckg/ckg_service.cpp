#include "domain/ckg/ckg_service.hpp"

namespace corvo::ckg {

boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> UnavailableCKGService::chat_retrieve(
    chat::AgentContext, std::string, std::string) {
    co_return RetrieveRelevantSnippetResponse{};
}

}  // namespace corvo::ckg
