#pragma once
// The IDE's answer to creating a worktree.

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::worktree {

struct WorktreeMetaData {
    std::string worktree_path;
    std::string current_branch_name;
};
CORVO_JSON_RECORD(WorktreeMetaData, (), (worktree_path, current_branch_name))
constexpr json::RecordOptions corvo_json_options(const WorktreeMetaData*) { return {.naming = json::Naming::camel_case}; }

}  // namespace corvo::worktree

CORVO_JSON_RECORD_EXTERN(corvo::worktree::WorktreeMetaData);
