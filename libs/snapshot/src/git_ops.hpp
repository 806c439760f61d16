#pragma once
// The git steps behind GitRepo, as plain calls on an open repository: for the store's own batches
// of steps that run under one hold of the repository's lock (GitRepo::run).

#include "corvo/snapshot/v2/git_repo.hpp"

#include <git2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::snapshot::v2::git_ops {

// libgit2 set up for the process (once; later calls return at once).
void set_up_once();

// libgit2's last error on this thread as the cause, under `context`.
Error git_failure(int code, std::string context);

std::string oid_text(const git_oid& oid);
bool parse_oid(std::string_view text, git_oid& out);

Result<std::optional<std::string>> resolve_branch(git_repository* repo, const std::string& branch);
Result<std::optional<std::string>> resolve_tag(git_repository* repo, const std::string& tag);
Result<bool> check_commit_exist(git_repository* repo, const std::string& text);
Result<Bytes> blob_content(git_repository* repo, const std::string& blob_id);
Result<std::optional<GitTreeEntry>> lookup_path(git_repository* repo, const std::string& commit_id,
                                                const std::string& tree_path);
Result<std::vector<GitTreeEntry>> list_tree(git_repository* repo, const std::string& commit_id);
Result<std::string> add_and_create_tree(git_repository* repo, const std::optional<std::string>& base_commit_id,
                                        const std::vector<GitAddParam>& edits);
Result<std::string> commit(git_repository* repo, const std::string& tree_id, const std::optional<std::string>& parent,
                           const std::string& branch, const std::string& message, GitIdentity identity);
Result<void> branch(git_repository* repo, const std::string& branch, const std::string& commit_id);
Result<std::string> tag(git_repository* repo, const std::string& tag, const std::string& commit_id,
                        const std::string& message, GitIdentity identity);
Result<void> reset_branch(git_repository* repo, const std::string& branch, const std::string& commit_id);
Result<std::optional<std::string>> commit_parent(git_repository* repo, const std::string& commit_id);
Result<std::vector<std::string>> commit_ancestors(git_repository* repo, const std::string& start,
                                                  const std::optional<std::string>& end);
Result<std::chrono::sys_seconds> commit_time(git_repository* repo, const std::string& commit_id);
Result<void> set_ignore_case_off(git_repository* repo);


}  // namespace corvo::snapshot::v2::git_ops
