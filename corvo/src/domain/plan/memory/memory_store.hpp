#pragma once
// The plan-side long memory on disk: the memory root ("memory" in the user data folder), the
// project id of a workspace, the user-profile and project-memory files, whole-file writes, and the
// reader of a chat session's newest message overviews (one JSON text per line, one file per day).

#include "domain/records/chat/agent_context.hpp"

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan::memory {

// KESTO_USER_DATA_DIR when set and not empty, else the home folder; then "memory".
std::expected<std::filesystem::path, std::string> memory_root_dir();
// <root>/projects/<project id>.
std::expected<std::filesystem::path, std::string> project_memory_dir(std::string_view project_id);
// <root>/projects/<project id>/project_memory.md and <root>/user_profile.md; nothing is created.
std::expected<std::filesystem::path, std::string> project_memory_file_path(std::string_view project_id);
std::expected<std::filesystem::path, std::string> user_profile_file_path();

// The project id of a path: drive paths become "/<lower-case letter>/...", backslashes "/", every
// character other than an ASCII letter or digit "-"; over 100 characters it is the last 100, "-"
// and a base-36 hash of the normalised path.
std::string project_id_of_path(std::string_view workspace_path);
// The id of the context's workspace folder, else of the first of its workspace folders; none when
// there is no usable path (an empty first folder is logged).
std::optional<std::string> get_project_id_by_workspace_folder(const chat::AgentContext& context);

// A session id names files under the memory root: one that is empty or holds a path separator or a
// NUL does no memory work.
bool is_usable_session_id(std::string_view session_id);
// The same blocking lock for each session id, for the life of the process: overview writers hold it
// exclusively, readers shared. Take it on the blocking pool only.
std::shared_ptr<std::shared_mutex> session_memory_lock(const std::string& session_id);

// Replaces `target` whole (its folder made as needed); on failure the old content stays. `label`
// names the write in the error. Blocking.
std::expected<void, std::string> write_memory_file_atomic(std::string_view content, std::string_view label,
                                                          const std::filesystem::path& target);

// The last `n` lines of an open file that are, trimmed, one JSON value each, newest first. Files of
// up to 1 MiB are read from the start and fail on bytes that are not UTF-8; larger ones are read
// backwards in 64 KiB chunks, only as far as the lines need, bad bytes replaced.
std::expected<std::vector<std::string>, std::string> read_last_n_lines(std::FILE* file, std::size_t n);

// The newest overview lines (at most 10) of a session: <project folder>/<day>/<file name> for today
// and the 29 days before, newest day first. Files of the three newest days are read under the
// session's shared lock. Never fails: unreadable files are skipped. Blocking.
std::vector<std::string> read_latest_message_overview(const std::string& session_id,
                                                      const std::string& project_folder,
                                                      const std::string& file_name);
std::vector<std::string> read_latest_message_overview_on(const std::string& session_id,
                                                         const std::string& project_folder,
                                                         const std::string& file_name,
                                                         std::chrono::year_month_day today);

// "%Y%m%d" of the day `days_back` days before `day`.
std::string day_folder_name(std::chrono::year_month_day day, int days_back);

}  // namespace corvo::plan::memory
