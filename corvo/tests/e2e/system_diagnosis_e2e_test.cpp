// The "system_diagnosis" service through corvo-host, over a streamed call.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

TEST(SystemDiagnosisE2E, EveryRequestEndsItsStreamWithOneReply) {
    IpcHost host;
    json::object minimal{{"process_list", json::array{}}, {"ide_root_pid", 41}, {"os_info", "Linux"},
                         {"language", "en"},            {"commands", json::array{}}, {"message_id", "m1"}};
    int id = 0;
    // no model gateway for this host: the model call cannot start, one model error ends the stream
    auto unreachable = stream_of(host, ++id, user_request("system_diagnosis", "generate_system_diagnosis", minimal));
    ASSERT_EQ(unreachable.size(), 1u);
    EXPECT_TRUE(unreachable[0].starts_with(R"({"message":"[SystemDiagnosis] model error: )")) << unreachable[0];
    EXPECT_TRUE(unreachable[0].ends_with(R"(","code":2000000,"data":null})")) << unreachable[0];
    auto unnamed = minimal;
    unnamed["language"] = "";
    EXPECT_EQ(stream_of(host, ++id, user_request("system_diagnosis", "generate_system_diagnosis", unnamed)),
              std::vector<std::string>{
                  R"({"message":"Validating data failed: language: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}]","code":1010001,"data":null})"});
    auto no_commands = minimal;
    no_commands.erase("commands");
    EXPECT_EQ(stream_of(host, ++id, user_request("system_diagnosis", "generate_system_diagnosis", no_commands)),
              std::vector<std::string>{
                  R"({"message":"Validate data failed, invalid json: missing field `commands`","code":1010001,"data":null})"});
    minimal.erase("os_info");
    EXPECT_EQ(stream_of(host, ++id, user_request("system_diagnosis", "generate_system_diagnosis", minimal)),
              std::vector<std::string>{
                  R"({"message":"Validate data failed, invalid json: missing field `os_info`","code":1010001,"data":null})"});
    EXPECT_EQ(stream_of(host, ++id, user_request("system_diagnosis", "stop", nullptr)),
              std::vector<std::string>{R"({"message":"unknown method stop","code":1010003,"data":null})"});
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
