// The search and file tools of "test_toolcall" through corvo-host playing the IDE on a real folder.
#include "handler_calls.hpp"

#include "ckg_standin.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace corvo::e2e {
namespace {

class ToolcallWorkspaceE2E : public ::testing::Test {
protected:
    // The stored record of one test run over the IDE connection "conn-1".
    json::object run(IpcHost& host, int id, std::string name, json::object params) {
        auto envelope = user_request("toolcall", "test_toolcall", json::object{{"name", name}, {"params", params}});
        envelope["client_info"].as_object()["workspace_folder"] = workspace_.path().string();
        envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace_.path().string()};
        auto call = rpc_call(id, "request", std::move(envelope));
        call["params"].as_array()[0].as_object()["session_id"] = "conn-1";
        auto response = host.call(std::move(call));
        const auto& reply = response.at("result").at("params");
        EXPECT_EQ(reply.at("code"), 0) << json::serialize(reply);
        return reply.at("data").is_object() ? reply.at("data").as_object() : json::object();
    }
    static json::value result_of(const json::object& record) {
        const auto& result = record.at("result");
        return result.is_string() ? json::parse(result.as_string()) : result;
    }
    std::string path(const std::string& name) const { return (workspace_.path() / name).string(); }
    static std::string read_text(const std::filesystem::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    TempDir workspace_;
};

TEST_F(ToolcallWorkspaceE2E, RegexSearchTakesTheIdeRoadOrRipgrepOnOneFile) {
    {
        std::ofstream(workspace_.path() / "a.txt") << "alpha\nneedle one\n";
        std::ofstream(workspace_.path() / "b.txt") << "NEEDLE two\nbeta\n";
    }
    IpcHost host(HostOptions{.env = {{"VEMO_ENABLE_FILE_LEVEL_SEARCH_BY_REGEX", "true"}}, .workspace = workspace_.path()});
    auto all = run(host, 1, "search_by_regex", json::object{{"query", "needle"}});
    EXPECT_EQ(all.at("status"), "success") << json::serialize(all);
    auto found = result_of(all);
    // The folder road through the IDE's search is case-sensitive: only a.txt's line.
    const auto& files = found.at("data").at("results").as_array();
    ASSERT_EQ(files.size(), 1u) << json::serialize(found);
    EXPECT_EQ(files.at(0).at("file_path"), json::value(path("a.txt")));
    EXPECT_EQ(files.at(0).at("lines").at(0).at("line_number"), 2);

    // One file with the file road on: ripgrep, case-insensitive, under the path as written.
    auto one = run(host, 2, "search_by_regex", json::object{{"query", "needle"}, {"search_directory_or_file", path("b.txt")}});
    EXPECT_EQ(one.at("status"), "success") << json::serialize(one);
    auto lines = result_of(one).at("data").at("results").at(0);
    EXPECT_EQ(lines.at("file_path"), json::value(path("b.txt")));
    EXPECT_EQ(lines.at("lines").at(0).at("line_number"), 1);
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(ToolcallWorkspaceE2E, ViewProtectedDeleteAndOutsideWrites) {
    {
        std::ofstream(workspace_.path() / "notes.txt") << "one\ntwo\nthree\n";
        std::ofstream(workspace_.path() / "gone.txt") << "bye\n";
        std::filesystem::create_directories(workspace_.path() / "dir");
    }
    IpcHost host(HostOptions{.workspace = workspace_.path()});
    auto viewed = run(host, 1, "view_files",
                      json::object{{"files", json::array{json::object{{"file_path", path("notes.txt")},
                                                                      {"start_line_one_indexed", 1},
                                                                      {"end_line_one_indexed_inclusive", 2}}}}});
    EXPECT_EQ(viewed.at("status"), "success") << json::serialize(viewed);

    // Deleting asks the user first while delete protection is on (the default): nothing goes.
    auto envelope = user_request("toolcall", "test_toolcall",
                                 json::object{{"name", "delete_file"}, {"params", {{"file_paths", json::array{path("gone.txt")}}}}});
    envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace_.path().string()};
    EXPECT_EQ(reply_of(host, 2, std::move(envelope)),
              R"({"message":"user_enable_protect_delete_file","code":1000000,"data":null})");
    EXPECT_TRUE(std::filesystem::exists(workspace_.path() / "gone.txt"));

    // A write that climbs out of the folder is refused before it runs.
    auto write = user_request("toolcall", "test_toolcall",
                              json::object{{"name", "write_to_file"},
                                           {"params", {{"file_path", path("../c40-outside.txt")}, {"content", "x\n"}, {"rewrite", false}}}});
    write["client_info"].as_object()["workspace_folders"] = json::array{workspace_.path().string()};
    EXPECT_EQ(reply_of(host, 3, std::move(write)), R"({"message":"file_outside_workspace","code":1000000,"data":null})");
    EXPECT_FALSE(std::filesystem::exists(workspace_.path().parent_path() / "c40-outside.txt"));
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(ToolcallWorkspaceE2E, RenameMovesTheFileAndOntoAnExistingNameFailsWithTheIdesText) {
    {
        std::ofstream(workspace_.path() / "a.txt") << "alpha\n";
        std::ofstream(workspace_.path() / "b.txt") << "beta\n";
    }
    IpcHost host(HostOptions{.workspace = workspace_.path()});
    auto onto = run(host, 1, "edit_file_rename",
                    json::object{{"file_path", path("a.txt")}, {"rename_file_path", path("b.txt")}});
    EXPECT_NE(json::serialize(onto).find("The renamed path already exists."), std::string::npos)
        << json::serialize(onto);
    EXPECT_NE(onto.at("status"), "success");
    EXPECT_EQ(read_text(workspace_.path() / "a.txt"), "alpha\n");
    EXPECT_EQ(read_text(workspace_.path() / "b.txt"), "beta\n");

    auto moved = run(host, 2, "edit_file_rename",
                     json::object{{"file_path", path("a.txt")}, {"rename_file_path", path("sub/c.txt")}});
    EXPECT_EQ(moved.at("status"), "success") << json::serialize(moved);
    EXPECT_FALSE(std::filesystem::exists(workspace_.path() / "a.txt"));
    EXPECT_EQ(read_text(workspace_.path() / "sub" / "c.txt"), "alpha\n");
    EXPECT_EQ(host.finish(), 0);
}

TEST_F(ToolcallWorkspaceE2E, FolderListingAndFileSearchSeeTheRealFolderAndAWriteThroughALinkOutIsRefused) {
    TempDir outside;
    {
        std::filesystem::create_directories(workspace_.path() / "src" / "deep");
        std::ofstream(workspace_.path() / "src" / "main.rs") << "fn main() {}\n";
        std::ofstream(workspace_.path() / "src" / "deep" / "util.rs") << "\n";
        std::filesystem::create_directory_symlink(outside.path(), workspace_.path() / "out");
    }
    IpcHost host(HostOptions{.workspace = workspace_.path()});
    auto listed = run(host, 1, "view_folder", json::object{{"dir_path", path("src")}});
    EXPECT_EQ(listed.at("status"), "success") << json::serialize(listed);
    const std::string listing = json::serialize(listed);
    EXPECT_NE(listing.find("main.rs"), std::string::npos) << listing;
    EXPECT_NE(listing.find("deep"), std::string::npos) << listing;

    auto found = run(host, 2, "file_search", json::object{{"file_pattern", "util"}, {"dir_path", path("src")}});
    EXPECT_EQ(found.at("status"), "success") << json::serialize(found);
    const std::string hits = json::serialize(found);
    EXPECT_NE(hits.find("util.rs"), std::string::npos) << hits;
    EXPECT_EQ(hits.find("main.rs"), std::string::npos) << hits;

    // The path stays inside the folder as written, but its link leads out: nothing is written.
    auto write = user_request("toolcall", "test_toolcall",
                              json::object{{"name", "write_to_file"},
                                           {"params", {{"file_path", path("out/x.txt")}, {"content", "x\n"}, {"rewrite", false}}}});
    write["client_info"].as_object()["workspace_folders"] = json::array{workspace_.path().string()};
    const std::string refused = reply_of(host, 3, std::move(write));
    EXPECT_EQ(refused.find("\"status\":\"success\""), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(outside.path() / "x.txt")) << refused;
    EXPECT_EQ(host.finish(), 0);
}

// The legacy list of test_toolcall leaves search_codebase out; the v3 SearchCodebase fronts it.
TEST_F(ToolcallWorkspaceE2E, CodebaseSearchAsksTheKnowledgeGraphAndReadsTheFilesItNames) {
    std::ofstream(workspace_.path() / "loop.rs") << "fn a() {}\nfn retry() {\n    loop {}\n}\n";
    test::CkgFixture fixture;
    fixture.code_chunk_reply = R"(variables { code_chunk { file_path: ")" + path("loop.rs") +
                               R"(" start_line: 2 end_line: 4 content: "fn retry() {\n    loop {}\n}" } })";
    test::CkgStandIn standin(std::move(fixture));
    IpcHost host(HostOptions{.env = {{"CKG_PORT", std::to_string(standin.port())},
                                     {"no_proxy", "127.0.0.1"},
                                     {"NO_PROXY", "127.0.0.1"}},
                             .workspace = workspace_.path()});
    auto envelope = user_request("toolcall", "test_toolcall",
                                 json::object{{"name", "SearchCodebase"},
                                              {"params", {{"query", "x"}, {"information_request", "the retry loop"}}}});
    envelope["client_info"].as_object()["workspace_folder"] = workspace_.path().string();
    envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace_.path().string()};
    auto call = rpc_call(1, "request", std::move(envelope));
    call["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    auto response = host.call(std::move(call));
    const auto& reply = response.at("result").at("params");
    ASSERT_TRUE(reply.at("data").as_object().contains("success")) << json::serialize(reply);
    const std::string text(reply.at("data").at("success").at("toolmessageResult").as_string());
    // Without the model's assembly setting the prompt renderer writes the found range.
    EXPECT_NE(text.find("<snippet path=\"" + path("loop.rs") + "\" lines=\"2-4\">\nfn retry() {\n    loop {}\n}\n</snippet>"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("These are the semantic search results.")) << text;
    EXPECT_EQ(host.finish(), 0);
    const auto calls = standin.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "RetrieveCodeChunk the retry loop [] 10001"), calls.end());
}

}  // namespace
}  // namespace corvo::e2e
