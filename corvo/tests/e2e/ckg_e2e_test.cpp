// The IDE's "ckg" requests through corvo-host to a knowledge graph stand-in on 127.0.0.1: set-up,
// token and workspace initialisation reach it, and a restarted service hears all three again.
#include "handler_calls.hpp"

#include "ckg_standin.hpp"

#include <algorithm>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

// The calls other than the connects' and health check's pings.
std::vector<std::string> ckg_calls_but_pings(const test::CkgStandIn& standin) {
    auto calls = standin.calls();
    std::erase(calls, std::string("Ping"));
    return calls;
}

TEST(CkgE2E, SetUpTokenAndInitReachTheServiceAndFollowItToItsNewPort) {
    TempDir workspace;
    TempDir storage;
    auto first = std::make_unique<test::CkgStandIn>(test::CkgFixture{});
    HostOptions options;
    options.workspace = workspace.path();
    options.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"CKG_PORT", std::to_string(first->port())},
                   {"KESTO_USER_DATA_DIR", "/user-data"}};
    IpcHost host(options);

    const std::string done = R"({"message":"success","code":0,"data":null})";
    const std::string reply = R"({"message":"success","code":0,"data":{"code":0,"error":null}})";
    EXPECT_EQ(reply_of(host, 1, user_request("ckg", "setup", json::object{{"login_status", 1}})), done);
    EXPECT_EQ(reply_of(host, 2, user_request("ckg", "refresh_token", json::object{})), reply);
    const std::string project = workspace.path().string();
    const json::object init{{"ignore_file_limit", false},
                            {"projects", json::array{json::object{{"project_id", project}, {"storage_path", nullptr}}}},
                            {"workspace_id", "ws1"},
                            {"global_storage_path", storage.path().string()},
                            {"device_id", "d1"},
                            {"first_workspace_path", project},
                            {"specify_storage_path", false}};
    EXPECT_EQ(reply_of(host, 3, user_request("ckg", "init", init)), reply);
    EXPECT_EQ(reply_of(host, 4, user_request("ckg", "Init", init)),
              R"({"message":"unknown method Init","code":1010003,"data":null})");

    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(storage.path() / ".ckg" / "storage")) folders.push_back(entry.path());
    ASSERT_EQ(folders.size(), 1u);
    const std::string folder = folders[0].filename().string();
    EXPECT_TRUE(folder.starts_with("u_") && folder.size() == 66) << folder;
    EXPECT_TRUE(fs::is_directory(folders[0]));
    const std::string init_call =
        "Init 10001 [" + project + "|" + folders[0].string() + "|" + project + "/.vemo/.ignore] /user-data";

    auto heard = ckg_calls_but_pings(*first);
    ASSERT_EQ(heard.size(), 3u) << ::testing::PrintToString(heard);
    EXPECT_EQ(heard[0], "SetUp 10001 1");
    EXPECT_TRUE(heard[1].starts_with("RefreshToken 10001 Velloc-JWT ")) << heard[1];
    EXPECT_EQ(heard[2], init_call);

    first.reset();
    test::CkgStandIn restarted(test::CkgFixture{});
    EXPECT_EQ(reply_of(host, 5, user_request("ckg", "update_port", json::object{{"port", restarted.port()}})), done);
    auto again = ckg_calls_but_pings(restarted);
    ASSERT_EQ(again.size(), 3u) << ::testing::PrintToString(again);
    EXPECT_EQ(again[0], "SetUp 10001 1");
    EXPECT_EQ(again[1], heard[1]);
    EXPECT_EQ(again[2], init_call);
    EXPECT_EQ(host.finish(), 0);
}

TEST(CkgE2E, TheIndexMethodsReachTheServiceAndADeletedIndexIsNotInitialisedAgain) {
    TempDir workspace;
    TempDir storage;
    test::CkgFixture fixture;
    fixture.build_status_reply =
        R"(status { key: "/w" value { status: 2 progress: 0.25 success_index_files: 1 total_index_files: 4 }} code: 0)";
    fixture.enabled_reply = R"(is_enabled: true version: "v7")";
    auto first = std::make_unique<test::CkgStandIn>(fixture);
    HostOptions options;
    options.workspace = workspace.path();
    options.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"CKG_PORT", std::to_string(first->port())}};
    IpcHost host(options);

    const std::string done = R"({"message":"success","code":0,"data":null})";
    const std::string project = workspace.path().string();
    const json::object init{{"ignore_file_limit", false},
                            {"projects", json::array{json::object{{"project_id", project}}}},
                            {"workspace_id", "ws1"},
                            {"global_storage_path", storage.path().string()},
                            {"device_id", "d1"}};
    EXPECT_EQ(reply_of(host, 1, user_request("ckg", "init", init)),
              R"({"message":"success","code":0,"data":{"code":0,"error":null}})");
    // Compared as values: the host writes numbers in its own notation.
    EXPECT_EQ(json::parse(reply_of(host, 2, user_request("ckg", "get_build_status", json::object{{"workspace_id", "ws1"}}))),
              json::parse(R"({"message":"success","code":0,"data":{"status":{"/w":{"status":2,"progress":0.25,)"
              R"("success_index_files":1,"failed_index_files":0,"total_index_files":4,"empty_project":false,)"
              R"("documents_status":[],"file_limit":0,"exceeded_limit":false,"actual_total_files":0}},)"
              R"("storage_size":0,"code":0,"error":null}})"));
    const json::object files{{"method", "document_change"},
                             {"file_paths", json::array{project + "/a.cpp"}},
                             {"files", json::array{json::object{{"file_path", project + "/a.cpp"}, {"project_path", project}}}}};
    EXPECT_EQ(reply_of(host, 3, user_request("ckg", "document_action", files)), done);
    json::object unknown = files;
    unknown["method"] = "Document_Change";
    EXPECT_EQ(reply_of(host, 4, user_request("ckg", "document_action", unknown)), done);
    EXPECT_EQ(reply_of(host, 5,
                       user_request("ckg", "cursor_move",
                                    json::object{{"project_id", project}, {"file", project + "/a.cpp"}, {"line", 12},
                                                 {"user_id", "10001"}, {"version", "3"}})),
              R"({"message":"success","code":0,"data":{}})");
    EXPECT_EQ(reply_of(host, 6,
                       user_request("ckg", "is_ckg_enabled_for_non_workspace_scenario", json::object{{"user_id", "u9"}})),
              R"({"message":"success","code":0,"data":{"is_enabled":true,"version":"v7","code":0,"error":null}})");
    EXPECT_EQ(reply_of(host, 7,
                       user_request("ckg", "cancel_index",
                                    json::object{{"project_id", project}, {"workspace_id", "ws1"},
                                                 {"clear_code_indexing_cache", false}})),
              done);
    EXPECT_EQ(reply_of(host, 8,
                       user_request("ckg", "delete_index",
                                    json::object{{"project_id", project}, {"workspace_id", "ws1"},
                                                 {"clear_code_indexing_cache", true}})),
              done);

    auto heard = ckg_calls_but_pings(*first);
    ASSERT_EQ(heard.size(), 9u) << ::testing::PrintToString(heard);
    EXPECT_TRUE(heard[2].starts_with("Init 10001 [")) << heard[2];
    const std::vector<std::string> rest(heard.begin() + 3, heard.end());
    EXPECT_EQ(rest, (std::vector<std::string>{
                        "GetBuildStatus []",
                        "DocumentChange [" + project + "/a.cpp] [" + project + "/a.cpp|" + project + "] 10001",
                        "CursorMove " + project + " " + project + "/a.cpp 12 10001 3",
                        "IsCKGEnabledForNonWorkspaceScenario u9",
                        "CancelIndex " + project + " 10001",
                        "DeleteIndex " + project + " 10001",
                    }));

    first.reset();
    test::CkgStandIn restarted(test::CkgFixture{});
    EXPECT_EQ(reply_of(host, 9, user_request("ckg", "update_port", json::object{{"port", restarted.port()}})), done);
    auto again = ckg_calls_but_pings(restarted);
    ASSERT_EQ(again.size(), 2u) << ::testing::PrintToString(again);
    EXPECT_EQ(again[0], "SetUp 10001 1");
    EXPECT_TRUE(again[1].starts_with("RefreshToken 10001 ")) << again[1];
    EXPECT_EQ(host.finish(), 0);
}

TEST(CkgE2E, WithoutAServiceStartUpGoesOnAndTheCallsAnswerTheMissingClient) {
    TempDir workspace;
    test::RefusingPort refusing;
    HostOptions options;
    options.workspace = workspace.path();
    options.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"CKG_PORT", std::to_string(refusing.port())}};
    IpcHost host(options);
    const std::string missing =
        R"({"message":"System error: status: Unavailable, message: \"grpc client not initialized\"","code":5000,"data":null})";
    EXPECT_EQ(reply_of(host, 1, user_request("ckg", "get_build_status", json::object{})), missing);
    EXPECT_EQ(reply_of(host, 2,
                       user_request("ckg", "delete_index",
                                    json::object{{"project_id", "/p"}, {"clear_code_indexing_cache", false}})),
              missing);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
