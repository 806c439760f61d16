/*
 * Defines the plain records that carry a chat method's input and output. A request's data is
 * decoded into an argument record, checked by the matching corvo_validate_fields overload where
 * there is one, and moved into the method; a reply record goes the other way, encoded into the
 * success envelope. The CORVO_JSON_RECORD line after a struct names the members its codec handles,
 * so a new member has to be added in both places. The extern lines at the end pair with the
 * instantiations in chat_args_codec.cpp.
 */
#pragma once
// Arguments of the chat service's methods, decoded from a request's data by `validate_dto`, with
// their field rules.

#include "corvo/base/json_codec.hpp"
#include "domain/chat/chat_migration_records.hpp"
#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/chat_request_records.hpp"
#include "domain/records/chat/chat_session_type.hpp"
#include "handler/request_records.hpp"
#include "handler/validate.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::handler {

// "chat" and "resume_chat": the record lives with the chat service, which receives its members.
using chat::AskQuestionConfig;
using chat::ChatArgs;
using chat::ChatArgsAgentInfo;

// Only the rule is declared here, because the record itself belongs to the chat namespace.
void corvo_validate_fields(const ChatArgs& args, FieldErrors& errors);

// Sessions.

struct CreateSessionArgs {
    // Must not be empty; the session type may be left out.
    std::string project_id;
    std::optional<chat::ChatSessionType> session_type;
};
CORVO_JSON_RECORD(CreateSessionArgs, (), (project_id, session_type))
void corvo_validate_fields(const CreateSessionArgs& args, FieldErrors& errors);

// The same project and type as CountSessionsArgs, plus a window into the list. Neither limit nor
// offset has a rule, so a limit of 0 or a very large one reaches the method as sent.
struct GetSessionsArgs {
    std::string project_id;
    std::optional<chat::ChatSessionType> session_type;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
};
CORVO_JSON_RECORD(GetSessionsArgs, (), (project_id, session_type, limit, offset))
void corvo_validate_fields(const GetSessionsArgs& args, FieldErrors& errors);

// Has no limit or offset: the count is asked for a project and an optional type, not for one page.
struct CountSessionsArgs {
    std::string project_id;
    std::optional<chat::ChatSessionType> session_type;
};
CORVO_JSON_RECORD(CountSessionsArgs, (), (project_id, session_type))
void corvo_validate_fields(const CountSessionsArgs& args, FieldErrors& errors);

// Both ids must be non-empty, so a session cannot be deleted by its id alone.
struct DeleteSessionArgs {
    std::string session_id;
    std::string project_id;
};
CORVO_JSON_RECORD(DeleteSessionArgs, (), (session_id, project_id))
void corvo_validate_fields(const DeleteSessionArgs& args, FieldErrors& errors);

// No rules: empty texts pass.
struct UpdateSessionTitleArgs {
    std::string session_id;
    std::string session_title;
};
CORVO_JSON_RECORD(UpdateSessionTitleArgs, (), (session_id, session_title))

struct ForkSessionArgs {
    // All three ids must be non-empty: the session, the message in it and the project.
    std::string session_id;
    std::string message_id;
    std::string project_id;
};
CORVO_JSON_RECORD(ForkSessionArgs, (), (session_id, message_id, project_id))
void corvo_validate_fields(const ForkSessionArgs& args, FieldErrors& errors);

struct ExportPastChatArgs {
    std::string session_id;
    std::string export_path;
    // Optional and without a rule, so an empty text is passed on as it is.
    std::optional<std::string> header_extra;
};
CORVO_JSON_RECORD(ExportPastChatArgs, (), (session_id, export_path, header_extra))
void corvo_validate_fields(const ExportPastChatArgs& args, FieldErrors& errors);

// The conversation messages are handed to the chat service untouched.
struct ChatMigrateArgs {
    // The only member of this record with a rule; an empty session id or message list gets through
    // to the method.
    std::string project_id;
    std::string session_id;
    // The zero initializers matter for a record made in code: without them, a default-initialized
    // record would hold indeterminate times.
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::vector<chat::ChatMessageToBeMigrated> messages;
};
CORVO_JSON_RECORD(ChatMigrateArgs, (), (project_id, session_id, created_at, updated_at, messages))
void corvo_validate_fields(const ChatMigrateArgs& args, FieldErrors& errors);

// Messages.

struct GetMessagesArgs {
    std::string session_id;
    // Optional, but an empty text is not a substitute for leaving it out: the rule asks for at
    // least one character.
    std::optional<std::string> next_page_token;
    std::optional<std::uint32_t> page_size;
};
CORVO_JSON_RECORD(GetMessagesArgs, (), (session_id, next_page_token, page_size))
void corvo_validate_fields(const GetMessagesArgs& args, FieldErrors& errors);

struct GetMessagesByMessageIdsArgs {
    std::string session_id;
    // Between 1 and 20 ids in one request; a caller with 45 ids needs three requests, for example
    // 20, 20 and 5.
    std::vector<std::string> message_ids;
};
CORVO_JSON_RECORD(GetMessagesByMessageIdsArgs, (), (session_id, message_ids))
void corvo_validate_fields(const GetMessagesByMessageIdsArgs& args, FieldErrors& errors);

// Taken by the method "revert_message", whose name differs from the record's.
struct ArchiveMessageArgs {
    std::string message_id;
};
CORVO_JSON_RECORD(ArchiveMessageArgs, (), (message_id))
void corvo_validate_fields(const ArchiveMessageArgs& args, FieldErrors& errors);

struct DeleteMessageArgs {
    std::string message_id;
};
CORVO_JSON_RECORD(DeleteMessageArgs, (), (message_id))
void corvo_validate_fields(const DeleteMessageArgs& args, FieldErrors& errors);

// No rule: the empty id is passed on.
struct GetChatTurnCostDetailArgs {
    std::string message_id;
};
CORVO_JSON_RECORD(GetChatTurnCostDetailArgs, (), (message_id))

// Running turns and tasks.

struct StopChatArgs {
    std::string session_id;
    // Has no rule, so the method has to handle both a missing and an empty id.
    std::optional<std::string> user_message_id;
};
CORVO_JSON_RECORD(StopChatArgs, (), (session_id, user_message_id))
void corvo_validate_fields(const StopChatArgs& args, FieldErrors& errors);

struct JumpQueueTaskArgs {
    std::string queue_id;
};
CORVO_JSON_RECORD(JumpQueueTaskArgs, (), (queue_id))
void corvo_validate_fields(const JumpQueueTaskArgs& args, FieldErrors& errors);

struct OptimizeUserInputArgs {
    // The only member with a rule. The placeholder map is carried as text and is not parsed while
    // the record is decoded.
    std::string user_input;
    std::string placeholder_map;
    std::string agent_type;
};
CORVO_JSON_RECORD(OptimizeUserInputArgs, (), (user_input, placeholder_map, agent_type))
void corvo_validate_fields(const OptimizeUserInputArgs& args, FieldErrors& errors);

// Taken by the method "append_msg". The three texts task_id, message_id and decision must be
// non-empty; the rest may be empty or absent.
struct SendMsgToChatArgs {
    std::string task_id;
    std::string message_id;
    std::vector<chat::StandardChatMessagePart> message;
    std::string decision;
    // Kept as a JSON value of whatever shape was sent, whereas CreateWorkTreeArgs takes its
    // parsed_query as a text.
    std::optional<bj::value> parsed_query;
    // Eight unsigned bits, so it can hold 0 to 255.
    std::optional<std::uint8_t> asr_times;
    std::optional<bool> use_inbox;
};
CORVO_JSON_RECORD(SendMsgToChatArgs, (), (task_id, message_id, message, decision, parsed_query, asr_times, use_inbox))
inline constexpr std::string_view send_msg_to_chat_args_defaulted[] = {"message"};
// The pointer parameter only selects the overload for this record and is not read. The list of
// defaulted names lies at namespace scope, so it outlives the options that refer to it.
constexpr json::RecordOptions corvo_json_options(const SendMsgToChatArgs*) {
    return {.defaulted = send_msg_to_chat_args_defaulted};
}
void corvo_validate_fields(const SendMsgToChatArgs& args, FieldErrors& errors);

// The user's answer to a running task's question; `response_type` travels as "type".
struct ProvideUserResponseArgs {
    // The task id and the response type are plain members, while the tool call id, tool name and
    // decision are optional; all five have a length rule.
    std::string task_id;
    std::string response_type;
    std::optional<std::string> toolcall_id;
    std::optional<std::string> tool_name;
    std::optional<std::string> decision;
    // A free-form JSON value, handed on without a check of its contents.
    std::optional<bj::value> params;
};
CORVO_JSON_RECORD(ProvideUserResponseArgs, (), (task_id, response_type, toolcall_id, tool_name, decision, params))
inline constexpr json::Rename provide_user_response_renames[] = {{"response_type", "type"}};
// Each rename gives the member name first and the JSON key second. The CORVO_JSON_RECORD line
// therefore lists response_type, not "type".
constexpr json::RecordOptions corvo_json_options(const ProvideUserResponseArgs*) {
    return {.renames = provide_user_response_renames};
}
void corvo_validate_fields(const ProvideUserResponseArgs& args, FieldErrors& errors);

// Worktrees.

struct CreateWorkTreeArgs {
    // A text here, and it must not be empty.
    std::string parsed_query;
};
CORVO_JSON_RECORD(CreateWorkTreeArgs, (), (parsed_query))
void corvo_validate_fields(const CreateWorkTreeArgs& args, FieldErrors& errors);

struct RemoveWorkTreeArgs {
    std::string session_id;
};
CORVO_JSON_RECORD(RemoveWorkTreeArgs, (), (session_id))
void corvo_validate_fields(const RemoveWorkTreeArgs& args, FieldErrors& errors);

// Describes a finished merge by the branch and hash of its target and of its source. These four
// and the session id must be non-empty.
struct UpdateWorkTreeAfterMergeArgs {
    std::string session_id;
    std::string merged_target_branch;
    std::string merged_target_hash;
    std::string merged_source_branch;
    std::string merged_source_hash;
    // Optional, so the method has to cope with a merge that comes without a time.
    std::optional<std::int64_t> merged_at;
};
CORVO_JSON_RECORD(UpdateWorkTreeAfterMergeArgs, (),
                  (session_id, merged_target_branch, merged_target_hash, merged_source_branch, merged_source_hash,
                   merged_at))
void corvo_validate_fields(const UpdateWorkTreeAfterMergeArgs& args, FieldErrors& errors);

// Replies.

struct CreateSessionResponse {
    // SessionData is the same record that GetSessionsResponse lists, so a created session and a
    // listed one share their form.
    chat::SessionData session;
};
CORVO_JSON_RECORD(CreateSessionResponse, (), (session))

struct GetSessionsResponse {
    std::vector<chat::SessionData> sessions;
    // Optional, unlike the count in CountSessionsResponse, so a list can be answered without a
    // total.
    std::optional<std::uint64_t> total_count;
};
// The only record here that takes the option chat::written_with_nulls, through the overload that
// follows.
CORVO_JSON_RECORD(GetSessionsResponse, (), (sessions, total_count))
constexpr json::RecordOptions corvo_json_options(const GetSessionsResponse*) { return chat::written_with_nulls; }

struct CountSessionsResponse {
    // Starts at 0, so a reply that is never filled in reports no sessions rather than an
    // indeterminate number.
    std::uint64_t total_count = 0;
};
CORVO_JSON_RECORD(CountSessionsResponse, (), (total_count))

struct ExportPastChatResponse {
    std::string file_path;
};
CORVO_JSON_RECORD(ExportPastChatResponse, (), (file_path))

struct OptimizeUserInputResponse {
    std::string optimized_input;
    std::string trace_id;
};
CORVO_JSON_RECORD(OptimizeUserInputResponse, (), (optimized_input, trace_id))

struct CreateWorkTreeResponse {
    std::string worktree_branch_name;
    std::string worktree_path;
};
CORVO_JSON_RECORD(CreateWorkTreeResponse, (), (worktree_branch_name, worktree_path))

struct UpdateWorkTreeAfterMergeResponse {
    // True unless the method sets it otherwise; a method that fails returns an ErrorResponse
    // instead of this record.
    bool success = true;
};
CORVO_JSON_RECORD(UpdateWorkTreeAfterMergeResponse, (), (success))

}  // namespace corvo::handler

// These lines stand outside the namespace, hence the full names. Each needs its
// CORVO_JSON_RECORD_INSTANTIATE line in chat_args_codec.cpp, or the linker finds no codec for the
// record. ChatArgs is not listed, since its record is defined elsewhere.
CORVO_JSON_RECORD_EXTERN(corvo::handler::CreateSessionResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetSessionsResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CountSessionsResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ExportPastChatResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::OptimizeUserInputResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CreateWorkTreeResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::UpdateWorkTreeAfterMergeResponse);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CreateSessionArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetSessionsArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CountSessionsArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::DeleteSessionArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::UpdateSessionTitleArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ForkSessionArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ExportPastChatArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ChatMigrateArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetMessagesArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetMessagesByMessageIdsArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ArchiveMessageArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::DeleteMessageArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::GetChatTurnCostDetailArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::StopChatArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::JumpQueueTaskArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::OptimizeUserInputArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::SendMsgToChatArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ProvideUserResponseArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CreateWorkTreeArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::RemoveWorkTreeArgs);
CORVO_JSON_RECORD_EXTERN(corvo::handler::UpdateWorkTreeAfterMergeArgs);
