#include "domain/records/chat/chat_message_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::chat {
namespace {

std::string chat_message_records_text(const auto& v) { return json::to_text(json::encode(v)); }

TEST(ChatMessageRecords, ExactJsonText) {
    MessageConfirmInfo confirm{"pending", true, {}};
    confirm.run_mode_info.hit_red_list = std::vector<std::string>{"rm"};
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {chat_message_records_text(TokenUsage{1, 2, 3, std::nullopt, 9}),
         R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_total":null,"completion_tokens_total":9})"},
        {chat_message_records_text(TokenUsage{0, 0, 0, 4, 5}),
         R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_total":4,"completion_tokens_total":5})"},
        {chat_message_records_text(TokenUsage{}),
         R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"prompt_tokens_total":null,"completion_tokens_total":null})"},
        {chat_message_records_text(ChatTurnTokenUsage{}),
         R"({"input":null,"output":null,"last_turn_total_tokens":null,"max_tokens":null,"completion_tokens":null,"prompt_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"prompt_tokens_total":null,"completion_tokens_total":null})"},
        {chat_message_records_text(ExternalDocumentReferenceItem{"doc", "T", "https://l", "", "s", std::nullopt}),
         R"({"type":"doc","title":"T","link":"https://l","favicon":"","snippet":"s"})"},
        {chat_message_records_text(DocsetReferenceData{{{"doc", "T", "l", "f", "s", EnterpriseDocReference{"d1", "t1"}}}}),
         R"({"documents":[{"type":"doc","title":"T","link":"l","favicon":"f","snippet":"s","enterprise":{"document_id":"d1","team_document_id":"t1"}}]})"},
        {chat_message_records_text(ModelSmartSelectionMeta{"c", ModelSmartSelectionMode::automatic}), R"({"config_name":"c","mode":"auto"})"},
        {chat_message_records_text(ModelSmartSelectionMode::manual), R"("manual")"},
        {chat_message_records_text(ModelSmartSelectionMode::max), R"("max")"},
        {chat_message_records_text(MessageToolcall{"1", "Read", "{\"a\":1}", boost::json::value{{"ok", true}}, std::nullopt, true, false}),
         R"({"id":"1","name":"Read","params":"{\"a\":1}","result":{"ok":true},"meta":null,"already_emitted_generating_event":true,"already_emitted_run_event":false})"},
        {chat_message_records_text(confirm),
         R"({"confirm_status":"pending","auto_confirm":true,"run_mode":null,"running_command_list":null,"block_level":null,"block_command_list":null,"run_mode_version":null,"sandbox_status":null,"sandbox_recovery_type":null,"sandbox_config_command":null,"hit_red_list":["rm"],"hit_black_list":null,"now_run_mode":null})"},
        {chat_message_records_text(std::optional<MessageConfirmInfo>{}), "null"},
        {chat_message_records_text(ShallowMementoType::vond_enabled), R"("vond_enabled")"},
        {chat_message_records_text(AgentProcessSupport::v3), R"("v3")"},
        {chat_message_records_text(ChatMessageType::task), R"("task")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    const char* memento[] = {"none", "enabled", "vond_enabled", "dev_enabled", "no_shallow_memento_chat",
                             "no_project_open", "v1_no_shallow_memento_chat", "disabled_by_user",
                             "disabled_by_remote", "db_get_config_error", "model_do_not_support"};
    for (int code = 0; code < 11; ++code)
        EXPECT_EQ(chat_message_records_text(static_cast<ShallowMementoType>(code)), std::string("\"") + memento[code] + "\"");
}

}  // namespace
}  // namespace corvo::chat
