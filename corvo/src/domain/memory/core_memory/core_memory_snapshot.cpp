#include "domain/memory/core_memory/core_memory_snapshot.hpp"

#include "domain/common/transaction.hpp"
#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include <array>

namespace corvo::memory {

namespace asio = boost::asio;
using SnapshotRow = dal::model::PlanItemCoreMemorySnapshot;

namespace {

constexpr std::array<std::string_view, 9> type_texts = {"r", "ia", "ibm", "iam", "id", "iei", "ieo", "umpd", "uhd"};
constexpr std::array<std::string_view, 9> type_names = {
    "Reference",          "InfluenceAdd",         "InfluenceBeforeModify",
    "InfluenceAfterModify", "InfluenceDelete",    "InfluenceEvictionIn",
    "InfluenceEvictionOut", "UserManagePanelDelete", "UserHoverDelete"};

SnapshotRow snapshot_row_of(const PlanItemCoreMemorySnapshot& s) {
    SnapshotRow r;
    r.picms_id = s.picms_id;
    r.plan_item_id = s.plan_item_id;
    r.toolcall_id = s.toolcall_id;
    r.memento_id = s.memento_id;
    r.snapshot_type = std::string(snapshot_type_text(s.snapshot_type));
    if (s.category) r.category = std::string(category_text(*s.category));
    if (s.keywords) r.keywords = keywords_to_column(*s.keywords);
    if (s.via) r.via = std::string(via_text(*s.via));
    r.scope = std::string(scope_text(s.scope));
    r.hit_count = s.hit_count;
    if (s.last_used_at) r.last_used_at = unix_seconds(*s.last_used_at);
    r.created_at = unix_seconds(s.created_at);
    r.updated_at = unix_seconds(s.updated_at);
    r.version = s.version;
    r.title = s.title;
    r.content = s.content;
    return r;
}

PlanItemCoreMemorySnapshot snapshot_of(const SnapshotRow& r) {
    PlanItemCoreMemorySnapshot s;
    s.picms_id = r.picms_id;
    s.plan_item_id = r.plan_item_id;
    s.toolcall_id = r.toolcall_id;
    s.memento_id = r.memento_id;
    s.snapshot_type = snapshot_type_from_text(r.snapshot_type);
    if (r.category) s.category = parse_category(*r.category);
    if (r.keywords) s.keywords = keywords_from_column(*r.keywords);
    if (r.via) s.via = parse_via(*r.via);
    s.scope = r.scope == "project" ? CoreMemoryScope::project : CoreMemoryScope::user;
    s.hit_count = r.hit_count;
    if (r.last_used_at) s.last_used_at = from_unix_seconds(*r.last_used_at);
    s.created_at = from_unix_seconds(r.created_at).value_or(DateTime{});
    s.updated_at = from_unix_seconds(r.updated_at).value_or(DateTime{});
    s.version = r.version;
    s.title = r.title;
    s.content = r.content;
    return s;
}

const std::string& select_snapshot_head() {
    static const std::string head =
        "SELECT " + dal::model::select_list(dal::model::columns<SnapshotRow>()) + " FROM plan_item_core_memory_snapshot";
    return head;
}

}  // namespace

std::string_view snapshot_type_text(CoreMemorySnapshotType type) { return type_texts[static_cast<std::size_t>(type)]; }
std::string_view snapshot_type_name(CoreMemorySnapshotType type) { return type_names[static_cast<std::size_t>(type)]; }
CoreMemorySnapshotType snapshot_type_from_text(std::string_view text) {
    for (std::size_t i = 0; i < type_texts.size(); ++i)
        if (type_texts[i] == text) return static_cast<CoreMemorySnapshotType>(i);
    return CoreMemorySnapshotType::Reference;
}

asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>> PlanItemCoreMemorySnapshotRepository::insert(
    PlanItemCoreMemorySnapshot record) {
    auto row = snapshot_row_of(record);
    std::vector<dal::SqlValue> values;
    const auto cols = dal::model::columns<SnapshotRow>();
    boost::mp11::mp_for_each<boost::describe::describe_members<SnapshotRow, boost::describe::mod_public>>(
        [&](auto d) { values.push_back(dal::model::to_sql(row.*d.pointer)); });
    std::string sql = "INSERT INTO plan_item_core_memory_snapshot (" + dal::model::select_list(cols) + ") VALUES (" +
                      common::marks(cols.size()) + ")";
    dal::Statement st{std::move(sql), std::move(values)};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    dal::Statement read{select_snapshot_head() + " WHERE picms_id = ?", {record.picms_id}};
    auto back = co_await list(std::move(read));
    if (!back) co_return std::unexpected(std::move(back.error()));
    if (back->empty()) co_return std::unexpected(common::system_error("inserted snapshot not read back"));
    co_return std::move(back->front());
}

asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>> PlanItemCoreMemorySnapshotRepository::list(
    dal::Statement statement) {
    auto rows = co_await db_.query_rows(std::move(statement));
    if (!rows) co_return std::unexpected(common::database_error(rows.error()));
    std::vector<PlanItemCoreMemorySnapshot> out;
    for (const auto& r : *rows) {
        auto row = dal::model::from_row<SnapshotRow>(r);
        if (!row) co_return std::unexpected(common::database_error(row.error()));
        out.push_back(snapshot_of(*row));
    }
    co_return out;
}

asio::awaitable<DomainResult<std::optional<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotRepository::find_by_plan_item_memento_and_type(std::string plan_item_id, std::string memento_id,
                                                                         CoreMemorySnapshotType type) {
    dal::Statement st{select_snapshot_head() + " WHERE plan_item_id = ? AND memento_id = ? AND snapshot_type = ? LIMIT 1",
                      {std::move(plan_item_id), std::move(memento_id), std::string(snapshot_type_text(type))}};
    auto found = co_await list(std::move(st));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (found->empty()) co_return std::optional<PlanItemCoreMemorySnapshot>();
    co_return std::optional<PlanItemCoreMemorySnapshot>(std::move(found->front()));
}

asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotRepository::list_by_plan_item_and_type(std::string plan_item_id, CoreMemorySnapshotType type) {
    dal::Statement st{select_snapshot_head() + " WHERE plan_item_id = ? AND snapshot_type = ?",
                      {std::move(plan_item_id), std::string(snapshot_type_text(type))}};
    co_return co_await list(std::move(st));
}

asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotRepository::list_by_toolcall_and_type(std::string toolcall_id, CoreMemorySnapshotType type) {
    dal::Statement st{select_snapshot_head() + " WHERE toolcall_id = ? AND snapshot_type = ?",
                      {std::move(toolcall_id), std::string(snapshot_type_text(type))}};
    co_return co_await list(std::move(st));
}

asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotRepository::list_item_snapshots_by_toolcall(std::string toolcall_id) {
    std::vector<dal::SqlValue> params{std::move(toolcall_id)};
    for (int t = 1; t <= 6; ++t) params.emplace_back(std::string(type_texts[static_cast<std::size_t>(t)]));
    dal::Statement st{select_snapshot_head() + " WHERE toolcall_id = ? AND snapshot_type IN (" + common::marks(6) + ")",
                      std::move(params)};
    co_return co_await list(std::move(st));
}

PlanItemCoreMemorySnapshot item_snapshot_of(const CoreMemoryItem& memory, CoreMemorySnapshotType type,
                                            std::string toolcall_id) {
    return std::visit(
        [&](const auto& m) {
            PlanItemCoreMemorySnapshot s;
            s.picms_id = new_ulid();
            s.toolcall_id = std::move(toolcall_id);
            s.memento_id = m.memento_id;
            s.version = m.version;
            s.title = m.title;
            s.content = m.content;
            s.keywords = m.keywords;
            s.hit_count = m.hit_count;
            s.last_used_at = m.last_used_at;
            s.created_at = utc_now();
            s.updated_at = utc_now();
            s.scope = std::decay_t<decltype(m)>::scope;
            s.via = m.via;
            s.category = m.category;
            s.snapshot_type = type;
            return s;
        },
        memory);
}

asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotServiceImpl::create_reference_snapshots(std::string plan_item_id,
                                                                  std::vector<CoreMemoryItem> memories,
                                                                  chat::AgentContext context) {
    std::vector<PlanItemCoreMemorySnapshot> out;
    for (const auto& memory : memories) {
        const bool owned = std::visit(
            [&](const auto& m) {
                if constexpr (std::decay_t<decltype(m)>::scope == CoreMemoryScope::project)
                    return m.project_id == context.project_id.value_or("");
                else
                    return m.user_id == context.user_info.user_id;
            },
            memory);
        const std::string memento_id = std::visit([](const auto& m) { return m.memento_id; }, memory);
        if (!owned) {
            common::ServiceError e;
            e.kind = common::ServiceError::Kind::custom;
            e.message = "Access denied for memento " + memento_id;
            e.code = 4030;
            co_return std::unexpected(std::move(e));
        }
        auto s = item_snapshot_of(memory, CoreMemorySnapshotType::Reference, "");
        s.toolcall_id.reset();
        s.plan_item_id = plan_item_id;
        s.keywords.reset();
        s.hit_count.reset();
        s.last_used_at.reset();
        s.category.reset();
        auto stored = co_await repository_->insert(std::move(s));
        if (!stored) co_return std::unexpected(std::move(stored.error()));
        out.push_back(std::move(*stored));
    }
    co_return out;
}

asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>> PlanItemCoreMemorySnapshotServiceImpl::create_item_snapshot(
    CoreMemorySnapshotType type, std::string toolcall_id, CoreMemoryItem memory) {
    co_return co_await repository_->insert(item_snapshot_of(memory, type, std::move(toolcall_id)));
}

asio::awaitable<DomainResult<PlanItemCoreMemorySnapshot>>
PlanItemCoreMemorySnapshotServiceImpl::create_user_delete_snapshot(CoreMemorySnapshotType type, CoreMemoryItem memory) {
    co_return co_await repository_->insert(item_snapshot_of(memory, type, util::cjk_ulid()));
}

asio::awaitable<DomainResult<std::pair<PlanItemCoreMemorySnapshot, PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotServiceImpl::create_eviction_snapshot_pair(std::string toolcall_id, CoreMemoryItem evicted,
                                                                     CoreMemoryItem added) {
    auto out = co_await repository_->insert(item_snapshot_of(evicted, CoreMemorySnapshotType::EvictionOut, toolcall_id));
    if (!out) co_return std::unexpected(std::move(out.error()));
    auto in = co_await repository_->insert(item_snapshot_of(added, CoreMemorySnapshotType::EvictionIn, toolcall_id));
    if (!in) co_return std::unexpected(std::move(in.error()));
    co_return std::make_pair(std::move(*out), std::move(*in));
}

asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotService::get_operation_snapshots_by_toolcall_id(std::string) {
    co_return std::unexpected(common::system_error("core memory snapshot lookup is not available"));
}

asio::awaitable<DomainResult<std::optional<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotService::get_reference_snapshot(std::string, std::string) {
    co_return std::unexpected(common::system_error("core memory snapshot lookup is not available"));
}

asio::awaitable<DomainResult<std::vector<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotServiceImpl::get_operation_snapshots_by_toolcall_id(std::string toolcall_id) {
    co_return co_await repository_->list_item_snapshots_by_toolcall(std::move(toolcall_id));
}

asio::awaitable<DomainResult<std::optional<PlanItemCoreMemorySnapshot>>>
PlanItemCoreMemorySnapshotServiceImpl::get_reference_snapshot(std::string plan_item_id, std::string memento_id) {
    co_return co_await repository_->find_by_plan_item_memento_and_type(std::move(plan_item_id), std::move(memento_id),
                                                                       CoreMemorySnapshotType::Reference);
}

}  // namespace corvo::memory
