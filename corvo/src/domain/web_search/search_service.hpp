#pragma once
// The search service as the web search resolver and the WebSearch tools use it: a keyword search
// and the fetching of linked pages. The back end's service answers the keyword search; the IDE
// crawls the pages that came without text and those the user linked.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "infrastructure/http/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::web_search {

// What a caller asks a keyword search for; `lr` empty means no language restriction.
struct SearchRequest {
    std::string query;
    std::uint32_t num = 0;
    std::string lr;
    std::string model_name;
    std::string user_message_id;
    std::string chat_session_id;
};
CORVO_JSON_RECORD(SearchRequest, (), (query, num, lr, model_name, user_message_id, chat_session_id))

// The back end's request body: "session_id" carries the user message id and "conversation_id"
// the chat session id; "lr" is left out when absent.
struct WebSearchRequest {
    std::string user_input;
    std::uint32_t top_k = 0;
    std::string model_name;
    std::string session_id;
    std::string conversation_id;
    std::optional<std::string> lr;
};
CORVO_JSON_RECORD(WebSearchRequest, (), (user_input, top_k, model_name, session_id, conversation_id, lr))

// "lr" only when the request's is not empty.
WebSearchRequest web_search_request_of(const SearchRequest& request);

inline constexpr http::Endpoint<WebSearchRequest, WebSearchResponse> web_search_endpoint{
    "search_by_keywords", "POST", &http::GatewayConfig::web_search_path};

// A failed search or crawl: 10000000 with "Failed to call search service" or "Failed to fetch content".
struct SearchError {
    std::int32_t code = 0;
    std::string message;
    std::string display() const { return "code: " + std::to_string(code) + ", message: " + message; }
};
inline constexpr std::int32_t search_failure_code = 10000000;

// Why a link is crawled; written "default", "search", "user_input", "fetch".
enum class ReferenceLinkType : std::uint8_t { default_type, search, user_input, fetch };

// A hit in the reference form: link from the uri, favicon from the icon; the Pagora and Mirabu
// engines' hits without a non-empty snippet take their description as the one snippet.
SearchReference convert_web_search_reference(WebSearchReference hit);

class SearchService {
public:
    virtual ~SearchService() = default;
    // The hits of the back end's search, the pages without text crawled by the IDE and every text
    // cut to 5120 bytes. A failed call or a reply code other than 0 fails the search.
    virtual boost::asio::awaitable<std::expected<SearchReferenceData, SearchError>> search_by_keywords(
        chat::AgentContext context, SearchRequest request) const = 0;
    // The pages of the given links, crawled by the IDE ("user_input" unless a type is named).
    virtual boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> build_reference_links(
        chat::AgentContext context, std::vector<std::string> links, std::optional<std::size_t> limit,
        std::optional<ReferenceLinkType> link_type) const = 0;
};

// The service over the back end's "api/ide/v1/web_search" and the IDE's crawler.
class SearchServiceImpl final : public SearchService {
public:
    boost::asio::awaitable<std::expected<SearchReferenceData, SearchError>> search_by_keywords(
        chat::AgentContext context, SearchRequest request) const override;
    boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> build_reference_links(
        chat::AgentContext context, std::vector<std::string> links, std::optional<std::size_t> limit,
        std::optional<ReferenceLinkType> link_type) const override;
};

// Stands in where no search service is registered: every call fails.
class UnavailableSearchService final : public SearchService {
public:
    boost::asio::awaitable<std::expected<SearchReferenceData, SearchError>> search_by_keywords(
        chat::AgentContext, SearchRequest) const override;
    boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> build_reference_links(
        chat::AgentContext, std::vector<std::string>, std::optional<std::size_t>,
        std::optional<ReferenceLinkType>) const override;
};

}  // namespace corvo::web_search

CORVO_JSON_RECORD_EXTERN(corvo::web_search::SearchRequest);
CORVO_JSON_RECORD_EXTERN(corvo::web_search::WebSearchRequest);
