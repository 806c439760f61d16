/*
 * Turns service-level requests about a chain into calls on the shared repository, addressing
 * versions by tag strings built from a VersionId. The checks resolve a tag or the chain head and
 * reduce the answer to a bool, while create, rollback and the two reverts ask the repository to
 * change the chain. Repository errors travel back through the Result, with context text added in
 * some methods. Beyond the repository pointer the code here reads no member state, so the order of
 * calls matters only through what the repository has stored.
 */
#include "corvo/snapshot/v2/service.hpp"

#include "corvo/base/log.hpp"

#include <fmt/format.h>

namespace corvo::snapshot::v2 {

namespace asio = boost::asio;

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// The pointer is taken over without a null check and the methods dereference it directly, so
// callers must pass a live repository.
SnapshotServiceImpl::SnapshotServiceImpl(std::shared_ptr<SnapshotRepository> repository)
    : repository_(std::move(repository)) {}

// Builds the label that both revert methods hand to the repository with a reset. A BeforeChatTurn
// with message_id "m1" at 1700000000123 ms gives "revert-from-m1-1700000000123". The time is a
// parameter, so the result depends on the arguments alone; the same id within the same millisecond
// gives the same label.
std::string SnapshotServiceImpl::revert_from_tag(const VersionId& version_id,
                                                 std::chrono::system_clock::time_point at) {
    // std::visit needs an overload for each alternative, so a new kind of VersionId must be added
    // here too. A user operation contributes the fixed word "user", a chain start its session id,
    // and a tool call only its message id.
    struct MessageId {
        std::string operator()(const version::UserOperation&) const { return "user"; }
        std::string operator()(const version::ToolCall& v) const { return v.message_id; }
        std::string operator()(const version::BeforeChatTurn& v) const { return v.message_id; }
        std::string operator()(const version::AfterChatTurn& v) const { return v.message_id; }
        std::string operator()(const version::ChainStart& v) const { return v.session_id; }
    };
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return fmt::format("revert-from-{}-{}", std::visit(MessageId{}, version_id), ms);
}

// A chain counts as existing when its start tag resolves. A failed lookup is returned as an error
// and is never reported as "does not exist".
asio::awaitable<Result<bool>> SnapshotServiceImpl::check_chain_exist(std::string storage_id, std::string chain_id) {
    CORVO_LOG_DEBUG("[service][{}] check_chain_exist start: chain_id={}", storage_id, chain_id);
    auto tagged = co_await repository_->resolve_tag(storage_id, chain_id, chain_start_tag(chain_id));
    if (!tagged)
        co_return with_context(std::move(tagged), "[service] [check_chain_exist] resolve tag failed, storage_id: " +
                                              storage_id + ", chain_id: " + chain_id);
    // The arrow goes through the Result, so this asks the optional inside it: empty means the
    // lookup worked but found no tag.
    const bool exists = tagged->has_value();
    CORVO_LOG_DEBUG("[service][{}] check_chain_exist completed: chain_id={}, exists={}", storage_id, chain_id,
                    flag(exists));
    co_return exists;
}

// Hands on the repository's own mutex object. The methods here do not lock it, so fetching it
// protects nothing until the caller locks it.
std::shared_ptr<ChainMutex> SnapshotServiceImpl::get_snapshot_chain_mutex(const std::string& chain_id) {
    return repository_->get_snapshot_chain_mutex(chain_id);
}

// Compares the commit under the chain's start tag with the chain's head: equal means nothing has
// been added since the start. With the start at c0, a head of c0 gives true and a head of c1 gives
// false.
asio::awaitable<Result<bool>> SnapshotServiceImpl::check_chain_empty(std::string storage_id, std::string chain_id) {
    CORVO_LOG_DEBUG("[service][{}] check_chain_empty start: chain_id={}", storage_id, chain_id);
    auto start = co_await repository_->resolve_tag(storage_id, chain_id, chain_start_tag(chain_id));
    if (!start)
        co_return with_context(std::move(start), "[service] [check_chain_empty] resolve tag failed, storage_id: " + storage_id +
                                             ", chain_id: " + chain_id);
    // A chain without a start tag counts as empty, not as an error. This return must come before
    // the comparison below, which dereferences the optional.
    if (!*start) {
        CORVO_LOG_DEBUG("[service][{}] check_chain_empty completed: chain_id={}, is_empty=true (chain not exists)",
                        storage_id, chain_id);
        co_return true;
    }
    auto head = co_await repository_->resolve_chain(storage_id, chain_id);
    if (!head)
        co_return with_context(std::move(head), "[service] [check_chain_empty] resolve chain failed, storage_id: " + storage_id +
                                            ", chain_id: " + chain_id);
    // One star unwraps the head's Result; two unwrap the Result and then the optional of the start
    // tag.
    const bool is_empty = *head == **start;
    CORVO_LOG_DEBUG("[service][{}] check_chain_empty completed: chain_id={}, is_empty={}", storage_id, chain_id,
                    flag(is_empty));
    co_return is_empty;
}

std::vector<std::string> SnapshotServiceImpl::filter_ids_with_v2_repo(const std::vector<std::string>& ids) {
    return repository_->filter_ids_with_v2_repo(ids);
}

// Asks the repository whether the tag is in the chain's graph, whereas check_version_exists only
// asks whether the tag resolves. The repository's Result is returned unchanged, without added
// context.
asio::awaitable<Result<bool>> SnapshotServiceImpl::check_version_in_chain(std::string storage_id, std::string chain_id,
                                                                         VersionId version_id) {
    const std::string shown = debug_form(version_id);
    CORVO_LOG_DEBUG("[service][{}] check_version_in_chain start: chain_id={}, version_id={}", storage_id, chain_id,
                    shown);
    auto in_chain = co_await repository_->check_tag_in_graph(storage_id, chain_id, to_tag(version_id));
    // Testing the Result first keeps a failed one from being dereferenced. A failure is therefore
    // logged as in_chain=false, while the caller still receives the error.
    CORVO_LOG_DEBUG("[service][{}] check_version_in_chain completed: chain_id={}, version_id={}, in_chain={}",
                    storage_id, chain_id, shown, flag(in_chain && *in_chain));
    co_return in_chain;
}

// Relies on the repository's switch call for both creating and selecting the chain. The session_id
// in the error text carries the chain_id value.
asio::awaitable<Result<void>> SnapshotServiceImpl::ensure_snapshot_chain_exist(std::string storage_id,
                                                                              std::string chain_id) {
    CORVO_LOG_INFO("[service][{}] ensure_snapshot_chain_exist start: chain_id={}", storage_id, chain_id);
    if (auto made = co_await repository_->switch_snapshot_chain(storage_id, chain_id); !made)
        co_return with_context(std::move(made), "[service] [switch_snapshot_chain] create and switch snapshot chain failed, "
                                        "storage_id: " +
                                            storage_id + ", session_id: " + chain_id);
    CORVO_LOG_INFO("[service][{}] ensure_snapshot_chain_exist completed: chain_id={}", storage_id, chain_id);
    co_return Result<void>{};
}

// Records a version as one commit, or as two when it is a BeforeChatTurn: first a refresh commit
// carrying the file patches, then the commit for the version's own tag without them. The steps are
// separate repository calls, so a failure in the second one leaves this method no undo for the
// first.
asio::awaitable<Result<void>> SnapshotServiceImpl::create_version(std::string storage_id, std::string chain_id,
                                                                 VersionId version_id,
                                                                 std::vector<FilePatch> file_patches,
                                                                 std::optional<VersionId> clear_before) {
    const std::string shown = debug_form(version_id);
    CORVO_LOG_INFO("[service][{}] create_version start: chain_id={}, version_id={}, file_patches_count={}, "
                   "clear_before={}",
                   storage_id, chain_id, shown, file_patches.size(), debug_form(clear_before));
    // Stays empty when the caller gave no clear_before. The kind is checked before the first
    // repository call, so a wrong one is rejected with nothing written.
    std::optional<std::string> clear_before_tag;
    if (clear_before) {
        if (!std::holds_alternative<version::BeforeChatTurn>(*clear_before))
            co_return fail("clear_before must be VersionId::BeforeChatTurn");
        clear_before_tag = to_tag(*clear_before);
    }
    const std::string tag = to_tag(version_id);
    std::vector<LatestChangeCollectionRequest> collections;
    // Only a tool call joins a collection. For message_id "m1" the request is {"toolcall",
    // "before-chat-turn-m1"}. list_chat_turn_diffs reads the "toolcall" collection back using the
    // to_tag form of the same turn, so keep the two spellings in step.
    if (const auto* call = std::get_if<version::ToolCall>(&version_id))
        collections.push_back({"toolcall", "before-chat-turn-" + call->message_id});
    const bool chat_turn_start = std::holds_alternative<version::BeforeChatTurn>(version_id);
    if (chat_turn_start) {
        // The refresh commit has its own tag, so a version tag T gives "T-refresh" and T itself
        // stays free for the second commit.
        const std::string refresh = tag + "-refresh";
        VersionCommitInfo info{agent_identity, refresh, nullptr, refresh, true};
        std::vector<LatestChangeCollectionRequest> no_collections;
        // The patches are moved into this first commit. It gets no collections and no clear_before
        // tag; those go with the second call.
        auto made = co_await repository_->snapshot_create_version(storage_id, chain_id, info, std::move(file_patches),
                                                                  std::move(no_collections), std::nullopt, true);
        // Stops here on failure, so the version's own tag is not created without its refresh
        // commit.
        if (!made) co_return made;
        // A moved-from vector has an unspecified state. Clearing it guarantees that the second
        // commit gets an empty patch list.
        file_patches.clear();
    }
    const bool user = std::holds_alternative<version::UserOperation>(version_id);
    // True for BeforeChatTurn and ToolCall; false for UserOperation, AfterChatTurn and ChainStart.
    const bool always = chat_turn_start || std::holds_alternative<version::ToolCall>(version_id);
    // A user operation is committed under user_identity with an empty fourth field; the other
    // kinds use agent_identity and repeat the tag there. An AfterChatTurn thus gets
    // agent_identity, its tag and a false last field.
    VersionCommitInfo info{user ? user_identity : agent_identity, tag, nullptr,
                           user ? std::nullopt : std::optional<std::string>(tag), always};
    // This is the only commit for most kinds and the second one for a BeforeChatTurn. The last
    // argument is true just for that kind, matching the literal true in the refresh call.
    auto made = co_await repository_->snapshot_create_version(storage_id, chain_id, info, std::move(file_patches),
                                                              std::move(collections), std::move(clear_before_tag),
                                                              chat_turn_start);
    // Written on failure as well, so read the success field rather than the word "completed". A
    // failed refresh commit returns earlier and does not reach it.
    CORVO_LOG_INFO("[service][{}] create_version completed: chain_id={}, version_id={}, success={}", storage_id,
                   chain_id, shown, flag(made.has_value()));
    co_return made;
}

// Leaves the whole rollback to the repository, which gets only the version's tag. Unlike the
// reverts, it passes no revert label, and the completion line is logged only on success.
asio::awaitable<Result<void>> SnapshotServiceImpl::rollback_version(std::string storage_id, std::string chain_id,
                                                                   VersionId version_id) {
    const std::string shown = debug_form(version_id);
    CORVO_LOG_INFO("[service][{}] rollback_version start: chain_id={}, version_id={}", storage_id, chain_id, shown);
    auto rolled = co_await repository_->snapshot_rollback_version(storage_id, chain_id, to_tag(version_id));
    if (!rolled) co_return rolled;
    CORVO_LOG_INFO("[service][{}] rollback_version completed: chain_id={}, version_id={}", storage_id, chain_id, shown);
    co_return rolled;
}

// Resets the chain to the version's own tag, so that version is the target. The reset also
// receives a label stamped with the current time.
asio::awaitable<Result<void>> SnapshotServiceImpl::revert_to_version(std::string storage_id, std::string chain_id,
                                                                    VersionId version_id) {
    const std::string shown = debug_form(version_id);
    CORVO_LOG_INFO("[service][{}] revert_to_version start: chain_id={}, version_id={}", storage_id, chain_id, shown);
    auto reset = co_await repository_->reset_snapshot_version(
        storage_id, chain_id, to_tag(version_id), revert_from_tag(version_id, std::chrono::system_clock::now()));
    CORVO_LOG_INFO("[service][{}] revert_to_version completed: chain_id={}, version_id={}, success={}", storage_id,
                   chain_id, shown, flag(reset.has_value()));
    co_return reset;
}

// Resets to the parent of the version's tag, which takes the chain to the state before that
// version.
asio::awaitable<Result<void>> SnapshotServiceImpl::revert_to_version_parent(std::string storage_id,
                                                                           std::string chain_id,
                                                                           VersionId version_id) {
    const std::string shown = debug_form(version_id);
    CORVO_LOG_INFO("[service][{}] revert_to_version_parent start: chain_id={}, version_id={}", storage_id, chain_id,
                   shown);
    const std::string tag = to_tag(version_id);
    auto parent = co_await repository_->resolve_tag_parent(storage_id, chain_id, tag);
    if (!parent) co_return std::unexpected(std::move(parent.error()));
    // A successful lookup can still find no parent. That becomes an error, because there is
    // nothing to reset to.
    if (!*parent)
        co_return fail("[service] [revert_to_version_parent] resolve_tag_parent get tag parent " + tag + " not exists");
    // The target is the parent reference, but the label is still built from version_id, so it
    // names the version being undone and not the parent.
    auto reset = co_await repository_->reset_snapshot_version(
        storage_id, chain_id, **parent, revert_from_tag(version_id, std::chrono::system_clock::now()));
    CORVO_LOG_INFO("[service][{}] revert_to_version_parent completed: chain_id={}, version_id={}, success={}",
                   storage_id, chain_id, shown, flag(reset.has_value()));
    co_return reset;
}

// Reports whether the version's tag resolves for this chain. A missing tag is a normal false; only
// a failed lookup is an error.
asio::awaitable<Result<bool>> SnapshotServiceImpl::check_version_exists(std::string storage_id, std::string chain_id,
                                                                       VersionId version_id) {
    const std::string shown = debug_form(version_id);
    CORVO_LOG_DEBUG("[service][{}] check_version_exists start: chain_id={}, version_id={}", storage_id, chain_id,
                    shown);
    auto tagged = co_await repository_->resolve_tag(storage_id, chain_id, to_tag(version_id));
    if (!tagged) co_return with_context(std::move(tagged), "[service][check_version_exists] resolve tag failed");
    const bool exists = tagged->has_value();
    CORVO_LOG_DEBUG("[service][{}] check_version_exists completed: chain_id={}, version_id={}, exists={}", storage_id,
                    chain_id, shown, flag(exists));
    co_return exists;
}

}  // namespace corvo::snapshot::v2
