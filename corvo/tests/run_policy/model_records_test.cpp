/*
 * Pins down how a tool call becomes chat messages. One test feeds ids to the normalizer and checks
 * which survive and what shape a replacement has. The other builds assistant and result messages
 * in both modes, with the call held in a native field or embedded as JSON text, and compares them
 * with exact strings.
 */
#include "domain/run_policy/toolcall_messages.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace corvo::run_policy {
namespace {

namespace bj = boost::json;
using history_v2::LLMRawMultiContent;

TEST(ToolCallId, KeptOrReplaced) {
    // The pairs straddle the limits: call_abc12 has 10 characters and stays, call_abc1 has 9 and
    // goes; 64 pass and 65 fail. A leading capital or a hyphen also fails, though a capital
    // further in does not.
    const std::pair<std::string, bool> cases[] = {
        {"call_abc12", true},          {"abcdefghijklmn", true},  {"a_b_C_9_xyz", true},
        {"call_abc1", false},          {std::string(65, 'a'), false}, {std::string(64, 'a'), true},
        {"Abcdefghijklmn", false},     {"abcdefg-hijklmn", false}, {"", false},
    };
    for (const auto& [id, kept] : cases) {
        auto out = normalize_tool_call_id(id);
        EXPECT_EQ(out == id, kept) << id;
        if (!kept) {
            EXPECT_EQ(out.size(), 29u);
            EXPECT_TRUE(out.starts_with("call_"));
            EXPECT_EQ(normalize_tool_call_id(out), out);
        }
    }
}

TEST(ToolCallMessages, NativeAndTextEmbedded) {
    auto native = build_toolcall_assistant_message(true, "think", std::string("call_1234567"), "view_file",
                                                   bj::value{{"b", 1}}, std::string("{ \"a\" :1}"), "agent", std::nullopt);
    EXPECT_EQ(native.role, "assistant");
    ASSERT_TRUE(native.tool_calls);
    // Both a parsed value and a raw argument string were passed. The raw text wins and keeps its
    // odd spacing.
    EXPECT_EQ(json::to_text(json::encode((*native.tool_calls)[0])),
              R"({"index":0,"id":"call_1234567","type":"function","function_call":{"name":"view_file","arguments":"{ \"a\" :1}"}})");
    EXPECT_EQ(native.content.at(0).text, "think");

    auto no_id = build_toolcall_assistant_message(true, "", std::nullopt, "x", std::nullopt, std::nullopt, "a", std::nullopt);
    EXPECT_FALSE(no_id.tool_calls);
    EXPECT_EQ(no_id.content.at(0).text, "");

    // Text mode puts the arguments inside its own JSON, so the unparsable string becomes an empty
    // params object, and an extra info record with nothing set ends up absent.
    auto embedded = build_toolcall_assistant_message(false, "why", std::string("call_1234567"), "grep", std::nullopt,
                                                     std::string("not json"), "planner", history_v2::LLMRawExtraInfo());
    EXPECT_EQ(embedded.content.at(0).text,
              R"({"invoked_by":"planner","toolcall":{"name":"grep","thought":"why","params":{}}})");
    EXPECT_FALSE(embedded.extra_info);
    EXPECT_FALSE(embedded.tool_calls);

    LLMRawMultiContent part;
    part.text = "out";
    auto tool = build_toolcall_result_message(true, std::string("call_1234567"), std::string("grep"), {part});
    EXPECT_EQ(tool.role, "tool");
    EXPECT_EQ(tool.tool_call_id, "call_1234567");
    auto user = build_toolcall_result_message(false, std::string("call_1234567"), std::string("grep"), {part});
    EXPECT_EQ(user.role, "user");
    EXPECT_FALSE(user.name);
    EXPECT_FALSE(user.tool_call_id);
    EXPECT_EQ(params_to_json_text(std::nullopt), "null");
}

}  // namespace
}  // namespace corvo::run_policy
