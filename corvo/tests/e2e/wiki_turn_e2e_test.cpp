// A wiki agent's turn through corvo-host on a repository with two commits: the agent server's
// request carries the repository's description with its counts, the current and the wiki's
// commit, and the files changed between them.
#include "cloud_chat_host.hpp"
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

// Keeps a git repository in a temporary directory and drives it through the shell. The path is
// quoted, but the arguments are pasted as they are, so "commit -q -m first" works with its
// one-word message and a text with spaces needs quotes of its own.
class WikiTurnRepo {
public:
    WikiTurnRepo() { git("init -q"); }
    fs::path path() const { return dir_.path(); }
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((path() / name).parent_path());
        std::ofstream(path() / name, std::ios::binary) << text;
    }
    // ASSERT_EQ returns from the function it stands in, which must therefore return void. A failed
    // command ends this helper but not its caller.
    void git(const std::string& args) const {
        // The -c settings supply name, mail and no signing for this one command, so commits do not
        // depend on the git configuration of the machine.
        const std::string command = "git -C '" + path().string() +
                                    "' -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false " + args +
                                    " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::string head() const {
        // Inside .git the file stays out of the work tree, so a later "add -A" does not pick it up
        // and the file counts keep their values.
        const std::string out = path().string() + "/.git/head-of-test";
        const std::string command = "git -C '" + path().string() + "' rev-parse HEAD > '" + out + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::ifstream in(out);
        std::string line;
        std::getline(in, line);
        return line;
    }

private:
    TempDir dir_;
};

TEST(WikiTurnE2E, AWikiAgentsTurnGetsTheRepositoryMetadataAndTheChangedFiles) {
    WikiTurnRepo repo;
    repo.write("README.md", "# r\n");
    repo.write("src/a.py", "a\nb\n");
    repo.git("add -A");
    repo.git("commit -q -m first");
    const std::string documented = repo.head();
    repo.write("src/a.py", "a\nb\nc\n");
    repo.write("package.json", "{}\n");
    repo.git("add -A");
    repo.git("commit -q -m second");
    const std::string current = repo.head();

    http_test::MockBackend backend;
    // The mock reports the first commit as the wiki's last one, so the host has a difference of
    // one commit to describe.
    serve(backend, {{"/api/agent/v3/create_agent_task", [] { return http_test::sse({turn_completed}); }},
                    {"/api/ide/v1/wiki/get_wiki_repo_info", [documented] {
                         return http_test::json_reply(
                             200, json::serialize(json::object{
                                      {"code", 0},
                                      {"message", ""},
                                      {"repo_info", json::object{{"repo_id", "repo-1"}, {"last_commit_id", documented}}}}));
                     }}});
    TempDir user_data;
    ChatHost host(cloud_host(backend.url(), {{"KESTO_USER_DATA_DIR", user_data.path().string()}}));
    host.extra_data["agent_type"] = "dsl_agent";
    host.extra_data["agent_id"] = "update_revavedu";
    host.extra_client["workspace_folders"] = json::array{json::value(repo.path().string())};
    auto replies = host.chat("u1", "update the wiki");
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    auto asked = requests_to(backend, "/api/ide/v1/wiki/get_wiki_repo_info");
    ASSERT_EQ(asked.size(), 1u) << host.stderr_text();
    EXPECT_EQ(parse(asked[0].body).at("workspace_path"), json::value(repo.path().string()));
    auto created = requests_to(backend, "/api/agent/v3/create_agent_task");
    ASSERT_EQ(created.size(), 1u) << host.stderr_text();
    const auto body = parse(created[0].body);
    // The variables travel as JSON text on this road.
    const auto& sent = body.at("render_context").at("variables");
    ASSERT_TRUE(sent.is_string()) << created[0].body;
    const auto variables = parse(std::string(sent.as_string()));
    ASSERT_TRUE(variables.is_object()) << created[0].body;
    // A missing key yields "absent: " and a value that is no string adds its JSON, so the
    // comparisons below fail with a readable text instead of an exception.
    const auto text = [&](const char* key) -> std::string {
        const auto* v = variables.as_object().if_contains(key);
        return v && v->is_string() ? std::string(v->as_string()) : "absent: " + (v ? json::serialize(*v) : "");
    };
    EXPECT_EQ(text("wiki_session_id"), "s1");
    EXPECT_EQ(text("current_commit_id"), current);
    EXPECT_EQ(text("wiki_commit_id"), documented);
    EXPECT_EQ(text("wiki_repo_id"), "repo-1");
    // README.md did not change after the first commit, so it is not in the list.
    EXPECT_EQ(parse(text("diff_file_list")), (json::array{"package.json", "src/a.py"})) << text("diff_file_list");

    const auto meta = parse(text("wiki_repo_meta_info"));
    ASSERT_TRUE(meta.is_object()) << text("wiki_repo_meta_info");
    EXPECT_EQ(meta.at("is_git_repo"), true);
    // The three files are README.md, package.json and src/a.py, and src is the one directory.
    EXPECT_EQ(meta.at("tracked_file_count"), 3);
    EXPECT_EQ(meta.at("tracked_dir_count"), 1);
    // The files as of the second commit have 4 bytes (README.md), 3 (package.json) and 6
    // (src/a.py), which makes 13. Their lines are 1 + 1 + 3 = 5.
    EXPECT_EQ(meta.at("total_tracked_bytes"), 13);
    EXPECT_EQ(meta.at("total_tracked_lines"), 5);
    EXPECT_EQ(meta.at("has_readme"), true);
    EXPECT_EQ(meta.at("project_configs"), (json::array{"package.json"}));
    EXPECT_EQ(meta.at("package_managers"), json::array{});
    // The value depends on when the test runs, so the type alone is checked.
    EXPECT_TRUE(meta.at("last_modified_unix").is_int64());
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
