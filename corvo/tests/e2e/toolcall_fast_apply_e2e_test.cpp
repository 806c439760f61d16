// The "toolcall" and "fast_apply" services through corvo-host.
#include "handler_calls.hpp"

#include <fstream>
#include <iterator>

namespace corvo::e2e {
namespace {

TEST(ToolcallE2E, ATestRunWritesAFileOfTheWorkspaceAndRefusesCommandTools) {
    TempDir workspace;
    const auto file = (workspace.path() / "b.txt").string();
    IpcHost host(HostOptions{.workspace = workspace.path()});
    // Over the IDE connection "conn-1", which the tool's IDE commands go back to.
    auto envelope = user_request("toolcall", "test_toolcall",
                                 json::object{{"name", "write_to_file"},
                                              {"params", {{"file_path", file}, {"content", "new file\n"}, {"rewrite", false}}}});
    envelope["client_info"].as_object()["workspace_folder"] = workspace.path().string();
    // The run policy finds the file inside the workspace folders and lets it run without asking.
    envelope["client_info"].as_object()["workspace_folders"] = json::array{workspace.path().string()};
    auto call = rpc_call(1, "request", std::move(envelope));
    call["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    auto response = host.call(std::move(call));
    const auto reply = response.at("result").at("params");
    ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
    // write_to_file is in the test tool set: the reply is the tool's outcome, not a stored record.
    const auto& data = reply.at("data").as_object();
    ASSERT_TRUE(data.contains("success")) << json::serialize(reply);
    EXPECT_EQ(data.at("success").at("originalResult").at("status"), "success") << json::serialize(reply);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "new file\n");

    EXPECT_EQ(reply_of(host, 2, user_request("toolcall", "test_toolcall", json::object{{"name", "run_command"}})),
              R"({"message":"user_not_enable_auto_run","code":1000000,"data":null})");
    EXPECT_EQ(host.finish(), 0);
}

TEST(FastApplyE2E, AnApplyWithoutAReachableGatewayFailsWithOneReply) {
    IpcHost host;
    json::object data{{"user_input", "rename"},
                      {"editing_plan", "x -> y"},
                      {"file_path", "/w/a.rs"},
                      {"custom_model", {{"is_preset", false}, {"config_name", "c"}, {"use_remote_service", false}}}};
    auto replies = stream_of(host, 1, user_request("fast_apply", "fast_apply", data));
    ASSERT_EQ(replies.size(), 1u);
    auto reply = json::parse(replies[0]).as_object();
    EXPECT_EQ(reply.at("code"), 11000000) << replies[0];
    EXPECT_TRUE(reply.at("data").is_null()) << replies[0];
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
