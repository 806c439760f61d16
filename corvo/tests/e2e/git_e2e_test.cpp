// The "git" service through corvo-host, over a streamed call.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

TEST(GitE2E, EveryRequestEndsItsStreamWithOneReply) {
    IpcHost host;
    json::object data{{"diff", "+a"}, {"language", "en"}, {"message_id", "m1"}, {"model_name", "gpt"}};
    int id = 0;
    // no model service on this machine: the generation cannot start
    EXPECT_EQ(stream_of(host, ++id, user_request("git", "generate_commit_message", data)),
              std::vector<std::string>{R"({"message":"model service is not available","code":2000000,"data":null})"});
    data.erase("diff");
    EXPECT_EQ(stream_of(host, ++id, user_request("git", "generate_commit_message", data)),
              std::vector<std::string>{
                  R"({"message":"Validate data failed, invalid json: missing field `diff`","code":1010001,"data":null})"});
    EXPECT_EQ(stream_of(host, ++id, user_request("git", "push", nullptr)),
              std::vector<std::string>{R"({"message":"unknown method push","code":1010003,"data":null})"});
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
