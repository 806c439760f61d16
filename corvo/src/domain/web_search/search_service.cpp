/*
 * Runs a keyword search on the back end, turns the hits into references and has the pages that
 * lack text crawled. A search goes through web_search_request_of, the endpoint call,
 * converted_hits and batch_fetch_content in that order, and its telemetry event ends before the
 * crawl starts. Building references from given links skips the back end and goes straight to the
 * crawl. A failed crawl costs a search only the extra texts, while for given links it is the
 * result.
 */
#include "domain/web_search/search_service.hpp"

#include "domain/web_search/content_fetch.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>

namespace corvo::web_search {

namespace asio = boost::asio;

namespace {

// The one error a caller sees for a failed search; the code and message behind it go to the log
// and the telemetry event instead.
SearchError search_failure() { return SearchError{search_failure_code, "Failed to call search service"}; }

// Logs whether the optional texts are present, not the texts themselves, which keeps these lines
// short; titles and links are written in full.
void log_reply(const WebSearchResponse& reply) {
    CORVO_LOG_DEBUG("[SearchService search_by_keywords] [DEBUG] raw response: code={}, message={}, references_count={}",
                    json::debug_form(reply.code), json::debug_form(reply.message), reply.references.size());
    for (std::size_t i = 0; i < reply.references.size(); ++i) {
        const WebSearchReference& hit = reply.references[i];
        CORVO_LOG_DEBUG(
            "[SearchService search_by_keywords] [DEBUG] reference[{}]: source={}, title={}, uri={}, has_snippets={}, "
            "has_content={}, has_description={}",
            i, json::debug_form(hit.source), hit.title, hit.uri, hit.snippets.has_value(), hit.content.has_value(),
            hit.description.has_value());
    }
}

// Hit i becomes reference i: order and count are kept, and a hit without any text is not dropped
// here.
std::vector<SearchReference> converted_hits(std::vector<WebSearchReference> hits) {
    std::vector<SearchReference> out;
    out.reserve(hits.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
        SearchReference reference = convert_web_search_reference(std::move(hits[i]));
        CORVO_LOG_DEBUG(
            "[SearchService search_by_keywords] [DEBUG] converted reference[{}]: title={}, snippets_count={}, "
            "content_len={}, description_len={}",
            i, reference.title, reference.snippets.size(), reference.content.size(), reference.description.size());
        // The log above reads the reference, so the move has to come after it.
        out.push_back(std::move(reference));
    }
    return out;
}

// Takes the list by value: the result log in search_by_keywords passes a copy and keeps its own
// list for the crawl.
SearchReferenceData completed(std::vector<SearchReference> references) {
    SearchReferenceData data;
    data.references = std::move(references);
    data.status = SearchReferenceStatus::Completed;
    return data;
}

}  // namespace

WebSearchRequest web_search_request_of(const SearchRequest& request) {
    WebSearchRequest body;
    body.user_input = request.query;
    body.top_k = request.num;
    body.model_name = request.model_name;
    body.session_id = request.user_message_id;
    body.conversation_id = request.chat_session_id;
    if (!request.lr.empty()) body.lr = request.lr;
    return body;
}

SearchReference convert_web_search_reference(WebSearchReference hit) {
    SearchReference out;
    out.title = std::move(hit.title);
    out.link = std::move(hit.uri);
    out.favicon = std::move(hit.icon);
    // Absent content becomes an empty string, the form in which a page still lacks its text.
    out.content = std::move(hit.content).value_or(std::string());
    out.description = std::move(hit.description).value_or(std::string());
    const bool falls_back = hit.source == WebSearchSource::pagora || hit.source == WebSearchSource::mirabu;
    // A list of nothing but empty strings counts as no text, so snippets of "" and "" from these
    // two engines give way to the description.
    const bool has_text = hit.snippets && std::ranges::any_of(*hit.snippets, [](const auto& s) { return !s.empty(); });
    // Reads out.description because the hit's own was moved away above. If it is empty, the list
    // still holds one snippet, an empty string. Other engines keep what they sent, and absent
    // snippets become an empty list.
    if (falls_back && !has_text) out.snippets = {out.description};
    else out.snippets = std::move(hit.snippets).value_or(std::vector<std::string>());
    return out;
}

// A failure up to the check of the reply code fails the search; once the hits are converted it
// succeeds, whatever the crawl does.
asio::awaitable<std::expected<SearchReferenceData, SearchError>> SearchServiceImpl::search_by_keywords(
    chat::AgentContext context, SearchRequest request) const {
    telemetry::DrelmEvent event;
    telemetry::DrelmEventBasePayloadParamsWithTrace payload;
    telemetry::set_current_trace(payload);
    const std::string note = "search_references: query=" + request.query + ", num=" + std::to_string(request.num) +
                             ", model_name=" + request.model_name;
    const telemetry::DrelmEventContext drelm = telemetry::drelm_context_of(context);
    // Moves the event out, so it may run only once in a search; both uses return at once. The
    // query note is attached to failed events only.
    auto fail = [&](std::string code, std::string message) {
        payload.status = telemetry::DrelmEventStatus::Failed;
        payload.error_code = std::move(code);
        payload.error_msg = std::move(message);
        payload.extra = note;
        telemetry::end_drelm_event(std::move(event), drelm, telemetry::DrelmName::web_search_request, payload);
        return std::unexpected(search_failure());
    };

    CORVO_LOG_INFO("[SearchService search_by_keywords] req: {}", json::debug_form(request));
    http::HTTPClient client = adapter::new_gateway_client(context);
    CORVO_LOG_DEBUG("[SearchService search_by_keywords] [DEBUG] API path: {}, host: {}", web_search_endpoint.path.resolve(),
                    client.api_paths.base_url);
    WebSearchRequest body = web_search_request_of(request);
    CORVO_LOG_DEBUG("[SearchService search_by_keywords] [DEBUG] request body: {}", json::debug_form(body));
    // The client and the body are moved into the call, so what the logs need from them is read
    // before it.
    auto reply = co_await web_search_endpoint(std::move(client), std::move(body));
    if (!reply) {
        CORVO_LOG_ERROR("[SearchService search_references] Failed to call search service at: {}",
                        http::display_text(reply.error()));
        co_return fail(std::to_string(reply.error().code), reply.error().message);
    }
    log_reply(*reply);
    // A missing code counts as success, just as 0 does. Code 7 without a message ends the event
    // with error_code "7" and an empty error_msg.
    if (reply->code && *reply->code != 0) {
        CORVO_LOG_ERROR("[SearchService search_references] Failed to call search service: {}", json::debug_form(*reply));
        co_return fail(std::to_string(*reply->code), reply->message.value_or(std::string()));
    }

    std::vector<SearchReference> references = converted_hits(std::move(reply->references));
    CORVO_LOG_INFO("[SearchService search_references] result: {}", json::debug_form(completed(references)));
    telemetry::end_drelm_event(std::move(event), drelm, telemetry::DrelmName::web_search_request, payload);

    // Passes a copy of the references, because the fallback below needs the originals if the crawl
    // fails.
    auto crawled = co_await batch_fetch_content(references, ReferenceLinkType::search, std::nullopt, std::move(context));
    if (crawled) co_return completed(std::move(*crawled));
    // The hits are still useful without the crawled pages, so the crawl's error is not passed on.
    // The cut to the default limit is made here instead, and it also drops references with neither
    // snippets nor content.
    co_return completed(truncate_reference_contents(std::move(references), std::nullopt).references);
}

// Each reference starts with its link alone, so its text can come only from the crawl. Links that
// are not http(s) are filtered out there, so the result can be shorter than the input.
asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> SearchServiceImpl::build_reference_links(
    chat::AgentContext context, std::vector<std::string> links, std::optional<std::size_t> limit,
    std::optional<ReferenceLinkType> link_type) const {
    std::vector<SearchReference> references;
    references.reserve(links.size());
    for (auto& link : links) {
        SearchReference reference;
        reference.link = std::move(link);
        references.push_back(std::move(reference));
    }
    co_return co_await batch_fetch_content(std::move(references), link_type.value_or(ReferenceLinkType::user_input),
                                           limit, std::move(context));
}

// Code -1 tells this apart from the 10000000 of a search that was tried and failed.
asio::awaitable<std::expected<SearchReferenceData, SearchError>> UnavailableSearchService::search_by_keywords(
    chat::AgentContext, SearchRequest) const {
    co_return std::unexpected(SearchError{-1, "search service unavailable"});
}

asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> UnavailableSearchService::build_reference_links(
    chat::AgentContext, std::vector<std::string>, std::optional<std::size_t>, std::optional<ReferenceLinkType>) const {
    co_return std::unexpected(SearchError{-1, "search service unavailable"});
}

}  // namespace corvo::web_search
