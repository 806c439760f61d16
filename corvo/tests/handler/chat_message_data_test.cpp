/*
 * Checks how a stored chat message, joined with the turn it belongs to, becomes the flat JSON
 * record of a message list, and that the different ways of writing such a list give the same
 * bytes. stored() and full_turn() build the inputs, to_chat_message_data() joins them into a
 * ChatMessageData, and json::encode() or field() exposes the result. The earlier tests pin the
 * keys, their order and the rules that pick each value. The later ones compare writers with each
 * other, and since some of these consume their input by move, the order of the calls matters
 * there.
 */
#include "domain/chat/chat_message_data.hpp"
#include "domain/chat/chat_message_data_page.hpp"

#include "corvo/base/json_text.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace corvo::chat {
namespace {

// An unset optional is written as null and not left out, so a reader finds the same keys either
// way. Of the 37 keys, 12 have a value here: the four set below and eight defaults, such as role
// "user" and created_at 0. Adding a member to the record changes both counts and the text below.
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
    // Comparing the text, and not the parsed value, also pins the order of the keys, which
    // equality of two JSON objects would ignore.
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
    // Content is free-form JSON: the test above stores a plain string in the same member, and here
    // an object goes through unchanged.
    m.content = boost::json::object{{"text", "x"}};
    m.error = protocol::new_status(2000000, "boom");
    m.shallow_memento_type = ShallowMementoType::vond_enabled;
    // An engaged but empty list is different from an unset one: it must come out as [], while the
    // unset member above came out as null.
    m.timing_events = std::vector<boost::json::value>{};
    m.agent_type = agent_v3::AgentType::builder_v3;
    m.agent_process_support = AgentProcessSupport::v3;
    // A notice of the unknown kind still takes its place in the list, reduced to its
    // notification_type.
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
    // v is a snapshot taken before this assignment, so the record has to be encoded again to see
    // the new list.
    m.timing_events = std::vector<boost::json::value>{boost::json::object{{"rs_01_chat_begin", 0}}};
    EXPECT_EQ(json::to_text(json::encode(m).at("timing_events")), R"([{"rs_01_chat_begin":0}])");
    EXPECT_EQ(json::to_text(v.at("agent_type")), R"("builder_v3")");
    EXPECT_EQ(json::to_text(v.at("agent_process_support")), R"("v3")");
    EXPECT_EQ(json::to_text(v.at("notifications")), R"([{"notification_type":"unknown"}])");
    EXPECT_EQ(json::to_text(v.at("search_reference_data")),
              R"({"references":[],"status":"InProgress","error_code":null,"error_msg":null})");
}

// boost::json::object keeps insertion order, so the paging members land behind the list only
// because write_messages() runs before they are added. Callers that want this layout must keep
// that order of calls.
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
    // The first key shows where the list went; looking it up by name would succeed wherever it
    // stood.
    EXPECT_EQ(reply.begin()->key(), "messages");
}


// Builds a message with fixed ids and numbers, so the expected texts can be written out by hand.
// The type stays chat whatever the content holds; a test that needs the two to agree has to set
// the type itself.
chat_message::ChatMessage stored(ChatMessageRole role, chat_message::ChatMessageContent content) {
    chat_message::ChatMessage m;
    m.session_id = "s1";
    m.message_id = "m1";
    m.reply_to_message_id = "u0";
    m.content = std::move(content);
    m.created_at = 1700000000;
    m.message_index = 3;
    m.revertible = false;
    m.role = role;
    m.message_type = ChatMessageType::chat;
    return m;
}

// A turn whose every field the conversion reads is set.
chat_turn::ChatTurnEntity full_turn() {
    chat_turn::ChatTurnEntity t;
    t.turn_id = "t1";
    t.status = chat_turn::ChatTurnStatus::canceled;
    // The built-in agent's id and type both carry a "_v3" ending here, and the record shows both
    // as "builder". Custom agents differ: their type is shortened but their id is kept, as a later
    // test checks.
    t.agent_id = "builder_v3";
    t.agent_name = "Builder";
    t.agent_avatar_id = "av";
    t.agent_type = agent_v3::AgentType::builder_v3;
    t.error = protocol::new_status(2000000, "boom");
    t.additional_context.smt = ShallowMementoType::enabled;
    t.is_worktree = true;
    auto& c = t.context;
    // One default reference is enough, as the conversion test only counts the entries.
    c.references = {context::ContextResolverReference{}};
    c.trace_id = "tr";
    c.fee_usage = FeeUsageEvent{};
    // Only one member is set in each fee event, a different one in each, so a mix-up of fee_usage
    // and max_fee_usage would show in the expected texts.
    c.fee_usage->contact_type = 2;
    c.max_fee_usage = FeeUsageEvent{};
    c.max_fee_usage->upgrade_fee = 9;
    // The numbers are prompt 10, completion 20 and total 30 for the last turn, then the running
    // totals 12345 and 5. The record shows the running totals in thousands as strings, "12.34" and
    // "0.005", so small values keep more decimals than large ones.
    c.token_usage = chat_turn::TokenUsageEvent{"u", 10, 20, 30, {}, {}, {}, 12345, 5};
    c.notifications = std::vector<NotificationPayload>{};
    // Engaged but empty, so the answer's record must show [] where a message without turn data
    // shows null.
    c.render_context.document_contexts = {context::ExternalDocument{"Doc", "https://d", "", {}}};
    // The search data and documents of the render context are the second choice. They reach the
    // record here because the context's own members of the same kind are left unset.
    c.render_context.search_reference_data =
        web_search::SearchReferenceData{{}, web_search::SearchReferenceStatus::InProgress, {}, {}};
    auto& p = c.persist_user_message_context;
    p.ruvo_env_name = "env";
    p.is_append_msg = true;
    p.model_info.config_name = "cfg";
    // The record's max_tokens is the sum of these two limits, 1000 + 24 = 1024, and not either of
    // them alone.
    p.model_info.prompt_max_tokens = 1000;
    p.model_info.max_tokens = 24;
    // The smart selection comes out as a small object made of the config name above and the
    // strategy, with automatic written as "auto".
    p.model_info.persist_meta = model::PersistCustomModelMeta{model::ModelSmartSelection{}};
    p.model_info.persist_meta->smart_selection->strategy = model::SmartSelectionStrategy::automatic;
    return t;
}

// Encodes the whole record to read one member as JSON text, so a string comes back with its quotes
// and an absent value as "null". A key that is not in the record makes at() throw, which fails the
// test instead of passing unnoticed.
std::string field(const ChatMessageData& d, std::string_view key) { return json::to_text(json::encode(d).at(key)); }

// Three records cover the rule. The answer has a turn and takes its fields; the user message has
// the same turn but must not show them; the lone answer has no turn to take them from. The last
// two therefore share one expected column, and the members where they differ are checked after the
// table.
TEST(ToChatMessageData, FillsEachFieldFromTheTurnOnlyForMessagesOtherThanTheUsers) {
    const auto text = chat_message::ChatContent{"hi", std::nullopt};
    const auto answer = to_chat_message_data(stored(ChatMessageRole::assistant, text), full_turn(), AgentProcessSupport::v3);
    const auto user = to_chat_message_data(stored(ChatMessageRole::user, text), full_turn(), AgentProcessSupport::v3);
    const auto lone = to_chat_message_data(stored(ChatMessageRole::assistant, text), std::nullopt, AgentProcessSupport::v2);
    struct Row {
        const char* key;
        std::string with_turn;
        std::string fallback;  // user message with a turn, and assistant without one alike
    } rows[] = {
        {"session_id", R"("s1")", R"("s1")"},
        {"message_id", R"("m1")", R"("m1")"},
        {"turn_id", R"("t1")", "null"},
        {"status", R"("canceled")", "null"},
        {"message_type", R"("chat")", R"("chat")"},
        {"message_index", "3", "3"},
        {"content", R"({"content":"hi","reasoning_content":null})", R"({"content":"hi","reasoning_content":null})"},
        {"reply_to_message_id", R"("u0")", R"("u0")"},
        {"error", R"({"code":2000000,"message":"boom","data":null})", "null"},
        {"revertible", "false", "false"},
        {"context_metadata", "null", "null"},
        {"search_reference_data", R"({"references":[],"status":"InProgress","error_code":null,"error_msg":null})",
         "null"},
        {"doc_references", R"({"documents":[{"type":"http","title":"Doc","link":"https://d","favicon":"","snippet":""}]})",
         "null"},
        {"agent_type", R"("builder")", R"("builder")"},
        {"agent_id", R"("builder")", "null"},
        {"agent_is_built_in", "true", "true"},
        {"agent_name", R"("Builder")", "null"},
        {"agent_avatar_id", R"("av")", "null"},
        {"env_name", R"("env")", "null"},
        {"trace_id", R"("tr")", "null"},
        {"created_at", "1700000000", "1700000000"},
        {"fee_usage", R"({"contact_type":2,"remaining_usage":null,"remaining_usage_str":null,"upgrade_fee":null,)"
                      R"("usage_type":null,"type":null,"already_usage":null})",
         "null"},
        {"max_fee_usage", R"({"contact_type":0,"remaining_usage":null,"remaining_usage_str":null,"upgrade_fee":9,)"
                          R"("usage_type":null,"type":null,"already_usage":null})",
         "null"},
        {"notifications", "[]", "null"},
        {"model_smart_selection_meta", R"({"config_name":"cfg","mode":"auto"})", "null"},
        {"from_append_msg", "true", "null"},
        {"shallow_memento_type", R"("enabled")", "null"},
        {"timing_events", "null", "null"},
        {"request_client", "null", "null"},
        {"chat_process_version", R"("v2")", R"("v2")"},
        {"token_usage",
         R"({"input":"12.34","output":"0.005","last_turn_total_tokens":30,"max_tokens":1024,"completion_tokens":20,)"
         R"("prompt_tokens":10,"reasoning_tokens":null,"total_tokens":30,"cache_creation_input_tokens":null,)"
         R"("cache_read_input_tokens":null,"prompt_tokens_total":12345,"completion_tokens_total":5})",
         "null"},
        {"pylox_abtest", "null", "null"},
    };
    // The key is streamed into each check because the three checks are shared by the whole table,
    // and a failure would otherwise not say which member is wrong.
    for (const auto& r : rows) {
        EXPECT_EQ(field(answer, r.key), r.with_turn) << r.key;
        EXPECT_EQ(field(user, r.key), r.fallback) << r.key;
        EXPECT_EQ(field(lone, r.key), r.fallback) << r.key;
    }
    // References are checked by count, apart from the table, so the test does not depend on how a
    // default reference is spelled out in JSON.
    EXPECT_EQ(json::encode(answer).at("references").as_array().size(), 1u);
    EXPECT_EQ(field(user, "references"), "null");
    EXPECT_EQ(field(answer, "role"), R"("assistant")");
    EXPECT_EQ(field(user, "role"), R"("user")");
    EXPECT_EQ(field(answer, "agent_process_support"), R"("v3")");
    EXPECT_EQ(field(lone, "agent_process_support"), R"("v2")");
    // The worktree flag is the turn's whenever there is one.
    EXPECT_EQ(field(answer, "is_worktree"), "true");
    // This is the one turn value a user message does keep, so the worktree flag cannot be handled
    // in the same branch as the other turn fields.
    EXPECT_EQ(field(user, "is_worktree"), "true");
    EXPECT_EQ(field(lone, "is_worktree"), "null");
    // The turn's persisted context stands in for a missing user context, the user's message excepted.
    EXPECT_EQ(json::encode(answer).at("user_message_context").at("ruvo_env_name"), "env");
    // The user message has neither a context of its own nor the right to borrow the turn's,
    // although the turn holds one.
    EXPECT_EQ(field(user, "user_message_context"), "null");
}

// A page written by moving the records' JSON members out is the page written from copies, byte
// for byte: answers with their turn's context, users without, text with escapes, no context.
TEST(ToChatMessageData, AMovedPageWritesTheBytesOfACopiedOne) {
    // Even entries are user messages and odd ones answers. Entry 5 is the only one without a turn,
    // which makes it an answer with no context to fall back on.
    std::vector<ChatMessageData> page;
    for (int i = 0; i < 6; ++i) {
        const auto text = chat_message::ChatContent{"line \"" + std::to_string(i) + "\"\n\u00e9", std::nullopt};
        const auto role = i % 2 ? ChatMessageRole::assistant : ChatMessageRole::user;
        auto turn = i == 5 ? std::nullopt : std::optional<chat_turn::ChatTurnEntity>(full_turn());
        page.push_back(to_chat_message_data(stored(role, text), std::move(turn), AgentProcessSupport::v3));
    }
    // This puts a JSON null inside an engaged optional, a third state beside a real context and an
    // unset one. Moving must write it just as copying does.
    page[2].user_message_context = boost::json::value(nullptr);
    // These two checks guard the setup: if entry 1 lost its context or entry 5 gained one, the
    // comparison below could still succeed without covering both cases.
    ASSERT_TRUE(page[1].user_message_context);
    ASSERT_FALSE(page[5].user_message_context);
    boost::json::object copied, moved;
    // The cast to const picks the writer that leaves the page intact. It has to run first, because
    // the second call may empty the records and page must not be read after it.
    write_messages(copied, static_cast<const std::vector<ChatMessageData>&>(page));
    write_messages(moved, std::move(page));
    EXPECT_EQ(json::to_text(moved), json::to_text(copied));
}

TEST(ToChatMessageData, KeepsTheMessagesOwnContextAndTheAgentKindsOfCustomAgents) {
    auto message = stored(ChatMessageRole::assistant, chat_message::ChatContent{"x", "why"});
    // The message brings its own context while the turn also has a persisted one, so the check
    // below shows which of them wins.
    message.user_message_context = boost::json::object{{"own", 1}};
    auto turn = full_turn();
    turn.agent_type = agent_v3::AgentType::custom_v3;
    turn.agent_id = "custom_v3";
    turn.context.search_reference_data =
        web_search::SearchReferenceData{{}, web_search::SearchReferenceStatus::Completed, {}, {}};
    turn.context.document_contexts = std::vector<context::ExternalDocument>{};
    // Removing just one of the two running totals must drop the whole usage object, even though
    // the counts for the last turn are still there.
    turn.context.token_usage->completion_tokens_total.reset();
    const auto d = to_chat_message_data(std::move(message), std::move(turn), AgentProcessSupport::v3);
    EXPECT_EQ(field(d, "user_message_context"), R"({"own":1})");
    EXPECT_EQ(field(d, "agent_type"), R"("custom")");
    EXPECT_EQ(field(d, "agent_id"), R"("custom_v3")");
    EXPECT_EQ(field(d, "agent_is_built_in"), "false");
    EXPECT_EQ(field(d, "content"), R"({"content":"x","reasoning_content":"why"})");
    // The context's own search data and documents win over the render context's, even when empty.
    EXPECT_EQ(json::encode(d).at("search_reference_data").at("status"), "Completed");
    EXPECT_EQ(field(d, "doc_references"), R"({"documents":[]})");
    // Without both totals there is no usage to show.
    EXPECT_EQ(field(d, "token_usage"), "null");
}

// The limit is the sum of two optional 32-bit numbers. Plain int32 addition would overflow for
// 2147483647 + 1, so the sum has to be formed in a wider type or checked, then held to the range.
// A missing operand gives no limit at all and does not count as zero.
TEST(ToChatMessageData, TheTokenLimitSaturatesInsteadOfWrapping) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    // The lower end is held as well: min + -1 stays at min. Max + min needs no clamping and gives
    // exactly -1, which shows that clamping applies to the sum and not to the operands.
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        std::optional<std::int32_t> prompt, answer, want;
    } cases[] = {
        {1000, 24, 1024},
        {max, 1, max},
        {max, max, max},
        {min, -1, min},
        {max, min, -1},
        {std::nullopt, 5, std::nullopt},
        {5, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(model_token_limit(c.prompt, c.answer), c.want);

    // The same rule is followed through the full conversion: max + 200000 must reach token_usage
    // as 2147483647, which shows that the record is filled with the saturated sum.
    auto turn = full_turn();
    turn.context.persist_user_message_context.model_info.prompt_max_tokens = max;
    turn.context.persist_user_message_context.model_info.max_tokens = 200000;
    const auto d = to_chat_message_data(stored(ChatMessageRole::assistant, chat_message::ChatContent{}), std::move(turn),
                                        AgentProcessSupport::v3);
    EXPECT_EQ(json::encode(d).at("token_usage").at("max_tokens"), max);
}

// A list of parts becomes an array of objects in the same order, each tagged with a type and with
// its payload under a key that depends on that type. The text keeps text_content and the image
// keeps image_id.
TEST(ToChatMessageData, PartListsBecomeTypedObjects) {
    chat_message::GeneralContent parts{{TextPart{"look"}, ImagePart{"img1"}}};
    const auto d = to_chat_message_data(stored(ChatMessageRole::user, parts), std::nullopt, AgentProcessSupport::v3);
    EXPECT_EQ(field(d, "content"), R"([{"type":"text","text_content":"look"},{"type":"image","image_id":"img1"}])");
    // The list overload must accept an empty page and give back an empty list.
    EXPECT_TRUE(to_chat_message_data(std::vector<ChatMessageWithTurn>{}, AgentProcessSupport::v3).empty());
}

TEST(ToChatMessageData, TaskContentSlimsOnlyThePlanItemsOfItsMessages) {
    // Builds an encoded plan item whose tool result holds a "data" member next to a small one. The
    // tool's name matters to the caller, as the result is slimmed here for "view_files".
    auto plan_item = [](std::string tool) {
        MessageInfo info;
        info.id = "p";
        info.message_type = MessageInfoType::plan_item;
        MessagePlanItem item;
        item.tool_call_info.name = std::move(tool);
        item.tool_call_info.result = boost::json::object{{"data", "10 KB of file"}, {"ok", true}};
        info.plan_item = std::move(item);
        return json::encode(info);
    };
    // A message of another kind sits beside the plan item, to show that slimming passes over it
    // and leaves it equal to its input.
    MessageInfo summary;
    summary.message_type = MessageInfoType::summary;
    summary.summary = MessageSummary{};
    const boost::json::value summary_json = json::encode(summary);

    // Members before and after "messages" reveal a change of place: erasing the list and adding it
    // again would put it last in a boost::json::object.
    boost::json::object task{{"before", 1}, {"messages", boost::json::array{plan_item("view_files"), summary_json}},
                             {"after", 2}};
    const auto slimmed = slim_task_content(task);
    const auto& messages = slimmed.at("messages").as_array();
    EXPECT_FALSE(messages[0].at("plan_item").at("tool_call_info").at("result").as_object().contains("data"));
    EXPECT_EQ(messages[1], summary_json);
    // The other members keep their place.
    std::vector<std::string> keys;
    for (const auto& kv : slimmed.as_object()) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"before", "messages", "after"}));

    // Values without a list of messages have nothing to slim and must come back equal: no such
    // member, a member of the wrong type, and a top level that is not an object.
    const boost::json::value untouched[] = {
        boost::json::object{{"no_messages", 1}},
        boost::json::object{{"messages", "not a list"}},
        boost::json::array{1, 2},
    };
    for (const auto& v : untouched) EXPECT_EQ(slim_task_content(v), v) << json::to_text(v);

    // The conversion slims by itself, so it gets the raw task. The record's content is the task
    // object alone; the two strings around it in TaskContent do not appear there.
    const auto d = to_chat_message_data(
        stored(ChatMessageRole::assistant, chat_message::TaskContent{"task", task, "sum"}), std::nullopt,
        AgentProcessSupport::v3);
    EXPECT_EQ(json::encode(d).at("content"), slimmed);
}

// The page written straight to text is the text of the page written as a value, byte for byte:
// every content kind, with and without a turn, user messages with a turn, own contexts, escapes,
// numbers of every sign and size, notices and timing events.
TEST(ToChatMessageData, APageWrittenStraightToTextIsTheTextOfItsValue) {
    // The id holds a quote and the tool result is long, so the nested task takes both escaping and
    // slimming on its way to the text.
    MessageInfo item;
    item.id = "p\"1";
    item.message_type = MessageInfoType::plan_item;
    MessagePlanItem plan;
    plan.tool_call_info.name = "view_files";
    plan.tool_call_info.params = boost::json::object{{"file_path", "src/a.cpp"}};
    plan.tool_call_info.result = boost::json::object{{"data", std::string(300, 'x')}, {"status", "success"}};
    item.plan_item = std::move(plan);
    const boost::json::object task{{"task_id", "t"}, {"messages", boost::json::array{json::encode(item)}}};
    // The second text mixes the characters JSON must escape with non-ASCII ones of two, three and
    // four UTF-8 bytes. The last entry is a task that is a bare array, which slimming leaves
    // alone, with numbers from -2 to 1e300.
    const chat_message::ChatMessageContent contents[] = {
        chat_message::ChatContent{"plain", std::nullopt},
        chat_message::ChatContent{"quote \" back \\ nl \n tab \t ctl \x01 \u00e9\u2028\U0001F600", "why"},
        chat_message::GeneralContent{{TextPart{"look"}, ImagePart{"img1"}}},
        chat_message::GeneralContent{},
        chat_message::TaskContent{"task", task, "sum"},
        chat_message::TaskContent{"task", boost::json::array{1, -2, 3.5, 1e300}, ""},
    };
    std::vector<ChatMessageData> page;
    int n = 0;
    // Six contents, two roles and a turn or none give 24 records. The remainders of n spread the
    // other variations over them without a full cross product.
    for (const auto& content : contents) {
        for (auto role : {ChatMessageRole::user, ChatMessageRole::assistant}) {
            for (int turned = 0; turned < 2; ++turned) {
                auto message = stored(role, content);
                message.message_id = "m" + std::to_string(n);
                // Every third entry gets a negative time and every fourth the largest 32-bit
                // index, so the sign and the full unsigned range go through the number writer.
                message.created_at = n % 3 == 0 ? -1 : std::int64_t{1700000000123} + n;
                message.message_index = n % 4 == 0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(n);
                message.revertible = n % 2 == 0;
                if (n % 5 == 0) message.user_message_context = boost::json::object{{"own", n}, {"f", 0.1}};
                std::optional<chat_turn::ChatTurnEntity> turn;
                if (turned) {
                    turn = full_turn();
                    // Replaces the empty list from full_turn(), so the direct writer also has to
                    // print a notice.
                    turn->context.notifications = std::vector<NotificationPayload>{chat_turn::UnknownNotice{}};
                    if (n % 3 == 0) turn->context.token_usage.reset();
                }
                // Since n grows with turned, odd entries are the ones with a turn. Those use v3,
                // and the entries without a turn use v2.
                auto d = to_chat_message_data(std::move(message), std::move(turn),
                                              n % 2 ? AgentProcessSupport::v3 : AgentProcessSupport::v2);
                // Set on the finished record, because the conversion leaves timing_events unset
                // even for a full turn.
                if (n % 4 == 1) d.timing_events = std::vector<boost::json::value>{boost::json::object{{"rs", 12}}};
                if (n % 6 == 2) d.pylox_abtest = "";
                page.push_back(std::move(d));
                ++n;
            }
        }
    }
    boost::json::object reply;
    // The reference goes through a JSON value and must leave page intact for the direct writer
    // below.
    write_messages(reply, static_cast<const std::vector<ChatMessageData>&>(page));
    std::string text;
    append_messages_text(text, page);
    EXPECT_EQ(text, json::to_text(reply.at("messages")));
    std::string none;
    // An empty page still has to produce a complete array, and nothing else.
    append_messages_text(none, {});
    EXPECT_EQ(none, "[]");
}

// Task content whose one message is a plan item with a long tool-call result.
boost::json::object task_with_a_plan_item() {
    // The 300-byte "data" is the part slimming takes out of a view_files result, so a writer that
    // skipped slimming would give a visibly different text.
    MessageInfo item;
    item.id = "p1";
    item.message_type = MessageInfoType::plan_item;
    MessagePlanItem plan;
    plan.tool_call_info.name = "view_files";
    plan.tool_call_info.result = boost::json::object{{"data", std::string(300, 'x')}, {"status", "success"}};
    item.plan_item = std::move(plan);
    return {{"task_id", "t"}, {"messages", boost::json::array{json::encode(item)}}};
}

// Entries written one by one as they convert give the text of their converted list: answers with
// and without their turn, users with a turn, a message's own context over the turn's, every kind
// of content (texts that look like the members around them included).
TEST(ToChatMessageData, EntriesWrittenOneByOneGiveTheTextOfTheirRecords) {
    const boost::json::object task = task_with_a_plan_item();
    // In the written record, content is directly followed by reply_to_message_id, so this text
    // looks like that boundary. It is used as a text part, a session id and a turn id, places
    // before, inside and around the real members, where it must stay plain data.
    const std::string tricky = R"(,"content":null,"reply_to_message_id":)";
    const chat_message::ChatMessageContent contents[] = {
        chat_message::ChatContent{"quote \" back \\ nl \n \x01 \u00e9", "why"},
        chat_message::GeneralContent{{TextPart{"look"}, ImagePart{"img1"}, TextPart{tricky}}},
        chat_message::GeneralContent{},
        chat_message::TaskContent{"task", task, "sum"},
        chat_message::TaskContent{"task", boost::json::array{1, -2, 3.5}, ""},
    };
    std::vector<ChatMessageWithTurn> entries;
    for (int i = 0; i < 10; ++i) {
        const auto role = i % 2 ? ChatMessageRole::assistant : ChatMessageRole::user;
        // The first five entries walk through the content kinds and the rest carry short quoted
        // texts. The test on i also keeps the index within the five contents.
        auto message = stored(role, i < 5 ? contents[i]
                                          : chat_message::ChatContent{"text \"" + std::to_string(i) + "\"", std::nullopt});
        if (i == 7) message.session_id = tricky;
        message.message_id = "m" + std::to_string(i);
        if (i == 3) message.user_message_context = boost::json::object{{"own", i}};
        auto turn = i == 5 ? std::nullopt : std::optional<chat_turn::ChatTurnEntity>(full_turn());
        // Only entry 5 lacks a turn, so turn can be dereferenced here.
        if (i == 9) turn->turn_id = tricky;
        entries.push_back({std::move(message), std::move(turn)});
    }
    // The records must be made before the next call, which takes the entries by move.
    const auto records = to_chat_message_data(entries, AgentProcessSupport::v3);
    std::string written;
    append_messages_text(written, std::move(entries), AgentProcessSupport::v3);
    boost::json::object reply;
    write_messages(reply, records);
    EXPECT_EQ(written, json::to_text(reply.at("messages")));
    std::string none;
    append_messages_text(none, std::vector<ChatMessageWithTurn>{}, AgentProcessSupport::v2);
    EXPECT_EQ(none, "[]");
}

// A page written straight from its parts is the text of its entries written as the page's entries
// always were (each converted to its record): for every kind of page a session can hold.
TEST(PageMessagesText, IsTheTextOfThePagesEntries) {
    using chat_turn::ChatTurnStatus;
    using Parts = ChatMessagePageParts;
    // Marks a message without any turn in turn_of. It is not an index into turns and must be
    // tested for before turns is read.
    constexpr auto none = Parts::no_turn;
    const boost::json::object task = task_with_a_plan_item();
    // "messages" that are no list of message entries: left as they are, with an error line.
    const boost::json::object odd_task{{"messages", boost::json::array{1, "x"}}};
    // Unlike stored() alone, this derives the message type from the kind of content, so the two
    // agree as they would in a session.
    auto message = [](ChatMessageRole role, chat_message::ChatMessageContent content, std::string id) {
        auto m = stored(role, std::move(content));
        m.message_id = std::move(id);
        m.message_type = std::holds_alternative<chat_message::GeneralContent>(m.content) ? ChatMessageType::general
                         : std::holds_alternative<chat_message::TaskContent>(m.content) ? ChatMessageType::task
                                                                                         : ChatMessageType::chat;
        return m;
    };
    auto user = [&](std::string id, std::string text = "ask") {
        return message(ChatMessageRole::user, chat_message::GeneralContent{{TextPart{std::move(text)}}}, std::move(id));
    };
    auto reply = [&](std::string id, std::string text = "said") {
        return message(ChatMessageRole::assistant, chat_message::ChatContent{std::move(text), std::nullopt}, std::move(id));
    };
    // Starts from a full turn and lets the caller change it, so each case below states only what
    // sets it apart.
    auto turn_with = [](auto change) {
        auto t = full_turn();
        change(t);
        return std::optional<chat_turn::ChatTurnEntity>(std::move(t));
    };
    auto status = [&](ChatTurnStatus s) { return turn_with([s](chat_turn::ChatTurnEntity& t) { t.status = s; }); };
    auto own_context = [](chat_message::ChatMessage m) {
        m.user_message_context = boost::json::object{{"own", 1}, {"f", 0.5}, {"s", "q\"\n"}};
        return m;
    };

    // Mirrors the page's parts: turn_of has one entry for each message and holds an index into
    // turns or no_turn, so several messages can share a turn. sources has one entry for each turn
    // and names the turn whose context it shares.
    struct Case {
        const char* name;
        std::vector<chat_message::ChatMessage> messages;
        std::vector<std::optional<chat_turn::ChatTurnEntity>> turns;
        std::vector<std::size_t> turn_of;
        AgentProcessSupport support = AgentProcessSupport::v3;
        std::vector<std::size_t> sources = {};  // the turns' context sources; each its own when empty
    };
    std::vector<Case> cases;
    cases.push_back({"empty page", {}, {}, {}});
    cases.push_back({"a user and its answer share one turn", {user("u"), reply("a")}, {full_turn()}, {0, 0}});
    cases.push_back({"the v2 support", {user("u"), reply("a")}, {full_turn()}, {0, 0}, AgentProcessSupport::v2});
    cases.push_back({"no turns at all", {user("u"), reply("a"), user("u2")}, {}, {none, none, none}});
    // The user message points to turn 1, which no answer on this page uses, so the writer cannot
    // count on meeting an answer for each turn.
    cases.push_back({"a user whose answer is on another page", {reply("a0"), user("u")}, {full_turn(), full_turn()}, {0, 1}});
    // Here the index is valid but the slot is empty. This must read like no turn, although turn_of
    // does not say no_turn.
    cases.push_back({"a turn not found", {user("u"), reply("a")}, {std::nullopt}, {0, 0}});
    cases.push_back({"two answers of one turn", {user("u"), reply("a"), reply("b")}, {full_turn()}, {0, 0, 0}});
    {
        Case c{"each turn status", {}, {}, {}};
        for (auto s : {ChatTurnStatus::in_progress, ChatTurnStatus::completed, ChatTurnStatus::failed,
                       ChatTurnStatus::canceled, ChatTurnStatus::paused, ChatTurnStatus::queuing}) {
            // The size is read before the turn is added, so both messages get the index the new
            // turn is about to take. Over the six statuses turn_of becomes 0, 0, 1, 1 and so on up
            // to 5, 5.
            c.turn_of.push_back(c.turns.size());
            c.turn_of.push_back(c.turns.size());
            c.messages.push_back(user("u" + std::to_string(c.turns.size())));
            c.messages.push_back(reply("a" + std::to_string(c.turns.size())));
            c.turns.push_back(status(s));
        }
        cases.push_back(std::move(c));
    }
    {
        Case c{"each content kind, with and without a turn", {}, {}, {}};
        const chat_message::ChatMessageContent contents[] = {
            chat_message::ChatContent{"quote \" back \\ nl \n \x01 \u00e9\u2028", "why"},
            chat_message::ChatContent{"", std::nullopt},
            chat_message::GeneralContent{{TextPart{"look"}, ImagePart{"img1"}, TextPart{""}}},
            chat_message::GeneralContent{},
            chat_message::TaskContent{"task", task, "sum"},
            chat_message::TaskContent{"task", odd_task, ""},
            chat_message::TaskContent{"task", boost::json::array{1, -2, 3.5, 1e300}, ""},
        };
        int n = 0;
        for (const auto& content : contents)
            for (auto role : {ChatMessageRole::user, ChatMessageRole::assistant}) {
                c.messages.push_back(message(role, content, "m" + std::to_string(n)));
                // A turn is added for each message even when the message does not point to it, so
                // the index stays equal to n. Messages 2, 5, 8 and 11 have none, which leaves
                // unused turns in the list that must not shift the others.
                c.turn_of.push_back(n % 3 == 2 ? none : c.turns.size());
                c.turns.push_back(full_turn());
                ++n;
            }
        cases.push_back(std::move(c));
    }
    // The third answer has no context of its own and falls back to the turn's, so one shared turn
    // has to serve both outcomes.
    cases.push_back({"own contexts over the turn's", {own_context(user("u")), own_context(reply("a")), reply("b")},
                     {full_turn()}, {0, 0, 0}});
    cases.push_back({"turns with little set",
                     {reply("a"), reply("b"), user("u")},
                     {chat_turn::ChatTurnEntity{}, turn_with([](auto& t) {
                          // Empties the whole context but leaves the status and agent fields of
                          // the full turn, so absent context members appear beside present turn
                          // members.
                          t.context = {};
                          t.is_worktree = false;
                          t.agent_avatar_id.reset();
                          t.error.reset();
                      })},
                     {0, 1, 1}});
    cases.push_back({"custom agents, the context's own search data and documents",
                     {reply("a"), reply("b")},
                     {turn_with([](auto& t) {
                          t.agent_type = agent_v3::AgentType::custom_v3;
                          t.agent_id = "custom_v3";
                          t.context.search_reference_data =
                              web_search::SearchReferenceData{{}, web_search::SearchReferenceStatus::Completed, {}, {}};
                          t.context.document_contexts = std::vector<context::ExternalDocument>{};
                          t.context.token_usage->completion_tokens_total.reset();
                      }),
                      turn_with([](auto& t) {
                          // The type alone changes to the plain custom kind while the id remains
                          // the built-in one, so the two writers must agree on this mixed pair
                          // too.
                          t.agent_type = agent_v3::AgentType::custom;
                          t.context.notifications = std::vector<NotificationPayload>{chat_turn::UnknownNotice{}};
                          t.context.persist_user_message_context.model_info.persist_meta.reset();
                      })},
                     {0, 1}});
    cases.push_back({"the token limit saturates",
                     {reply("a"), reply("b")},
                     {turn_with([](auto& t) {
                          auto& model = t.context.persist_user_message_context.model_info;
                          model.prompt_max_tokens = std::numeric_limits<std::int32_t>::max();
                          model.max_tokens = 200000;
                      }),
                      turn_with([](auto& t) {
                          auto& model = t.context.persist_user_message_context.model_info;
                          // The second turn goes past the lower end: min + -1 has to stay at min,
                          // as max + 200000 stays at max in the first.
                          model.prompt_max_tokens = std::numeric_limits<std::int32_t>::min();
                          model.max_tokens = -1;
                      })},
                     {0, 1}});
    {
        // Gathers the awkward values in one message: a quoted id, a session id that looks like
        // record members, no reply target, a negative time and the largest index.
        auto odd = user("u \"1\"");
        odd.session_id = R"(,"content":null,"reply_to_message_id":)";
        odd.reply_to_message_id.reset();
        odd.revertible = true;
        odd.created_at = -1;
        odd.message_index = std::numeric_limits<std::uint32_t>::max();
        cases.push_back({"texts and numbers of every kind", {std::move(odd), reply("a")},
                         {turn_with([](auto& t) { t.turn_id = "t \"\\\n"; })}, {0, 0}});
    }

    {
        // Turns whose contexts were read from one stored text: their answers' context members
        // are written once and used again.
        auto other = turn_with([](auto& t) {
            t.context.trace_id = "other";
            t.context.token_usage.reset();
        });
        // Turns 0, 1 and 4 name turn 0 as their source, and turns 2 and 3 name turn 2. Sharing is
        // only right because the contexts within each group are equal. Answer c has its own
        // context while its turn shares one, so reused text must not bring back the turn's user
        // context.
        cases.push_back({"answers whose turns share contexts",
                         {reply("a"), user("u"), reply("b"), own_context(reply("c")), reply("d"), reply("e"), user("v")},
                         {full_turn(), full_turn(), other, other, full_turn()},
                         {0, 1, 1, 1, 2, 3, 4},
                         AgentProcessSupport::v3,
                         {0, 0, 2, 2, 0}});
    }

    for (auto& c : cases) {
        // A shorter turn_of would leave messages without an entry, so a badly built case stops the
        // test here.
        ASSERT_EQ(c.messages.size(), c.turn_of.size()) << c.name;
        std::vector<std::size_t> sources = c.sources;
        // Without given sources each turn is its own source, so for three turns the list is 0, 1,
        // 2 and nothing is shared.
        if (sources.empty())
            for (std::size_t t = 0; t < c.turns.size(); ++t) sources.push_back(t);
        // Written with the sources, without them, and as the page's entries always were.
        Parts parts{c.messages, c.turns, c.turn_of, "next", std::move(sources)};
        std::string written = "{";
        // The writer consumes its parts, so it gets a copy; the original is still needed to build
        // the page for the reference.
        append_page_messages_text(written, Parts(parts), c.support);
        std::string unshared = "{";
        // An empty source list must be accepted and give the same bytes, which makes sharing a
        // shortcut with no effect on the output.
        append_page_messages_text(unshared, Parts{c.messages, c.turns, c.turn_of, "next", {}}, c.support);
        ChatMessagePage page = to_message_page(std::move(parts));
        EXPECT_EQ(page.next_page_token, "next");
        // All three texts start with the same brace, which shows that the writers append to what
        // the string already holds.
        std::string old = "{";
        append_messages_text(old, std::move(page.messages), c.support);
        EXPECT_EQ(written, old) << c.name;
        EXPECT_EQ(unshared, old) << c.name;
    }
}

// Entries taken apart into parts and put back together again are the same entries.
TEST(PageMessagesText, EntriesMadeIntoPartsKeepTheirTurns) {
    // The one turn belongs to the middle message, so its position among the messages, 1, differs
    // from its index among the turns, 0. Only present turns take a slot, and a mix-up of the two
    // indices would show in turn_of.
    ChatMessagePage page;
    page.next_page_token = "7";
    page.messages.push_back({stored(ChatMessageRole::user, chat_message::ChatContent{}), std::nullopt});
    page.messages.push_back({stored(ChatMessageRole::assistant, chat_message::ChatContent{}), full_turn()});
    page.messages.push_back({stored(ChatMessageRole::assistant, chat_message::ChatContent{}), std::nullopt});
    // The page is passed without a move because its messages are written again below as the
    // reference.
    auto parts = to_message_page_parts(page);
    EXPECT_EQ(parts.turn_of, (std::vector<std::size_t>{ChatMessagePageParts::no_turn, 0, ChatMessagePageParts::no_turn}));
    EXPECT_EQ(parts.next_page_token, "7");
    std::string from_parts, from_entries;
    append_page_messages_text(from_parts, std::move(parts), AgentProcessSupport::v3);
    append_messages_text(from_entries, std::move(page.messages), AgentProcessSupport::v3);
    EXPECT_EQ(from_parts, from_entries);
}

}  // namespace
}  // namespace corvo::chat
