/*
 * Runs core memory as a feature: it decides whether memories are in use, adds, changes, deletes
 * and lists them, counts their hits and renders them into a prompt within a token budget. The
 * templates resolve the owner from the context first, then go to the repository, with snapshots
 * recording what changed. Adds hold a write lock per owner while they count, choose victims and
 * store, so that the limit check and the insert belong together. Remote settings fall back to
 * defaults when they cannot be fetched. Snapshot failures are logged and do not fail the
 * operation.
 */
#include "domain/memory/core_memory/core_memory_service.hpp"

#include "domain/memory/core_memory/tag_scanner.hpp"
#include "domain/records/chat_turn/chat_request_records.hpp"
#include "infrastructure/common/app_runtime_info.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

namespace corvo::memory {

namespace asio = boost::asio;
using ide_command::ABTestCoreMemory;

namespace {

template <class E>
constexpr std::string_view scope_word() {
    return E::scope == CoreMemoryScope::user ? "user" : "project";
}

// The owner comes from the context and not from the caller's arguments. In user scope this cannot
// fail; in project scope it fails when require_open_project refuses, so a project operation stops
// here before it touches the repository.
template <class E>
DomainResult<std::string> owner_of(const chat::AgentContext& context) {
    if constexpr (E::scope == CoreMemoryScope::user)
        return context.user_info.user_id;
    else
        return require_open_project(context);
}

template <class E>
DomainResult<E> new_entity(const chat::AgentContext& context, std::string memento_id, NewCoreMemory item) {
    if constexpr (E::scope == CoreMemoryScope::user)
        return new_user_core_memory(context.user_info.user_id, std::move(memento_id), std::move(item));
    else
        return new_project_core_memory(context, std::move(memento_id), std::move(item));
}

// Adding passes no previous version; updating passes the one being replaced. It must be called
// once the fields and the memento id are final, as a later change would leave the version
// describing older content.
template <class E>
std::string version_of(const E& e, const std::optional<std::string>& previous, std::string_view plan_item_id) {
    return compute_core_memory_version(previous, plan_item_id, e.memento_id, E::scope, e.category, e.via, e.title,
                                       e.keywords, e.content);
}

template <class E>
DomainResult<void> check_access(const chat::AgentContext& context, const E& e) {
    if constexpr (E::scope == CoreMemoryScope::user)
        return check_user_memory_access(context.user_info.user_id, e.user_id);
    else
        return check_project_memory_access(context, e.project_id);
}

RepositoryError custom_error(std::string message, std::int32_t code) {
    common::ServiceError e;
    e.kind = common::ServiceError::Kind::custom;
    e.message = std::move(message);
    e.code = code;
    return e;
}

// Accepts true in any mix of upper and lower case and nothing else: TRUE and True pass, while 1,
// yes and a value with a trailing space do not. The length test comes first, so only
// four-character values are copied and lowered.
bool env_true(const std::optional<std::string>& v) {
    if (!v || v->size() != 4) return false;
    std::string lower = *v;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "true";
}

// Filled by position: id, content, title, then keywords joined with |. Content and title are both
// strings, so swapping them would still compile and show the wrong text in the prompt.
template <class E>
RenderCoreMemoriesParamsItem item_of(const E& e) {
    return {e.memento_id, e.content, e.title, keywords_to_column(e.keywords)};
}

void default_hit_event(const chat::AgentContext& context, boost::json::object payload, boost::json::object metrics) {
    telemetry::end_drelm_event_with_metrics(telemetry::DrelmEvent(), telemetry::drelm_context_of(context),
                                            telemetry::DrelmName::ai_cm_hit, payload, metrics);
}

std::optional<std::string> builtin_snippet(const chat::AgentContext&, agent_v3::AgentType type, const model::CustomModel&) {
    const bool builder = agent_v3::agent_type_as_str(type) == "vond_builder";
    auto text = util::find_builtin_string(builder ? "prompt_template_vond_builder_misc_context_core_memories_snippet"
                                                  : "prompt_template_vond_coder_misc_context_core_memories_snippet");
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

// Makes the callback from which the eviction code gets its hybrid settings. A missing service, a
// failed fetch and a reply without hybrid settings each give the default settings, so choosing
// victims does not fail over them.
HybridConfigLoader hybrid_config_loader(std::shared_ptr<abtest::AbTestConfigService> abtest) {
    // A coroutine lambda reads its captures through the closure object and its context through the
    // reference, so both the loader and the context have to outlive the awaitable returned here.
    return [abtest](const chat::AgentContext& context) -> asio::awaitable<HybridRetentionConfig> {
        if (!abtest) co_return HybridRetentionConfig();
        auto r = co_await abtest->get_abtest_core_memory_with_fetch(context, 1000);
        if (!r) {
            CORVO_LOG_WARN("[get_core_memory_config] Get IDE ABTest failed: {}", r.error());
            co_return HybridRetentionConfig();
        }
        co_return r->hybrid_half_life_config.value_or(HybridRetentionConfig());
    };
}

// Fills in the callbacks that later code calls without a test. user_core_memory_switch and
// catalogue may stay unset and are tested before use, while the repository is used without a test
// and must be given. The fallback token estimate rounds up: 5 bytes give (5 + 3) / 4 = 2 tokens.
CoreMemoryServiceImpl::CoreMemoryServiceImpl(CoreMemoryServiceDeps deps) : deps_(std::move(deps)) {
    if (!deps_.hit_event) deps_.hit_event = &default_hit_event;
    if (!deps_.snippet_template) deps_.snippet_template = &builtin_snippet;
    // Without the project's estimate (a fixture that renders nothing), a rough one: 4 bytes a token.
    if (!deps_.estimate_tokens)
        deps_.estimate_tokens = [](std::string_view text) { return static_cast<std::int64_t>(text.size() + 3) / 4; };
}

// Returns the lock shared by the callers now working on this owner in this scope. The map keeps
// weak pointers, so a lock lives as long as some caller holds it. The caller must keep the
// returned pointer until its hold is gone; dropping it early could let another caller get a fresh
// lock and run at the same time.
std::shared_ptr<base::RwLockCore> CoreMemoryServiceImpl::owner_lock(CoreMemoryScope scope, const std::string& owner) {
    const std::string key = std::string(scope_text(scope)) + '\n' + owner;
    std::lock_guard lock(locks_m_);
    // Sweeps out entries nobody holds any more, so the map does not grow with the number of owners
    // ever seen. This runs under locks_m_, before the slot is looked up.
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[key];
    auto held = slot.lock();
    if (!held) {
        held = std::make_shared<base::RwLockCore>();
        slot = held;
    }
    return held;
}

asio::awaitable<ABTestCoreMemory> CoreMemoryServiceImpl::get_core_memory_config(chat::AgentContext context) {
    if (!deps_.abtest) co_return ABTestCoreMemory();
    auto r = co_await deps_.abtest->get_abtest_core_memory_with_fetch(std::move(context), 1000);
    if (!r) {
        CORVO_LOG_WARN("[get_core_memory_config] Get IDE ABTest failed: {}", r.error());
        co_return ABTestCoreMemory();
    }
    CORVO_LOG_DEBUG("[get_core_memory_config] Get IDE ABTest success");
    co_return std::move(*r);
}

asio::awaitable<std::string> CoreMemoryServiceImpl::get_eviction_strategy_name(chat::AgentContext context) {
    auto config = co_await get_core_memory_config(std::move(context));
    co_return std::string(ide_command::eviction_strategy_name(config.eviction_strategy));
}

// Three ways to be on, tried in order: the product provider, which needs no fetch, the remote
// setting, and the environment override. The user's switch and the model are not asked here;
// get_core_memory_type does that.
asio::awaitable<bool> CoreMemoryServiceImpl::is_core_memory_enabled(chat::AgentContext context) {
    if (common::app_runtime_info().product_provider == "tamsin") co_return true;
    auto config = co_await get_core_memory_config(std::move(context));
    if (config.enabled) co_return true;
    co_return env_true(base::read_env_var(base::env::force_enable_core_memory));
}

// The first reason to be off wins, in the order remote, user, model. A user who has switched
// memories off therefore gets disabled_by_user even when the model would refuse them too.
asio::awaitable<DomainResult<CoreMemoryType>> CoreMemoryServiceImpl::get_core_memory_type(
    chat::AgentContext context, bool skip_model_check, std::optional<model::ModelExtraConfig> model_extra) {
    auto config = co_await get_core_memory_config(context);
    // The override replaces the remote setting alone. With it set and the user's switch off the
    // answer is still disabled_by_user; when nothing objects it is enabled_by_env, even if the
    // remote setting was on as well.
    const bool forced = env_true(base::read_env_var(base::env::force_enable_core_memory));
    if (!forced && !config.enabled) co_return CoreMemoryType::disabled_by_remote;
    std::optional<bool> user_switch;
    if (deps_.user_core_memory_switch) {
        auto read = co_await deps_.user_core_memory_switch(context);
        if (!read) co_return std::unexpected(custom_error(read.error(), 12000000));
        user_switch = *read;
    }
    if (user_switch && !*user_switch) co_return CoreMemoryType::disabled_by_user;
    if (!skip_model_check && model_extra && model_extra->core_memory_disabled.value_or(false))
        co_return CoreMemoryType::disabled_by_model;
    co_return forced ? CoreMemoryType::enabled_by_env : CoreMemoryType::enabled;
}

bool CoreMemoryServiceImpl::is_core_memory_enabled_for_agent(std::optional<CoreMemoryType> type, bool skip) {
    if (skip || !type) return false;
    return *type == CoreMemoryType::enabled || *type == CoreMemoryType::enabled_by_env;
}

// Chooses which stored memories make room for new ones. With a limit of 20, 19 stored and 1 to
// add, nothing has to go. With 3 to add, 22 is over the limit, keep becomes 17 and 2 of the 19
// have to go. Nothing is deleted here; that happens in the transaction of the insert.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryServiceImpl::eviction_victims(
    chat::AgentContext context, std::string owner, ABTestCoreMemory config, std::uint64_t count, std::uint64_t adding,
    std::uint64_t limit) {
    std::vector<E> evicted;
    if (count + adding <= limit) co_return evicted;
    const std::string strategy(ide_command::eviction_strategy_name(config.eviction_strategy));
    auto listed = co_await deps_.repository->list_by_strategy<E>(context, owner, strategy);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // When the new memories alone reach the limit, none of the old ones is kept. The test also
    // keeps limit - adding from wrapping around, as both are unsigned.
    const std::size_t keep = adding >= limit ? 0 : static_cast<std::size_t>(limit - adding);
    if (listed->empty() || listed->size() <= keep) co_return evicted;
    std::vector<EvictionCandidate> candidates;
    for (const auto& m : *listed) candidates.push_back(candidate_of(m));
    // Has to be a named local: the loader's coroutine uses the closure, which must stay alive
    // across the co_await below.
    auto loader = hybrid_config_loader(deps_.abtest);
    auto victims = co_await select_eviction_candidates(eviction_strategy_for_name(strategy), std::move(candidates),
                                                       context, keep, loader);
    if (!victims) co_return std::unexpected(custom_error(std::move(victims.error()), 5000));
    // A candidate carries no title, content or keywords, so each victim is mapped back to its full
    // record, which the snapshots need. The order of the victims is kept, because
    // add_core_memories later pairs evicted[i] with stored[i]. An id that is not in the list is
    // passed over.
    for (const auto& v : *victims) {
        auto it = std::find_if(listed->begin(), listed->end(), [&](const E& m) { return m.memento_id == v.memento_id; });
        if (it != listed->end()) evicted.push_back(*it);
    }
    co_return evicted;
}

// Takes the new memories from counting to stored rows under the owner's write lock. Without the
// lock two adds could both count 19 of 20 and both insert without evicting, leaving 21. The
// evicted records are returned in full along with the stored ones.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<CoreMemoryServiceImpl::Replacement<E>>> CoreMemoryServiceImpl::store_with_eviction(
    chat::AgentContext context, std::string plan_item_id, std::vector<NewCoreMemory> items) {
    auto owner = owner_of<E>(context);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    // lock is declared before hold, so on an early return hold is destroyed first and the lock
    // object is still there when it lets go.
    auto lock = owner_lock(E::scope, *owner);
    auto hold = co_await lock->write();

    auto count = co_await deps_.repository->count<E>(*owner);
    if (!count) co_return std::unexpected(std::move(count.error()));
    auto config = co_await get_core_memory_config(context);
    const std::uint64_t limit = E::scope == CoreMemoryScope::user ? config.user_scope_limit : config.project_scope_limit;
    const std::uint64_t n = items.size();

    auto victims = co_await eviction_victims<E>(context, *owner, config, *count, n, limit);
    if (!victims) co_return std::unexpected(std::move(victims.error()));
    Replacement<E> replacement{std::move(*victims), {}};

    std::vector<E> records;
    // The records are built before the database is changed, so one refused item ends the call with
    // nothing deleted or stored.
    for (auto& item : items) {
        auto record = new_entity<E>(context, new_memento_id(), std::move(item));
        if (!record) co_return std::unexpected(std::move(record.error()));
        record->version = version_of(*record, std::nullopt, plan_item_id);
        records.push_back(std::move(*record));
    }
    std::vector<std::string> evicted_ids;
    for (const auto& e : replacement.evicted) evicted_ids.push_back(e.memento_id);
    auto replaced = co_await deps_.repository->evict_and_insert<E>(*owner, std::move(evicted_ids), std::move(records));
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    for (const auto& [id, error] : replaced->failed_deletes)
        CORVO_LOG_WARN("Failed to evict {} memory {}: {}", scope_word<E>(), id, error.text());
    hold.release();
    replacement.stored = std::move(replaced->stored);
    co_return replacement;
}

// Stores the batch, then records what happened as snapshots. New and evicted memories are paired
// by index: with 3 stored and 1 evicted, the first result gets an eviction pair and the other two
// get an Add snapshot. By then the rows are committed, so a snapshot that fails is logged and its
// memory is still returned.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::vector<CoreMemoryAddResult<E>>>> CoreMemoryServiceImpl::add_core_memories(
    chat::AgentContext context, std::string plan_item_id, std::vector<NewCoreMemory> items) {
    using Results = std::vector<CoreMemoryAddResult<E>>;
    constexpr std::string_view word = scope_word<E>();
    auto replaced = co_await store_with_eviction<E>(context, plan_item_id, std::move(items));
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    const std::vector<E>& evicted = replaced->evicted;

    Results results;
    auto& stored = replaced->stored;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        CoreMemoryAddResult<E> result;
        result.memory = stored[i];
        if (i < evicted.size()) {
            CoreMemoryItem out_item(evicted[i]);
            CoreMemoryItem in_item(stored[i]);
            auto pair = co_await deps_.snapshots->create_eviction_snapshot_pair(plan_item_id, std::move(out_item),
                                                                                std::move(in_item));
            if (pair)
                result.eviction_snapshot = std::move(pair->first);
            else if constexpr (E::scope == CoreMemoryScope::user)
                CORVO_LOG_WARN("Failed to create eviction snapshot pair for user core memory: {}", pair.error().text());
            else
                CORVO_LOG_WARN("Failed to create eviction snapshot pair for project memory {}: {}", stored[i].memento_id,
                               pair.error().text());
        } else {
            CoreMemoryItem in_item(stored[i]);
            auto added = co_await deps_.snapshots->create_item_snapshot(CoreMemorySnapshotType::Add, plan_item_id,
                                                                        std::move(in_item));
            if (!added)
                CORVO_LOG_WARN("Failed to create add snapshot for {} memory {}: {}", word, stored[i].memento_id,
                               added.error().text());
        }
        results.push_back(std::move(result));
    }
    // More victims than new memories occur when the owner was already over the limit, for instance
    // after the limit was lowered. With a limit of 10, 12 stored and 1 to add, keep is 9 and 3 go:
    // one is paired above and two reach this loop as Delete snapshots.
    for (std::size_t i = stored.size(); i < evicted.size(); ++i) {
        CoreMemoryItem out_item(evicted[i]);
        auto deleted = co_await deps_.snapshots->create_item_snapshot(CoreMemorySnapshotType::Delete, plan_item_id,
                                                                      std::move(out_item));
        if (!deleted) {
            if constexpr (E::scope == CoreMemoryScope::user)
                CORVO_LOG_WARN("Failed to create delete snapshot for user core memory: {}", deleted.error().text());
            else
                CORVO_LOG_WARN("Failed to create delete snapshot for project memory {}: {}", evicted[i].memento_id,
                               deleted.error().text());
            continue;
        }
        // In user scope the caller also gets a result that has a snapshot and no memory, so it
        // must test memory before use. In project scope the snapshot alone is recorded.
        if constexpr (E::scope == CoreMemoryScope::user) {
            CoreMemoryAddResult<E> result;
            result.eviction_snapshot = std::move(*deleted);
            results.push_back(std::move(result));
        }
    }
    co_return results;
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<CoreMemoryAddResult<E>>> CoreMemoryServiceImpl::add_core_memory(
    chat::AgentContext context, std::string plan_item_id, NewCoreMemory item) {
    constexpr std::string_view word = scope_word<E>();
    std::vector<NewCoreMemory> items;
    items.push_back(std::move(item));
    auto replaced = co_await store_with_eviction<E>(context, plan_item_id, std::move(items));
    if (!replaced) co_return std::unexpected(std::move(replaced.error()));
    const std::vector<E>& evicted = replaced->evicted;
    if (replaced->stored.empty()) co_return std::unexpected(common::system_error("inserted core memory not read back"));

    CoreMemoryAddResult<E> result;
    result.memory = std::move(replaced->stored.front());
    const E& stored = *result.memory;
    if (!evicted.empty()) {
        CoreMemoryItem out_item(evicted.front());
        CoreMemoryItem in_item(stored);
        auto pair = co_await deps_.snapshots->create_eviction_snapshot_pair(plan_item_id, std::move(out_item),
                                                                            std::move(in_item));
        if (pair)
            result.eviction_snapshot = std::move(pair->first);
        else
            CORVO_LOG_WARN("Failed to create eviction snapshot pair for {} memory {}: {}", word, stored.memento_id,
                           pair.error().text());
    } else {
        CoreMemoryItem in_item(stored);
        auto added =
            co_await deps_.snapshots->create_item_snapshot(CoreMemorySnapshotType::Add, plan_item_id, std::move(in_item));
        if (!added)
            CORVO_LOG_WARN("Failed to create add snapshot for {} memory {}: {}", word, stored.memento_id,
                           added.error().text());
    }
    co_return result;
}

namespace {

template <class E>
std::string not_found_entity() {
    return E::scope == CoreMemoryScope::user ? "User core memory not found" : "Project core memory not found";
}

}  // namespace

// Finds the memory under the context's owner, checks access, and writes between a BeforeModify and
// an AfterModify snapshot. A memory of another owner ends as not found, before a snapshot is made.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<E>> CoreMemoryServiceImpl::update_core_memory(chat::AgentContext context,
                                                                           std::string plan_item_id,
                                                                           std::string memento_id, NewCoreMemory item) {
    constexpr std::string_view word = scope_word<E>();
    auto owner = owner_of<E>(context);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    auto found = co_await deps_.repository->find<E>(memento_id, *owner);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(common::not_found_error(not_found_entity<E>(), memento_id));
    E memory = std::move(**found);
    if (auto ok = check_access(context, memory); !ok) co_return std::unexpected(std::move(ok.error()));

    CoreMemoryItem before(memory);
    auto snap = co_await deps_.snapshots->create_item_snapshot(CoreMemorySnapshotType::BeforeModify, plan_item_id,
                                                               std::move(before));
    if (!snap)
        CORVO_LOG_WARN("Failed to create before-modify snapshot for {} memory {}: {}", word, memento_id,
                       snap.error().text());
    // Starts from a copy so that id, owner, creation time, hit count and last use carry over. The
    // five fields from item replace the old values outright: an empty keyword list clears the
    // keywords instead of leaving them.
    E next = memory;
    next.content = std::move(item.content);
    next.keywords = std::move(item.keywords);
    next.via = item.via;
    next.category = item.category;
    next.title = std::move(item.title);
    next.updated_at = utc_now();
    // Comes after the new fields are in place, since they are hashed, and takes the old version
    // from memory, which is why next is a copy and memory is left untouched.
    next.version = version_of(next, memory.version, plan_item_id);
    auto updated = co_await deps_.repository->update<E>(std::move(next));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    CoreMemoryItem after(*updated);
    auto after_snap = co_await deps_.snapshots->create_item_snapshot(CoreMemorySnapshotType::AfterModify, plan_item_id,
                                                                     std::move(after));
    if (!after_snap)
        CORVO_LOG_WARN("Failed to create after-modify snapshot for {} memory {}: {}", word, memento_id,
                       after_snap.error().text());
    co_return std::move(*updated);
}

// Takes the snapshot before removing the row and returns the memory as it was found, so the caller
// still has its content after the delete.
template <CoreMemoryEntity E>
asio::awaitable<DomainResult<E>> CoreMemoryServiceImpl::delete_core_memory(chat::AgentContext context,
                                                                           std::string plan_item_id,
                                                                           std::string memento_id) {
    constexpr std::string_view word = scope_word<E>();
    auto owner = owner_of<E>(context);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    auto found = co_await deps_.repository->find<E>(memento_id, *owner);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(common::not_found_error(not_found_entity<E>(), memento_id));
    E memory = std::move(**found);
    if (auto ok = check_access(context, memory); !ok) co_return std::unexpected(std::move(ok.error()));
    CoreMemoryItem item(memory);
    auto snap =
        co_await deps_.snapshots->create_item_snapshot(CoreMemorySnapshotType::Delete, plan_item_id, std::move(item));
    if (!snap)
        CORVO_LOG_WARN("Failed to create delete snapshot for {} memory {}: {}", word, memento_id, snap.error().text());
    auto removed = co_await deps_.repository->remove<E>(memento_id, *owner);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return memory;
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<void>> CoreMemoryServiceImpl::delete_core_memory_with_snapshot(
    chat::AgentContext context, std::string memento_id, CoreMemorySnapshotType type) {
    auto owner = owner_of<E>(context);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    auto found = co_await deps_.repository->find<E>(memento_id, *owner);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return std::unexpected(common::not_found_error(not_found_entity<E>(), memento_id));
    if (auto ok = check_access(context, **found); !ok) co_return std::unexpected(std::move(ok.error()));
    // Tested after the lookup, so a missing memory is reported as not found even when the type is
    // unsupported too. A refused type leaves the row and the snapshots unchanged.
    if (type != CoreMemorySnapshotType::Umpd && type != CoreMemorySnapshotType::Uhd)
        co_return std::unexpected(common::invalid_data_error(
            "snapshot_type", "Unsupported snapshot type: " + std::string(snapshot_type_name(type))));
    CoreMemoryItem item(**found);
    auto snap = co_await deps_.snapshots->create_user_delete_snapshot(type, std::move(item));
    if (!snap)
        CORVO_LOG_WARN("[delete_{}_core_memory_with_snapshot] create snapshot error: {}", scope_word<E>(),
                       snap.error().text());
    auto removed = co_await deps_.repository->remove<E>(memento_id, *owner);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    co_return DomainResult<void>();
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryServiceImpl::list_scope(chat::AgentContext context,
                                                                               std::optional<std::string> strategy) {
    auto owner = owner_of<E>(context);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    std::string name;
    if (strategy)
        name = std::move(*strategy);
    else
        name = co_await get_eviction_strategy_name(context);
    co_return co_await deps_.repository->list_by_strategy<E>(context, *owner, std::move(name));
}

// Settles the strategy name once, so both lists are ordered by the same strategy. Without a
// project id the project list is empty and the user's memories are still returned, unlike
// list_scope, which requires an open project in project scope. An error in either list fails the
// whole call.
asio::awaitable<DomainResult<std::pair<std::vector<UserCoreMemoryEntity>, std::vector<ProjectCoreMemoryEntity>>>>
CoreMemoryServiceImpl::list_core_memories(chat::AgentContext context, std::optional<std::string> strategy) {
    std::string name;
    if (strategy)
        name = std::move(*strategy);
    else
        name = co_await get_eviction_strategy_name(context);
    auto users = co_await deps_.repository->list_by_strategy<UserCoreMemoryEntity>(context, context.user_info.user_id, name);
    if (!users) co_return std::unexpected(std::move(users.error()));
    std::vector<ProjectCoreMemoryEntity> projects;
    if (context.project_id) {
        auto listed = co_await deps_.repository->list_by_strategy<ProjectCoreMemoryEntity>(context, *context.project_id, name);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        projects = std::move(*listed);
    }
    co_return std::make_pair(std::move(*users), std::move(projects));
}

template <CoreMemoryEntity E>
asio::awaitable<DomainResult<std::optional<E>>> CoreMemoryServiceImpl::get_core_memory(chat::AgentContext context,
                                                                                      std::string memento_id) {
    auto owner = owner_of<E>(context);
    if (!owner) co_return std::unexpected(std::move(owner.error()));
    co_return co_await deps_.repository->find<E>(std::move(memento_id), *owner);
}

asio::awaitable<DomainResult<CoreMemoryScope>> CoreMemoryServiceImpl::get_core_memory_scope_by_id(std::string memento_id) {
    auto scope = co_await deps_.repository->get_core_memory_scope_by_id(memento_id);
    if (!scope) co_return std::unexpected(std::move(scope.error()));
    if (!*scope)
        co_return std::unexpected(
            common::invalid_data_error("core_memory_repository", "Core memory with ID " + memento_id + " not found"));
    co_return **scope;
}

// Answers 0 when the stored version equals the reference's, 1 when the memory is not found and 2
// when its version differs. The memory is sought under the context's owner, so a project reference
// checked without an open project is an error and not a 1.
asio::awaitable<DomainResult<int>> CoreMemoryServiceImpl::check_core_memory_version(chat::AgentContext context,
                                                                                    CoreMemoryReference reference) {
    std::optional<std::string> version;
    if (reference.scope == CoreMemoryScope::project) {
        auto m = co_await get_core_memory<ProjectCoreMemoryEntity>(context, reference.memento_id);
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (*m) version = (*m)->version;
    } else {
        auto m = co_await get_core_memory<UserCoreMemoryEntity>(context, reference.memento_id);
        if (!m) co_return std::unexpected(std::move(m.error()));
        if (*m) version = (*m)->version;
    }
    if (!version) co_return 1;
    co_return *version == reference.version ? 0 : 2;
}

std::string_view snapshot_status_text(SnapshotStatus status) {
    switch (status) {
        case SnapshotStatus::current: return "current";
        case SnapshotStatus::deleted: return "deleted";
        case SnapshotStatus::outdated: return "outdated";
    }
    return "deleted";
}

asio::awaitable<DomainResult<SnapshotStatus>> CoreMemoryServiceImpl::get_snapshot_status(
    chat::AgentContext context, PlanItemCoreMemorySnapshot snapshot) {
    CoreMemoryReference reference{std::move(snapshot.memento_id), snapshot.scope, std::move(snapshot.version)};
    auto checked = co_await check_core_memory_version(std::move(context), std::move(reference));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (*checked == 0) co_return SnapshotStatus::current;
    co_return *checked == 1 ? SnapshotStatus::deleted : SnapshotStatus::outdated;
}

// Counts hits, then reports them. Repeated ids are summed first, since the repository takes just
// the first delta of an id listed twice: a, b, a becomes a with 2 and b with 1. Once the counts
// are written, a failed load costs the telemetry and the snapshots, not the result.
asio::awaitable<DomainResult<std::uint64_t>> CoreMemoryServiceImpl::record_core_memory_hits(
    chat::AgentContext context, std::string plan_item_id, std::vector<std::string> memento_ids) {
    if (memento_ids.empty()) co_return std::uint64_t{0};
    std::vector<std::pair<std::string, std::int32_t>> deltas;
    std::unordered_map<std::string, std::size_t> at;
    for (const auto& id : memento_ids) {
        // emplace leaves an existing entry alone, so it->second is the id's place in deltas
        // whether it was new or seen before. The vector keeps the order of first appearance, which
        // the map does not.
        auto [it, fresh] = at.emplace(id, deltas.size());
        if (fresh) deltas.emplace_back(id, 0);
        ++deltas[it->second].second;
    }
    auto changed = co_await deps_.repository->update_hit_counts(deltas);
    if (!changed) co_return std::unexpected(std::move(changed.error()));

    std::vector<std::string> ids;
    for (const auto& d : deltas) ids.push_back(d.first);
    // The update took ids without regard to scope, so the records are looked for in both; an id
    // found in neither is skipped in the loop below.
    std::vector<CoreMemoryItem> loaded;
    auto users = co_await deps_.repository->find_by_ids<UserCoreMemoryEntity>(ids, context.user_info.user_id);
    if (users)
        for (auto& m : *users) loaded.emplace_back(std::move(m));
    if (context.project_id) {
        auto projects = co_await deps_.repository->find_by_ids<ProjectCoreMemoryEntity>(ids, *context.project_id);
        if (projects)
            for (auto& m : *projects) loaded.emplace_back(std::move(m));
    }
    for (const auto& [id, delta] : deltas) {
        auto it = std::find_if(loaded.begin(), loaded.end(), [&](const CoreMemoryItem& m) {
            return std::visit([&](const auto& e) { return e.memento_id == id; }, m);
        });
        if (it == loaded.end()) continue;
        std::visit(
            [&](const auto& e) {
                const auto now = utc_now();
                boost::json::object payload{{"memento_id", e.memento_id},
                                            {"scope", scope_text(std::decay_t<decltype(e)>::scope)},
                                            {"via", via_text(e.via)},
                                            {"category", category_text(e.category)},
                                            {"plan_item_id", plan_item_id}};
                auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
                boost::json::object metrics{{"hit_count_before", e.hit_count},
                                            {"hit_count_after", static_cast<std::int64_t>(e.hit_count) + delta},
                                            {"hit_delta", static_cast<std::uint64_t>(delta)},
                                            {"exist_duration_ms", ms(now - e.created_at)},
                                            {"last_used_gap_ms", e.last_used_at ? ms(now - *e.last_used_at) : 0}};
                deps_.hit_event(context, std::move(payload), std::move(metrics));
            },
            *it);
    }
    // Moves the records away, so it has to come after the events, which read them. The hits are
    // already stored, so a failure is just logged.
    if (!loaded.empty() && deps_.snapshots) {
        auto refs = co_await deps_.snapshots->create_reference_snapshots(plan_item_id, std::move(loaded), context);
        if (!refs) CORVO_LOG_WARN("Failed to create reference snapshots: {}", refs.error().text());
    }
    co_return *changed;
}

// Here a memory counts once per text however often it is cited, whereas record_core_memory_hits
// would sum repeats. A text whose tags do not parse is refused as a whole and counts nothing.
asio::awaitable<DomainResult<std::uint64_t>> CoreMemoryServiceImpl::hit_core_memories_from_text(
    chat::AgentContext context, std::string plan_item_id, std::string text) {
    auto scanned = scan_core_memory_tags(text);
    if (!scanned)
        co_return std::unexpected(
            common::invalid_data_error("text_parser", "Failed to parse mccoremem tags: " + scanned.error()));
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (auto& id : *scanned)
        if (seen.insert(id).second) ids.push_back(std::move(id));
    if (ids.empty()) co_return std::uint64_t{0};
    co_return co_await record_core_memory_hits(std::move(context), std::move(plan_item_id), std::move(ids));
}

// Fits the memories into a token budget in up to three renders. The full text is used if it fits.
// Otherwise a skeleton with each content replaced by dots shows what ids, titles, keywords and the
// template cost, and the rest of the budget is shared out by cutting the contents by one common
// ratio. Searching that ratio on the pieces alone spares a render per step.
DomainResult<BudgetedRender> render_core_memories_within_budget(std::string_view template_text,
                                                                const std::vector<UserCoreMemoryEntity>& user,
                                                                const std::vector<ProjectCoreMemoryEntity>& project,
                                                                std::int64_t budget, const TokenEstimate& estimate) {
    BudgetedRender out;
    auto tokens = [&](std::string_view text) { return estimate(text); };
    RenderCoreMemoriesParams full;
    for (const auto& m : user) full.user_core_memories.push_back(item_of(m));
    for (const auto& m : project) full.project_core_memories.push_back(item_of(m));
    auto render = [&](const RenderCoreMemoriesParams& params) -> DomainResult<std::string> {
        ++out.renders;
        auto text = util::render_prompt_template(template_text, params);
        if (!text) return std::unexpected(common::invalid_data_error("prompt_renderer", "Failed to render prompt: " + text.error().message));
        return std::move(*text);
    };
    auto each = [](RenderCoreMemoriesParams& p, auto&& f) {
        for (auto& i : p.user_core_memories) f(i);
        for (auto& i : p.project_core_memories) f(i);
    };

    auto whole = render(full);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (tokens(*whole) <= budget) {
        out.text = std::move(*whole);
        return out;
    }
    auto skeleton = full;
    each(skeleton, [](RenderCoreMemoriesParamsItem& i) { i.content = "..."; });
    auto skeleton_text = render(skeleton);
    if (!skeleton_text) return std::unexpected(std::move(skeleton_text.error()));
    const std::int64_t s = tokens(*skeleton_text);
    // Ids, titles and keywords are not shortened. Once they use up the budget there is no room for
    // content, and the skeleton is returned even when it is over the budget.
    if (s >= budget) {
        out.text = std::move(*skeleton_text);
        return out;
    }

    // The views point into full, so its strings must not change before the search is done. Lengths
    // are in code points, which keeps a cut from splitting a UTF-8 sequence.
    std::vector<std::pair<std::string_view, std::size_t>> contents;  // text, characters
    std::uint64_t total = 0;
    each(full, [&](RenderCoreMemoriesParamsItem& i) {
        contents.emplace_back(i.content, char_count(i.content));
        total += contents.back().second;
    });
    // Binary search over how many characters to keep in total, turned into a ratio. With contents
    // of 10 and 30 characters, total is 40 and the first mid 20 gives 0.5, so 5 and 15 are kept;
    // at 4 bytes a token, rounded up, ASCII text then costs 2 + 4 = 6. If that fits, lo becomes 21
    // and the next mid 30 tries 0.75, with 7 and 22 characters kept.
    std::uint64_t lo = 0, hi = total;
    double best = 0.0;
    while (lo <= hi) {
        const std::uint64_t mid = (lo + hi) / 2;
        const double ratio = total == 0 ? 0.0 : static_cast<double>(mid) / static_cast<double>(total);
        std::int64_t sum = 0;
        for (const auto& [text, chars] : contents) {
            const auto k = std::min<std::size_t>(chars, static_cast<std::size_t>(std::floor(static_cast<double>(chars) * ratio)));
            if (k == 0) continue;
            sum += tokens(truncate_chars(text, k));
        }
        if (budget < s + sum) {
            // lo + hi below 2 means mid is 0, and mid - 1 would wrap around to a huge unsigned
            // value and keep the loop going.
            if (lo + hi < 2) break;
            hi = mid - 1;
        } else {
            best = ratio;
            lo = mid + 1;
        }
    }
    auto cut = full;
    each(cut, [&](RenderCoreMemoriesParamsItem& i) {
        const std::size_t c = char_count(i.content);
        double f = std::floor(static_cast<double>(c) * best);
        if (f < 0) f = 0;
        const auto keep = std::min<std::size_t>(c, static_cast<std::size_t>(f));
        std::string kept = truncate_chars(i.content, keep);
        // Dots mark a content that lost characters: 30 characters at 0.5 become 15 plus the dots.
        // At ratio 1 nothing is cut and none are added, and at keep 0 the content is empty without
        // them.
        if (static_cast<double>(c) > f && keep > 0) kept += "...";
        i.content = std::move(kept);
    });
    auto final_text = render(cut);
    if (!final_text) return std::unexpected(std::move(final_text.error()));
    out.text = std::move(*final_text);
    return out;
}

asio::awaitable<DomainResult<std::string>> CoreMemoryServiceImpl::get_formatted_core_memories(
    chat::AgentContext context, std::optional<model::ModelExtraConfig> model_extra, std::string template_text,
    std::optional<std::string> strategy, bool decouple_enabled) {
    CORVO_LOG_DEBUG("[get_formatted_core_memories] template: {}", template_text);
    auto lists = co_await list_core_memories(context, std::move(strategy));
    if (!lists) co_return std::unexpected(std::move(lists.error()));
    // The model's own token limit applies only when decouple_enabled is off; with it on, or
    // without a limit in the model's settings, the default budget is used.
    std::int64_t budget = default_core_memory_token_budget;
    if (!decouple_enabled && model_extra && model_extra->core_memory_block_rough_max_token)
        budget = static_cast<std::int64_t>(*model_extra->core_memory_block_rough_max_token);
    // The strategy decides the order of the memories in the text, not how much of each is kept, as
    // the cut ratio is the same for them.
    auto rendered =
        render_core_memories_within_budget(template_text, lists->first, lists->second, budget, deps_.estimate_tokens);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    co_return std::move(rendered->text);
}

// Gives no value when memories are off for the turn, when there is no template and when rendering
// fails. The last two are logged, because the caller cannot tell the cases apart by the result.
asio::awaitable<std::optional<std::string>> CoreMemoryServiceImpl::get_core_memories_rendered_variable(
    chat::AgentContext context, CoreMemoryTurn turn, model::CustomModel model, bool skip) {
    if (!is_core_memory_enabled_for_agent(turn.core_memory_type, skip)) co_return std::nullopt;
    auto template_text = deps_.snippet_template(context, turn.agent_type, model);
    if (!template_text) {
        CORVO_LOG_WARN("[get_core_memories_rendered_variable] Failed to get core memory snippet template");
        co_return std::nullopt;
    }
    auto formatted = co_await get_formatted_core_memories(std::move(context), model.extra_config,
                                                          std::move(*template_text), std::nullopt, turn.decouple_enabled);
    if (!formatted) {
        CORVO_LOG_WARN("[get_core_memories_rendered_variable] Failed to get formatted core memories: {}",
                       formatted.error().text());
        co_return std::nullopt;
    }
    co_return std::move(*formatted);
}

// Request handler around get_core_memories_rendered_variable. A request that cannot be parsed
// gives error 4000 with the path of the bad field if known; a turn without rendered memories is a
// null value, not an error.
asio::awaitable<std::expected<boost::json::value, common::HandlerError>> CoreMemoryServiceImpl::obtain(
    boost::json::value input) {
    auto request = json::from_value<CoreMemoryObtainRequest>(input);
    if (!request) {
        std::string where = request.error().path.empty() ? "" : " at " + request.error().path;
        co_return std::unexpected(common::HandlerError{
            4000, "Failed to parse core memory obtain request: " + request.error().message + where});
    }
    CoreMemoryTurn turn{request->agent_type, request->core_memory_type, request->decouple_enabled.value_or(false)};
    auto rendered = co_await get_core_memories_rendered_variable(
        std::move(request->agent_context), turn, request->model_info.value_or(model::CustomModel()), false);
    if (!rendered) co_return boost::json::value(nullptr);
    co_return boost::json::value(boost::json::string(*rendered));
}

// Collects which models can use memories. A disabled feature gives the untouched default
// configuration. Without a catalogue the loop ends at once, and the answer is enabled for all
// models with no names listed.
asio::awaitable<CoreMemoryIncidentalConfiguration> CoreMemoryServiceImpl::get_core_memory_incidental_configuration(
    chat::AgentContext context) {
    CoreMemoryIncidentalConfiguration out;
    if (!co_await is_core_memory_enabled(context)) co_return out;
    out.should_display_core_memory_memory_panel = true;
    out.is_all_model_enabled = true;
    // The four functions may offer the same model, so names are gathered in a map: a name appears
    // once, with the icon of the first detail accepted, and the result comes out sorted by name.
    std::map<std::string, ModelInfo> by_name;
    for (auto function : {model::RawChatFunction::vond_coder, model::RawChatFunction::vond_builder,
                          model::RawChatFunction::chat_v3, model::RawChatFunction::builder_v3}) {
        if (!deps_.catalogue) break;
        auto entries = co_await deps_.catalogue(context, function);
        if (!entries) continue;
        for (const auto& entry : *entries) {
            if (entry.is_invisible_to_user.value_or(false)) continue;
            const std::string name = entry.display_config ? entry.display_config->display_name : entry.config_name;
            if (name == "Auto" || !entry.model_detail_list) continue;
            for (const auto& detail : *entry.model_detail_list) {
                if (!detail.model_extra_config) continue;
                auto extra = json::from_text<model::ModelExtraConfig>(*detail.model_extra_config);
                if (!extra) continue;
                // One disabled detail clears the flag for the whole answer. Its model name can
                // still be listed if another detail under the same name is enabled.
                if (extra->core_memory_disabled.value_or(false)) {
                    out.is_all_model_enabled = false;
                    continue;
                }
                by_name.try_emplace(name, ModelInfo{name, detail.icon});
            }
        }
    }
    for (auto& [name, info] : by_name) out.enabled_model_names.push_back(std::move(info));
    co_return out;
}

// Fills the two memory settings of a turn. Failing to read the core memory type does not stop the
// turn: it is logged, and the feature counts as disabled_by_remote for this turn.
asio::awaitable<chat_turn::ChatTurnAdditionalContext> CoreMemoryServiceImpl::chat_turn_memory_values(
    chat::AgentContext context, agent_v3::AgentType agent_type, model::CustomModel model_info, chat::ChatInput,
    bool) {
    chat_turn::ChatTurnAdditionalContext out;
    out.smt = co_await get_shallow_memento_remote_config(deps_.abtest.get(), deps_.user_shallow_memento_switch, context,
                                                         agent_type, model_info.extra_config, false);
    auto type = co_await get_core_memory_type(context, false, model_info.extra_config);
    if (type) {
        out.cmt = *type;
    } else {
        CORVO_LOG_WARN("[ChatService] failed to get core memory type, use default: {}", type.error().text());
        out.cmt = CoreMemoryType::disabled_by_remote;
    }
    co_return out;
}

// Makes the listed member templates linkable for both record types. store_with_eviction and
// eviction_victims need no entry, since the calls in this file instantiate them.
#define CORVO_CORE_MEMORY_SERVICE_FOR(E)                                                                               \
    template asio::awaitable<DomainResult<std::vector<CoreMemoryAddResult<E>>>>                                        \
    CoreMemoryServiceImpl::add_core_memories<E>(chat::AgentContext, std::string, std::vector<NewCoreMemory>);         \
    template asio::awaitable<DomainResult<CoreMemoryAddResult<E>>> CoreMemoryServiceImpl::add_core_memory<E>(          \
        chat::AgentContext, std::string, NewCoreMemory);                                                               \
    template asio::awaitable<DomainResult<E>> CoreMemoryServiceImpl::update_core_memory<E>(                            \
        chat::AgentContext, std::string, std::string, NewCoreMemory);                                                  \
    template asio::awaitable<DomainResult<E>> CoreMemoryServiceImpl::delete_core_memory<E>(chat::AgentContext,         \
                                                                                           std::string, std::string); \
    template asio::awaitable<DomainResult<void>> CoreMemoryServiceImpl::delete_core_memory_with_snapshot<E>(           \
        chat::AgentContext, std::string, CoreMemorySnapshotType);                                                      \
    template asio::awaitable<DomainResult<std::vector<E>>> CoreMemoryServiceImpl::list_scope<E>(                       \
        chat::AgentContext, std::optional<std::string>);                                                               \
    template asio::awaitable<DomainResult<std::optional<E>>> CoreMemoryServiceImpl::get_core_memory<E>(                \
        chat::AgentContext, std::string);

CORVO_CORE_MEMORY_SERVICE_FOR(UserCoreMemoryEntity)
CORVO_CORE_MEMORY_SERVICE_FOR(ProjectCoreMemoryEntity)
#undef CORVO_CORE_MEMORY_SERVICE_FOR

}  // namespace corvo::memory

CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::RenderCoreMemoriesParamsItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::RenderCoreMemoriesParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::CoreMemoryObtainRequest);
