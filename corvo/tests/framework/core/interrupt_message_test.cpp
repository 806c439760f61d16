/*
 * Pins the exact JSON text of user actions, interrupts and messages, and checks that such text
 * reads back to an equal value. Most expected strings are compared whole, so field order, explicit
 * nulls and the tag around a variant are all part of what is checked. Reader failures are compared
 * by their message text in the same way. The tests share one small builder for tool calls and no
 * mutable state, so their order does not matter.
 */
#include "framework/core/interrupt.hpp"
#include "framework/message.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace corvo::framework {
namespace {

namespace bj = boost::json;

using core::Interrupt;
using core::UserAction;
using core::UserActionDecision;
using core::UserActionSource;

// Index 0 and the arguments {"path":"a"} are fixed here and spelled out again in the interrupt
// test's tc literal, so a change to one needs the same change in the other.
ToolCall call(std::string id, std::string name) {
    return {std::move(id), 0, ToolCallType::function, {std::move(name), bj::object{{"path", "a"}}}};
}

TEST(UserActions, WrittenInFieldOrderWithNulls) {
    EXPECT_EQ(json::to_json_text(UserAction::new_query_interrupt()),
              R"({"decision":"Reject","message":"Interrupted by new query","payload":null,)"
              R"("source":"SystemInterrupt","by_config_change":null})");
    // The payload keys stand as b, then a. The expected text keeps that order, so an encoder that
    // sorted object keys would fail here.
    UserAction approve{UserActionDecision::Approve, std::nullopt,
                       core::ToolModifyParams{bj::object{{"b", 1}, {"a", 2}}}, UserActionSource::UserDecision, true};
    EXPECT_EQ(json::to_json_text(approve),
              R"({"decision":"Approve","message":null,"payload":{"ToolModifyParams":{"params":{"b":1,"a":2}}},)"
              R"("source":"UserDecision","by_config_change":true})");
    // keys in any order read back, and are written in field order again
    auto back = json::from_text<UserAction>(
        R"({"by_config_change":true,"source":"UserDecision","payload":{"ToolModifyParams":{"params":{"b":1,"a":2}}},"decision":"Approve"})");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, approve);
}

TEST(UserActions, ReadingDefaultsAndFailures) {
    // Only decision is given. The three optional fields read as absent, and source falls back to
    // UserDecision.
    auto minimal = json::from_text<UserAction>(R"({"decision":"Approve"})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(*minimal, (UserAction{UserActionDecision::Approve, std::nullopt, std::nullopt,
                                    UserActionSource::UserDecision, std::nullopt}));
    // The array form takes all five values by position in field order, with null in third place
    // for an absent payload.
    auto as_array = json::from_text<UserAction>(R"(["Reject","m",null,"SystemInterrupt",false])");
    ASSERT_TRUE(as_array) << as_array.error().message;
    // The field is an optional, so this passes only for a present false; an absent value would
    // compare unequal.
    EXPECT_EQ(as_array->by_config_change, false);

    struct Case {
        std::string json;
        std::string message;
    };
    // The two-element array is refused although the object form may omit the same three trailing
    // fields: defaults apply to objects, not to short arrays.
    std::vector<Case> cases = {
        {R"({"message":"m"})", "missing field `decision`"},
        {R"({"decision":"Maybe"})", "unknown variant `Maybe`, expected `Approve` or `Reject`"},
        {R"({"decision":"Approve","source":"Other"})",
         "unknown variant `Other`, expected `UserDecision` or `SystemInterrupt`"},
        {R"(["Approve","m"])", "invalid length 2, expected struct UserAction with 5 elements"},
        {R"({"decision":"Approve","decision":"Reject"})", "duplicate field `decision`"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<UserAction>(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(Interrupts, ReasonsAndAnswerRoundTrip) {
    namespace ir = core::interrupt_reason;
    // Spliced into the expected strings wherever a tool call appears, so each of them depends on
    // this one spelling.
    const std::string tc = R"({"id":"c1","index":0,"type":"function","function":{"name":"Write","arguments":{"path":"a"}}})";
    struct Case {
        Interrupt interrupt;
        std::string json;
    };
    // A reason without data is written as a bare string, as with FinishWork; the others become an
    // object with one key, the variant's name. RetryManualConfirm keeps its key even though its
    // content is an empty object.
    std::vector<Case> cases = {
        {{"t1", std::nullopt, ir::FinishWork{}, {}, std::nullopt},
         R"({"task_id":"t1","caused_task_id":null,"reason":"FinishWork","trigger_tool_calls":[],"answer":null})"},
        {{"t1", "t2", ir::ToolConfirm{"c1", "m1", "t2", "a1", call("c1", "Write")}, {call("c1", "Write")},
          UserAction::new_query_interrupt()},
         R"({"task_id":"t1","caused_task_id":"t2","reason":{"ToolConfirm":{"id":"c1","message_id":"m1",)"
         R"("task_id":"t2","agent_id":"a1","tool_call":)" + tc + R"(}},"trigger_tool_calls":[)" + tc +
             R"(],"answer":{"decision":"Reject","message":"Interrupted by new query","payload":null,)"
             R"("source":"SystemInterrupt","by_config_change":null}})"},
        {{"t1", std::nullopt, ir::AskUser{{"t1", "a1", call("c1", "Write"), std::nullopt, bj::array{1}}}, {},
          std::nullopt},
         R"({"task_id":"t1","caused_task_id":null,"reason":{"AskUser":{"task_id":"t1","agent_id":"a1","tool_call":)" +
             tc + R"(,"message":null,"payload":[1]}},"trigger_tool_calls":[],"answer":null})"},
        {{"t1", std::nullopt, ir::RetryWithFallbackModel{"cfg", "a1", true, "t1", {"coder", "3005"}}, {}, std::nullopt},
         R"({"task_id":"t1","caused_task_id":null,"reason":{"RetryWithFallbackModel":{"config_name":"cfg",)"
         R"("agent_id":"a1","is_sub_agent":true,"task_id":"t1","drelm_params":{"agent_type":"coder",)"
         R"("retry_reason":"3005"}}},"trigger_tool_calls":[],"answer":null})"},
        {{"t1", std::nullopt, ir::RetryManualConfirm{bj::object{}}, {}, std::nullopt},
         R"({"task_id":"t1","caused_task_id":null,"reason":{"RetryManualConfirm":{}},"trigger_tool_calls":[],"answer":null})"},
    };
    for (const auto& c : cases) {
        // Adds the case's JSON to any failure below, which would otherwise not show which loop
        // pass failed.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::to_json_text(c.interrupt), c.json);
        auto back = json::from_text<Interrupt>(c.json);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, c.interrupt);
    }
    // caused_task_id is left out too and comes earlier in field order, yet the error names
    // trigger_tool_calls: an absent optional is accepted, an absent list is not.
    auto missing = json::from_text<Interrupt>(R"({"task_id":"t","reason":"FinishWork"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `trigger_tool_calls`");
    auto short_array = json::from_text<Interrupt>(R"(["t",null,"FinishWork"])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message, "invalid length 3, expected struct Interrupt with 5 elements");
}

TEST(Messages, JsonFormsAndText) {
    // The checks below pick messages by index, so new entries belong at the end.
    std::vector<Message> messages = {
        Message::human("hi"),
        Message::system("be brief"),
        Message::assistant("", std::vector<ToolCall>{call("c1", "Read")}),
        ToolMessage{call("c1", "Read"), "file text"},
        HumanMessage{{content_part::Text{"a"}, content_part::Image{"data:x"}, content_part::Text{"b"}},
                     HumanMessageSource::ContextAppend},
    };
    EXPECT_EQ(json::to_json_text(messages[0]), R"({"HumanMessage":{"content":[{"Text":"hi"}],"source":"UserInput"}})");
    EXPECT_EQ(json::to_json_text(messages[1]), R"({"SystemMessage":{"content":[{"Text":"be brief"}]}})");
    for (const auto& m : messages) {
        // Goes through a JSON value rather than text, so this covers encode and from_value without
        // the text writer and parser.
        auto back = json::from_value<Message>(json::encode(m));
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, m);
    }
    // Text parts are joined with no separator and the image between them adds nothing: "a" and "b"
    // give "ab".
    EXPECT_EQ(message_text(messages[4]), "ab");
    EXPECT_EQ(message_text(messages[3]), "file text");
    EXPECT_EQ(message_text(SystemMessage{}), "");
    EXPECT_EQ(message_text(Message::human("")), "");
}

}  // namespace
}  // namespace corvo::framework
