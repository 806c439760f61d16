#include "domain/chat_turn/chat_turn_repository.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "domain/chat_turn/chat_turn_row.hpp"
#include "domain/chat_turn/turns_of_this_process.hpp"
#include "domain/common/job_group.hpp"
#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/dal/sqlite_row_view.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>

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

// Where the turn of each listed id goes: the first position of the id in the list, found by hash.
class IdPlaces {
public:
    void index(const std::vector<std::string>& ids) {
        by_hash_.resize(ids.size());
        for (std::size_t k = 0; k < ids.size(); ++k) by_hash_[k] = {std::hash<std::string_view>{}(ids[k]), k};
        std::sort(by_hash_.begin(), by_hash_.end());
    }
    std::optional<std::size_t> first(const std::vector<std::string>& ids, std::string_view id) const {
        std::size_t h = std::hash<std::string_view>{}(id);
        auto it = std::lower_bound(by_hash_.begin(), by_hash_.end(), std::pair<std::size_t, std::size_t>{h, 0});
        for (; it != by_hash_.end() && it->first == h; ++it)
            if (ids[it->second] == id) return it->second;
        return std::nullopt;
    }

private:
    std::vector<std::pair<std::size_t, std::size_t>> by_hash_;  // (hash, position), sorted
};

// Where a row stands in the order one serial reading would give: its reader, then its number there.
using RowRank = std::pair<std::size_t, std::size_t>;

// A stored turn with its row rank and the place its turn goes to.
struct Placed {
    RowRank row;
    std::size_t place = 0;
    ChatTurnRow stored;
};
using Batch = std::vector<Placed>;

// Rows are handed to conversion jobs in batches while later rows are still being read.
constexpr std::size_t rows_per_conversion_job = 256;
// A long list is read by several readers at once, each on a read connection of its own and given
// consecutive ids, at least `ids_per_reader` of them.
constexpr std::size_t ids_per_reader = 500;
constexpr std::size_t most_readers = 8;

// What one reader keeps for itself: how many rows came, the batches it handed out (freed together
// at the end, by one thread), and the rows left for the end.
struct ReaderState {
    std::size_t row_count = 0;
    std::vector<std::shared_ptr<Batch>> batches;
    Batch contested;
};

// One listing by response ids, shared by the readers and the conversion jobs. Each distinct id is
// asked for by one statement of one reader, the ids sorted as the database orders them, so rows
// come in the order one statement over the whole list gives, whoever reads them. The first row of
// an id is converted into the first place of that id by a conversion job, so jobs write distinct
// places; a later row of the same id waits for the end, where the last that converts wins.
// Failures are kept with their ranks and logged in row order once every row is converted.
struct Listing {
    explicit Listing(std::vector<std::string> list) : ids(std::move(list)) {}
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;

    // Before any reading: the places, sized for the whole list, and the ids to ask for.
    void prepare() {
        places.index(ids);
        out.resize(ids.size());
        source.resize(ids.size());
        for (std::size_t k = 0; k < ids.size(); ++k) source[k] = k;
        taken.assign(ids.size(), 0);
        for (std::size_t k = 0; k < ids.size(); ++k)
            if (*first_place(ids[k]) == k) queried.push_back(k);
        std::sort(queried.begin(), queried.end(), [this](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    }
    std::optional<std::size_t> first_place(std::string_view id) const { return places.first(ids, id); }

    void failed(RowRank row, std::string text) {
        std::lock_guard lock(m);
        failures.emplace_back(row, std::move(text));
    }
    void convert(Placed& p, ContextMemo& memo) {
        const ChatTurnContext* known = memo.find(p.stored.context);
        auto turn = from_row(std::move(p.stored), memo);
        if (!turn) return failed(p.row, std::move(turn.error()));
        memo.placed(out[p.place].emplace(std::move(*turn)), p.place);
        if (auto from = known ? memo.place_of(known) : std::nullopt) source[p.place] = *from;
    }

    const std::vector<std::string> ids;
    IdPlaces places;
    Listed out;
    std::vector<std::size_t> source;   // by place: the place its context was copied from
    std::vector<std::size_t> queried;  // first places of the distinct ids, in the database's order
    std::vector<char> taken;           // by first place: a row has taken it (written by its reader only)
    std::vector<ReaderState> reader;

    std::mutex m;
    std::vector<std::pair<RowRank, std::string>> failures;
};

// Reads the rows of the asked ids [from, to) (as many statements as the bound-value limit needs)
// on `conn` as reader `part`, handing each full batch to `dispatch`; the caller decides
// about the transaction around them.
TurnResult<void> read_listed_rows(dal::Connection& conn, Listing& l, std::size_t part, std::size_t from,
                                  std::size_t to, const std::function<void(std::shared_ptr<Batch>)>& dispatch) {
    ReaderState& state = l.reader[part];
    // A turn made of its row does not read these two.
    dal::RowViewReader<ChatTurnRow> reader{"requirement_id", "rewritten_user_message"};
    auto batch = std::make_shared<Batch>();
    batch->reserve(rows_per_conversion_job);
    auto on_row = [&](const dal::RowView& row) {
        RowRank rank{part, state.row_count++};
        ChatTurnRow stored;
        if (auto read = reader(row, stored); !read) {
            l.failed(rank, read.error().display());
            return true;
        }
        auto place = l.first_place(stored.response_message_id);
        if (!place) return true;  // not asked for: the statement selects by these ids
        if (l.taken[*place]) {
            state.contested.push_back({rank, *place, std::move(stored)});
            return true;
        }
        l.taken[*place] = 1;
        batch->push_back({rank, *place, std::move(stored)});
        if (batch->size() == rows_per_conversion_job) {
            state.batches.push_back(batch);
            dispatch(std::move(batch));
            batch = std::make_shared<Batch>();
            batch->reserve(rows_per_conversion_job);
        }
        return true;
    };
    for (std::size_t first = from; first < to; first += ChatTurnRepositoryImpl::ids_per_statement) {
        std::size_t n = std::min(ChatTurnRepositoryImpl::ids_per_statement, to - first);
        Statement st{select_columns() + " WHERE response_message_id IN (" + common::marks(n) + ")", {}};
        st.params.reserve(n);
        for (std::size_t i = first; i < first + n; ++i) st.params.emplace_back(l.ids[l.queried[i]]);
        auto done = dal::query_each_view(conn, st, on_row);
        if (!done) return std::unexpected(database_error(done.error()));
    }
    if (!batch->empty()) {
        state.batches.push_back(batch);
        dispatch(std::move(batch));
    }
    return {};
}

std::size_t row_count(const Listing& l) {
    std::size_t rows = 0;
    for (const auto& r : l.reader) rows += r.row_count;
    return rows;
}

// Once every batch is converted: the rows left for the end in row order (the last that converts
// wins), the failures in row order, the count of turns found, copies for ids asked for more than
// once.
Listed finish_listing(Listing& l) {
    for (ReaderState& r : l.reader)
        for (Placed& p : r.contested) {
            // A place taken again no longer holds the context others copied from it.
            for (std::size_t k = 0; k < l.source.size(); ++k) l.source[k] = k;
            auto turn = from_row(std::move(p.stored));
            if (!turn) {
                l.failures.emplace_back(p.row, std::move(turn.error()));
                continue;
            }
            l.out[p.place].emplace(std::move(*turn));
        }
    std::sort(l.failures.begin(), l.failures.end());
    for (const auto& [row, text] : l.failures) CORVO_LOG_WARN("Failed to parse chat turn: {}", text);
    std::size_t loaded = 0;
    for (std::size_t k = 0; k < l.ids.size(); ++k) {
        std::size_t first = *l.first_place(l.ids[k]);
        if (first == k) {
            loaded += l.out[k].has_value();
        } else {
            l.out[k] = l.out[first];
            l.source[k] = l.source[first];
        }
    }
    CORVO_LOG_INFO("Loaded {} chat turns (total {} models)", loaded, row_count(l));
    l.reader.clear();
    return std::move(l.out);
}

// A listing by one reader on `conn`, each batch converted as it fills; the caller decides about
// the transaction around it.
TurnResult<ListedTurns> list_with_sources_on_one_connection(dal::Connection& conn,
                                                            const std::vector<std::string>& message_ids) {
    CORVO_LOG_INFO("Listing chat turns by response message IDs: {}", json::debug_form(message_ids));
    Listing listing(message_ids);
    listing.prepare();
    listing.reader.resize(1);
    ContextMemo memo;
    auto read = read_listed_rows(conn, listing, 0, 0, listing.queried.size(), [&](std::shared_ptr<Batch> batch) {
        for (Placed& p : *batch) listing.convert(p, memo);
    });
    if (!read) return std::unexpected(std::move(read.error()));
    CORVO_LOG_INFO("Found {} chat turns", row_count(listing));
    Listed turns = finish_listing(listing);
    return ListedTurns{std::move(turns), std::move(listing.source)};
}

TurnResult<Listed> list_on_one_connection(dal::Connection& conn, const std::vector<std::string>& message_ids) {
    auto listed = list_with_sources_on_one_connection(conn, message_ids);
    if (!listed) return std::unexpected(std::move(listed.error()));
    return std::move(listed->turns);
}

// The first row of `select_columns() + " " + where` with `value` bound, converted, on the caller's
// transaction.
TurnResult<std::optional<ChatTurnEntity>> first_where_in_transaction(dal::Connection& tx, std::string_view where,
                                                                     const std::string& value) {
    Statement st{select_columns() + " " + std::string(where), {value}};
    auto rows = common::query(tx, st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<ChatTurnEntity>{};
    auto turn = convert(rows->front());
    if (!turn) return std::unexpected(std::move(turn.error()));
    return std::optional<ChatTurnEntity>(std::move(*turn));
}

constexpr std::string_view by_response_message_id = "WHERE response_message_id = ? LIMIT 1";
constexpr std::string_view first_of_session = "WHERE session_id = ? LIMIT 1";

}  // namespace

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::create_chat_turn(ChatTurnEntity turn) {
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
    std::string where(by_response_message_id);
    co_return co_await first_where(std::move(where), std::move(message_id));
}

TurnResult<std::optional<ChatTurnEntity>> ChatTurnRepositoryImpl::get_by_response_message_id_in_transaction(
    dal::Connection& tx, const std::string& message_id) {
    return first_where_in_transaction(tx, by_response_message_id, message_id);
}

boost::asio::awaitable<TurnResult<std::optional<ChatTurnEntity>>>
ChatTurnRepositoryImpl::get_first_turn_by_session_id(std::string session_id) {
    std::string where(first_of_session);
    co_return co_await first_where(std::move(where), std::move(session_id));
}

TurnResult<std::optional<ChatTurnEntity>> ChatTurnRepositoryImpl::get_first_turn_by_session_id_in_transaction(
    dal::Connection& tx, const std::string& session_id) {
    return first_where_in_transaction(tx, first_of_session, session_id);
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
    if (message_ids.size() < 2 * ids_per_reader) {
        // One reader would read it all: read and convert in one job.
        std::function<TurnResult<Listed>(dal::Connection&)> job = [ids = std::move(message_ids)](dal::Connection& conn) {
            return list_on_one_connection(conn, ids);
        };
        co_return co_await common::on_read_connection<Listed>(db_, std::move(job));
    }
    CORVO_LOG_INFO("Listing chat turns by response message IDs: {}", json::debug_form(message_ids));
    // A long list is split among readers on read connections of their own, each reading in one
    // read transaction; batches of rows are converted on other threads of the blocking pool while
    // the next rows are read.
    auto listing = std::make_shared<Listing>(std::move(message_ids));
    auto prepare = [listing] {
        listing->prepare();
        return listing->queried.size();
    };
    auto prepared = co_await base::run_blocking(std::move(prepare));
    const std::size_t count = *prepared;
    const std::size_t readers = std::clamp<std::size_t>(count / ids_per_reader, 1, most_readers);
    const std::size_t per_reader = (count + readers - 1) / readers;
    const std::size_t parts = (count + per_reader - 1) / per_reader;
    listing->reader.resize(parts);
    auto ex = co_await asio::this_coro::executor;
    auto jobs = std::make_shared<common::JobGroup>(ex);
    std::optional<common::JobGroup::Token> reading(jobs->token());
    common::PartJob<bool> job = [listing, jobs, per_reader, count](dal::Connection& conn,
                                                                   std::size_t part) -> TurnResult<bool> {
        std::size_t from = part * per_reader;
        auto read = read_listed_rows(conn, *listing, part, from, std::min(count, from + per_reader),
                                     [&](std::shared_ptr<Batch> batch) {
                                         jobs->post([listing, batch] {
                                             ContextMemo memo;
                                             for (Placed& p : *batch) listing->convert(p, memo);
                                         });
                                     });
        if (!read) return std::unexpected(std::move(read.error()));
        return true;
    };
    auto read = co_await common::on_read_connections<bool>(db_, parts, std::move(job));
    if (read) CORVO_LOG_INFO("Found {} chat turns", row_count(*listing));
    reading->ran();
    reading.reset();
    bool all_ran = co_await jobs->wait();
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (!all_ran) co_return std::unexpected(common::system_error("chat turn conversion did not run"));
    auto finish = [listing] { return finish_listing(*listing); };
    auto listed = co_await base::run_blocking(std::move(finish));
    co_return std::move(*listed);
}

TurnResult<std::vector<std::optional<ChatTurnEntity>>> ChatTurnRepositoryImpl::list_by_response_message_ids_in_transaction(
    dal::Connection& tx, const std::vector<std::string>& message_ids) {
    if (message_ids.empty()) return Listed{};
    return list_on_one_connection(tx, message_ids);
}

TurnResult<ListedTurns> ChatTurnRepository::list_with_context_sources_in_transaction(
    dal::Connection& tx, const std::vector<std::string>& message_ids) {
    auto listed = list_by_response_message_ids_in_transaction(tx, message_ids);
    if (!listed) return std::unexpected(std::move(listed.error()));
    ListedTurns out{std::move(*listed), {}};
    out.context_source.resize(out.turns.size());
    for (std::size_t k = 0; k < out.context_source.size(); ++k) out.context_source[k] = k;
    return out;
}

TurnResult<ListedTurns> ChatTurnRepositoryImpl::list_with_context_sources_in_transaction(
    dal::Connection& tx, const std::vector<std::string>& message_ids) {
    if (message_ids.empty()) return ListedTurns{};
    return list_with_sources_on_one_connection(tx, message_ids);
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
    std::string turn_id, ChatTurnContext context) {
    Statement st{"UPDATE chat_turn SET context = ? WHERE turn_id = ?", {json::to_json_text(context), std::move(turn_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<void>> ChatTurnRepositoryImpl::update_turn_additional_context(
    std::string turn_id, ChatTurnAdditionalContext context) {
    Statement st{"UPDATE chat_turn SET additional_context = ? WHERE turn_id = ?",
                 {json::to_json_text(context), std::move(turn_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return TurnResult<void>{};
}

boost::asio::awaitable<TurnResult<std::uint64_t>> ChatTurnRepositoryImpl::update_stale_turn_status(
    std::vector<ChatTurnStatus> statuses, ChatTurnStatus new_status, std::uint64_t limit,
    std::optional<std::int64_t> not_since) {
    // The selection and the update run in one write transaction, the update split under the
    // bound-value limit. The selection reaches past the limit by the number of this process's
    // turns, which are then passed over.
    std::function<TurnResult<std::uint64_t>(dal::Connection&)> job =
        [statuses = std::move(statuses), new_status, limit, not_since](dal::Connection& conn)
        -> TurnResult<std::uint64_t> {
        Statement select{"SELECT turn_id, turn_status FROM chat_turn WHERE turn_status IN (" +
                             common::marks(statuses.size()) + ") AND deleted_at = 0" +
                             (not_since ? " AND updated_at < ?" : "") + " ORDER BY updated_at DESC LIMIT ?",
                         {}};
        for (auto s : statuses) select.params.emplace_back(std::string(status_text(s)));
        if (not_since) select.params.emplace_back(*not_since);
        const std::uint64_t own = turns_of_this_process_count();
        const std::uint64_t reach = limit > INT64_MAX - own ? INT64_MAX : limit + own;
        select.params.emplace_back(static_cast<std::int64_t>(reach));
        auto rows = common::query(conn, select);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<std::string> ids;
        ids.reserve(rows->size());
        for (const Row& row : *rows) {
            if (ids.size() >= limit) break;
            auto id = row.get_text("turn_id").value_or("");
            if (is_turn_of_this_process(id)) continue;
            CORVO_LOG_DEBUG("[ChatTurnRepository] Found chat turn: id={}, status={}", id,
                            row.get_text("turn_status").value_or(""));
            ids.push_back(std::move(id));
        }
        CORVO_LOG_INFO("[ChatTurnRepository] Found {} chat turns to update", ids.size());
        std::uint64_t updated = 0;
        std::int64_t now = util::unix_seconds_now();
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
