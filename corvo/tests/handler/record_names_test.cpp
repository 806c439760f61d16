#include "corvo/sandbox/sandbox.hpp"
#include "domain/history_v2/raw_llm_response.hpp"
#include "domain/memory/snapshot_records.hpp"
#include "domain/records/model/model_list_records.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "domain/toolcall/tools/browser_use/browser_params.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include <gtest/gtest.h>

namespace corvo {
namespace {

using model::RawChatFunction;

template <class T>
std::string name_error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("decoded") : r.error().message;
}

TEST(RecordNames, RawChatFunctionNamesCodesAndParsing) {
    struct Case {
        int code;
        const char* wire;
        const char* log;
    } cases[] = {
        {0, "unknown", "Unknown"},
        {1, "chat", "Chat"},
        {2, "builder", "Builder"},
        {3, "git_ai", "Git"},
        {4, "inline_chat", "InlineChat"},
        {5, "ui_builder_v2", "UIBuilder"},
        {6, "vond_coder", "VondCoder"},
        {7, "vond_builder", "VondBuilder"},
        {8, "chat_v3", "ChatV3"},
        {9, "custom_agent_generation", "CustomAgentGeneration"},
        {10, "builder_v3", "BuilderV3"},
        {11, "utils", "Utils"},
        {12, "code_reviewer", "CodeReviewer"},
        {13, "refactor", "Refactor"},
        {14, "code_review_summary", "CodeReviewSummary"},
        {15, "system_diagnosis", "SystemDiagnosis"},
    };
    for (const auto& c : cases) {
        auto f = static_cast<RawChatFunction>(c.code);
        EXPECT_EQ(model::raw_chat_function_to_string(f), c.wire);
        EXPECT_EQ(json::debug_form(f), c.log);
        EXPECT_EQ(json::debug_form(std::optional<RawChatFunction>(f)), std::string("Some(") + c.log + ")");
        EXPECT_EQ(model::parse_raw_chat_function(c.wire), f);
        EXPECT_EQ(json::to_json_text(f), std::to_string(c.code));
        EXPECT_EQ(json::from_text<RawChatFunction>(std::to_string(c.code)), f);
    }
    for (const char* bad : {"Git", "git", "Chat", "", "chat "})
        EXPECT_EQ(model::parse_raw_chat_function(bad).error(), std::string("Invalid raw chat function: ") + bad);
}

TEST(RecordNames, ModelListRequestCarriesTheFunctionAsItsCode) {
    auto git = json::from_text<model::GetModelListRequest>(R"({"raw_chat_function":3,"x":"y"})");
    ASSERT_TRUE(git);
    EXPECT_EQ(git->raw_chat_function, RawChatFunction::git_ai);
    for (const char* none : {R"({"raw_chat_function":null})", "{}"}) {
        auto r = json::from_text<model::GetModelListRequest>(none);
        ASSERT_TRUE(r) << none;
        EXPECT_FALSE(r->raw_chat_function) << none;
    }
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {name_error_of<model::GetModelListRequest>(R"({"raw_chat_function":16})"),
         "invalid value: 16, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15"},
        {name_error_of<model::GetModelListRequest>(R"({"raw_chat_function":255})"),
         "invalid value: 255, expected one of: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15"},
        {name_error_of<model::GetModelListRequest>(R"({"raw_chat_function":256})"), "invalid value: integer `256`, expected u8"},
        {name_error_of<model::GetModelListRequest>(R"({"raw_chat_function":-1})"), "invalid value: integer `-1`, expected u8"},
        {name_error_of<model::GetModelListRequest>(R"({"raw_chat_function":"chat"})"),
         "invalid type: string \"chat\", expected u8"},
        {name_error_of<model::GetModelListRequest>("[]"), "invalid length 0, expected struct GetModelListRequest with 1 element"},
        {name_error_of<model::GetModelListRequest>("true"), "invalid type: boolean `true`, expected struct GetModelListRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordNames, WrongTypesNameTheRecord) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {name_error_of<toolcall::BrowserNavigateParams>(R"("https://x")"),
         "invalid type: string \"https://x\", expected struct BrowserNavigateParams"},
        {name_error_of<history_v2::RawLLMResponse>("[1]"), "invalid type: integer `1`, expected struct RawLLMResponseToolCall"},
        {name_error_of<history_v2::RawLLMResponse>("null"), "invalid type: null, expected struct RawLLMResponse"},
        {name_error_of<history_v2::RawLLMResponse>(R"({"toolcall":"finish"})"),
         "invalid type: string \"finish\", expected struct RawLLMResponseToolCall"},
        {name_error_of<model::GetModelListRequest>("1"), "invalid type: integer `1`, expected struct GetModelListRequest"},
        {name_error_of<memory::GetOperationSnapshotsByToolcallRequest>("\"x\""),
         "invalid type: string \"x\", expected struct GetOperationSnapshotsByToolcallRequest"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordNames, OnlyTheExactToolcallIdKeySelectsTheField) {
    auto r = json::from_text<memory::GetOperationSnapshotsByToolcallRequest>(R"({"toolcall_id":"x","extra":1})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->toolcall_id, "x");
    EXPECT_EQ(name_error_of<memory::GetOperationSnapshotsByToolcallRequest>(R"({"toolCallId":"x","toolcall_id ":"y"})"),
              "missing field `toolcall_id`");
}

TEST(RecordNames, BrowserNavigateAndRawResponseMembers) {
    auto nav = json::from_text<toolcall::BrowserNavigateParams>(
        R"({"url":"https://a","viewId":"v","newTab":true,"takeScreenshotAfterwards":false,"view_id":"no"})");
    ASSERT_TRUE(nav) << nav.error().message;
    EXPECT_EQ(nav->view_id, "v");
    EXPECT_EQ(nav->new_tab, true);
    EXPECT_EQ(nav->take_screenshot_afterwards, false);
    EXPECT_FALSE(nav->position);
    EXPECT_EQ(name_error_of<toolcall::BrowserNavigateParams>(R"({"viewId":"v"})"), "missing field `url`");

    auto raw = json::from_text<history_v2::RawLLMResponse>(
        R"({"toolcall":{"name":"finish","params":{"summary":"s"},"thought":"t"}})");
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->toolcall.name, "finish");
    EXPECT_EQ(raw->toolcall.params.at("summary"), "s");
    EXPECT_EQ(json::to_json_text(*raw), R"({"toolcall":{"thought":"t","name":"finish","params":{"summary":"s"}}})");
    EXPECT_EQ(name_error_of<history_v2::RawLLMResponse>(R"({"toolcall":{"name":"n","thought":"t"}})"),
              "missing field `params`");
}

TEST(RecordNames, DiagnosticFormsListFieldsInOrder) {
    sandbox::EnvironmentCheckResult check;
    check.supported = true;
    check.configured = true;
    EXPECT_EQ(json::debug_form(check),
              "EnvironmentCheckResult { supported: true, kernel_ready: false, dependencies_installed: false, "
              "needs_privilege_for_deps: false, needs_privilege_for_config: false, configured: true }");

    user_configuration::IncidentalSystemConfiguration isc{2000, {true, false, {{"m", std::nullopt}}}};
    EXPECT_EQ(json::debug_form(isc),
              "IncidentalSystemConfiguration { shallow_memento_string_limit: 2000, core_memory: "
              "CoreMemoryIncidentalConfiguration { should_display_core_memory_memory_panel: true, "
              "is_all_model_enabled: false, enabled_model_names: [ModelInfo { name: \"m\", icon: None }] } }");
}

}  // namespace
}  // namespace corvo
