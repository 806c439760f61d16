// Workspace and web search through corvo-host playing the IDE on a real folder: the Grep tool's
// count mode over ripgrep, the search_by_regex run on one file and on a folder, and a web search
// whose crawl fails, against a scripted back end.
#include "cloud_chat_host.hpp"
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <algorithm>
#include <fstream>
#include <set>

namespace corvo::e2e {
namespace {

// One "test_toolcall" run of `name` in the workspace over the IDE connection "conn-1".
struct SearchRun {
    IpcHost& host;
    const TempDir& workspace;
    int id = 1;
    std::vector<std::string>* passed = nullptr;

    json::value call(std::string name, json::object params) {
        auto envelope = user_request("toolcall", "test_toolcall", json::object{{"name", name}, {"params", params}});
        envelope["client_info"].as_object()["workspace_folder"] = workspace.path().string();
        envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace.path().string()};
        auto rpc = rpc_call(id++, "request", std::move(envelope));
        rpc["params"].as_array()[0].as_object()["session_id"] = "conn-1";
        auto response = host.call(std::move(rpc), passed);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) return json::value();
        return result->at("params");
    }
};

// The tool's own result inside a successful run's reply.
json::value original_result(const json::value& reply) {
    const auto* data = reply.is_object() ? reply.as_object().if_contains("data") : nullptr;
    const auto* ok = data && data->is_object() ? data->as_object().if_contains("success") : nullptr;
    if (!ok) return json::value();
    return ok->at("originalResult");
}

TEST(SearchE2E, GrepCountsTheMatchesOfEachFile) {
    TempDir workspace;
    std::filesystem::create_directories(workspace.path() / "src");
    {
        std::ofstream(workspace.path() / "src" / "a.txt") << "beta beta\nalpha\nbeta\n";
        std::ofstream(workspace.path() / "b.txt") << "beta\n";
        std::ofstream(workspace.path() / "c.txt") << "gamma\n";
    }
    IpcHost host(HostOptions{.workspace = workspace.path()});
    SearchRun run{host, workspace};
    const json::value reply = run.call("Grep", {{"pattern", "beta"}, {"output_mode", "count"}});
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    const json::value result = original_result(reply);
    ASSERT_TRUE(result.is_object()) << json::serialize(reply);
    const auto& data = result.at("data");
    EXPECT_EQ(data.at("match_files"), 2) << json::serialize(data);
    EXPECT_EQ(data.at("match_occurrences"), 4) << json::serialize(data);
    EXPECT_EQ(data.at("output_mode"), "count");
    const std::string content(data.at("content").as_string());
    const std::string a = (workspace.path() / "src" / "a.txt").string(), b = (workspace.path() / "b.txt").string();
    EXPECT_NE(content.find(a + ":3"), std::string::npos) << content;
    EXPECT_NE(content.find(b + ":1"), std::string::npos) << content;
    EXPECT_TRUE(content.ends_with("\n\nFound 4 total occurrences across 2 files")) << content;
    std::set<std::string> files;
    for (const auto& entry : data.at("results").as_array()) files.insert(std::string(entry.at("file_path").as_string()));
    EXPECT_EQ(files, (std::set<std::string>{a, b}));
    EXPECT_EQ(host.finish(), 0);
}

TEST(SearchE2E, RegexSearchRunsRipgrepOnAFileAndTheIdeOnEachFolder) {
    TempDir workspace;
    std::filesystem::create_directories(workspace.path() / "sub");
    {
        std::ofstream(workspace.path() / "a.txt") << "x\n  -flag here  \nx\n-flag again\n";
        std::ofstream(workspace.path() / "sub" / "b.txt") << "-flag\n";
    }
    IpcHost host(HostOptions{.env = {{"VEMO_ENABLE_FILE_LEVEL_SEARCH_BY_REGEX", "true"}}, .workspace = workspace.path()});
    std::vector<std::string> passed;
    SearchRun run{host, workspace, 1, &passed};
    // A query that begins with a dash reaches ripgrep as the pattern; the lines are one-based and trimmed.
    const std::string file = (workspace.path() / "a.txt").string();
    const json::value one = original_result(run.call("search_by_regex", {{"query", "-flag"}, {"search_directory_or_file", file}}));
    ASSERT_TRUE(one.is_object());
    EXPECT_EQ(one.at("data"), json::parse(R"({"results":[{"file_path":")" + file +
                                          R"(","lines":[{"line_number":2,"content":"-flag here"},)"
                                          R"({"line_number":4,"content":"-flag again"}]}]})"));
    EXPECT_TRUE(ide_command_args(passed, "kesto.common.commands.tooling.searchGlobal").empty());

    // A folder goes to the IDE's search, which answers only for what lies under it.
    const std::string folder = (workspace.path() / "sub").string();
    const json::value dir = original_result(run.call("search_by_regex", {{"query", "-flag"}, {"search_directory_or_file", folder}}));
    ASSERT_TRUE(dir.is_object());
    const auto& results = dir.at("data").at("results").as_array();
    ASSERT_EQ(results.size(), 1u) << json::serialize(dir);
    EXPECT_EQ(results.at(0).at("file_path"), json::value((workspace.path() / "sub" / "b.txt").string()));
    const auto searched = ide_command_args(passed, "kesto.common.commands.tooling.searchGlobal");
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(searched[0].at("searchType"), "regex");
    EXPECT_EQ(searched[0].at("workspacePath"), json::value(folder));
    EXPECT_EQ(host.finish(), 0);
}

// A chat turn that mentions a web search: the back end's hits come without text and the IDE's
// crawl fails, so the hits stay, those with neither text nor snippets go, and a long text is cut
// to 5120 bytes with a note of what was left out.
TEST(SearchE2E, AWebSearchWhoseCrawlFailsKeepsItsHitsCut) {
    http_test::MockBackend backend;
    const std::string page(6000, 'p');
    json::array hits{
        json::object{{"source", "brave"}, {"title", "long"}, {"uri", "https://a.example"}, {"icon", "i"}, {"content", page}},
        json::object{{"source", "brave"}, {"title", "snippet"}, {"uri", "https://b.example"}, {"icon", "i"},
                     {"snippets", json::array{"about b"}}},
        json::object{{"source", "you"}, {"title", "bare"}, {"uri", "https://c.example"}, {"icon", "i"}},
    };
    backend.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == "/api/ide/v1/web_search")
            return http_test::json_reply(200, json::serialize(json::object{{"references", hits}}));
        return std::nullopt;
    });
    const std::string crawl = "kesto.common.commands.tooling.batchFetchCrawlerContent";
    HostOptions options;
    options.boot_config = boot_record_with_gateway(backend.url());
    options.commands = json::object{{crawl, json::object{{"code", 5}, {"errorMessage", "crawler down"}}}};
    options.library = CORVO_SCRIPTED_LIB_PATH;
    ChatHost host(options);
    host.extra_data = {{"mention_context",
                        json::object{{"hash_webs", json::array{json::object{{"key_word", "asio strands"}}}}}}};
    const auto stream = host.start("u1", "stream");
    auto replies = host.read(stream);
    EXPECT_EQ(kinds(replies).back(), "done") << host.stderr_text();

    EXPECT_TRUE(host.logged("[call_web] Returning 2 unique references")) << host.stderr_text();
    EXPECT_TRUE(host.logged("[batch_fetch_content] Truncating large content from search: https://a.example (size: 5 KB)"));
    EXPECT_TRUE(host.logged("[batch_fetch_content] Failed to fetch content: "));
    const auto seen = host.commands_seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), crawl), 1) << host.stderr_text();
    const auto requests = backend.requests();
    std::vector<json::value> searches;
    for (const auto& r : requests)
        if (r.target == "/api/ide/v1/web_search") searches.push_back(json::parse(r.body));
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].at("user_input"), "asio strands");
    EXPECT_EQ(searches[0].at("top_k"), 5);
    EXPECT_EQ(searches[0].at("lr"), "lang_en");
    EXPECT_EQ(searches[0].at("session_id"), "u1");
    EXPECT_EQ(searches[0].at("conversation_id"), "s1");
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
