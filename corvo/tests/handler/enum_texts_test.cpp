// The small enumerations that travel as texts inside other records, by code, and the log item of
// the preview tools.
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "infrastructure/adapter/ide_command/integration_records.hpp"
#include "infrastructure/protocol/request_records.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace corvo {
namespace {

// The text each code of E is written as, in code order.
template <class E>
std::vector<std::string> texts_by_code(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t code = 0; code < count; ++code) {
        auto v = json::encode(static_cast<E>(code));
        out.push_back(v.is_string() ? std::string(v.get_string()) : json::to_text(v));
    }
    return out;
}

TEST(EnumTexts, TextsByCode) {
    const std::vector<std::string> memento = {
        "none", "enabled", "vond_enabled", "dev_enabled", "no_shallow_memento_chat", "no_project_open",
        "v1_no_shallow_memento_chat", "disabled_by_user", "disabled_by_remote", "db_get_config_error",
        "model_do_not_support"};
    struct Case {
        const char* name;
        std::vector<std::string> got;
        std::vector<std::string> want;
    } cases[] = {
        {"login scope", texts_by_code<protocol::LoginScope>(4), {"vemo", "halvane", "saas", "vpc"}},
        {"model function kind", texts_by_code<model::ModelUsage>(13),
         {"chat_completion", "fast_apply", "summary", "context_selection", "custom_model", "reader", "default",
          "input_optimization", "title_generation", "custom_agent_generation", "inline_chat", "image_ocr",
          "unknown"}},
        {"agent type", texts_by_code<agent_v3::AgentType>(31),
         {"custom", "builder", "builder_with_mcp", "chat", "inline_chat", "reader", "ui_builder",
          "ui_builder_requirement", "ui_builder_project_preparation", "ui_builder_coding", "ui_builder_dev",
          "vond_coder", "search", "builder_v3", "builder_with_mcp_v3", "chat_v3", "custom_v3", "vond_builder",
          "vond_builder_search", "vond_builder_document", "vond_builder_project_preparation", "vond_builder_dev",
          "vond_builder_web_development", "refactor_scoper", "refactor_finder", "refactor_planner",
          "refactor_incrementer", "code_reviewer", "dsl_agent", "code_review_summary", "revavedu_update"}},
        {"memento state", texts_by_code<chat::ShallowMementoType>(11), memento},
        {"memento state of the monitoring events", texts_by_code<telemetry::ShallowMementoType>(11), memento},
        {"log level", texts_by_code<ide_command::PreviewLogLevel>(4), {"trace", "info", "warn", "error"}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    for (std::size_t code = 0; code < 31; ++code) {
        auto type = static_cast<agent_v3::AgentType>(code);
        EXPECT_EQ(json::to_json_text(type), "\"" + std::string(agent_v3::agent_type_as_str(type)) + "\"") << code;
    }
}

// Optional values are written as null; each writer adds its one member where the record puts it.
TEST(EnumTexts, AbsentValuesAndTheirPlaces) {
    protocol::UserInfo user;
    auto written = json::encode(user).as_object();
    ASSERT_TRUE(written.contains("loginScope"));
    EXPECT_TRUE(written.at("loginScope").is_null());
    EXPECT_FALSE(written.contains("login_scope"));
    user.login_scope = protocol::LoginScope::saas;
    EXPECT_EQ(json::encode(user).at("loginScope"), "saas");
    EXPECT_FALSE(json::from_value<protocol::LoginScope>(boost::json::value("Saas")));

    chat::UserMessageEventPayload message;
    EXPECT_TRUE(json::encode(message).at("shallow_memento_type").is_null());
    message.shallow_memento_type = static_cast<chat::ShallowMementoType>(2);
    EXPECT_EQ(json::encode(message).at("shallow_memento_type"), "vond_enabled");

    EXPECT_EQ(json::to_json_text(std::optional<agent_v3::AgentType>()), "null");
    EXPECT_EQ(json::to_json_text(std::vector<agent_v3::AgentType>{}), "[]");
    EXPECT_EQ(json::to_json_text(std::vector<agent_v3::AgentType>{agent_v3::AgentType::chat,
                                                                  agent_v3::AgentType::dsl_agent}),
              R"(["chat","dsl_agent"])");
}

TEST(EnumTexts, LogItemForms) {
    using ide_command::LogItem;
    using ide_command::LogMessage;
    using ide_command::PreviewLogLevel;
    LogItem item{"console", "preview", "Console", std::nullopt};
    EXPECT_EQ(json::to_json_text(item), R"({"type":"console","source":"preview","title":"Console","messages":null})");
    item.messages = std::vector<LogMessage>{{PreviewLogLevel::trace, "a"}, {PreviewLogLevel::error, "b"}};
    EXPECT_EQ(json::to_json_text(item),
              R"({"type":"console","source":"preview","title":"Console","messages":)"
              R"([{"logLevel":"trace","message":"a"},{"logLevel":"error","message":"b"}]})");

    ide_command::OpenPreviewResult result;
    result.success = true;
    EXPECT_EQ(json::to_json_text(result), R"({"success":true,"log":null,"serverNotRunning":null})");
    result.log = LogItem{"t", "s", "x", std::vector<LogMessage>{}};
    EXPECT_EQ(json::to_text(json::encode(result).at("log")), R"({"type":"t","source":"s","title":"x","messages":[]})");
}

}  // namespace
}  // namespace corvo
