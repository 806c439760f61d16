#include "domain/chat_turn/chat_turn_repository.hpp"

#include "domain/chat_turn/chat_turn_row.hpp"
#include "infrastructure/dal/model/entity.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>

namespace corvo::chat_turn {

namespace {

using dal::Row;
using dal::SqlError;
using dal::Statement;

const std::string& select_columns() {
    static const std::string list = "SELECT " + dal::model::select_list(dal::model::columns<ChatTurnRow>()) +
                                    " FROM chat_turn";
    return list;
}

std::string marks(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

dal::SqlResult<ChatTurnEntity> convert(const Row& row) {
    auto stored = dal::model::from_row<ChatTurnRow>(row);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto turn = from_row(*stored);
    if (!turn) return std::unexpected(SqlError::decode(std::move(turn.error())));
    return std::move(*turn);
}

dal::SqlResult<void> commit_or_roll_back(dal::Connection& conn, dal::SqlResult<void> work) {
    if (!work) {
        (void)conn.exec("ROLLBACK");
        return work;
    }
    auto committed = conn.exec("COMMIT");
    if (!committed) (void)conn.exec("ROLLBACK");
    return committed;
}

}  // namespace

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::create_chat_turn(const ChatTurnEntity& turn) {
    dal::model::Changes<ChatTurnRow> changes;
    ChatTurnRow row = into_new_row(turn);
    changes.set(&ChatTurnRow::session_id, row.session_id)
        .set(&ChatTurnRow::turn_id, row.turn_id)
        .set(&ChatTurnRow::agent_type, row.agent_type)
        .set(&ChatTurnRow::reply_to_message_id, row.reply_to_message_id)
        .set(&ChatTurnRow::response_message_id, row.response_message_id)
        .set(&ChatTurnRow::requirement_id, row.requirement_id)
        .set(&ChatTurnRow::rewritten_user_message, row.rewritten_user_message)
        .set(&ChatTurnRow::turn_status, row.turn_status)
        .set(&ChatTurnRow::error_message, row.error_message)
        .set(&ChatTurnRow::context, row.context)
        .set(&ChatTurnRow::agent_id, row.agent_id)
        .set(&ChatTurnRow::agent_name, row.agent_name)
        .set(&ChatTurnRow::agent_avatar_id, row.agent_avatar_id)
        .set(&ChatTurnRow::additional_context, row.additional_context)
        .set(&ChatTurnRow::created_at, row.created_at)
        .set(&ChatTurnRow::updated_at, row.updated_at)
        .set(&ChatTurnRow::is_worktree, row.is_worktree);
    Statement insert = dal::model::insert_statement(changes);
    auto done = co_await db_.execute_statement(std::move(insert));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>> ChatTurnRepositoryImpl::first_where(
    std::string where, std::string value) {
    Statement st{select_columns() + " " + where, {std::move(value)}};
    auto row = co_await db_.query_first_row(std::move(st));
    if (!row) co_return std::unexpected(std::move(row.error()));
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
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    auto work = [rows = std::move(*rows)]() -> dal::SqlResult<std::vector<ChatTurnEntity>> {
        std::vector<ChatTurnEntity> out;
        out.reserve(rows.size());
        for (const Row& row : rows) {
            auto turn = convert(row);
            if (!turn) return std::unexpected(std::move(turn.error()));
            out.push_back(std::move(*turn));
        }
        return out;
    };
    auto turns = co_await base::run_blocking(std::move(work));
    co_return std::move(*turns);
}

boost::asio::awaitable<TurnResult<std::vector<std::optional<ChatTurnEntity>>>>
ChatTurnRepositoryImpl::list_by_response_message_ids(std::vector<std::string> message_ids) {
    using Listed = std::vector<std::optional<ChatTurnEntity>>;
    if (message_ids.empty()) co_return Listed{};
    CORVO_LOG_INFO("Listing chat turns by response message IDs: {}", json::debug_form(message_ids));
    // One read transaction over as many statements as the bound-value limit needs, converted on
    // the blocking pool.
    std::function<dal::SqlResult<Listed>(dal::Connection&)> job =
        [ids = std::move(message_ids)](dal::Connection& conn) -> dal::SqlResult<Listed> {
        std::vector<Row> rows;
        if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(std::move(begun.error()));
        for (std::size_t from = 0; from < ids.size(); from += ids_per_statement) {
            std::size_t n = std::min(ids_per_statement, ids.size() - from);
            Statement st{select_columns() + " WHERE response_message_id IN (" + marks(n) + ")", {}};
            st.params.reserve(n);
            for (std::size_t i = from; i < from + n; ++i) st.params.emplace_back(ids[i]);
            auto part = conn.query(st);
            if (!part) {
                (void)conn.exec("ROLLBACK");
                return std::unexpected(std::move(part.error()));
            }
            std::move(part->begin(), part->end(), std::back_inserter(rows));
        }
        (void)conn.exec("COMMIT");
        CORVO_LOG_INFO("Found {} chat turns", rows.size());
        std::unordered_map<std::string, ChatTurnEntity> by_response;
        for (const Row& row : rows) {
            auto turn = convert(row);
            if (!turn) {
                CORVO_LOG_WARN("Failed to parse chat turn: {}", turn.error().display());
                continue;
            }
            std::string key = turn->response_message_id;
            by_response.insert_or_assign(std::move(key), std::move(*turn));
        }
        CORVO_LOG_INFO("Loaded {} chat turns (total {} models)", by_response.size(), rows.size());
        Listed out;
        out.reserve(ids.size());
        for (const auto& id : ids) {
            auto it = by_response.find(id);
            out.push_back(it == by_response.end() ? std::nullopt : std::optional<ChatTurnEntity>(it->second));
        }
        return out;
    };
    co_return co_await db_.read_connection().run<Listed>(std::move(job));
}

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::update_turn_status(
    std::string turn_id, ChatTurnStatus status, std::optional<protocol::ErrorResponse> error) {
    Statement find{"SELECT id FROM chat_turn WHERE turn_id = ? LIMIT 1", {std::move(turn_id)}};
    auto found = co_await db_.query_first_row(std::move(find));
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return TurnResult<void>{};
    auto id = (*found)->get_int("id");
    if (!id) co_return std::unexpected(SqlError::decode("chat_turn.id is not an integer"));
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
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::update_turn_context(
    std::string turn_id, const ChatTurnContext& context) {
    Statement st{"UPDATE chat_turn SET context = ? WHERE turn_id = ?", {json::to_json_text(context), std::move(turn_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::update_turn_additional_context(
    std::string turn_id, const ChatTurnAdditionalContext& context) {
    Statement st{"UPDATE chat_turn SET additional_context = ? WHERE turn_id = ?",
                 {json::to_json_text(context), std::move(turn_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<std::uint64_t>> ChatTurnRepositoryImpl::update_stale_turn_status(
    std::vector<ChatTurnStatus> statuses, ChatTurnStatus new_status, std::uint64_t limit, std::int64_t not_since) {
    // The selection and the update run in one write transaction, the update split under the
    // bound-value limit.
    std::function<dal::SqlResult<std::uint64_t>(dal::Connection&)> job =
        [statuses = std::move(statuses), new_status, limit, not_since](dal::Connection& conn)
        -> dal::SqlResult<std::uint64_t> {
        Statement select{"SELECT turn_id, turn_status FROM chat_turn WHERE turn_status IN (" + marks(statuses.size()) +
                             ") AND deleted_at = 0 AND updated_at < ? ORDER BY updated_at DESC LIMIT ?",
                         {}};
        for (auto s : statuses) select.params.emplace_back(std::string(status_text(s)));
        select.params.emplace_back(not_since);
        select.params.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)));
        if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(std::move(begun.error()));
        std::uint64_t updated = 0;
        auto work = [&]() -> dal::SqlResult<void> {
            auto rows = conn.query(select);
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
            std::int64_t now = now_seconds();
            for (std::size_t from = 0; from < ids.size(); from += ids_per_statement) {
                std::size_t n = std::min(ids_per_statement, ids.size() - from);
                Statement update{"UPDATE chat_turn SET turn_status = ?, updated_at = ? WHERE turn_id IN (" + marks(n) +
                                     ")",
                                 {std::string(status_text(new_status)), now}};
                for (std::size_t i = from; i < from + n; ++i) update.params.emplace_back(ids[i]);
                auto done = conn.execute(update);
                if (!done) return std::unexpected(std::move(done.error()));
                updated += done->rows_affected;
            }
            return {};
        };
        auto finished = commit_or_roll_back(conn, work());
        if (!finished) return std::unexpected(std::move(finished.error()));
        return updated;
    };
    co_return co_await db_.write_connection().run<std::uint64_t>(std::move(job));
}

boost::asio::awaitable<TurnResult<std::vector<std::string>>>
ChatTurnRepositoryImpl::get_all_user_message_ids_by_session_id(std::string session_id) {
    Statement st{"SELECT reply_to_message_id FROM chat_turn WHERE session_id = ?", {std::move(session_id)}};
    auto rows = co_await db_.query_rows(std::move(st));
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    std::vector<std::string> out;
    out.reserve(rows->size());
    for (const Row& row : *rows) {
        const dal::SqlValue* v = row.get("reply_to_message_id");
        if (!v || !std::holds_alternative<std::string>(*v))
            co_return std::unexpected(SqlError::decode("chat_turn.reply_to_message_id is not text"));
        out.push_back(std::get<std::string>(*v));
    }
    co_return out;
}

}  // namespace corvo::chat_turn
