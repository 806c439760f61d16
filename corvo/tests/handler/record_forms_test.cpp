// The outward forms of the chat and turn records side by side: how many members each record has
// (the positional form names it, "struct X with N elements"), and the keys a record writes, in
// order, when none of its optional members is set.

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/apply/replaceable_block.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/chat/chat_migration_records.hpp"
#include "domain/records/chat_turn/chat_request_records.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/commercial/notify_button.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/context/prompt_context_records.hpp"
#include "domain/records/context/prompt_variable_records.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

using namespace corvo;

// The expectation of the positional form's length error, or "read" when "[]" reads.
template <class T>
std::string arity() {
    auto r = json::from_text<T>("[]");
    if (r) return "read";
    const std::string& m = r.error().message;
    auto at = m.find("expected ");
    return at == std::string::npos ? m : m.substr(at + 9);
}

template <class T>
std::string keys(const T& value = T{}) {
    std::string out;
    const auto encoded = json::encode(value);
    for (const auto& kv : encoded.as_object()) {
        if (!out.empty()) out += ',';
        out += kv.key();
    }
    return out;
}

struct Case {
    std::string got;
    std::string want;
};

void check(const std::vector<Case>& cases) {
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(RecordFormsTest, MemberCountsOfTheTurnAndPromptRecords) {
    check({
        {arity<chat_turn::ChatTurnContext>(), "struct ChatTurnContext with 16 elements"},
        {arity<chat_turn::PersistUserMessageContext>(), "struct PersistUserMessageContext with 8 elements"},
        {arity<chat_turn::ChatTurnAdditionalContext>(), "struct ChatTurnAdditionalContext with 4 elements"},
        {arity<protocol::ErrorResponse>(), "struct ErrorResponse with 3 elements"},
        {arity<context::Language>(), "struct Language with 2 elements"},
        {arity<chat::ChatMessageToBeMigrated>(), "struct ChatMessageToBeMigrated with 16 elements"},
        {arity<chat::ChatMessageMetaToBeMigrated>(), "struct ChatMessageMetaToBeMigrated with 4 elements"},
        {arity<chat::ChatMultiMedia>(), "struct ChatMultiMedia with 2 elements"},
        {arity<chat::ChatMessageExceptionToBeMigrated>(), "struct ChatMessageExceptionToBeMigrated with 2 elements"},
        {arity<context::Variable>(), "struct Variable with 9 elements"},
        {arity<context::CodeVariable>(), "struct CodeVariable with 5 elements"},
        {arity<context::TextVariable>(), "struct TextVariable with 5 elements"},
        {arity<context::FileTopLevelVariable>(), "struct FileTopLevelVariable with 5 elements"},
        {arity<context::ClassTopLevelVariable>(), "struct ClassTopLevelVariable with 5 elements"},
        {arity<context::FileVariable>(), "struct FileVariable with 7 elements"},
        {arity<context::FileRule>(), "struct FileRule with 5 elements"},
        {arity<context::ClassVariable>(), "struct ClassVariable with 10 elements"},
        {arity<context::Member>(), "struct Member with 1 element"},
        {arity<context::MethodInfo>(), "struct MethodInfo with 7 elements"},
        {arity<context::MethodVariable>(), "struct MethodVariable with 11 elements"},
        {arity<context::FileInfo>(), "struct FileInfo with 2 elements"},
        {arity<context::BrowserCodeVariable>(), "struct BrowserCodeVariable with 4 elements"},
        {arity<context::LogMessageVariable>(), "struct LogMessageVariable with 3 elements"},
        {arity<context::LogMessageItem>(), "struct LogMessageItem with 2 elements"},
        {arity<context::TerminalSelection>(), "struct TerminalSelection with 4 elements"},
        {arity<context::FileChangeInfo>(), "struct FileChangeInfo with 2 elements"},
        {arity<context::FilesChangesContext>(), "struct FilesChangesContext with 2 elements"},
        {arity<apply::SearchReplaceFixResponseItem>(), "struct SearchReplaceFixResponseItem with 2 elements"},
        {arity<agent_v3::FallbackModelReplanState>(), "struct FallbackModelReplanState with 2 elements"},
        {arity<chat::TokenUsage>(), "struct TokenUsage with 5 elements"},
        {arity<context::ContextInfo>(), "struct ContextInfo with 6 elements"},
        {arity<context::ContextResolverReference>(), "struct ContextResolverReference with 7 elements"},
        {arity<context::ResolvedSlashCommandDTO>(), "struct ResolvedSlashCommandDTO with 3 elements"},
        {arity<context::CodeCurrentEditor>(), "struct CodeCurrentEditor with 7 elements"},
        {arity<context::RefInfo>(), "struct RefInfo with 5 elements"},
        {arity<context::EmbeddingVariable>(), "struct EmbeddingVariable with 5 elements"},
        {arity<context::FolderVariable>(), "struct FolderVariable with 4 elements"},
        {arity<web_search::SearchReferenceData>(), "struct SearchReferenceData with 4 elements"},
        {arity<context::ExternalDocument>(), "struct ExternalDocument with 4 elements"},
        {arity<context::Diagnostic>(), "struct Diagnostic with 6 elements"},
        {arity<agent_v3::GenTaskContext>(), "struct GenTaskContext with 14 elements"},
    });
}

TEST(RecordFormsTest, MemberCountsOfTheChatRequestAndNoticeRecords) {
    check({
        {arity<chat::ChatArgs>(), "struct ChatArgs with 31 elements"},
        {arity<chat::ChatArgsAgentInfo>(), "struct ChatArgsAgentInfo with 3 elements"},
        {arity<chat::AskQuestionConfig>(), "struct AskQuestionConfig with 3 elements"},
        {arity<context::CodeLanguageEnvironment>(), "struct CodeLanguageEnvironment with 1 element"},
        {arity<context::PythonEnv>(), "struct PythonEnv with 4 elements"},
        {arity<chat::MessagePlanItem>(), "struct MessagePlanItem with 13 elements"},
        {arity<chat::MessageToolcall>(), "struct MessageToolcall with 7 elements"},
        {arity<chat::MessageConfirmInfo>(), "struct MessageConfirmInfo with 13 elements"},
        {arity<chat::RequestWaitInQueueEvent>(), "struct RequestWaitInQueueEvent with 8 elements"},
        {arity<chat::FeeUsageEvent>(), "struct FeeUsageEvent with 7 elements"},
        {arity<chat::AgentCall>(), "struct AgentCall with 3 elements"},
        {arity<chat::NotifyUsageEvent>(), "struct NotifyUsageEvent with 5 elements"},
        {arity<commercial::NotifyButton>(), "struct NotifyButton with 2 elements"},
        {arity<chat::LLMContentFilterWarningEvent>(), "struct ContentFilterWarning with 4 elements"},
    });
}

TEST(RecordFormsTest, KeysWrittenWhenNothingOptionalIsSet) {
    check({
        {keys<chat::FeeUsageEvent>(),
         "contact_type,remaining_usage,remaining_usage_str,upgrade_fee,usage_type,type,already_usage"},
        {keys<chat::TokenUsage>(), "prompt_tokens,completion_tokens,total_tokens,prompt_tokens_total,completion_tokens_total"},
        {keys<chat::AgentCall>(), "agent_display_name,agent_run_id,description"},
        {keys<chat::NotifyUsageEvent>(), "notify_type,usage_type,remain_usage,msg,button"},
        {keys<commercial::NotifyButton>(), "action_type,product_type"},
        {keys<chat::RequestWaitInQueueEvent>(),
         "queue_id,message,position,contact_type,notify_event,queue_type,queue_status,is_async"},
        {keys<chat::MessagePlanItem>(),
         "id,agent_id,agent_display_name,agent_run_id,sub_agent_call_description,render_mode,agent_status,thought,"
         "plan_type,reasoning_content,tool_call_info,hide"},
        {keys<chat::MessageToolcall>(),
         "id,name,params,result,meta,already_emitted_generating_event,already_emitted_run_event"},
        {keys<chat::MessageConfirmInfo>(),
         "confirm_status,auto_confirm,run_mode,running_command_list,block_level,block_command_list,run_mode_version,"
         "sandbox_status,sandbox_recovery_type,sandbox_config_command,hit_red_list,hit_black_list,now_run_mode"},
        {keys<chat_turn::ChatTurnContext>(),
         "references,render_context,render_variables,metadata,locale,rewritten_query,persist_user_message_context,"
         "trace_id,fee_usage,max_fee_usage,token_usage,notifications,search_reference_data,document_contexts"},
        {keys<chat_turn::PersistUserMessageContext>().substr(0, 25), "ruvo_env_name,model_info,"},
        {keys<chat_turn::ChatTurnAdditionalContext>(), "related_to_workspace,refresh_project_memento"},
        {keys<protocol::ErrorResponse>(), "code,message,data"},
        {keys<context::Language>(), "language_id,comment_style"},
        {keys<context::ContextResolverReference>(),
         "uri,scheme,start_line,end_line,reference_type,file_name,terminal_id"},
        {keys<web_search::SearchReferenceData>(), "references,status,error_code,error_msg"},
        // context_id is left out when absent
        {keys<web_search::SearchReference>(), "title,link,snippets,content,favicon,description"},
        {keys<context::ExternalDocument>(), "title,url,content,related_doc"},
        {keys<context::DocumentSet>(), "tag,type,entry_point,prefix,index_time,status,version,project_id"},
        {keys<agent_v3::GenTaskContext>(),
         "message_id,chat_session_id,user_message_id,history_message_ids,user_query,agent_context,render_context,"
         "render_variables,model_info,is_in_plan_mode,is_in_spec_mode,command_type,server_history_cache_limit"},
    });
}

// The usage notice's kind is one type wherever it is read: from the agent server's stream, from
// stored assistant content and inside a queue notice.
TEST(RecordFormsTest, OneNotifyTypeForStreamAndStoredNotices) {
    static_assert(std::is_same_v<chat::NotifyType, adapter::NotifyType>);
    static_assert(std::is_same_v<chat::NotifyType, commercial::NotifyType>);
    static_assert(std::is_same_v<chat::NotifyUsageEvent, adapter::NotifyUsageEvent>);
    static_assert(std::is_same_v<decltype(chat::ChatMetadataEventPayload::agent_process_support),
                                 decltype(chat::ChatSession::agent_process_support)>);

    auto stream = json::from_text<adapter::NotifyUsageEvent>(R"({"notify_type":6,"usage_type":1})");
    ASSERT_TRUE(stream);
    auto stored = json::from_text<chat::NotifyUsageEvent>(R"({"notify_type":6,"usage_type":1})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stream->notify_type, stored->notify_type);
    EXPECT_EQ(stored->notify_type, commercial::NotifyType::PaygoUsage);
    EXPECT_EQ(json::to_json_text(*stored),
              R"({"notify_type":6,"usage_type":1,"remain_usage":null,"msg":null,"button":null})");
    EXPECT_EQ(json::debug_form(stream->notify_type), "PaygoUsage");

    for (const char* text : {R"({"notify_type":0,"usage_type":1})", R"({"notify_type":7,"usage_type":1})"}) {
        auto a = json::from_text<adapter::NotifyUsageEvent>(text);
        auto c = json::from_text<chat::NotifyUsageEvent>(text);
        ASSERT_FALSE(a);
        ASSERT_FALSE(c);
        EXPECT_EQ(a.error().message, c.error().message);
        EXPECT_NE(a.error().message.find(", expected one of: 1, 2, 3, 4, 5, 6"), std::string::npos) << a.error().message;
    }
    EXPECT_FALSE(json::from_text<adapter::NotifyUsageEvent>(R"({"notify_type":"1","usage_type":1})"));
    EXPECT_FALSE(json::from_text<adapter::NotifyUsageEvent>(R"({"notify_type":256,"usage_type":1})"));

    // The buttons are a list wherever the notice comes from; one button alone is not a list.
    auto buttons = json::from_text<adapter::NotifyUsageEvent>(
        R"({"notify_type":1,"usage_type":5,"remain_usage":{"n":[1]},"msg":"m","button":[{"action_type":3},{}],"x":[1]})");
    ASSERT_TRUE(buttons) << buttons.error().message;
    EXPECT_EQ(json::to_json_text(*buttons),
              R"({"notify_type":1,"usage_type":5,"remain_usage":{"n":[1]},"msg":"m",)"
              R"("button":[{"action_type":3,"product_type":null},{"action_type":null,"product_type":null}]})");
    auto array = json::from_text<adapter::NotifyUsageEvent>(R"([1,5,null,"t",[]])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_TRUE(array->button && array->button->empty());
    EXPECT_FALSE(json::from_text<adapter::NotifyUsageEvent>(R"({"notify_type":1,"usage_type":5,"button":{"action_type":3}})"));
    EXPECT_FALSE(json::from_text<adapter::NotifyUsageEvent>(R"({"notify_type":1,"usage_type":-1})"));
    EXPECT_FALSE(json::from_text<adapter::NotifyUsageEvent>(R"({"notify_type":1,"usage_type":1.5})"));
}

}  // namespace
