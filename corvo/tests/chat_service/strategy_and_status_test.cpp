// Where a turn's task runs when the agent type leaves it open, the task-mode file, and the status
// the IDE receives for each kind of chat service error.
#include "domain/chat/chat_task_strategy.hpp"
#include "handler/status.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "../support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace corvo::chat {
namespace {

using S = AgentTaskServiceStrategy;

using corvo::test_support::ScopedEnv;

TEST(TaskStrategy, FirstRuleThatAppliesDecides) {
    struct Case {
        std::string name;
        std::optional<S> forced;
        std::optional<S> from_context;
        std::optional<std::string> ai_native_env;
        std::string region;
        bool gate;
        S expected;
        bool gate_asked;
    };
    const Case cases[] = {
        {"override beats the context", S::local, S::cloud_agent, std::nullopt, "cn", true, S::local, false},
        {"context beats the gate", std::nullopt, S::local, std::nullopt, "cn", true, S::local, false},
        {"desktop outside China", std::nullopt, std::nullopt, "desktop", "sg", false, S::cloud_agent, false},
        {"desktop over ssh outside China", std::nullopt, std::nullopt, "desktop_ssh", "us", false, S::cloud_agent,
         false},
        {"desktop in China asks the gate", std::nullopt, std::nullopt, "desktop", "cn", false, S::local, true},
        {"other environment asks the gate", std::nullopt, std::nullopt, "web", "sg", true, S::cloud_agent, true},
        {"gate off", std::nullopt, std::nullopt, std::nullopt, "sg", false, S::local, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env("AI_NATIVE_ENV", c.ai_native_env);
        AgentContext context;
        context.agent_task_service_strategy = c.from_context;
        context.user_info.region = c.region;
        bool asked = false;
        auto gate = [&](const AgentContext&) {
            asked = true;
            return c.gate;
        };
        EXPECT_EQ(decide_task_strategy(context, c.forced, gate), c.expected) << c.name;
        EXPECT_EQ(asked, c.gate_asked) << c.name;
    }
}

TEST(TaskStrategy, HelpersOfTheGateQuery) {
    protocol::UserInfo user;
    user.is_internal = true;
    user.region = "cn";
    EXPECT_EQ(gateway_kind_name(user), "iac");
    user.region = "CN";
    EXPECT_EQ(gateway_kind_name(user), "wendrix");
    user.region = "cn";
    user.is_internal = false;
    EXPECT_EQ(gateway_kind_name(user), "wendrix");

    {
        ScopedEnv dir("KESTO_MODULAR_DATA_DIR", std::string("/data"));
        EXPECT_EQ(task_mode_data_dir(true), std::filesystem::path("/data/corvo/task-mode"));
        EXPECT_EQ(task_mode_data_dir(false), std::nullopt);
    }
    ScopedEnv unset("KESTO_MODULAR_DATA_DIR", std::nullopt);
    EXPECT_EQ(task_mode_data_dir(true), std::nullopt);
}

// The gate's answer is kept for the process: a later request is answered from memory, not from
// the task-mode file read again (nor with a new request to the gate service each time).
TEST(TaskStrategy, TheCloudChatGateAnswersLaterRequestsFromMemory) {
    const auto dir = std::filesystem::temp_directory_path() / ("corvo-gate-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "corvo");
    const auto file = dir / "corvo" / "task-mode";
    auto store = [&](const char* text) { std::ofstream(file, std::ios::trunc) << text; };
    ScopedEnv data("KESTO_MODULAR_DATA_DIR", dir.string());
    ScopedEnv env("AI_NATIVE_ENV", std::nullopt);
    AgentContext context;
    context.user_info.user_id = "gate-memory-" + std::to_string(::getpid());
    context.user_info.region = "sg";
    const auto gate = default_cloud_chat_gate();

    store("1");
    EXPECT_TRUE(gate(context));
    store("0");
    EXPECT_TRUE(gate(context));

    // Another user is a question of its own, answered from the file.
    context.user_info.user_id += "-other";
    EXPECT_FALSE(gate(context));

    telemetry::cancel_background_tasks();
    EXPECT_TRUE(telemetry::wait_background_idle(std::chrono::seconds(30)));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(ChatErrorStatus, EachKindGetsItsCodeAndMessage) {
    using E = ChatServiceError;
    struct Case {
        E error;
        std::int32_t code;
        std::string message;
    };
    const Case cases[] = {
        {E::system("db closed"), 2000000, "[chat] system error: db closed"},
        {E::not_found("m1"), 2000000, "[chat] entity not found: m1"},
        {E::session_is_busy("Session s same message already running"), 2000000,
         "[chat] session is busy: Session s same message already running"},
        {E::from(chat_session::ChatSessionError{chat_session::ChatSessionError::Kind::NotFound, "s"}), 2000000,
         "[chat] chat session error: chat session not found: s"},
        {E::chat_turn(common::system_error("locked")), 2000000, "[chat] chat turn error: " +
                                                                     common::system_error("locked").text()},
        {E::from(chat_message::ChatMessageServiceError{chat_message::ChatMessageServiceError::Kind::NotFound, "m9"}),
         2010002, "chat message not found: m9"},
        {E::from(chat_message::ChatMessageServiceError{chat_message::ChatMessageServiceError::Kind::DiskFull, "x"}),
         800, "disk full: x"},
        {E::from(chat_message::ChatMessageServiceError{chat_message::ChatMessageServiceError::Kind::AlreadyStored,
                                                       "m\"1"}),
         1010001, "Validating data failed: message_id: a message with id \"m\\\"1\" is already stored"},
        {E::general_chat(GeneralChatError::plain("plain text")), 2000000, "plain text"},
        {E::general_chat(GeneralChatError::with_code(4000003, "quota")), 4000003, "quota"},
        {E::task(task::TaskExecError::system("disk")), 1000000, "disk"},
        {E::task(task::TaskExecError::remote(3005, "busy")), 3005,
         "busy"},
        {E::remote(common::HandlerError{4011, "denied"}), 4011, "denied"},
        {E::agent(AgentServiceFailure{9000001, "agent gone"}), 9000001, "agent gone"},
        {E::model_auto_selection(model::AutoModelSelectionError::override_config_name("no pick")), 978, "no pick"},
    };
    for (const auto& c : cases) {
        const auto text = c.error.display();
        auto status = handler::chat_error_to_status(c.error);
        EXPECT_EQ(status.code, c.code) << text;
        EXPECT_EQ(status.message, c.message) << text;
        EXPECT_FALSE(status.data) << text;
    }
}

TEST(ChatErrorStatus, BlockedContentNamesOnlyTheRule) {
    for (std::string rule : {"r-7", ""}) {
        auto error = ChatServiceError::content_security_blocked(rule, "d-1");
        EXPECT_EQ(error.display(), "[chat] content security blocked: rule=" + rule + ", detail=d-1");
        auto status = handler::chat_error_to_status(std::move(error));
        EXPECT_EQ(status.code, 4410);
        EXPECT_EQ(status.message, "Content blocked by security rule: " + rule);
        ASSERT_TRUE(status.data);
        EXPECT_EQ(*status.data, (boost::json::object{{"rule_name", rule}}));
    }
}

TEST(ChatErrorStatus, AUserStoppedTaskIsRecognised) {
    EXPECT_TRUE(ChatServiceError::task(task::TaskExecError::user_stopped()).is_user_stopped());
    EXPECT_FALSE(ChatServiceError::task(task::TaskExecError::system("x")).is_user_stopped());
    EXPECT_FALSE(ChatServiceError::system("UserStopped").is_user_stopped());
    EXPECT_EQ(ChatServiceError::task(task::TaskExecError::user_stopped()).debug(), "Task(UserStopped)");
}

}  // namespace
}  // namespace corvo::chat
