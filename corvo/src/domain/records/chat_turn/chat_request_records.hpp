#pragma once
// What a chat request carries: the arguments of "chat" and "resume_chat" as the IDE sends them
// (`ChatArgs`), and what the chat call hands the chat service (`ChatServiceRequest` with its
// `ChatInput`), plus the input of a message appended to a running task.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/chat/mention_context.hpp"
#include "domain/records/context/editor_records.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/context/resolver_io_records.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/model_config_types.hpp"
#include "domain/records/prompt/expand_range.hpp"
#include "infrastructure/protocol/runtime_environment.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {

// The agent a chat names.
struct ChatArgsAgentInfo {
    std::optional<std::string> agent_id;
    std::optional<std::string> unique_name;
    std::optional<agent_v3::AgentType> type;
};
CORVO_JSON_RECORD(ChatArgsAgentInfo, (), (agent_id, unique_name, type))

struct AskQuestionConfig {
    bool feature_available = false;
    bool ide_enable = false;
    bool vond_enable = false;
};
CORVO_JSON_RECORD(AskQuestionConfig, (), (feature_available, ide_enable, vond_enable))

// Arguments of "chat" and "resume_chat"; `session_id`, `message_content`, `scene_location`,
// `workspace_folders` and `agent_type` are required. `parsed_query` is passed on as the IDE sent
// it (a JSON text or another JSON value); the context records go to the prompt's context resolution.
struct ChatArgs {
    std::string session_id;
    std::optional<std::string> message_id;
    std::vector<StandardChatMessagePart> message_content;
    std::optional<MentionContext> mention_context;
    std::optional<std::vector<context::TerminalContextVariable>> terminal_context;
    std::optional<std::vector<context::CodeSelectionSymbol>> code_selections;
    std::optional<context::DocumentFromCommand> active_text_editor;
    std::optional<boost::json::value> parsed_query;
    std::optional<context::WorkspaceContext> workspace_context;
    std::uint8_t scene_location = 0;
    std::optional<bool> use_file_context;
    std::optional<bool> use_filepath;
    std::optional<prompt::IFunctionsRange> unit_test_functions;
    std::vector<std::string> workspace_folders;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;
    std::optional<std::string> agent_id;
    std::optional<ChatArgsAgentInfo> agent;
    std::optional<std::string> model_name;
    std::optional<model::CustomModel> custom_model;
    std::optional<std::uint8_t> asr_times;
    std::optional<context::CodeLanguageEnvironment> code_language_environment;
    std::optional<protocol::RuntimeEnvironmentListResponse> runtime_environment_list;
    std::optional<model::ModelSmartSelection> model_auto_selection;
    std::optional<std::int32_t> context_window_size;
    std::optional<bool> is_in_plan_mode;
    std::optional<bool> is_in_spec_mode;
    std::optional<std::string> command_type;
    std::optional<bool> is_vond_mode;
    std::optional<AskQuestionConfig> ask_question_config;
    std::optional<std::string> refactor_mode;
    std::optional<std::string> refactor_custom_preference;
};
CORVO_JSON_RECORD(ChatArgs, (),
                  (session_id, message_id, message_content, mention_context, terminal_context, code_selections,
                   active_text_editor, parsed_query, workspace_context, scene_location, use_file_context,
                   use_filepath, unit_test_functions, workspace_folders, agent_type, agent_id, agent, model_name,
                   custom_model, asr_times, code_language_environment, runtime_environment_list,
                   model_auto_selection, context_window_size, is_in_plan_mode, is_in_spec_mode, command_type,
                   is_vond_mode, ask_question_config, refactor_mode, refactor_custom_preference))

// The chat arguments the service works with: the completed model in place of `custom_model`, and
// every other member of `ChatArgs` but the session, the content, the agent and the model name.
struct ChatInput {
    model::CustomModel custom_model;
    std::optional<std::string> message_id;
    std::optional<MentionContext> mention_context;
    std::optional<std::vector<context::TerminalContextVariable>> terminal_context;
    std::optional<std::vector<context::CodeSelectionSymbol>> code_selections;
    std::optional<context::DocumentFromCommand> active_text_editor;
    std::optional<boost::json::value> parsed_query;
    std::optional<context::WorkspaceContext> workspace_context;
    std::uint8_t scene_location = 0;
    std::optional<bool> use_file_context;
    std::optional<bool> use_filepath;
    std::optional<prompt::IFunctionsRange> unit_test_functions;
    std::vector<std::string> workspace_folders;
    std::optional<agent_v3::AgentType> agent_type;
    std::optional<std::uint8_t> asr_times;
    std::optional<context::CodeLanguageEnvironment> code_language_environment;
    std::optional<model::ModelSmartSelection> model_auto_selection;
    std::optional<std::int32_t> context_window_size;
    std::optional<bool> is_in_plan_mode;
    std::optional<bool> is_in_spec_mode;
    std::optional<std::string> command_type;
    std::optional<bool> is_vond_mode;
    std::optional<AskQuestionConfig> ask_question_config;
    std::optional<std::string> refactor_mode;
    std::optional<std::string> refactor_custom_preference;
};

// The one argument of `ChatService::chat` and `ChatService::resume_chat`.
struct ChatServiceRequest {
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_unique_name;  // the named agent's unique name
    std::shared_ptr<const AgentContext> agent_context;
    std::string session_id;
    std::vector<StandardChatMessagePart> message_content;
    ChatInput input;
    std::optional<std::string> message_id;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;
};

// Splits the arguments of a chat into the service's request; `model` replaces `custom_model`
// and `runtime_environment_list` is dropped.
ChatServiceRequest make_chat_service_request(ChatArgs args, model::CustomModel model,
                                             std::shared_ptr<const AgentContext> context);

// A message appended to a running task, or the withdrawal of one.
struct ExtraChatParams {
    std::optional<boost::json::value> parsed_query;
    std::optional<std::uint8_t> asr_times;
};
CORVO_JSON_RECORD(ExtraChatParams, (), (parsed_query, asr_times))
constexpr json::RecordOptions corvo_json_options(const ExtraChatParams*) { return {.null_for_absent = true}; }

enum class AppendMsgDecision : std::uint8_t { NewQuery, DelQuery };
BOOST_DESCRIBE_ENUM(AppendMsgDecision, NewQuery, DelQuery)

struct AppendMsgInput {
    std::string task_id;
    std::string message_id;
    std::vector<StandardChatMessagePart> message;
    ExtraChatParams extra_chat_params;
    AppendMsgDecision decision = AppendMsgDecision::NewQuery;
    bool use_inbox = false;
};

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatArgsAgentInfo);
CORVO_JSON_RECORD_EXTERN(corvo::chat::AskQuestionConfig);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatArgs);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ExtraChatParams);
