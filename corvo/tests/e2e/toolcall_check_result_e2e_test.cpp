// The tool-call service's command status check through corvo-host.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

TEST(ToolcallCheckResultE2E, ACallWithoutARememberedCommandIsStillRunning) {
    IpcHost host;
    EXPECT_EQ(reply_of(host, 1, user_request("toolcall", "check_result", json::object{{"toolcall_id", "tc-1"}})),
              R"({"message":"success","code":0,"data":{"status":"running"}})");
    EXPECT_EQ(reply_of(host, 2, user_request("toolcall", "check_result", json::object{{"toolcall_id", ""}})),
              R"({"message":"Validating data failed: toolcall_id: Validation error: length [{\"min\": Number(1), )"
              R"(\"value\": String(\"\")}]","code":1010001,"data":null})");
    // nothing was asked of the IDE: the host answered no command
    EXPECT_EQ(host.child().stderr_text().find("checkRunCommandStatus"), std::string::npos);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
