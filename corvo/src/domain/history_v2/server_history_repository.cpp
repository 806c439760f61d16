#include "domain/history_v2/server_history_repository.hpp"

#include "corvo/base/trace.hpp"

#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace corvo::history_v2 {

namespace {

namespace dal_model = dal::model;
using dal::SqlValue;
using dal::Statement;

template <class T>
struct is_optional_column : std::false_type {};
template <class T>
struct is_optional_column<std::optional<T>> : std::true_type {};

// Copies a field between the record and the row whether either side is optional: an absent value
// becomes the plain type's default, a plain value becomes present.
template <class To, class From>
void copy_field(To& to, const From& from) {
    if constexpr (is_optional_column<To>::value && is_optional_column<From>::value) {
        to = from;
    } else if constexpr (is_optional_column<To>::value) {
        to = from;
    } else if constexpr (is_optional_column<From>::value) {
        to = from.value_or(To{});
    } else {
        to = from;
    }
}

std::vector<SqlValue> as_values(const std::vector<std::string>& ids) {
    return std::vector<SqlValue>(ids.begin(), ids.end());
}

}  // namespace

ServerHistoryRow to_server_history_row(const adapter::ServerHistory& h) {
    ServerHistoryRow row;
    copy_field(row.history_id, h.history_id);
    copy_field(row.client_history_id, h.client_history_id);
    copy_field(row.conversation_id, h.conversation_id);
    copy_field(row.session_id, h.session_id);
    copy_field(row.task_id, h.task_id);
    copy_field(row.agent_run_id, h.agent_run_id);
    copy_field(row.is_deleted, h.is_deleted);
    copy_field(row.messages, h.messages);
    copy_field(row.token_usage, h.token_usage);
    copy_field(row.summary, h.summary);
    copy_field(row.created_at, h.created_at);
    copy_field(row.updated_at, h.updated_at);
    copy_field(row.source, h.source);
    copy_field(row.user_id, h.user_id);
    copy_field(row.agent_type, h.agent_type);
    copy_field(row.item_summary, h.item_summary);
    std::int64_t item_tokens = 0;
    copy_field(item_tokens, h.item_token_usage);
    if (item_tokens > 0) row.item_token_usage = item_tokens;
    copy_field(row.expired_at, h.expired_at);
    copy_field(row.history_source, h.history_source);
    copy_field(row.summarized_above, h.summarized_above);
    copy_field(row.micro_compacted, h.micro_compacted);
    copy_field(row.micro_compact_strategy, h.micro_compact_strategy);
    copy_field(row.extra_info, h.extra_info);
    return row;
}

adapter::ServerHistory from_server_history_row(ServerHistoryRow row) {
    adapter::ServerHistory h;
    copy_field(h.history_id, row.history_id);
    copy_field(h.client_history_id, row.client_history_id);
    copy_field(h.conversation_id, row.conversation_id);
    copy_field(h.session_id, row.session_id);
    copy_field(h.task_id, row.task_id);
    copy_field(h.agent_run_id, row.agent_run_id);
    copy_field(h.is_deleted, row.is_deleted);
    copy_field(h.messages, row.messages);
    copy_field(h.token_usage, row.token_usage);
    copy_field(h.summary, row.summary);
    copy_field(h.created_at, row.created_at);
    copy_field(h.updated_at, row.updated_at);
    copy_field(h.source, row.source);
    copy_field(h.user_id, row.user_id);
    copy_field(h.agent_type, row.agent_type);
    copy_field(h.item_summary, row.item_summary);
    copy_field(h.item_token_usage, row.item_token_usage.value_or(0));
    copy_field(h.expired_at, row.expired_at);
    copy_field(h.history_source, row.history_source);
    copy_field(h.summarized_above, row.summarized_above);
    copy_field(h.micro_compacted, row.micro_compacted);
    copy_field(h.micro_compact_strategy, row.micro_compact_strategy);
    copy_field(h.extra_info, row.extra_info);
    return h;
}

ServerHistoryRepository::Task<std::vector<ServerHistoryRow>> ServerHistoryRepositoryImpl::rows_where_in(
    std::string column, std::vector<std::string> ids, std::string tail) {
    Statement statement{"SELECT " + dal_model::select_list(dal_model::columns<ServerHistoryRow>()) +
                            " FROM server_history_info WHERE " + dal_model::quoted(column) + " IN (" +
                            common::marks(ids.size()) + ")" + tail,
                        as_values(ids)};
    auto rows = co_await db_.query_rows(std::move(statement));
    if (!rows) co_return std::unexpected(common::database_error(rows.error()));
    auto out = dal_model::from_rows<ServerHistoryRow>(*rows);
    if (!out) co_return std::unexpected(common::database_error(out.error()));
    co_return std::move(*out);
}

ServerHistoryRepository::Task<void> ServerHistoryRepositoryImpl::insert_or_update_server_history(
    adapter::ServerHistory history) {
    base::Span span("insert_or_update_server_history");
    const ServerHistoryRow row = to_server_history_row(history);
    const auto columns = dal_model::columns<ServerHistoryRow>();
    std::string names, updates;
    std::vector<SqlValue> params;
    for (auto c : columns) {
        names += (names.empty() ? "" : ", ") + dal_model::quoted(c);
        if (c != "history_id") updates += (updates.empty() ? "" : ", ") + dal_model::quoted(c) + " = excluded." + dal_model::quoted(c);
    }
    boost::mp11::mp_for_each<boost::describe::describe_members<ServerHistoryRow, boost::describe::mod_public>>(
        [&](auto d) { params.push_back(dal_model::to_sql(row.*d.pointer)); });
    Statement statement{"INSERT INTO server_history_info (" + names + ") VALUES (" + common::marks(columns.size()) +
                            ") ON CONFLICT(history_id) DO UPDATE SET " + updates + " RETURNING history_id",
                        std::move(params)};
    auto returned = co_await db_.query_rows(std::move(statement));
    if (!returned) co_return std::unexpected(common::database_error(returned.error()));
    if (returned->empty()) {
        common::RepositoryError e;
        e.kind = common::RepositoryError::Kind::database;
        e.code = 5000;
        e.message = "no row returned by the upsert of server_history_info";
        co_return std::unexpected(std::move(e));
    }
    co_return common::RepoResult<void>{};
}

ServerHistoryRepository::Task<std::vector<std::string>> ServerHistoryRepositoryImpl::get_server_ids_by_client_ids(
    std::vector<std::string> client_ids) {
    base::Span span("get_server_ids_by_client_ids");
    if (client_ids.empty()) co_return std::vector<std::string>{};
    auto rows = co_await rows_where_in("client_history_id", client_ids, " ORDER BY created_at ASC");
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::unordered_map<std::string, std::vector<std::string>> groups;
    for (auto& row : *rows) groups[row.client_history_id].push_back(std::move(row.history_id));
    std::vector<std::string> out;
    for (const auto& client : client_ids)
        if (auto it = groups.find(client); it != groups.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    co_return std::move(out);
}

ServerHistoryRepository::Task<std::vector<std::string>> ServerHistoryRepositoryImpl::get_client_ids_by_server_ids(
    std::vector<std::string> server_ids) {
    base::Span span("get_client_ids_by_server_ids");
    if (server_ids.empty()) co_return std::vector<std::string>{};
    auto rows = co_await rows_where_in("history_id", server_ids, "");
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::unordered_map<std::string, std::string> client_of;
    for (auto& row : *rows) client_of[row.history_id] = std::move(row.client_history_id);
    std::set<std::string> unique;
    for (const auto& id : server_ids) {
        auto it = client_of.find(id);
        unique.insert(it != client_of.end() ? it->second : id);
    }
    co_return std::vector<std::string>(unique.begin(), unique.end());
}

ServerHistoryRepository::Task<std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>>
ServerHistoryRepositoryImpl::get_server_histories_by_ids(std::vector<std::string> server_ids) {
    base::Span span("get_server_histories_by_ids");
    using Out = std::pair<std::vector<adapter::ServerHistory>, std::vector<std::string>>;
    if (server_ids.empty()) co_return Out{};
    auto rows = co_await rows_where_in("history_id", server_ids, "");
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    Out out;
    std::unordered_set<std::string> found;
    for (auto& row : *rows) {
        found.insert(row.history_id);
        out.first.push_back(from_server_history_row(std::move(row)));
    }
    for (auto& id : server_ids)
        if (!found.contains(id)) out.second.push_back(std::move(id));
    co_return std::move(out);
}

}  // namespace corvo::history_v2
