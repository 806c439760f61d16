#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/chat_turn/chat_turn_row.hpp"

#include "corvo/base/json_codec.hpp"

#include "../dal/helpers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::chat_turn;

const std::string model_info =
    R"({"is_preset":false,"config_name":"c","config_source":1,"model_name":"m","use_remote_service":false,)"
    R"("encrypted_model_params":""})";

const std::string render_context =
    R"({"hash_files":[],"hash_codes":[],"workspace_contexts":[],"selected_code_snippets":[],"terminal_selections":[],)"
    R"("document_contexts":[]})";

std::string minimal_context(std::string extra = "") {
    return R"({"references":[],"render_context":)" + render_context +
           R"(,"render_variables":{},"persist_user_message_context":{"model_info":)" + model_info + "}" + extra + "}";
}

TEST(ChatTurnContextTest, WrittenFormKeepsKeyOrderAndLeavesOutTheLastTwo) {
    auto context = json::from_text<ChatTurnContext>(minimal_context());
    ASSERT_TRUE(context) << context.error().message;
    auto v = json::encode(*context).as_object();
    std::vector<std::string> keys;
    for (auto& kv : v) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"references", "render_context", "render_variables", "metadata", "locale",
                                              "rewritten_query", "persist_user_message_context", "trace_id",
                                              "fee_usage", "max_fee_usage", "token_usage", "notifications",
                                              "search_reference_data", "document_contexts"}));
    EXPECT_TRUE(v.at("locale").is_null());
    EXPECT_FALSE(v.at("persist_user_message_context").as_object().contains("is_append_msg"));

    context->is_user_canceled = false;
    auto written = json::encode(*context).as_object();
    EXPECT_EQ(std::prev(written.end())->key(), "is_user_canceled");
    EXPECT_EQ(std::prev(written.end())->value(), boost::json::value(false));
}

TEST(ChatTurnContextTest, ReadingRequiresItsDocumentsAndRejectsBadNestedValues) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {R"({"references":[],"render_context":)" + render_context + R"(,"render_variables":{}})",
         "missing field `persist_user_message_context`"},
        {R"({"references":[],"render_context":)" + render_context +
             R"(,"render_variables":{},"persist_user_message_context":{}})",
         "missing field `model_info`"},
        {R"({"references":[],"render_context":{},"render_variables":{},"persist_user_message_context":{"model_info":)" +
             model_info + "}}",
         "missing field `hash_files`"},
        {minimal_context(R"(,"document_contexts":[{"title":"t","url":"u","content":"c"}])"),
         "missing field `related_doc`"},
        {minimal_context(R"(,"document_contexts":[{"title":"t","url":"u","content":"c","related_doc":{}}])"), ""},
        {minimal_context(), ""},
        {minimal_context(R"(,"locale":null,"workspace_folders":["/a"])"), ""},
        {minimal_context(R"(,"locale":"en","locale":"fr")"), "duplicate field `locale`"},
        {minimal_context(R"(,"fee_usage":{"remaining_usage":1})"), "missing field `contact_type`"},
        {minimal_context(R"(,"notifications":[{"notification_type":"Queue"}])"), "unknown variant `Queue`"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<ChatTurnContext>(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.text << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
    auto asr = json::from_text<PersistUserMessageContext>(R"({"model_info":)" + model_info + R"(,"asr_times":256})");
    EXPECT_FALSE(asr);
}

TEST(ChatTurnContextTest, TheRenderContextAndDocumentsComeBackAsStored) {
    ChatTurnContext context;
    context.render_context.hash_folder_paths = std::vector<std::string>{"src"};
    context.render_context.selected_code_snippets = {context::CodeVariable{"a.cpp", 1, 2, "x", "selection"}};
    context.document_contexts = std::vector<context::ExternalDocument>{{"t", "u", "c", {}}};
    const std::string stored = json::to_json_text(context);
    auto back = json::from_text<ChatTurnContext>(stored);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->render_context, context.render_context);
    EXPECT_EQ(back->document_contexts, context.document_contexts);
    EXPECT_EQ(json::to_json_text(*back), stored);
}

TEST(ChatTurnAdditionalContextTest, WrittenFormsAndUnknownCoreMemoryText) {
    EXPECT_EQ(json::to_json_text(ChatTurnAdditionalContext{}),
              R"({"related_to_workspace":null,"refresh_project_memento":null})");
    ChatTurnAdditionalContext with_cmt;
    with_cmt.cmt = CoreMemoryType::enabled;
    EXPECT_EQ(json::to_json_text(with_cmt),
              R"({"related_to_workspace":null,"cmt":"enabled","refresh_project_memento":null})");
    EXPECT_FALSE(json::from_text<ChatTurnAdditionalContext>(R"({"cmt":"sometimes"})"));
    auto back = json::from_text<ChatTurnAdditionalContext>(json::to_json_text(with_cmt));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, with_cmt);
}

TEST(NotificationPayloadTest, DecodesTaggedObjects) {
    struct Case {
        std::string text;
        std::string error;      // empty: decodes
        std::string reencoded;  // empty: same as text
    };
    const std::vector<Case> cases = {
        {R"({"notification_type":"unknown"})", "", ""},
        {R"({"notification_type":"unknown","extra":1})", "", R"({"notification_type":"unknown"})"},
        {R"({"notification_type":"queue","position":3,"is_fast_finish":false})", "missing field `usage_type`", ""},
        {R"({"notification_type":"queue","position":3,"is_fast_finish":false,"usage_type":1,"button":[]})", "",
         R"({"notification_type":"queue","position":3,"is_fast_finish":false,"usage_type":1,"remain_usage":null,"button":[]})"},
        {R"({"position":1,"is_fast_finish":true,"usage_type":0,"button":[],"notification_type":"queue"})", "",
         R"({"notification_type":"queue","position":1,"is_fast_finish":true,"usage_type":0,"remain_usage":null,"button":[]})"},
        {R"({"notification_type":"queue","position":-1,"is_fast_finish":true,"usage_type":0,"button":[]})", "invalid", ""},
        {R"({"notification_type":"queue","position":4294967296,"is_fast_finish":true,"usage_type":0,"button":[]})",
         "invalid", ""},
        {R"({"notification_type":"commercial_remind","usage_type":2,"button":[{}]})", "",
         R"({"notification_type":"commercial_remind","usage_type":2,"remain_usage":null,"button":[{"action_type":null,"product_type":null}]})"},
        {R"({"notification_type":"paygo_usage","usage_type":2,"remain_usage":{"a":1},"button":[]})", "", ""},
        {R"({"notification_type":"max_mode_usage","already_usage":"3"})", "", ""},
        {R"({"notification_type":"Queue"})", "unknown variant `Queue`, expected one of", ""},
        {R"({"notification_type":"unknown","notification_type":"unknown"})", "duplicate field `notification_type`", ""},
        {R"({"usage_type":1})", "missing field `notification_type`", ""},
        {R"({"notification_type":"content_filter_warning","hit_rule_id":"r","hit_rule_name":"n","action_type":2,"execute_point":1})",
         "", ""},
        {R"({"notification_type":"content_filter_warning","hit_rule_id":"r","hit_rule_name":"n","action_type":3,"execute_point":1})",
         "Invalid action_type: 3", ""},
        {R"({"notification_type":"content_filter_warning","hit_rule_id":"r","hit_rule_name":"n","action_type":1,"execute_point":0})",
         "Invalid execute_point: 0", ""},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<NotificationPayload>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(json::to_json_text(*r), c.reencoded.empty() ? c.text : c.reencoded);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.text << ": " << r.error().message;
        }
    }
}

ChatTurnRow stored_row() {
    auto turn = ChatTurnEntity::make("s", "u", "r", std::nullopt, ChatTurnContext{}, agent_v3::AgentType::chat, {},
                                     std::nullopt, nullptr, false);
    return into_new_row(turn);
}

TEST(ChatTurnRowTest, NewTurnAndItsRow) {
    auto a = ChatTurnEntity::make("s", "u", "r", std::nullopt, {}, agent_v3::AgentType::chat, {}, std::nullopt,
                                  nullptr, true);
    auto b = ChatTurnEntity::make("s", "u", "r2", ChatTurnStatus::paused, {}, agent_v3::AgentType::chat, {},
                                  std::nullopt, nullptr, false);
    ASSERT_EQ(a.turn_id.size(), 24u);
    EXPECT_NE(a.turn_id, b.turn_id);
    EXPECT_EQ(a.turn_id.substr(8, 10), b.turn_id.substr(8, 10));  // the per-process bytes
    EXPECT_EQ(a.status, ChatTurnStatus::in_progress);
    EXPECT_EQ(b.status, ChatTurnStatus::paused);

    auto row = into_new_row(a);
    EXPECT_EQ(row.turn_status, "in_progress");
    EXPECT_EQ(row.agent_type, "chat");
    EXPECT_EQ(row.error_message, "");
    EXPECT_EQ(row.requirement_id, "");
    EXPECT_EQ(row.rewritten_user_message, "");
    EXPECT_EQ(row.agent_id, "");
    EXPECT_FALSE(row.agent_avatar_id);
    EXPECT_TRUE(row.is_worktree);
    EXPECT_EQ(row.created_at, row.updated_at);

    auto back = from_row(row);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->turn_id, a.turn_id);
    EXPECT_EQ(back->agent_type, agent_v3::AgentType::chat);
    EXPECT_FALSE(back->error);
}

TEST(ChatTurnRowTest, ReadingStoredRowsForgivesAllButTheStatus) {
    auto& log = dal_test::log_capture();
    struct Case {
        std::function<void(ChatTurnRow&)> change;
        std::string warning;  // logged when not empty
        std::string error;    // conversion fails when not empty
    };
    const std::vector<Case> cases = {
        {[](ChatTurnRow& r) { r.context = ""; }, "Invalid context: ", ""},
        {[](ChatTurnRow& r) {
             auto v = boost::json::parse(r.context);
             v.as_object()["render_context"].as_object().erase("document_contexts");
             r.context = boost::json::serialize(v);
         },
         "Invalid context: ", ""},
        {[](ChatTurnRow& r) { r.additional_context = R"({"cmt":"sometimes"})"; }, "Invalid additional context: ", ""},
        {[](ChatTurnRow& r) { r.error_message = "not json"; }, "Invalid error message: ", ""},
        {[](ChatTurnRow& r) { r.agent_type = "no_such_agent"; }, "", ""},
        {[](ChatTurnRow& r) { r.turn_status = "Completed"; }, "", "Invalid chat turn status: Completed"},
    };
    for (const auto& c : cases) {
        log.clear();
        auto row = stored_row();
        c.change(row);
        auto turn = from_row(row);
        if (!c.error.empty()) {
            ASSERT_FALSE(turn);
            EXPECT_EQ(turn.error(), c.error);
            continue;
        }
        ASSERT_TRUE(turn) << turn.error();
        EXPECT_EQ(turn->session_id, "s");
        EXPECT_FALSE(turn->error);
        if (!c.warning.empty()) {
            EXPECT_EQ(dal_test::count_lines(log.lines(), c.warning), 1u) << c.warning;
        }
        if (row.agent_type == "no_such_agent") {
            EXPECT_EQ(turn->agent_type, agent_v3::AgentType::builder);
        }
    }

    auto row = stored_row();
    row.error_message = R"({"message":"boom","extra":true})";
    auto turn = from_row(row);
    ASSERT_TRUE(turn && turn->error);
    EXPECT_EQ(turn->error->message, "boom");
    EXPECT_EQ(turn->error->code, 0);
    EXPECT_EQ(error_message_text(*turn->error), R"({"code":0,"message":"boom","data":null})");
}

// Rows converted with a memo give the turns rows converted one by one give: a repeated context is
// copied from the turn that read it, an unreadable one is read (and warned about) each time, and a
// row that fails after reading its context leaves nothing behind for a later row. The additional
// context and the agent type of a row are its own, whatever the rows before it held.
TEST(ChatTurnRowTest, MemoOfContextsGivesTheTurnsOfSingleRows) {
    auto& log = dal_test::log_capture();
    auto with_trace = [](const char* trace) {
        auto row = stored_row();
        auto v = boost::json::parse(row.context);
        v.as_object()["trace_id"] = trace;
        row.context = boost::json::serialize(v);
        return row;
    };
    auto bad_status = [](ChatTurnRow row) {
        row.turn_status = "Completed";
        return row;
    };
    auto with_additional = [](ChatTurnRow row, const char* additional, const char* agent_type) {
        row.additional_context = additional;
        row.agent_type = agent_type;
        return row;
    };
    auto unreadable = stored_row();
    unreadable.context = "{";
    const std::vector<ChatTurnRow> rows = {
        with_trace("a"), bad_status(with_trace("b")), with_trace("a"), with_trace("b"), with_trace("a"), unreadable,
        unreadable, with_trace("c"),
        with_additional(with_trace("a"), R"({"related_to_workspace":true,"refresh_project_memento":null})", "builder"),
        with_additional(with_trace("a"), R"({"related_to_workspace":true,"refresh_project_memento":null})", "builder"),
        with_additional(with_trace("a"), R"({"related_to_workspace":false,"refresh_project_memento":true})", "nope"),
        with_additional(with_trace("a"), "[", "nope"), with_additional(with_trace("a"), "[", "chat")};
    log.clear();
    ContextMemo memo;
    std::vector<std::optional<ChatTurnEntity>> placed(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto row = rows[i];
        auto expected = from_row(rows[i]);
        auto turn = from_row(std::move(row), memo);
        ASSERT_EQ(turn.has_value(), expected.has_value()) << i;
        if (!turn) continue;
        memo.placed(placed[i].emplace(std::move(*turn)));
        EXPECT_EQ(corvo::json::to_json_text(placed[i]->context), corvo::json::to_json_text(expected->context)) << i;
        EXPECT_EQ(placed[i]->additional_context, expected->additional_context) << i;
        EXPECT_EQ(placed[i]->agent_type, expected->agent_type) << i;
    }
    EXPECT_EQ(placed[3]->context.trace_id, "b");
    EXPECT_EQ(placed[9]->additional_context.related_to_workspace, true);
    EXPECT_EQ(placed[10]->additional_context.refresh_project_memento, true);
    EXPECT_EQ(placed[10]->agent_type, agent_v3::AgentType::builder);
    EXPECT_EQ(placed[12]->agent_type, agent_v3::AgentType::chat);
    // each unreadable context is warned about twice: once per row above, once by the plain reading
    EXPECT_EQ(dal_test::count_lines(log.lines(), "Invalid context: "), 4u);
    EXPECT_EQ(dal_test::count_lines(log.lines(), "Invalid additional context: "), 4u);
}

}  // namespace

namespace {

using namespace corvo;

std::vector<std::string> keys_of(const boost::json::value& v) {
    std::vector<std::string> out;
    for (auto& kv : v.as_object()) out.emplace_back(kv.key());
    return out;
}

TEST(CustomModelTest, WrittenFormHasEveryKeyAndLeavesOutOnlyTheEncryptedParams) {
    model::CustomModel m;
    m.config_name = "c";
    m.model_name = "m";
    auto written = json::encode(m);
    auto keys = keys_of(written);
    EXPECT_EQ(keys.size(), 26u);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "encrypted_model_params"), 0);
    EXPECT_TRUE(written.at("extra_config").is_null());
    EXPECT_TRUE(written.at("provider").is_null());
    EXPECT_EQ(written.at("config_source"), boost::json::value(1));

    m.encrypted_model_params = "e";
    m.raw_chat_function = model::RawChatFunction::vond_coder;
    m.ab_versions = std::vector<std::string>{};
    m.persist_meta = model::PersistCustomModelMeta{model::ModelSmartSelection{model::SmartSelectionStrategy::max, {}, {}}};
    written = json::encode(m);
    keys = keys_of(written);
    ASSERT_EQ(keys.size(), 27u);
    EXPECT_EQ(keys[12], "encrypted_model_params");
    EXPECT_EQ(keys[11], "toolcall_history_max_tokens");
    EXPECT_EQ(written.at("raw_chat_function"), boost::json::value(6));
    EXPECT_EQ(written.at("ab_versions"), boost::json::array());
    EXPECT_EQ(json::to_json_text(written.at("persist_meta")),
              R"({"smart_selection":{"strategy":"max","fallback_to_advance_model":null,"entitlement_id":null}})");
}

TEST(CustomModelTest, ReadingTakesDefaultsWireNamesAndNumericStrategies) {
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    };
    const std::string base = R"("is_preset":false,"config_name":"c","use_remote_service":false)";
    const std::vector<Case> cases = {
        {"{" + base + "}", ""},
        {"{" + base + R"(,"raw_chat_function":6})", ""},
        {"{" + base + R"(,"raw_chat_function":"vond_coder"})", ""},
        {"{" + base + R"(,"raw_chat_function":"VondCoder"})", "Invalid raw chat function: VondCoder"},
        {"{" + base + R"(,"raw_chat_function":16})", "invalid value"},
        {"{" + base + R"(,"persist_meta":{"smart_selection":{"strategy":2}}})", ""},
        {"{" + base + R"(,"persist_meta":{"smart_selection":{"strategy":"auto"}}})", ""},
        {"{" + base + R"(,"persist_meta":{"smart_selection":{"strategy":"Auto"}}})", "unknown variant `Auto`"},
        {"{" + base + R"(,"persist_meta":{"smart_selection":{"strategy":7}}})", "invalid value"},
        {"{" + base + R"(,"application_config":{"agent_types_that_ignore_queue_event":{"agent_types":["chat","builder"]}}})",
         ""},
        {"{" + base + R"(,"context_window_sizes":[-1]})", ""},
        {"{" + base + R"(,"encrypted_model_params":""})", ""},
        {"{" + base + R"(,"encrypted_model_params":null})", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<model::CustomModel>(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message;
            EXPECT_EQ(r->model_name, "");
            EXPECT_EQ(r->config_source.value, 1);
            EXPECT_EQ(r->encrypted_model_params, "");
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
    auto vond = json::from_text<model::CustomModel>("{" + base + R"(,"raw_chat_function":"vond_coder","persist_meta":{"smart_selection":{"strategy":2}}})");
    ASSERT_TRUE(vond);
    EXPECT_EQ(vond->raw_chat_function, model::RawChatFunction::vond_coder);
    EXPECT_EQ(vond->persist_meta->smart_selection->strategy, model::SmartSelectionStrategy::max);
}

TEST(CustomModelTest, SavedModelReadsBackEqualAndAnEmptyEncryptedParamsIsNotWritten) {
    const std::string base = R"("is_preset":false,"config_name":"c","use_remote_service":false)";
    auto empty = json::from_text<model::CustomModel>("{" + base + R"(,"encrypted_model_params":""})");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_FALSE(json::encode(*empty).as_object().contains("encrypted_model_params"));

    auto full = json::from_text<model::CustomModel>(
        "{" + base + R"(,"encrypted_model_params":"e","raw_chat_function":15,"config_source":3,"ak":"a",)"
                     R"("context_window_sizes":[8,16],"max_turn":9})");
    ASSERT_TRUE(full) << full.error().message;
    const auto written = json::encode(*full);
    EXPECT_EQ(written.at("raw_chat_function"), boost::json::value(15));
    auto back = json::from_value<model::CustomModel>(written);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(json::encode(*back), written);
    EXPECT_EQ(back->encrypted_model_params, "e");
    EXPECT_EQ(back->raw_chat_function, model::RawChatFunction::system_diagnosis);
}

}  // namespace
