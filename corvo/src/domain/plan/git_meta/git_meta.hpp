#pragma once
// Which git repository each workspace folder belongs to: its remote URL (without user name or
// password) and its current branch, read with libgit2 on the blocking pool, 100 ms per folder.

#include "domain/records/chat/agent_context.hpp"
#include "domain/skill/skill_record.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::plan {

struct WorkspaceGitMeta {
    std::optional<std::string> remote_url;
    std::optional<std::string> branch;
    bool operator==(const WorkspaceGitMeta&) const = default;
};

// Folder path to its metadata; absent for a folder outside a repository, a failed lookup or one
// that ran out of time.
using WorkspaceGitMetaTable = std::unordered_map<std::string, std::optional<WorkspaceGitMeta>>;

// The URL with any user name and password taken out: "https://u:p@host/r" gives "https://host/r",
// "git@host:r" gives "host:r".
std::string remote_url_without_credentials(std::string_view url);

// The repository found from the folder upwards: the URL of "origin", else of the first listed
// remote that has one; the short name of HEAD's branch. Blocking.
std::optional<WorkspaceGitMeta> read_git_meta(std::string folder);

// One blocking job per folder, one after the other, each waited for at most `limit`.
boost::asio::awaitable<WorkspaceGitMetaTable> collect_workspace_git_meta(
    std::vector<std::string> folders, std::chrono::milliseconds limit = std::chrono::milliseconds(100));

// The workspace folder a skill lies in: its location (the folder of a location that is a file) taken
// by path components, the longest folder that holds it; an empty folder holds nothing.
std::optional<std::string> skill_workspace_folder(const std::vector<std::string>& folders, std::string_view location);

// Where a skill lies on disk; nothing or "" when it has no location.
using SkillLocator = std::function<boost::asio::awaitable<std::optional<std::string>>(skill::Skill)>;

// The repository of the folder that holds the named skill, as the tool-call analytics carry it:
// nothing without a name, for a user who is not internal, without workspace folders, or when the
// skill, its location or its folder's entry in `table` is missing.
boost::asio::awaitable<std::optional<WorkspaceGitMeta>> git_meta_for_skill(chat::AgentContext context,
                                                                           std::vector<skill::Skill> skills,
                                                                           WorkspaceGitMetaTable table,
                                                                           std::optional<std::string> name,
                                                                           SkillLocator locate);

}  // namespace corvo::plan
