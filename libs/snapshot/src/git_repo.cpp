/*
 * Stores and reads snapshots as git objects through libgit2. The git_ops functions do the work
 * synchronously on an open repository and turn libgit2's codes into Result values. The GitRepo
 * methods are coroutines over them: each moves its arguments into a job and awaits run, while open
 * and init use base::run_blocking because no handle exists yet. A write goes in steps:
 * add_and_create_tree gives a tree id, commit turns that into a commit id and moves a branch, and
 * tag or branch then names the commit. Ids travel between steps as hex text.
 */
#include "corvo/snapshot/v2/git_repo.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "git_ops.hpp"

#include <git2/sys/repository.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

namespace corvo::snapshot::v2 {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace git_ops {
namespace {

// The free function is part of the type, so the deleter holds no state and each libgit2 type gets
// its own owner. unique_ptr skips the deleter for null, so an owner that was never filled needs no
// check.
template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Own = std::unique_ptr<T, Freer<T, Free>>;

using Commit = Own<git_commit, git_commit_free>;
using Tree = Own<git_tree, git_tree_free>;
using TreeEntry = Own<git_tree_entry, git_tree_entry_free>;
using Reference = Own<git_reference, git_reference_free>;
using Object = Own<git_object, git_object_free>;
using Blob = Own<git_blob, git_blob_free>;
using Signature = Own<git_signature, git_signature_free>;
using TreeBuilder = Own<git_treebuilder, git_treebuilder_free>;
using Config = Own<git_config, git_config_free>;
using Tag = Own<git_tag, git_tag_free>;

std::string branch_ref(const std::string& name) { return "refs/heads/" + name; }
std::string tag_ref(const std::string& name) { return "refs/tags/" + name; }

// The caller builds the whole context text beforehand, so that each operation's failure names
// itself. GIT_ENOTFOUND is not set apart here: a missing commit is an error for the callers of
// this helper, unlike in check_commit_exist.
Result<Commit> find_commit(git_repository* repo, const git_oid& oid, const std::string& context) {
    git_commit* c = nullptr;
    if (int rc = git_commit_lookup(&c, repo, &oid); rc < 0) return std::unexpected(git_failure(rc, context));
    return Commit(c);
}

// Stamps the identity with the current time, so two otherwise equal commits or tags made in
// different seconds get different ids. libgit2 refuses an empty name, which comes back as an error
// that quotes both fields.
Result<Signature> signature_now(GitIdentity who, std::string_view op) {
    git_signature* sig = nullptr;
    // libgit2 wants NUL-terminated text, so both fields are first put into strings of their own.
    const std::string name(who.name), email(who.email);
    if (int rc = git_signature_now(&sig, name.c_str(), email.c_str()); rc < 0)
        return std::unexpected(git_failure(
            rc, fmt::format("[git][{}] create git signature with now failed, name: {}, email: {}", op, name, email)));
    return Signature(sig);
}

// The direct target of a reference, absent when it does not exist.
Result<std::optional<git_oid>> ref_target(git_repository* repo, const std::string& ref, std::string_view op,
                                          std::string_view what) {
    // Only a miss in this first lookup counts as absent. A symbolic reference that exists but
    // leads to a missing one fails in git_reference_resolve below and is reported as an error.
    git_reference* found = nullptr;
    int rc = git_reference_lookup(&found, repo, ref.c_str());
    if (rc == GIT_ENOTFOUND) return std::optional<git_oid>();
    if (rc < 0) return std::unexpected(git_failure(rc, fmt::format("[git][{}] find {} ref {} failed", op, what, ref)));
    Reference owned(found);
    // Resolving gives a second reference with its own lifetime, even when the first was direct
    // already, so both need an owner.
    git_reference* direct = nullptr;
    if (rc = git_reference_resolve(&direct, owned.get()); rc < 0)
        return std::unexpected(git_failure(rc, fmt::format("[git][{}] resolve {} ref {} failed", op, what, ref)));
    Reference resolved(direct);
    const git_oid* target = git_reference_target(resolved.get());
    if (target == nullptr) return fail(fmt::format("[git][{}] resolve {} ref {} target failed", op, what, ref));
    // The id is copied out, since target points into the resolved reference, which is freed on
    // return.
    return std::optional<git_oid>(*target);
}

}  // namespace

// Call it right after the failing libgit2 call and on the same thread, because a later call may
// replace the stored message. Owners in the caller's scope are freed only after the return value
// is built, so their clean-up cannot disturb it. The cause goes in first and the context over it:
// "find x failed: message (code -3, class 4)". The raw code also stays in the Error.
Error git_failure(int code, std::string context) {
    const git_error* e = git_error_last();
    std::string cause = e != nullptr && e->message != nullptr
                            ? fmt::format("{} (code {}, class {})", e->message, code, e->klass)
                            : fmt::format("libgit2 error (code {})", code);
    return Error(std::move(cause), code).context(std::move(context));
}

std::string oid_text(const git_oid& oid) {
    // One byte more than the 40 hex digits, for the NUL that git_oid_tostr writes; the returned
    // string leaves it out.
    char buf[GIT_OID_HEXSZ + 1];
    git_oid_tostr(buf, sizeof buf, &oid);
    return std::string(buf, GIT_OID_HEXSZ);
}

// Accepts 1 to 40 hex digits. Shorter text is not looked up as a prefix: libgit2 fills the
// remaining digits with zeros, so "abc" becomes abc followed by 37 zeros. Callers should therefore
// pass full ids. On false, out must not be used.
bool parse_oid(std::string_view text, git_oid& out) {
    if (text.empty() || text.size() > GIT_OID_HEXSZ) return false;
    return git_oid_fromstrn(&out, text.data(), text.size()) == 0;
}

// Three outcomes: an error, an empty optional when there is no such branch, or the id of the
// branch tip. The id is not checked to name an existing commit.
Result<std::optional<std::string>> resolve_branch(git_repository* repo, const std::string& branch) {
    auto target = ref_target(repo, branch_ref(branch), "resolve_branch", "branch");
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) return std::optional<std::string>();
    return std::optional<std::string>(oid_text(**target));
}

// A tag reference may point straight at a commit (lightweight) or at a tag object (annotated).
// Looking up the object tells which, and both kinds give the id of what was tagged, so callers
// don't see the difference. The tags made by tag() below are annotated.
Result<std::optional<std::string>> resolve_tag(git_repository* repo, const std::string& tag) {
    auto target = ref_target(repo, tag_ref(tag), "resolve_tag", "tag");
    if (!target) return std::unexpected(std::move(target.error()));
    if (!*target) return std::optional<std::string>();
    const std::string id = oid_text(**target);
    git_object* found = nullptr;
    if (int rc = git_object_lookup(&found, repo, &**target, GIT_OBJECT_ANY); rc < 0)
        return std::unexpected(git_failure(rc, "[git][resolve_tag] find object " + id + " failed"));
    Object object(found);
    switch (git_object_type(object.get())) {
        case GIT_OBJECT_COMMIT: return std::optional<std::string>(id);
        case GIT_OBJECT_TAG: {
            // The object is a tag already, so peeling to GIT_OBJECT_TAG stops at once and gives
            // another handle on it. That handle is what the cast to git_tag relies on.
            // git_tag_target then follows a single step, to the object the tag names.
            git_object* peeled = nullptr;
            if (int rc = git_object_peel(&peeled, object.get(), GIT_OBJECT_TAG); rc < 0)
                return std::unexpected(git_failure(rc, "[git][resolve_tag] peel object " + id + " to tag failed"));
            Object peeled_owned(peeled);
            git_object* target_object = nullptr;
            if (int rc = git_tag_target(&target_object, reinterpret_cast<git_tag*>(peeled_owned.get())); rc < 0)
                return std::unexpected(git_failure(rc, "[git][resolve_tag] tag target of " + id + " failed"));
            Object named(target_object);
            return std::optional<std::string>(oid_text(*git_object_id(named.get())));
        }
        case GIT_OBJECT_INVALID: return fail("[git][resolve_tag] get object " + id + " kind failed");
        default:
            return fail(fmt::format("object {} kind {} is not commit or tag", id,
                                    git_object_type2string(git_object_type(object.get()))));
    }
}

// Meant for text that may not be an id at all: text that does not parse answers false, not an
// error. The id of a blob or a tree also answers false, because libgit2 reports a type mismatch as
// GIT_ENOTFOUND. Errors are left for real read failures.
Result<bool> check_commit_exist(git_repository* repo, const std::string& text) {
    git_oid oid;
    if (!parse_oid(text, oid)) return false;
    git_commit* c = nullptr;
    int rc = git_commit_lookup(&c, repo, &oid);
    if (rc == GIT_ENOTFOUND) return false;
    if (rc < 0) return std::unexpected(git_failure(rc, "[git][check_commit_exist] find commit " + text + " failed"));
    git_commit_free(c);
    return true;
}

// Unlike check_commit_exist, both a malformed and an unknown id are errors here.
Result<Bytes> blob_content(git_repository* repo, const std::string& blob_id) {
    git_oid oid;
    if (!parse_oid(blob_id, oid)) return fail("[git][blob_content] parse blob_oid " + blob_id + " failed");
    git_blob* b = nullptr;
    if (int rc = git_blob_lookup(&b, repo, &oid); rc < 0)
        return std::unexpected(git_failure(rc, "[git][blob_content] find blob " + blob_id + " failed"));
    Blob blob(b);
    // The pointer belongs to the blob and is valid only while blob lives. The size is passed along
    // because content may hold zero bytes, so it can't be read as a C string.
    const auto* data = static_cast<const char*>(git_blob_rawcontent(blob.get()));
    return Bytes(data, static_cast<std::size_t>(git_blob_rawsize(blob.get())));
}

namespace {

// Shared first step of lookup_path and list_tree, which is why failures of both carry the
// "traverse" label. The tree has its own lifetime in libgit2 and stays valid after the commit is
// freed here.
Result<Tree> commit_tree(git_repository* repo, const std::string& commit_id) {
    git_oid oid;
    if (!parse_oid(commit_id, oid)) return fail("[git][traverse] parse commit_oid " + commit_id + " failed");
    auto commit = find_commit(repo, oid, "[git][traverse] find commit " + commit_id + " failed");
    if (!commit) return std::unexpected(std::move(commit.error()));
    git_tree* t = nullptr;
    if (int rc = git_commit_tree(&t, commit->get()); rc < 0)
        return std::unexpected(git_failure(rc, "[git][traverse] get commit " + commit_id + " tree failed"));
    return Tree(t);
}

}  // namespace

Result<std::optional<GitTreeEntry>> lookup_path(git_repository* repo, const std::string& commit_id,
                                                const std::string& tree_path) {
    auto tree = commit_tree(repo, commit_id);
    if (!tree) return std::unexpected(std::move(tree.error()));
    git_tree_entry* e = nullptr;
    // Every failure of this call counts as "no such path", so an empty result does not tell a
    // missing file from a path that libgit2 could not walk. Errors come only from finding the
    // commit or its tree.
    if (git_tree_entry_bypath(&e, tree->get(), tree_path.c_str()) < 0) return std::optional<GitTreeEntry>();
    TreeEntry entry(e);
    const auto type = git_tree_entry_type(entry.get());
    // An entry may also be a submodule, whose type is commit. It has no content in this repository
    // and is treated as absent, as list_tree does.
    if (type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TREE) return std::optional<GitTreeEntry>();
    return std::optional<GitTreeEntry>(
        GitTreeEntry{tree_path, oid_text(*git_tree_entry_id(entry.get())), type == GIT_OBJECT_BLOB});
}

// Lists files and directories at every depth, with paths relative to the top of the tree. A commit
// with an empty tree gives an empty list.
Result<std::vector<GitTreeEntry>> list_tree(git_repository* repo, const std::string& commit_id) {
    auto tree = commit_tree(repo, commit_id);
    if (!tree) return std::unexpected(std::move(tree.error()));
    std::vector<GitTreeEntry> out;
    // The lambda captures nothing so that it converts to libgit2's plain callback pointer; the
    // result vector comes in through payload instead. Returning 0 goes on with the walk, whereas a
    // positive value would skip the subtree below the entry and a negative one would stop the
    // walk.
    auto visit = [](const char* root, const git_tree_entry* entry, void* payload) -> int {
        auto& found = *static_cast<std::vector<GitTreeEntry>*>(payload);
        const auto type = git_tree_entry_type(entry);
        if (type != GIT_OBJECT_BLOB && type != GIT_OBJECT_TREE) return 0;
        const std::string_view name = git_tree_entry_name(entry);
        if (!json::is_valid_utf8(name)) {
            CORVO_LOG_WARN("[git] [list_tree] entry {} name is none", oid_text(*git_tree_entry_id(entry)));
            return 0;
        }
        // root is empty at the top level and otherwise ends in a slash, so joining needs no
        // separator: "a/b/" and "c.txt" give "a/b/c.txt".
        found.push_back(GitTreeEntry{std::string(root) + std::string(name), oid_text(*git_tree_entry_id(entry)),
                                     type == GIT_OBJECT_BLOB});
        return 0;
    };
    // Pre-order, so a directory comes before the entries under it. The walk runs inside this call,
    // hence passing the address of the local vector is fine.
    if (int rc = git_tree_walk(tree->get(), GIT_TREEWALK_PRE, visit, &out); rc < 0)
        return std::unexpected(git_failure(rc, "[git][traverse] walk tree " + commit_id + " failed"));
    return out;
}

// Applies the edits to the base commit's tree, or to an empty tree without a base, and returns the
// new tree's id. Neither the index nor the working directory takes part, and no reference moves:
// the result is reachable from a branch only once commit() has used it. An edit without content
// removes its path.
Result<std::string> add_and_create_tree(git_repository* repo, const std::optional<std::string>& base_commit_id,
                                        const std::vector<GitAddParam>& edits) {
    Tree base;
    if (base_commit_id) {
        git_oid oid;
        if (!parse_oid(*base_commit_id, oid))
            return fail("[git][add_and_create_tree] commit_id " + *base_commit_id + " to oid failed");
        auto commit = find_commit(repo, oid, "[git][add_and_create_tree] find commit " + *base_commit_id + " failed");
        if (!commit) return std::unexpected(std::move(commit.error()));
        git_tree* t = nullptr;
        if (int rc = git_commit_tree(&t, commit->get()); rc < 0)
            return std::unexpected(
                git_failure(rc, "[git][add_and_create_tree] find commit tree " + *base_commit_id + " failed"));
        base.reset(t);
    } else {
        // Without a base commit an empty tree is written and loaded, so the code below has a real
        // tree to search and to update in both cases.
        git_treebuilder* b = nullptr;
        if (int rc = git_treebuilder_new(&b, repo, nullptr); rc < 0)
            return std::unexpected(git_failure(rc, "[git][add_and_create_tree] new treebuilder error"));
        TreeBuilder builder(b);
        git_oid empty;
        if (int rc = git_treebuilder_write(&empty, builder.get()); rc < 0)
            return std::unexpected(git_failure(rc, "[git][add_and_create_tree] write empty tree error"));
        git_tree* t = nullptr;
        if (int rc = git_tree_lookup(&t, repo, &empty); rc < 0)
            return std::unexpected(git_failure(rc, "[git][add_and_create_tree] find empty tree error"));
        base.reset(t);
    }
    // One update per path: a later edit of a path replaces an earlier one.
    std::vector<const GitAddParam*> last;
    {
        // Scanning from the back keeps the last edit of each path, and the reverse puts the
        // survivors in order again. For a=1, b=2, a=3 the scan keeps a=3 and b=2, and the final
        // order is b=2, a=3. The views in seen refer to the paths in edits, which outlive the set.
        std::set<std::string_view> seen;
        for (auto it = edits.rbegin(); it != edits.rend(); ++it)
            if (seen.insert(it->path).second) last.push_back(&*it);
        std::reverse(last.begin(), last.end());
    }
    std::vector<git_tree_update> updates;
    updates.reserve(last.size());
    for (const GitAddParam* edit : last) {
        git_tree_update u{};
        // Only the pointer is stored, so edits must stay alive and unchanged until
        // git_tree_create_updated has run.
        u.path = edit->path.c_str();
        if (!edit->content) {
            git_tree_entry* e = nullptr;
            // Removing a path that the base lacks is a no-op: libgit2 would fail the whole update
            // on it. The check looks at the base tree, not at the other edits.
            if (git_tree_entry_bypath(&e, base.get(), edit->path.c_str()) < 0) continue;
            git_tree_entry_free(e);
            u.action = GIT_TREE_UPDATE_REMOVE;
        } else {
            // The bytes as given: no content filter (line endings, smudge or clean) applies.
            if (int rc = git_blob_create_from_buffer(&u.id, repo, edit->content->data(), edit->content->size()); rc < 0)
                return std::unexpected(git_failure(rc, "[git][add_and_create_tree] write blob " + edit->path + " failed"));
            u.action = GIT_TREE_UPDATE_UPSERT;
            // Every written path becomes an ordinary, non-executable file, whatever mode the base
            // had for it.
            u.filemode = GIT_FILEMODE_BLOB;
        }
        updates.push_back(u);
    }
    git_oid tree_id;
    // Directories between the root and an edited path are rebuilt by libgit2, and untouched
    // subtrees keep their ids. With no updates left the result equals the base tree.
    if (int rc = git_tree_create_updated(&tree_id, repo, base.get(), updates.size(), updates.data()); rc < 0)
        return std::unexpected(git_failure(rc, "[git][add_and_create_tree] update tree failed"));
    // Reads the new tree back, so that an id is returned only for a tree the repository can load.
    git_tree* t = nullptr;
    if (int rc = git_tree_lookup(&t, repo, &tree_id); rc < 0)
        return std::unexpected(git_failure(rc, "[git][add_and_create_tree] find index tree failed"));
    git_tree_free(t);
    return oid_text(tree_id);
}

// Creates the commit and moves the branch in one libgit2 call. If the branch exists, parent must
// be its current tip, otherwise the call fails and the branch stays put; that catches a writer
// working from an outdated tip. Without a parent the branch must not exist yet, and the call
// creates it.
Result<std::string> commit(git_repository* repo, const std::string& tree_id, const std::optional<std::string>& parent,
                           const std::string& branch, const std::string& message, GitIdentity identity) {
    git_oid tree_oid;
    if (!parse_oid(tree_id, tree_oid)) return fail("[git][commit] tree_id " + tree_id + " to oid failed");
    git_tree* t = nullptr;
    if (int rc = git_tree_lookup(&t, repo, &tree_oid); rc < 0)
        return std::unexpected(git_failure(rc, "[git][commit] find index tree failed"));
    Tree tree(t);
    auto sig = signature_now(identity, "commit");
    if (!sig) return std::unexpected(std::move(sig.error()));
    // Declared outside the if, because parents below holds a bare pointer into it up to the end of
    // git_commit_create.
    Commit parent_commit;
    if (parent) {
        git_oid p;
        if (!parse_oid(*parent, p)) return fail("[git][commit] parent_commit_id " + *parent + " to oid failed");
        auto found = find_commit(repo, p, "[git][commit] find parent commit " + *parent + " failed");
        if (!found) return std::unexpected(std::move(found.error()));
        parent_commit = std::move(*found);
    }
    const git_commit* parents[1] = {parent_commit.get()};
    git_oid id;
    const std::string ref = branch_ref(branch);
    // The one signature serves as both author and committer, so their times agree. The null
    // encoding stands for git's default, UTF-8. Without a parent the count is 0 and the array,
    // which then holds null, is not passed.
    if (int rc = git_commit_create(&id, repo, ref.c_str(), sig->get(), sig->get(), nullptr, message.c_str(), tree.get(),
                                   parent ? 1 : 0, parent ? parents : nullptr);
        rc < 0)
        return std::unexpected(git_failure(rc, "[git][commit] commit failed"));
    return oid_text(id);
}

// Creates the branch or, as the last argument 1 means force, moves an existing one to the commit,
// even when that drops commits from its history. libgit2 refuses to force a branch that is checked
// out in a repository with a working directory; reset_branch goes through the reference itself.
Result<void> branch(git_repository* repo, const std::string& branch, const std::string& commit_id) {
    git_oid oid;
    if (!parse_oid(commit_id, oid)) return fail("[git][branch] parse commit_oid " + commit_id + " failed");
    auto commit = find_commit(repo, oid, "[git][branch] find commit " + commit_id + " failed");
    if (!commit) return std::unexpected(std::move(commit.error()));
    git_reference* created = nullptr;
    // Takes the short branch name and adds refs/heads/ itself, unlike git_commit_create, which
    // needs the full reference name.
    if (int rc = git_branch_create(&created, repo, branch.c_str(), commit->get(), 1); rc < 0)
        return std::unexpected(
            git_failure(rc, "[git][branch] create branch " + branch + " with commit " + commit_id + " failed"));
    git_reference_free(created);
    return {};
}

// Makes an annotated tag and replaces an existing tag of that name, as the last argument of
// git_tag_create is 1. The id returned is that of the tag object, not of the commit; resolve_tag
// gives the commit's id back.
Result<std::string> tag(git_repository* repo, const std::string& tag, const std::string& commit_id,
                        const std::string& message, GitIdentity identity) {
    auto sig = signature_now(identity, "tag");
    if (!sig) return std::unexpected(std::move(sig.error()));
    git_oid oid;
    if (!parse_oid(commit_id, oid)) return fail("[git][tag] parse oid " + commit_id + " failed");
    git_object* target = nullptr;
    // Asking for the commit type makes ids of blobs, trees and other tags fail here.
    if (int rc = git_object_lookup(&target, repo, &oid, GIT_OBJECT_COMMIT); rc < 0)
        return std::unexpected(git_failure(rc, "[git][tag] find commit " + commit_id + " failed"));
    Object owned(target);
    git_oid id;
    if (int rc = git_tag_create(&id, repo, tag.c_str(), owned.get(), sig->get(), message.c_str(), 1); rc < 0)
        return std::unexpected(git_failure(rc, "[git][tag] force create tag " + tag + " failed"));
    return oid_text(id);
}

// Moves an existing branch, and fails when there is none, where branch() would create it. The
// target need not be related to the old tip. Only the reference changes: index and working
// directory stay as they are.
Result<void> reset_branch(git_repository* repo, const std::string& branch, const std::string& commit_id) {
    git_oid oid;
    if (!parse_oid(commit_id, oid)) return fail("[git][reset_branch] parse oid " + commit_id + " failed");
    // The commit itself isn't used afterwards. Finding it first keeps the branch from being
    // pointed at an id that is missing or not a commit.
    auto commit = find_commit(repo, oid, "[git][reset_branch] find commit " + commit_id + " failed");
    if (!commit) return std::unexpected(std::move(commit.error()));
    const std::string ref = branch_ref(branch);
    git_reference* found = nullptr;
    if (int rc = git_reference_lookup(&found, repo, ref.c_str()); rc < 0)
        return std::unexpected(git_failure(rc, "[git][reset_branch] find branch ref " + ref + " failed"));
    Reference owned(found);
    git_reference* moved = nullptr;
    // libgit2 compares the reference with the value read above and fails if it has changed in
    // between. The text goes into the reflog.
    if (int rc = git_reference_set_target(&moved, owned.get(), &oid, "reset branch commit id"); rc < 0)
        return std::unexpected(
            git_failure(rc, "[git][reset_branch] set branch ref " + ref + " to " + commit_id + " failed"));
    git_reference_free(moved);
    return {};
}

// Follows the first parent only, so a merge answers with the branch it was merged into. A root
// commit gives an empty optional, not an error.
Result<std::optional<std::string>> commit_parent(git_repository* repo, const std::string& commit_id) {
    git_oid oid;
    if (!parse_oid(commit_id, oid)) return fail("[git][commit_parent] parse commit_id " + commit_id + " failed");
    auto commit = find_commit(repo, oid, "[git][commit_parent] `find commit " + commit_id + " failed");
    if (!commit) return std::unexpected(std::move(commit.error()));
    git_commit* p = nullptr;
    int rc = git_commit_parent(&p, commit->get(), 0);
    if (rc == GIT_ENOTFOUND) return std::optional<std::string>();
    if (rc < 0) return std::unexpected(git_failure(rc, "[git][commit_parent] find commit " + commit_id + " failed"));
    Commit parent(p);
    return std::optional<std::string>(oid_text(*git_commit_id(parent.get())));
}

// Walks first parents from start towards the root, newest first, with both ends included. For a
// history A, B, C with C newest, start C and end B give C, B; without an end the result is C, B,
// A. If end equals start the list holds that one id.
Result<std::vector<std::string>> commit_ancestors(git_repository* repo, const std::string& start,
                                                  const std::optional<std::string>& end) {
    git_oid oid;
    if (!parse_oid(start, oid)) return fail("[git][commit_ancestors] parse commit_id " + start + " failed");
    auto current = find_commit(repo, oid, "[git][commit_ancestors] find commit " + start + " failed");
    if (!current) return std::unexpected(std::move(current.error()));
    std::vector<std::string> out{oid_text(*git_commit_id(current->get()))};
    Commit at = std::move(*current);
    // end is compared as text against the form oid_text writes, so it has to be the full id in
    // lower case.
    while (!(end && out.back() == *end)) {
        git_commit* p = nullptr;
        int rc = git_commit_parent(&p, at.get(), 0);
        // The root has been reached. That is the normal finish without an end; with one, it means
        // end is not on the first-parent line, and the ids gathered so far are dropped.
        if (rc == GIT_ENOTFOUND) {
            if (!end) break;
            return fail("[git][commit_ancestors] end_commit_id " + *end + " not found or not ancestor of start_commit_id");
        }
        if (rc < 0) return std::unexpected(git_failure(rc, "[git][commit_ancestors] find commit " + start + " failed"));
        // The parent is already loaded, so the child can be freed now; the walk keeps one commit
        // open at a time.
        at.reset(p);
        out.push_back(oid_text(*git_commit_id(at.get())));
    }
    return out;
}

// Gives the committer time in whole seconds since the Unix epoch. The time zone offset stored in
// the commit is not applied, so values from different zones compare directly.
Result<std::chrono::sys_seconds> commit_time(git_repository* repo, const std::string& commit_id) {
    git_oid oid;
    if (!parse_oid(commit_id, oid)) return fail("[git][commit_time] parse commit_id " + commit_id + " failed");
    auto commit = find_commit(repo, oid, "[git][commit_time] find commit " + commit_id + " failed");
    if (!commit) return std::unexpected(std::move(commit.error()));
    return std::chrono::sys_seconds(std::chrono::seconds(git_commit_time(commit->get())));
}

Result<void> set_ignore_case_off(git_repository* repo) {
    git_config* c = nullptr;
    if (int rc = git_repository_config(&c, repo); rc < 0) return std::unexpected(git_failure(rc, "open config failed"));
    Config config(c);
    // git_config_set_bool writes to the file of the highest level attached. After use_own_config
    // that is the repository's own config file, so the setting lasts beyond this handle.
    if (int rc = git_config_set_bool(config.get(), "core.ignoreCase", 0); rc < 0)
        return std::unexpected(git_failure(rc, "set core.ignoreCase failed"));
    return {};
}

// Before the first repository is opened: libgit2 set up. Its check that a repository belongs to
// this account stays on: the store's repositories are this process's own, and the check guards
// every other repository the process opens.
void set_up_once() {
    static std::once_flag once;
    // Callers arriving at the same time wait until the first has finished. A failed init is logged
    // and not tried again, since the lambda returns normally and the flag counts as done; later
    // libgit2 calls then report their own errors.
    std::call_once(once, [] {
        if (int rc = git_libgit2_init(); rc < 0)
            CORVO_LOG_WARN("[snapshot][git] {}", git_ops::git_failure(rc, "init libgit2 failed").text());
    });
}

}  // namespace git_ops

namespace {

// The repository's own configuration file alone, so that the user's global, XDG and system
// settings (line endings, filters, hooks paths) never reach the store.
Result<void> use_own_config(git_repository* repo) {
    git_config* c = nullptr;
    if (int rc = git_config_new(&c); rc < 0) return std::unexpected(git_ops::git_failure(rc, "new config failed"));
    git_ops::Own<git_config, git_config_free> config(c);
    // git_repository_path ends in a slash, so the name is simply appended: "/data/r/.git/" gives
    // "/data/r/.git/config".
    const std::string file = std::string(git_repository_path(repo)) + "config";
    if (int rc = git_config_add_file_ondisk(config.get(), file.c_str(), GIT_CONFIG_LEVEL_LOCAL, repo, 0); rc < 0)
        return std::unexpected(git_ops::git_failure(rc, "add config " + file + " failed"));
    // The repository takes its own reference to the configuration, so the local owner may release
    // its one on return. This has to happen before the handle is given out, or the first
    // operations would still see the user's settings.
    if (int rc = git_repository_set_config(repo, config.get()); rc < 0)
        return std::unexpected(git_ops::git_failure(rc, "set config failed"));
    return {};
}

// Lock files a writer that died left behind: libgit2 would refuse every later write of the same
// reference or file.
void remove_stale_locks(const fs::path& git_dir) {
    // Call it only while no other writer uses the repository, because a live lock looks the same
    // as a stale one. Failures are ignored: a missing directory yields nothing to visit, and a
    // lock that can't be deleted shows up later as a failed write.
    std::error_code ec;
    auto remove_lock = [](const fs::directory_entry& e) {
        std::error_code rm;
        if (e.is_regular_file(rm) && e.path().extension() == ".lock") {
            CORVO_LOG_WARN("[snapshot][git] removing stale lock file {}", e.path().string());
            fs::remove(e.path(), rm);
        }
    };
    // The top level holds locks such as index.lock, HEAD.lock and packed-refs.lock, and one flat
    // pass is enough. Under refs the search is recursive, since a branch named "a/b" has its lock
    // in a subdirectory.
    for (const auto& e : fs::directory_iterator(git_dir, ec)) remove_lock(e);
    if (fs::is_directory(git_dir / "refs", ec))
        for (const auto& e : fs::recursive_directory_iterator(git_dir / "refs", ec)) remove_lock(e);
}

}  // namespace

// Frees the libgit2 handle that open or init passed to the constructor, so no job may still be
// using it.
GitRepo::~GitRepo() { git_repository_free(repo_); }

// Lets a caller do the set-up ahead of time, away from its own thread. It is optional for users of
// open and init, which call set_up_once themselves.
asio::awaitable<void> set_up_git() {
    co_await base::run_blocking([] {
        git_ops::set_up_once();
        return true;
    });
}

// Opens the repository at exactly this path: with NO_SEARCH libgit2 does not climb to parent
// directories, so a missing repository fails rather than picking up one that encloses it. Pass
// stale_locks only when no other process or handle can be writing.
asio::awaitable<Result<std::shared_ptr<GitRepo>>> GitRepo::open(std::string path, bool stale_locks) {
    auto job = [path, stale_locks]() -> Result<std::shared_ptr<GitRepo>> {
        git_ops::set_up_once();
        // Done before opening, on the .git directory below path, so the layout is that of a
        // repository with a working directory, as init makes it.
        if (stale_locks) remove_stale_locks(fs::path(path) / ".git");
        git_repository* repo = nullptr;
        if (int rc = git_repository_open_ext(&repo, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr); rc < 0)
            return std::unexpected(git_ops::git_failure(rc, "[git][open] open git repo " + path + " failed"));
        // The handle takes ownership before the next step that can fail, so an error from
        // use_own_config also closes the repository.
        std::shared_ptr<GitRepo> handle(new GitRepo(repo, path));
        if (auto own = use_own_config(repo); !own)
            return std::unexpected(std::move(own.error()).context("[git][open] open git repo " + path + " failed"));
        return handle;
    };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

// Creates the directory with any missing parents and a repository with a working directory in it.
// An existing repository at path is opened again, not refused, as the NO_REINIT flag is not set.
asio::awaitable<Result<std::shared_ptr<GitRepo>>> GitRepo::init(std::string path) {
    auto job = [path]() -> Result<std::shared_ptr<GitRepo>> {
        git_ops::set_up_once();
        git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        options.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_MKDIR;
        // Names the first branch explicitly, so it does not depend on the user's
        // init.defaultBranch. HEAD points to it although the branch exists only after a first
        // commit.
        options.initial_head = "main";
        git_repository* repo = nullptr;
        if (int rc = git_repository_init_ext(&repo, path.c_str(), &options); rc < 0)
            return std::unexpected(git_ops::git_failure(rc, "[git][init] init git repo " + path + " failed"));
        std::shared_ptr<GitRepo> handle(new GitRepo(repo, path));
        if (auto own = use_own_config(repo); !own)
            return std::unexpected(std::move(own.error()).context("[git][init] init git repo " + path + " failed"));
        return handle;
    };
    auto r = co_await base::run_blocking(std::move(job));
    co_return std::move(*r);
}

asio::awaitable<Result<std::optional<std::string>>> GitRepo::resolve_branch(std::string branch) {
    // The pattern of the methods below: the job owns its arguments and, as a named local, lives in
    // the coroutine frame until run has finished. The git_ops:: prefix is needed, since inside the
    // class the bare name would find the member itself.
    auto job = [b = std::move(branch)](git_repository* r) { return git_ops::resolve_branch(r, b); };
    co_return co_await run(job);
}
asio::awaitable<Result<std::optional<std::string>>> GitRepo::resolve_tag(std::string tag) {
    auto job = [t = std::move(tag)](git_repository* r) { return git_ops::resolve_tag(r, t); };
    co_return co_await run(job);
}
asio::awaitable<Result<bool>> GitRepo::check_commit_exist(std::string text) {
    auto job = [t = std::move(text)](git_repository* r) { return git_ops::check_commit_exist(r, t); };
    co_return co_await run(job);
}
asio::awaitable<Result<Bytes>> GitRepo::blob_content(std::string blob_id) {
    git_oid oid;
    // Malformed ids are turned down before a job is queued, so they cost no wait for the
    // repository. git_ops::blob_content parses the id again for callers that use it directly.
    if (!git_ops::parse_oid(blob_id, oid)) co_return fail("[git][blob_content] parse blob_oid " + blob_id + " failed");
    auto job = [id = std::move(blob_id)](git_repository* r) { return git_ops::blob_content(r, id); };
    co_return co_await run(job);
}
asio::awaitable<Result<std::optional<GitTreeEntry>>> GitRepo::lookup_path(std::string commit_id, std::string tree_path) {
    auto job = [c = std::move(commit_id), p = std::move(tree_path)](git_repository* r) {
        return git_ops::lookup_path(r, c, p);
    };
    co_return co_await run(job);
}
asio::awaitable<Result<std::vector<GitTreeEntry>>> GitRepo::list_tree(std::string commit_id) {
    auto job = [c = std::move(commit_id)](git_repository* r) { return git_ops::list_tree(r, c); };
    co_return co_await run(job);
}
// The edits, contents included, move into the job and stay there until the tree is written, which
// keeps alive the path pointers handed to libgit2.
asio::awaitable<Result<std::string>> GitRepo::add_and_create_tree(std::optional<std::string> base_commit_id,
                                                                  std::vector<GitAddParam> edits) {
    auto job = [b = std::move(base_commit_id), e = std::move(edits)](git_repository* r) {
        return git_ops::add_and_create_tree(r, b, e);
    };
    co_return co_await run(job);
}
// The tree and the commit are separate jobs, so another job can run between them. If that one
// moves the branch, the check on the parent makes this commit fail. A caller that needs the steps
// undivided puts the git_ops calls into a single run.
asio::awaitable<Result<std::string>> GitRepo::commit(std::string tree_id, std::optional<std::string> parent,
                                                     std::string branch, std::string message, GitIdentity identity) {
    auto job = [t = std::move(tree_id), p = std::move(parent), b = std::move(branch),
                            m = std::move(message), identity](git_repository* r) {
        return git_ops::commit(r, t, p, b, m, identity);
    };
    co_return co_await run(job);
}
asio::awaitable<Result<void>> GitRepo::branch(std::string branch, std::string commit_id) {
    auto job = [b = std::move(branch), c = std::move(commit_id)](git_repository* r) {
        return git_ops::branch(r, b, c);
    };
    co_return co_await run(job);
}
asio::awaitable<Result<std::string>> GitRepo::tag(std::string tag, std::string commit_id, std::string message,
                                                  GitIdentity identity) {
    auto job = [t = std::move(tag), c = std::move(commit_id), m = std::move(message),
                            identity](git_repository* r) { return git_ops::tag(r, t, c, m, identity); };
    co_return co_await run(job);
}
asio::awaitable<Result<void>> GitRepo::reset_branch(std::string branch, std::string commit_id) {
    auto job = [b = std::move(branch), c = std::move(commit_id)](git_repository* r) {
        return git_ops::reset_branch(r, b, c);
    };
    co_return co_await run(job);
}
asio::awaitable<Result<std::optional<std::string>>> GitRepo::commit_parent(std::string commit_id) {
    auto job = [c = std::move(commit_id)](git_repository* r) { return git_ops::commit_parent(r, c); };
    co_return co_await run(job);
}
asio::awaitable<Result<std::vector<std::string>>> GitRepo::commit_ancestors(std::string start,
                                                                            std::optional<std::string> end) {
    auto job = [s = std::move(start), e = std::move(end)](git_repository* r) {
        return git_ops::commit_ancestors(r, s, e);
    };
    co_return co_await run(job);
}
asio::awaitable<Result<std::chrono::sys_seconds>> GitRepo::commit_time(std::string commit_id) {
    auto job = [c = std::move(commit_id)](git_repository* r) { return git_ops::commit_time(r, c); };
    co_return co_await run(job);
}
// Takes no arguments, so the job captures nothing. The value is stored in the repository's config,
// so one call per repository is enough.
asio::awaitable<Result<void>> GitRepo::set_ignore_case_off() {
    auto job = [](git_repository* r) { return git_ops::set_ignore_case_off(r); };
    co_return co_await run(job);
}

}  // namespace corvo::snapshot::v2
