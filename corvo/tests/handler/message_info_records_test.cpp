/*
 * Pins the JSON text of message entries in both directions, and the ids given to new ones. The
 * first test builds entries by hand, encodes them and compares the whole text, so key order and
 * the choice between writing null and leaving a key out both count. The second reads a JSON list,
 * writes it back and compares the text or the start of the error. The third builds entries from
 * bare payloads and checks their type, their encoded members and their ids.
 */
#include "domain/records/chat_turn/message_info_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#include <set>

namespace corvo::chat {
namespace {

// Generic because single entries, plan items, bare type codes and whole lists all pass through it.
std::string message_info_records_text(const auto& v) { return json::to_text(json::encode(v)); }

// Leaves confirm_info and hide unset, so a case can set them and show what changes in the text.
// The empty params, result and meta are written as null, the two trailing flags as false.
MessagePlanItem plan_item() {
    MessagePlanItem p;
    p.id = "p1";
    p.thought = "t";
    p.tool_call_info = MessageToolcall{"c", "Read", {}, {}, std::nullopt, false, false};
    return p;
}

// The id is fixed so that expected texts can be literals. No payload is set; the caller adds the
// one it wants written.
MessageInfo entry(MessageInfoType type) {
    MessageInfo m;
    m.id = "m";
    m.message_type = type;
    return m;
}

TEST(MessageInfoRecords, OnlyPresentEntriesAreWrittenAndPlanItemsWriteNullsButNoConfirmInfo) {
    const std::string toolcall =
        R"({"id":"c","name":"Read","params":null,"result":null,"meta":null,"already_emitted_generating_event":false,"already_emitted_run_event":false})";
    // Left without its closing brace so that each case can append the part that differs: hide
    // alone when confirm_info is unset, or confirm_info followed by hide when it is set.
    const std::string plan_head =
        R"({"id":"p1","agent_id":null,"agent_display_name":null,"agent_run_id":null,"sub_agent_call_description":null,"render_mode":null,"agent_status":null,"thought":"t","plan_type":null,"reasoning_content":"","tool_call_info":)" +
        toolcall;
    auto confirmed = plan_item();
    // An unset confirm_info is left out of the text altogether, unlike the other unset plan
    // members, which are written as null. Once it is set, its own unset members are written as
    // null too.
    confirmed.confirm_info = MessageConfirmInfo{"confirmed", false, {}};
    confirmed.hide = true;

    auto content = entry(MessageInfoType::unknown);
    // Written under the key "content", even though the entry's type is unknown: the payload that
    // is present decides what is written, not the type.
    content.finish_content = "hello";
    auto plan = entry(MessageInfoType::plan_item);
    plan.plan_item = plan_item();
    auto usage = entry(MessageInfoType::token_usage);
    usage.token_usage = TokenUsage{1, 2, 3, {}, {}};
    auto warning = entry(MessageInfoType::content_filter_warning);
    // These enumerators are written as numbers, Block as 1 and Post as 2, whereas the entry's own
    // type is written as a name.
    warning.content_filter_warning = LLMContentFilterWarningEvent{"r", "rule", chat_turn::ContentFilterActionType::Block,
                                                                  chat_turn::ContentFilterExecutePoint::Post};
    auto summary = entry(MessageInfoType::summary);
    summary.summary = MessageSummary{"s"};
    auto notice = entry(MessageInfoType::notify_usage);
    notice.notify_usage = NotifyUsageEvent{NotifyType::PaygoUsage, 7, std::nullopt, std::nullopt, std::nullopt};
    // The last row calls message_info_to_json directly and expects the same text as the first row,
    // so the two routes to JSON have to agree.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {message_info_records_text(content), R"({"id":"m","type":"unknown","content":"hello"})"},
        {message_info_records_text(plan_item()), plan_head + R"(,"hide":null})"},
        {message_info_records_text(confirmed),
         plan_head +
             R"(,"confirm_info":{"confirm_status":"confirmed","auto_confirm":false,"run_mode":null,"running_command_list":null,"block_level":null,"block_command_list":null,"run_mode_version":null,"sandbox_status":null,"sandbox_recovery_type":null,"sandbox_config_command":null,"hit_red_list":null,"hit_black_list":null,"now_run_mode":null},"hide":true})"},
        {message_info_records_text(plan), R"({"id":"m","type":"plan_item","plan_item":)" + plan_head + R"(,"hide":null}})"},
        {message_info_records_text(usage),
         R"({"id":"m","type":"token_usage","token_usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_total":null,"completion_tokens_total":null}})"},
        {message_info_records_text(warning),
         R"({"id":"m","type":"content_filter_warning","content_filter_warning":{"hit_rule_id":"r","hit_rule_name":"rule","action_type":1,"execute_point":2}})"},
        {message_info_records_text(summary), R"({"id":"m","type":"summary","summary":{"content":"s"}})"},
        {message_info_records_text(notice),
         R"({"id":"m","type":"notify_usage","notify_usage":{"notify_type":6,"usage_type":7,"remain_usage":null,"msg":null,"button":null}})"},
        {json::to_text(message_info_to_json(content)), R"({"id":"m","type":"unknown","content":"hello"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // The position of a name is the numeric code of its enumerator: 0 is plan_item, 8 is finish,
    // 11 is unknown. Reordering the enumeration breaks these pairs, and an enumerator added at the
    // end needs a name here and a higher loop bound to be covered.
    const char* types[] = {"plan_item",   "proposal", "summary",      "queuing",
                           "fee_usage",   "token_usage", "agent_call", "compressing",
                           "finish",      "notify_usage", "content_filter_warning", "unknown"};
    for (int code = 0; code < 12; ++code)
        EXPECT_EQ(message_info_records_text(static_cast<MessageInfoType>(code)), std::string("\"") + types[code] + "\"");
}

// A list of entries read back and written again, or the error that failed the whole list.
std::string round_trip(std::string_view entries) {
    // Boost's parse throws on malformed text, so the inputs have to be well-formed JSON; the cases
    // vary the shape of the entries, not the syntax.
    auto list = parse_message_infos(boost::json::parse(entries));
    if (!list) return "error: " + list.error().message;
    return message_info_records_text(*list);
}

TEST(MessageInfoRecords, ReadingKeepsKnownMembersAndFailsTheWholeListOnOneBadEntry) {
    // Lacks meta and both flags. toolcall_out is the same tool call after writing, with meta
    // filled in as null and the flags as false.
    const std::string toolcall = R"({"id":"a","name":"b","params":null,"result":null})";
    const std::string toolcall_out =
        R"({"id":"a","name":"b","params":null,"result":null,"meta":null,"already_emitted_generating_event":false,"already_emitted_run_event":false})";
    // Absent and null differ from member to member. A missing id reads as an empty string but a
    // null id fails; a null plan_item counts as absent and is not written back; a summary without
    // content fails, yet null content is kept. A type may also be an object with the name as key
    // and null as value: {"finish":null} is written back as "finish", while {"finish":1} fails.
    struct Case {
        std::string in;
        std::string want;  // "error: ..." is a prefix of the error
    } cases[] = {
        {R"([])", "[]"},
        {R"([{"type":"finish"}])", R"([{"id":"","type":"finish"}])"},
        {R"([{"id":null,"type":"finish"}])", "error: "},
        {R"([{"id":"1","type":"unknown","extra":1}])", R"([{"id":"1","type":"unknown"}])"},
        {R"([{"id":"1","type":"Unknown"}])", "error: "},
        {R"([{"id":"1","type":"text"}])", "error: "},
        {R"([{"id":"1"}])", "error: "},
        {R"([{"id":"1","type":{"finish":null}}])", R"([{"id":"1","type":"finish"}])"},
        {R"([{"id":"1","type":{"finish":1}}])", "error: "},
        {R"([{"id":"1","type":"plan_item","plan_item":null}])", R"([{"id":"1","type":"plan_item"}])"},
        {R"([{"id":"1","type":"plan_item","content":"done"}])", R"([{"id":"1","type":"plan_item","content":"done"}])"},
        {R"([{"id":"1","type":"summary","summary":{}}])", "error: "},
        {R"([{"id":"1","type":"summary","summary":{"content":null}}])",
         R"([{"id":"1","type":"summary","summary":{"content":null}}])"},
        {R"([{"id":"1","type":"summary","summary":{"content":[1,"a"]}}])",
         R"([{"id":"1","type":"summary","summary":{"content":[1,"a"]}}])"},
        // A plan item needs its thought, even an empty one; the tool call's flags default to false.
        {R"([{"id":"1","type":"plan_item","plan_item":{"id":"p","reasoning_content":"r","tool_call_info":)" + toolcall +
             "}}]",
         "error: "},
        {R"([{"id":"1","type":"plan_item","plan_item":{"id":"p","thought":"","reasoning_content":"r","confirm_info":null,"tool_call_info":)" +
             toolcall + "}}]",
         R"([{"id":"1","type":"plan_item","plan_item":{"id":"p","agent_id":null,"agent_display_name":null,"agent_run_id":null,"sub_agent_call_description":null,"render_mode":null,"agent_status":null,"thought":"","plan_type":null,"reasoning_content":"r","tool_call_info":)" +
             toolcall_out + R"(,"hide":null}}])"},
        // Queue, usage and filter notices.
        {R"([{"id":"1","type":"queuing","event":{"queue_id":"q","message":"m"}}])", "error: "},
        {R"([{"id":"1","type":"queuing","event":{"queue_id":"q","message":"m","position":0,"queue_status":{"end":null}}}])",
         R"([{"id":"1","type":"queuing","event":{"queue_id":"q","message":"m","position":0,"contact_type":null,"notify_event":null,"queue_type":null,"queue_status":"end","is_async":null}}])"},
        {R"([{"id":"1","type":"queuing","event":{"queue_id":"q","message":"m","position":0,"queue_status":"Begin"}}])",
         "error: "},
        {R"([{"id":"1","type":"fee_usage","fee_usage":{"contact_type":1}}])",
         R"([{"id":"1","type":"fee_usage","fee_usage":{"contact_type":1,"remaining_usage":null,"remaining_usage_str":null,"upgrade_fee":null,"usage_type":null,"type":null,"already_usage":null}}])"},
        {R"([{"id":"1","type":"notify_usage","notify_usage":{"notify_type":7,"usage_type":1}}])",
         "error: invalid value: 7, expected one of: 1, 2, 3, 4, 5, 6"},
        {R"([{"id":"1","type":"notify_usage","notify_usage":{"notify_type":0,"usage_type":1}}])",
         "error: invalid value: 0, expected one of: 1, 2, 3, 4, 5, 6"},
        {R"([{"id":"1","type":"notify_usage","notify_usage":{"notify_type":"1","usage_type":1}}])", "error: "},
        {R"([{"id":"1","type":"notify_usage","notify_usage":{"notify_type":6,"usage_type":1,"remain_usage":"12","button":[]}}])",
         R"([{"id":"1","type":"notify_usage","notify_usage":{"notify_type":6,"usage_type":1,"remain_usage":"12","msg":null,"button":[]}}])"},
        {R"([{"id":"1","type":"token_usage","token_usage":{"prompt_tokens":-1,"completion_tokens":1,"total_tokens":1}}])",
         "error: "},
        {R"([{"id":"1","type":"token_usage","token_usage":{"prompt_tokens":1,"completion_tokens":1}}])", "error: "},
        {R"([{"id":"1","type":"content_filter_warning","content_filter_warning":{"hit_rule_id":"r","hit_rule_name":"n","action_type":3,"execute_point":1}}])",
         "error: Invalid action_type: 3"},
        {R"([{"id":"1","type":"agent_call","agent_call":{"agent_display_name":"a","agent_run_id":"r"}}])", "error: "},
        // One bad entry fails the list even after a good one.
        {R"([{"id":"1","type":"finish"},{"id":"2","type":"nope"}])", "error: "},
        {R"([5])", "error: "},
    };
    for (const auto& c : cases) {
        const auto got = round_trip(c.in);
        // The start of want chooses the check. A bare "error: " accepts whatever message follows,
        // while "error: Invalid action_type: 3" pins its beginning too. A list that was read
        // starts with "[", so it cannot match by accident.
        if (c.want.starts_with("error: "))
            EXPECT_TRUE(got.starts_with(c.want)) << c.in << " -> " << got;
        else
            EXPECT_EQ(got, c.want) << c.in;
    }
}

TEST(MessageInfoRecords, NewEntriesCarryAFreshIdTheirTypeAndOnlyTheirPayload) {
    MessagePlanItem plan = plan_item();
    const MessageInfo made[] = {
        make_message_info(plan),
        make_message_info(RequestWaitInQueueEvent{}),
        make_message_info(FeeUsageEvent{}),
        make_message_info(NotifyUsageEvent{}),
        make_message_info(AgentCall{}),
        make_message_info(TokenUsage{}),
        make_message_info(LLMContentFilterWarningEvent{}),
    };
    // Row i describes made[i], so both arrays have to keep the same order. The payload key equals
    // the type's name except for queuing, whose payload is written under "event".
    const std::pair<MessageInfoType, const char*> want[] = {
        {MessageInfoType::plan_item, "plan_item"},   {MessageInfoType::queuing, "event"},
        {MessageInfoType::fee_usage, "fee_usage"},   {MessageInfoType::notify_usage, "notify_usage"},
        {MessageInfoType::agent_call, "agent_call"}, {MessageInfoType::token_usage, "token_usage"},
        {MessageInfoType::content_filter_warning, "content_filter_warning"},
    };
    std::set<std::string> ids;
    for (std::size_t i = 0; i < std::size(made); ++i) {
        EXPECT_EQ(made[i].message_type, want[i].first);
        const auto v = json::encode(made[i]).as_object();
        // The three members are the id, the type and one payload, so a second payload or a stray
        // null member fails here.
        ASSERT_EQ(v.size(), 3u) << want[i].second;
        EXPECT_TRUE(v.contains(want[i].second)) << want[i].second;
        // An id is 24 lowercase hex digits; the search below would stop at an uppercase one.
        ASSERT_EQ(made[i].id.size(), 24u);
        EXPECT_EQ(made[i].id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(made[i].id);
    }
    EXPECT_EQ(ids.size(), std::size(made));
    // Ids of one process share the per-process part and differ in the counter.
    const auto a = new_message_id();
    const auto b = new_message_id();
    // Characters 8 to 17 are the shared part and 18 to 23 the counter. The first eight are left
    // out of both comparisons.
    EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));
    EXPECT_NE(a.substr(18), b.substr(18));
}

}  // namespace
}  // namespace corvo::chat
