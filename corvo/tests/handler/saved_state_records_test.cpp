// Saved state read back: the agent context of a stored task, the code context variables of a turn,
// and the value enumerations the stored records hold.
#include "domain/ckg/ckg_snippet_records.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/context/editor_records.hpp"
#include "domain/records/context/prompt_variable_records.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "framework/core/interrupt.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "domain/run_policy/auto_run_config.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::saved_state_test {

namespace bj = boost::json;
namespace {

// Every field of a stored agent context given a value.
constexpr std::string_view full_agent_context = R"({
  "user_info":{"name":"n","token":"t","region":"cn","is_internal":true,"user_id":"u","jwt_token_type":"j",
               "scope":"s","loginScope":"vpc","tenant_id":"te","enterprise_info":{"product_type":2}},
  "connect_session_id":"cs","language":"zh","project_id":"p","workspace_folder":"/w","workspace_folders":["/w","/x"],
  "chat_session_id":"c","agent_run_id":"r","ruvo_env_name":"e","app_version":"1.2","version_code":18446744073709551615,
  "plugin_channel":"stable","common_params":{"b":1,"a":[true]},"streamlined_common_params":{"z":null},
  "terminal_info":{"maxTerminalCount":3,"availableTerminals":[{"terminalId":1,"status":"idle","command":null,
                   "commandId":"ci","cwd":"/w","shellType":"bash"}],"defaultShellType":"zsh"},
  "custom_params":{"k":"v"},"workspace_id":"wi","device_id":"d","is_vond_mode":false,"git_repos":["/w/.git"],
  "security_rules":[{"rule_id":"9","tenant_id":"te","rule_name":"rn","rule_type":1,"scene_type":null,
                     "execution_points":[1,2],"action_type":null,"is_enabled":true,"rule_details":[]}],
  "agent_task_service_strategy":"cloud_agent","enable_decouple_model_extra_config":true,"is_evaluation":false,
  "kv_store":{"latest_available_terminals":"[1]","other":"x"},
  "evaluation_traffic_control":{"ab_force_vids":"1,2","ab_autotest_advanced_mode":4},
  "is_worktree":true,"original_workspace_folder":"/o","is_workspace_folder_changed":false,
  "runtime_environment_list":{"supportedEnvironments":[{"name":"node"}],
                              "activedEnvironments":[{"name":"node","version":"20","installPath":null,"binaries":null}]},
  "mention_context":{"hash_files":[{"file_path":"/w/a","scheme":null}],
                     "hash_symbols":[{"file_path":"/w/a","name":"f","symbol_kind":2,"start_line":1,"end_line":2,"scheme":null}]},
  "request_client_type":"web"})";

TEST(SavedAgentContext, EveryFieldReadsBackAsWritten) {
    auto read = json::from_text<chat::AgentContext>(full_agent_context);
    ASSERT_TRUE(read) << read.error().message;
    const std::string written = json::to_json_text(*read);
    auto parsed = json::parse_strict(written, 128);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(parsed->value.is_object());
    EXPECT_EQ(parsed->value.get_object().size(), 32u);
    for (const auto& kv : parsed->value.get_object()) EXPECT_FALSE(kv.value().is_null()) << kv.key();

    auto again = json::from_text<chat::AgentContext>(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(json::to_json_text(*again), written);
    EXPECT_EQ(again->version_code, 18446744073709551615u);
    EXPECT_EQ(again->request_client_type, chat::RequestClientType::web);
    EXPECT_EQ(again->mention_context->hash_symbols->at(0).symbol_kind, chat::MentionSymbolKind::Function);
    EXPECT_EQ(again->mention_context, read->mention_context);

    // One store per context: copies share it, a context read back has its own.
    chat::AgentContext copy = *again;
    EXPECT_EQ(copy.kv_store, again->kv_store);
    EXPECT_NE(again->kv_store, read->kv_store);
    EXPECT_EQ(again->kv_store->values.at("other"), "x");

    // Nothing but the two required keys: 28 nulls and an empty user.
    auto least = json::from_text<chat::AgentContext>(R"({"connect_session_id":"c","kv_store":{},"request_client_type":"ide"})");
    ASSERT_TRUE(least) << least.error().message;
    EXPECT_TRUE(least->kv_store && least->kv_store->values.empty());
    auto least_written = json::parse_strict(json::to_json_text(*least), 128);
    ASSERT_TRUE(least_written);
    std::size_t nulls = 0;
    for (const auto& kv : least_written->value.get_object()) nulls += kv.value().is_null();
    EXPECT_EQ(nulls, 28u);

    struct Bad {
        std::string input;
        std::string message;
    } bad[] = {
        {R"({"connect_session_id":"c","request_client_type":"ide"})", "missing field `kv_store`"},
        {R"({"connect_session_id":"c","kv_store":{}})", "missing field `request_client_type`"},
        {R"({"connect_session_id":"c","kv_store":{"k":1},"request_client_type":"ide"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"connect_session_id":"c","kv_store":{},"request_client_type":"IDE"})",
         "unknown variant `IDE`, expected one of `ide`, `lite`, `web`"},
        {R"({"connect_session_id":"c","kv_store":{},"request_client_type":"ide","agent_task_service_strategy":"Local"})",
         "unknown variant `Local`, expected `cloud_agent` or `local`"},
    };
    for (const auto& b : bad) {
        auto r = json::from_text<chat::AgentContext>(b.input);
        ASSERT_FALSE(r) << b.input;
        EXPECT_EQ(r.error().message, b.message);
    }
}

TEST(SavedCodeVariables, EveryKindReadsBackEqual) {
    context::MethodInfo info{"/a", "m", "c", -1, 2147483647, "body", "sig"};
    context::Variable v;
    v.code_chunk = context::CodeVariable{"/a", 1, 2, "x", "ckg"};
    v.text = context::TextVariable{"/t", -5, 0, "t", "text"};
    v.folder = context::FolderVariable{"tree", {{"/a", "c"}}, "/w", "folder"};
    v.file = context::FileVariable{"/f", "c", std::nullopt, "lint", "file", std::nullopt,
                                   std::vector<context::FileRule>{{"r", "*.ts", "body", std::nullopt, "d"}}};
    v.file_top_level = context::FileTopLevelVariable{"/f", "top", 0, 9, "p"};
    v.class_ = context::ClassVariable{"/c", "C", "", 1, 2, "class C", {{"int x;"}}, {info}, {}, "p"};
    v.class_top_level = context::ClassTopLevelVariable{"content", "/c", 3, 4, "p"};
    v.method = context::MethodVariable{"/m", "f", std::nullopt, "doc", 5, 6, "f()", std::vector{info}, std::nullopt,
                                       std::vector<context::MethodInfo>{}, "p"};
    v.embedding_chunk = context::EmbeddingVariable{"/e", 7, 8, "e", "embedding"};
    const std::string written = json::to_json_text(v);
    auto back = json::from_text<context::Variable>(written);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, v);
    auto from_value = json::from_value<context::Variable>(json::encode(v));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, v);

    auto ref = json::from_text<context::RefInfo>(R"({"file_path":"/a","name":"n","content":"c","start_line":-1,"end_line":2,"x":[1]})");
    ASSERT_TRUE(ref) << ref.error().message;
    auto ref_again = json::from_value<context::RefInfo>(json::encode(*ref));
    ASSERT_TRUE(ref_again);
    EXPECT_EQ(*ref_again, *ref);

    struct Bad {
        std::string input;
        std::string message;
    } bad[] = {
        {R"({"class":{"file_path":"/c","name":"C","comment":"","start_line":1,"end_line":2,"content":"",)"
         R"("methods":[],"test_functions":[],"provider":"p"}})",
         "missing field `members`"},
        {R"({"code_chunk":{"file_path":"/a","start_line":2147483648,"end_line":2,"content":"","provider":""}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"class_top_level":["content","/c",3,4]})",
         "invalid length 4, expected struct ClassTopLevelVariable with 5 elements"},
        {R"({"folder":{"folder_tree":"","useful_files":[[]],"file_path":"","provider":""}})",
         "invalid length 0, expected struct FileInfo with 2 elements"},
        {R"({"class":{"file_path":"/c","name":"C","comment":"","start_line":1,"end_line":2,"content":"",)"
         R"("members":[[]],"methods":[],"test_functions":[],"provider":"p"}})",
         "invalid length 0, expected struct Member with 1 element"},
        {R"([null,null,null,null,null,null,null,null])", "invalid length 8, expected struct Variable with 9 elements"},
        {R"({"method":"f"})", R"(invalid type: string "f", expected struct MethodVariable)"},
    };
    for (const auto& b : bad) {
        auto r = json::from_text<context::Variable>(b.input);
        ASSERT_FALSE(r) << b.input;
        EXPECT_EQ(r.error().message, b.message);
    }
    auto top = json::from_text<context::ClassTopLevelVariable>(R"(["content","/c",3,4,"p"])");
    ASSERT_TRUE(top);
    EXPECT_EQ(*top, (context::ClassTopLevelVariable{"content", "/c", 3, 4, "p"}));
}

template <class E>
void expect_spellings(std::initializer_list<const char*> spellings, const std::string& listed) {
    for (const char* s : spellings) {
        auto e = json::from_value<E>(bj::value(s));
        ASSERT_TRUE(e) << s;
        EXPECT_EQ(json::encode(*e), bj::value(s));
        auto as_map = json::from_value<E>(bj::object{{s, nullptr}});
        ASSERT_TRUE(as_map) << s;
        EXPECT_EQ(*as_map, *e);
    }
    auto unknown = json::from_value<E>(bj::value("Nope"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, "unknown variant `Nope`, expected " + listed);
}

TEST(SavedEnumerations, SpellingsInOrderAndTheFormsAccepted) {
    expect_spellings<chat::MessageInfoType>(
        {"plan_item", "proposal", "summary", "queuing", "fee_usage", "token_usage", "agent_call", "compressing",
         "finish", "notify_usage", "content_filter_warning", "unknown"},
        "one of `plan_item`, `proposal`, `summary`, `queuing`, `fee_usage`, `token_usage`, `agent_call`, "
        "`compressing`, `finish`, `notify_usage`, `content_filter_warning`, `unknown`");
    expect_spellings<chat::TodoStatus>({"pending", "in_progress", "completed"},
                                       "one of `pending`, `in_progress`, `completed`");
    expect_spellings<model::CumulativeCompactionStrategy>(
        {"compact_with_separate_model", "micro_compact_only", "compact_with_chat_model_and_chat_prompt",
         "compact_with_chat_model"},
        "one of `compact_with_separate_model`, `micro_compact_only`, `compact_with_chat_model_and_chat_prompt`, "
        "`compact_with_chat_model`");
    expect_spellings<run_policy::FileOpMode>({"alwaysAsk", "whitelist", "alwaysRun"},
                                             "one of `alwaysAsk`, `whitelist`, `alwaysRun`");
    expect_spellings<run_policy::AutoRunFlag>({"alwaysAsk", "alwaysRun"}, "`alwaysAsk` or `alwaysRun`");
    expect_spellings<run_policy::AutoRunMode>({"alwaysAsk", "whitelist", "blacklist", "alwaysRun"},
                                              "one of `alwaysAsk`, `whitelist`, `blacklist`, `alwaysRun`");
    expect_spellings<protocol::LoginScope>({"vemo", "halvane", "saas", "vpc"}, "one of `vemo`, `halvane`, `saas`, `vpc`");

    auto priority = json::from_text<chat::TodoItem>(R"({"id":"1","status":"completed","priority":"__unset__"})");
    ASSERT_TRUE(priority) << priority.error().message;
    EXPECT_EQ(priority->priority, chat::TodoPriority::unset);
    auto bad_priority = json::from_text<chat::TodoItem>(R"({"id":"1","status":"pending","priority":"none"})");
    ASSERT_FALSE(bad_priority);
    EXPECT_EQ(bad_priority.error().message,
              "unknown variant `none`, expected one of `low`, `medium`, `high`, `__unset__`");

    struct Shape {
        bj::value value;
        std::string message;
    } shapes[] = {
        {bj::object{{"completed", 1}}, "invalid type: integer `1`, expected unit"},
        {bj::object{{"pending", nullptr}, {"completed", nullptr}}, "invalid value: map, expected map with a single key"},
    };
    for (const auto& s : shapes) {
        auto r = json::from_value<chat::TodoStatus>(s.value);
        ASSERT_FALSE(r) << bj::serialize(s.value);
        EXPECT_EQ(r.error().message, s.message);
    }

    // Saved state read back from text takes the object form too, in each of its enumerations.
    auto item = json::from_text<chat::TodoItem>(R"({"id":"1","status":{"completed":null},"priority":{"__unset__":null}})");
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->status, chat::TodoStatus::completed);
    EXPECT_EQ(item->priority, chat::TodoPriority::unset);
    struct TextShape {
        std::string text;
        std::string message;  // empty: accepted
    } text_shapes[] = {
        {R"({"id":"1","status":"pending","priority":{"high":null}})", ""},
        {R"({"id":"1","status":"pending","priority":{"high":1}})", "invalid type: integer `1`, expected unit"},
        {R"({"id":"1","status":"pending","priority":{"low":null,"high":null}})",
         "invalid value: map, expected map with a single key"},
        {R"({"id":"1","status":"pending","priority":2})", "invalid type: integer `2`, expected string or map"},
        {R"({"id":"1","status":{"done":null},"priority":"low"})",
         "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
    };
    for (const auto& s : text_shapes) {
        auto r = json::from_text<chat::TodoItem>(s.text);
        EXPECT_EQ(r ? std::string() : r.error().message, s.message) << s.text;
    }
    for (const char* text : {R"({"unknown":null})", R"({"content_filter_warning":null})"})
        EXPECT_TRUE(json::from_text<chat::MessageInfoType>(text)) << text;
    auto strategy = json::from_text<model::CumulativeCompactionStrategy>(R"({"micro_compact_only":null})");
    ASSERT_TRUE(strategy);
    EXPECT_EQ(*strategy, model::CumulativeCompactionStrategy::micro_compact_only);
    auto scope = json::from_text<protocol::LoginScope>(R"({"vpc":null})");
    ASSERT_TRUE(scope);
    EXPECT_EQ(*scope, protocol::LoginScope::vpc);
}


TEST(SavedApplicationConfig, SwitchesAndTheQueueEventAgentTypes) {
    auto empty = json::from_text<model::ApplicationConfig>(R"({"unknown":[1,{"a":null}]})");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(*empty, model::ApplicationConfig{});
    auto nulls = json::from_text<model::ApplicationConfig>(R"({"enable_vond_next":null,"agent_types_that_ignore_queue_event":{"enable":true}})");
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_FALSE(nulls->enable_vond_next);
    ASSERT_TRUE(nulls->agent_types_that_ignore_queue_event);
    EXPECT_EQ(nulls->agent_types_that_ignore_queue_event->enable, true);
    EXPECT_FALSE(nulls->agent_types_that_ignore_queue_event->agent_types);
    auto typed = json::from_text<model::ApplicationConfig>(
        R"({"agent_types_that_ignore_queue_event":{"agent_types":["builder",{"chat_v3":null}],"agent_types_as_sub_agent":[]}})");
    ASSERT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(typed->agent_types_that_ignore_queue_event->agent_types->size(), 2u);
    auto typed_again = json::from_value<model::ApplicationConfig>(json::encode(*typed));
    ASSERT_TRUE(typed_again);
    EXPECT_EQ(*typed_again, *typed);

    struct Bad {
        std::string input;
        std::string message;
    } bad[] = {
        {R"([null,null,null,null,null,null,null])", "invalid length 7, expected struct ApplicationConfig with 8 elements"},
        {R"({"agent_types_that_ignore_queue_event":[true,null]})",
         "invalid length 2, expected struct IgnoreQueueEvent with 3 elements"},
        {R"({"enable_vond_next":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"enable_vond_next":true,"enable_vond_next":false})", "duplicate field `enable_vond_next`"},
    };
    for (const auto& b : bad) {
        auto r = json::from_text<model::ApplicationConfig>(b.input);
        ASSERT_FALSE(r) << b.input;
        EXPECT_EQ(r.error().message, b.message);
    }
    auto unknown_type = json::from_text<model::ApplicationConfig>(
        R"({"agent_types_that_ignore_queue_event":{"agent_types":["no_such_agent"]}})");
    ASSERT_FALSE(unknown_type);
    EXPECT_TRUE(unknown_type.error().message.starts_with("unknown variant `no_such_agent`, expected one of `"))
        << unknown_type.error().message;
}


TEST(SavedInterruptAndMedia, ReadBackAndTheirRequiredKeys) {
    framework::core::Interrupt interrupt;
    interrupt.task_id = "t";
    interrupt.caused_task_id = "c";
    auto back = json::from_text<framework::core::Interrupt>(json::to_json_text(interrupt));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, interrupt);
    auto written = json::encode(interrupt).as_object();
    written.erase("caused_task_id");
    written.erase("answer");
    auto least = json::from_value<framework::core::Interrupt>(written);
    ASSERT_TRUE(least) << least.error().message;
    EXPECT_FALSE(least->caused_task_id);
    written.erase("trigger_tool_calls");
    auto missing = json::from_value<framework::core::Interrupt>(written);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `trigger_tool_calls`");

    auto media = json::from_text<context::Multimedia>(
        R"({"resource_type":"image","data":"d","width":-1,"height":2,"resource_id":"r","use_cache":true,"resource_block_name":"b"})");
    ASSERT_TRUE(media) << media.error().message;
    EXPECT_EQ(json::encode(*media).as_object().size(), 6u);
    auto short_media = json::from_text<context::Multimedia>(R"(["image","d",1,2,"r"])");
    ASSERT_FALSE(short_media);
    EXPECT_EQ(short_media.error().message, "invalid length 5, expected struct Multimedia with 6 elements");
}


TEST(EditorInfoRecord, WritesEveryKeyWithSignedLines) {
    ckg::CurrentEditorInfo info;
    info.file_path = "/w/a.ts";
    info.project_id = "p";
    info.cursor_line = -3;
    info.visible_code_range = ckg::CkgLineRange{-1, 2147483647};
    EXPECT_EQ(json::to_json_text(info),
              R"({"file_path":"/w/a.ts","project_id":"p","cursor_line":-3,"select_code_range":null,)"
              R"("select_code_content":"","visible_code_range":{"start_line":-1,"end_line":2147483647},)"
              R"("visible_code_content":"","user_file_content":""})");
}

}  // namespace
}  // namespace corvo::saved_state_test
