#pragma once
// The records of the agent database tables, fields in column order.

#include "infrastructure/dal/model/entity.hpp"

#include <array>

namespace corvo::dal::model {

struct Agent {
    static constexpr std::string_view table = "agent";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string agent_id;
    std::string agent_type;
    std::string user_id;
    std::string name;
    std::string unique_name;
    std::string prompt;
    std::string description;
    std::string built_in_tool_list;
    std::string builtin_tool_list;
    std::optional<std::string> avatar_id;
    bool can_be_sub_agent{};
    std::optional<std::string> enterprise_agent_id;
    std::optional<std::string> enterprise_tenant_id;
    std::optional<std::string> enterprise_user_id;
    std::int32_t enterprise_version{};
    std::int64_t created_at{};
    std::int64_t updated_at{};
};
BOOST_DESCRIBE_STRUCT(Agent, (), (id, agent_id, agent_type, user_id, name, unique_name, prompt, description, built_in_tool_list, builtin_tool_list, avatar_id, can_be_sub_agent, enterprise_agent_id, enterprise_tenant_id, enterprise_user_id, enterprise_version, created_at, updated_at))

struct AgentMemberRelation {
    static constexpr std::string_view table = "agent_member_relation";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string parent_agent_id;
    std::string member_agent_id;
    std::string relation_type;
    std::int64_t created_at{};
    std::int64_t updated_at{};
};
BOOST_DESCRIBE_STRUCT(AgentMemberRelation, (), (id, parent_agent_id, member_agent_id, relation_type, created_at, updated_at))

struct AgentRun {
    static constexpr std::string_view table = "agent_run";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string agent_run_id;
    std::optional<std::string> parent_run_id;
    std::string agent_id;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(AgentRun, (), (id, agent_run_id, parent_run_id, agent_id, created_at, updated_at, deleted_at))

struct ChatMessage {
    static constexpr std::string_view table = "chat_message";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string session_id;
    std::string message_id;
    std::string message_type;
    std::string message_role;
    std::int32_t message_index{};
    std::int32_t is_archived{};
    std::string reply_to_message_id;
    std::string user_message_context;
    std::int32_t revertible{};
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (), (id, session_id, message_id, message_type, message_role, message_index, is_archived, reply_to_message_id, user_message_context, revertible, created_at, updated_at, deleted_at))

struct ChatMessageChat {
    static constexpr std::string_view table = "chat_message_chat";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string message_id;
    std::string content;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(ChatMessageChat, (), (id, message_id, content, created_at, updated_at, deleted_at))

struct ChatMessageGeneral {
    static constexpr std::string_view table = "chat_message_general";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string message_id;
    std::string content;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(ChatMessageGeneral, (), (id, message_id, content, created_at, updated_at, deleted_at))

struct ChatMessageTask {
    static constexpr std::string_view table = "chat_message_task";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string message_id;
    std::string task_id;
    std::string content;
    std::string summary;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(ChatMessageTask, (), (id, message_id, task_id, content, summary, created_at, updated_at, deleted_at))

struct ChatSession {
    static constexpr std::string_view table = "chat_session";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string session_id;
    std::string project_id;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
    std::string session_type;
    std::string session_title;
    std::string agent_process_support;
    std::string worktree_id;
    std::string context;
};
BOOST_DESCRIBE_STRUCT(ChatSession, (), (id, session_id, project_id, created_at, updated_at, deleted_at, session_type, session_title, agent_process_support, worktree_id, context))

struct ChatTurn {
    static constexpr std::string_view table = "chat_turn";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string session_id;
    std::string turn_id;
    std::string agent_type;
    std::string reply_to_message_id;
    std::string response_message_id;
    std::string requirement_id;
    std::string rewritten_user_message;
    std::string turn_status;
    std::string error_message;
    std::string context;
    std::string agent_id;
    std::string agent_name;
    std::optional<std::string> agent_avatar_id;
    std::string additional_context;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
    bool is_worktree{};
};
BOOST_DESCRIBE_STRUCT(ChatTurn, (), (id, session_id, turn_id, agent_type, reply_to_message_id, response_message_id, requirement_id, rewritten_user_message, turn_status, error_message, context, agent_id, agent_name, agent_avatar_id, additional_context, created_at, updated_at, deleted_at, is_worktree))

struct Checkpoint {
    static constexpr std::string_view table = "checkpoint";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string checkpoint_id;
    std::string content;
    std::string chat_session_id;
    std::string task_id;
    std::string version;
    std::int64_t created_at{};
    std::int64_t updated_at{};
};
BOOST_DESCRIBE_STRUCT(Checkpoint, (), (id, checkpoint_id, content, chat_session_id, task_id, version, created_at, updated_at))

struct CoreMemory {
    static constexpr std::string_view table = "core_memory";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;
    static constexpr bool absent_column_is_null = true;

    std::int32_t id{};
    std::string memento_id;
    std::string content;
    std::optional<std::string> user_id;
    std::optional<std::string> project_id;
    std::string scope;
    std::int32_t hit_count{};
    std::optional<std::int64_t> last_used_at;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::string category;
    std::string keywords;
    std::string via;
    std::string title;
    std::string version;
};
BOOST_DESCRIBE_STRUCT(CoreMemory, (), (id, memento_id, content, user_id, project_id, scope, hit_count, last_used_at, created_at, updated_at, category, keywords, via, title, version))

struct FastApplyRecord {
    static constexpr std::string_view table = "fast_apply_record";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string fast_apply_record_id;
    std::string source_id;
    std::string source_type;
    std::string code_before;
    std::string edit_plan;
    std::string edit_instruction;
    std::string edit_context;
    std::string full_prompt;
    std::string code_after;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(FastApplyRecord, (), (id, fast_apply_record_id, source_id, source_type, code_before, edit_plan, edit_instruction, edit_context, full_prompt, code_after, created_at, updated_at, deleted_at))

struct HistoryTodoList {
    static constexpr std::string_view table = "history_todo_list";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string session_id;
    std::string message_id;
    std::string history_v2_id;
    std::int32_t todo_list_id{};
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
    bool is_clear{};
    std::string agent_type;
    std::string agent_run_id;
};
BOOST_DESCRIBE_STRUCT(HistoryTodoList, (), (id, session_id, message_id, history_v2_id, todo_list_id, created_at, updated_at, deleted_at, is_clear, agent_type, agent_run_id))

struct HistoryV2 {
    static constexpr std::string_view table = "history_v2";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string history_v2_id;
    std::string session_id;
    std::string message_id;
    std::string messages;
    std::int32_t token_usage{};
    std::optional<std::string> summary;
    std::optional<std::string> accumulated_summary;
    std::optional<std::uint32_t> compress_token_usage;
    bool summarized_above{};
    std::optional<bool> micro_compacted;
    std::optional<std::string> micro_compact_strategy;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
    std::string agent_type;
    std::string content_source;
    std::string agent_run_id;
};
BOOST_DESCRIBE_STRUCT(HistoryV2, (), (id, history_v2_id, session_id, message_id, messages, token_usage, summary, accumulated_summary, compress_token_usage, summarized_above, micro_compacted, micro_compact_strategy, created_at, updated_at, deleted_at, agent_type, content_source, agent_run_id))

struct McpServerAgentRelation {
    static constexpr std::string_view table = "mcp_server_agent_relation";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string mcp_server_id;
    std::string agent_id;
    std::string type;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::string disabled_tools;
};
BOOST_DESCRIBE_STRUCT(McpServerAgentRelation, (), (id, mcp_server_id, agent_id, type, created_at, updated_at, disabled_tools))

struct MultiRootPath {
    static constexpr std::string_view table = "multi_root_path";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string root_path_id;
    std::string root_absolute_path;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::optional<std::int64_t> deleted_at;
};
BOOST_DESCRIBE_STRUCT(MultiRootPath, (), (id, root_path_id, root_absolute_path, created_at, updated_at, deleted_at))

struct PlanItemCoreMemorySnapshot {
    static constexpr std::string_view table = "plan_item_core_memory_snapshot";
    static constexpr std::array<std::string_view, 1> primary_key = {"picms_id"};
    static constexpr bool generated_id = false;
    static constexpr bool absent_column_is_null = true;

    std::string picms_id;
    std::optional<std::string> plan_item_id;
    std::optional<std::string> toolcall_id;
    std::string memento_id;
    std::string snapshot_type;
    std::optional<std::string> category;
    std::optional<std::string> keywords;
    std::optional<std::string> via;
    std::string scope;
    std::optional<std::int32_t> hit_count;
    std::optional<std::int64_t> last_used_at;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::string version;
    std::string title;
    std::string content;
};
BOOST_DESCRIBE_STRUCT(PlanItemCoreMemorySnapshot, (), (picms_id, plan_item_id, toolcall_id, memento_id, snapshot_type, category, keywords, via, scope, hit_count, last_used_at, created_at, updated_at, version, title, content))

struct Project {
    static constexpr std::string_view table = "project";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string project_id;
    std::string source;
    std::string user_id;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> absolute_path;
    std::string biz_project_id;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::optional<std::int64_t> deleted_at;
    std::string workspace_status;
    std::optional<std::string> transient_fallback_project_id;
};
BOOST_DESCRIBE_STRUCT(Project, (), (id, project_id, source, user_id, name, description, absolute_path, biz_project_id, created_at, updated_at, deleted_at, workspace_status, transient_fallback_project_id))

struct RulesAttachment {
    static constexpr std::string_view table = "rules_attachment";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string message_id;
    std::string chat_session_id;
    std::string agent_run_id;
    bool is_sub_agent_run{};
    std::string attached_rules;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::optional<std::int64_t> deleted_at;
};
BOOST_DESCRIBE_STRUCT(RulesAttachment, (), (id, message_id, chat_session_id, agent_run_id, is_sub_agent_run, attached_rules, created_at, updated_at, deleted_at))

struct ServerHistory {
    static constexpr std::string_view table = "server_history_info";
    static constexpr std::array<std::string_view, 1> primary_key = {"history_id"};
    static constexpr bool generated_id = false;

    std::string history_id;
    std::string client_history_id;
    std::string conversation_id;
    std::optional<std::string> session_id;
    std::string task_id;
    std::optional<std::string> agent_run_id;
    std::optional<bool> is_deleted;
    std::string messages;
    std::int64_t token_usage{};
    std::optional<std::string> summary;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::string source;
    std::optional<std::string> user_id;
    std::string agent_type;
    std::optional<std::string> item_summary;
    std::optional<std::int64_t> item_token_usage;
    std::optional<std::int64_t> expired_at;
    std::string history_source;
    bool summarized_above{};
    std::optional<bool> micro_compacted;
    std::optional<std::string> micro_compact_strategy;
    std::optional<std::string> extra_info;
};
BOOST_DESCRIBE_STRUCT(ServerHistory, (), (history_id, client_history_id, conversation_id, session_id, task_id, agent_run_id, is_deleted, messages, token_usage, summary, created_at, updated_at, source, user_id, agent_type, item_summary, item_token_usage, expired_at, history_source, summarized_above, micro_compacted, micro_compact_strategy, extra_info))

struct SessionProject {
    static constexpr std::string_view table = "session_project";
    static constexpr std::array<std::string_view, 2> primary_key = {"session_id", "project_id"};
    static constexpr bool generated_id = false;

    std::string session_id;
    std::string project_id;
};
BOOST_DESCRIBE_STRUCT(SessionProject, (), (session_id, project_id))

struct Task {
    static constexpr std::string_view table = "task";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string task_id;
    std::string session_id;
    std::string message_id;
    std::string status;
    std::string summary;
    std::optional<std::int64_t> created_at;
    std::optional<std::int64_t> updated_at;
    std::optional<bool> deleted;
    std::optional<Json> messages;
    std::optional<std::string> server_task_id;
};
BOOST_DESCRIBE_STRUCT(Task, (), (id, task_id, session_id, message_id, status, summary, created_at, updated_at, deleted, messages, server_task_id))

struct TodoList {
    static constexpr std::string_view table = "todo_list";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string merged_todo_list;
    std::string hash;
    std::int64_t created_at{};
    std::int64_t updated_at{};
    std::int64_t deleted_at{};
};
BOOST_DESCRIBE_STRUCT(TodoList, (), (id, merged_todo_list, hash, created_at, updated_at, deleted_at))

struct UserConfiguration {
    static constexpr std::string_view table = "user_configuration";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string uc_id;
    std::string user_id;
    std::string configuration;
    std::int64_t created_at{};
    std::int64_t updated_at{};
};
BOOST_DESCRIBE_STRUCT(UserConfiguration, (), (id, uc_id, user_id, configuration, created_at, updated_at))

struct Worktree {
    static constexpr std::string_view table = "worktree";
    static constexpr std::array<std::string_view, 1> primary_key = {"id"};
    static constexpr bool generated_id = true;

    std::int32_t id{};
    std::string worktree_id;
    std::string session_id;
    std::string worktree_path;
    std::string worktree_branch;
    std::string worktree_status;
    std::string merged_source_branch;
    std::string merged_target_branch;
    std::string merged_source_hash;
    std::string merged_target_hash;
    std::int64_t merged_at{};
    std::int64_t created_at{};
    std::int64_t updated_at{};
};
BOOST_DESCRIBE_STRUCT(Worktree, (), (id, worktree_id, session_id, worktree_path, worktree_branch, worktree_status, merged_source_branch, merged_target_branch, merged_source_hash, merged_target_hash, merged_at, created_at, updated_at))

// The relations `agent` declares: its MCP server rows and its member rows, both by `agent_id`.
inline constexpr Relation agent_mcp_server_relations{"agent", "agent_id", "mcp_server_agent_relation", "agent_id"};
inline constexpr Relation agent_member_relations{"agent", "agent_id", "agent_member_relation", "parent_agent_id"};

}  // namespace corvo::dal::model
