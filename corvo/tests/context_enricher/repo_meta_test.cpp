// The repository description of the wiki agents on temporary folders: a plain folder's disk
// markers, a repository's counts, languages, markers from its tracked files and hot folders, a
// repository without a commit, and hostile ones (programs named in their config, a tree bomb).
#include "domain/context_enricher/git_command.hpp"
#include "domain/wiki/repo_meta.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace corvo::wiki {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RepoMetaTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("repo-meta-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string folder() const { return dir_.string(); }
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name) << text;
    }
    void git(std::vector<std::string> args) const {
        std::vector<std::string> all{"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                                     "commit.gpgsign=false"};
        all.insert(all.end(), args.begin(), args.end());
        auto out = context_enricher::run_git(folder(), all, 30s);
        ASSERT_TRUE(out) << out.error();
    }
    void commit(const std::string& message) const {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
    }

    fs::path dir_;
};

TEST_F(RepoMetaTest, APlainFolderHasOnlyItsDiskMarkers) {
    fs::create_directories(dir_ / "doc");
    fs::create_directories(dir_ / "README");  // a folder, not a README
    write("docs", "a file, not a folder");
    for (const char* name : {".prettierrc", "Makefile", "go.sum", "go.mod", "Cargo.toml", "package-lock.json"}) write(name, "x");

    auto meta = collect_repo_meta(folder());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->root, fs::canonical(dir_).string());
    EXPECT_FALSE(meta->is_git_repo);
    EXPECT_TRUE(meta->has_documentation);
    EXPECT_FALSE(meta->has_readme);
    EXPECT_EQ(meta->project_configs, (std::vector<std::string>{"go.mod", "Cargo.toml", "Makefile", ".prettierrc"}));
    EXPECT_EQ(meta->package_managers, (std::vector<std::string>{"cargo", "go modules", "npm"}));
    EXPECT_EQ(boost::json::serialize(json::encode(*meta)),
              R"({"root":")" + fs::canonical(dir_).string() +
                  R"(","is_git_repo":false,"tracked_file_count":null,"tracked_dir_count":null,)"
                  R"("total_tracked_bytes":null,"total_tracked_lines":null,"dominant_languages":null,)"
                  R"("has_documentation":true,"has_readme":false,"project_configs":["go.mod","Cargo.toml","Makefile",".prettierrc"],)"
                  R"("package_managers":["cargo","go modules","npm"],"hot_folders":null,"last_modified_unix":null})");

    auto missing = collect_repo_meta(folder() + "/nowhere");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->root, folder() + "/nowhere");
    EXPECT_FALSE(missing->is_git_repo);
    EXPECT_FALSE(missing->has_documentation);
    EXPECT_TRUE(missing->project_configs.empty());
}

TEST_F(RepoMetaTest, ARepositoryIsDescribedFromItsTrackedFilesAndHistory) {
    git({"init", "-q"});
    write("src/main.rs", std::string(99, 'x') + "\n");    // 100 bytes, 1 line
    write("docs/guide.md", std::string(799, 'y') + "\n");  // 800 bytes, 1 line
    write("web/package.json", "{}\n");
    write("api/package.json", "{}\n");
    write("sub/Readme.MD", "hi\n");
    write("my file.ts", std::string(49, 'z') + "\n");  // 50 bytes
    write("LICENSE", "free\n");
    commit("first");
    write("src/main.rs", std::string(99, 'w') + "\n");
    write("src/lib.rs", "");
    commit("second");

    auto meta = collect_repo_meta(folder());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_TRUE(meta->is_git_repo);
    EXPECT_EQ(meta->tracked_file_count, std::optional<std::uint64_t>(8));
    EXPECT_EQ(meta->tracked_dir_count, std::optional<std::uint64_t>(5));  // api docs src sub web
    const std::uint64_t bytes = 100 + 800 + 3 + 3 + 3 + 50 + 5 + 0;
    EXPECT_EQ(meta->total_tracked_bytes, std::optional<std::uint64_t>(bytes));
    EXPECT_EQ(meta->total_tracked_lines, std::optional<std::uint64_t>(5));  // .rs .md .json .json .ts
    ASSERT_TRUE(meta->dominant_languages);
    // ".md" and ".json" enlarge the total without being languages; ".MD" and LICENSE are no code.
    const std::uint64_t extensions = bytes - 5;
    EXPECT_EQ(meta->dominant_languages->size(), 2u);
    EXPECT_DOUBLE_EQ(meta->dominant_languages->at(".rs"), 100.0 / static_cast<double>(extensions));
    EXPECT_DOUBLE_EQ(meta->dominant_languages->at(".ts"), 50.0 / static_cast<double>(extensions));
    EXPECT_TRUE(meta->has_documentation);
    EXPECT_TRUE(meta->has_readme);  // sub/Readme.MD, without regard to case
    EXPECT_EQ(meta->project_configs, (std::vector<std::string>{"package.json"}));
    EXPECT_TRUE(meta->package_managers.empty());
    ASSERT_TRUE(meta->hot_folders);
    ASSERT_FALSE(meta->hot_folders->empty());
    EXPECT_EQ(meta->hot_folders->front(), "src (3)");  // main.rs twice, lib.rs once; root files never
    for (const auto& hot : *meta->hot_folders) EXPECT_EQ(hot.find("my file"), std::string::npos) << hot;
    ASSERT_TRUE(meta->last_modified_unix);
    EXPECT_GT(*meta->last_modified_unix, 1600000000);
}

TEST_F(RepoMetaTest, ARepositoryWithoutACommitFailsOnItsTree) {
    git({"init", "-q"});
    write("a.txt", "one\n");
    git({"add", "a.txt"});
    auto meta = collect_repo_meta(folder());
    ASSERT_FALSE(meta);
    EXPECT_TRUE(meta.error().starts_with("git ls-tree failed: ")) << meta.error();
    EXPECT_GT(meta.error().size(), std::string("git ls-tree failed: ").size());
}

// Enough files that `xargs` would split them into several `wc` runs: every file's lines count.
TEST_F(RepoMetaTest, TheLineCountCoversEveryListedFile) {
    git({"init", "-q"});
    const std::string folder_name = "a_folder_with_a_rather_long_name_so_that_the_argument_list_grows/";
    constexpr int files = 3000;
    for (int i = 0; i < files; ++i)
        write(folder_name + "file_number_" + std::to_string(i) + "_with_padding.txt", "one\ntwo\n");
    write("image.png", "not\ncounted\n");
    commit("many");
    auto meta = collect_repo_meta(folder());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->tracked_file_count, std::optional<std::uint64_t>(files + 1));
    EXPECT_EQ(meta->total_tracked_lines, std::optional<std::uint64_t>(2 * files));
}

// A downloaded repository names programs for the commands the description runs (an fsmonitor for
// ls-files, a signature checker for log): none of them runs, and the figures are git's own.
TEST_F(RepoMetaTest, TheRepositorysOwnProgramsDoNotRun) {
    git({"init", "-q"});
    write("src/a.rs", "fn main() {}\n");
    commit("first");
    auto head = context_enricher::run_git(folder(), {"rev-parse", "HEAD", "HEAD^{tree}"}, 30s);
    ASSERT_TRUE(head) << head.error();
    write(".git/signed", "tree " + head->substr(41, 40) + "\nparent " + head->substr(0, 40) +
                             "\nauthor t <t@example.invalid> 1700000000 +0000\n"
                             "committer t <t@example.invalid> 1700000000 +0000\n"
                             "gpgsig -----BEGIN PGP SIGNATURE-----\n \n abc\n -----END PGP SIGNATURE-----\n\nsigned\n");
    auto signed_commit = context_enricher::run_git(folder(), {"hash-object", "-t", "commit", "-w", ".git/signed"}, 30s);
    ASSERT_TRUE(signed_commit) << signed_commit.error();
    git({"update-ref", "HEAD", signed_commit->substr(0, 40)});

    const fs::path marks = dir_.string() + "-marks";
    fs::create_directories(marks);
    for (const std::string name : {"fsmonitor", "gpg"}) {
        write(".git/" + name, "#!/bin/sh\ntouch '" + (marks / name).string() + "'\n");
        fs::permissions(dir_ / ".git" / name, fs::perms::owner_all);
    }
    git({"config", "core.fsmonitor", folder() + "/.git/fsmonitor"});
    git({"config", "log.showSignature", "true"});
    git({"config", "gpg.program", folder() + "/.git/gpg"});

    auto meta = collect_repo_meta(folder());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->tracked_file_count, std::optional<std::uint64_t>(1));
    EXPECT_EQ(meta->last_modified_unix, std::optional<std::int64_t>(1700000000));
    EXPECT_EQ(meta->hot_folders, std::optional<std::vector<std::string>>(std::vector<std::string>{"src (1)"}));
    std::vector<std::string> ran;
    for (const auto& entry : fs::directory_iterator(marks)) ran.push_back(entry.path().filename().string());
    EXPECT_EQ(ran, std::vector<std::string>{});
    fs::remove_all(marks);
}

// A tree made of a few objects that lists millions of paths: the description fails on it, soon and
// without holding all of the listing.
TEST_F(RepoMetaTest, ATreeThatExpandsWithoutEndIsRefused) {
    git({"init", "-q"});
    write("a.txt", "a\n");
    commit("first");
    auto tree = context_enricher::run_git(folder(), {"rev-parse", "HEAD^{tree}"}, 30s);
    ASSERT_TRUE(tree) << tree.error();
    std::string top = tree->substr(0, 40);
    for (int level = 0; level < 4; ++level) {
        std::string listing;
        for (int i = 0; i < 64; ++i) listing += "040000 tree " + top + "\td" + std::to_string(i) + "\n";
        write(".git/listing", listing);
        auto made = context_enricher::run_git(folder(), {"-c", "alias.mk=!git mktree < .git/listing", "mk"}, 30s);
        ASSERT_TRUE(made) << made.error();
        top = made->substr(0, 40);
    }
    auto bomb = context_enricher::run_git(folder(), {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit-tree", top, "-p", "HEAD", "-m", "wide"}, 30s);
    ASSERT_TRUE(bomb) << bomb.error();
    git({"update-ref", "HEAD", bomb->substr(0, 40)});
    git({"repack", "-a", "-d", "-q"});  // loose objects would make git list them slower than the deadline allows

    const auto started = std::chrono::steady_clock::now();
    auto meta = collect_repo_meta(folder());
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error(), "git ls-tree failed: output larger than 67108864 bytes");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// Tracked links: one to a file of /proc that gives no size and has no end, one to a device; only
// the plain file's lines count, and the description ends.
TEST_F(RepoMetaTest, TrackedLinksToEndlessFilesCountNoLines) {
    git({"init", "-q"});
    write("a.md", "one\ntwo\n");
    fs::create_symlink("/proc/self/pagemap", dir_ / "pagemap.md");
    fs::create_symlink("/dev/zero", dir_ / "zero.ts");
    commit("links");
    auto meta = collect_repo_meta(folder());
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->tracked_file_count, std::optional<std::uint64_t>(3));
    EXPECT_EQ(meta->total_tracked_lines, std::optional<std::uint64_t>(2));
}

// No folder: nothing is looked at, and git does not run in the process's own folder.
TEST_F(RepoMetaTest, AnEmptyFolderPathDescribesNothing) {
    auto meta = collect_repo_meta("");
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->root, "");
    EXPECT_FALSE(meta->is_git_repo);
    EXPECT_FALSE(meta->has_readme);
    EXPECT_TRUE(meta->project_configs.empty());
    EXPECT_FALSE(meta->tracked_file_count);
}

}  // namespace
}  // namespace corvo::wiki
