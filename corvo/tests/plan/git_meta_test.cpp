#include "../http/support.hpp"

#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/git_meta/git_meta.hpp"
#include "domain/skill/skill_listing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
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

TEST(GitMeta, TheLongestFolderHoldingALocationByComponents) {
    const std::vector<std::string> folders{"", "/w", "/w/app", "/w/app/", "/wx"};
    EXPECT_EQ(folder_holding(folders, "/w/app/skills/s"), std::optional<std::string>("/w/app/"));
    EXPECT_EQ(folder_holding(folders, "/w/other"), std::optional<std::string>("/w"));
    EXPECT_EQ(folder_holding(folders, "/wx/a"), std::optional<std::string>("/wx"));
    EXPECT_EQ(folder_holding({"/w"}, "/wz/a"), std::nullopt);  // a text prefix is no folder
    EXPECT_EQ(folder_holding({""}, "/w"), std::nullopt);
    EXPECT_EQ(folder_holding({"/w/app", "/w/app/"}, "/w/app"), std::optional<std::string>("/w/app/"));
}

// The skill's folder lies in two nested workspace folders, each its own repository: the deeper one
// answers; a command's file answers through its folder.
TEST_F(GitMetaRepos, ASkillCallFindsTheRepositoryOfTheDeepestFolderHoldingTheSkill) {
    const fs::path outer = repo("outer");
    ASSERT_TRUE(git(outer, "remote add origin https://example.com/outer.git"));
    const fs::path inner = outer / "inner";
    fs::create_directories(inner);
    ASSERT_TRUE(git(inner, "init -q"));
    ASSERT_TRUE(git(inner, "remote add origin https://user:pw@example.com/inner.git"));
    fs::create_directories(inner / ".vemo" / "skills" / "deploy");
    fs::create_directories(outer / ".vemo" / "commands");
    { std::ofstream(outer / ".vemo" / "commands" / "ship.md") << "ship it"; }

    chat::AgentContext context;
    context.user_info.is_internal = true;
    context.workspace_folders = std::vector<std::string>{outer.string(), inner.string()};
    std::vector<skill::Skill> skills(2);
    skills[0].name = "deploy";
    skills[1].name = "ship";
    std::map<std::string, std::string> places{{"deploy", (inner / ".vemo" / "skills" / "deploy").string()},
                                              {"ship", (outer / ".vemo" / "commands" / "ship.md").string()}};
    SkillLocator locate = [places](skill::Skill s) -> boost::asio::awaitable<std::optional<std::string>> {
        auto found = places.find(s.name);
        if (found == places.end()) co_return std::nullopt;
        co_return found->second;
    };
    const auto limit = std::chrono::seconds(10);
    auto deploy = run(git_meta_for_skill(context, skills, std::string("deploy"), locate, limit));
    ASSERT_TRUE(deploy);
    EXPECT_EQ(deploy->remote_url, std::optional<std::string>("https://example.com/inner.git"));
    auto ship = run(git_meta_for_skill(context, skills, std::string("ship"), locate, limit));
    ASSERT_TRUE(ship);
    EXPECT_EQ(ship->remote_url, std::optional<std::string>("https://example.com/outer.git"));

    EXPECT_EQ(run(git_meta_for_skill(context, skills, std::nullopt, locate, limit)), std::nullopt);
    EXPECT_EQ(run(git_meta_for_skill(context, skills, std::string("other"), locate, limit)), std::nullopt);
    places["deploy"] = (root / "elsewhere").string();
    SkillLocator outside = [places](skill::Skill s) -> boost::asio::awaitable<std::optional<std::string>> {
        co_return places.at(s.name);
    };
    EXPECT_EQ(run(git_meta_for_skill(context, skills, std::string("deploy"), outside, limit)), std::nullopt);
    context.user_info.is_internal = false;
    EXPECT_EQ(run(git_meta_for_skill(context, skills, std::string("ship"), locate, limit)), std::nullopt);
}

}  // namespace
}  // namespace corvo::plan
