#include "domain/web_search/search_service.hpp"

#include "domain/web_search/content_fetch.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "infrastructure/http/gateway_config.hpp"

#include "corvo/base/log.hpp"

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

namespace {

SearchError search_failure() { return SearchError{search_failure_code, "Failed to call search service"}; }

}  // namespace

boost::json::value web_search_body(const WebSearchRequest& request) {
    boost::json::object body;
    body["user_input"] = request.user_input;
    body["top_k"] = request.top_k;
    body["model_name"] = request.model_name;
    body["session_id"] = request.session_id;
    body["conversation_id"] = request.conversation_id;
    if (request.lr && !request.lr->empty()) body["lr"] = *request.lr;
    return body;
}

std::expected<KeywordSearchResult, SearchError> keyword_result_of(WebSearchResponse reply) {
    if (reply.code && *reply.code != 0) {
        CORVO_LOG_ERROR("[SearchService search_references] Failed to call search service: {}", json::debug_form(reply));
        return std::unexpected(search_failure());
    }
    KeywordSearchResult out;
    out.code = reply.code;
    out.message = reply.message;
    out.references.reserve(reply.references.size());
    for (auto& r : reply.references) {
        SearchReference item;
        item.title = std::move(r.title);
        item.link = std::move(r.uri);
        item.favicon = std::move(r.icon);
        item.snippets = std::move(r.snippets).value_or(std::vector<std::string>());
        item.description = std::move(r.description).value_or(std::string());
        item.content = std::move(r.content).value_or(std::string());
        out.references.push_back(std::move(item));
    }
    return out;
}

asio::awaitable<std::expected<KeywordSearchResult, SearchError>> BackendSearchService::search_by_keywords(
    chat::AgentContext context, WebSearchRequest request) const {
    CORVO_LOG_INFO("[SearchService search_by_keywords] req: {}", json::debug_form(request));
    auto reply = co_await web_search_endpoint(adapter::new_gateway_client(context), web_search_body(request));
    if (!reply) {
        CORVO_LOG_ERROR("[SearchService search_references] Failed to call search service at: {}",
                        http::display_text(reply.error()));
        co_return std::unexpected(search_failure());
    }
    auto decoded = json::from_value<WebSearchResponse>(*reply);
    if (!decoded) {
        CORVO_LOG_ERROR("[SearchService search_references] Failed to call search service at: {}",
                        decoded.error().message);
        co_return std::unexpected(search_failure());
    }
    co_return keyword_result_of(std::move(*decoded));
}

asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> BackendSearchService::build_reference_links(
    chat::AgentContext context, std::vector<std::string> links, std::optional<std::string>, std::int32_t link_kind) const {
    std::vector<SearchReference> references;
    references.reserve(links.size());
    for (auto& link : links) {
        SearchReference reference;
        reference.link = std::move(link);
        references.push_back(std::move(reference));
    }
    co_return co_await batch_fetch_content(std::move(references), reference_link_type_of(link_kind), std::nullopt,
                                           std::move(context));
}

}  // namespace corvo::web_search
