// The mention context of a chat through corvo-host and the real library: symbol kinds from any
// 32-bit integer and line numbers of 64 bits pass validation; a negative line is refused.
#include "handler_calls.hpp"

namespace corvo::e2e {
namespace {

// Sends chat requests whose mention context holds one symbol and looks for validation errors in
// the last line of the reply stream. The numbers are pasted in unquoted, so they arrive as JSON
// integers, next to an end_line fixed at the largest unsigned 64-bit value.
std::string chat_with_symbol(const std::string& kind, const std::string& start_line) {
    return R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat",)"
           R"("mention_context":{"hash_symbols":[{"file_path":"/w/a.ts","name":"f","symbol_kind":)" +
           kind + R"(,"start_line":)" + start_line + R"(,"end_line":18446744073709551615}]}})";
}

TEST(MentionRecordsE2E, SymbolKindsAndLinesAsTheIdeSendsThem) {
    IpcHost host;
    int id = 0;
    auto chat = [&](json::value data) {
        auto replies = stream_of(host, ++id, user_request("chat", "chat", std::move(data)));
        return replies.empty() ? std::string("no reply") : replies.back();
    };
    for (const char* kind : {"-5", "7", "2147483647", "1"}) {
        for (bool as_text : {false, true}) {
            const std::string data = chat_with_symbol(kind, "5000000000");
            const std::string reply = chat(as_text ? json::value(data) : json::parse(data));
            EXPECT_EQ(reply.find("Validate data failed"), std::string::npos) << kind << ": " << reply;
        }
    }
    const std::string negative = chat(json::parse(chat_with_symbol("1", "-1")));
    EXPECT_NE(negative.find("Validate data failed, invalid json: invalid value: integer `-1`, expected u64"),
              std::string::npos)
        << negative;
    // One above 2147483647, the largest kind accepted in the loop, so this pins the upper edge of
    // the 32-bit range.
    const std::string wide = chat(json::parse(chat_with_symbol("2147483648", "1")));
    EXPECT_NE(wide.find("Validate data failed, invalid json: invalid value: integer `2147483648`, expected i32"),
              std::string::npos)
        << wide;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
