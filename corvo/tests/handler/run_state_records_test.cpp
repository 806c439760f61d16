#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvo::agent_v3 {
namespace {

namespace bj = boost::json;

std::string text(const auto& v) { return json::to_text(json::encode(v)); }

template <class T>
std::string read_back(std::string_view input) {
    auto r = json::from_text<T>(input);
    return r ? text(*r) : r.error().message;
}

TEST(ToolCallStateForm, WrittenAndReadInTheExternalTagForm) {
    struct Case {
        ToolCallState state;
        std::string written;
    } cases[] = {
        {ToolCallPhase::PendingConfirmation, R"("PendingConfirmation")"},
        {ToolCallPhase::Confirmed, R"("Confirmed")"},
        {ToolCallPhase::Skipped, R"("Skipped")"},
        {ToolCallPhase::Streaming, R"("Streaming")"},
        {ToolCallPhase::Running, R"("Running")"},
        {ToolCallCompletion{ToolCallCompletion::Kind::Success, "ok"}, R"({"Completed":{"Success":"ok"}})"},
        {ToolCallCompletion{ToolCallCompletion::Kind::PartialSuccess, bj::object{{"lines", 3}}},
         R"({"Completed":{"PartialSuccess":{"lines":3}}})"},
        {ToolCallFailure{"x", bj::value(1)}, R"({"Failed":{"error_message":"x","failed_result":1}})"},
        {ToolCallFailure{"x", std::nullopt}, R"({"Failed":{"error_message":"x","failed_result":null}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.state), c.written);
        EXPECT_EQ(read_back<ToolCallState>(c.written), c.written);
    }

    struct Read {
        std::string input;
        std::string outcome;
    } reads[] = {
        {R"({"Running":null})", R"("Running")"},
        {R"({"Failed":{"error_message":"e"}})", R"({"Failed":{"error_message":"e","failed_result":null}})"},
        {R"("running")",
         "unknown variant `running`, expected one of `PendingConfirmation`, `Confirmed`, `Skipped`, `Streaming`, "
         "`Running`, `Completed`, `Failed`"},
        {R"("Completed")", "invalid type: unit variant, expected newtype variant"},
        {R"("Failed")", "invalid type: unit variant, expected struct variant"},
        {R"({"Failed":{"failed_result":1}})", "missing field `error_message`"},
        {R"({"Completed":{"Done":1}})", "unknown variant `Done`, expected `Success` or `PartialSuccess`"},
        {R"({"Running":null,"Skipped":null})", "invalid length 2, expected enum ToolCallState with a single key"},
    };
    for (const auto& r : reads) EXPECT_EQ(read_back<ToolCallState>(r.input), r.outcome) << r.input;
}

TEST(ToolCallModelForm, AllTwentyKeysAreWritten) {
    EXPECT_EQ(read_back<ToolCallModel>(
                  R"({"id":"t1","name":"Read","state":"Running","created_by":"model","model_toolcall_id":"call_1"})"),
              R"({"id":"t1","name":"Read","params":null,"state":"Running","thought":null,"created_by":"model",)"
              R"("model_toolcall_id":"call_1","agent_run_id":null,"meta":null,"run_mode":null,"running_command_list":null,)"
              R"("block_level":null,"block_command_list":null,"run_mode_version":null,"sandbox_status":null,)"
              R"("sandbox_recovery_type":null,"sandbox_config_command":null,"hit_red_list":null,"hit_black_list":null,)"
              R"("now_run_mode":null})");
    auto kept = json::from_text<ToolCallModel>(
        R"({"id":"t","name":"n","params":"x","state":"Skipped","created_by":"c","model_toolcall_id":"m","hit_red_list":[]})");
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(json::encode(*kept).at("params"), "x");
    EXPECT_EQ(text(json::encode(*kept).at("hit_red_list")), "[]");
    EXPECT_EQ(read_back<ToolCallModel>(R"({"id":"t","name":"n","state":"Running","created_by":"c"})"),
              "missing field `model_toolcall_id`");
}

TEST(UserStateForm, DefaultStateAndNestedRecords) {
    EXPECT_EQ(text(UserState{}),
              R"({"ckg_variables":null,"should_finished":false,"should_summary_return":false,"error_retry_count":0,)"
              R"("turns":0,"first_turn":false,"has_render_user_prompt":false,"prompt_too_long_count":0,"plan_mode":false,)"
              R"("render_cache":null,"pending_tool_call":[],"pending_generation":"","skip_toolcall_interrupt":false,)"
              R"("replan_once_state":null,"tool_choice":null,"last_turn_token_usage":null,"image_info":null,)"
              R"("last_agent_finish_summary":null,"toolcall_store":{}})");

    UserState s;
    s.turns = -1;
    s.render_cache = make_render_cache({{7, RenderResult{"sys", "in"}}});
    s.pending_tool_call = {{"call_1", 0, framework::ToolCallType::function, {"Read", bj::object{{"path", "/a"}}}}};
    s.replan_once_state = FallbackModelReplanState{1, 3};
    s.tool_choice = ToolChoiceFullMode{"function", std::nullopt, "Read", std::nullopt};
    s.last_turn_token_usage = chat::TokenUsage{1, 2, 3, std::nullopt, std::nullopt};
    s.image_info = ImageInfo{"d", "o"};
    s.toolcall_store->insert("t1", ToolCallModel{"t1", "Read"});
    auto v = json::encode(s);
    EXPECT_EQ(v.at("turns"), -1);
    EXPECT_EQ(text(v.at("render_cache")),
              R"({"7":{"system_prompt":"sys","user_input":"in","final_input":null,"session_context_message":null,)"
              R"("session_context_token_usage":0,"total_token_limit":0,"system_token_usage":0,"trace_render_input":null}})");
    EXPECT_EQ(text(v.at("pending_tool_call")),
              R"([{"id":"call_1","index":0,"type":"function","function":{"name":"Read","arguments":{"path":"/a"}}}])");
    EXPECT_EQ(text(v.at("replan_once_state")), R"({"turns":1,"limit":3})");
    EXPECT_EQ(text(v.at("tool_choice")), R"({"type":"function","name":"Read"})");
    EXPECT_EQ(text(v.at("last_turn_token_usage")), R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_total":null,"completion_tokens_total":null})");
    EXPECT_EQ(text(v.at("image_info")), R"({"description":"d","ocr":"o"})");
    EXPECT_EQ(v.at("toolcall_store").at("t1").at("state"), "PendingConfirmation");

    auto back = json::from_value<UserState>(v);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(json::encode(*back), v);
}

TEST(UserStateForm, ToolChoiceTakesAModeTextOrAnObject) {
    struct Case {
        std::string input;
        std::string outcome;
    } cases[] = {
        {R"("auto")", R"("auto")"},
        {R"("required")", R"("required")"},
        {R"("Required")", "unknown variant `Required`, expected one of `auto`, `none`, `required`"},
        {R"({"type":"function"})", R"({"type":"function"})"},
        {R"({"type":"t","mode":"none","name":"n","tools":[{"type":"function","name":"Read"}]})",
         R"({"type":"t","mode":"none","name":"n","tools":[{"type":"function","name":"Read"}]})"},
        {R"({"type":"t","mode":"always"})", "unknown variant `always`, expected one of `auto`, `none`, `required`"},
        {R"({"mode":"auto"})", "missing field `type`"},
        {"3", "invalid type: integer `3`, expected a tool choice mode or object"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back<ToolChoice>(c.input), c.outcome) << c.input;
}

TEST(RunTaskConfigForm, AgentTypesAndCoreMemoryTypesByName) {
    V2RunTaskConfig config;
    config.task_id = "task-1";
    config.agent_type = AgentType::builder_v3;
    config.core_memory_type = CoreMemoryType::disabled_by_remote;
    auto v = json::encode(config);
    const std::vector<std::string> keys = {
        "task_id", "gen_task_context", "agent_type", "original_user_input", "max_turns", "max_failed_turns",
        "enable_force_explanation", "enable_native_function_call", "is_enable_invalid_json_hint",
        "enable_parallel_tool_calling", "user_message_simplify", "use_session_context", "custom_tool_list",
        "parent_agent_type", "parent_model_name", "sub_agent_model_infos", "skip_render_user_prompt",
        "core_memory_type"};
    std::vector<std::string> got;
    for (const auto& kv : v.as_object()) got.emplace_back(kv.key());
    EXPECT_EQ(got, keys);
    EXPECT_EQ(v.at("agent_type"), "builder_v3");
    EXPECT_EQ(v.at("parent_agent_type"), nullptr);
    EXPECT_EQ(v.at("core_memory_type"), "disabled_by_remote");
    EXPECT_EQ(v.at("gen_task_context").as_object().size(), 13u);

    config.parent_agent_type = AgentType::revavedu_update;
    config.sub_agent_model_infos = std::map<std::string, model::CustomModel>{{"search", {}}};
    v = json::encode(config);
    EXPECT_EQ(v.at("parent_agent_type"), "revavedu_update");
    EXPECT_EQ(v.at("sub_agent_model_infos").at("search").at("model_name"), "");

    const char* memory[] = {"enabled",           "enabled_by_env",    "disabled_by_remote",
                            "disabled_by_user",  "disabled_by_model", "disabled_for_cloud_workflow_as_core_memory_not_supported"};
    for (int code = 0; code < 6; ++code)
        EXPECT_EQ(text(static_cast<CoreMemoryType>(code)), std::string("\"") + memory[code] + "\"");
}

TEST(RunStateSerializers, RefuseAValueOfAnotherType) {
    V2RunTaskConfig config;
    config.task_id = "t";
    UserState state;
    state.plan_mode = true;
    auto c = framework::DynData::of(config);
    auto s = framework::DynData::of(state);

    ASSERT_TRUE(serialize_run_task_config(c));
    EXPECT_EQ(serialize_run_task_config(c)->at("task_id"), "t");
    ASSERT_TRUE(serialize_user_state(s));
    EXPECT_EQ(serialize_user_state(s)->at("plan_mode"), true);

    for (const auto* wrong : {&s, &c}) {
        auto r = wrong == &s ? serialize_run_task_config(*wrong) : serialize_user_state(*wrong);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Type mismatch in DynData serializer");
    }
    EXPECT_EQ(serialize_user_state(framework::DynData{}).error(), "Type mismatch in DynData serializer");
}

TEST(ModelToolCall, WrittenWithFourKeysAndReadStrictly) {
    EXPECT_EQ(text(framework::ToolCall{"c", 2, framework::ToolCallType::custom, {"Shell", "ls -l"}}),
              R"({"id":"c","index":2,"type":"custom","function":{"name":"Shell","arguments":"ls -l"}})");
    struct Case {
        std::string input;
        std::string outcome;
    } cases[] = {
        {R"({"function":{"arguments":{"a":[1]},"name":"f","x":0},"type":"function","index":1,"id":"i","more":true})",
         R"({"id":"i","index":1,"type":"function","function":{"name":"f","arguments":{"a":[1]}}})"},
        {R"({"id":"i","index":1,"function":{"name":"f","arguments":{}}})", "missing field `type`"},
        {R"({"id":"i","type":"function","function":{"name":"f","arguments":{}}})", "missing field `index`"},
        {R"({"id":"i","index":1,"type":"function","function":{"name":"f"}})", "missing field `arguments`"},
        {R"({"id":"i","index":1,"type":"tool","function":{"name":"f","arguments":{}}})",
         "unknown variant `tool`, expected `function` or `custom`"},
        {R"({"id":"i","id":"j","index":1,"type":"function","function":{"name":"f","arguments":{}}})",
         "duplicate field `id`"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_back<framework::ToolCall>(c.input), c.outcome) << c.input;
}

}  // namespace
}  // namespace corvo::agent_v3
