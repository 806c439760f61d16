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

// The longest of `folders` (by text; the first of equally long ones) that holds `location` by path
// components; an empty folder holds nothing.
std::optional<std::string> folder_holding(const std::vector<std::string>& folders, const std::string& location);

// Where a skill lies (its folder, or a command's file); nothing or "" when it cannot be found.
using SkillLocator = std::function<boost::asio::awaitable<std::optional<std::string>>(skill::Skill)>;

// The repository of the skill called `name`, for the analytics of a skill call: the metadata of the
// workspace folder that holds the skill's folder. Absent without a name, for a user who is not
// internal, without workspace folders, or when the skill, its location or such a folder is missing.
boost::asio::awaitable<std::optional<WorkspaceGitMeta>> git_meta_for_skill(
    chat::AgentContext context, std::vector<skill::Skill> skills, std::optional<std::string> name,
    SkillLocator locate, std::chrono::milliseconds limit = std::chrono::milliseconds(100));

}  // namespace corvo::plan
