#include "domain/web_search/search_service.hpp"

namespace corvo::web_search {

namespace asio = boost::asio;

asio::awaitable<std::expected<KeywordSearchResult, SearchError>> UnavailableSearchService::search_by_keywords(
    chat::AgentContext, WebSearchRequest) const {
    co_return std::unexpected(SearchError{-1, "search service unavailable"});
}

asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> UnavailableSearchService::build_reference_links(
    chat::AgentContext, std::vector<std::string>, std::optional<std::string>, std::int32_t) const {
    co_return std::unexpected(SearchError{-1, "search service unavailable"});
}

}  // namespace corvo::web_search
