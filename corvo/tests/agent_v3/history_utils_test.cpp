// The conversion between the agent's messages and stored history messages.
#include "domain/agent_v3/history_provider/utils.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::agent_v3;
using history_v2::LLMRawChatMessage;
using history_v2::LLMRawContentType;
using history_v2::LLMRawMultiContent;
using history_v2::LLMRawToolcallItem;
namespace bj = boost::json;

// Fills only the type and the text, so an image part has to be built by hand where a case needs
// one.
LLMRawMultiContent text(std::string t) {
    LLMRawMultiContent p;
    p.type = LLMRawContentType::text;
    p.text = std::move(t);
    return p;
}

// Arguments are raw text here, as stored history keeps them, while model_call below holds them as
// a JSON value. The id defaults to "c1" for cases that do not look at it.
LLMRawToolcallItem stored_call(std::string name, std::string arguments, std::string id = "c1") {
    LLMRawToolcallItem c;
    c.id = std::move(id);
    c.type = "function";
    c.function_call = {std::move(name), std::move(arguments)};
    return c;
}

framework::ToolCall model_call(std::string name, bj::value arguments, std::string id = "c1") {
    framework::ToolCall c;
    c.id = std::move(id);
    c.function = {std::move(name), std::move(arguments)};
    return c;
}

// On loading, the agent id moves from the arguments into the tool name: agent_id "planner" makes
// run_agent_planner. Arguments that do not parse, lack the id or hold a non-string one such as 7
// fall back to run_agent_unknown_agent, so a damaged record still loads. Other tools keep their
// name.
TEST(HistoryToolCallNames, StoredAgentCallsLoadUnderTheAgentsToolName) {
    struct Case {
        std::string name, arguments, loaded_name;
    };
    const Case cases[] = {
        {"run_agent", R"({"agent_id":"planner","args":{"instruction":"x"}})", "run_agent_planner"},
        {"run_agent", "not json", "run_agent_unknown_agent"},
        {"run_agent", R"({"args":{}})", "run_agent_unknown_agent"},
        {"run_agent", R"({"agent_id":7})", "run_agent_unknown_agent"},
        {"Read", R"({"path":"a"})", "Read"},
    };
    for (const auto& c : cases) {
        auto call = normalize_history_tool_call(stored_call(c.name, c.arguments));
        EXPECT_EQ(call.function.name, c.loaded_name) << c.arguments;
        // The expected arguments follow the loading rule: readable text becomes the parsed value,
        // and unreadable text becomes a JSON string holding the same characters. The whole value
        // is compared, so agent_id must still be in the arguments after it has been copied into
        // the name.
        auto parsed = [&]() -> bj::value {
            boost::system::error_code ec;
            // The error_code overload reports a failed parse instead of throwing, which the "not
            // json" case depends on.
            auto v = bj::parse(c.arguments, ec);
            return ec ? bj::value(c.arguments) : v;
        }();
        EXPECT_EQ(call.function.arguments, parsed) << "arguments carried over: " << c.arguments;
    }
}

// The reverse direction: what follows the "run_agent_" prefix becomes agent_id, and the arguments
// are rebuilt rather than copied. The instruction is written twice, on top and under args, and
// other keys are dropped, as "other":1 is in the first case.
TEST(HistoryToolCallNames, AgentCallsAreStoredAsTheOneAgentTool) {
    struct Case {
        std::string name;
        bj::value arguments;
        std::string stored_name, stored_arguments;
    };
    // An empty rest after the prefix is still an agent call, stored with agent_id "". An
    // instruction that is not a string, such as 3, is stored as "". The expected arguments are
    // text, so the order of the keys counts too.
    const Case cases[] = {
        {"run_agent_planner", bj::parse(R"({"instruction":"do it","other":1})"), "run_agent",
         R"({"instruction":"do it","args":{"instruction":"do it"},"agent_id":"planner"})"},
        {"run_agent_", bj::parse(R"({"instruction":"x"})"), "run_agent",
         R"({"instruction":"x","args":{"instruction":"x"},"agent_id":""})"},
        {"run_agent_a", bj::parse(R"({"instruction":3})"), "run_agent",
         R"({"instruction":"","args":{"instruction":""},"agent_id":"a"})"},
        {"Read", bj::parse(R"({"path":"a"})"), "Read", R"({"path":"a"})"},
        {"Read", bj::value("{broken"), "Read", "{broken"},  // unparsed arguments stay as they came
    };
    for (const auto& c : cases) {
        framework::AIAssistant a;
        a.tool_calls = std::vector<framework::ToolCall>{model_call(c.name, c.arguments)};
        auto stored = to_history_message(framework::Message(a));
        ASSERT_EQ(stored.role, "assistant");
        // Must stop the test on failure, because the next lines read through the optional.
        ASSERT_TRUE(stored.tool_calls);
        EXPECT_EQ(stored.tool_calls->at(0).function_call.name, c.stored_name) << c.name;
        EXPECT_EQ(stored.tool_calls->at(0).function_call.arguments, c.stored_arguments) << c.name;
    }
}

// The call inside a tool message is split up on storing: its id becomes tool_call_id and its name
// becomes the message name, shortened to run_agent for an agent. A string result is stored as its
// bare characters, without JSON quotes.
TEST(HistoryMessages, ToolResultsStoreOneTextPartAndTheStoredToolName) {
    framework::ToolMessage agent_result{model_call("run_agent_planner", bj::object(), "t1"), bj::value("done")};
    auto stored = to_history_message(framework::Message(agent_result));
    EXPECT_EQ(stored.role, "tool");
    EXPECT_EQ(stored.name, "run_agent");
    EXPECT_EQ(stored.tool_call_id, "t1");
    ASSERT_EQ(stored.content.size(), 1u);
    EXPECT_EQ(stored.content[0].text, "done");

    // A result that is not a string is stored as its serialised JSON, still in one text part.
    framework::ToolMessage json_result{model_call("Read", bj::object(), "t2"), bj::parse(R"({"a":1})")};
    EXPECT_EQ(to_history_message(framework::Message(json_result)).content[0].text, R"({"a":1})");
}

TEST(HistoryMessages, ToolResultsLoadWithTheirTextsJoinedAndTheirCall) {
    LLMRawChatMessage m;
    m.role = "tool";
    m.content = {text("ab"), text("cd")};
    LLMRawMultiContent image;
    image.type = LLMRawContentType::image_url;
    image.image_url = history_v2::LLMRawChatImageURL{"u", std::nullopt};
    // The image goes between the two texts, so the join has to pass over it: "ab" and "cd" give
    // "abcd" with no separator.
    m.content.insert(m.content.begin() + 1, image);
    // With no stored tool_calls yet, the loaded call is built from this id and the name below.
    m.tool_call_id = "t1";
    m.name = "Read";
    auto loaded = to_model_message(m);
    auto* tool = std::get_if<framework::ToolMessage>(&loaded);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->result, bj::value("abcd"));
    EXPECT_EQ(tool->toolcall.id, "t1");
    EXPECT_EQ(tool->toolcall.function.name, "Read");

    // A stored call wins over the id and name, normalised like any stored call.
    m.tool_calls = std::vector<LLMRawToolcallItem>{stored_call("run_agent", R"({"agent_id":"p"})", "x"),
                                                   stored_call("Other", "{}", "y")};
    // The assignment replaces the message that the old pointer led into, so the pointer is taken
    // again from the new value. Of the two stored calls the first one, "x", is used.
    tool = std::get_if<framework::ToolMessage>(&(loaded = to_model_message(m)));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->toolcall.id, "x");
    EXPECT_EQ(tool->toolcall.function.name, "run_agent_p");
}

// An assistant text can itself be a JSON object describing a call. It is rewritten only when the
// call's name is run_agent and its params are an object; otherwise the text comes back unchanged.
TEST(HistoryMessages, AssistantTextsInTheJsonCallFormNameTheAgent) {
    struct Case {
        std::string stored, loaded;
    };
    // In the second case agent_id "a" moves into the name and leaves params, the missing thought
    // and instruction are filled in as "", and invoked_by comes first although it was stored last.
    // In the third, the thought "t" is also copied into params, and the absent agent_id gives
    // unknown_agent.
    const Case cases[] = {
        {R"({"toolcall":{"name":"read","params":{}}})", R"({"toolcall":{"name":"read","params":{}}})"},
        {R"({"toolcall":{"name":"run_agent","params":{"agent_id":"a"}},"invoked_by":"b"})",
         R"({"invoked_by":"b","toolcall":{"name":"run_agent_a","thought":"","params":{"instruction":"","thought":""}}})"},
        {R"({"toolcall":{"name":"run_agent","thought":"t","params":{"instruction":"i"}}})",
         R"({"toolcall":{"name":"run_agent_unknown_agent","thought":"t","params":{"instruction":"i","thought":"t"}}})"},
        {R"({"toolcall":{"name":"run_agent","params":"x"}})", R"({"toolcall":{"name":"run_agent","params":"x"}})"},
        {"plain words", "plain words"},
    };
    for (const auto& c : cases) {
        LLMRawChatMessage m;
        m.role = "assistant";
        m.content = {text(c.stored)};
        auto loaded = to_model_message(m);
        auto* a = std::get_if<framework::AIAssistant>(&loaded);
        ASSERT_TRUE(a);
        ASSERT_EQ(a->content.size(), 1u);
        EXPECT_EQ(std::get<framework::content_part::Text>(a->content[0]).value, c.loaded) << c.stored;
    }
}

// Storing and loading again must give back an equal message, judged by its JSON encoding. The call
// is to Read because an agent call does not survive unchanged: storing it adds args and agent_id
// to its arguments.
TEST(HistoryMessages, RoundTripKeepsPartsCallsAndExtraInformation) {
    framework::HumanMessage h;
    h.content = {framework::content_part::Text{"hi"}, framework::content_part::Image{"data:x"}};
    framework::AIAssistant a;
    a.content = {framework::content_part::Text{"ok"}};
    a.tool_calls = std::vector<framework::ToolCall>{model_call("Read", bj::parse(R"({"path":"a"})"))};
    // The numbers and strings differ from one another, so two fields swapped on the way would show
    // up.
    framework::ExtraInfo extra;
    extra.model = "m";
    extra.model_name = "n";
    extra.version = 2;
    extra.content = "c";
    extra.input_token = 5;
    extra.expire_time = 9;
    extra.context_reset = true;
    a.extra_info = extra;
    for (const framework::Message& m : {framework::Message(h), framework::Message(a), framework::Message::system("s")}) {
        auto back = to_model_message(to_history_message(m));
        EXPECT_EQ(json::encode(back), json::encode(m));
    }
}

TEST(HistoryMessages, AnUnknownRoleLoadsAsAPlaceholderWithAWarning) {
    // Must exist before the conversion runs, or the warning would be logged with nobody listening.
    corvo::bridge_test::LogCapture capture(spdlog::level::debug);
    LLMRawChatMessage m;
    m.role = "developer";
    m.content = {text("x")};
    auto loaded = to_model_message(m);
    // The original content "x" is replaced as well, not only the role.
    EXPECT_EQ(framework::message_text(loaded), "unknown role");
    EXPECT_TRUE(std::holds_alternative<framework::SystemMessage>(loaded));
    EXPECT_TRUE(capture.contains("Unknown role: developer"));
}

TEST(HistoryMessages, AgentFinishResultsTakeTheAgentCallsName) {
    framework::AIAssistant a;
    // The agent call comes second, so taking the first call's name would give "Read" and fail. The
    // ids "r" and "p" both differ from the finish result's "f", so the name cannot come from
    // matching ids.
    a.tool_calls = std::vector<framework::ToolCall>{model_call("Read", bj::object(), "r"),
                                                    model_call("run_agent_planner", bj::object(), "p")};
    auto finish = [] {
        return framework::Message(framework::ToolMessage{model_call("agent_finish", bj::object(), "f"), bj::value("")});
    };
    auto name_at = [](const std::vector<framework::Message>& list, std::size_t i) {
        return std::get<framework::ToolMessage>(list[i]).toolcall.function.name;
    };
    // Results sit at 0, 2 and 4. Only the one at 2 directly follows the assistant message; the
    // user message at 3 cuts the last one off from the agent call.
    auto fixed = fix_agent_finish_names({finish(), framework::Message(a), finish(), framework::Message::human("u"), finish()});
    ASSERT_EQ(fixed.size(), 5u);
    EXPECT_EQ(name_at(fixed, 0), "agent_finish");  // nothing before it
    EXPECT_EQ(name_at(fixed, 2), "run_agent_planner");
    EXPECT_EQ(name_at(fixed, 4), "agent_finish");  // after a user message
}

}  // namespace
