// The "git" service through corvo-host, over a streamed call.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

TEST(GitE2E, EveryRequestEndsItsStreamWithOneReply) {
    IpcHost host;
    json::object data{{"diff", "+a"}, {"language", "en"}, {"message_id", "m1"}, {"model_name", "gpt"}};
    int id = 0;
    // no model gateway for this host: the model call cannot start, one model error ends the stream
    auto unreachable = stream_of(host, ++id, user_request("git", "generate_commit_message", data));
    ASSERT_EQ(unreachable.size(), 1u);
    EXPECT_TRUE(unreachable[0].starts_with(R"({"message":"[Git] model error: )")) << unreachable[0];
    EXPECT_TRUE(unreachable[0].ends_with(R"(","code":2000000,"data":null})")) << unreachable[0];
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
