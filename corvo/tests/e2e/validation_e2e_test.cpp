// Request data refused through corvo-host and the real library: the 1010001 texts of the chat's
// arguments, as JSON text and as JSON values, and the wrapped texts of the multi-root path service.
#include "handler_calls.hpp"

#include <algorithm>

namespace corvo::e2e {
namespace {

// The complete reply as text. Members are serialized in the order they are inserted, so message,
// code and data must stay in this order for the exact comparisons to hold.
std::string refusal(const std::string& message) {
    return json::serialize(json::object{{"message", message}, {"code", 1010001}, {"data", nullptr}});
}

const std::string invalid_data = "Validate data failed, invalid json: ";

// The smallest chat request these tests use as valid. `more` is put in just before the closing
// brace, so it must be empty or start with a comma.
std::string chat_text(const std::string& more) {
    return R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat")" +
           more + "}";
}

TEST(ValidationE2E, ChatArgumentsAreRefusedWithTheirTexts) {
    IpcHost host;
    int id = 0;
    // A refusal is expected to be a single reply. Any other number comes back as "replies: N",
    // which shows up in the failed comparison.
    auto chat = [&](json::value data) {
        auto replies = stream_of(host, ++id, user_request("chat", "chat", std::move(data)));
        return replies.size() == 1 ? replies[0] : "replies: " + std::to_string(replies.size());
    };
    const std::string empty_rule = R"(: Validation error: length [{"min": Number(1), "value": String("")}])";
    // String data is parsed as JSON text and its parse errors carry a line and column; data built
    // with json::parse is already a value, so its errors have none. For the trailing case,
    // chat_text("") is 101 characters long, so the extra "{" stands at column 102. Two empty ids
    // give two lines in one message.
    struct Case {
        json::value data;
        std::string message;
    } cases[] = {
        {"", "Validate data failed, data is empty"},
        {"   ", invalid_data + "EOF while parsing a value at line 1 column 3"},
        {"{}", invalid_data + "missing field `session_id` at line 1 column 2"},
        {json::value(chat_text("") + "{}"), invalid_data + "trailing characters at line 1 column 102"},
        {R"({"session_id":"","message_id":"","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})",
         "Validating data failed: session_id" + empty_rule + "\nmessage_id" + empty_rule},
        {json::parse(R"({"session_id":"s","message_content":[],"scene_location":256,"workspace_folders":[],"agent_type":"chat"})"),
         invalid_data + "invalid value: integer `256`, expected u8"},
        {json::parse(chat_text(R"(,"unit_test_functions":[])")),
         invalid_data + "invalid length 0, expected struct IFunctionsRange with 8 elements"},
        {json::parse(R"({"session_id":"s","message_content":[],"workspace_folders":[],"agent_type":"chat"})"),
         invalid_data + "missing field `scene_location`"},
    };
    // All cases share one host, so each also needs the host to keep answering after the refusals
    // before it.
    for (auto& c : cases) EXPECT_EQ(chat(c.data), refusal(c.message)) << json::serialize(c.data);

    // Text data: the same refusal, with its place.
    const std::string scene = chat(R"({"session_id":"s","message_content":[],"scene_location":256,"workspace_folders":[],"agent_type":"chat"})");
    EXPECT_NE(scene.find(invalid_data + "invalid value: integer `256`, expected u8 at line 1 column "), std::string::npos) << scene;

    const std::string agent = chat(json::parse(
        R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"x"})"));
    EXPECT_NE(agent.find("unknown variant `x`, expected one of `custom`, "), std::string::npos) << agent;
    // Each name is enclosed in two backticks: the refused one and 31 accepted ones make 64. Adding
    // or removing an accepted agent type changes the 31.
    EXPECT_EQ(std::count(agent.begin(), agent.end(), '`'), 2 * (1 + 31)) << agent;

    // 128 levels of nesting are refused; 127 pass validation and reach the chat service, which
    // wants a project.
    for (std::size_t levels : {127u, 128u}) {
        std::string open = R"({"future":)", close = "}";
        // Counting starts at 3 because the chat object is level 1 and the "future" object level 2.
        // For 127 the loop adds 125 arrays, for 128 it adds 126; the null inside adds no level.
        for (std::size_t i = 3; i <= levels; ++i) {
            open += "[";
            close = "]" + close;
        }
        const std::string reply = chat(json::value(chat_text(R"(,"mention_context":)" + open + "null" + close)));
        // Comparing against levels == 128 checks both directions: the text must be there at 128
        // and must be absent at 127.
        EXPECT_EQ(reply.find("recursion limit exceeded") != std::string::npos, levels == 128) << levels << ": " << reply;
        EXPECT_EQ(reply.find("Validate data failed") != std::string::npos, levels == 128) << levels << ": " << reply;
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(ValidationE2E, MultiRootPathWrapsTheRefusal) {
    IpcHost host;
    const std::string reply = reply_of(host, 1, user_request("multi_root_path", "batch_add",
                                                             R"({"root_paths":["/a"],"extra":1})"));
    // The code appears twice: as the reply's own code and, checked next, inside the message, where
    // the path service puts its prefix before the validation text.
    EXPECT_NE(reply.find(R"("code":1010001)"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Invalid request data: Error 1010001: Validate data failed, invalid json: unknown field "
                         "`extra`, expected `root_paths`"),
              std::string::npos)
        << reply;
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
