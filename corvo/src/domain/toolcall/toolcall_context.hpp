#pragma once
// What a tool receives for its run: the ids of its turn and the services of the tool-call service,
// reached through the context's operations.

#include "domain/records/snapshot/ai_edit_diff.hpp"
#include "domain/toolcall/toolcall_service.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace corvo::toolcall {

// The agent a run belongs to.
struct AgentInfo {
    std::string chat_session_id;
    std::string message_id;
    std::string identifier;
    std::vector<std::string> texts;
    std::uint8_t agent_type = 31;
    std::optional<std::int64_t> value;
    std::set<std::string> context_keys;
};

// A value a caller hands to the run; it may offer a model of its own.
class CallerValue {
public:
    virtual ~CallerValue() = default;
    virtual std::shared_ptr<const model::CustomModel> model_handle() const { return nullptr; }
};

// The per-call state, read and written under its lock.
struct ToolcallSharedState {
    mutable std::mutex mutex;
    std::vector<ToolName> tool_names;
    std::optional<std::string> tool_name;
    std::optional<std::string> caller_text;
    std::optional<boost::json::value> third;
    std::uint8_t code_a = 0;
    bool shared_history = false;  // todo lists are shared by the agent kinds of one chat
};

struct FolderMentionInfo {
    std::string toolcall_id;
    std::string identifier;
    std::optional<std::int64_t> value;
    bool hash_folder = false;
};

struct ToolcallContext {
    std::shared_ptr<const ToolcallEntity> entity_record;
    std::shared_ptr<const chat::AgentContext> request;
    std::shared_ptr<ToolcallServiceImpl> service;
    std::shared_ptr<const model::CustomModel> model;
    std::shared_ptr<ToolcallSharedState> state;
    std::shared_ptr<const AgentInfo> agent;
    std::shared_ptr<const CallerValue> caller;
    boost::json::value second_caller_value;
    std::uint8_t code_b = 0;

    const ToolcallEntity& entity() const { return *entity_record; }
    std::string message_id() const { return agent ? agent->message_id : std::string(); }
    std::string agent_text() const { return agent ? agent->identifier : std::string(); }
    std::vector<std::string> agent_text_list() const { return agent ? agent->texts : std::vector<std::string>{}; }
    std::string session_id() const { return agent ? agent->chat_session_id : std::string(); }
    const chat::AgentContext& request_context() const { return *request; }
    FolderMentionInfo folder_mention_info() const;
    std::uint8_t agent_type() const { return agent ? agent->agent_type : 31; }
    std::optional<std::string> caller_text() const;
    std::uint8_t code_a() const;
    std::string toolcall_id() const { return entity_record->id; }
    std::shared_ptr<const CallerValue> caller_value() const { return caller; }
    const std::shared_ptr<user_configuration::ConfigurationService>& configuration_service() const {
        return service->configuration();
    }
    std::uint8_t get_code_b() const { return code_b; }

    // ---- apply and knowledge-graph operations ----
    boost::asio::awaitable<std::expected<std::string, ToolcallError>> fast_apply_content(
        std::string file_path, FileContentWithReal content, std::string edit, std::string instruction,
        std::optional<std::string> code_language) const;
    boost::asio::awaitable<std::expected<std::string, ToolcallError>> search_replace_content(
        std::string file_path, std::string current, std::string edit, std::string instruction, std::uint8_t scene) const;
    boost::asio::awaitable<std::expected<std::pair<std::string, std::string>, ToolcallError>> apply_structure_blocks(
        std::string file_path, FileContentWithReal content, std::vector<EditBlock> blocks, std::string instruction,
        std::uint8_t scene) const;
    boost::asio::awaitable<std::expected<std::vector<EditBlock>, ToolcallError>> find_replaceable_blocks(
        std::string file_path, FileContentWithReal content, std::vector<EditBlock> blocks, std::string second) const;

    // ---- snapshots and the show-diff switch ----
    boost::asio::awaitable<std::expected<void, ToolcallError>> update_snapshot(
        std::string toolcall_id, std::vector<FileToolcallDataChange> changes) const;
    boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, ToolcallError>>
    get_message_ai_edit_file_diff_list() const;
    boost::asio::awaitable<bool> can_show_diff() const;
    boost::asio::awaitable<bool> can_show_diff_for_path(std::string path) const;
    boost::asio::awaitable<void> rollback_snapshot_v2(std::string toolcall_id) const;

    boost::asio::awaitable<std::expected<std::optional<std::vector<boost::json::value>>, ToolcallError>>
    search_codebase_chunks(std::string query, std::vector<std::string> folder_paths) const;
    boost::asio::awaitable<std::expected<std::string, ToolcallError>> get_file_outline(
        std::string file_path, std::optional<std::int32_t> start_line, std::optional<std::int32_t> end_line,
        bool add_line_numbers) const;

    std::shared_ptr<ShallowMementoService> lazy_service_a() const { return service->memento_service(); }
    const std::shared_ptr<DiagnosticService>& diagnostic_service() const { return service->diagnostics(); }
    const std::shared_ptr<TodoListService>& todo_list_service() const { return service->todo(); }
    std::shared_ptr<CoreMemoryToolService> lazy_service_b() const { return service->core_memory_service(); }
    const std::shared_ptr<web_search::SearchService>& search_service() const { return service->search(); }
    // The caller's model when its value offers one, else the context's.
    std::shared_ptr<const model::CustomModel> model_handle() const;
    std::shared_ptr<ToolcallSharedState> shared_state() const { return state; }
    // A command this call left running in an IDE terminal, for the later status checks; `cwd`
    // falls back to the request's first workspace folder.
    void record_background_command(std::string command_id, std::string command_line,
                                   std::optional<std::string> cwd) const;
    // The page that background command serves.
    void record_preview_url(std::string command_id, std::string url) const;
};

std::shared_ptr<ToolcallContext> build_toolcall_context(std::shared_ptr<const ToolcallEntity> entity,
                                                        std::shared_ptr<const chat::AgentContext> request,
                                                        std::shared_ptr<ToolcallServiceImpl> service,
                                                        std::shared_ptr<const model::CustomModel> model,
                                                        std::shared_ptr<const AgentInfo> agent,
                                                        std::shared_ptr<const CallerValue> caller,
                                                        boost::json::value second_caller_value, std::uint8_t code_b);

// The path a tool call names as the system takes it: absolute (a relative path lies in the first
// folder), its existing links resolved, "." and ".." folded. Touches the file system.
std::string resolved_tool_path(std::string_view path, const std::vector<std::string>& folders);

// Whether the path lies in one of the folders, comparing whole components of the resolved paths.
bool is_path_in_folders(std::string_view path, const std::vector<std::string>& folders);

}  // namespace corvo::toolcall
