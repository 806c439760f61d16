// The codec of the records of worktree_records.hpp, compiled once here.
#include "domain/worktree/worktree_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::worktree::WorktreeMetaData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::worktree::CreateWorktreeParams);
