// The stored forms of chat records: the exact texts of the three enumerations, the session row's
// context record, and the session entity made from a stored row.

#include "domain/records/chat/chat_session.hpp"

#include <gtest/gtest.h>

using namespace corvo::chat;

TEST(StoredChatForms, EnumerationTextsAreExact) {
    EXPECT_EQ(parse_chat_message_type("general"), ChatMessageType::general);
    EXPECT_EQ(parse_chat_message_type("chat"), ChatMessageType::chat);
    EXPECT_EQ(parse_chat_message_type("task"), ChatMessageType::task);
    EXPECT_EQ(parse_chat_session_type("side_chat"), ChatSessionType::side_chat);
    EXPECT_EQ(parse_chat_session_type("inline_chat"), ChatSessionType::inline_chat);
    EXPECT_EQ(parse_chat_session_type("background_chat"), ChatSessionType::background_chat);
    EXPECT_EQ(parse_chat_session_type("proactive_chat"), ChatSessionType::proactive_chat);
    EXPECT_EQ(parse_agent_process_support("v2"), AgentProcessSupport::v2);
    EXPECT_EQ(parse_agent_process_support("v3"), AgentProcessSupport::v3);

    struct Case {
        std::string text;
        std::string message;
    };
    const Case message_types[] = {{"Chat", "Invalid chat message type: Chat"},
                                  {" chat", "Invalid chat message type:  chat"},
                                  {"chat ", "Invalid chat message type: chat "},
                                  {"", "Invalid chat message type: "}};
    for (const auto& c : message_types) {
        auto r = parse_chat_message_type(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, corvo::common::ServiceError::Kind::system);
        EXPECT_EQ(r.error().code, 0);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(r.error().text(), "System error: " + c.message);
    }
    for (const auto& c : {Case{"side-chat", "Invalid chat session type: side-chat"},
                          Case{"SIDE_CHAT", "Invalid chat session type: SIDE_CHAT"}}) {
        auto r = parse_chat_session_type(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    for (const auto& c : {Case{"V3", "Invalid agent process support: V3"}, Case{"3", "Invalid agent process support: 3"},
                          Case{"\"v3\"", "Invalid agent process support: \"v3\""},
                          Case{"", "Invalid agent process support: "}}) {
        auto r = parse_agent_process_support(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST(StoredChatForms, SessionContextLimitAndItsDefault) {
    struct Case {
        std::string context;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {"{}", 400},
        {R"({"server_history_cache_limit":250})", 250},
        {R"({"other":[1,{"x":null}],"server_history_cache_limit":250,"more":"x"})", 250},
        {" \t\r\n{\"server_history_cache_limit\":0}\n ", 0},
        {R"({"server_history_cache_limit":4294967295})", 4294967295u},
        {"[]", 400},
        {"[250]", 250},
        // unreadable: the default limit
        {"[250,1]", 400},
        {R"({"server_history_cache_limit":1,"server_history_cache_limit":2})", 400},
        {R"({"server_history_cache_limit":-1})", 400},
        {R"({"server_history_cache_limit":4294967296})", 400},
        {R"({"server_history_cache_limit":250.5})", 400},
        {R"({"server_history_cache_limit":2.5e2})", 400},
        {R"({"server_history_cache_limit":null})", 400},
        {R"({"server_history_cache_limit":"250"})", 400},
        {R"({"server_history_cache_limit":true})", 400},
        {"null", 400},
        {"250", 400},
        {"\"x\"", 400},
        {"", 400},
        {"   ", 400},
        {"{}x", 400},
        {"{", 400},
    };
    for (const auto& c : cases) {
        corvo::dal::model::ChatSession row;
        row.context = c.context;
        EXPECT_EQ(ChatSession::from_row(row, {}).server_history_cache_limit, c.limit) << c.context;
    }
    EXPECT_FALSE(read_chat_session_context("[250,1]"));
    EXPECT_FALSE(read_chat_session_context("null"));
    EXPECT_EQ(read_chat_session_context("[250]")->server_history_cache_limit, 250u);
}

TEST(StoredChatForms, SessionFromRow) {
    corvo::dal::model::ChatSession row;
    row.id = 7;
    row.session_id = "s-1";
    row.project_id = "p-1";
    row.created_at = 100;
    row.updated_at = 200;
    row.deleted_at = 300;
    row.session_type = "not-a-type";
    row.session_title = "";
    row.agent_process_support = "v3";
    row.worktree_id = " ";
    row.context = R"({"server_history_cache_limit":12})";
    auto s = ChatSession::from_row(row, {"p-1", "p-2"});
    EXPECT_EQ(s.session_id, "s-1");
    EXPECT_EQ(s.project_id, "p-1");
    EXPECT_EQ(s.project_ids, (std::vector<std::string>{"p-1", "p-2"}));
    EXPECT_EQ(s.session_type, "not-a-type");  // passes through; fails only when parsed
    EXPECT_EQ(s.session_title, std::optional<std::string>(""));
    EXPECT_EQ(s.worktree_id, std::optional<std::string>(" "));
    EXPECT_EQ(s.created_at, 100);
    EXPECT_EQ(s.updated_at, 200);
    EXPECT_EQ(s.server_history_cache_limit, 12u);
    EXPECT_EQ(s.agent_process_support, AgentProcessSupport::v3);

    for (const char* support : {"V3", "3", "", "v4"}) {
        row.agent_process_support = support;
        EXPECT_EQ(ChatSession::from_row(row, {}).agent_process_support, AgentProcessSupport::v2) << support;
    }
    row.worktree_id = "";
    EXPECT_FALSE(ChatSession::from_row(row, {}).worktree_id);
}
