// The "toolcall" and "fast_apply" services through corvo-host.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

TEST(ToolcallE2E, TestRunsAreRefusedWithOneClearReply) {
    IpcHost host;
    EXPECT_EQ(reply_of(host, 1, user_request("toolcall", "test_toolcall", json::object{{"name", "view_files"}})),
              R"({"message":"test_toolcall needs an agent run id, and the request context has none","code":1010001,)"
              R"("data":null})");
    EXPECT_EQ(reply_of(host, 2, user_request("toolcall", "test_toolcall", json::object{{"name", "run_command"}})),
              R"({"message":"tool run_command is not run by test_toolcall: tools that run commands or delete files )"
              R"(need the tool run policy","code":1000000,"data":null})");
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
