#pragma once
// The adapter's update: the file changes of one tool call or user operation become up to three
// versions of the session's chain (before, main, next), through the v2 service. The caller holds
// the chain's lock around the call.

#include "corvo/snapshot/v2/paths.hpp"
#include "corvo/snapshot/v2/service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::snapshot::v2 {

// One changed file of an update, as the adapter reads it.
struct UpdateFile {
    std::string file_path;  // absolute
    std::string current_content;
    std::string new_content;
    std::string file_action;  // "added", "modified" or "deleted"
};

struct SnapshotUpdate {
    std::string project_id;
    std::string chat_session_id;
    std::string message_id;
    std::vector<UpdateFile> file_infos;
    // Absent for an operation of the user.
    std::optional<std::string> toolcall_id;
    // Renames: a "deleted" entry and the "added" entry it became, by position.
    std::optional<std::vector<std::pair<std::size_t, std::size_t>>> rename_parts;
};

// The largest content the store keeps: 5 MiB of text.
inline constexpr std::size_t max_content_bytes = 5242880;

// Leaves out the entries whose current or new content is over the limit (each with a warning),
// drops the rename pairs that name one and renumbers the others; the number left out.
std::size_t leave_out_oversized(SnapshotUpdate& update);
// Bytes in MiB as the warning shows them: "5.5", "6.0", "0.0", "9.5367431640625e-5".
std::string mib_text(std::size_t bytes);

// Oversized entries are left out first (leave_out_oversized). Fails only when the main version
// (the tool call's, which keeps the files' contents before the change) could not be written; the
// other versions' failures, and updates skipped for a chain not started, are logged.
boost::asio::awaitable<Result<void>> update_snapshot(SnapshotService& service, SnapshotUpdate request,
                                             std::optional<std::string> workspace_folder,
                                             std::vector<MultiRootPath> roots, bool sensitive);

}  // namespace corvo::snapshot::v2
