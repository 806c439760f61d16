// The summary, configuration, system diagnosis and git services over the WebSocket transport:
// every request is answered by exactly one text message.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

TEST(HandlersWebSocketE2E, EachRequestGetsExactlyOneReply) {
    const std::string token = "ws-handlers-token-5c1e";
    WsHost host(token);
    WsClient client(host.port());
    ASSERT_FALSE(client.handshake({{"Authorization", "Bearer " + token}})) << host.child().stderr_text();
    json::object diagnosis{{"process_list", json::array{}}, {"ide_root_pid", 1}, {"os_info", "Linux"},
                           {"language", "en"}, {"commands", json::array{}}, {"message_id", "m"}};
    json::object commit{{"diff", "+a"}, {"language", "en"}, {"message_id", "m"}, {"model_name", "x"}};
    std::vector<ExpectedReply> cases{
        {user_request("summary", "get_recent_summary", json::object{{"project_id", "ws"}, {"limit", 1}}),
         R"({"message":"success","code":0,"data":{"summaries":[],"project_id":"ws"}})"},
        {user_request("summary", "get_recent_summary", json::object{{"project_id", "ws"}, {"limit", 1}}),
         R"({"message":"Request too frequent, please try again after 60 seconds","code":1010004,"data":null})"},
        {user_request("configuration", "update_user_configuration", json::value("")),
         R"({"message":"Validate data failed, data is empty","code":1010001,"data":null})"},
        {user_request("system_diagnosis", "generate_system_diagnosis", diagnosis),
         R"({"message":"[SystemDiagnosis] model error: llm remote error: http request error: Failed to masticate vegetables: the payload sealing key is not set","code":2000000,"data":null})"},
        {user_request("git", "generate_commit_message", commit),
         R"({"message":"[Git] model error: llm remote error: http request error: Failed to masticate vegetables: the payload sealing key is not set","code":2000000,"data":null})"},
        {user_request("git", "amend", nullptr), R"({"message":"unknown method amend","code":1010003,"data":null})"},
    };
    expect_ws_replies(host, client, cases);
}

}  // namespace
}  // namespace corvo::e2e
