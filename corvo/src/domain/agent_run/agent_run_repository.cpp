#include "domain/agent_run/agent_run_repository.hpp"

#include "infrastructure/util/object_id.hpp"

#include <chrono>
#include <limits>

namespace corvo::agent_run {

namespace {

using common::RepoResult;
using dal::Row;
using dal::SqlValue;
using dal::Statement;

constexpr std::string_view select_columns =
    "SELECT id, agent_run_id, parent_run_id, agent_id, created_at, updated_at, deleted_at FROM agent_run";

constexpr std::string_view insert_sql =
    "INSERT INTO agent_run (agent_run_id, parent_run_id, agent_id, created_at, updated_at, deleted_at) "
    "VALUES (?, ?, ?, ?, ?, 0)";
constexpr std::string_view entity_name = "AgentRun";
constexpr std::string_view run_id_column = "agent_run_id";
constexpr std::string_view no_row_text = "agent_run insert stored no row";

Statement by_run_id(std::string agent_run_id) {
    return Statement{std::string(select_columns) + " WHERE agent_run_id = ? AND deleted_at = 0 LIMIT 1",
                     {std::move(agent_run_id)}};
}

Statement by_run_ids(const std::vector<std::string>& ids, const std::optional<ParentFilter>& parent) {
    std::string sql = std::string(select_columns) + " WHERE agent_run_id IN (" + common::marks(ids.size()) +
                      ") AND deleted_at = 0";
    std::vector<SqlValue> params(ids.begin(), ids.end());
    if (parent) {
        if (parent->parent_run_id) {
            sql += " AND parent_run_id = ?";
            params.emplace_back(*parent->parent_run_id);
        } else {
            sql += " AND (parent_run_id IS NULL OR parent_run_id = '')";
        }
    }
    return Statement{std::move(sql), std::move(params)};
}

AgentRun run_of(const Row& row) {
    AgentRun r;
    r.id = static_cast<std::int32_t>(row.get_int("id").value_or(0));
    r.agent_run_id = row.get_text("agent_run_id").value_or("");
    r.parent_run_id = row.get_text("parent_run_id");
    r.agent_id = row.get_text("agent_id").value_or("");
    r.created_at = row.get_int("created_at").value_or(0);
    r.updated_at = row.get_int("updated_at").value_or(0);
    r.deleted_at = row.get_int("deleted_at").value_or(0);
    return r;
}

}  // namespace

AgentRun AgentRun::make(std::string agent_id, std::optional<std::string> parent_run_id,
                        std::optional<std::string> agent_run_id) {
    AgentRun r;
    r.agent_run_id = agent_run_id ? std::move(*agent_run_id) : util::new_object_id();
    r.parent_run_id = std::move(parent_run_id);
    r.agent_id = std::move(agent_id);
    r.created_at = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    r.updated_at = r.created_at;
    return r;
}

boost::asio::awaitable<RepoResult<AgentRun>> AgentRunRepositoryImpl::create(std::string agent_id,
                                                                           std::optional<std::string> parent_run_id,
                                                                           std::optional<std::string> agent_run_id) {
    if (parent_run_id) {
        auto parent = co_await find_by_agent_run_id(*parent_run_id);
        if (!parent) co_return std::unexpected(std::move(parent.error()));
        if (!*parent) co_return std::unexpected(common::not_found_error(std::string(entity_name), *parent_run_id));
    }
    AgentRun run = AgentRun::make(std::move(agent_id), std::move(parent_run_id), std::move(agent_run_id));
    SqlValue parent = run.parent_run_id ? SqlValue(*run.parent_run_id) : SqlValue(std::monostate{});
    Statement insert;
    insert.sql = std::string(insert_sql);
    insert.params = {run.agent_run_id, parent, run.agent_id, run.created_at, run.updated_at};
    auto inserted = co_await db_.execute_statement(std::move(insert));
    if (!inserted) co_return std::unexpected(common::database_error(inserted.error()));
    if (inserted->rows_affected == 0 || inserted->last_insert_id > std::numeric_limits<std::int32_t>::max())
        co_return std::unexpected(common::database_error(dal::SqlError::custom(std::string(no_row_text))));
    auto stored = co_await find_by_agent_run_id(run.agent_run_id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (!*stored) co_return std::unexpected(common::not_found_error(std::string(entity_name), std::string(run_id_column)));
    co_return std::move(**stored);
}

boost::asio::awaitable<RepoResult<std::optional<AgentRun>>> AgentRunRepositoryImpl::find_by_agent_run_id(
    std::string agent_run_id) {
    Statement st = by_run_id(std::move(agent_run_id));
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    if (!*row) co_return std::optional<AgentRun>{};
    co_return std::optional<AgentRun>{run_of(**row)};
}

boost::asio::awaitable<RepoResult<std::optional<std::string>>> AgentRunRepositoryImpl::get_parent_run_id(
    std::string agent_run_id) {
    auto run = co_await find_by_agent_run_id(std::move(agent_run_id));
    if (!run) co_return std::unexpected(std::move(run.error()));
    if (!*run) co_return std::optional<std::string>{};
    co_return (*run)->parent_run_id;
}

boost::asio::awaitable<RepoResult<std::vector<AgentRun>>> AgentRunRepositoryImpl::find_by_agent_run_ids(
    std::vector<std::string> agent_run_ids, std::optional<ParentFilter> parent) {
    std::vector<AgentRun> out;
    if (agent_run_ids.empty()) co_return out;
    Statement st = by_run_ids(agent_run_ids, parent);
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(common::database_error(rows.error()));
    out.reserve(rows->size());
    for (const auto& row : *rows) out.push_back(run_of(row));
    co_return out;
}

}  // namespace corvo::agent_run
