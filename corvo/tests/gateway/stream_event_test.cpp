// Decoding of the model gateway's and the agent server's stream events: every event name into its
// alternative, the stop rules, and the data that does not decode.

#include "../http/support.hpp"

#include "domain/adapter/model_event_stream.hpp"

#include <gtest/gtest.h>

namespace corvo::adapter {
namespace {

LLMStreamEvent decode(std::string name, std::string data) {
    return decode_llm_stream_event(http::SseEvent{std::move(name), std::move(data), "", std::nullopt});
}

template <class T>
T as(const LLMStreamEvent& e) {
    EXPECT_TRUE(std::holds_alternative<T>(e)) << "alternative " << e.index();
    return std::holds_alternative<T>(e) ? std::get<T>(e) : T{};
}

constexpr const char* agent = R"("agent_type":"t","agent_id":"i","agent_name":"n","agent_run_id":"r")";

std::string with_agent(std::string rest) { return std::string("{") + agent + "," + rest + "}"; }

TEST(StreamEventDecode, EveryNameGivesItsAlternative) {
    struct Case {
        std::string name, data;
        std::size_t index;
    } cases[] = {
        {"metadata", R"({"model":"m","session_id":"s","prompt_completion_id":7})", 0},
        {"timing_cost", "not json", 1},
        {"output", R"({"response":"hi"})", 2},
        {"suggested_questions", R"({"suggested_questions":[{"question":"why"}]})", 3},
        {"token_usage", R"({"name":"u","prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", 4},
        {"request_wait_in_queue", R"({"queue_id":"q","message":"wait","position":3,"queue_status":"begin"})", 5},
        {"fee_usage", R"({"contact_type":1,"type":"x"})", 6},
        {"error", R"({"message":"busy","code":-4})", 7},
        {"done", R"({"finish_reason":"stop"})", 8},
        {"no_such_event", "whatever", 9},
        {"queue_begin", R"({"queue_id":"q","queue_type":2})", 10},
        {"queue_end", R"({"queue_id":"q","notify_type":6})", 11},
        {"queue_continue", R"({"queue_id":"q"})", 12},
        {"tool_call", with_agent(R"("parent_agent_run_id":["p"],"toolcall_id":"c","tool_name":"x","arguments":"{}",)"
                                 R"("first_data":true,"require_local_execution":false)"), 13},
        {"task_created", R"({"agent_run_id":"r","task_id":"t"})", 14},
        {"thought", with_agent(R"("first_data":false,"thought":"hm")"), 15},
        {"turn_completion", R"({"agent_type":"a","agent_run_id":"r","task_completion":false})", 16},
        {"workflow_finish", "not json", 16},
        {"missing_history", R"({"history_ids":["h1","h2"]})", 17},
        {"history", with_agent(R"("history_data":{"history_id":"h","conversation_id":"c","task_id":"t",)"
                               R"("messages":"[]","token_usage":3,"created_at":1,"updated_at":2,"source":"s",)"
                               R"("agent_type":"a","item_token_usage":1,"history_source":"x","summarized_above":false})"), 18},
        {"notify_usage", R"({"notify_type":2,"usage_type":1,"remain_usage":{"n":1},"button":[{"action_type":3},{}]})", 19},
        {"extra_info", R"({"model":"m","version":1,"content":"c","input_token":5})", 20},
        {"required_context", R"({"contexts":["todo_list","whatever"]})", 21},
        {"subagent_create", R"({"agent_type":"a","agent_run_id":"r","description":"d"})", 22},
        {"agent_idle", with_agent(R"("check_interval_ms":-1)"), 23},
        {"agent_status", R"({"agents":[{"agent_run_id":"r","status":"running"}]})", 24},
        {"generate_summary", R"({"agent_run_id":"r","history_id":"h"})", 25},
        {"compact", with_agent(R"("thought":"t","compact_id":"k")"), 26},
        {"compact_token_usage", R"({"name":"u","prompt_tokens":1,"completion_tokens":2,"total_tokens":5})", 27},
        {"compact_finish", with_agent(R"("compact_id":"k")"), 28},
        {"obtain_context", R"({"contexts":["rule"]})", 29},
        {"revoke", R"({"toolcall_id":"c"})", 30},
        {"chat_memory_trigger", R"({"chat_memory_scene":"s","force_update":true})", 31},
        {"content_security", R"({"hit_rule_id":"1","hit_rule_name":"r","action_type":2,"execute_point":1})", 32},
        {"tool_cache_data", R"({"agent_id":"a","groups":[{"group_name":"g","use_cache":true,)"
                            R"("tools":[{"name":"n","description":"d","params":{"x":1}}]}]})", 33},
        {"model_config", "{}", 34},
        {"context_usage", R"({"rendered_file_rule_paths":["a.md"]})", 35},
    };
    std::set<std::size_t> seen;
    for (const auto& c : cases) {
        auto e = decode(c.name, c.data);
        EXPECT_EQ(e.index(), c.index) << c.name << " " << c.data;
        seen.insert(e.index());
    }
    EXPECT_EQ(seen.size(), 36u);
}

TEST(StreamEventDecode, PayloadsReadAsDeclared) {
    auto meta = as<MetadataEvent>(decode("metadata", R"(["m","s",3,null,null])"));
    EXPECT_EQ(meta.model, "m");
    EXPECT_EQ(meta.prompt_completion_id, 3u);
    EXPECT_FALSE(meta.ab_versions);

    auto usage = as<TokenUsageEvent>(decode("token_usage", R"({"name":"u","prompt_tokens":4294967295,"completion_tokens":2,"total_tokens":3})"));
    EXPECT_EQ(usage.prompt_tokens, 4294967295u);
    EXPECT_FALSE(usage.reasoning_tokens);

    EXPECT_FALSE(as<ExtraInfoEvent>(decode("extra_info", R"({"model":"m","version":1,"content":"c","input_token":5})")).context_reset);

    auto contexts = as<RequiredContextEvent>(decode("required_context", R"({"contexts":["todo_list","x"]})")).contexts;
    EXPECT_EQ(contexts, (std::vector<ContextKind>{ContextKind::todo_list, ContextKind::Other}));

    auto config = as<ModelConfigEvent>(decode("model_config", "{}"));
    EXPECT_EQ(config.config_name, "");
    EXPECT_FALSE(config.max_turn);

    auto tool = as<ToolCallEvent>(decode("tool_call", with_agent(R"("parent_agent_run_id":null,"toolcall_id":"c",)"
                                                                 R"("tool_name":"x","arguments":"{}","first_data":true,)"
                                                                 R"("require_local_execution":true,"extra":[1])")));
    EXPECT_FALSE(tool.parent_agent_run_id);
    EXPECT_TRUE(tool.require_local_execution);

    auto wait = as<RequestWaitInQueueEvent>(decode("request_wait_in_queue", R"({"queue_id":"q","message":"m","position":1,"queue_status":"end"})"));
    // written on with every member, the absent ones as null
    EXPECT_EQ(json::to_json_text(wait), R"({"queue_id":"q","message":"m","position":1,"contact_type":null,)"
                                        R"("notify_event":null,"queue_type":null,"queue_status":"end","is_async":null})");

    auto done = as<TurnCompletionEvent>(decode("workflow_finish", "{]"));
    EXPECT_TRUE(done.task_completion);
    EXPECT_EQ(done.agent_type, "");
    EXPECT_EQ(as<TimingCostOriginEvent>(decode("timing_cost", "{x")).data, "{x");
    EXPECT_EQ(as<DoneEvent>(decode("done", R"({"finish_reason":"stop","other":1})")).finish_reason, "stop");
}

TEST(StreamEventDecode, StopRulesBecomeErrors) {
    struct Case {
        std::string name, data;
        std::int32_t code;
        std::string message;
    } cases[] = {
        {"output", R"({"response":"sensitive content"})", 983, "Sensitive content detected in user's request"},
        {"thought", with_agent(R"("first_data":true,"thought":"sensitive content")"), 983,
         "Sensitive content detected in user's request"},
        {"done", R"({"finish_reason":"length"})", 987, "Exceeded output window"},
        {"done", R"({"finish_reason":"sensitive_content"})", 983, "Sensitive content detected in model response"},
        {"done", R"({"finish_reason":"input_sensitive_content"})", 979, "Sensitive content detected in user's request"},
    };
    for (const auto& c : cases) {
        const auto& e = as<ErrorEvent>(decode(c.name, c.data));
        EXPECT_EQ(e.code, c.code) << c.data;
        EXPECT_EQ(e.message, c.message);
        EXPECT_FALSE(e.extra);
        EXPECT_FALSE(e.model_call_chain);
    }
    EXPECT_EQ(as<OutputEvent>(decode("output", R"({"response":"sensitive_content"})")).response, "sensitive_content");
}

TEST(StreamEventDecode, UndecodableDataIsLoggedAndKeptRaw) {
    struct Case {
        std::string name, data, logged;
    } cases[] = {
        {"done", "", "Failed to deserialize done event: "},
        {"done", "{}", "missing field `finish_reason`"},
        {"metadata", R"(["m","s"])", "struct MetadataEvent with 5 elements"},
        {"token_usage", R"({"name":"u","prompt_tokens":1,"completion_tokens":2})", "missing field `total_tokens`"},
        {"token_usage", R"({"name":"u","prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})",
         "Failed to deserialize token_usage event: "},
        {"compact_token_usage", "[]", "Failed to deserialize token_usage event: "},
        {"agent_idle", with_agent(R"("check_interval_ms":2147483648)"), "Failed to deserialize agent_idle event: "},
        {"tool_call", with_agent(R"("parent_agent_run_id":"p","toolcall_id":"c","tool_name":"x","arguments":"{}",)"
                                 R"("first_data":true,"require_local_execution":false)"),
         "Failed to deserialize tool_call event: "},
        {"notify_usage", R"({"notify_type":7,"usage_type":1})", "invalid value: 7, expected one of: 1, 2, 3, 4, 5, 6"},
        {"queue_end", R"({"queue_id":"q","notify_type":0})", "invalid value: 0, expected one of: 1, 2, 3, 4, 5, 6"},
        {"content_security", R"({"hit_rule_id":"1","hit_rule_name":"r","action_type":3,"execute_point":1})",
         "Failed to deserialize content_security event: Invalid action_type: 3"},
        {"content_security", R"({"hit_rule_id":"1","hit_rule_name":"r","action_type":1,"execute_point":0})",
         "Invalid execute_point: 0"},
        {"output", R"({"response":"a"} {"response":"b"})", "Failed to deserialize output event: "},
        {"error", R"({"message":"a","message":"b","code":1})", "duplicate field `message`"},
        {"required_context", R"({"contexts":[1]})", "Failed to deserialize required_context event: "},
    };
    for (const auto& c : cases) {
        http_test::LogCapture log;
        EXPECT_EQ(as<UnknownEvent>(decode(c.name, c.data)).data, c.data) << c.name;
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << c.name << ": " << log.text();
    }
}

// "output" data of the usual form is read without building a JSON value; every form must still
// decode as the codec decodes it, or fail with the codec's error text.
TEST(StreamEventDecode, OutputDecodesAsTheCodecDoes) {
    const std::string long_escaped = std::string(9000, 'a') + "\\n\\u00e9" + std::string(9000, 'b');
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    struct Case {
        std::string data;
        bool decodes;
    } cases[] = {
        {R"({"response":"hi","reasoning_content":null})", true},
        {R"({"response":"a\"b\u00e9\ud83d\ude00","reasoning_content":"why"})", true},
        {R"({"reasoning_content":"r","response":""})", true},
        {R"({"resp\u006fnse":"escaped key"})", true},
        {R"({"response":")" + long_escaped + R"(","reasoning_content":")" + long_escaped + R"("})", true},
        {R"({")" + long_escaped + R"(":1,"response":"after a long key"})", true},
        {R"({"response":"x","extra":{"a":[1,{"response":2}],"b":null},"n":-1.5e3,"t":true,"extra":"again"})", true},
        {R"({"response":"x","tool_calls":null})", true},
        {R"({"response":"x","tool_calls":[{"index":0,"id":"c","type":"function",)"
         R"("function_call":{"name":"f","arguments":"{}"}}]})", true},
        {R"({"response":"x","tool_calls":[]})", true},
        {R"(["x","r",null])", true},
        {" \r\n{\"response\":\"x\"}\t ", true},
        {R"({"response":"a","response":"b"})", false},
        {R"({"response":"a","reasoning_content":null,"reasoning_content":"b"})", false},
        {R"({"response":"a","tool_calls":null,"tool_calls":null})", false},
        {R"({"response":null})", false},
        {R"({"response":1})", false},
        {R"({"response":["a"]})", false},
        {R"({"response":"a","reasoning_content":2})", false},
        {R"({"response":"a","reasoning_content":{}})", false},
        {R"({"response":"a","tool_calls":"x"})", false},
        {R"({"response":"a","tool_calls":{}})", false},
        {R"({"response":"a","tool_calls":[{"index":-1}]})", false},
        {R"({"reasoning_content":"r"})", false},
        {R"({"response":"a"} x)", false},
        {R"({"response":"a")", false},
        {R"({"response":"a","x":)" + deep + "}", false},
        {"{\"response\":\"\xff\"}", false},
        {R"("text")", false},
        {"null", false},
        {"", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        const auto expected = json::from_text<OutputEvent>(c.data);
        ASSERT_EQ(expected.has_value(), c.decodes) << c.data;
        http_test::LogCapture log;
        const auto event = decode("output", c.data);
        if (expected) {
            EXPECT_EQ(json::debug_form(as<OutputEvent>(event)), json::debug_form(*expected)) << c.data;
        } else {
            EXPECT_EQ(as<UnknownEvent>(event).data, c.data);
            EXPECT_NE(log.text().find("Failed to deserialize output event: " + expected.error().message),
                      std::string::npos)
                << c.data << ": " << log.text();
        }
    }
}

TEST(StreamEventDecode, UnknownNamesAreWarnedAbout) {
    for (std::string name : {"DONE", "Done", "", "output2"}) {
        http_test::LogCapture log;
        EXPECT_EQ(as<UnknownEvent>(decode(name, "{\"x\":1}")).data, "{\"x\":1}");
        EXPECT_NE(log.text().find("Unknown event: Event { event: \"" + name + "\""), std::string::npos) << log.text();
    }
    http_test::LogCapture log;
    (void)decode("timing_cost", "nope");
    EXPECT_EQ(log.text().find("timing_cost"), std::string::npos);
}

}  // namespace
}  // namespace corvo::adapter
