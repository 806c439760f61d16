#include "domain/chat_turn/chat_turn_repository.hpp"

#include "domain/chat_turn/chat_turn_row.hpp"
#include "infrastructure/dal/model/entity.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <unordered_map>

namespace corvo::chat_turn {

namespace {

namespace asio = boost::asio;
using common::database_error;
using common::RepositoryError;
using dal::Row;
using dal::Statement;
using Listed = std::vector<std::optional<ChatTurnEntity>>;

const std::string& select_columns() {
    static const std::string list = "SELECT " + dal::model::select_list(dal::model::columns<ChatTurnRow>()) +
                                    " FROM chat_turn";
    return list;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RepositoryError conversion_error(std::string text) { return common::invalid_data_error("ChatTurn", std::move(text)); }

TurnResult<ChatTurnEntity> convert(const ChatTurnRow& row) {
    auto turn = from_row(row);
    if (!turn) return std::unexpected(conversion_error(std::move(turn.error())));
    return std::move(*turn);
}

TurnResult<ChatTurnEntity> convert(const Row& row) {
    auto stored = dal::model::from_row<ChatTurnRow>(row);
    if (!stored) return std::unexpected(database_error(stored.error()));
    return convert(*stored);
}

TurnResult<std::vector<ChatTurnEntity>> convert_all(std::vector<Row> rows) {
    std::vector<ChatTurnEntity> out;
    out.reserve(rows.size());
    dal::model::RowReader<ChatTurnRow> reader;
    for (Row& row : rows) {
        auto stored = reader(std::move(row));
        if (!stored) return std::unexpected(database_error(stored.error()));
        auto turn = convert(*stored);
        if (!turn) return std::unexpected(std::move(turn.error()));
        out.push_back(std::move(*turn));
    }
    return out;
}

Statement insert_statement(const ChatTurnEntity& turn) {
    dal::model::Changes<ChatTurnRow> changes;
    ChatTurnRow row = into_new_row(turn);
    changes.set(&ChatTurnRow::session_id, std::move(row.session_id))
        .set(&ChatTurnRow::turn_id, std::move(row.turn_id))
        .set(&ChatTurnRow::agent_type, std::move(row.agent_type))
        .set(&ChatTurnRow::reply_to_message_id, std::move(row.reply_to_message_id))
        .set(&ChatTurnRow::response_message_id, std::move(row.response_message_id))
        .set(&ChatTurnRow::requirement_id, std::move(row.requirement_id))
        .set(&ChatTurnRow::rewritten_user_message, std::move(row.rewritten_user_message))
        .set(&ChatTurnRow::turn_status, std::move(row.turn_status))
        .set(&ChatTurnRow::error_message, std::move(row.error_message))
        .set(&ChatTurnRow::context, std::move(row.context))
        .set(&ChatTurnRow::agent_id, std::move(row.agent_id))
        .set(&ChatTurnRow::agent_name, std::move(row.agent_name))
        .set(&ChatTurnRow::agent_avatar_id, std::move(row.agent_avatar_id))
        .set(&ChatTurnRow::additional_context, std::move(row.additional_context))
        .set(&ChatTurnRow::created_at, row.created_at)
        .set(&ChatTurnRow::updated_at, row.updated_at)
        .set(&ChatTurnRow::is_worktree, row.is_worktree);
    return dal::model::insert_statement(changes);
}

// The rows whose response message is one of `ids`, in as many statements as the bound-value limit
// needs; the caller decides about the transaction around them.
TurnResult<std::vector<Row>> select_by_response_ids(dal::Connection& conn, const std::vector<std::string>& ids) {
    std::vector<Row> rows;
    for (std::size_t from = 0; from < ids.size(); from += ChatTurnRepositoryImpl::ids_per_statement) {
        std::size_t n = std::min(ChatTurnRepositoryImpl::ids_per_statement, ids.size() - from);
        Statement st{select_columns() + " WHERE response_message_id IN (" + common::marks(n) + ")", {}};
        st.params.reserve(n);
        for (std::size_t i = from; i < from + n; ++i) st.params.emplace_back(ids[i]);
        auto part = common::query(conn, st);
        if (!part) return std::unexpected(std::move(part.error()));
        if (rows.empty())
            rows = std::move(*part);
        else
            std::move(part->begin(), part->end(), std::back_inserter(rows));
    }
    return rows;
}

// Converts the rows in their order; a row that does not convert is logged and left empty.
Listed convert_listed(std::vector<Row> rows) {
    Listed out;
    out.reserve(rows.size());
    dal::model::RowReader<ChatTurnRow> reader;
    for (Row& row : rows) {
        auto stored = reader(std::move(row));
        auto turn = stored ? convert(*stored) : TurnResult<ChatTurnEntity>(std::unexpected(database_error(stored.error())));
        if (!turn) {
            CORVO_LOG_WARN("Failed to parse chat turn: {}", turn.error().message);
            out.emplace_back();
            continue;
        }
        out.emplace_back(std::move(*turn));
    }
    return out;
}

// One entry per id, in the order of `ids`, from the converted rows (the last row of a response id
// wins). A turn asked for once is moved, not copied.
Listed by_given_ids(const std::vector<std::string>& ids, Listed converted, std::size_t row_count) {
    std::unordered_map<std::string_view, std::size_t> by_response;
    by_response.reserve(converted.size());
    for (std::size_t i = 0; i < converted.size(); ++i)
        if (converted[i]) by_response.insert_or_assign(std::string_view(converted[i]->response_message_id), i);
    CORVO_LOG_INFO("Loaded {} chat turns (total {} models)", by_response.size(), row_count);
    std::vector<std::size_t> uses(converted.size(), 0);
    std::vector<std::size_t> position(ids.size(), converted.size());
    for (std::size_t k = 0; k < ids.size(); ++k)
        if (auto it = by_response.find(ids[k]); it != by_response.end()) {
            position[k] = it->second;
            ++uses[it->second];
        }
    Listed out(ids.size());
    // Backwards, so that every use but the first copies and the first takes the turn itself.
    for (std::size_t k = ids.size(); k-- > 0;) {
        std::size_t at = position[k];
        if (at == converted.size()) continue;
        if (--uses[at] == 0)
            out[k] = std::move(converted[at]);
        else
            out[k] = converted[at];
    }
    return out;
}

// Conversion of a long list is split over several threads of the blocking pool.
constexpr std::size_t rows_per_conversion_job = 256;

asio::awaitable<Listed> convert_part(std::vector<Row> rows) {
    auto job = [rows = std::move(rows)]() mutable { return convert_listed(std::move(rows)); };
    auto converted = co_await base::run_blocking(std::move(job));
    co_return std::move(*converted);
}

asio::awaitable<Listed> convert_in_parallel(std::vector<Row> rows) {
    std::size_t n = rows.size();
    std::size_t jobs = std::clamp<std::size_t>(n / rows_per_conversion_job, 1, std::max<std::size_t>(1, base::usable_cpus()));
    if (jobs == 1) co_return co_await convert_part(std::move(rows));
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, convert_part(std::vector<Row>{}), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(jobs);
    std::size_t per_job = (n + jobs - 1) / jobs;
    for (std::size_t from = 0; from < n; from += per_job) {
        auto first = rows.begin() + static_cast<std::ptrdiff_t>(from);
        std::vector<Row> part(std::make_move_iterator(first),
                              std::make_move_iterator(first + static_cast<std::ptrdiff_t>(std::min(per_job, n - from))));
        ops.push_back(asio::co_spawn(ex, convert_part(std::move(part)), asio::deferred));
    }
    auto group = asio::experimental::make_parallel_group(std::move(ops));
    auto [order, failures, parts] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
    Listed out;
    out.reserve(n);
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(out));
    co_return out;
}

}  // namespace

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::create_chat_turn(const ChatTurnEntity& turn) {
    auto done = co_await db_.execute_statement(insert_statement(turn));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return TurnResult<void>{};
}

TurnResult<void> ChatTurnRepositoryImpl::create_chat_turn_in_transaction(dal::Connection& tx, const ChatTurnEntity& turn) {
    auto done = common::execute(tx, insert_statement(turn));
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> ChatTurnRepositoryImpl::first_where(
    std::string where, std::string value) {
    Statement st{select_columns() + " " + where, {std::move(value)}};
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(database_error(row.error()));
    if (!*row) co_return std::optional<ChatTurnEntity>{};
    auto work = [r = std::move(**row)] { return convert(r); };
    auto turn = co_await base::run_blocking(std::move(work));
    if (!*turn) co_return std::unexpected(std::move(turn->error()));
    co_return std::optional<ChatTurnEntity>(std::move(**turn));
}

boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> ChatTurnRepositoryImpl::get_by_turn_id(
    std::string turn_id) {
    std::string where = "WHERE turn_id = ? LIMIT 1";
    co_return co_await first_where(std::move(where), std::move(turn_id));
}

boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> ChatTurnRepositoryImpl::get_by_response_message_id(
    std::string message_id) {
    std::string where = "WHERE response_message_id = ? LIMIT 1";
    co_return co_await first_where(std::move(where), std::move(message_id));
}

boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>>
ChatTurnRepositoryImpl::get_first_turn_by_session_id(std::string session_id) {
    std::string where = "WHERE session_id = ? LIMIT 1";
    co_return co_await first_where(std::move(where), std::move(session_id));
}

boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> ChatTurnRepositoryImpl::get_latest_by_session_id(
    std::string session_id) {
    std::string where = "WHERE session_id = ? ORDER BY id DESC LIMIT 1";
    co_return co_await first_where(std::move(where), std::move(session_id));
}

boost::asio::awaitable<TurnResult<std::vector<ChatTurnEntity>>>
ChatTurnRepositoryImpl::get_many_by_reply_to_message_id(std::string message_id) {
    Statement st{select_columns() + " WHERE reply_to_message_id = ?", {std::move(message_id)}};
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(database_error(rows.error()));
    auto work = [rows = std::move(*rows)]() mutable { return convert_all(std::move(rows)); };
    auto turns = co_await base::run_blocking(std::move(work));
    co_return std::move(*turns);
}

boost::asio::awaitable<TurnResult<std::vector<std::optional<ChatTurnEntity>>>>
ChatTurnRepositoryImpl::list_by_response_message_ids(std::vector<std::string> message_ids) {
    if (message_ids.empty()) co_return Listed{};
    CORVO_LOG_INFO("Listing chat turns by response message IDs: {}", json::debug_form(message_ids));
    // The statements share one read transaction; the rows are converted in parallel once the
    // connection is given back.
    auto ids = std::make_shared<const std::vector<std::string>>(std::move(message_ids));
    std::function<TurnResult<std::vector<Row>>(dal::Connection&)> job = [ids](dal::Connection& conn) {
        return select_by_response_ids(conn, *ids);
    };
    auto rows = co_await common::on_read_connection<std::vector<Row>>(db_, std::move(job));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::size_t row_count = rows->size();
    CORVO_LOG_INFO("Found {} chat turns", row_count);
    auto converted = co_await convert_in_parallel(std::move(*rows));
    auto assemble = [ids, converted = std::move(converted), row_count]() mutable {
        return by_given_ids(*ids, std::move(converted), row_count);
    };
    auto listed = co_await base::run_blocking(std::move(assemble));
    co_return std::move(*listed);
}

TurnResult<std::vector<std::optional<ChatTurnEntity>>> ChatTurnRepositoryImpl::list_by_response_message_ids_in_transaction(
    dal::Connection& tx, const std::vector<std::string>& message_ids) {
    if (message_ids.empty()) return Listed{};
    CORVO_LOG_INFO("Listing chat turns by response message IDs: {}", json::debug_form(message_ids));
    auto rows = select_by_response_ids(tx, message_ids);
    if (!rows) return std::unexpected(std::move(rows.error()));
    CORVO_LOG_INFO("Found {} chat turns", rows->size());
    std::size_t row_count = rows->size();
    return by_given_ids(message_ids, convert_listed(std::move(*rows)), row_count);
}

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::update_turn_status(
    std::string turn_id, ChatTurnStatus status, std::optional<protocol::ErrorResponse> error) {
    Statement find{"SELECT id FROM chat_turn WHERE turn_id = ? LIMIT 1", {std::move(turn_id)}};
    auto found = co_await db_.query_first_row(std::move(find));
    if (!found) co_return std::unexpected(database_error(found.error()));
    if (!*found) co_return TurnResult<void>{};
    auto id = (*found)->get_int("id");
    if (!id) co_return std::unexpected(conversion_error("chat_turn.id is not an integer"));
    Statement st{"UPDATE chat_turn SET turn_status = ?", {std::string(status_text(status))}};
    if (error) {
        st.sql += ", error_message = ?";
        st.params.emplace_back(error_message_text(*error));
    } else if (status != ChatTurnStatus::failed) {
        st.sql += ", error_message = ?";
        st.params.emplace_back(std::string());
    }
    st.sql += " WHERE id = ?";
    st.params.emplace_back(*id);
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::update_turn_context(
    std::string turn_id, const ChatTurnContext& context) {
    Statement st{"UPDATE chat_turn SET context = ? WHERE turn_id = ?", {json::to_json_text(context), std::move(turn_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::update_turn_additional_context(
    std::string turn_id, const ChatTurnAdditionalContext& context) {
    Statement st{"UPDATE chat_turn SET additional_context = ? WHERE turn_id = ?",
                 {json::to_json_text(context), std::move(turn_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<std::uint64_t>> ChatTurnRepositoryImpl::update_stale_turn_status(
    std::vector<ChatTurnStatus> statuses, ChatTurnStatus new_status, std::uint64_t limit, std::int64_t not_since) {
    // The selection and the update run in one write transaction, the update split under the
    // bound-value limit.
    std::function<TurnResult<std::uint64_t>(dal::Connection&)> job =
        [statuses = std::move(statuses), new_status, limit, not_since](dal::Connection& conn)
        -> TurnResult<std::uint64_t> {
        Statement select{"SELECT turn_id, turn_status FROM chat_turn WHERE turn_status IN (" +
                             common::marks(statuses.size()) +
                             ") AND deleted_at = 0 AND updated_at < ? ORDER BY updated_at DESC LIMIT ?",
                         {}};
        for (auto s : statuses) select.params.emplace_back(std::string(status_text(s)));
        select.params.emplace_back(not_since);
        select.params.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
        auto rows = common::query(conn, select);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<std::string> ids;
        ids.reserve(rows->size());
        for (const Row& row : *rows) {
            auto id = row.get_text("turn_id").value_or("");
            CORVO_LOG_DEBUG("[ChatTurnRepository] Found chat turn: id={}, status={}", id,
                            row.get_text("turn_status").value_or(""));
            ids.push_back(std::move(id));
        }
        CORVO_LOG_INFO("[ChatTurnRepository] Found {} chat turns to update", ids.size());
        std::uint64_t updated = 0;
        std::int64_t now = now_seconds();
        for (std::size_t from = 0; from < ids.size(); from += ids_per_statement) {
            std::size_t n = std::min(ids_per_statement, ids.size() - from);
            Statement update{"UPDATE chat_turn SET turn_status = ?, updated_at = ? WHERE turn_id IN (" +
                                 common::marks(n) + ")",
                             {std::string(status_text(new_status)), now}};
            for (std::size_t i = from; i < from + n; ++i) update.params.emplace_back(ids[i]);
            auto done = common::execute(conn, update);
            if (!done) return std::unexpected(std::move(done.error()));
            updated += done->rows_affected;
        }
        return updated;
    };
    co_return co_await common::in_write_transaction<std::uint64_t>(db_, std::move(job));
}

boost::asio::awaitable<TurnResult<std::vector<std::string>>>
ChatTurnRepositoryImpl::get_all_user_message_ids_by_session_id(std::string session_id) {
    Statement st{"SELECT reply_to_message_id FROM chat_turn WHERE session_id = ?", {std::move(session_id)}};
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(database_error(rows.error()));
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (Row& row : *rows) {
        auto* text = row.values.empty() ? nullptr : std::get_if<std::string>(&row.values.front());
        if (!text) co_return std::unexpected(conversion_error("chat_turn.reply_to_message_id is not text"));
        out.push_back(std::move(*text));
    }
    co_return out;
}

}  // namespace corvo::chat_turn
