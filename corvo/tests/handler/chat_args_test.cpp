#include "handler/chat/chat_args.hpp"
#include "handler/skill_import/skill_import_records.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

const std::string invalid_json = "Validate data failed, invalid json: ";
const std::string failed = "Validating data failed: ";

template <class T>
std::string error_of_value(const bj::value& data) {
    auto r = validate_dto<T>(data);
    if (r) return "passed";
    EXPECT_EQ(r.error().code, 1010001);
    return r.error().message;
}

template <class T>
std::string error_of(std::string_view json_text) {
    return error_of_value<T>(bj::parse(json_text));
}

std::string length_failure(const std::string& field, const std::string& value_debug) {
    return field + R"(: Validation error: length [{"min": Number(1), "value": )" + value_debug + "}]";
}

std::string empty_text(const std::string& field) { return length_failure(field, R"(String(""))"); }

TEST(ChatArgs, EveryRecordNamesItselfWhenDataHasTheWrongType) {
    const bj::value t = true;
    struct Case {
        std::string got;
        const char* name;
    } cases[] = {
        {error_of_value<ChatArgs>(t), "ChatArgs"},
        {error_of_value<ChatArgsAgentInfo>(t), "ChatArgsAgentInfo"},
        {error_of_value<AskQuestionConfig>(t), "AskQuestionConfig"},
        {error_of_value<context::CodeLanguageEnvironment>(t), "CodeLanguageEnvironment"},
        {error_of_value<context::PythonEnv>(t), "PythonEnv"},
        {error_of_value<CreateSessionArgs>(t), "CreateSessionArgs"},
        {error_of_value<GetSessionsArgs>(t), "GetSessionsArgs"},
        {error_of_value<CountSessionsArgs>(t), "CountSessionsArgs"},
        {error_of_value<DeleteSessionArgs>(t), "DeleteSessionArgs"},
        {error_of_value<UpdateSessionTitleArgs>(t), "UpdateSessionTitleArgs"},
        {error_of_value<ForkSessionArgs>(t), "ForkSessionArgs"},
        {error_of_value<GetMessagesArgs>(t), "GetMessagesArgs"},
        {error_of_value<GetMessagesByMessageIdsArgs>(t), "GetMessagesByMessageIdsArgs"},
        {error_of_value<ArchiveMessageArgs>(t), "ArchiveMessageArgs"},
        {error_of_value<DeleteMessageArgs>(t), "DeleteMessageArgs"},
        {error_of_value<StopChatArgs>(t), "StopChatArgs"},
        {error_of_value<ChatMigrateArgs>(t), "ChatMigrateArgs"},
        {error_of_value<JumpQueueTaskArgs>(t), "JumpQueueTaskArgs"},
        {error_of_value<OptimizeUserInputArgs>(t), "OptimizeUserInputArgs"},
        {error_of_value<SendMsgToChatArgs>(t), "SendMsgToChatArgs"},
        {error_of_value<ProvideUserResponseArgs>(t), "ProvideUserResponseArgs"},
        {error_of_value<GetChatTurnCostDetailArgs>(t), "GetChatTurnCostDetailArgs"},
        {error_of_value<ExportPastChatArgs>(t), "ExportPastChatArgs"},
        {error_of_value<CreateWorkTreeArgs>(t), "CreateWorkTreeArgs"},
        {error_of_value<RemoveWorkTreeArgs>(t), "RemoveWorkTreeArgs"},
        {error_of_value<UpdateWorkTreeAfterMergeArgs>(t), "UpdateWorkTreeAfterMergeArgs"},
        {error_of_value<ExtractSkillZipRequest>(t), "ExtractSkillZipRequest"},
        {error_of_value<ExtractCollectionZipRequest>(t), "ExtractCollectionZipRequest"},
        {error_of_value<InstallCollectionSkillRequest>(t), "InstallCollectionSkillRequest"},
        {error_of_value<CleanupTempDirRequest>(t), "CleanupTempDirRequest"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, invalid_json + "invalid type: boolean `true`, expected struct " + c.name);
}

TEST(ChatArgs, NestedRecordsAreNamedAtTheirPlace) {
    const std::string base = R"({"session_id":"s","message_content":[],"workspace_folders":[],)";
    struct Case {
        std::string member;
        std::string want;
    } cases[] = {
        {R"("agent":5)", "invalid type: integer `5`, expected struct ChatArgsAgentInfo"},
        {R"("ask_question_config":"on")", "invalid type: string \"on\", expected struct AskQuestionConfig"},
        {R"("code_language_environment":[])", "invalid length 0, expected struct CodeLanguageEnvironment with 1 element"},
        {R"("code_language_environment":{"python":false})", "invalid type: boolean `false`, expected struct PythonEnv"},
        {R"("ask_question_config":{"feature_available":true,"ide_enable":true})", "missing field `vond_enable`"},
        {R"("agent_type":"no_such_agent")", "unknown variant `no_such_agent`"},
        {R"("scene_location":256)", "invalid value: integer `256`, expected u8"},
    };
    for (const auto& c : cases) {
        std::string rest;
        if (c.member.find("scene_location") == std::string::npos) rest += R"(,"scene_location":0)";
        if (c.member.find("agent_type") == std::string::npos) rest += R"(,"agent_type":"chat")";
        auto got = error_of<ChatArgs>(base + c.member + rest + "}");
        EXPECT_TRUE(got.starts_with(invalid_json + c.want)) << c.member << " -> " << got;
    }
}

TEST(ChatArgs, DecodesARealisticChatRequest) {
    auto args = validate_dto<ChatArgs>(bj::parse(R"({
        "session_id": "sess-1",
        "message_id": "msg-1",
        "message_content": [{"type":"text","text_content":"fix the bug"},{"type":"image","image_id":"img-9"}],"scene_location":0,"workspace_folders":[],
        "mention_context": {"hash_files":[{"file_path":"src/a.rs","scheme":null}],"hash_lint_error_flag":true},
        "terminal_context": [{"selection_lines":["ls"],"terminal_id":"t1","start_line":3,"end_line":4}],
        "code_selections": [{"file_path":"src/a.rs","start_line":1,"end_line":2}],
        "parsed_query": "fix the bug",
        "agent_type": "chat_v3",
        "agent": {"agent_id":"ag-1","unique_name":"reviewer","type":"custom"},
        "model_name": "m-large",
        "custom_model": {"is_preset":true,"config_name":"cfg","use_remote_service":false,"model_name":"m-large"},
        "asr_times": 2,
        "code_language_environment": {"python":{"is_virtual":true,"env_name":"venv","env_path":"/p/.venv","env_type":"venv"}},
        "model_auto_selection": {"strategy":"auto"},
        "runtime_environment_list": {"supportedEnvironments":[],"activedEnvironments":[]},
        "context_window_size": 128000,
        "is_in_plan_mode": false,
        "ask_question_config": {"feature_available":true,"ide_enable":false,"vond_enable":true},
        "refactor_mode": null,
        "an_unknown_key": {"x":1}
    })"));
    ASSERT_TRUE(args) << args.error().message;
    EXPECT_EQ(args->session_id, "sess-1");
    EXPECT_EQ(args->message_id, "msg-1");
    ASSERT_EQ(args->message_content.size(), 2u);
    EXPECT_EQ(std::get<chat::TextPart>(args->message_content[0]).text_content.get(), "fix the bug");
    EXPECT_EQ(std::get<chat::ImagePart>(args->message_content[1]).image_id, "img-9");
    ASSERT_TRUE(args->mention_context && args->mention_context->hash_files);
    EXPECT_EQ(args->mention_context->hash_files->at(0).file_path, "src/a.rs");
    EXPECT_EQ(args->mention_context->hash_lint_error_flag, true);
    ASSERT_TRUE(args->terminal_context);
    EXPECT_EQ(args->terminal_context->at(0).terminal_id, "t1");
    EXPECT_EQ(args->terminal_context->at(0).end_line, 4);
    ASSERT_TRUE(args->code_selections);
    EXPECT_EQ(args->code_selections->at(0).end_line, 2u);
    EXPECT_EQ(args->parsed_query, bj::value("fix the bug"));
    EXPECT_EQ(args->scene_location, 0);
    EXPECT_TRUE(args->workspace_folders.empty());
    EXPECT_EQ(args->agent_type, agent_v3::AgentType::chat_v3);
    ASSERT_TRUE(args->agent);
    EXPECT_EQ(args->agent->unique_name, "reviewer");
    EXPECT_EQ(args->agent->type, agent_v3::AgentType::custom);
    ASSERT_TRUE(args->custom_model);
    EXPECT_EQ(args->custom_model->config_name, "cfg");
    EXPECT_EQ(args->asr_times, 2);
    ASSERT_TRUE(args->code_language_environment);
    ASSERT_TRUE(args->code_language_environment->python);
    EXPECT_EQ(args->code_language_environment->python->env_path, "/p/.venv");
    ASSERT_TRUE(args->model_auto_selection);
    EXPECT_EQ(args->model_auto_selection->strategy, model::SmartSelectionStrategy::automatic);
    EXPECT_TRUE(args->runtime_environment_list);
    EXPECT_EQ(args->context_window_size, 128000);
    EXPECT_EQ(args->is_in_plan_mode, false);
    EXPECT_FALSE(args->is_in_spec_mode);
    ASSERT_TRUE(args->ask_question_config);
    EXPECT_TRUE(args->ask_question_config->vond_enable);
    EXPECT_FALSE(args->ask_question_config->ide_enable);
    EXPECT_FALSE(args->refactor_mode);

    // The smallest request is a session and its content; a key given twice in the text fails.
    EXPECT_TRUE(validate_dto<ChatArgs>(bj::value(R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})")));
    EXPECT_EQ(error_of<ChatArgs>(R"({"session_id":"s"})"), invalid_json + "missing field `message_content`");
    EXPECT_EQ(error_of_value<ChatArgs>(bj::value(R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat","session_id":"t"})")),
              invalid_json + "duplicate field `session_id` at line 1 column 113");
}

TEST(ChatArgs, RuleFailuresOfAChatRequest) {
    struct Case {
        const char* data;
        std::string want;
    } cases[] = {
        {R"({"session_id":"","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})", failed + empty_text("session_id")},
        {R"({"session_id":"s","message_id":"","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})", failed + empty_text("message_id")},
        {R"({"session_id":"","message_id":"","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})",
         failed + empty_text("session_id") + "\n" + empty_text("message_id")},
        {R"({"session_id":"s","message_id":null,"message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})", "passed"},
        {R"({"session_id":"é","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})", "passed"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<ChatArgs>(c.data), c.want) << c.data;
}

TEST(ChatArgs, RulesOfTheOtherRequests) {
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {error_of<CreateSessionArgs>(R"({"project_id":""})"), failed + empty_text("project_id")},
        {error_of<CountSessionsArgs>(R"({"project_id":"","session_type":"inline_chat"})"),
         failed + empty_text("project_id")},
        {error_of<GetSessionsArgs>(R"({"project_id":"","limit":10})"), failed + empty_text("project_id")},
        {error_of<GetSessionsArgs>(R"({"project_id":"p","limit":-1})"),
         invalid_json + "invalid value: integer `-1`, expected u64"},
        {error_of<CreateSessionArgs>(R"({"project_id":"p","session_type":"main_chat"})"),
         invalid_json +
             "unknown variant `main_chat`, expected one of `side_chat`, `inline_chat`, `background_chat`, `proactive_chat`"},
        {error_of<UpdateSessionTitleArgs>(R"({"session_id":"","session_title":""})"), "passed"},
        {error_of<GetChatTurnCostDetailArgs>(R"({"message_id":""})"), "passed"},
        {error_of<GetMessagesArgs>(R"({"session_id":"s","next_page_token":""})"), failed + empty_text("next_page_token")},
        {error_of<GetMessagesArgs>(R"({"session_id":"s"})"), "passed"},
        {error_of<GetMessagesByMessageIdsArgs>(R"({"session_id":"s","message_ids":[]})"),
         failed + R"(message_ids: Validation error: length [{"min": Number(1), "max": Number(20), "value": Array []}])"},
        {error_of<GetMessagesByMessageIdsArgs>(R"({"session_id":"s"})"), invalid_json + "missing field `message_ids`"},
        {error_of<StopChatArgs>(R"({"session_id":"","user_message_id":""})"), failed + empty_text("session_id")},
        {error_of<DeleteSessionArgs>(R"({"session_id":"","project_id":""})"),
         failed + empty_text("session_id") + "\n" + empty_text("project_id")},
        {error_of<ForkSessionArgs>(R"(["","",""])"),
         failed + empty_text("session_id") + "\n" + empty_text("message_id") + "\n" + empty_text("project_id")},
        {error_of<ForkSessionArgs>(R"(["a","b"])"), invalid_json + "invalid length 2, expected struct ForkSessionArgs with 3 elements"},
        {error_of<ExportPastChatArgs>(R"({"session_id":"s","export_path":""})"), failed + empty_text("export_path")},
        {error_of<ArchiveMessageArgs>(R"({"message_id":""})"), failed + empty_text("message_id")},
        {error_of<DeleteMessageArgs>(R"({"message_id":""})"), failed + empty_text("message_id")},
        {error_of<JumpQueueTaskArgs>(R"({"queue_id":""})"), failed + empty_text("queue_id")},
        {error_of<ChatMigrateArgs>(R"({"project_id":"","session_id":"","created_at":1,"updated_at":2,"messages":[]})"),
         failed + empty_text("project_id")},
        {error_of<ChatMigrateArgs>(R"({"project_id":"p","session_id":"","created_at":1,"messages":[]})"),
         invalid_json + "missing field `updated_at`"},
        {error_of<ChatMigrateArgs>(R"({"project_id":"p","session_id":"","created_at":1.5,"updated_at":2,"messages":[]})"),
         invalid_json + "invalid type: floating point `1.5`, expected i64"},
        {error_of<OptimizeUserInputArgs>(R"({"user_input":"","placeholder_map":"","agent_type":""})"),
         failed + "user_input: user_input cannot be empty"},
        {error_of<OptimizeUserInputArgs>(R"({"user_input":"x","agent_type":"chat"})"),
         invalid_json + "missing field `placeholder_map`"},
        {error_of<SendMsgToChatArgs>(R"({"task_id":"t","message_id":"m","decision":""})"), failed + empty_text("decision")},
        {error_of<SendMsgToChatArgs>(R"({"task_id":"t","message_id":"m","decision":"newquery","asr_times":300})"),
         invalid_json + "invalid value: integer `300`, expected u8"},
        {error_of<ProvideUserResponseArgs>(R"({"task_id":"t","type":"","toolcall_id":""})"),
         failed + empty_text("response_type") + "\n" + empty_text("toolcall_id")},
        {error_of<CreateWorkTreeArgs>(R"({"parsed_query":""})"), failed + empty_text("parsed_query")},
        {error_of<RemoveWorkTreeArgs>(R"({"session_id":""})"), failed + empty_text("session_id")},
        {error_of<UpdateWorkTreeAfterMergeArgs>(
             R"({"session_id":"","merged_target_branch":"","merged_target_hash":"","merged_source_branch":"","merged_source_hash":""})"),
         failed + empty_text("session_id") + "\n" + empty_text("merged_target_branch") + "\n" +
             empty_text("merged_target_hash") + "\n" + empty_text("merged_source_branch") + "\n" +
             empty_text("merged_source_hash")},
        {error_of<ExtractSkillZipRequest>(R"({"download_url":"u","skill_id":"s","target_dir":"d"})"),
         invalid_json + "missing field `overwrite`"},
        {error_of<ExtractSkillZipRequest>(R"({"download_url":"","skill_id":"","target_dir":"","overwrite":false})"),
         "passed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ChatArgs, AbsentMembersTakeTheirDefaults) {
    auto send = validate_dto<SendMsgToChatArgs>(bj::parse(R"({"task_id":"t","message_id":"m","decision":"delquery"})"));
    ASSERT_TRUE(send) << send.error().message;
    EXPECT_TRUE(send->message.empty());
    EXPECT_FALSE(send->parsed_query);

    auto migrate = validate_dto<ChatMigrateArgs>(
        bj::parse(R"({"project_id":"p","session_id":"s","created_at":-5,"updated_at":7,"messages":[]})"));
    ASSERT_TRUE(migrate) << migrate.error().message;
    EXPECT_TRUE(migrate->messages.empty());
    EXPECT_EQ(migrate->created_at, -5);
    EXPECT_EQ(migrate->updated_at, 7);

    auto zip = validate_dto<ExtractSkillZipRequest>(bj::parse(R"(["https://x/s.zip","skill","/t",false])"));
    ASSERT_TRUE(zip) << zip.error().message;
    EXPECT_EQ(zip->target_dir, "/t");
    EXPECT_FALSE(zip->overwrite);

    auto merge = validate_dto<UpdateWorkTreeAfterMergeArgs>(bj::parse(
        R"({"session_id":"s","merged_target_branch":"main","merged_target_hash":"a1","merged_source_branch":"wt","merged_source_hash":"b2","merged_at":1700000000})"));
    ASSERT_TRUE(merge) << merge.error().message;
    EXPECT_EQ(merge->merged_at, 1700000000);
}

}  // namespace
}  // namespace corvo::handler
