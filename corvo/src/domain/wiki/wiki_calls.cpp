/*
 * Sends wiki requests to the back end as coroutines and turns the outcome into either a reply or a
 * text fit for showing. Each call packs its arguments into a request record, awaits the matching
 * endpoint and then sorts two kinds of trouble: an error from the call itself ends in an
 * unexpected text, while a reply carrying a nonzero code still counts as a result. Callers
 * therefore have to look at the code even when the expected holds a value.
 */
#include "domain/wiki/wiki_calls.hpp"

#include "corvo/base/log.hpp"

#include <utility>

namespace corvo::wiki {

boost::asio::awaitable<std::expected<UpdateWikiProgressStatusResponse, std::string>> update_wiki_progress_status(
    http::HTTPClient client, std::string user_id, std::string workspace_path, std::int32_t version_id,
    std::string progress_status) {
    // The parameters are taken by value, so the strings live in the coroutine's own frame and can
    // be moved into the request without depending on the caller's objects across the suspension.
    UpdateWikiProgressStatusRequest request{std::move(workspace_path), version_id, std::move(progress_status),
                                            std::move(user_id)};
    auto reply = co_await update_wiki_progress_status_endpoint(std::move(client), std::move(request));
    if (!reply) {
        const std::string error = http::display_text(reply.error());
        CORVO_LOG_WARN("[wiki] (update_wiki_progress_status) failed: {}", error);
        co_return std::unexpected("Failed to update wiki progress status: " + error);
    }
    if (reply->code != 0)
        CORVO_LOG_WARN("[wiki] (update_wiki_progress_status) API error: code={}, message={}", reply->code,
                       reply->message);
    co_return std::move(*reply);
}

boost::asio::awaitable<std::expected<GetWikiStatusResponse, std::string>> fetch_wiki_status(
    http::HTTPClient client, std::string user_id, std::string workspace_path) {
    GetWikiStatusRequest request{std::move(workspace_path), std::move(user_id)};
    auto reply = co_await get_wiki_status_endpoint(std::move(client), std::move(request));
    if (!reply) {
        const std::string error = http::display_text(reply.error());
        CORVO_LOG_WARN("[wiki] (wiki_status) Failed to fetch wiki status: {}", error);
        co_return std::unexpected("Failed to fetch wiki status: " + error);
    }
    if (reply->code != 0)
        CORVO_LOG_WARN("[wiki]  (wiki_status) API returned error code: {}, message: {}", reply->code, reply->message);
    co_return std::move(*reply);
}

// Items and ids are not parallel lists: an entry without a catalog id still yields an item, but
// adds nothing to item_ids. Three catalogues with the second lacking an id give three items and
// two ids, so an index into one must not be used in the other.
GetWikiContentRequest wiki_content_request(const std::vector<WikiCatalog>& catalogs, std::string user_id,
                                           std::int32_t version_id) {
    GetWikiContentRequest request;
    request.user_id = std::move(user_id);
    request.version_id = version_id;
    request.items.reserve(catalogs.size());
    for (const auto& entry : catalogs) {
        // The catalog id fills both item_id and catalog_id, and the content stays absent because
        // it is what the call asks for.
        WikiContentItem item{entry.catalog_id, entry.catalog_id, entry.repo_id,
                             entry.item && entry.item->title ? entry.item->title : entry.name, std::nullopt};
        request.items.push_back(std::move(item));
        if (entry.catalog_id) request.item_ids.push_back(*entry.catalog_id);
    }
    return request;
}

boost::asio::awaitable<std::expected<GetWikiContentResponse, std::string>> fetch_wiki_content(
    http::HTTPClient client, std::string user_id, std::vector<WikiCatalog> catalogs, std::int32_t version_id) {
    auto reply = co_await get_wiki_content_endpoint(std::move(client),
                                                    wiki_content_request(catalogs, std::move(user_id), version_id));
    if (!reply) {
        const std::string error = http::display_text(reply.error());
        CORVO_LOG_WARN("[wiki] (wiki_content) Failed to fetch wiki content: {}", error);
        co_return std::unexpected("Failed to fetch wiki content: " + error);
    }
    if (reply->code != 0)
        CORVO_LOG_WARN("[wiki] (wiki_content) API returned error code: {}, message: {}", reply->code, reply->message);
    co_return std::move(*reply);
}

}  // namespace corvo::wiki
