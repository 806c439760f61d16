/*
 * Checks decoded chat arguments, mostly that ids and other required texts are not empty. Each
 * overload adds its findings to the caller's FieldErrors and returns nothing, and no rule stops
 * the next one, so one pass can report several fields. The quoted name is the one an error is
 * filed under; it is a plain string, so renaming a member does not change it.
 */
#include "handler/chat/chat_args.hpp"

namespace corvo::handler {

// Only the two ids are checked here; the model name and the agent type are dealt with later, in
// complete_chat_model.
void corvo_validate_fields(const ChatArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
    check_length_min(errors, "message_id", args.message_id, 1);
}

void corvo_validate_fields(const CreateSessionArgs& args, FieldErrors& errors) {
    check_length_min(errors, "project_id", args.project_id, 1);
}

void corvo_validate_fields(const GetSessionsArgs& args, FieldErrors& errors) {
    check_length_min(errors, "project_id", args.project_id, 1);
}

void corvo_validate_fields(const CountSessionsArgs& args, FieldErrors& errors) {
    check_length_min(errors, "project_id", args.project_id, 1);
}

void corvo_validate_fields(const DeleteSessionArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
    check_length_min(errors, "project_id", args.project_id, 1);
}

void corvo_validate_fields(const ForkSessionArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
    check_length_min(errors, "message_id", args.message_id, 1);
    check_length_min(errors, "project_id", args.project_id, 1);
}

void corvo_validate_fields(const ExportPastChatArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
    check_length_min(errors, "export_path", args.export_path, 1);
}

// The session id, the times and the messages have no rule, so an empty message list passes this
// check.
void corvo_validate_fields(const ChatMigrateArgs& args, FieldErrors& errors) {
    check_length_min(errors, "project_id", args.project_id, 1);
}

// An empty page token is too short for its rule; the page size is not limited here.
void corvo_validate_fields(const GetMessagesArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
    check_length_min(errors, "next_page_token", args.next_page_token, 1);
}

void corvo_validate_fields(const GetMessagesByMessageIdsArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
    // The bounds count list entries, not characters: an empty list and one of 21 ids both break
    // the rule. The ids themselves are not checked, so an empty id within the list passes.
    check_length_range(errors, "message_ids", args.message_ids, 1, 20);
}

void corvo_validate_fields(const ArchiveMessageArgs& args, FieldErrors& errors) {
    check_length_min(errors, "message_id", args.message_id, 1);
}

void corvo_validate_fields(const DeleteMessageArgs& args, FieldErrors& errors) {
    check_length_min(errors, "message_id", args.message_id, 1);
}

void corvo_validate_fields(const StopChatArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
}

void corvo_validate_fields(const JumpQueueTaskArgs& args, FieldErrors& errors) {
    check_length_min(errors, "queue_id", args.queue_id, 1);
}

void corvo_validate_fields(const OptimizeUserInputArgs& args, FieldErrors& errors) {
    // Passes its own message for the error; the placeholder map and the agent type have no rule.
    check_length_min(errors, "user_input", args.user_input, 1, "user_input cannot be empty");
}

// The message parts are not checked, so a request with an empty list passes.
void corvo_validate_fields(const SendMsgToChatArgs& args, FieldErrors& errors) {
    check_length_min(errors, "task_id", args.task_id, 1);
    check_length_min(errors, "message_id", args.message_id, 1);
    check_length_min(errors, "decision", args.decision, 1);
}

// The rule names the member, response_type, although the request carries this text under the key
// "type". The free-form params are left unchecked.
void corvo_validate_fields(const ProvideUserResponseArgs& args, FieldErrors& errors) {
    check_length_min(errors, "task_id", args.task_id, 1);
    check_length_min(errors, "response_type", args.response_type, 1);
    check_length_min(errors, "toolcall_id", args.toolcall_id, 1);
    check_length_min(errors, "tool_name", args.tool_name, 1);
    check_length_min(errors, "decision", args.decision, 1);
}

void corvo_validate_fields(const CreateWorkTreeArgs& args, FieldErrors& errors) {
    check_length_min(errors, "parsed_query", args.parsed_query, 1);
}

void corvo_validate_fields(const RemoveWorkTreeArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
}

// Both sides of the merge need a branch and a hash; merged_at is optional and has no rule.
void corvo_validate_fields(const UpdateWorkTreeAfterMergeArgs& args, FieldErrors& errors) {
    check_length_min(errors, "session_id", args.session_id, 1);
    check_length_min(errors, "merged_target_branch", args.merged_target_branch, 1);
    check_length_min(errors, "merged_target_hash", args.merged_target_hash, 1);
    check_length_min(errors, "merged_source_branch", args.merged_source_branch, 1);
    check_length_min(errors, "merged_source_hash", args.merged_source_hash, 1);
}

}  // namespace corvo::handler
