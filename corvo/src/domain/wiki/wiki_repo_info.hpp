#pragma once
// The back end's wiki record of a workspace folder ("api/ide/v1/wiki/get_wiki_repo_info").

#include "domain/wiki/wiki_repo_records.hpp"
#include "infrastructure/http/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::wiki {

inline constexpr http::Endpoint<GetWikiRepoInfoRequest, GetWikiRepoInfoResponse> get_wiki_repo_info{
    "fetch_wiki_repo_info", "POST", "api/ide/v1/wiki/get_wiki_repo_info"};

// The folder's record; nothing when the back end has none or answers with a code other than 0
// (logged); a failed call is a text that begins "Failed to fetch wiki repo info: " (logged).
boost::asio::awaitable<std::expected<std::optional<WikiRepoInfo>, std::string>> fetch_wiki_repo_info(
    http::HTTPClient client, std::string user_id, std::string workspace_path);

}  // namespace corvo::wiki
