#pragma once
// The tool cache on disk: under the user data folder, "mcps", one folder per set of workspace
// folders, one per agent and one per tool group, each group with "SERVER_METADATA.json" and a
// "tools" folder holding one JSON file per tool. Beside it `ToolCacheMemory`, the library's memory
// of the integrated groups that the agent server sent, per model configuration, so a later event
// may ask for them again by name.
//
// Every name that comes from outside (agent ids, group and tool names) reaches the file system
// only through `sanitize_cache_name`; an empty agent id, or one with a path separator or NUL, opens
// no folder.

#include "domain/adapter/agent_server_bodies.hpp"
#include "domain/records/adapter/llm_stream_event.hpp"
#include "domain/records/agent/custom_agent_info.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/mcp_records.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "corvo/base/async_rw_lock.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

// One of an agent's own tools as the cache keeps it; `group` is without the "integrated_" prefix.
struct IntegratedToolRecord {
    std::string name;
    std::string description;
    std::string group;
    boost::json::value arguments;
    bool operator==(const IntegratedToolRecord&) const = default;
};

inline constexpr std::string_view integrated_group_prefix = "integrated_";

// Letters and digits (in the Unicode sense) and "-" stay; every other character becomes "_".
std::string sanitize_cache_name(std::string_view text);
// The agent id sanitised and cut to its first 16 characters.
std::string agent_cache_dir_name(std::string_view agent_id);
// "empty", or "s"/"m", "_", the last components of the sorted folders, "_" and 8 hex digits of the
// SHA-256 of the sorted paths joined with "|".
std::string workspace_cache_dir_name(const std::vector<std::string>& workspace_folders);
// <user data>/mcps/<workspace name>; nothing when no user data folder is known.
std::optional<std::filesystem::path> get_tool_cache_base_dir(const std::vector<std::string>& workspace_folders);
// The agent's folder below `base`; nothing (after a warning) for an empty id or one with a path
// separator or NUL.
std::optional<std::filesystem::path> agent_cache_dir(const std::filesystem::path& base, std::string_view agent_id,
                                                     std::string_view log_tag);

// Empties an agent folder; the folder itself stays. Failures are logged and skipped.
void clean_agent_dir(const std::filesystem::path& folder);
// Creates the folder and its parents; false after a warning.
bool ensure_cache_dir(const std::filesystem::path& folder);
// Writes the value pretty-printed (two-space indent, no newline at the end), replacing the file.
void write_json_file(const std::filesystem::path& file, const boost::json::value& value);

// One group per IDE extension, named by its MCP server name.
void write_tool_group_files(const std::filesystem::path& agent_folder,
                            const std::vector<toolcall::AgentExtension>& extensions);
// One group per MCP tool group the task keeps, named by its server name.
void write_tool_group_files(const std::filesystem::path& agent_folder, const std::vector<adapter::McpInfo>& groups);
// One "integrated_" group per distinct `group` of the records.
void write_integrated_tool_groups(const std::filesystem::path& agent_folder,
                                  const std::vector<IntegratedToolRecord>& records);

std::vector<std::string> mcp_group_names(const std::vector<toolcall::AgentExtension>& extensions);
std::vector<std::string> mcp_group_names(const std::vector<adapter::McpInfo>& groups);
// "integrated_" + group per record, sorted, each once.
std::vector<std::string> integrated_group_names(const std::vector<IntegratedToolRecord>& records);

struct AgentToolGroups {
    std::string agent_id;
    std::vector<IntegratedToolRecord> records;
    std::optional<std::vector<adapter::McpInfo>> mcp_groups;
};

struct ToolCacheWriteResult {
    std::optional<agent::McpFolderInfo> main;
    std::map<std::string, agent::McpFolderInfo> sub_agents;
};

// Rewrites the folders of the main agent and each sub-agent under the workspace set's base folder.
// An agent that ends with no group gets no entry. File work: call it on the blocking pool.
ToolCacheWriteResult write_tools_to_cache_dir(const std::optional<std::vector<std::string>>& workspace_folders,
                                              const AgentToolGroups& main_agent,
                                              const std::vector<AgentToolGroups>& sub_agents);

// The memory-cache key of a model: a preset's configuration name whole, any other's after its
// last "//".
std::string tool_cache_memory_key(const model::CustomModel& model);

// The groups the agent server sent, by memory-cache key, and the lock a cache write holds while
// tool runs wait for it. One per library, built by the composition root; a coroutine of it keeps
// it alive until it ends.
class ToolCacheMemory : public std::enable_shared_from_this<ToolCacheMemory> {
public:
    // Rewrites the agent's integrated groups from the event, reusing remembered groups where the
    // event asks for them, and remembers what it wrote under `memory_key`. Runs under the write
    // lock; its file work runs on the blocking pool.
    boost::asio::awaitable<void> handle_tool_cache_data_event(std::vector<std::string> workspace_folders,
                                                              std::string agent_id, std::string memory_key,
                                                              adapter::ToolCacheDataEvent event);
    // The same, synchronously and without the write lock (the caller holds it or needs none).
    void handle_tool_cache_data_event_now(const std::vector<std::string>& workspace_folders, std::string_view agent_id,
                                          std::string_view memory_key, const adapter::ToolCacheDataEvent& event);

    // Per memory-cache key, its group keys sorted.
    std::map<std::string, std::vector<std::string>> snapshot_cached_tool_groups() const;
    // Returns once no event handling holds the write lock.
    boost::asio::awaitable<void> wait_for_tool_cache_write();

    // Forgets every remembered group.
    void clear();

private:
    using GroupMap = std::map<std::string, std::vector<IntegratedToolRecord>>;
    mutable std::shared_mutex m_;
    std::map<std::string, GroupMap> by_key_;
    base::RwLockCore writing_;
};

}  // namespace corvo::plan
