#include "domain/ckg/ckg_service.hpp"

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_code_chunks.hpp"

#include "corvo/base/log.hpp"

namespace corvo::ckg {

std::vector<boost::json::value> code_context_items(const RetrieveRelevantSnippetResponse& found) {
    std::vector<boost::json::value> items;
    for (const auto& snippet : found.snippets_by_workspace) items.push_back(json::encode(snippet));
    return items;
}

boost::asio::awaitable<SnippetRetrieval> CKGService::retrieve_relevant_snippets(chat::AgentContext,
                                                                              SnippetRetrievalParams) {
    co_return SnippetRetrieval{};
}

boost::asio::awaitable<SnippetRetrieval> CKGServiceImpl::retrieve_relevant_snippets(chat::AgentContext context,
                                                                                  SnippetRetrievalParams params) {
    auto found = co_await retrieve_snippets(std::move(context), std::move(params));
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return SnippetRetrieval(std::move(*found));
}

boost::asio::awaitable<void> CKGService::create_client() { co_return; }

boost::asio::awaitable<void> CKGService::update_port(std::uint32_t) { co_return; }

boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> UnavailableCKGService::chat_retrieve(
    chat::AgentContext, std::string, base::SharedValue<std::string>) {
    co_return RetrieveRelevantSnippetResponse{};
}

boost::asio::awaitable<std::expected<RetrieveRelevantSnippetResponse, std::string>> CKGServiceImpl::chat_retrieve(
    chat::AgentContext, std::string, base::SharedValue<std::string>) {
    co_return RetrieveRelevantSnippetResponse{};
}

boost::asio::awaitable<void> CKGService::start_health_check() { co_return; }

boost::asio::awaitable<void> CKGServiceImpl::create_client() { co_await connect(shared_ckg_client()); }

boost::asio::awaitable<void> CKGServiceImpl::update_port(std::uint32_t port) {
    {
        auto client = co_await shared_ckg_client().write();
        CORVO_LOG_INFO("[CKGClient] Updating client due to port change");
        client->port = port;
    }
    co_await connect(shared_ckg_client());
}

boost::asio::awaitable<void> CKGServiceImpl::start_health_check() { co_await health_check(shared_ckg_client()); }

}  // namespace corvo::ckg
