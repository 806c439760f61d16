#include "domain/chat/chat_message_data.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::chat {
namespace {

TEST(ChatMessageData, AMessageWithNothingOptionalWritesAll37KeysWith25Nulls) {
    ChatMessageData m;
    m.session_id = "s";
    m.message_id = "m";
    m.content = "hello";
    m.chat_process_version = "v3";
    auto v = json::encode(m);
    const auto& o = v.as_object();
    ASSERT_EQ(o.size(), 37u);
    std::size_t nulls = 0;
    for (const auto& kv : o) nulls += kv.value().is_null();
    EXPECT_EQ(nulls, 25u);
    EXPECT_EQ(json::to_text(v),
              R"({"session_id":"s","message_id":"m","turn_id":null,"status":null,"message_type":"chat","role":"user",)"
              R"("message_index":0,"content":"hello","reply_to_message_id":null,"user_message_context":null,"error":null,)"
              R"("revertible":false,"references":null,"context_metadata":null,"search_reference_data":null,)"
              R"("doc_references":null,"agent_type":"chat","agent_id":null,"agent_is_built_in":false,"agent_name":null,)"
              R"("agent_avatar_id":null,"env_name":null,"trace_id":null,"created_at":0,"fee_usage":null,)"
              R"("max_fee_usage":null,"notifications":null,"model_smart_selection_meta":null,"from_append_msg":null,)"
              R"("shallow_memento_type":null,"timing_events":null,"request_client":null,"chat_process_version":"v3",)"
              R"("token_usage":null,"pylox_abtest":null,"agent_process_support":"v2","is_worktree":null})");
}

TEST(ChatMessageData, PresentMembersKeepTheirOwnForms) {
    ChatMessageData m;
    m.status = chat_turn::ChatTurnStatus::paused;
    m.role = ChatMessageRole::assistant;
    m.message_type = ChatMessageType::task;
    m.content = boost::json::object{{"text", "x"}};
    m.error = protocol::new_status(2000000, "boom");
    m.shallow_memento_type = ShallowMementoType::vond_enabled;
    m.timing_events = std::vector<boost::json::value>{};
    m.agent_type = agent_v3::AgentType::builder_v3;
    m.agent_process_support = AgentProcessSupport::v3;
    m.notifications = std::vector<chat::NotificationPayload>{chat_turn::UnknownNotice{}};
    m.search_reference_data = web_search::SearchReferenceData{{}, web_search::SearchReferenceStatus::InProgress, {}, {}};
    auto v = json::encode(m);
    EXPECT_EQ(json::to_text(v.at("status")), R"("paused")");
    EXPECT_EQ(json::to_text(v.at("role")), R"("assistant")");
    EXPECT_EQ(json::to_text(v.at("message_type")), R"("task")");
    EXPECT_EQ(json::to_text(v.at("content")), R"({"text":"x"})");
    EXPECT_EQ(json::to_text(v.at("error")), R"({"code":2000000,"message":"boom","data":null})");
    EXPECT_EQ(json::to_text(v.at("shallow_memento_type")), R"("vond_enabled")");
    EXPECT_EQ(json::to_text(v.at("timing_events")), "[]");
    m.timing_events = std::vector<boost::json::value>{boost::json::object{{"rs_01_chat_begin", 0}}};
    EXPECT_EQ(json::to_text(json::encode(m).at("timing_events")), R"([{"rs_01_chat_begin":0}])");
    EXPECT_EQ(json::to_text(v.at("agent_type")), R"("builder_v3")");
    EXPECT_EQ(json::to_text(v.at("agent_process_support")), R"("v3")");
    EXPECT_EQ(json::to_text(v.at("notifications")), R"([{"notification_type":"unknown"}])");
    EXPECT_EQ(json::to_text(v.at("search_reference_data")),
              R"({"references":[],"status":"InProgress","error_code":null,"error_msg":null})");
}

TEST(ChatMessageData, MessageListsGoUnderMessagesBeforeThePagingMembers) {
    boost::json::object reply;
    ChatMessageData a, b;
    a.message_id = "a";
    b.message_id = "b";
    write_messages(reply, {a, b});
    reply["next_page_token"] = "";
    reply["total_count"] = std::uint64_t{2};
    ASSERT_EQ(reply.at("messages").as_array().size(), 2u);
    EXPECT_EQ(reply.at("messages").as_array()[1].at("message_id"), "b");
    EXPECT_EQ(reply.begin()->key(), "messages");
}

}  // namespace
}  // namespace corvo::chat
