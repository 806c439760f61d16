#pragma once
// The core memory service: whether core memory is on, adding memories (evicting what no longer
// fits under the scope's limit), updating and deleting them with undo snapshots, listing, counting
// the memories the model cites and rendering them into prompts within a token budget.
//
// Adds of one owner (a user, a project) run one at a time, and an add deletes the memories it
// evicts and inserts the new ones in one transaction: an add that cannot store its memories
// evicts none, and two concurrent adds cannot overshoot the limit.

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/memory/core_memory/core_memory_repository.hpp"
#include "domain/memory/core_memory/core_memory_snapshot.hpp"
#include "domain/memory/memento/shallow_memento_config.hpp"
#include "domain/memory/memory_service.hpp"
#include "domain/memory/snapshot_records.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "domain/records/agent_v3/types/core_memory_type.hpp"
#include "domain/records/model/model_extra_config.hpp"

#include "corvo/base/async_rw_lock.hpp"

#include <boost/json/object.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace corvo::memory {

using agent_v3::CoreMemoryType;

template <class E>
struct CoreMemoryAddResult {
    std::optional<E> memory;  // none for a surplus eviction's delete snapshot
    // The evicted memory's "ieo" snapshot when this memory took its place (or, without `memory`,
    // the "id" snapshot of a surplus eviction).
    std::optional<PlanItemCoreMemorySnapshot> eviction_snapshot;
};

// Whether the model's citations were of a memory still at the recorded version: 0 yes, 1 no such
// memory, 2 another version.
struct CoreMemoryReference {
    std::string memento_id;
    CoreMemoryScope scope = CoreMemoryScope::user;
    std::string version;
};

// How a snapshot compares with the memory stored now (`SnapshotStatus`, with the snapshot records).
std::string_view snapshot_status_text(SnapshotStatus status);  // "current", "deleted", "outdated"

// The turn as the rendering sees it.
struct CoreMemoryTurn {
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    std::optional<CoreMemoryType> core_memory_type;
    bool decouple_enabled = false;
};

struct RenderCoreMemoriesParamsItem {
    std::string memento_id;
    std::string content;
    std::string title;
    std::string keywords;
};
CORVO_JSON_RECORD(RenderCoreMemoriesParamsItem, (), (memento_id, content, title, keywords))
struct RenderCoreMemoriesParams {
    std::vector<RenderCoreMemoriesParamsItem> user_core_memories;
    std::vector<RenderCoreMemoriesParamsItem> project_core_memories;
};
CORVO_JSON_RECORD(RenderCoreMemoriesParams, (), (user_core_memories, project_core_memories))

// What the context obtainer "core_memory" is asked with: the turn's request, its agent, its core
// memory kind and decoupling, and the step's model (a default one when absent).
struct CoreMemoryObtainRequest {
    chat::AgentContext agent_context;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    std::optional<CoreMemoryType> core_memory_type;
    std::optional<bool> decouple_enabled;
    std::optional<model::CustomModel> model_info;
};
CORVO_JSON_RECORD(CoreMemoryObtainRequest, (),
                  (agent_context, agent_type, core_memory_type, decouple_enabled, model_info))

inline constexpr std::int64_t default_core_memory_token_budget = 20000;

// The budgeted render: memories' contents are cut to the largest share that fits `budget` tokens;
// the template renders at most three times. Exposed for tests and benchmarks.
struct BudgetedRender {
    std::string text;
    int renders = 0;
};
// Tokens are counted with `estimate` (the project's one estimate, which the caller hands in).
using TokenEstimate = std::function<std::int64_t(std::string_view)>;
DomainResult<BudgetedRender> render_core_memories_within_budget(std::string_view template_text,
                                                                const std::vector<UserCoreMemoryEntity>& user,
                                                                const std::vector<ProjectCoreMemoryEntity>& project,
                                                                std::int64_t budget, const TokenEstimate& estimate);

struct CoreMemoryServiceDeps {
    std::shared_ptr<CoreMemoryRepository> repository;
    std::shared_ptr<PlanItemCoreMemorySnapshotService> snapshots;
    std::shared_ptr<abtest::AbTestConfigService> abtest;
    // The user's core memory switch; none when the user has no configuration.
    std::function<boost::asio::awaitable<std::expected<std::optional<bool>, std::string>>(chat::AgentContext)>
        user_core_memory_switch;
    // The snippet template for the turn's model, or none.
    std::function<std::optional<std::string>(const chat::AgentContext&, agent_v3::AgentType, const model::CustomModel&)>
        snippet_template;
    // The user's project memento switch.
    UserSwitchReader user_shallow_memento_switch;
    // The model catalogue of a raw chat function for the request's user, or none.
    std::function<boost::asio::awaitable<std::optional<std::vector<model::ModelConfigInfo>>>(chat::AgentContext,
                                                                                             model::RawChatFunction)>
        catalogue;
    // The token estimate the rendering's budget is counted with.
    TokenEstimate estimate_tokens;
    // The hit event of one memory; by default the monitoring event "kesto_ai_cm_hit".
    std::function<void(const chat::AgentContext&, boost::json::object payload, boost::json::object metrics)> hit_event;
};

class CoreMemoryServiceImpl final : public CoreMemoryService {
public:
    explicit CoreMemoryServiceImpl(CoreMemoryServiceDeps deps);

    // The A/B record, or its defaults when the IDE does not answer.
    boost::asio::awaitable<ide_command::ABTestCoreMemory> get_core_memory_config(chat::AgentContext context);
    boost::asio::awaitable<std::string> get_eviction_strategy_name(chat::AgentContext context);
    boost::asio::awaitable<bool> is_core_memory_enabled(chat::AgentContext context);
    // Fails (custom, 12000000) only when the user's configuration cannot be read.
    boost::asio::awaitable<DomainResult<CoreMemoryType>> get_core_memory_type(
        chat::AgentContext context, bool skip_model_check, std::optional<model::ModelExtraConfig> model_extra);
    static bool is_core_memory_enabled_for_agent(std::optional<CoreMemoryType> type, bool skip);

    // Adds in one owner's scope; a batch gives one result per stored memory, then one per surplus
    // eviction.
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::vector<CoreMemoryAddResult<E>>>> add_core_memories(
        chat::AgentContext context, std::string plan_item_id, std::vector<NewCoreMemory> items);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<CoreMemoryAddResult<E>>> add_core_memory(chat::AgentContext context,
                                                                                 std::string plan_item_id,
                                                                                 NewCoreMemory item);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<E>> update_core_memory(chat::AgentContext context, std::string plan_item_id,
                                                               std::string memento_id, NewCoreMemory item);
    // The memory as it was before the delete.
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<E>> delete_core_memory(chat::AgentContext context, std::string plan_item_id,
                                                               std::string memento_id);
    // Only the kinds UserManagePanelDelete and UserHoverDelete.
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<void>> delete_core_memory_with_snapshot(chat::AgentContext context,
                                                                                std::string memento_id,
                                                                                CoreMemorySnapshotType type);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::vector<E>>> list_scope(chat::AgentContext context,
                                                                    std::optional<std::string> strategy);
    // The project list is empty without an open project.
    boost::asio::awaitable<DomainResult<std::pair<std::vector<UserCoreMemoryEntity>, std::vector<ProjectCoreMemoryEntity>>>>
    list_core_memories(chat::AgentContext context, std::optional<std::string> strategy);
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::optional<E>>> get_core_memory(chat::AgentContext context,
                                                                          std::string memento_id);
    boost::asio::awaitable<DomainResult<CoreMemoryScope>> get_core_memory_scope_by_id(std::string memento_id);
    boost::asio::awaitable<DomainResult<int>> check_core_memory_version(chat::AgentContext context,
                                                                        CoreMemoryReference reference);
    // "deleted" when no memory of the snapshot's scope has its id, else whether the versions match.
    boost::asio::awaitable<DomainResult<SnapshotStatus>> get_snapshot_status(chat::AgentContext context,
                                                                             PlanItemCoreMemorySnapshot snapshot);
    boost::asio::awaitable<DomainResult<std::uint64_t>> record_core_memory_hits(chat::AgentContext context,
                                                                               std::string plan_item_id,
                                                                               std::vector<std::string> memento_ids);
    boost::asio::awaitable<DomainResult<std::uint64_t>> hit_core_memories_from_text(chat::AgentContext context,
                                                                                   std::string plan_item_id,
                                                                                   std::string text);
    boost::asio::awaitable<DomainResult<std::string>> get_formatted_core_memories(
        chat::AgentContext context, std::optional<model::ModelExtraConfig> model_extra, std::string template_text,
        std::optional<std::string> strategy, bool decouple_enabled);
    // Nothing when the turn gets no core memories or any step fails (logged).
    boost::asio::awaitable<std::optional<std::string>> get_core_memories_rendered_variable(
        chat::AgentContext context, CoreMemoryTurn turn, model::CustomModel model, bool skip);

    // `input` is a `CoreMemoryObtainRequest`; the rendered memories as a JSON string, null when
    // the turn gets none, an error (4000) when the input is not such a request.
    boost::asio::awaitable<std::expected<boost::json::value, common::HandlerError>> obtain(
        boost::json::value input) override;
    // The panel and the models that keep core memory on, from the catalogues of vond_coder,
    // vond_builder, chat_v3 and builder_v3 in that order.
    boost::asio::awaitable<CoreMemoryIncidentalConfiguration> get_core_memory_incidental_configuration(
        chat::AgentContext context) override;
    // The turn's project memento and core memory kinds.
    boost::asio::awaitable<chat_turn::ChatTurnAdditionalContext> chat_turn_memory_values(
        chat::AgentContext context, agent_v3::AgentType agent_type, model::CustomModel model_info,
        chat::ChatInput input, bool decouple) override;

private:
    // The add lock of one owner.
    std::shared_ptr<base::RwLockCore> owner_lock(CoreMemoryScope scope, const std::string& owner);
    // The owner's memories that make room for `adding` more under `limit` (none while they fit).
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<std::vector<E>>> eviction_victims(chat::AgentContext context, std::string owner,
                                                                         ide_command::ABTestCoreMemory config,
                                                                         std::uint64_t count, std::uint64_t adding,
                                                                         std::uint64_t limit);

    // What an add replaced: the memories evicted to make room and the new ones as stored.
    template <CoreMemoryEntity E>
    struct Replacement {
        std::vector<E> evicted;
        std::vector<E> stored;
    };
    // Under the owner's add lock: makes room for `items` by eviction and stores them as new memories.
    template <CoreMemoryEntity E>
    boost::asio::awaitable<DomainResult<Replacement<E>>> store_with_eviction(chat::AgentContext context,
                                                                            std::string plan_item_id,
                                                                            std::vector<NewCoreMemory> items);

    CoreMemoryServiceDeps deps_;
    std::mutex locks_m_;
    std::map<std::string, std::weak_ptr<base::RwLockCore>> locks_;
};

// The hybrid strategy's weights through the A/B service (defaults when it fails or has none).
HybridConfigLoader hybrid_config_loader(std::shared_ptr<abtest::AbTestConfigService> abtest);

}  // namespace corvo::memory

CORVO_JSON_RECORD_EXTERN(corvo::memory::RenderCoreMemoriesParamsItem);
CORVO_JSON_RECORD_EXTERN(corvo::memory::RenderCoreMemoriesParams);
CORVO_JSON_RECORD_EXTERN(corvo::memory::CoreMemoryObtainRequest);
