// Where the repositories lie, how they are made ready, the ids they accept, and restarts.
#include "corvo/snapshot/v2/repository.hpp"
#include "snapshot_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvo::snapshot::v2 {
namespace {

using test::run;
namespace fs = std::filesystem;

// The chain id, not the storage id, names the folder: with storage "p1" and chain "s1", everything
// lands under s1/v2 and no p1 folder appears. A started chain has no version yet, so the branches
// "empty", "main" and "s1" and the tag "chain-start-s1" must all resolve to one and the same
// commit.
TEST(Repository, AChainStartsInItsOwnReadyRepository) {
    test::Store s;
    s.start("s1");
    const fs::path folder = s.dir.path() / "s1" / "v2";
    ASSERT_TRUE(fs::is_directory(folder / ".git"));
    EXPECT_FALSE(fs::exists(s.dir.path() / "p1"));
    auto repo = run(s.repository->get_git_repo("p1", "s1")).value();
    const auto empty = run(repo->resolve_branch("empty")).value();
    ASSERT_TRUE(empty);
    EXPECT_EQ(run(repo->resolve_branch("main")).value(), empty);
    EXPECT_EQ(run(repo->resolve_branch("s1")).value(), empty);
    EXPECT_EQ(s.tag("s1", "chain-start-s1"), empty);
    // The listing holds folders as well as files, which is why "base" stands next to the file
    // inside it.
    std::vector<std::string> paths;
    const auto listed = run(repo->list_tree(*empty)).value();
    for (const auto& e : listed) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"base", "base/version_file_first_graph.json"}));
    EXPECT_NE(test::read_file(folder / ".git" / "config").find("ignoreCase = false"), std::string::npos)
        << test::read_file(folder / ".git" / "config");
    // Starting again changes nothing.
    s.start("s1");
    // The second start must leave the head on the first commit; a new start commit would show up
    // here as a different id.
    EXPECT_EQ(s.head("s1"), *empty);
}

// Asking about a chain that was never started must not leave a trace on disk. The check calls
// answer with a plain value, and a chain that does not exist counts as empty, while listing diffs
// and creating a version report an error.
TEST(Repository, ReadsCreateNothing) {
    test::Store s;
    EXPECT_FALSE(run(s.service.check_chain_exist("p1", "s1")).value());
    EXPECT_TRUE(run(s.service.check_chain_empty("p1", "s1")).value());
    EXPECT_FALSE(run(s.service.check_version_exists("p1", "s1", version::BeforeChatTurn{"m1"})).value());
    EXPECT_FALSE(run(s.service.list_stage_diffs("p1", "s1", std::nullopt)));
    // A version needs a started chain: it creates no repository either.
    EXPECT_FALSE(run(s.service.create_version("p1", "s1", version::ToolCall{"m", "t"}, {}, std::nullopt)));
    // The root exists because the temporary folder made it, so an empty root shows that no call
    // above added a folder.
    EXPECT_TRUE(fs::is_empty(s.dir.path()));
    EXPECT_TRUE(s.service.filter_ids_with_v2_repo({"s1", "p1"}).empty());
    s.start("s1");
    // This filter keeps a repeated id as often as it was asked for, unlike the folder filter in
    // the next test, which lists each id once.
    EXPECT_EQ(s.service.filter_ids_with_v2_repo({"s1", "x", "s1", "../s1"}), (std::vector<std::string>{"s1", "s1"}));
}

TEST(Repository, FoldersWithV2AreListedSortedOnce) {
    test::Store s;
    const fs::path root = s.dir.path();
    SnapshotRepository repository(root);
    // These are bare v2 folders without a .git inside, so the filter is tested on the folder alone
    // and not on a usable repository.
    for (const char* id : {"b", "B", "10", "9", "linked-target"}) fs::create_directories(root / id / "v2");
    fs::create_directories(root / "no-v2");
    fs::create_directories(root / "file-v2");
    std::ofstream(root / "file-v2" / "v2") << "not a folder";
    fs::create_directories(root / "linked");
    // A v2 that is a link to a folder counts like a folder, so "linked" is in the expected list.
    // Its target "linked-target" is missing there only because nobody asks for it.
    fs::create_directory_symlink(root / "linked-target" / "v2", root / "linked" / "v2");
    fs::create_directories(root / "v2");  // what an empty id would name
    EXPECT_TRUE(repository.filter_ids_with_v2_folder({}).empty());
    // The result is in byte order, digits before capitals before small letters, so "10" comes
    // before "9" and "B" before "b". The id made of "b" and a zero byte is given with its length
    // of 2; if it were cut at the zero byte it would pass for the existing "b".
    EXPECT_EQ(repository.filter_ids_with_v2_folder(
                  {"b", "9", "B", "10", "b", "no-v2", "file-v2", "linked", "", "..", std::string("b\0", 2), "none"}),
              (std::vector<std::string>{"10", "9", "B", "b", "linked"}));
}

TEST(Repository, IdsThatAreNoFolderOrBranchNameAreRefused) {
    test::Store s;
    // The store lies one level below the temporary folder, so an id such as "../x" that escaped it
    // would still land where the last check of this test can see it.
    const fs::path inside = s.dir.path() / "store";
    auto repository = std::make_shared<SnapshotRepository>(inside);
    SnapshotServiceImpl service(repository);
    // The id with a zero byte needs its explicit length of 3, since the literal alone would end
    // after "a" and become an acceptable name.
    for (const std::string& id : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                                 std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3),
                                 std::string("x..y"), std::string("bad:ref"), std::string("end.lock"),
                                 std::string("sp ace")}) {
        // Each id is tried once as the chain and once as the storage, next to a good partner, so a
        // refusal can only come from the id under test.
        for (const auto& [storage, chain] : {std::pair{std::string("p1"), id}, std::pair{id, std::string("s1")}}) {
            auto made = run(service.ensure_snapshot_chain_exist(storage, chain));
            ASSERT_FALSE(made) << id;
            EXPECT_NE(made.error().text().find("refused"), std::string::npos) << made.error().text();
            auto version = run(service.create_version(storage, chain, version::ToolCall{"m", "t"}, {}, std::nullopt));
            EXPECT_FALSE(version) << id;
        }
    }
    // Refusal has to come before any folder is made: not even the store's own root may exist after
    // all these attempts.
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_EQ(std::distance(fs::directory_iterator(s.dir.path()), fs::directory_iterator()), 0);
}

TEST(Repository, AChainInItsStoragesSharedRepositoryStaysThere) {
    test::TempDir root;
    {
        // An older layout: chain "old" as a branch of the storage's repository.
        auto shared = run(GitRepo::init((root.path() / "p1" / "v2").string())).value();
        // The storage's own chain is set up first, because the "empty" branch that the old chain
        // is cut from is looked up right after it.
        auto legacy = std::make_shared<SnapshotRepository>(root.path());
        ASSERT_TRUE(run(legacy->switch_snapshot_chain("p1", "p1")));
        const auto empty = run(shared->resolve_branch("empty")).value();
        ASSERT_TRUE(run(shared->branch("old", *empty)));
        ASSERT_TRUE(run(shared->tag("chain-start-old", *empty, "start of snapshot chain", system_identity)));
    }
    // A new object has to find the old chain from what is on disk, as after a restart, since it
    // took no part in the setup above.
    auto repository = std::make_shared<SnapshotRepository>(root.path());
    SnapshotServiceImpl service(repository);
    EXPECT_TRUE(run(service.check_chain_exist("p1", "old")).value());
    ASSERT_TRUE(run(service.create_version("p1", "old", version::ToolCall{"m", "t"},
                                           {test::patch("a.txt", test::without(), test::write("a"))}, std::nullopt)));
    // The version went to the branch in p1/v2; a folder named "old" would mean that the chain had
    // been split over two repositories.
    EXPECT_FALSE(fs::exists(root.path() / "old"));
    // Only chains already in the shared repository stay there. A new chain of the same storage
    // still gets a folder of its own.
    ASSERT_TRUE(run(service.ensure_snapshot_chain_exist("p1", "new")));
    EXPECT_TRUE(fs::is_directory(root.path() / "new" / "v2" / ".git"));
}

TEST(Repository, AFolderDeletedBehindTheCacheIsMadeAgain) {
    test::Store s;
    s.start("s1");
    // The folder goes away while the same repository object lives on, so the second start cannot
    // rely on anything the object remembers about it.
    fs::remove_all(s.dir.path() / "s1");
    s.start("s1");
    EXPECT_TRUE(run(s.service.check_chain_exist("p1", "s1")).value());
}

TEST(Repository, AStaleLockFileOfAKilledWriterIsRemovedAtTheNextStart) {
    test::TempDir root;
    {
        // The inner scope ends this repository object before the lock files are planted, so the
        // one made further down stands for the next start.
        auto repository = std::make_shared<SnapshotRepository>(root.path());
        SnapshotServiceImpl service(repository);
        ASSERT_TRUE(run(service.ensure_snapshot_chain_exist("p1", "s1")));
        ASSERT_TRUE(run(service.create_version("p1", "s1", version::BeforeChatTurn{"m1"}, {}, std::nullopt)));
    }
    // What a writer killed between taking and committing its reference locks leaves behind.
    const fs::path git = root.path() / "s1" / "v2" / ".git";
    // Git takes a reference by creating its .lock file and gives up when that file is already
    // there, so a leftover one would block every later version of the chain.
    test::write_file(git / "refs" / "heads" / "s1.lock", "");
    test::write_file(git / "config.lock", "");
    auto repository = std::make_shared<SnapshotRepository>(root.path());
    SnapshotServiceImpl service(repository);
    auto made = run(service.create_version("p1", "s1", version::ToolCall{"m1", "t1"},
                                           {test::patch("a.txt", test::without(), test::write("a"))}, std::nullopt));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(run(service.check_version_exists("p1", "s1", version::ToolCall{"m1", "t1"})).value());
    EXPECT_FALSE(fs::exists(git / "refs" / "heads" / "s1.lock"));
}

// Callers can only exclude each other if the same chain id gives the same mutex, while two chains
// get different ones and do not wait for each other.
TEST(Repository, OneLockPerChainForTheLifeOfTheObject) {
    test::Store s;
    auto a = s.service.get_snapshot_chain_mutex("s1");
    EXPECT_EQ(a, s.service.get_snapshot_chain_mutex("s1"));
    EXPECT_NE(a, s.service.get_snapshot_chain_mutex("s2"));
}

TEST(Repository, AWorkspaceThatIsAGitRepositoryIsLeftAlone) {
    test::TempDir workspace;
    auto user_repo = run(GitRepo::init(workspace.path().string())).value();
    test::write_file(workspace.path() / "a.txt", "a\r\n");
    // The user's .git is recorded file by file before the store is used, so the comparison at the
    // end notices any added, removed or changed file in it.
    const auto before = test::folder_state(workspace.path() / ".git");
    {
        // The store's folder inside the workspace: its repositories are found by exact path only.
        auto repository = std::make_shared<SnapshotRepository>(workspace.path() / ".corvo" / "file_store");
        SnapshotServiceImpl service(repository);
        // Git's usual search through the parent folders would find the workspace's own .git from
        // here and could take it for the chain's repository.
        EXPECT_FALSE(run(service.check_chain_exist("p1", "s1")).value());
        ASSERT_TRUE(run(service.ensure_snapshot_chain_exist("p1", "s1")));
        ASSERT_TRUE(run(service.create_version("p1", "s1", version::ToolCall{"m", "t"},
                                               {test::patch("a.txt", test::write("a\r\n"), test::write("b\r\n"))},
                                               std::nullopt)));
        auto diff = run(service.get_stage_diff("p1", "s1", "a.txt")).value();
        ASSERT_TRUE(diff);
        // The line ends come back as "\r\n", so the contents pass through the store without any
        // conversion.
        EXPECT_EQ(diff->before_content, "a\r\n");
        EXPECT_EQ(diff->after_content, "b\r\n");
    }
    EXPECT_EQ(test::folder_state(workspace.path() / ".git"), before);
}

}  // namespace
}  // namespace corvo::snapshot::v2
