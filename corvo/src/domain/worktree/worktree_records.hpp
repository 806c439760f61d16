#pragma once
// A session's worktree as the store keeps it (table `worktree`), and the IDE's answer to creating one.

#include "domain/records/chat/session_reply_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace corvo::worktree {

using chat::WorktreeStatus;

// "active", "merged", "deleted".
std::string_view worktree_status_text(WorktreeStatus status);
// Exact texts: "deleted" and "merged"; every other text reads as active.
WorktreeStatus read_worktree_status(std::string_view text);

struct WorktreeRecord {
    std::string worktree_id;
    std::string session_id;
    std::string worktree_path;
    std::string worktree_branch;
    WorktreeStatus worktree_status = WorktreeStatus::active;
    std::string merged_source_branch;
    std::string merged_target_branch;
    std::string merged_source_hash;
    std::string merged_target_hash;
    std::int64_t merged_at = 0;  // Unix seconds; 0 while no merge is recorded
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool operator==(const WorktreeRecord&) const = default;
};

struct WorktreeMetaData {
    std::string worktree_path;
    std::string current_branch_name;
};
CORVO_JSON_RECORD(WorktreeMetaData, (), (worktree_path, current_branch_name))
constexpr json::RecordOptions corvo_json_options(const WorktreeMetaData*) { return {.naming = json::Naming::camel_case}; }

// The arguments of the IDE's "kesto.create.worktree".
struct CreateWorktreeParams {
    std::string workspace_name;
    std::string branch_name;
};
CORVO_JSON_RECORD(CreateWorktreeParams, (), (workspace_name, branch_name))
constexpr json::RecordOptions corvo_json_options(const CreateWorktreeParams*) {
    return {.naming = json::Naming::camel_case};
}

}  // namespace corvo::worktree

CORVO_JSON_RECORD_EXTERN(corvo::worktree::WorktreeMetaData);
CORVO_JSON_RECORD_EXTERN(corvo::worktree::CreateWorktreeParams);
