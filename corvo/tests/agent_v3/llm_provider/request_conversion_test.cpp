#include "domain/agent_v3/llm_provider/raw_chat_language_model.hpp"
#include "domain/agent_v3/llm_provider/request_conversion.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::agent_v3::llm_provider;
using agent_v3::AgentType;
using history_v2::LLMRawContentType;
namespace bj = boost::json;
namespace le = framework::core::llm_error;

framework::Message user_image_only() {
    framework::HumanMessage m;
    m.content.push_back(framework::content_part::Image{"data:image/png;base64,AAAA"});
    return m;
}

framework::Message assistant(std::string text, std::vector<framework::ToolCall> calls = {}) {
    framework::AIAssistant m;
    m.content.push_back(framework::content_part::Text{std::move(text)});
    if (!calls.empty()) m.tool_calls = std::move(calls);
    return m;
}

framework::ToolCall call(std::string id, std::string name, bj::value args,
                         framework::ToolCallType type = framework::ToolCallType::function) {
    framework::ToolCall c;
    c.id = std::move(id);
    c.type = type;
    c.function.name = std::move(name);
    c.function.arguments = std::move(args);
    return c;
}

framework::Message tool_result(std::string id, std::string text) {
    framework::ToolMessage m;
    m.toolcall.id = std::move(id);
    m.result = bj::value(std::move(text));
    return m;
}

framework::tool::ToolDefinition tool(std::string name) {
    framework::tool::ToolDefinition t;
    t.name = std::move(name);
    t.description = "d";
    t.parameters = bj::parse(R"({"type":"object"})");
    return t;
}

PreparedCall prepare(const std::vector<framework::Message>& messages, const LLMRunConfig& config, bool blocked = false) {
    auto prepared = prepare_raw_chat_call(messages, config, blocked);
    EXPECT_TRUE(prepared) << prepared.error().text();
    return prepared ? std::move(*prepared) : PreparedCall();
}

TEST(RequestConversion, ImagesOfUserMessagesFollowTheModel) {
    struct Case {
        std::optional<bool> multimodal;
        bool blocked;
        bool image_kept;
    };
    for (const Case c : {Case{false, false, false}, Case{std::nullopt, false, true}, Case{true, false, true},
                         Case{std::nullopt, true, false}}) {
        LLMRunConfig config;
        config.model.multimodal = c.multimodal;
        const PreparedCall p = prepare({user_image_only()}, config, c.blocked);
        ASSERT_EQ(p.args.messages.size(), 1u);
        const auto& parts = p.args.messages[0].content;
        ASSERT_EQ(parts.size(), 1u);
        if (c.image_kept) {
            EXPECT_EQ(parts[0].type, LLMRawContentType::image_url);
        } else {
            EXPECT_EQ(parts[0].text, std::optional<std::string>(std::string(images_not_supported_text)));
        }
    }
    // A blank assistant text is sent as one empty part, never as no part.
    const PreparedCall p = prepare({framework::Message::human("q"), assistant("  \n")}, LLMRunConfig());
    ASSERT_EQ(p.args.messages[1].content.size(), 1u);
    EXPECT_EQ(p.args.messages[1].content[0].text, std::optional<std::string>(""));
}

TEST(RequestConversion, ToolsPlaceholderAndMcpNames) {
    const std::vector<framework::Message> history = {framework::Message::human("q")};
    {  // without native calls no tool list at all
        LLMRunConfig config;
        config.tools = std::vector{tool("Read")};
        EXPECT_FALSE(prepare(history, config).args.tools);
    }
    for (bool add : {false, true}) {  // an empty native list gets the placeholder only when asked
        LLMRunConfig config;
        config.enable_native_function_call = true;
        config.tools.emplace();
        config.add_placeholder_tool = add;
        const PreparedCall p = prepare(history, config);
        ASSERT_TRUE(p.args.tools);
        EXPECT_EQ(p.args.tools->size(), add ? 1u : 0u);
        EXPECT_EQ(p.flags.placeholder_tool_sent, add);
        if (add) {
            EXPECT_EQ(p.args.tools->front().function.name, "dummy_tool");
        }
    }
    LLMRunConfig config;
    config.enable_native_function_call = true;
    config.tools = std::vector{tool("Read"), tool("mcp_" + std::string(60, 'a'))};  // 64 bytes
    EXPECT_EQ(prepare(history, config).args.tools->size(), 2u);
    config.tools->push_back(tool("mcp_" + std::string(61, 'b')));  // 65 bytes
    config.tools->push_back(tool("mcp_" + std::string(70, 'c')));
    auto refused = prepare_raw_chat_call(history, config, false);
    ASSERT_FALSE(refused);
    const auto* raw = std::get_if<le::LLMRawChatError>(&refused.error());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->code, 4027);
    EXPECT_NE(raw->message.find("mcp tool name is too long"), std::string::npos) << raw->message;
    EXPECT_NE(raw->message.find("mcp_" + std::string(61, 'b')), std::string::npos) << raw->message;
    EXPECT_EQ(raw->message.find(std::string(70, 'c')), std::string::npos);
}

// The tools' bytes in the request, each as its codec writes it.
std::string tools_text(const std::vector<adapter::LLMRawChatTool>& tools) {
    std::string out;
    for (const auto& t : tools) out += json::to_json_text(t) + "\n";
    return out;
}

TEST(RequestConversion, KeptToolSetsAreNeverServedForAnotherSet) {
    auto with = [](std::string name, std::string description, const char* schema) {
        framework::tool::ToolDefinition t;
        t.name = std::move(name);
        t.description = std::move(description);
        t.parameters = bj::parse(schema);
        return t;
    };
    const auto read = with("Read", "reads", R"({"type":"object","properties":{"a":{"type":"string"},"b":[1,2]}})");
    struct Case {
        std::string what;
        std::vector<framework::tool::ToolDefinition> tools;
        std::string text;
    };
    // Each set next to the first differs in one way that must show in the bytes; the schema as a
    // text is sent as it stands.
    std::vector<Case> cases{
        {"first", {read}, ""},
        {"members in another order", {with("Read", "reads", R"({"properties":{"b":[1,2],"a":{"type":"string"}},"type":"object"})")}, ""},
        {"nested member order", {with("Read", "reads", R"({"type":"object","properties":{"b":[1,2],"a":{"type":"string"}}})")}, ""},
        {"array order", {with("Read", "reads", R"({"type":"object","properties":{"a":{"type":"string"},"b":[2,1]}})")}, ""},
        {"number kind", {with("Read", "reads", R"({"type":"object","properties":{"a":{"type":"string"},"b":[1.0,2]}})")}, ""},
        {"description", {with("Read", "reads \"quoted\" caf\xc3\xa9", R"({"type":"object","properties":{"a":{"type":"string"},"b":[1,2]}})")}, ""},
        {"name", {with("Read2", "reads", R"({"type":"object","properties":{"a":{"type":"string"},"b":[1,2]}})")}, ""},
        {"schema as text", {with("Read", "reads", R"("{\"type\":\"object\"}")")}, ""},
        {"one more tool", {read, tool("Write")}, ""},
        {"empty", {}, ""},
    };
    for (auto& c : cases) {
        std::vector<adapter::LLMRawChatTool> fresh;
        for (const auto& t : c.tools) {
            adapter::LLMRawChatTool raw;
            raw.function.name = t.name;
            raw.function.description = t.description;
            raw.function.parameters = adapter::tool_schema_text(t.parameters);
            fresh.push_back(std::move(raw));
        }
        c.text = tools_text(fresh);
    }
    // Twice over, so that the second round meets every set kept.
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases) {
            auto raw = to_raw_chat_tools(c.tools);
            ASSERT_TRUE(raw);
            EXPECT_EQ(tools_text(*raw), c.text) << c.what << ", round " << round;
        }
    for (std::size_t i = 1; i < cases.size(); ++i) EXPECT_NE(cases[i].text, cases[0].text) << cases[i].what;
}

std::vector<bool> marks(const RawMessage& m) {
    std::vector<bool> out;
    for (const auto& p : m.content) out.push_back(p.cache_control.has_value());
    return out;
}

TEST(RequestConversion, PromptCacheMarks) {
    framework::HumanMessage four;
    for (const char* t : {"a", "b", "c", "d"}) four.content.push_back(framework::content_part::Text{t});
    const std::vector<framework::Message> history = {four, assistant("x"), framework::Message::human("y")};
    LLMRunConfig config;
    PreparedCall p = prepare(history, config);
    EXPECT_EQ(marks(p.args.messages[0]), (std::vector<bool>{false, true, true, true}));
    EXPECT_EQ(marks(p.args.messages[1]), (std::vector<bool>{false}));
    EXPECT_EQ(marks(p.args.messages[2]), (std::vector<bool>{true}));
    config.enable_native_function_call = true;
    p = prepare(history, config);
    EXPECT_EQ(marks(p.args.messages[0]), (std::vector<bool>{false, false, true, true}));
    config.provider_code = 9;
    p = prepare(history, config);
    for (const auto& m : p.args.messages)
        for (bool marked : marks(m)) EXPECT_FALSE(marked);
    // A single message: only the rule of the first message applies.
    config = LLMRunConfig();
    p = prepare({four}, config);
    EXPECT_EQ(marks(p.args.messages[0]), (std::vector<bool>{false, true, true, true}));
}

TEST(RequestConversion, SeparateToolCallsPairEachCallWithItsResult) {
    std::vector<RawMessage> raw = *to_raw_chat_messages(std::vector<framework::Message>{
        framework::Message::human("q"),
        assistant("plan", {call("c1", "A", bj::object()), call("c2", "B", bj::object()), call("c3", "C", bj::object())}),
        tool_result("c3", "r3"), tool_result("zz", "stray"), tool_result("c2", "r2"), tool_result("c1", "r1"),
        framework::Message::human("next")});
    const auto out = separate_tool_calls(std::move(raw));
    std::vector<std::string> shape;
    for (const auto& m : out) {
        if (m.tool_calls) shape.push_back("call " + m.tool_calls->at(0).id + ":" + std::string(m.content.at(0).text.value_or("")));
        else if (m.role == "tool") shape.push_back("result " + *m.tool_call_id);
        else shape.push_back(m.role);
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"user", "call c1:plan", "result c1", "call c2:", "result c2", "call c3:",
                                               "result c3", "result zz", "user"}));
}

TEST(RequestConversion, CustomCallArgumentsAreSentAsTheirInput) {
    std::vector<RawMessage> raw = *to_raw_chat_messages(std::vector<framework::Message>{
        assistant("", {call("c1", "shell", bj::parse(R"({"input":"ls -la"})"), framework::ToolCallType::custom),
                       call("c2", "shell", bj::parse(R"(["pwd"])"), framework::ToolCallType::custom),
                       call("c3", "Read", bj::parse(R"({"input":"kept"})"))})});
    unwrap_custom_tool_arguments(raw);
    const auto& calls = *raw[0].tool_calls;
    EXPECT_EQ(calls[0].function_call.arguments, "ls -la");
    EXPECT_EQ(calls[1].function_call.arguments, "pwd");
    EXPECT_EQ(calls[2].function_call.arguments, R"({"input":"kept"})");
}

TEST(RequestConversion, RequestCodesByAgentType) {
    struct Case {
        AgentType type;
        bool use_agent_type;
        std::uint8_t code;
        std::optional<adapter::RawChatRequestType> request_type;
    };
    const std::vector<Case> cases = {
        {AgentType::chat, true, 1, std::nullopt},
        {AgentType::builder_v3, true, 10, std::nullopt},
        {AgentType::vond_coder, true, 6, adapter::RawChatRequestType::vond_coder},
        {AgentType::vond_builder_dev, true, 7, adapter::RawChatRequestType::vond_builder},
        {AgentType::ui_builder, true, 5, adapter::RawChatRequestType::web_app_builder_v2},
        {AgentType::custom_v3, true, 10, std::nullopt},
        {AgentType::custom_v3, false, 6, adapter::RawChatRequestType::vond_coder},
        {AgentType::revavedu_update, true, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        LLMRunConfig config;
        config.agent_type = c.type;
        config.secondary_agent_type = c.type;
        config.use_agent_type = c.use_agent_type;
        const PreparedCall p = prepare({framework::Message::human("q")}, config);
        EXPECT_EQ(p.request_agent_code, c.code) << agent_v3::agent_type_as_str(c.type);
        EXPECT_EQ(p.args.request_type, c.request_type) << agent_v3::agent_type_as_str(c.type);
        EXPECT_EQ(p.args.chat_process_version, std::optional<std::string>("v3"));
    }
    LLMRunConfig config;
    EXPECT_EQ(prepare({framework::Message::human("q")}, config).provider_code, 4);  // 17 is sent as 4
}

TEST(RequestConversion, TrailingTextAndQueueEventRule) {
    LLMRunConfig config;
    config.trailing_user_text = "remember";
    PreparedCall p = prepare({framework::Message::human("q")}, config);
    ASSERT_EQ(p.args.messages.size(), 1u);
    EXPECT_EQ(p.args.messages[0].content.back().text, std::optional<std::string>("remember"));
    config.enable_native_function_call = true;
    p = prepare({framework::Message::human("q")}, config);
    ASSERT_EQ(p.args.messages.size(), 2u);
    EXPECT_EQ(p.args.messages[1].role, "user");

    LLMRunConfig queue;
    queue.agent_context.is_vond_mode = true;
    model::ApplicationConfig app;
    app.agent_types_that_ignore_queue_event = model::IgnoreQueueEvent{true, std::nullopt,
                                                                      std::vector{AgentType::search}};
    queue.model.application_config = app;
    queue.agent_type = AgentType::search;
    EXPECT_TRUE(prepare({framework::Message::human("q")}, queue).flags.ignore_queue_events);
    queue.use_agent_type = true;  // the sub-agent list counts only when the type is not its own
    EXPECT_FALSE(prepare({framework::Message::human("q")}, queue).flags.ignore_queue_events);
}

}  // namespace
