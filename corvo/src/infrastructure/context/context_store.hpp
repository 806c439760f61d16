#pragma once
// The text store that travels with a request's context: steps of a chat leave texts under keys
// for later steps (tool-call run modes, sandbox status, terminal lists). All copies of one context
// share one store by handle.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::context {

class ContextStore {
public:
    std::optional<std::string> read(std::string_view key) const;
    // Stores `value`, dropping any earlier value under the key.
    void insert(std::string key, std::string value);
    std::optional<std::string> remove(std::string_view key);

private:
    mutable std::mutex m_;  // held for one map operation only
    std::map<std::string, std::string, std::less<>> values_;
};

using ContextStoreRef = std::shared_ptr<ContextStore>;

std::optional<std::string> read_context_value(const ContextStore& store, std::string_view key);
void insert_context_value(ContextStore& store, std::string key, std::string value);
std::optional<std::string> remove_context_value(ContextStore& store, std::string_view key);

// Key prefixes in use; the full key is the prefix followed by a tool-call id or terminal name.
inline constexpr std::string_view run_command_in_sandbox_key = "toolcall_run_command_in_sandbox_";
inline constexpr std::string_view history_sandbox_status_key = "toolcall_history_sandbox_status_";
inline constexpr std::string_view history_run_mode_key = "toolcall_history_run_mode_";
inline constexpr std::string_view last_hit_restricted_type_key = "last_hit_restricted_type_";
inline constexpr std::string_view latest_available_terminals_key = "latest_available_terminals";
inline constexpr std::string_view command_terminal_cursor_key = "command_terminal_cursor:";
inline constexpr std::string_view write_file_first_flag_key = "write_file_toolcall_in_progress_first_flag:";
inline constexpr std::string_view write_file_exists_key = "write_file_toolcall_file_exists:";
inline constexpr std::string_view write_file_old_content_key = "write_file_toolcall_old_content:";
inline constexpr std::string_view write_file_latest_content_key = "write_file_toolcall_latest_content:";
inline constexpr std::string_view write_file_finished_snapshot_key = "write_file_toolcall_finished_snapshot:";

}  // namespace corvo::context
