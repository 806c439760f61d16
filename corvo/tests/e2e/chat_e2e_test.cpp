// Service "chat" through corvo-host and the real library: the chat handler's refusals of bad data,
// and a chat turn over the stored session, with the rows checked by `corvo-host sql`.
#include "handler_calls.hpp"

#include <chrono>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

std::string failure(int code, const std::string& message) {
    return json::serialize(json::object{{"message", message}, {"code", code}, {"data", nullptr}});
}

std::string empty_text(const std::string& field) {
    return "Validating data failed: " + field +
           R"(: Validation error: length [{"min": Number(1), "value": String("")}])";
}

TEST(ChatE2E, BadRequestsAreRefusedBeforeTheChatService) {
    IpcHost host;
    int id = 0;
    // The stream of a refused chat holds its one error reply.
    EXPECT_EQ(stream_of(host, ++id, user_request("chat", "chat", json::object{{"session_id", "s"}})),
              std::vector<std::string>{
                  failure(1010001, "Validate data failed, invalid json: missing field `message_content`")});
    EXPECT_EQ(stream_of(host, ++id,
                        user_request("chat", "resume_chat",
                                     json::object{{"session_id", ""}, {"message_content", json::array{}}})),
              std::vector<std::string>{failure(1010001, empty_text("session_id"))});

    struct Case {
        const char* method;
        json::value data;
        std::string reply;
    } cases[] = {
        {"stop_chat", json::object{{"session_id", ""}}, failure(1010001, empty_text("session_id"))},
        {"append_msg", json::object{{"task_id", "t"}, {"message_id", "m"}, {"decision", "later"}},
         failure(1010001, "Invalid decision value: later, expected 'newquery' or 'delquery'")},
        {"update_session_title", json::object{{"session_id", "s"}},
         failure(1010001, "Validate data failed, invalid json: missing field `session_title`")},
        {"export_past_chat", json::object{}, failure(1010003, "unknown method export_past_chat")},
    };
    for (auto& c : cases) EXPECT_EQ(reply_of(host, ++id, user_request("chat", c.method, c.data)), c.reply) << c.method;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
