#pragma once
// The search service as the web search resolver and the WebSearch tool use it: a keyword search
// and the fetching of linked pages. The back end's service answers the keyword search; the IDE
// crawls linked pages.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "infrastructure/http/endpoint.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::web_search {

struct WebSearchRequest {
    std::string user_input;
    std::uint32_t top_k = 0;
    std::string model_name;
    std::string session_id;
    std::string conversation_id;
    std::optional<std::string> lr;  // left out when absent
};
CORVO_JSON_RECORD(WebSearchRequest, (), (user_input, top_k, model_name, session_id, conversation_id, lr))

struct KeywordSearchResult {
    std::vector<SearchReference> references;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};

struct SearchError {
    std::int32_t code = 0;
    std::string message;
    std::string display() const { return "code: " + std::to_string(code) + ", message: " + message; }
};

class SearchService {
public:
    virtual ~SearchService() = default;
    virtual boost::asio::awaitable<std::expected<KeywordSearchResult, SearchError>> search_by_keywords(
        chat::AgentContext context, WebSearchRequest request) const = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> build_reference_links(
        chat::AgentContext context, std::vector<std::string> links, std::optional<std::string> text,
        std::int32_t link_kind) const = 0;
};

// A failed search: 10000000 "Failed to call search service".
inline constexpr std::int32_t search_failure_code = 10000000;

// Its JSON body: "lr" only when it is not empty.
boost::json::value web_search_body(const WebSearchRequest& request);

// The body is `web_search_body`; the reply is read as `WebSearchResponse` by the caller.
inline constexpr http::Endpoint<boost::json::value, boost::json::value> web_search_endpoint{
    "search_by_keywords", "POST", &http::GatewayConfig::web_search_path};

// The references of a reply in the service's own form (link from the uri, the favicon from the
// icon); a reply with a code other than 0 is a failure.
std::expected<KeywordSearchResult, SearchError> keyword_result_of(WebSearchResponse reply);

// POSTs the request to the back end's "api/ide/v1/web_search".
class BackendSearchService final : public SearchService {
public:
    boost::asio::awaitable<std::expected<KeywordSearchResult, SearchError>> search_by_keywords(
        chat::AgentContext context, WebSearchRequest request) const override;
    boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> build_reference_links(
        chat::AgentContext, std::vector<std::string>, std::optional<std::string>, std::int32_t) const override;
};

class UnavailableSearchService final : public SearchService {
public:
    boost::asio::awaitable<std::expected<KeywordSearchResult, SearchError>> search_by_keywords(
        chat::AgentContext, WebSearchRequest) const override;
    boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> build_reference_links(
        chat::AgentContext, std::vector<std::string>, std::optional<std::string>, std::int32_t) const override;
};

}  // namespace corvo::web_search

CORVO_JSON_RECORD_EXTERN(corvo::web_search::WebSearchRequest);
