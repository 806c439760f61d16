#pragma once
// The extra context a plan step sends with its tool results: side information for the model that
// is not itself a tool result. Every member of ExtraContext is left out of the JSON when absent,
// so one with nothing in it is written as {}.

#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/chat/session_reply_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

// A user message that arrived while the step ran; "message" is null when it has no parts.
struct PendingMessage {
    std::string session_id;
    std::optional<std::vector<chat::StandardChatMessagePart>> message;
};
CORVO_JSON_RECORD(PendingMessage, (), (session_id, message))
constexpr json::RecordOptions corvo_json_options(const PendingMessage*) { return {.null_for_absent = true}; }

struct ExitPlanModeCurrentPlanContext {
    std::string current_plan;
};
CORVO_JSON_RECORD(ExitPlanModeCurrentPlanContext, (), (current_plan))

struct MultiRulesData {
    std::optional<bool> has_files_specific_rules_attached;
};
CORVO_JSON_RECORD(MultiRulesData, (), (has_files_specific_rules_attached))

// Written "add", "update", "delete", "rename", "read" and "search".
enum class FileActionType { add, update, delete_file, rename, read, search };
std::string_view file_action_type_text(FileActionType type);

enum class FileActionStatus { success, failed };
BOOST_DESCRIBE_ENUM(FileActionStatus, success, failed)

// One file a tool of the step acted on.
struct FileAction {
    std::string file_path;
    FileActionType action_type = FileActionType::add;
    std::string action_tool_name;
    FileActionStatus action_status = FileActionStatus::success;
    std::optional<std::string> action_error_message;
};
CORVO_JSON_RECORD(FileAction, (), (file_path, action_type, action_tool_name, action_status, action_error_message))

struct BrowserUseContext {
    std::optional<bool> is_locked;
    std::optional<bool> user_took_over;
    std::optional<std::string> snapshot_after_user_took_over;
};
CORVO_JSON_RECORD(BrowserUseContext, (), (is_locked, user_took_over, snapshot_after_user_took_over))

struct NotifyUserData {
    std::vector<std::string> file_paths;
    std::optional<std::vector<std::string>> contents;
};
CORVO_JSON_RECORD(NotifyUserData, (), (file_paths, contents))

struct BackgroundAgentRequest {
    std::string action;
    std::optional<std::map<std::string, std::string>> payload;
};
CORVO_JSON_RECORD(BackgroundAgentRequest, (), (action, payload))

struct ExtraContext {
    std::optional<PendingMessage> pending_message;
    std::optional<std::vector<chat::TodoItem>> todo_list;
    std::optional<ExitPlanModeCurrentPlanContext> plan_mode;
    std::optional<MultiRulesData> multi_rules;
    std::optional<std::vector<std::string>> continue_write_list;
    std::optional<std::vector<FileAction>> file_actions;
    std::optional<BrowserUseContext> browser_use;
    std::optional<NotifyUserData> notify_user;
    std::optional<bool> prev_turn_user_canceled;
    std::optional<BackgroundAgentRequest> background_agent;
};
CORVO_JSON_RECORD(ExtraContext, (),
                  (pending_message, todo_list, plan_mode, multi_rules, continue_write_list, file_actions, browser_use,
                   notify_user, prev_turn_user_canceled, background_agent))

}  // namespace corvo::plan

namespace corvo::json {

template <>
struct Codec<plan::FileActionType> {
    static Result<plan::FileActionType> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(plan::FileActionType type) { return bj::value(plan::file_action_type_text(type)); }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::plan::PendingMessage);
CORVO_JSON_RECORD_EXTERN(corvo::plan::ExitPlanModeCurrentPlanContext);
CORVO_JSON_RECORD_EXTERN(corvo::plan::MultiRulesData);
CORVO_JSON_RECORD_EXTERN(corvo::plan::FileAction);
CORVO_JSON_RECORD_EXTERN(corvo::plan::BrowserUseContext);
CORVO_JSON_RECORD_EXTERN(corvo::plan::NotifyUserData);
CORVO_JSON_RECORD_EXTERN(corvo::plan::BackgroundAgentRequest);
CORVO_JSON_RECORD_EXTERN(corvo::plan::ExtraContext);
