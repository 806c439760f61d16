// The wiki support below the "revavedu" service: page names and paths, the meta file, the numstat
// listing, commit ids, and the diff cache on a temporary repository.
#include "domain/context_enricher/git_command.hpp"
#include "domain/wiki/wiki_calls.hpp"
#include "domain/wiki/wiki_diff.hpp"
#include "domain/wiki/wiki_file_writer.hpp"
#include "domain/wiki/wiki_meta_file.hpp"
#include "domain/wiki/wiki_sync.hpp"
#include "domain/wiki/workspace_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <limits>
#include <thread>
#include <vector>

#include <unistd.h>

namespace corvo::wiki {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An empty `id` leaves `catalog_id` unset instead of holding an empty string. The tests below rely
// on this to make an entry that has no id.
WikiCatalog catalog(std::string id, std::optional<std::string> name, std::optional<std::string> parent = {}) {
    WikiCatalog c;
    if (!id.empty()) c.catalog_id = std::move(id);
    c.name = std::move(name);
    c.parent_id = std::move(parent);
    return c;
}

TEST(WikiNames, NamesAreCleanedAndNeverLeaveTheirFolder) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {R"(Setup: A/B \u0041)", "Setup_ A_B A"},
        {R"(\u00e9t\u00E9)", "\xc3\xa9t\xc3\xa9"},
        {R"(\ud800 broken \u12 \uzzzz)", R"(_ud800 broken _u12 _uzzzz)"},
        {R"(a"b*c<d>e?f|g\h)", "a_b_c_d_e_f_g_h"},
        {".", "_"},
        {"..", "_"},
        {R"(\u002e\u002e)", "_"},
        {"...", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_wiki_name(c.in), c.out) << c.in;
}

// A page's path is built from the names of its parents as folders and its own name as the file,
// each cleaned as in the test above.
TEST(WikiNames, PagePathsFollowTheCatalogueTree) {
    // The order matters, because the checks below address entries by position. The list mixes
    // names of `..`, a name that already ends in `.md`, an entry without a name, one whose parent
    // is not in the list, and one without an id.
    std::vector<WikiCatalog> all{catalog("top", "Guide"),      catalog("mid", "..", "top"),
                                 catalog("leaf", "..", "mid"), catalog("doc", "readme.md", "top"),
                                 catalog("c42", std::nullopt), catalog("up", "notes.MD", "missing"),
                                 catalog("", "no id")};
    // This entry has no name of its own, so the folder made for its child has to come from the
    // item's title.
    WikiCatalog titled = catalog("t", std::nullopt);
    titled.item = WikiCatalogItem{.title = "Titled", .content = std::nullopt, .others = {}};
    all.push_back(titled);
    all.push_back(catalog("under", "Page", "t"));
    // The index is built after the last `push_back`, so it covers all nine entries.
    const auto index = index_wiki_catalogs(all);
    auto path = [&](std::size_t i) { return wiki_file_path("/w", all[i], index); };
    EXPECT_EQ(path(0), "/w/.vemo/revavedu/Guide.md");
    // A name of `..` becomes the folder or file `_`, so a catalogue entry cannot climb out of the
    // wiki folder.
    EXPECT_EQ(path(1), "/w/.vemo/revavedu/Guide/_.md");
    EXPECT_EQ(path(2), "/w/.vemo/revavedu/Guide/_/_.md");
    EXPECT_EQ(path(3), "/w/.vemo/revavedu/Guide/readme.md");
    // Without a name or an item, the id serves as the file name.
    EXPECT_EQ(path(4), "/w/.vemo/revavedu/c42.md");
    // The test for an existing suffix is case-sensitive: `readme.md` above stays as it is, while
    // `notes.MD` gets `.md` added. The unknown parent is ignored and the page lands at the top
    // level.
    EXPECT_EQ(path(5), "/w/.vemo/revavedu/notes.MD.md");
    // A name alone is not enough: an entry without an id has no path.
    EXPECT_EQ(path(6), std::nullopt);
    EXPECT_EQ(path(8), "/w/.vemo/revavedu/Titled/Page.md");

    // A loop of parents stops after ten folders.
    std::vector<WikiCatalog> loop{catalog("a", "A", "b"), catalog("b", "B", "a")};
    // Going up from `A` the parents are B, A, B and so on. The tenth is an `A`, which becomes the
    // topmost folder, and the page's own name follows as the file.
    const auto looped = wiki_file_path("/w", loop[0], index_wiki_catalogs(loop));
    ASSERT_TRUE(looped);
    EXPECT_EQ(*looped, "/w/.vemo/revavedu/A/B/A/B/A/B/A/B/A/B/A.md");
}

// The function returns the normalised path to delete, or nothing when the path must be refused.
TEST(WikiNames, OnlyPathsInsideTheWikiFolderMayBeDeleted) {
    struct Case {
        std::string workspace, path;
        std::optional<std::string> inside;
    };
    // `x/../b.md` is resolved before the check and comes back as `b.md`. The wiki folder itself is
    // refused with or without a trailing slash, and so is `revavedu-other`, which a plain prefix
    // comparison would let through. An empty workspace is refused even though the path would fit
    // below the root.
    const Case cases[] = {
        {"/w", "/w/.vemo/revavedu/a.md", "/w/.vemo/revavedu/a.md"},
        {"/w", "/w/.vemo/revavedu/x/../b.md", "/w/.vemo/revavedu/b.md"},
        {"/w", "/w/.vemo/revavedu/../../etc/passwd", std::nullopt},
        {"/w", "/w/.vemo/revavedu", std::nullopt},
        {"/w", "/w/.vemo/revavedu/", std::nullopt},
        {"/w", "/w/.vemo/revavedu-other/a.md", std::nullopt},
        {"/w", "/w/src/main.rs", std::nullopt},
        {"/w", "relative/a.md", std::nullopt},
        {"", "/.vemo/revavedu/a.md", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(path_inside_wiki(c.workspace, c.path), c.inside) << c.path;
}

TEST(WikiMetaFile, ReadsOnlyAWholeRecord) {
    // The unknown key `x` is skipped and a null status is accepted, so neither makes the record
    // unreadable.
    const auto good = read_wiki_meta(
        R"({"current_version_id":4,"versions":[{"version_id":4,"status":null,"catalogs":{}}],"x":1,)"
        R"("catalogs":{"/w/.vemo/revavedu/a.md":{"content_hash":"h","file_path":"/w/.vemo/revavedu/a.md"}}})");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->current_version_id, 4);
    EXPECT_EQ(good->catalogs.at("/w/.vemo/revavedu/a.md").content_hash, "h");
    // Each text breaks one thing: a required key is absent, a key is repeated, the id is a string,
    // text follows the object, a page entry lacks its `content_hash`, or the text is not an object
    // at all. The whole record is refused then, with no partial result.
    for (const char* bad : {"", "{}", R"({"versions":[]})", R"({"current_version_id":1})",
                            R"({"current_version_id":1,"versions":[]} x)",
                            R"({"current_version_id":1,"current_version_id":2,"versions":[]})",
                            R"({"current_version_id":"1","versions":[]})",
                            R"({"current_version_id":1,"versions":[],"catalogs":{"k":{"file_path":"p"}}})", "[", "null"})
        EXPECT_FALSE(read_wiki_meta(bad)) << bad;
}

TEST(WikiMetaFile, BuildsAndWritesTheRecordOfASync) {
    std::vector<WikiCatalog> catalogs{catalog("a", "A"), catalog("b", "B"), catalog("c", "C"), catalog("", "none")};
    // The hash can arrive under `content_hash` or `ContentHash`; the first two entries cover one
    // spelling each.
    catalogs[0].extra_info = boost::json::parse(R"({"content_hash":"ha","chapter_number":"1.2"})");
    catalogs[1].extra_info = boost::json::parse(R"({"ContentHash":"hb"})");
    catalogs[2].extra_info = boost::json::parse(R"({"content_hash":7,"ContentHash":"ignored"})");
    // Entry `c` is left out on purpose. The record is keyed by file path, so an entry without one
    // cannot appear in it, and neither can the entry without an id. That is why two pages remain
    // below.
    const std::map<std::string, std::string> paths{{"a", "/w/A.md"}, {"b", "/w/B.md"}};
    WikiStatus status;
    status.commit_id = "abc1234";

    const WikiMeta first = build_wiki_meta(7, catalogs, paths, std::nullopt, std::nullopt);
    ASSERT_EQ(first.versions.size(), 1u);
    EXPECT_EQ(first.versions[0].version_id, 7);
    // With neither a status nor an earlier record, the top-level status is a default value.
    EXPECT_EQ(first.status, MetaStatusInfo{});
    EXPECT_EQ(first.catalogs.size(), 2u);
    EXPECT_EQ(first.catalogs.at("/w/A.md").chapter_number, "1.2");
    EXPECT_EQ(first.catalogs.at("/w/B.md").content_hash, "hb");

    // Building again for version 7 replaces that version's record instead of adding a second one,
    // so the list stays at one and now carries the commit id.
    const WikiMeta again = build_wiki_meta(7, catalogs, paths, status, first);
    ASSERT_EQ(again.versions.size(), 1u);
    EXPECT_EQ(again.versions[0].status->commit_id, "abc1234");
    // A new version id is appended after the ones kept from the earlier record, giving 7 and then
    // 8. With no paths the current page list is empty.
    const WikiMeta next = build_wiki_meta(8, catalogs, {}, status, again);
    ASSERT_EQ(next.versions.size(), 2u);
    EXPECT_EQ(next.versions[1].version_id, 8);
    EXPECT_TRUE(next.catalogs.empty());

    // The exact text is compared, which fixes the key order, the two-space indent and the absence
    // of a final newline. `paths` also names `b`, but just the catalogues passed in are written.
    EXPECT_EQ(wiki_meta_text(build_wiki_meta(2, {catalogs[0]}, paths, status, std::nullopt)),
              "{\n"
              "  \"current_version_id\": 2,\n"
              "  \"versions\": [\n"
              "    {\n"
              "      \"version_id\": 2,\n"
              "      \"status\": {\n"
              "        \"commit_id\": \"abc1234\"\n"
              "      },\n"
              "      \"catalogs\": {\n"
              "        \"/w/A.md\": {\n"
              "          \"content_hash\": \"ha\",\n"
              "          \"file_path\": \"/w/A.md\",\n"
              "          \"chapter_number\": \"1.2\"\n"
              "        }\n"
              "      }\n"
              "    }\n"
              "  ],\n"
              "  \"status\": {\n"
              "    \"commit_id\": \"abc1234\"\n"
              "  },\n"
              "  \"catalogs\": {\n"
              "    \"/w/A.md\": {\n"
              "      \"content_hash\": \"ha\",\n"
              "      \"file_path\": \"/w/A.md\",\n"
              "      \"chapter_number\": \"1.2\"\n"
              "    }\n"
              "  }\n"
              "}");
    // Reading back what was written must give an equal record, here one with two versions and no
    // current pages.
    EXPECT_EQ(read_wiki_meta(wiki_meta_text(next)), next);
}

TEST(WikiMetaFile, AnIncrementalSyncComparesPagesByPathAndHash) {
    std::vector<WikiCatalog> catalogs{catalog("same", "S"), catalog("new", "N"), catalog("changed", "C"),
                                      catalog("nohash", "H"), catalog("", "no id")};
    catalogs[0].extra_info = boost::json::parse(R"({"content_hash":"h"})");
    catalogs[2].extra_info = boost::json::parse(R"({"ContentHash":"h2"})");
    const std::map<std::string, std::string> paths{
        {"same", "/w/S.md"}, {"new", "/w/N.md"}, {"changed", "/w/C.md"}, {"nohash", "/w/H.md"}};
    // The stored side decides the outcome per path: `S` has the same hash, `C` has `h1` against
    // the new `h2`, `H` has an empty hash against an entry without one, and `Old` has no entry any
    // more. `N` is missing here, so it counts as added. `S` and `H` are reported nowhere.
    MetaCatalogs stored;
    for (const auto& [path, hash] : std::vector<std::pair<std::string, std::string>>{
             {"/w/S.md", "h"}, {"/w/C.md", "h1"}, {"/w/H.md", ""}, {"/w/Old.md", "x"}})
        stored[path] = MetaCatalogEntry{hash, path, std::nullopt};
    const auto changes = compare_wiki_catalogs(stored, catalogs, paths);
    ASSERT_EQ(changes.added.size(), 1u);
    EXPECT_EQ(changes.added[0].catalog_id, "new");
    ASSERT_EQ(changes.content_changed.size(), 1u);
    EXPECT_EQ(changes.content_changed[0].catalog_id, "changed");
    ASSERT_EQ(changes.removed.size(), 1u);
    EXPECT_EQ(changes.removed[0].file_path, "/w/Old.md");
    EXPECT_TRUE(compare_wiki_catalogs(stored, {}, {}).added.empty());
    // Against an empty record every entry with an id is new, which is four of the five.
    EXPECT_EQ(compare_wiki_catalogs({}, catalogs, paths).added.size(), 4u);
}

TEST(WikiContent, TheRequestNamesEveryEntry) {
    std::vector<WikiCatalog> entries{catalog("a", "A"), catalog("", "nameless id"), catalog("b", "B")};
    // The item has an empty title while the entry is named `B`. The request below sends the empty
    // title, so an item's title wins over the name even when it is empty.
    entries[2].item = WikiCatalogItem{.title = "", .content = std::nullopt, .others = {}};
    entries[0].repo_id = "r";
    const auto request = wiki_content_request(entries, "u", 3);
    // The entry without an id still appears in `items`, with null ids, but is left out of
    // `item_ids`. The two lists can therefore differ in length and must not be matched by
    // position.
    EXPECT_EQ(boost::json::serialize(json::encode(request)),
              R"({"items":[{"item_id":"a","catalog_id":"a","repo_id":"r","title":"A","content":null},)"
              R"({"item_id":null,"catalog_id":null,"repo_id":null,"title":"nameless id","content":null},)"
              R"({"item_id":"b","catalog_id":"b","repo_id":null,"title":"","content":null}],)"
              R"("item_ids":["a","b"],"user_id":"u","version_id":3})");
}

TEST(WikiDiff, CommitIdsAreObjectNamesOnly) {
    // Upper and lower case hex digits are accepted, from four digits up to at least the full 40.
    for (const char* ok : {"abcd", "ABCDEF0123", "0123456789abcdef0123456789abcdef01234567"})
        EXPECT_TRUE(is_commit_id(ok)) << ok;
    // Names such as `HEAD` and ranges are refused although git would understand them, and a
    // leading dash is refused because git would read it as an option. The last string has 65
    // digits, one more than a SHA-256 object name.
    for (const char* bad : {"", "abc", "--output=x", "HEAD", "abc1234g", "a..b", "-abcd",
                            "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"})
        EXPECT_FALSE(is_commit_id(bad)) << bad;
    // `text()` puts the error's type before the message, while the `message` field used in the
    // repository tests below holds the message alone.
    EXPECT_EQ(check_commit_id("--output=x").error().text(), "RevaveduError: invalid commit id: --output=x");
}

TEST(WikiDiff, NumstatRecordsAreReadAndMalformedOnesSkipped) {
    using namespace std::string_literals;
    // The `s` suffix keeps the embedded NUL bytes, which end each field; a plain C string would
    // stop at the first. A rename has an empty path followed by the old and the new name as
    // separate fields. The last record is a rename cut off before its new name, so it is dropped
    // like `bad` and the empty record.
    const std::string out = "3\t1\tsrc/a b.rs\0"s + "-\t-\timg.png\0"s + "2\t0\t\0old.rs\0new.rs\0"s + "bad\0"s +
                            "\0"s + "18446744073709551615\t1\tbig\0"s + "1\t1\t\0gone"s;
    const DiffNumstat stat = parse_numstat(out);
    ASSERT_EQ(stat.entries.size(), 4u);
    EXPECT_EQ(stat.entries[0], (DiffNumstatEntry{"src/a b.rs", 3, 1}));
    // Git prints `-` for both counts of a binary file, and these are read as zero.
    EXPECT_EQ(stat.entries[1], (DiffNumstatEntry{"img.png", 0, 0}));
    EXPECT_EQ(stat.entries[2], (DiffNumstatEntry{"new.rs", 2, 0}));
    EXPECT_EQ(stat.entries[3].path, "big");
    // The sum stops at the maximum instead of wrapping: 3 + 0 + 2 plus a count that is already the
    // maximum would otherwise come out as 4.
    EXPECT_EQ(stat.total_insertions, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(stat.total_deletions, 2u);
}

TEST(WikiDiff, PatchFilesMapToSafeRelativePaths) {
    EXPECT_EQ(diff_file_path("src/main.rs"), "src/main.rs.diff");
    EXPECT_EQ(diff_file_path("docs/a:b?.md"), "docs/a_b_.md.diff");
    // Dot parts are dropped, not resolved: `x` stays although `..` follows it. Resolving would
    // give `y_z.diff`.
    EXPECT_EQ(diff_file_path("/../x/./../y|z"), "x/y_z.diff");
    EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(1700000000s)), "2023-11-14T22:13:20+00:00");
    // The fraction has no digits, three or six, depending on what the time needs: 120 ms gives
    // `.120` and 5 µs gives `.000005`.
    EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(1700000000s + 120ms)), "2023-11-14T22:13:20.120+00:00");
    EXPECT_EQ(rfc3339_utc(std::chrono::system_clock::time_point(1700000000s + 5us)),
              "2023-11-14T22:13:20.000005+00:00");
}

// A holder of the workspace that keeps it until `gate` is cancelled (when given), then lets `open`
// go (when given).
boost::asio::awaitable<void> hold_workspace_for(std::string workspace, std::string name, std::vector<std::string>& order,
                                                boost::asio::steady_timer* gate, boost::asio::steady_timer* open) {
    // The workspace stays held as long as this local lives, that is, until the coroutine ends.
    // Without the variable the hold would end at once and the order below would not be kept.
    auto hold = co_await hold_wiki_workspace(workspace);
    order.push_back(name + "+");
    if (gate) {
        boost::system::error_code ec;
        // Cancelling the timer completes the wait with an error. It is redirected into `ec` so
        // that it does not throw and skip the closing entry in `order`.
        co_await gate->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    order.push_back(name + "-");
    if (open) open->cancel();
}

// Two syncs of one workspace run one after the other; another workspace does not wait.
TEST(WikiWorkspaceHold, OneHolderPerWorkspaceAtATime) {
    boost::asio::io_context io;
    // The expiry lies at the end of time, so just a cancel can end the wait.
    boost::asio::steady_timer gate(io, std::chrono::steady_clock::time_point::max());
    std::vector<std::string> order;
    boost::asio::co_spawn(io, hold_workspace_for("/a", "first", order, &gate, nullptr), boost::asio::detached);
    boost::asio::co_spawn(io, hold_workspace_for("/a", "second", order, nullptr, nullptr), boost::asio::detached);
    // This holder of `/b` is the one that opens the gate. If it had to wait for `/a`, the gate
    // would stay shut and `io.run()` would not return.
    boost::asio::co_spawn(io, hold_workspace_for("/b", "other", order, nullptr, &gate), boost::asio::detached);
    io.run();
    // `second` starts only after `first-`, although it was spawned before `other`, which shows
    // that it waited for the first holder to finish.
    EXPECT_EQ(order, (std::vector<std::string>{"first+", "other+", "other-", "first-", "second+", "second-"}));
}

// Gives each test a real git repository in a temporary folder. The cache lies beside the
// repository, not in it, so `git add -A` does not pick it up.
class WikiDiffRepo : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // folders. A leftover from an earlier process with the same id is removed next.
        dir_ = fs::temp_directory_path() / ("wiki-diff-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "repo");
        git({"init", "-q"});
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string repo() const { return (dir_ / "repo").string(); }
    fs::path cache() const { return dir_ / "cache"; }
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((dir_ / "repo" / name).parent_path());
        std::ofstream(dir_ / "repo" / name, std::ios::binary) << text;
    }
    // The `-c` settings must come before the subcommand. They supply an identity and turn off
    // signing, so commits work whatever the user's own configuration says. A failing command marks
    // the test as failed but returns an empty string and lets it go on.
    std::string git(std::vector<std::string> args) const {
        std::vector<std::string> all{"-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c",
                                     "commit.gpgsign=false"};
        all.insert(all.end(), args.begin(), args.end());
        auto out = context_enricher::run_git(repo(), all, 30s);
        EXPECT_TRUE(out) << out.error();
        return out ? *out : std::string();
    }
    // Stages everything, deletions included, and returns the full hash without its newline, since
    // a trailing newline is not part of a commit id.
    std::string commit(const std::string& message) const {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
        std::string head = git({"rev-parse", "HEAD"});
        return head.substr(0, head.find('\n'));
    }
    // A file that does not exist reads as an empty string, so a check on its content fails without
    // an exception.
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
};

TEST_F(WikiDiffRepo, TheCacheHoldsEveryChangedFileAndItsIndex) {
    write("old.txt", "one\ntwo\nthree\nfour\nfive\n");
    write("gone.md", "bye\n");
    // The length is given because the content begins with a NUL, which is also what makes git
    // treat the file as binary.
    write("img.bin", std::string("\0\1\2", 3));
    write("big.txt", "x\n");
    const std::string from = commit("first");
    // The content is unchanged, so git reports one rename with no changed lines instead of a
    // deletion and an addition. With the deleted, the added and the two modified files this makes
    // the five changes expected below.
    fs::rename(dir_ / "repo/old.txt", dir_ / "repo/new.txt");
    fs::remove(dir_ / "repo/gone.md");
    write("img.bin", std::string("\0\3\4", 3));
    write("docs/a:b?.md", "odd\n");
    // One line of 1,200,000 characters makes the patch too large while the listing still says +1
    // and -1, so it is the size that counts and not the number of lines.
    write("big.txt", std::string(1200000, 'y') + "\n");
    const std::string to = commit("second");

    // A leftover folder from an earlier build must disappear, because the cache is emptied before
    // it is filled.
    fs::create_directories(cache() / "stale");
    auto summary = build_diff_cache(repo(), from, to, cache(), std::chrono::system_clock::time_point(1700000000s));
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_FALSE(fs::exists(cache() / "stale"));
    EXPECT_EQ(read(cache() / "summary.md"), *summary);
    EXPECT_TRUE(summary->starts_with("# Diff Summary\n\n- From: " + from + "\n- To: " + to + "\n- Files changed: 5\n"))
        << *summary;
    EXPECT_NE(summary->find("| big.txt | +1 | -1 | big.txt.diff | [OVERSIZED] |\n"), std::string::npos) << *summary;
    EXPECT_NE(summary->find("| new.txt | +0 | -0 | new.txt.diff |  |\n"), std::string::npos) << *summary;
    EXPECT_EQ(read(cache() / "big.txt.diff"), oversize_notice);
    EXPECT_NE(read(cache() / "gone.md.diff").find("deleted file mode"), std::string::npos);
    EXPECT_TRUE(fs::exists(cache() / "docs/a_b_.md.diff"));
    EXPECT_NE(read(cache() / "img.bin.diff").find("Binary files"), std::string::npos);

    auto meta = boost::json::parse(read(cache() / "meta.json")).as_object();
    EXPECT_EQ(meta["generated_at"], "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(meta["total_files_changed"], 5);
    ASSERT_EQ(meta["diff_files"].as_array().size(), 5u);
    EXPECT_TRUE(read(cache() / "meta.json").starts_with("{\n  \"from_commit\": \"" + from + "\",\n"));

    // The same commits twice: only the second build's output stays; no change gives an empty table.
    auto empty = build_diff_cache(repo(), to, to, cache(), std::chrono::system_clock::now());
    ASSERT_TRUE(empty) << empty.error().text();
    // The text ends with the table's separator row, so no file row follows it.
    EXPECT_TRUE(empty->ends_with("|------|-----------|----------|-----------|------|\n"));
    EXPECT_FALSE(fs::exists(cache() / "big.txt.diff"));
}

// The repository's attributes name a diff driver and its config an external diff and a text
// conversion: the patches are git's own, and none of the programs runs.
TEST_F(WikiDiffRepo, ThePatchesAreGitsOwnWhateverTheRepositoryNames) {
    // The pattern `*` assigns the driver to every path. The file is part of the first commit and
    // does not change, so it is not in the diff itself.
    write(".gitattributes", "* diff=evil\n");
    write("a.txt", "one\n");
    const std::string from = commit("first");
    write("a.txt", "one\ntwo\n");
    const std::string to = commit("second");
    const fs::path marks = dir_ / "marks";
    fs::create_directories(marks);
    // Each program would leave a file with its own name in `marks` if it ran, so a failure shows
    // which of the three was called.
    for (const auto& [key, name] : {std::pair{"diff.external", "external"}, std::pair{"diff.evil.command", "command"},
                                    std::pair{"diff.evil.textconv", "textconv"}}) {
        const fs::path program = dir_ / name;
        // The temporary stream is closed at the end of the statement, so the script is complete on
        // disk before it is made executable.
        std::ofstream(program) << "#!/bin/sh\ntouch '" << (marks / name).string() << "'\necho not git\n";
        fs::permissions(program, fs::perms::owner_all);
        git({"config", key, program.string()});
    }
    auto summary = build_diff_cache(repo(), from, to, cache(), std::chrono::system_clock::now());
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_NE(read(cache() / "a.txt.diff").find("\n one\n+two\n"), std::string::npos) << read(cache() / "a.txt.diff");
    EXPECT_TRUE(fs::is_empty(marks));
}

TEST_F(WikiDiffRepo, ABadCommitTouchesNothing) {
    write("a.txt", "a\n");
    const std::string head = commit("first");
    fs::create_directories(cache());
    std::ofstream(cache() / "keep") << "k";
    // Both values are refused by the form check alone. `HEAD~1` is refused for not being a hash,
    // before git is asked whether it exists.
    for (const std::string& from : {std::string("--output=x"), std::string("HEAD~1")}) {
        auto refused = build_diff_cache(repo(), from, head, cache(), std::chrono::system_clock::now());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "invalid commit id: " + from);
    }
    // Git would have taken `--output=x` as an option and written a file `x` in the repository, so
    // its absence shows that the value did not reach git.
    EXPECT_FALSE(fs::exists(dir_ / "repo/x"));
    // This id has a valid form but names no commit, so it is git that fails. The listing runs
    // before the cache is emptied, which is why `keep` is still there afterwards.
    auto unknown = build_diff_cache(repo(), "deadbeef", head, cache(), std::chrono::system_clock::now());
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message.starts_with("git diff --numstat failed: ")) << unknown.error().message;
    EXPECT_TRUE(fs::exists(cache() / "keep"));
}

// A patch that cannot be written fails the build; no patch is begun after it, and the ones under
// way have ended when the failure comes back.
TEST_F(WikiDiffRepo, AFailedPatchEndsTheBuildWithNothingStillWriting) {
    for (int i = 0; i < 40; ++i) write("f" + std::to_string(i) + ".txt", "a\n");
    const std::string from = commit("first");
    for (int i = 0; i < 40; ++i) write("f" + std::to_string(i) + ".txt", "b\n");
    // This file is new in the second commit, and its patch would go to `f3.txt.diff/block.diff`.
    write("f3.txt.diff/block", "a folder where the patch of f3.txt would go\n");
    const std::string to = commit("second");
    // The patch of f3.txt and the folder of the patch of f3.txt.diff/block need the same name.
    auto failed = build_diff_cache(repo(), from, to, cache(), std::chrono::system_clock::now());
    ASSERT_FALSE(failed);
    // Which of the two patches comes first is not fixed, so either may fail: writing the file
    // where the folder exists, or creating the folder where the file exists.
    EXPECT_TRUE(failed.error().message.starts_with("failed to write diff file ") ||
                failed.error().message.starts_with("failed to create parent dir for "))
        << failed.error().message;
    std::size_t patches = 0;
    // The patches already written stay in the cache after a failure. They are counted twice with a
    // pause between, so a writer still adding files would change the number.
    for (auto& e : fs::recursive_directory_iterator(cache())) patches += e.is_regular_file();
    const std::size_t after = patches;
    std::this_thread::sleep_for(50ms);
    patches = 0;
    for (auto& e : fs::recursive_directory_iterator(cache())) patches += e.is_regular_file();
    EXPECT_EQ(patches, after);
    // The two index files are written after the patches, so a reader that finds them can rely on a
    // finished build.
    EXPECT_FALSE(fs::exists(cache() / "meta.json"));
    EXPECT_FALSE(fs::exists(cache() / "summary.md"));
}

}  // namespace
}  // namespace corvo::wiki
