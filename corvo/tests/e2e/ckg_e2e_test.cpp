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

}  // namespace
}  // namespace corvo::e2e
