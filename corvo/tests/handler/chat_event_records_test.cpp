/*
 * Pins the exact JSON that chat events become on their way to a client. The tests fill a payload
 * record, turn it into a ServerSendChatEvent, encode it and compare the whole text or the ordered
 * key list, so a renamed, moved, dropped or added key fails. Unset fields matter as much as set
 * ones, because some are written as null and others are left out. The last test covers the helpers
 * that write message parts and read an optional session type.
 */
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/records/chat/chat_session_type.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::chat {
namespace {

// Callers may pass a bare payload such as ChatTurnTokenUsage; it converts to the event type at the
// call, so the result includes the "event" and "payload" wrapper.
std::string text(const ServerSendChatEvent& e) { return json::to_text(json::encode(e)); }

// A Boost.JSON object that has only been added to iterates in insertion order, so comparing this
// vector checks the order of the keys as well as their presence.
std::vector<std::string> keys_of(const boost::json::value& v) {
    std::vector<std::string> keys;
    for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
    return keys;
}

TEST(ChatEventRecords, EveryKindIsNamedAndWrapsItsPayload) {
    // Leaves confirm_info, render_mode and hide unset. The expected text has no key for the first
    // two but writes "hide":null, so unset fields are not all treated alike.
    ChatPlanItemEventPayload plan;
    plan.id = "p1";
    plan.task_id = "t1";
    plan.thought = "look";
    plan.tool_call_info = MessageToolcall{"c1", "Read", boost::json::object{{"path", "a"}}, nullptr, std::nullopt, false,
                                          false};
    // Copied only after the shared fields are filled, so the two plan_item cases differ in just
    // the three fields set below. Those make confirm_info and render_mode appear and turn hide
    // from null into false.
    ChatPlanItemEventPayload confirmed = plan;
    confirmed.confirm_info = MessageConfirmInfo{"unconfirmed", true, {}};
    confirmed.render_mode = "card";
    confirmed.hide = false;
    // Shared by both plan_item cases. The nullptr result and the nullopt meta are both written as
    // null, and the two flags are written even when false.
    const std::string toolcall =
        R"({"id":"c1","name":"Read","params":{"path":"a"},"result":null,"meta":null,"already_emitted_generating_event":false,"already_emitted_run_event":false})";
    // With model_name unset the key is missing from the output, while the unset enable_db_opt is
    // written as null; named_timing sets both to show the other form.
    ChatTimingEventsPayload timing;
    timing.data = boost::json::object{{"first_token", 12}};
    ChatTimingEventsPayload named_timing = timing;
    named_timing.model_name = "m";
    named_timing.enable_db_opt = true;

    // Each row pairs an event with its full text. The comparison is on characters and not on
    // parsed JSON, so a change in field order breaks a row even when the data is equal.
    struct Case {
        ServerSendChatEvent event;
        std::string want;
    } cases[] = {
        {ChatDoneEventPayload{ChatTurnStatus::completed}, R"({"event":"done","payload":{"status":"completed"}})"},
        {ChatDoneEventPayload{ChatTurnStatus::canceled}, R"({"event":"done","payload":{"status":"canceled"}})"},
        {GeneralChatStreamingData{std::nullopt, "hi"},
         R"({"event":"text_message","payload":{"reasoning_content":null,"content":"hi"}})"},
        {plan,
         R"({"event":"plan_item","payload":{"id":"p1","task_id":"t1","thought":"look","reasoning_content":"","tool_call_info":)" +
             toolcall +
             R"(,"agent_id":null,"agent_display_name":null,"agent_run_id":null,"sub_agent_call_description":null,"plan_type":null,"hide":null}})"},
        {confirmed,
         R"({"event":"plan_item","payload":{"id":"p1","task_id":"t1","thought":"look","reasoning_content":"","tool_call_info":)" +
             toolcall +
             R"(,"confirm_info":{"confirm_status":"unconfirmed","auto_confirm":true,"run_mode":null,"running_command_list":null,"block_level":null,"block_command_list":null,"run_mode_version":null,"sandbox_status":null,"sandbox_recovery_type":null,"sandbox_config_command":null,"hit_red_list":null,"hit_black_list":null,"now_run_mode":null},"agent_id":null,"agent_display_name":null,"agent_run_id":null,"sub_agent_call_description":null,"plan_type":null,"hide":false,"render_mode":"card"}})"},
        {timing, R"({"event":"timing_events","payload":{"data":{"first_token":12},"enable_db_opt":null}})"},
        {named_timing,
         R"({"event":"timing_events","payload":{"model_name":"m","data":{"first_token":12},"enable_db_opt":true}})"},
        {SessionTitleEventPayload{"s1", "Title"},
         R"({"event":"session_title_message","payload":{"session_id":"s1","session_title":"Title"}})"},
        {AgentCall{"Reviewer", "run-1", "checks"},
         R"({"event":"agent_call","payload":{"agent_display_name":"Reviewer","agent_run_id":"run-1","description":"checks"}})"},
        {NotificationPayload{chat_turn::UnknownNotice{}},
         R"({"event":"notification","payload":{"notification_type":"unknown"}})"},
        {NotificationPayload{chat_turn::QueueNotice{0, true, {}}},
         R"({"event":"notification","payload":{"notification_type":"queue","position":0,"is_fast_finish":true,"usage_type":0,"remain_usage":null,"button":[]}})"},
        {RequestWaitInQueueEvent{"q", "wait", 3, {}, {}, {}, QueueStatus::begin, {}},
         R"({"event":"queuing","payload":{"queue_id":"q","message":"wait","position":3,"contact_type":null,"notify_event":null,"queue_type":null,"queue_status":"begin","is_async":null}})"},
        {FeeUsageEvent{1, {}, {}, {}, {}, {}, {}},
         R"({"event":"fee_usage","payload":{"contact_type":1,"remaining_usage":null,"remaining_usage_str":null,"upgrade_fee":null,"usage_type":null,"type":null,"already_usage":null}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(text(c.event), c.want);

    // Only entries 0, 5 and 7 are read below, and the table above already shows the other names in
    // its "event" values. Inserting a name before one of those positions shifts what the checks
    // compare.
    const char* names[] = {"metadata",      "text_message", "plan_item",  "queuing",      "fee_usage", "token_usage",
                           "timing_events", "user_message", "session_title_message", "agent_call", "notification",
                           "done"};
    EXPECT_EQ(chat_event_name(ChatMetadataEventPayload{}), names[0]);
    EXPECT_EQ(chat_event_name(ChatTurnTokenUsage{}), names[5]);
    EXPECT_EQ(chat_event_name(UserMessageEventPayload{}), names[7]);
    // Default payloads are enough here, because the answer depends on the kind of event and not on
    // what it carries.
    EXPECT_TRUE(is_done_event(ChatDoneEventPayload{}));
    EXPECT_FALSE(is_done_event(GeneralChatStreamingData{}));
}

TEST(ChatEventRecords, MetadataAndUserMessageAlwaysWriteEveryKeyInOrder) {
    // Sets two fields only, so that the remaining keys show their defaults.
    ChatMetadataEventPayload meta;
    meta.message_id = "r1";
    // A negative time must come out as -5, which an unsigned conversion on the way would turn into
    // a huge number.
    meta.created_at = -5;
    const auto v = json::encode(ServerSendChatEvent{meta});
    // Refers into v, so v has to stay alive while payload is in use.
    const auto& payload = v.at("payload");
    // The vectors must match in length and position, so a new metadata field has to be added here
    // at the place where the encoder writes it.
    const std::vector<std::string> meta_keys = {
        "message_id",          "turn_id",          "session_id",         "message_type",
        "message_index",       "status",           "chat_process_version", "agent_process_support",
        "reply_to_message_id", "references",       "context_metadata",   "search_reference_data",
        "doc_references",      "agent_type",       "agent_id",           "agent_name",
        "agent_avatar_id",     "user_message_context", "trace_id",       "created_at",
        "fee_usage",           "max_fee_usage",    "model_smart_selection_meta", "shallow_memento_type",
        "request_client",      "pylox_abtest",     "agent_task_service_strategy", "is_worktree"};
    EXPECT_EQ(keys_of(payload), meta_keys);
    // Defaults come in two forms: the index and the enums are written as real values such as 0,
    // "in_progress" and "v2", while the unset optional fields checked further down stay present as
    // null.
    EXPECT_EQ(payload.at("message_index"), 0);
    EXPECT_EQ(payload.at("created_at"), -5);
    EXPECT_EQ(payload.at("status"), "in_progress");
    EXPECT_EQ(payload.at("message_type"), "task");
    EXPECT_EQ(payload.at("agent_process_support"), "v2");
    EXPECT_EQ(payload.at("agent_type"), "custom");
    EXPECT_TRUE(payload.at("references").is_null());
    EXPECT_TRUE(payload.at("fee_usage").is_null());
    EXPECT_TRUE(payload.at("is_worktree").is_null());
    EXPECT_EQ(payload.at("agent_task_service_strategy"), "local");
    meta.agent_task_service_strategy = AgentTaskServiceStrategy::cloud_agent;
    meta.model_smart_selection_meta = ModelSmartSelectionMeta{"c", ModelSmartSelectionMode::automatic};
    // Takes its own copy with auto, because the encoded value is a temporary and a reference into
    // it would dangle after this statement.
    const auto cloud = json::encode(ServerSendChatEvent{meta}).at("payload");
    EXPECT_EQ(cloud.at("agent_task_service_strategy"), "cloud_agent");
    // The enumerator automatic is written as "auto", so the wire name can't be derived from the
    // C++ name.
    EXPECT_EQ(json::to_text(cloud.at("model_smart_selection_meta")), R"({"config_name":"c","mode":"auto"})");

    UserMessageEventPayload user;
    user.session_id = "s";
    user.message_id = "u1";
    // The empty text part has to survive encoding; the check at the end expects two parts in this
    // order.
    user.content = {TextPart{""}, ImagePart{"img"}};
    const auto u = json::encode(ServerSendChatEvent{user});
    EXPECT_EQ(u.at("event"), "user_message");
    const auto& up = u.at("payload");
    // Shares many names with the metadata list but not the order: session_id comes first here, and
    // chat_process_version sits near the end. The two lists can't be merged.
    const std::vector<std::string> user_keys = {
        "session_id",     "message_id",  "turn_id",         "status",           "message_type",
        "message_index",  "content",     "user_message_context", "references",  "context_metadata",
        "search_reference_data", "doc_references", "agent_type", "agent_id",     "agent_name",
        "agent_avatar_id", "trace_id",   "created_at",      "shallow_memento_type", "request_client",
        "chat_process_version", "agent_process_support", "pylox_abtest"};
    EXPECT_EQ(keys_of(up), user_keys);
    // Unlike the metadata event, which defaults to "in_progress", a user message with no status
    // writes null.
    EXPECT_TRUE(up.at("status").is_null());
    EXPECT_EQ(json::to_text(up.at("content")),
              R"([{"type":"text","text_content":""},{"type":"image","image_id":"img"}])");
}

TEST(ChatEventRecords, TokenUsageEventWritesItsTwelveKeys) {
    // One field is set and the other eleven must still appear as null, which keeps the object the
    // same shape for each turn.
    ChatTurnTokenUsage usage;
    usage.total_tokens = 15;
    EXPECT_EQ(
        text(usage),
        R"({"event":"token_usage","payload":{"input":null,"output":null,"last_turn_total_tokens":null,"max_tokens":null,"completion_tokens":null,"prompt_tokens":null,"reasoning_tokens":null,"total_tokens":15,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"prompt_tokens_total":null,"completion_tokens_total":null}})");
}

TEST(ChatEventRecords, MessagePartsAndSessionTypes) {
    EXPECT_EQ(json::to_text(message_parts_to_json({})), "[]");
    EXPECT_EQ(json::to_text(message_parts_to_json({TextPart{""}, ImagePart{"i"}})),
              R"([{"type":"text","text_content":""},{"type":"image","image_id":"i"}])");

    // A session type may arrive as a plain string or as an object with one key whose value is
    // null. {"inline_chat":null} is accepted, {"inline_chat":1} is an error, and names are
    // case-sensitive.
    struct Case {
        const char* in;
        std::string want;  // the type's name, "none", or "error"
    } cases[] = {
        {"null", "none"},
        {R"("side_chat")", "side_chat"},
        {R"("Side_chat")", "error"},
        {R"({"inline_chat":null})", "inline_chat"},
        {R"({"inline_chat":1})", "error"},
        {"2", "error"},
        {R"("proactive_chat")", "proactive_chat"},
    };
    for (const auto& c : cases) {
        auto r = parse_optional_session_type(boost::json::parse(c.in));
        // The outer result must be tested before the inner optional, and both before the double
        // dereference: a failed parse gives "error", and a parsed null gives "none".
        std::string got = !r ? "error" : !*r ? "none" : json::to_text(json::encode(**r));
        // Encoding yields a quoted JSON string, so the quotes are cut off: the 11 characters of
        // "side_chat" with quotes become the 9 between them. "none" and "error" have no quotes and
        // pass unchanged.
        if (got.front() == '"') got = got.substr(1, got.size() - 2);
        EXPECT_EQ(got, c.want) << c.in;
    }
}

}  // namespace
}  // namespace corvo::chat
