#include "../http/support.hpp"

#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/git_meta/git_meta.hpp"
#include "domain/skill/skill_listing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace corvo::plan {
namespace {

namespace fs = std::filesystem;
using http_test::run;

class GitMetaRepos : public ::testing::Test {
protected:
    fs::path root;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "corvo-git-meta-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // Runs git in `dir`; false when it failed.
    bool git(const fs::path& dir, const std::string& args) {
        const std::string command = "git -C '" + dir.string() +
                                    "' -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main " + args +
                                    " >/dev/null 2>&1";
        return std::system(command.c_str()) == 0;
    }
    fs::path repo(const std::string& name) {
        const fs::path dir = root / name;
        fs::create_directories(dir);
        EXPECT_TRUE(git(dir, "init -q"));
        return dir;
    }
};

TEST(GitMeta, RemoteUrlsLoseUserNameAndPassword) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"https://user:secret@example.com/team/app.git", "https://example.com/team/app.git"},
        {"https://token@example.com:8443/app", "https://example.com:8443/app"},
        {"ssh://git@example.com/team/app.git", "ssh://example.com/team/app.git"},
        {"git@example.com:team/app.git", "example.com:team/app.git"},
        {"https://example.com/a@b/app.git", "https://example.com/a@b/app.git"},
        {"/srv/repos/app.git", "/srv/repos/app.git"},
        {"../other@dir/app", "../other@dir/app"},
        {"", ""},
    };
    for (const auto& [url, kept] : cases) EXPECT_EQ(remote_url_without_credentials(url), kept) << url;
}

TEST_F(GitMetaRepos, ASubfolderGetsItsRepositorysOriginWithoutCredentialsAndBranch) {
    const fs::path dir = repo("app");
    ASSERT_TRUE(git(dir, "remote add origin https://user:secret@example.com/team/app.git"));
    ASSERT_TRUE(git(dir, "commit -q --allow-empty -m first"));
    ASSERT_TRUE(git(dir, "checkout -q -b feature/x"));
    fs::create_directories(dir / "src" / "deep");
    auto meta = read_git_meta((dir / "src" / "deep").string());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->remote_url, std::optional<std::string>("https://example.com/team/app.git"));
    EXPECT_EQ(meta->branch, std::optional<std::string>("feature/x"));
}

TEST_F(GitMetaRepos, WithoutOriginTheFirstListedRemoteAnswersAndAnUnbornHeadHasNoBranch) {
    const fs::path dir = repo("lib");
    ASSERT_TRUE(git(dir, "remote add alpha https://example.com/alpha.git"));
    ASSERT_TRUE(git(dir, "remote add beta https://example.com/beta.git"));
    auto meta = read_git_meta(dir.string());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->remote_url, std::optional<std::string>("https://example.com/alpha.git"));
    EXPECT_EQ(meta->branch, std::nullopt);

    const fs::path bare = repo("bare");
    auto none = read_git_meta(bare.string());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, WorkspaceGitMeta{});
}

TEST_F(GitMetaRepos, TheTableHasAnEntryForEveryFolderAbsentOutsideARepository) {
    const fs::path dir = repo("app");
    ASSERT_TRUE(git(dir, "remote add origin git@example.com:team/app.git"));
    const fs::path plain = root / "plain";
    fs::create_directories(plain);
    auto table = run(collect_workspace_git_meta({dir.string(), plain.string(), ""}, std::chrono::seconds(10)));
    ASSERT_EQ(table.size(), 3u);
    ASSERT_TRUE(table.at(dir.string()));
    EXPECT_EQ(table.at(dir.string())->remote_url, std::optional<std::string>("example.com:team/app.git"));
    EXPECT_EQ(table.at(plain.string()), std::nullopt);
    EXPECT_EQ(table.at(""), std::nullopt);
}

// The skill's repository is that of the deepest workspace folder holding the skill's folder (or
// its file's folder), for internal users only.
TEST_F(GitMetaRepos, ASkillsRepositoryIsThatOfTheDeepestWorkspaceFolderHoldingIt) {
    const fs::path outer = root / "w";
    const fs::path inner = outer / "project";
    fs::create_directories(inner / "skills" / "review");
    std::ofstream(inner / "skills" / "review" / "SKILL.md") << "x";
    const std::vector<std::string> folders{"", outer.string(), inner.string(), (root / "w" / "pro").string()};
    struct Case {
        fs::path location;
        std::optional<std::string> folder;
    };
    const Case cases[] = {
        {inner / "skills" / "review", inner.string()},
        {inner / "skills" / "review" / "SKILL.md", inner.string()},  // a file: its folder
        {outer / "other", outer.string()},
        {root / "elsewhere", std::nullopt},
        {root / "w" / "projection", outer.string()},  // not in "project" nor in "pro"
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location.string());
        EXPECT_EQ(skill_workspace_folder(folders, c.location.string()), c.folder);
    }

    WorkspaceGitMetaTable table;
    table[inner.string()] = WorkspaceGitMeta{"https://git.example/p", "main"};
    table[outer.string()] = WorkspaceGitMeta{"https://git.example/w", "dev"};
    skill::Skill review;
    review.name = "review";
    const std::string location = (inner / "skills" / "review").string();
    SkillLocator locate = [location](skill::Skill) -> boost::asio::awaitable<std::optional<std::string>> {
        co_return location;
    };
    chat::AgentContext internal;
    internal.user_info.is_internal = true;
    internal.workspace_folders = std::vector<std::string>{outer.string(), inner.string()};
    chat::AgentContext external = internal;
    external.user_info.is_internal = false;
    EXPECT_EQ(run(git_meta_for_skill(internal, {review}, table, "review", locate)),
              std::optional<WorkspaceGitMeta>(WorkspaceGitMeta{"https://git.example/p", "main"}));
    EXPECT_EQ(run(git_meta_for_skill(external, {review}, table, "review", locate)), std::nullopt);
    EXPECT_EQ(run(git_meta_for_skill(internal, {review}, table, "other", locate)), std::nullopt);
    EXPECT_EQ(run(git_meta_for_skill(internal, {review}, table, std::nullopt, locate)), std::nullopt);
}

// The IDE without its agents folder or product folder.
class NoSkillIde final : public skill::SkillIde {
public:
    boost::asio::awaitable<bool> agents_dir_enabled(chat::AgentContext) override { co_return false; }
    boost::asio::awaitable<std::expected<std::string, ide_command::IdeCommandInvokeError>> product_data_folder(
        chat::AgentContext) override {
        co_return std::unexpected(ide_command::IdeCommandInvokeError());
    }
};

// The loop's skill port over the real loader: a project skill's repository, for an internal user.
TEST_F(GitMetaRepos, TheLoopsSkillPortFindsTheRepositoryOfAProjectSkill) {
    const fs::path dir = repo("app");
    ASSERT_TRUE(git(dir, "remote add origin https://u:p@example.com/team/app.git"));
    fs::create_directories(dir / ".vemo" / "skills" / "c4142-review");
    std::ofstream(dir / ".vemo" / "skills" / "c4142-review" / "SKILL.md")
        << "---\nname: c4142-review\ndescription: Reviews a change\n---\nRead the diff.";
    ASSERT_TRUE(git(dir, "add -A"));
    ASSERT_TRUE(git(dir, "commit -qm init"));
    skill::SkillListingServices services;
    services.ide = std::make_shared<NoSkillIde>();
    auto port = workspace_skills_port(services);
    auto context = std::make_shared<chat::AgentContext>();
    context->workspace_folders = std::vector<std::string>{dir.string()};
    context->user_info.is_internal = true;
    TurnScope scope;
    scope.agent_context = context;
    auto found = run(port->skill_repository(scope, "c4142-review"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->remote_url, std::optional<std::string>("https://example.com/team/app.git"));
    EXPECT_EQ(found->branch, std::optional<std::string>("main"));
    EXPECT_FALSE(run(port->skill_repository(scope, "no-such-skill")));
    context->user_info.is_internal = false;
    EXPECT_FALSE(run(port->skill_repository(scope, "c4142-review")));
}

}  // namespace
}  // namespace corvo::plan
