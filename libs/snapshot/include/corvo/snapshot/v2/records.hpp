#pragma once
// What the store's callers name and receive: version ids, file actions and patches, file entries
// of a version, diffs and origin files.

#include "corvo/snapshot/v2/git_repo.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::snapshot::v2 {

// The versions of a chain, as callers name them. Each has a tag name (to_tag).
namespace version {
struct UserOperation {};
struct ToolCall {
    std::string message_id;
    std::string toolcall_id;
};
struct BeforeChatTurn {
    std::string message_id;
};
struct AfterChatTurn {
    std::string message_id;
};
struct ChainStart {
    std::string session_id;
};
}  // namespace version

using VersionId = std::variant<version::UserOperation, version::ToolCall, version::BeforeChatTurn,
                               version::AfterChatTurn, version::ChainStart>;

// "user-" + the UTC time now (YYYYMMDD.HHMMSS.mmm), "toolcall-m-t", "before-chat-turn-m",
// "after-chat-turn-m", "chain-start-s".
std::string to_tag(const VersionId& id);
// The user-operation tag of the given instant.
std::string user_operation_tag(std::chrono::system_clock::time_point at);
std::string chain_start_tag(const std::string& chain_id);
// `BeforeChatTurn { message_id: "m1" }`, `UserOperation`.
std::string debug_form(const VersionId& id);
// "None" or "Some(" + the debug form + ")".
std::string debug_form(const std::optional<VersionId>& id);

// What a new version does to one file in one half of its tree.
namespace action {
struct WriteContent {
    Bytes content;
};
struct RemoveContent {};
// The file did not exist in the base; not for the disk half.
struct MarkWithout {};
struct Keep {};
// WriteContent when the chain's head has no entry for the file in that half.
struct WriteContentIfAbsent {
    Bytes content;
};
}  // namespace action

using VersionFileAction = std::variant<action::WriteContent, action::RemoveContent, action::MarkWithout, action::Keep,
                                       action::WriteContentIfAbsent>;

// One file's change in a new version.
struct FilePatch {
    VersionFileAction base_action;
    VersionFileAction disk_action;
    std::string relative_path;
    std::optional<std::string> real_relative_path;
};

// The two halves of a version's tree: the files after the version's operation, and as they were
// before the chain first touched them.
enum class SnapshotTarget { Disk, Base };

// One file of one version in one half. No blob id: the file does not exist there.
struct SnapshotFileEntry {
    std::string relative_path;
    std::optional<std::string> real_relative_path;
    std::optional<std::string> blob_id;

    bool operator==(const SnapshotFileEntry&) const = default;
};

struct OriginFileEntry {
    bool from_disk = false;
    SnapshotFileEntry entry;
};

struct LatestChangeCollectionRequest {
    std::string name;
    std::string tag;
};

struct VersionCommitInfo {
    GitIdentity identity;
    std::string message;
    boost::json::value extra;
    std::optional<std::string> tag;
    bool always_commit = false;
};

enum class FileDiffKind { Added = 0, Deleted = 1, Modified = 2 };

struct FileDiff {
    std::string relative_path;
    std::optional<Bytes> before_content;
    std::optional<Bytes> after_content;
    FileDiffKind kind = FileDiffKind::Modified;
};

struct StageDiffList {
    std::vector<FileDiff> diffs;
    std::chrono::sys_seconds commit_time{};
};

struct OriginFile {
    std::string path;
    std::optional<Bytes> content;
};

// Paths compared as file paths: the same components (empty and "." ones dropped).
std::string path_key(std::string_view path);

}  // namespace corvo::snapshot::v2
