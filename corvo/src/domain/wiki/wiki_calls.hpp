#pragma once
// The wiki calls of the back end besides the repository lookup: the progress of a generation, the
// clearing of a wiki, its status and the page contents. Requests are written with every key, absent ones as
// null; a reply's code is 0 and its message empty when the key is missing.

#include "domain/wiki/wiki_catalog_records.hpp"
#include "domain/wiki/wiki_repo_records.hpp"
#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::wiki {

struct UpdateWikiProgressStatusRequest {
    std::string workspace_path;
    std::int32_t version_id = 0;
    std::string progress_status;
    std::string user_id;
};
CORVO_JSON_RECORD(UpdateWikiProgressStatusRequest, (), (workspace_path, version_id, progress_status, user_id))

struct ClearWikiRequest {
    std::string workspace_path;
    std::string user_id;
};
CORVO_JSON_RECORD(ClearWikiRequest, (), (workspace_path, user_id))

struct GetWikiStatusRequest {
    std::string workspace_path;
    std::string user_id;
};
CORVO_JSON_RECORD(GetWikiStatusRequest, (), (workspace_path, user_id))

// In array form catalogs and status must be given (null for none); the rest may be left out.
struct GetWikiStatusResponse {
    std::optional<std::vector<WikiCatalog>> catalogs;
    std::optional<WikiStatus> status;
    std::optional<std::vector<WikiOperation>> operations;
    std::int32_t code = 0;
    std::string message;
    std::uint64_t catalog_total = 0;
    std::uint64_t content_ready = 0;
    std::uint64_t update_total = 0;
    std::uint64_t update_ready = 0;
    bool operator==(const GetWikiStatusResponse&) const = default;
};
CORVO_JSON_RECORD(GetWikiStatusResponse, (),
                  (catalogs, status, operations, code, message, catalog_total, content_ready, update_total,
                   update_ready))
inline constexpr std::string_view wiki_status_reply_defaulted[] = {
    "operations", "code", "message", "catalog_total", "content_ready", "update_total", "update_ready"};
constexpr json::RecordOptions corvo_json_options(const GetWikiStatusResponse*) {
    return {.null_for_absent = true, .defaulted = wiki_status_reply_defaulted};
}

struct GetWikiContentRequest {
    std::vector<WikiContentItem> items;
    std::vector<std::string> item_ids;
    std::string user_id;
    std::int32_t version_id = 0;
};
CORVO_JSON_RECORD(GetWikiContentRequest, (), (items, item_ids, user_id, version_id))

struct GetWikiContentResponse {
    std::optional<std::vector<WikiContentItem>> items;
    std::int32_t code = 0;
    std::string message;
};
CORVO_JSON_RECORD(GetWikiContentResponse, (), (items, code, message))
constexpr json::RecordOptions corvo_json_options(const GetWikiContentResponse*) {
    return {.null_for_absent = true, .defaulted = wiki_reply_defaulted};
}

inline constexpr http::Endpoint<UpdateWikiProgressStatusRequest, UpdateWikiProgressStatusResponse>
    update_wiki_progress_status_endpoint{"update_wiki_progress_status", "POST",
                                         "api/ide/v1/wiki/update_wiki_progress_status"};
inline constexpr http::Endpoint<ClearWikiRequest, ClearWikiResponse> clear_wiki_endpoint{
    "clear_wiki", "POST", "api/ide/v1/wiki/clear_wiki"};
inline constexpr http::Endpoint<GetWikiStatusRequest, GetWikiStatusResponse> get_wiki_status_endpoint{
    "get_wiki_status", "POST", "api/ide/v1/wiki/get_wiki_status"};
inline constexpr http::Endpoint<GetWikiContentRequest, GetWikiContentResponse> get_wiki_content_endpoint{
    "fetch_wiki_content", "POST", "api/ide/v1/wiki/get_wiki_content"};

// The progress of a wiki generation told to the back end. A failed call is a text that begins
// "Failed to update wiki progress status: "; a reply with a code other than 0 is logged and
// returned as it came, for the caller to answer with.
boost::asio::awaitable<std::expected<UpdateWikiProgressStatusResponse, std::string>> update_wiki_progress_status(
    http::HTTPClient client, std::string user_id, std::string workspace_path, std::int32_t version_id,
    std::string progress_status);

// The wiki's status; failures and codes other than 0 as above ("Failed to fetch wiki status: ").
boost::asio::awaitable<std::expected<GetWikiStatusResponse, std::string>> fetch_wiki_status(
    http::HTTPClient client, std::string user_id, std::string workspace_path);

// The page contents of `catalogs` at `version_id`: one item per entry, in order (title from the
// entry's item, else its name), and the ids of those that have one. Failures and codes other than 0
// as above ("Failed to fetch wiki content: ").
GetWikiContentRequest wiki_content_request(const std::vector<WikiCatalog>& catalogs, std::string user_id,
                                           std::int32_t version_id);
boost::asio::awaitable<std::expected<GetWikiContentResponse, std::string>> fetch_wiki_content(
    http::HTTPClient client, std::string user_id, std::vector<WikiCatalog> catalogs, std::int32_t version_id);

}  // namespace corvo::wiki

CORVO_JSON_RECORD_EXTERN(corvo::wiki::UpdateWikiProgressStatusRequest);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::ClearWikiRequest);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::GetWikiStatusRequest);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::GetWikiStatusResponse);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::GetWikiContentRequest);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::GetWikiContentResponse);
