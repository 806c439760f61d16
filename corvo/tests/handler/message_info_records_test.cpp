#include "domain/chat/message_info_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::chat {
namespace {

std::string text(const auto& v) { return json::to_text(json::encode(v)); }

MessagePlanItem plan_item() {
    MessagePlanItem p;
    p.id = "p1";
    p.thought = "t";
    p.tool_call_info = MessageToolcall{"c", "Read", {}, {}, std::nullopt, false, false};
    return p;
}

TEST(MessageInfoRecords, OnlyPresentEntriesAreWrittenAndPlanItemsWriteNullsButNoConfirmInfo) {
    const std::string toolcall =
        R"({"id":"c","name":"Read","params":null,"result":null,"meta":null,"already_emitted_generating_event":false,"already_emitted_run_event":false})";
    const std::string plan_head =
        R"({"id":"p1","agent_id":null,"agent_display_name":null,"agent_run_id":null,"sub_agent_call_description":null,"render_mode":null,"agent_status":null,"thought":"t","plan_type":null,"reasoning_content":"","tool_call_info":)" +
        toolcall;
    auto confirmed = plan_item();
    confirmed.confirm_info = MessageConfirmInfo{"confirmed", false, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    confirmed.hide = true;

    MessageInfo content{"m", MessageInfoType::unknown, {}, {}, {}, {}, {}, {}, {}, {}, "hello"};
    MessageInfo plan{"m", MessageInfoType::plan_item, plan_item(), {}, {}, {}, {}, {}, {}, {}, {}};
    MessageInfo usage{"m", MessageInfoType::token_usage, {}, {}, {}, {}, TokenUsage{1, 2, 3, {}, {}}, {}, {}, {}, {}};
    MessageInfo warning{"m", MessageInfoType::content_filter_warning, {}, {}, {}, {}, {}, {}, {}, {},
                        std::nullopt};
    warning.content_filter_warning = LLMContentFilterWarningEvent{"r", "rule", 1, 2};
    MessageInfo summary{"m", MessageInfoType::summary, {}, MessageSummary{"s"}, {}, {}, {}, {}, {}, {}, {}};
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {text(content), R"({"id":"m","type":"unknown","content":"hello"})"},
        {text(plan_item()), plan_head + R"(,"hide":null})"},
        {text(confirmed),
         plan_head +
             R"(,"confirm_info":{"confirm_status":"confirmed","auto_confirm":false,"run_mode":null,"running_command_list":null,"block_level":null,"block_command_list":null,"run_mode_version":null,"sandbox_status":null,"sandbox_recovery_type":null,"sandbox_config_command":null,"hit_red_list":null,"hit_black_list":null,"now_run_mode":null},"hide":true})"},
        {text(plan), R"({"id":"m","type":"plan_item","plan_item":)" + plan_head + R"(,"hide":null}})"},
        {text(usage),
         R"({"id":"m","type":"token_usage","token_usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"},
        {text(warning),
         R"({"id":"m","type":"content_filter_warning","content_filter_warning":{"hit_rule_id":"r","hit_rule_name":"rule","action_type":1,"execute_point":2}})"},
        {text(summary), R"({"id":"m","type":"summary","summary":{"content":"s"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    const char* types[] = {"plan_item",   "proposal", "summary",      "queuing",
                           "fee_usage",   "token_usage", "agent_call", "compressing",
                           "finish",      "notify_usage", "content_filter_warning", "unknown"};
    for (int code = 0; code < 12; ++code)
        EXPECT_EQ(text(static_cast<MessageInfoType>(code)), std::string("\"") + types[code] + "\"");
}

}  // namespace
}  // namespace corvo::chat
