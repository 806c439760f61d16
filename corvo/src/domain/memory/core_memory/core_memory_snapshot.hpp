#pragma once
// Snapshots of core memory changes in `plan_item_core_memory_snapshot`: a copy of the memory as it
// was or became, with the kind of change and the plan item or tool call that caused it.

#include "domain/memory/core_memory/core_memory_records.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::memory {

enum class CoreMemorySnapshotType { Reference, Add, BeforeModify, AfterModify, Delete, EvictionIn, EvictionOut, Umpd, Uhd };

// "r", "ia", "ibm", "iam", "id", "iei", "ieo", "umpd", "uhd"; any other text reads as Reference.
std::string_view snapshot_type_text(CoreMemorySnapshotType type);
CoreMemorySnapshotType snapshot_type_from_text(std::string_view text);
// The kind's name: "InfluenceAdd", ..., "UserManagePanelDelete", "UserHoverDelete".
std::string_view snapshot_type_name(CoreMemorySnapshotType type);

struct PlanItemCoreMemorySnapshot {
    std::string picms_id;
    std::string memento_id;
    std::string version;
    std::string title;
    std::string content;
    std::optional<std::string> plan_item_id;
    std::optional<std::string> toolcall_id;
    std::optional<std::vector<std::string>> keywords;
    std::optional<std::int32_t> hit_count;
    DateTime created_at{};
    DateTime updated_at{};
    std::optional<DateTime> last_used_at;
    CoreMemoryScope scope = CoreMemoryScope::user;
    std::optional<CoreMemoryVia> via;
    std::optional<CoreMemoryCategory> category;
    CoreMemorySnapshotType snapshot_type = CoreMemorySnapshotType::Reference;
    bool operator==(const PlanItemCoreMemorySnapshot&) const = default;
};

class PlanItemCoreMemorySnapshotRepository {
public:
    explicit PlanItemCoreMemorySnapshotRepository(dal::AgentDbConnection db) : db_(std::move(db)) {}
    virtual ~PlanItemCoreMemorySnapshotRepository() = default;
    virtual boost::asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>> insert(PlanItemCoreMemorySnapshot record);
    boost::asio::awaitable<DomainResult<std::optional<PlanItemCoreMemorySnapshot>>> find_by_plan_item_memento_and_type(
        std::string plan_item_id, std::string memento_id, CoreMemorySnapshotType type);
    boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> list_by_plan_item_and_type(
        std::string plan_item_id, CoreMemorySnapshotType type);
    boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> list_by_toolcall_and_type(
        std::string toolcall_id, CoreMemorySnapshotType type);
    // The kinds "ia", "ibm", "iam", "id", "iei", "ieo".
    boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> list_item_snapshots_by_toolcall(
        std::string toolcall_id);

private:
    boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> list(dal::Statement statement);
    dal::AgentDbConnection db_;
};

// Creates snapshots from memories and looks them up; nothing here is held between calls.
class PlanItemCoreMemorySnapshotService {
public:
    virtual ~PlanItemCoreMemorySnapshotService() = default;
    // Refuses ("Access denied for memento " + id, custom 4030) a memory the context does not own;
    // the snapshots stored before it stay.
    virtual boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> create_reference_snapshots(
        std::string plan_item_id, std::vector<CoreMemoryItem> memories, chat::AgentContext context) = 0;
    // The item kinds ("ia", "ibm", "iam", "id"), stored under the tool call id.
    virtual boost::asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>> create_item_snapshot(
        CoreMemorySnapshotType type, std::string toolcall_id, CoreMemoryItem memory) = 0;
    // "umpd" and "uhd", under a fresh 9-character id.
    virtual boost::asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>> create_user_delete_snapshot(
        CoreMemorySnapshotType type, CoreMemoryItem memory) = 0;
    // "ieo" of the evicted memory, then "iei" of the added one.
    virtual boost::asio::awaitable<DomainResult<std::pair<PlanItemCoreMemorySnapshot, PlanItemCoreMemorySnapshot>>>
    create_eviction_snapshot_pair(std::string toolcall_id, CoreMemoryItem evicted, CoreMemoryItem added) = 0;
    // The item snapshots a tool call left, in stored order.
    virtual boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>>
    get_operation_snapshots_by_toolcall_id(std::string toolcall_id);
    // The reference snapshot ("r") a plan item took of one memory, or none.
    virtual boost::asio::awaitable<DomainResult<std::optional<PlanItemCoreMemorySnapshot>>> get_reference_snapshot(
        std::string plan_item_id, std::string memento_id);
};

class PlanItemCoreMemorySnapshotServiceImpl final : public PlanItemCoreMemorySnapshotService {
public:
    explicit PlanItemCoreMemorySnapshotServiceImpl(std::shared_ptr<PlanItemCoreMemorySnapshotRepository> repository)
        : repository_(std::move(repository)) {}
    boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> create_reference_snapshots(
        std::string plan_item_id, std::vector<CoreMemoryItem> memories, chat::AgentContext context) override;
    boost::asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>> create_item_snapshot(
        CoreMemorySnapshotType type, std::string toolcall_id, CoreMemoryItem memory) override;
    boost::asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>> create_user_delete_snapshot(
        CoreMemorySnapshotType type, CoreMemoryItem memory) override;
    boost::asio::awaitable<DomainResult<std::pair<PlanItemCoreMemorySnapshot, PlanItemCoreMemorySnapshot>>>
    create_eviction_snapshot_pair(std::string toolcall_id, CoreMemoryItem evicted, CoreMemoryItem added) override;
    boost::asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> get_operation_snapshots_by_toolcall_id(
        std::string toolcall_id) override;
    boost::asio::awaitable<DomainResult<std::optional<PlanItemCoreMemorySnapshot>>> get_reference_snapshot(
        std::string plan_item_id, std::string memento_id) override;

    PlanItemCoreMemorySnapshotRepository& repository() { return *repository_; }

private:
    std::shared_ptr<PlanItemCoreMemorySnapshotRepository> repository_;
};

// The item snapshot of a memory (before storing).
PlanItemCoreMemorySnapshot item_snapshot_of(const CoreMemoryItem& memory, CoreMemorySnapshotType type,
                                            std::string toolcall_id);

}  // namespace corvo::memory
