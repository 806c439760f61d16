// The "revavedu" service through corvo-host on a temporary git repository against a scripted back
// end: the wiki mirror's full and incremental syncs and its meta.json, a failed content batch, a
// hostile meta.json and a ".." page name, the diff cache, clearing and progress.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;
using http_test::MockBackend;

// Opens the file in binary mode, so comparisons see the exact bytes written. A file that can't be
// opened gives an empty string and no failure here, so a missing page shows up in the caller as a
// mismatch with the expected text.
std::string wiki_file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One catalogue entry, already serialized. A top-level page has no parent_id key at all, instead
// of one with an empty value.
std::string wiki_catalog_json(const std::string& id, const std::string& name, const std::string& hash,
                              const std::string& parent = "") {
    json::object c{{"catalog_id", id}, {"name", name}, {"extra_info", json::object{{"content_hash", hash}}}};
    if (!parent.empty()) c["parent_id"] = parent;
    return json::serialize(c);
}

// Joins the entries as raw JSON text, so each element must already be a serialized object. The
// counters at the end (99, 0, 0, 0) disagree with the data: the full-sync test expects 3, 3, 2 and
// 1, which fails if these numbers are passed through. Its update_total of 2 and update_ready of 1
// come from the two operations, whose statuses differ only in the case of one letter.
std::string wiki_status_json(const std::vector<std::string>& catalogs, int version) {
    std::string list;
    for (const auto& c : catalogs) list += (list.empty() ? "" : ",") + c;
    // The "g" keeps the commit id from being hexadecimal, and the full-sync test expects commit_id
    // to be null in the reply.
    return R"({"code":0,"message":"ok","catalogs":[)" + list + R"(],"status":{"version_id":)" +
           std::to_string(version) +
           R"(,"commit_id":"abc123g"},"operations":[{"progress_status":"completed"},{"progress_status":"Completed"}],)"
           R"("catalog_total":99,"content_ready":0,"update_total":0,"update_ready":0})";
}

// The title is built from the id and differs from the catalogue name, which tells the two apart on
// disk: page "a" named "Guide" is stored as Guide.md, yet its text begins with "# T a".
std::string wiki_content_json(const std::vector<std::pair<std::string, std::string>>& pages) {
    json::array items;
    for (const auto& [id, text] : pages)
        items.push_back(json::object{{"catalog_id", id}, {"title", "T " + id}, {"content", text}});
    return json::serialize(json::object{{"code", 0}, {"message", ""}, {"items", items}});
}

// A request over the IDE connection "conn-1", which the library's file commands go back to.
std::string wiki_reply_of(IpcHost& host, int id, json::object envelope) {
    auto message = rpc_call(id, "request", std::move(envelope));
    message["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    auto response = host.call(message);
    const auto* result = response.if_contains("result");
    // A response without params comes back as plain text instead of failing here, so the caller's
    // own check prints the response together with the host's stderr.
    if (!result || !result->is_object() || !result->as_object().contains("params"))
        return "no reply: " + json::serialize(response) + "\nstderr:\n" + host.child().stderr_text();
    return json::serialize(result->at("params"));
}

// Each test gets its own temporary folder holding a git repository as the workspace and a separate
// data folder. A test prepares its files and scripts the back end first, then starts the host with
// host_options.
class RevaveduE2E : public testing::Test {
protected:
    RevaveduE2E() {
        // The folder has to exist before git runs, since "git -C" fails on a missing directory.
        fs::create_directories(workspace());
        git("init -q");
    }
    fs::path workspace() const { return dir_.path() / "ws"; }
    fs::path wiki() const { return workspace() / ".vemo/revavedu"; }
    fs::path data() const { return dir_.path() / "data"; }
    // The name is relative to the workspace and missing parent folders are created, so tests can
    // plant files deep inside the wiki folder before any sync has made it.
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories((workspace() / name).parent_path());
        std::ofstream(workspace() / name, std::ios::binary) << text;
    }
    // The identity and the signing switch are passed on the command line, so commits work whatever
    // the machine's git configuration holds. The arguments reach the shell unquoted. A failed
    // assertion leaves only this helper, not the test that called it.
    void git(const std::string& args) const {
        const std::string command = "git -C '" + workspace().string() +
                                    "' -c user.name=t -c user.email=t@example.invalid -c commit.gpgsign=false " + args +
                                    " >/dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // std::system returns just a status, so the output goes through a file. That file lies beside
    // the workspace, not in it, which keeps it out of a later "git add -A". A function returning a
    // value can't use ASSERT, hence the EXPECT.
    std::string head() const {
        const fs::path out = dir_.path() / "head.txt";
        const std::string command = "git -C '" + workspace().string() + "' rev-parse HEAD > '" + out.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::string text = wiki_file_text(out);
        return text.substr(0, text.find('\n'));
    }
    // Both spellings of the proxy exception are set so that calls to the loopback back end bypass
    // a proxy configured on the machine. The back end must already exist, because its url goes
    // into the boot record.
    HostOptions host_options(const MockBackend& backend) const {
        return HostOptions{.env = {{"no_proxy", "127.0.0.1"},
                                   {"NO_PROXY", "127.0.0.1"},
                                   {"KESTO_USER_DATA_DIR", data().string()}},
                           .boot_config = boot_record_with_gateway(backend.url()),
                           .workspace = workspace()};
    }
    json::object wiki_request(const std::string& method, json::value data) const {
        return user_request("revavedu", method, std::move(data));
    }
    json::object ws_data() const { return json::object{{"workspace_path", workspace().string()}}; }

    // The workspace, the data folder and head.txt all lie under this folder.
    TempDir dir_;
};

// Two syncs against one host: the first starts without a meta.json and fetches all three pages,
// the second compares content hashes with what the first one stored.
TEST_F(RevaveduE2E, AFullSyncThenAnIncrementalOneFetchesOnlyWhatChanged) {
    MockBackend backend;
    // Page b is a child of a, so it belongs in the folder Guide next to Guide.md, and its name
    // ".." would point back out of that folder if it were used as it stands.
    const std::vector<std::string> first{wiki_catalog_json("a", "Guide", "h1"), wiki_catalog_json("b", "..", "h2", "a"),
                                         wiki_catalog_json("c", "Gone", "h3")};
    // The second status: b's content changed, c left the catalogue.
    const std::vector<std::string> second{wiki_catalog_json("a", "Guide", "h1"),
                                          wiki_catalog_json("b", "..", "h2-new", "a")};
    // Replies are used up in order, and each sync asks for the status and then for the content.
    // That is why the checks at the end read the content requests at indexes 1 and 3.
    backend.script({http_test::json_reply(200, wiki_status_json(first, 4)),
                    http_test::json_reply(200, wiki_content_json({{"a", "alpha"}, {"b", "beta"}, {"c", "gamma"}})),
                    http_test::json_reply(200, wiki_status_json(second, 5)),
                    http_test::json_reply(200, wiki_content_json({{"b", "beta 2"}}))});
    IpcHost host(host_options(backend));

    auto reply = parse(wiki_reply_of(host, 1, wiki_request("get_wiki_status", ws_data())));
    ASSERT_TRUE(reply.is_object()) << json::serialize(reply);
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    const auto& data = reply.at("data").as_object();
    // Three is the number of catalogue entries, not the 99 the back end claims.
    EXPECT_EQ(data.at("catalog_total"), 3);
    EXPECT_EQ(data.at("content_ready"), 3);
    EXPECT_EQ(data.at("update_total"), 2);
    EXPECT_EQ(data.at("update_ready"), 1);
    EXPECT_TRUE(data.at("status").at("commit_id").is_null());
    EXPECT_EQ(wiki_file_text(wiki() / "Guide.md"), "# T a\n\nalpha");
    // ".." as a name stays inside its folder.
    EXPECT_EQ(wiki_file_text(wiki() / "Guide/_.md"), "# T b\n\nbeta");
    EXPECT_EQ(wiki_file_text(wiki() / "Gone.md"), "# T c\n\ngamma");
    // Compared as text and not parsed, because the two-space indentation and the order of the keys
    // are part of what is checked.
    const std::string meta = wiki_file_text(wiki() / "meta.json");
    EXPECT_TRUE(meta.starts_with("{\n  \"current_version_id\": 4,\n  \"versions\": [\n    {\n")) << meta;

    reply = parse(wiki_reply_of(host, 2, wiki_request("get_wiki_status", ws_data())));
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    // Ready counts pages present, not pages fetched: a is kept from the first sync and b is
    // fetched again, which gives 2.
    EXPECT_EQ(reply.at("data").at("content_ready"), 2);
    EXPECT_EQ(wiki_file_text(wiki() / "Guide/_.md"), "# T b\n\nbeta 2");
    // Page c is missing from the second status, so its file goes, while Guide.md stays although it
    // wasn't fetched again.
    EXPECT_FALSE(fs::exists(wiki() / "Gone.md"));
    EXPECT_TRUE(fs::exists(wiki() / "Guide.md"));
    auto stored = parse(wiki_file_text(wiki() / "meta.json"));
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.at("current_version_id"), 5);
    // The second sync adds its version to the list instead of replacing the first one.
    EXPECT_EQ(stored.at("versions").as_array().size(), 2u);

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].target, "/api/ide/v1/wiki/get_wiki_content");
    EXPECT_EQ(parse(requests[1].body).at("item_ids"), (json::array{"a", "b", "c"}));
    // The hash of a is still h1, so it isn't asked for; b went from h2 to h2-new and is.
    EXPECT_EQ(parse(requests[3].body).at("item_ids"), (json::array{"b"}));
    EXPECT_EQ(host.finish(), 0);
}

// Both statuses carry the same version and the same hash, so the second fetch can't be explained
// by a change in the catalogue: the page must not have been recorded as stored when its batch
// failed.
TEST_F(RevaveduE2E, AFailedContentBatchIsFetchedAgainByTheNextSync) {
    MockBackend backend;
    const std::vector<std::string> catalogs{wiki_catalog_json("a", "A", "h1")};
    // The failing batch has HTTP status 200 and a body that doesn't parse, so the failure lies in
    // the content and not in the transport.
    backend.script({http_test::json_reply(200, wiki_status_json(catalogs, 1)), http_test::json_reply(200, "not json"),
                    http_test::json_reply(200, wiki_status_json(catalogs, 1)),
                    http_test::json_reply(200, wiki_content_json({{"a", "alpha"}}))});
    IpcHost host(host_options(backend));
    auto reply = parse(wiki_reply_of(host, 1, wiki_request("get_wiki_status", ws_data())));
    // The sync as a whole still answers with code 0; the failed batch shows only in the missing
    // page.
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    EXPECT_FALSE(fs::exists(wiki() / "A.md"));
    reply = parse(wiki_reply_of(host, 2, wiki_request("get_wiki_status", ws_data())));
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    EXPECT_EQ(wiki_file_text(wiki() / "A.md"), "# T a\n\nalpha");
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[3].target, "/api/ide/v1/wiki/get_wiki_content");
    EXPECT_EQ(host.finish(), 0);
}

// A repository can ship its own meta.json: only pages inside the wiki folder are ever deleted.
TEST_F(RevaveduE2E, AHostileMetaFileDeletesNothingOutsideTheWikiFolder) {
    write("src/keep.txt", "mine");
    write(".vemo/revavedu/old.md", "old page");
    // As text this path begins with the wiki folder, but its two ".." steps lead to src/keep.txt
    // in the workspace. A bare prefix comparison would take it for a wiki page.
    const std::string outside = (workspace() / ".vemo/revavedu/../../src/keep.txt").string();
    // The counterpart inside the folder, which shows that stale pages are in fact deleted during
    // this sync.
    const std::string old_page = (wiki() / "old.md").string();
    // Neither entry appears in the status scripted below, whose only page is a, so both are stale
    // and due for deletion. The file must be in place before the first sync reads it.
    write(".vemo/revavedu/meta.json",
          json::serialize(json::object{
              {"current_version_id", 1},
              {"versions", json::array{}},
              {"catalogs", json::object{{outside, json::object{{"content_hash", "x"}, {"file_path", outside}}},
                                        {old_page, json::object{{"content_hash", "y"}, {"file_path", old_page}}}}}}));
    MockBackend backend;
    backend.script({http_test::json_reply(200, wiki_status_json({wiki_catalog_json("a", "A", "h1")}, 2)),
                    http_test::json_reply(200, wiki_content_json({{"a", "alpha"}}))});
    IpcHost host(host_options(backend));
    auto reply = parse(wiki_reply_of(host, 1, wiki_request("get_wiki_status", ws_data())));
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    EXPECT_EQ(wiki_file_text(workspace() / "src/keep.txt"), "mine");
    EXPECT_FALSE(fs::exists(wiki() / "old.md"));
    EXPECT_EQ(wiki_file_text(wiki() / "A.md"), "# T a\n\nalpha");
    EXPECT_EQ(host.finish(), 0);
}

// The back end names the commit the diff starts from. The first reply gives a real one, the second
// a text that git would read as an option.
TEST_F(RevaveduE2E, TheDiffCacheListsTheChangesAndRefusesWhatIsNotACommit) {
    // Between the two commits one file is edited, one renamed and one added. The rename counts
    // once, under its new name, which makes the 3 changed files expected in the summary.
    write("a.txt", "one\n");
    write("old.txt", "moved\n");
    git("add -A");
    git("commit -q -m first");
    const std::string from = head();
    write("a.txt", "one\ntwo\n");
    git("mv old.txt new.txt");
    // One line of 1,100,000 characters pushes the patch over the 1 MB limit while the line count
    // stays at +1, so size alone makes it oversized.
    write("big.txt", std::string(1100000, 'x') + "\n");
    git("add -A");
    git("commit -q -m second");

    MockBackend backend;
    auto info = [](const std::string& commit) {
        return http_test::json_reply(
            200, json::serialize(json::object{{"code", 0}, {"message", ""}, {"repo_info", json::object{{"last_commit_id", commit}}}}));
    };
    backend.script({info(from), info("--output=x")});
    IpcHost host(host_options(backend));

    auto reply = parse(wiki_reply_of(host, 1, wiki_request("prepare_diff_cache", ws_data())));
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    const fs::path cache(std::string(reply.at("data").at("cache_dir").as_string()));
    EXPECT_TRUE(cache.string().starts_with((data() / "revavedu/revavedu_diff_cache/").string())) << cache;
    const std::string summary(reply.at("data").at("summary").as_string());
    EXPECT_EQ(wiki_file_text(cache / "summary.md"), summary);
    EXPECT_NE(summary.find("- Files changed: 3\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("| big.txt | +1 | -0 | big.txt.diff | [OVERSIZED] |"), std::string::npos) << summary;
    EXPECT_NE(summary.find("| new.txt |"), std::string::npos) << summary;
    EXPECT_TRUE(wiki_file_text(cache / "big.txt.diff").starts_with("This file has extensive changes (patch > 1MB)."));

    reply = parse(wiki_reply_of(host, 2, wiki_request("prepare_diff_cache", ws_data())));
    EXPECT_EQ(json::serialize(reply),
              R"({"message":"prepare diff cache failed: RevaveduError: invalid commit id: --output=x","code":1010003,"data":null})");
    // If the second commit id had reached git as an option, its output could have landed in a file
    // named x.
    EXPECT_FALSE(fs::exists(workspace() / "x"));
    // The refused call leaves the cache of the earlier one in place.
    EXPECT_TRUE(fs::exists(cache / "summary.md"));

    // No workspace: nothing is asked and no git runs.
    EXPECT_EQ(wiki_reply_of(host, 3, wiki_request("prepare_diff_cache", json::object{})),
              R"({"message":"invalid request data","code":1010001,"data":null})");
    // Only the first two calls reached the back end; the one without a workspace was refused
    // before that.
    EXPECT_EQ(backend.requests().size(), 2u);
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(RevaveduE2E, ClearingProgressAndUnknownMethods) {
    write(".vemo/revavedu/page.md", "page");
    MockBackend backend;
    // Four replies serve six calls: they go to calls 1, 2, 3 and 6, since 4 and 5 are refused
    // without asking the back end. Another call that reaches it would shift the replies after it.
    backend.script({http_test::json_reply(200, R"({"code":0,"message":"ok"})"),
                    http_test::json_reply(200, R"({"code":0,"message":"noted"})"),
                    http_test::json_reply(200, R"({"code":40001,"message":"no such version"})"),
                    http_test::json_reply(200, R"({"code":0,"message":"ok"})")});
    IpcHost host(host_options(backend));
    EXPECT_EQ(wiki_reply_of(host, 1, wiki_request("clear_wiki", ws_data())),
              R"({"message":"success","code":0,"data":{"code":0,"message":"ok"}})");

    // Pausing and cancelling get the same data, and both end up at update_wiki_progress_status
    // with equal bodies. The status sent is the one given here, "paused", even for cancel_wiki.
    json::object progress{{"workspace_path", "/w"}, {"version_id", 3}, {"progress_status", "paused"}};
    EXPECT_EQ(wiki_reply_of(host, 2, wiki_request("pause_wiki", progress)),
              R"({"message":"success","code":0,"data":{"code":0,"message":"noted"}})");
    // A non-zero code from the back end is passed on with its message, and data becomes null.
    EXPECT_EQ(wiki_reply_of(host, 3, wiki_request("cancel_wiki", progress)),
              R"({"message":"no such version","code":40001,"data":null})");
    // The version 3000000000 is beyond 2147483647, the largest signed 32-bit value.
    EXPECT_EQ(wiki_reply_of(host, 4, wiki_request("update_wiki_progress_status", json::object{{"version_id", 3000000000}})),
              R"({"message":"invalid request data","code":1010001,"data":null})");
    // Method names are matched with their case, so this spelling is unknown.
    EXPECT_EQ(wiki_reply_of(host, 5, wiki_request("Get_Wiki_Status", json::object{})),
              R"({"message":"unknown method: Get_Wiki_Status","code":1010003,"data":null})");
    // Clearing with no workspace asks the back end but deletes nothing at the file-system root.
    EXPECT_EQ(wiki_reply_of(host, 6, wiki_request("clear_wiki", json::object{})),
              R"({"message":"success","code":0,"data":{"code":0,"message":"ok"}})");

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].target, "/api/ide/v1/wiki/clear_wiki");
    EXPECT_EQ(requests[1].target, "/api/ide/v1/wiki/update_wiki_progress_status");
    EXPECT_EQ(requests[1].body, requests[2].body);
    // The user_id isn't in the data given above; the service adds it at the end.
    EXPECT_EQ(requests[1].body, R"({"workspace_path":"/w","version_id":3,"progress_status":"paused","user_id":"10001"})");
    EXPECT_EQ(host.finish(), 0);
    // The IDE was asked to delete the wiki folder once, for the one clearing with a workspace (the
    // stand-in host removes files, not folders).
    const std::string log = host.child().stderr_text();
    const std::string asked = "Command ID: kesto.common.commands.tooling.deleteFile";
    const auto first = log.find(asked);
    EXPECT_NE(first, std::string::npos);
    // Searching from one past the first hit finds a second request if there is one. With no hit at
    // all, first + 1 wraps to 0 and this check passes, so the check before it is the one that
    // catches that case.
    EXPECT_EQ(log.find(asked, first + 1), std::string::npos);
}

}  // namespace
}  // namespace corvo::e2e
