/*
 * Pins the exact JSON text of the chat reply records, including member order, key names and how
 * absent values are written. Each record is built by position, encoded to a JSON value and then
 * turned into text, which is compared as a whole string. Reordering members, renaming a key or
 * dropping a null therefore fails a case.
 */
#include "domain/records/chat/session_reply_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::chat {
namespace {

std::string session_reply_records_text(const auto& v) { return json::to_text(json::encode(v)); }

TEST(SessionReplyRecords, ExactJsonText) {
    // Leaves the optional members empty to show that they are written as null and not left out.
    // The values 2 and 1 follow declaration order, in which update_at comes before created_at.
    SessionData bare{"s", "n", 2, 1, false, std::nullopt, std::nullopt, AgentProcessSupport::v3, std::nullopt};
    // Fills in the optional members. The parsed query is a JSON value and appears as a nested
    // object, not as quoted text. The short strings in the worktree data all differ, so two
    // swapped members would change the output.
    SessionData full{"s", "n", 2, 1, true, boost::json::value{{"q", "x"}}, SessionStatus::waiting_for_user_response,
                     AgentProcessSupport::v2,
                     WorktreeData{"w", "/p", "b", WorktreeStatus::merged, "sb", "tb", "sh", "th", 9}};
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {session_reply_records_text(bare),
         R"({"session_id":"s","name":"n","update_at":2,"created_at":1,"first_turn_has_image":false,"first_turn_parsed_query":null,"session_status":null,"agent_process_support":"v3","worktree_data":null})"},
        {session_reply_records_text(full),
         R"({"session_id":"s","name":"n","update_at":2,"created_at":1,"first_turn_has_image":true,"first_turn_parsed_query":{"q":"x"},"session_status":"waiting_for_user_response","agent_process_support":"v2","worktree_data":{"worktree_id":"w","worktree_path":"/p","worktree_branch":"b","worktree_status":"merged","merged_source_branch":"sb","merged_target_branch":"tb","merged_source_hash":"sh","merged_target_hash":"th","merged_at":9}})"},
        {session_reply_records_text(TodoList{{{"1", TodoStatus::in_progress, "c", TodoPriority::unset, 5},
                        {"2", TodoStatus::completed, "d", TodoPriority::high, 6}}}),
         R"({"todos":[{"id":"1","status":"in_progress","content":"c","priority":"__unset__","created_at":5},{"id":"2","status":"completed","content":"d","priority":"high","created_at":6}]})"},
        {session_reply_records_text(TodoList{}), R"({"todos":[]})"},
        {session_reply_records_text(RequestWaitInQueueEvent{"q", "m", 3, {}, {}, {}, {}, {}}),
         R"({"queue_id":"q","message":"m","position":3,"contact_type":null,"notify_event":null,"queue_type":null,"queue_status":null,"is_async":null})"},
        {session_reply_records_text(RequestWaitInQueueEvent{"q", "m", 0, 1, "e", 2, QueueStatus::end, true}),
         R"({"queue_id":"q","message":"m","position":0,"contact_type":1,"notify_event":"e","queue_type":2,"queue_status":"end","is_async":true})"},
        {session_reply_records_text(FeeUsageEvent{7, {}, {}, {}, {}, {}, {}}),
         R"({"contact_type":7,"remaining_usage":null,"remaining_usage_str":null,"upgrade_fee":null,"usage_type":null,"type":null,"already_usage":null})"},
        {session_reply_records_text(AgentCall{"A", "r", "d"}), R"({"agent_display_name":"A","agent_run_id":"r","description":"d"})"},
        {session_reply_records_text(NotifyUsageEvent{NotifyType::MaxModeUsage, 2, std::nullopt, std::nullopt, std::nullopt}),
         R"({"notify_type":4,"usage_type":2,"remain_usage":null,"msg":null,"button":null})"},
        {session_reply_records_text(NotifyUsageEvent{NotifyType::Remind, 2, boost::json::value(3), "m", std::vector<commercial::NotifyButton>{{1, 2}}}),
         R"({"notify_type":1,"usage_type":2,"remain_usage":3,"msg":"m","button":[{"action_type":1,"product_type":2}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // The table covers only the unset and high priorities, so the other two are checked here.
    // Encoded alone, an enum is a complete JSON string, which is why the quotes belong to the
    // expected text.
    EXPECT_EQ(session_reply_records_text(TodoPriority::low), R"("low")");
    EXPECT_EQ(session_reply_records_text(TodoPriority::medium), R"("medium")");
}

}  // namespace
}  // namespace corvo::chat
