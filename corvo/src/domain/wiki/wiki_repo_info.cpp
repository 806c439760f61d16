/*
 * Wraps one back-end call so that a caller sees three outcomes: a record, an empty optional, or an
 * error text.
 */
#include "domain/wiki/wiki_repo_info.hpp"

#include "corvo/base/log.hpp"

#include <utility>

namespace corvo::wiki {

boost::asio::awaitable<std::expected<std::optional<WikiRepoInfo>, std::string>> fetch_wiki_repo_info(
    http::HTTPClient client, std::string user_id, std::string workspace_path) {
    GetWikiRepoInfoRequest request{std::move(workspace_path), std::move(user_id)};
    auto reply = co_await get_wiki_repo_info(std::move(client), std::move(request));
    if (!reply) {
        const std::string error = http::display_text(reply.error());
        CORVO_LOG_WARN("[wiki] (wiki_repo_info) Failed to fetch wiki repo info: {}", error);
        co_return std::unexpected("Failed to fetch wiki repo info: " + error);
    }
    // A non-zero code counts as an answer without a record, not as an error, so callers see it as
    // they see a workspace without a wiki.
    if (reply->code != 0) {
        CORVO_LOG_WARN("[wiki] (wiki_repo_info) API returned error code: {}, message: {}", reply->code, reply->message);
        co_return std::optional<WikiRepoInfo>();
    }
    co_return std::move(reply->repo_info);
}

}  // namespace corvo::wiki
