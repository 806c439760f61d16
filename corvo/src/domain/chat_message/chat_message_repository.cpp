/*
 * Reads and writes chat messages in SQLite, where a chat_message row is completed by a content row
 * from one of three tables, chosen by its kind. A list read first gets the message rows, then
 * plans the content queries, fetches the content rows in chunks and converts them into a result
 * with one place per row; a long list spreads this over several connections and threads. The
 * methods whose names end in _in_transaction do their work serially on the caller's connection.
 * The first pages of sessions are kept in memory, and a process-wide count of writes, raised
 * before and after a write of message rows, tells whether a kept page is still current.
 * Content-only updates leave that count alone, because the kept pages hold no content.
 */
#include "domain/chat_message/chat_message_repository.hpp"

#include "domain/chat_message/task_content_rows.hpp"
#include "domain/records/chat/chat_message_role.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "domain/common/job_group.hpp"
#include "infrastructure/dal/model/entity.hpp"
#include "infrastructure/dal/sqlite_row_view.hpp"
#include "infrastructure/dal/sql_log.hpp"

#include "corvo/base/duration_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace corvo::chat_message {

namespace dal_model = dal::model;
using common::database_error;
using common::marks;

namespace {

// Long lists are planned in chunks of this many ids, which decide how many readers fetch them.
constexpr std::size_t side_chunk = 10;
// A list one reader fetches is queried this many ids at a time instead: fewer statements.
constexpr std::size_t side_ids_alone = common::max_bound_values;

// Built on the first call and shared afterwards, so that the statements of this file select the
// same columns in the same order.
const std::string& message_columns() {
    static const std::string list = dal_model::select_list(dal_model::columns<ChatMessageRow>());
    return list;
}

// The records of `common::read_records`, each read in its place in the list rather than moved in.
RepoResult<std::vector<ChatMessageRow>> select_messages(dal::Connection& conn, const dal::Statement& st,
                                                        std::size_t expected_rows = 0) {
    std::vector<ChatMessageRow> out;
    out.reserve(expected_rows);
    dal::RowViewReader<ChatMessageRow> reader;
    std::optional<dal::SqlError> failed;
    auto done = dal::query_each_view(conn, st, [&](const dal::RowView& row) {
        // The row is appended before it is read, so a failed read has to take the half-filled
        // element off again. The error is kept in `failed` and checked apart from the query's own
        // result, because stopping from inside the callback need not count as a query error.
        if (auto read = reader(row, out.emplace_back()); !read) {
            failed = std::move(read.error());
            out.pop_back();
            return false;
        }
        return true;
    });
    if (!done) return std::unexpected(database_error(done.error()));
    if (failed) return std::unexpected(database_error(*failed));
    return out;
}

// Rows are converted in batches of this many messages, on other threads of the blocking pool while
// the side rows of later messages are still being fetched.
constexpr std::size_t messages_per_conversion_job = 256;
// A long list has its side rows fetched by up to this many readers at once, each on a connection of
// its own and given at least `chunks_per_reader` consecutive queries.
constexpr std::size_t most_side_readers = 4;
constexpr std::size_t chunks_per_reader = 25;

// These numbers serve as the index into of_kind, as the order in which chunks are numbered and as
// the first element of a failure's rank. Changing the order means changing plan_conversion and
// fetch_and_convert_chunks with it.
constexpr int kind_count = 3;  // general, task, chat: the order of fetching and of failures

// Messages made of rows and their side rows, one place per row. A conversion job writes only the
// places of its own rows; when an id repeats, one reader does everything in the serial order
// instead, the last message of an id landing at the first row with that id.
struct MessageConversion {
    MessageConversion() = default;
    // rows_ may point at this object's own owned_, so a copy would keep pointing into the object
    // it was copied from.
    MessageConversion(const MessageConversion&) = delete;
    MessageConversion& operator=(const MessageConversion&) = delete;

    const std::vector<ChatMessageRow>& rows() const { return *rows_; }
    void take(std::vector<ChatMessageRow> rows) {
        owned_ = std::move(rows);
        rows_ = &owned_;
    }
    // Stores only the address: the caller's vector must stay alive and unchanged until finish()
    // has returned.
    void borrow(const std::vector<ChatMessageRow>& rows) { rows_ = &rows; }

    // The failure that the serial conversion would meet first: by kind, a fetch before any
    // conversion of that kind, then by row.
    using Rank = std::tuple<int, int, std::size_t>;
    // Called from several threads in no fixed order, so the lowest rank wins instead of the first
    // call. Tuples compare from left to right: a failed fetch of general rows {0,0,0} beats a
    // failed conversion of general row 7 {0,1,7}, which in turn beats a failed fetch of task rows
    // {1,0,0}. The reported error therefore does not depend on thread timing.
    void fail(Rank rank, RepositoryError error) {
        std::lock_guard lock(m_);
        if (!failure_ || rank < failure_->first) failure_.emplace(rank, std::move(error));
    }
    void keep(std::shared_ptr<const void> batch) {
        std::lock_guard lock(m_);
        batches_.push_back(std::move(batch));
    }

    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::array<std::vector<std::size_t>, kind_count> of_kind;  // rows of each kind, in row order
    std::size_t chunk_count = 0;  // side queries of all kinds, numbered kind after kind
    // Rows with the same id share one place in `converted`. Two threads could then write the same
    // element, so side_readers() answers 1 when this is set.
    bool repeated = false;        // some id repeats
    std::vector<std::size_t> place;                    // where each row's message goes
    // Sized once in plan_conversion and not resized afterwards. That is what lets jobs on
    // different threads write their own elements without a lock.
    std::vector<std::optional<ChatMessage>> converted;  // by place

    // Rounds up: 23 rows make (23 + 9) / 10 = 3 chunks, the last with 3 rows, and 0 rows make
    // none.
    std::size_t chunks_of(int kind) const { return (of_kind[kind].size() + side_chunk - 1) / side_chunk; }

    // Once every conversion is done: the messages in row order, or the first failure.
    RepoResult<std::vector<ChatMessage>> finish() {
        // Takes no lock and moves the messages out, so it may run only after the last conversion
        // job has ended, and only once.
        batches_.clear();
        if (failure_) return std::unexpected(std::move(failure_->second));
        std::vector<ChatMessage> out;
        out.reserve(converted.size());
        // A place is still empty when its row had no side row, or when the row repeats an earlier
        // id. Such places are skipped without an error, which is why the log line gives both the
        // row count and the message count.
        for (auto& m : converted)
            if (m) out.push_back(std::move(*m));
        CORVO_LOG_INFO("fast_convert_chat_message_models: count={}, actual={}, duration={}", rows().size(),
                       out.size(), duration_text(std::chrono::steady_clock::now() - start));
        return out;
    }

private:
    std::vector<ChatMessageRow> owned_;
    const std::vector<ChatMessageRow>* rows_ = &owned_;
    std::mutex m_;
    std::optional<std::pair<Rank, RepositoryError>> failure_;
    std::vector<std::shared_ptr<const void>> batches_;  // fetched side rows, freed at the end by one thread
};

// Runs a piece of conversion now or hands it to another thread.
using Dispatch = std::function<void(std::function<void()>)>;

// Fetches the side rows of the chunks [first, last) of one kind (`per_query` ids per query; every
// id of a query that names a side row gets it, the last of several rows winning) and has them
// converted in batches. False when a query failed (the failure is recorded).
template <class Side, class Convert>
bool fetch_and_convert_kind(dal::Connection& conn, MessageConversion& c, int kind, std::size_t first, std::size_t last,
                            std::size_t per_query, Convert convert, const Dispatch& dispatch) {
    using Batch = std::vector<std::pair<std::size_t, Side>>;  // (row, side row)
    // A query covers the window of n ids that starts at `from` in `positions`. `match` puts each
    // side row into `chunk` at its offset in that window, the filled offsets move on to `batch`,
    // and hand_over passes the batch to conversion.
    const auto& rows = c.rows();
    const auto& positions = c.of_kind[kind];
    const std::string head = "SELECT " + dal_model::select_list(dal_model::columns<Side>()) + " FROM " +
                             dal_model::quoted(Side::table) + " WHERE \"message_id\" IN (";
    auto batch = std::make_shared<Batch>();
    // The job shares ownership of the full batch, and a new one is allocated because the job may
    // still be reading the old one on another thread. The conversion itself is captured by
    // reference, so the caller has to keep it alive until the dispatched jobs have run.
    auto hand_over = [&] {
        if (batch->empty()) return;
        std::shared_ptr<const Batch> full = std::move(batch);
        c.keep(full);
        dispatch([&c, full, kind, convert] {
            for (const auto& [at, side] : *full) {
                auto m = convert(c.rows()[at], side);
                if (!m)
                    c.fail({kind, 1, at}, std::move(m.error()));
                else
                    c.converted[c.place[at]] = std::move(*m);
            }
        });
        batch = std::make_shared<Batch>();
    };
    dal::Statement st;
    std::size_t from = 0, n = 0;
    std::vector<std::optional<Side>> chunk;
    // A long query finds the places of an id through a map: the last place with the id, and
    // before each place the one with the same id before it.
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    // The keys are views into the message ids of the rows, so the rows must not change while this
    // function runs.
    std::unordered_map<std::string_view, std::size_t> last_with_id;
    std::vector<std::size_t> before_with_id;
    // Queries of up to side_chunk ids are matched by a plain scan, longer ones through the map. In
    // both, an id that stands at several offsets gets a copy at each but the last, which takes the
    // row itself. A later side row with the same id overwrites an earlier one.
    std::function<void(Side&&)> match = [&](Side&& side) {
        std::optional<std::size_t> found;
        if (n <= side_chunk) {
            for (std::size_t k = 0; k < n; ++k)
                if (rows[positions[from + k]].message_id == side.message_id) {
                    if (found) chunk[*found] = side;
                    found = k;
                }
        } else if (auto at = last_with_id.find(side.message_id); at != last_with_id.end()) {
            found = at->second;
            for (std::size_t k = before_with_id[*found]; k != none; k = before_with_id[k]) chunk[k] = side;
        }
        // The move comes last, because the copies above still need the side row intact. A row
        // whose id matches no offset is dropped.
        if (found) chunk[*found] = std::move(side);
    };
    // The last chunk may be short: with 23 rows and last = 3, the product is 30 and the end
    // becomes 23.
    const std::size_t end = std::min(positions.size(), last * side_chunk);
    for (from = first * side_chunk; from < end; from += n) {
        std::size_t size = std::min(per_query, end - from);
        // The SQL text depends only on the number of placeholders, so it is rebuilt just when that
        // number changes. 23 ids at 10 a query run as 10, 10 and 3 and build the text twice. n
        // starts at 0, so the first pass builds it.
        if (size != n) st.sql = head + marks(size) + ")";
        n = size;
        st.params.clear();
        for (std::size_t k = from; k < from + n; ++k) st.params.emplace_back(rows[positions[k]].message_id);
        if (n > side_chunk) {
            last_with_id.clear();
            before_with_id.assign(n, none);
            for (std::size_t k = 0; k < n; ++k) {
                // Chains equal ids backwards. For ids x, y, x, x the map first gets x at 0 and y
                // at 1; k = 2 finds x, stores before_with_id[2] = 0 and moves x to 2; k = 3 stores
                // before_with_id[3] = 2 and moves x to 3. `match` then starts at 3 and walks 2, 0
                // until it meets `none`.
                auto [at, fresh] = last_with_id.try_emplace(rows[positions[from + k]].message_id, k);
                if (!fresh) before_with_id[k] = std::exchange(at->second, k);
            }
        }
        // Clears the results of the previous window; a leftover would be taken for the side row of
        // another message.
        chunk.assign(n, std::nullopt);
        // Rank 0 in the middle puts a failed fetch ahead of the conversion failures of the same
        // kind. Side rows still waiting in the batch are not converted then, since finish()
        // returns the failure and no messages.
        if (auto done = common::read_records<Side>(conn, st, match); !done) {
            c.fail({kind, 0, 0}, std::move(done.error()));
            return false;
        }
        // The pieces of a task's content are joined here because this needs the connection; the
        // conversion may later run on a thread that has none.
        if constexpr (std::is_same_v<Side, ChatMessageTaskRow>)
            for (auto& side : chunk)
                if (side)
                    if (auto joined = join_task_pieces(conn, *side); !joined) {
                        c.fail({kind, 0, 0}, std::move(joined.error()));
                        return false;
                    }
        // An offset without a side row adds nothing to the batch, so its message will be absent
        // from the result.
        for (std::size_t k = 0; k < n; ++k)
            if (chunk[k]) batch->emplace_back(positions[from + k], std::move(*chunk[k]));
        // The size is checked after a whole query, so a batch can exceed the threshold: at 10 ids
        // a query it is handed over at 260 when no side row is missing.
        if (batch->size() >= messages_per_conversion_job) hand_over();
    }
    // Passes on the rest that did not reach the threshold; an empty batch is ignored.
    hand_over();
    return true;
}

// Fetches and converts the chunks [first, last) of the numbering over all kinds, `per_query` ids
// a query. False when a query failed.
bool fetch_and_convert_chunks(dal::Connection& conn, MessageConversion& c, std::size_t first, std::size_t last,
                              std::size_t per_query, const Dispatch& dispatch) {
    // Chunks are numbered through all kinds. With 12 general, 5 task and 30 chat rows the kinds
    // have 2, 1 and 3 chunks, numbered 0-1, 2 and 3-5. A range [1, 4) is then cut into general [1,
    // 2), task [0, 1) and chat [0, 1), each counted from the start of its kind.
    std::size_t kind_start = 0;
    for (int kind = 0; kind < kind_count; ++kind) {
        std::size_t kind_end = kind_start + c.chunks_of(kind);
        std::size_t from = std::max(first, kind_start), to = std::min(last, kind_end);
        if (from < to) {
            from -= kind_start;
            to -= kind_start;
            bool ok = kind == 0   ? fetch_and_convert_kind<ChatMessageGeneralRow>(conn, c, kind, from, to, per_query,
                                                                                   try_from_general_models, dispatch)
                      : kind == 1 ? fetch_and_convert_kind<ChatMessageTaskRow>(conn, c, kind, from, to, per_query,
                                                                               try_from_task_models, dispatch)
                                  : fetch_and_convert_kind<ChatMessageChatRow>(conn, c, kind, from, to, per_query,
                                                                               try_from_chat_models, dispatch);
            // Later kinds can be left out after a failure, because anything they recorded would
            // rank behind it.
            if (!ok) return false;
        }
        kind_start = kind_end;
    }
    return true;
}

// For each row, the position of the first row with the same message id.
std::vector<std::size_t> first_rows_of_ids(const std::vector<ChatMessageRow>& rows) {
    // Sorting hashes with positions means the strings are compared only inside groups of equal
    // hashes. Ids a, b, a give {0, 1, 0}. Different ids that share a hash are told apart by the
    // string comparison below.
    std::vector<std::size_t> first_of(rows.size());
    std::vector<std::pair<std::size_t, std::size_t>> by_hash(rows.size());  // (hash, position)
    for (std::size_t i = 0; i < rows.size(); ++i) {
        first_of[i] = i;
        by_hash[i] = {std::hash<std::string_view>{}(rows[i].message_id), i};
    }
    std::sort(by_hash.begin(), by_hash.end());
    for (std::size_t a = 0; a < by_hash.size();) {
        std::size_t b = a + 1;
        while (b < by_hash.size() && by_hash[b].first == by_hash[a].first) ++b;
        // Equal hashes, positions ascending: each row takes the first earlier row with its id.
        for (std::size_t j = a + 1; j < b; ++j)
            for (std::size_t k = a; k < j; ++k)
                if (rows[by_hash[k].second].message_id == rows[by_hash[j].second].message_id) {
                    // Taking the value of k instead of k's position gives the very first row: k
                    // stands before j in the group, so its own entry is already final.
                    first_of[by_hash[j].second] = first_of[by_hash[k].second];
                    break;
                }
        a = b;
    }
    return first_of;
}

// Sorts the rows by kind and numbers the side queries; fails only for a row whose type does not
// read (nothing is queried then).
RepoResult<void> plan_conversion(MessageConversion& c) {
    // Must run once, after the rows are set and before anything is fetched, because it fills the
    // lists, places and chunk count that the fetching relies on.
    const auto& rows = c.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto type = chat::parse_chat_message_type(rows[i].message_type);
        if (!type) return std::unexpected(std::move(type.error()));
        int kind = *type == ChatMessageType::general ? 0 : *type == ChatMessageType::task ? 1 : 2;
        c.of_kind[kind].push_back(i);
    }
    c.place = first_rows_of_ids(rows);
    c.converted.resize(rows.size());
    // A row whose place is not its own index repeats an earlier id. The loop stops at the first
    // such row.
    for (std::size_t i = 0; i < rows.size() && !c.repeated; ++i) c.repeated = c.place[i] != i;
    for (int kind = 0; kind < kind_count; ++kind) c.chunk_count += c.chunks_of(kind);
    return {};
}

// Does the conversion at once on the calling thread, so the messages are complete when the fetch
// returns and nothing has to be waited for.
const Dispatch run_here = [](std::function<void()> work) { work(); };

// How many readers fetch the side rows of a planned conversion.
std::size_t side_readers(const MessageConversion& c) {
    if (c.repeated) return 1;
    // With 25 chunks per reader and 10 ids per chunk, a second reader starts at 50 chunks, about
    // 500 messages, and the fourth and last at 100 chunks. The lower bound of 1 also covers lists
    // with no chunks at all.
    return std::clamp<std::size_t>(c.chunk_count / chunks_per_reader, 1, most_side_readers);
}

// Reads rows with `read_rows` on a read connection, then fetches their side rows (a long list with
// several readers at once) and has them converted on other threads meanwhile; `Extra` is what the
// reading hands back besides the rows (a page's cursor). A list one reader fetches is fetched and
// converted in the job that read its rows.
template <class Extra>
Task<std::pair<std::vector<ChatMessage>, Extra>> read_and_convert(
    dal::AgentDbConnection db,
    std::function<RepoResult<std::pair<std::vector<ChatMessageRow>, Extra>>(dal::Connection&)> read_rows) {
    using Out = std::pair<std::vector<ChatMessage>, Extra>;
    auto conversion = std::make_shared<MessageConversion>();
    // Set only when the reading job converted the messages itself; the code after the first
    // co_await uses it to tell the short path from the one with several readers.
    std::optional<RepoResult<std::vector<ChatMessage>>> converted_here;
    std::function<RepoResult<Extra>(dal::Connection&)> job = [conversion, &converted_here, read_rows = std::move(read_rows)](
                                                                  dal::Connection& conn) -> RepoResult<Extra> {
        auto read = read_rows(conn);
        if (!read) return std::unexpected(std::move(read.error()));
        conversion->start = std::chrono::steady_clock::now();
        conversion->take(std::move(read->first));
        // A row with an unreadable type ends the read here, before any side query is sent.
        if (auto planned = plan_conversion(*conversion); !planned) return std::unexpected(std::move(planned.error()));
        if (side_readers(*conversion) == 1) {
            // The returned bool can be ignored: a failed query is recorded in the conversion, and
            // finish() on the next line returns it. All side rows come over the connection that is
            // already held, with the larger number of ids per query.
            fetch_and_convert_chunks(conn, *conversion, 0, conversion->chunk_count, side_ids_alone, run_here);
            converted_here = conversion->finish();
        }
        return std::move(read->second);
    };
    auto extra = co_await common::on_read_connection<Extra>(db, std::move(job));
    if (!extra) co_return std::unexpected(std::move(extra.error()));
    if (converted_here) {
        if (!*converted_here) co_return std::unexpected(std::move(converted_here->error()));
        co_return Out(std::move(**converted_here), std::move(*extra));
    }

    auto ex = co_await boost::asio::this_coro::executor;
    auto jobs = std::make_shared<common::JobGroup>(ex);
    // This coroutine holds a token of its own while the readers run and post jobs. It has to give
    // it up before it waits for the group, since it cannot do so while it is suspended in wait().
    std::optional<common::JobGroup::Token> reading(jobs->token());
    std::size_t chunks = conversion->chunk_count;
    std::size_t readers = side_readers(*conversion);
    // Both divisions round up. 130 chunks give 5, limited to 4 readers; per_reader is (130 + 3) /
    // 4 = 33 and parts is (130 + 32) / 33 = 4, so three readers take 33 chunks and the last takes
    // the remaining 31. The checks for zero keep the divisions defined.
    std::size_t per_reader = (chunks + readers - 1) / std::max<std::size_t>(readers, 1);
    std::size_t parts = per_reader == 0 ? 0 : (chunks + per_reader - 1) / per_reader;
    // Each reader fetches the chunks [first, last) on a read connection of its own; a failed
    // fetch is kept in the conversion.
    common::PartJob<bool> read_side_rows = [conversion, jobs, per_reader, chunks](dal::Connection& conn,
                                                                                  std::size_t part) {
        std::size_t first = part * per_reader;
        Dispatch post = [&jobs](std::function<void()> work) { jobs->post(std::move(work)); };
        // The range of the last part is cut at the chunk count. Here too a failed query shows up
        // through the conversion, so the part itself reports success.
        fetch_and_convert_chunks(conn, *conversion, first, std::min(chunks, first + per_reader), side_chunk, post);
        return RepoResult<bool>(true);
    };
    auto side = co_await common::on_read_connections<bool>(db, parts, std::move(read_side_rows));
    std::optional<RepositoryError> unread;
    // The error is only put aside. Jobs that were already posted refer to the conversion, which
    // this frame keeps alive, so the group is waited for before any return.
    if (!side) unread = std::move(side.error());
    reading->ran();
    reading.reset();
    bool all_ran = co_await jobs->wait();
    if (unread) co_return std::unexpected(std::move(*unread));
    // If some job was dropped, its messages would be absent from the list without any recorded
    // failure, so this is reported as an error.
    if (!all_ran) co_return std::unexpected(common::system_error("chat message conversion did not run"));
    // Moving the messages out and freeing the fetched side rows takes time on a long list, so it
    // is done on the blocking pool and not on the executor of this coroutine.
    auto finish = [conversion] { return conversion->finish(); };
    auto messages = co_await base::run_blocking(std::move(finish));
    if (!*messages) co_return std::unexpected(std::move(messages->error()));
    co_return Out(std::move(**messages), std::move(*extra));
}

// A type other than general and task falls to the chat table. An unknown type is still refused
// later, when common_part parses it.
std::string_view side_table(std::string_view message_type) {
    if (message_type == "general") return ChatMessageGeneralRow::table;
    if (message_type == "task") return ChatMessageTaskRow::table;
    return ChatMessageChatRow::table;
}

// Two texts as a statement's values, moved in: a list written in braces would copy a long
// message's content.
std::vector<dal::SqlValue> two_values(std::string first, std::string second) {
    std::vector<dal::SqlValue> values;
    values.reserve(2);
    values.emplace_back(std::move(first));
    values.emplace_back(std::move(second));
    return values;
}

// The side row of one message for every kind of content.
std::pair<std::string_view, std::vector<dal::SqlValue>> side_values(const ChatMessage& m) {
    if (const auto* g = std::get_if<GeneralContent>(&m.content))
        return {ChatMessageGeneralRow::table, two_values(m.message_id, general_content_text(*g))};
    if (const auto* c = std::get_if<ChatContent>(&m.content))
        return {ChatMessageChatRow::table, two_values(m.message_id, chat_content_text(*c))};
    // The order of these values must match task_columns, and that of the two-value rows above
    // content_columns. The returned table name also tells insert_messages which list the values
    // belong to.
    const auto& t = std::get<TaskContent>(m.content);
    return {ChatMessageTaskRow::table, {m.message_id, t.task_id, task_content_text(t), t.summary}};
}

// The values are matched by position with message_insert_columns, so a column added to one needs
// its counterpart at the same place in the other. The 32-bit fields are widened to the 64-bit
// integer that a statement value takes.
std::vector<dal::SqlValue> message_values(const ChatMessage& m) {
    ChatMessageRow row = to_row(m);
    return {row.session_id,  row.message_id,           row.message_type,
            row.message_role, std::int64_t{row.message_index}, row.reply_to_message_id,
            row.user_message_context, std::int64_t{row.revertible}, row.created_at,
            row.updated_at};
}

// Columns that are not named here, such as id and is_archived, get their values from the database.
const std::vector<std::string_view> message_insert_columns = {
    "session_id", "message_id", "message_type", "message_role", "message_index", "reply_to_message_id",
    "user_message_context", "revertible", "created_at", "updated_at"};
const std::vector<std::string_view> content_columns = {"message_id", "content"};
const std::vector<std::string_view> task_columns = {"message_id", "task_id", "content", "summary"};

// Rows are collected per table first, so that each table is filled by one bulk insert. No
// transaction is opened here: when a later insert fails, the earlier ones have already been made,
// and undoing them is left to the transaction of the caller.
RepoResult<void> insert_messages(dal::Connection& conn, const std::vector<ChatMessage>& messages) {
    if (messages.empty()) return {};
    std::vector<std::vector<dal::SqlValue>> rows, task, general, chat;
    rows.reserve(messages.size());
    for (const auto& m : messages) {
        rows.push_back(message_values(m));
        auto [table, values] = side_values(m);
        if (table == ChatMessageTaskRow::table)
            task.push_back(std::move(values));
        else if (table == ChatMessageGeneralRow::table)
            general.push_back(std::move(values));
        else
            chat.push_back(std::move(values));
    }
    if (auto ok = common::insert_rows(conn, ChatMessageRow::table, message_insert_columns, std::move(rows)); !ok)
        return ok;
    if (auto ok = common::insert_rows(conn, ChatMessageTaskRow::table, task_columns, std::move(task)); !ok) return ok;
    if (auto ok = common::insert_rows(conn, ChatMessageGeneralRow::table, content_columns, std::move(general)); !ok)
        return ok;
    return common::insert_rows(conn, ChatMessageChatRow::table, content_columns, std::move(chat));
}

// Ids do not tell the kind of a message, so all three content tables are swept; ids without a row
// in one of them do no harm. The message rows go last, after everything that refers to them. As
// with the inserts, the caller's transaction makes the whole of it one step.
RepoResult<void> delete_messages(dal::Connection& conn, const std::vector<std::string>& ids) {
    if (auto dropped = delete_task_pieces(conn, ids); !dropped) return dropped;
    for (std::string_view table : {ChatMessageGeneralRow::table, ChatMessageChatRow::table, ChatMessageTaskRow::table,
                                   ChatMessageRow::table}) {
        auto done = common::execute_in_slices(conn, "DELETE FROM " + dal_model::quoted(table) + " WHERE message_id IN ",
                                              "", {}, ids);
        if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

// The table follows the alternative held by `content`, not the message_type stored for the
// message. In the two direct cases an id without a row in that table updates nothing and still
// counts as success.
RepoResult<void> write_content(dal::Connection& conn, const std::string& message_id, const ChatMessageContent& content) {
    dal::Statement st;
    if (const auto* g = std::get_if<GeneralContent>(&content)) {
        st.sql = "UPDATE chat_message_general SET content = ? WHERE message_id = ?";
        st.params = two_values(general_content_text(*g), message_id);
    } else if (const auto* c = std::get_if<ChatContent>(&content)) {
        st.sql = "UPDATE chat_message_chat SET content = ? WHERE message_id = ?";
        st.params = two_values(chat_content_text(*c), message_id);
    } else {
        return write_task_content(conn, message_id, std::get<TaskContent>(content));
    }
    auto done = common::execute(conn, st);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

// The paging statement shared by the three session reads.
RepoResult<dal::Statement> page_statement(std::string_view columns, const std::string& session_id, std::uint32_t limit,
                                          const std::optional<std::string>& cursor) {
    // Serves pages from the newest message backwards; the callers reverse the rows to get reading
    // order. Archived messages are left out.
    dal::Statement st{"SELECT " + std::string(columns) + " FROM chat_message WHERE session_id = ? AND is_archived = 0",
                      {session_id}};
    if (cursor) {
        std::int64_t below = 0;
        // The whole cursor has to be one decimal number that fits 64 bits. "12x" stops before the
        // end, and "" or a number that is too large sets ec; these are answered with an
        // invalid-data error before any query runs.
        auto [end, ec] = std::from_chars(cursor->data(), cursor->data() + cursor->size(), below);
        if (ec != std::errc{} || end != cursor->data() + cursor->size() || cursor->empty())
            return std::unexpected(common::invalid_data_error("ChatMessage", "invalid cursor: " + *cursor));
        // The cursor bounds id while the rows are ordered by message_index, so paging relies on
        // both growing together within a session.
        st.sql += " AND id < ?";
        st.params.emplace_back(below);
    }
    st.sql += " ORDER BY message_index DESC";
    // A limit of 0 means the whole session.
    if (limit != 0) {
        st.sql += " LIMIT ?";
        st.params.emplace_back(std::int64_t{limit});
    }
    return st;
}

// With ids 11 to 15 and limit 3 the query yields 15, 14, 13; the cursor becomes "13" and the page
// is returned as 13, 14, 15. The next call reads ids below 13 and returns 11, 12 with cursor "11".
// A cursor is set even on the page with the oldest message, so the end shows as an empty page.
RepoResult<Page<ChatMessageRow>> page_rows(dal::Connection& conn, const std::string& session_id, std::uint32_t limit,
                                           const std::optional<std::string>& cursor) {
    auto st = page_statement(message_columns(), session_id, limit, cursor);
    if (!st) return std::unexpected(std::move(st.error()));
    // A page holds at most `limit` rows; a very large limit is left to grow.
    constexpr std::uint32_t most_reserved = 1000;
    auto rows = select_messages(conn, *st, std::min(limit, most_reserved));
    if (!rows) return std::unexpected(std::move(rows.error()));
    Page<ChatMessageRow> page;
    // Has to be taken before the reversal, while the oldest row of the page is still at the back.
    if (!rows->empty()) page.next_cursor = std::to_string(rows->back().id);
    std::reverse(rows->begin(), rows->end());
    page.items = std::move(*rows);
    return page;
}

// Gives an empty optional when no row matches and also when the row has no content row, because
// the conversion drops such a message. The content is read on the same connection, so inside a
// transaction it sees that transaction's own changes.
RepoResult<std::optional<ChatMessage>> first_converted(dal::Connection& conn, const dal::Statement& st) {
    auto rows = select_messages(conn, st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::optional<ChatMessage>{};
    auto converted = convert_rows(conn, *rows);
    if (!converted) return std::unexpected(std::move(converted.error()));
    if (converted->empty()) return std::optional<ChatMessage>{};
    return std::optional<ChatMessage>(std::move(converted->front()));
}

template <class R>
Task<R> read(dal::AgentDbConnection db, std::function<RepoResult<R>(dal::Connection&)> job) {
    return common::on_read_connection<R>(db, std::move(job));
}

// Counts the writes to the message rows of any session, in every repository of the process.
std::atomic<std::uint64_t> message_writes{0};

// A write of message rows: a kept list is out of date.
template <class R>
Task<R> write(dal::AgentDbConnection db, std::function<RepoResult<R>(dal::Connection&)> job) {
    // Counting twice covers both sides of the write. Going from 4 to 5 makes pages kept earlier
    // useless at once; a page read while the transaction runs may hold the old rows and is marked
    // 5, and the step to 6 after the end makes it useless too. A failed write is counted as well,
    // which costs no more than a fresh read.
    note_message_writes();
    auto writing = common::in_write_transaction<R>(std::move(db), std::move(job));
    auto done = co_await std::move(writing);
    note_message_writes();
    co_return done;
}

// A statement that writes message rows, outside a transaction.
Task<void> write_statement(dal::AgentDbConnection db, dal::Statement statement) {
    // Brackets the statement with two counts for the same reason as write() does.
    note_message_writes();
    auto executing = db.execute_statement(std::move(statement));
    auto done = co_await std::move(executing);
    note_message_writes();
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return RepoResult<void>{};
}

}  // namespace

// The increment pairs with the acquire loads in find() and get_list_by_session_id. The value
// itself has no meaning; it is only compared for equality.
void note_message_writes() { message_writes.fetch_add(1, std::memory_order_acq_rel); }

// A list is taken for the count of writes seen before it was read: a write that ends during the
// read counts after that, so the list is not used again.
struct ChatMessageRepositoryImpl::SessionLists {
    // One kept page, identified by session and limit together. `writes` is the count from before
    // the page was read.
    struct Listed {
        std::string session_id;
        std::uint32_t limit = 0;
        std::uint64_t writes = 0;
        Page<ChatMessageRow> page;
    };
    // Limits the memory used by whole pages of rows; one session read with two different limits
    // takes two entries.
    static constexpr std::size_t most_kept = 8;

    std::mutex mutex;
    std::vector<Listed> kept;  // least recently read first

    // The count covers all sessions, so a write to any of them empties the whole list here, not
    // just the entry asked for. A hit is returned as a copy, which leaves the kept page unchanged
    // by what the caller does with it.
    std::optional<Page<ChatMessageRow>> find(const std::string& session_id, std::uint32_t limit) {
        const std::uint64_t now = message_writes.load(std::memory_order_acquire);
        std::lock_guard lock(mutex);
        std::erase_if(kept, [now](const Listed& l) { return l.writes != now; });
        // The limit must match exactly: a kept page of 50 rows does not answer a request for 20.
        for (const auto& l : kept)
            if (l.session_id == session_id && l.limit == limit) return l.page;
        return std::nullopt;
    }
    // Does not check whether the page is already out of date; the next find() drops it in that
    // case.
    void keep(std::string session_id, std::uint32_t limit, std::uint64_t writes, Page<ChatMessageRow> page) {
        std::lock_guard lock(mutex);
        // The entry for the same session and limit goes first, so there is at most one per pair,
        // and replacing it does not push another entry out when the list is full.
        std::erase_if(kept, [&](const Listed& l) { return l.session_id == session_id && l.limit == limit; });
        if (kept.size() >= most_kept) kept.erase(kept.begin());
        kept.push_back(Listed{std::move(session_id), limit, writes, std::move(page)});
    }
};

ChatMessageRepositoryImpl::ChatMessageRepositoryImpl(dal::AgentDbConnection db)
    : db_(std::move(db)), lists_(std::make_shared<SessionLists>()) {}

std::string duration_text(std::chrono::nanoseconds d) { return base::duration_text(d); }

// The serial form of the conversion, on one connection and one thread, which makes it usable
// inside a transaction. Messages come in row order; rows without content are left out, and
// repeated ids give one message at the place of the first.
RepoResult<std::vector<ChatMessage>> convert_rows(dal::Connection& conn, const std::vector<ChatMessageRow>& rows) {
    MessageConversion c;
    c.borrow(rows);
    if (auto planned = plan_conversion(c); !planned) return std::unexpected(std::move(planned.error()));
    fetch_and_convert_chunks(conn, c, 0, c.chunk_count, side_ids_alone, run_here);
    return c.finish();
}

// The statement has no filter on is_archived, so an archived message is found by its id too.
Task<std::optional<ChatMessage>> ChatMessageRepositoryImpl::get(std::string message_id) {
    return read<std::optional<ChatMessage>>(db_, [id = std::move(message_id)](dal::Connection& conn) {
        return first_converted(conn, {"SELECT " + message_columns() + " FROM chat_message WHERE message_id = ? LIMIT 1", {id}});
    });
}

// Like get(), but without the content row, so a message is returned here even when its content row
// does not exist.
Task<std::optional<ChatMessageRow>> ChatMessageRepositoryImpl::get_row(std::string message_id) {
    return read<std::optional<ChatMessageRow>>(db_, [id = std::move(message_id)](dal::Connection& conn)
                                                        -> RepoResult<std::optional<ChatMessageRow>> {
        auto rows = select_messages(conn, {"SELECT " + message_columns() + " FROM chat_message WHERE message_id = ? LIMIT 1", {id}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) return std::optional<ChatMessageRow>{};
        return std::optional<ChatMessageRow>(std::move(rows->front()));
    });
}

Task<std::vector<ChatMessage>> ChatMessageRepositoryImpl::get_multi_by_message_ids(std::vector<std::string> ids) {
    using Read = std::pair<std::vector<ChatMessageRow>, bool>;
    // The messages come in the order the slices return them, not in the order of `ids`, and
    // unknown ids are simply absent. Should two slices return the same row, the conversion folds
    // both into one message. The bool only fills the place of the extra value that
    // read_and_convert hands back.
    std::function<RepoResult<Read>(dal::Connection&)> read_rows = [ids = std::move(ids)](dal::Connection& conn) -> RepoResult<Read> {
        std::vector<ChatMessageRow> rows;
        dal_model::RowReader<ChatMessageRow> reader;
        auto done = common::query_in_slices(conn, "SELECT " + message_columns() + " FROM chat_message WHERE message_id IN ",
                                            "", {}, ids, [&](const dal::Row& row) -> RepoResult<void> {
                                                auto r = reader(row);
                                                if (!r) return std::unexpected(database_error(r.error()));
                                                rows.push_back(std::move(*r));
                                                return {};
                                            });
        if (!done) return std::unexpected(std::move(done.error()));
        return Read(std::move(rows), true);
    };
    auto read = co_await read_and_convert<bool>(db_, std::move(read_rows));
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->first);
}

Task<Page<ChatMessageRow>> ChatMessageRepositoryImpl::get_list_by_session_id(std::string session_id, std::uint32_t limit,
                                                                             std::optional<std::string> cursor) {
    // Only requests without a cursor use the kept pages, so what is kept is the newest page of a
    // session.
    if (!cursor)
        if (auto kept = lists_->find(session_id, limit)) co_return std::move(*kept);
    // Must be read before the query starts. If the count is 7 here and a write ends during the
    // read, the count is higher afterwards; the page is kept under 7 and the next find() discards
    // it. Read after the query, the count would make an old page look current.
    const std::uint64_t writes = message_writes.load(std::memory_order_acquire);
    std::function<RepoResult<Page<ChatMessageRow>>(dal::Connection&)> job = [=](dal::Connection& conn) {
        return page_rows(conn, session_id, limit, cursor);
    };
    auto reading = read<Page<ChatMessageRow>>(db_, std::move(job));
    auto page = co_await std::move(reading);
    // A failed read is not kept. The session id can be moved now because the job captured its own
    // copy.
    if (page && !cursor) lists_->keep(std::move(session_id), limit, writes, *page);
    co_return page;
}

Task<Page<std::string>> ChatMessageRepositoryImpl::get_message_ids_by_session_id(std::string session_id,
                                                                                 std::uint32_t limit,
                                                                                 std::optional<std::string> cursor) {
    return read<Page<std::string>>(db_, [=](dal::Connection& conn) -> RepoResult<Page<std::string>> {
        // Reads the same full rows as the list of messages and keeps just their ids, so that
        // limit, order and cursor agree with the other paged reads.
        auto page = page_rows(conn, session_id, limit, cursor);
        if (!page) return std::unexpected(std::move(page.error()));
        Page<std::string> out{{}, std::move(page->next_cursor)};
        out.items.reserve(page->items.size());
        for (auto& r : page->items) out.items.push_back(std::move(r.message_id));
        return out;
    });
}

Task<Page<ChatMessage>> ChatMessageRepositoryImpl::get_multi_by_session_id(std::string session_id, std::uint32_t limit,
                                                                           std::optional<std::string> cursor) {
    using Read = std::pair<std::vector<ChatMessageRow>, std::string>;
    // The cursor travels as the extra value beside the rows. It comes from the rows as read, so
    // messages dropped for want of content do not shift the next page; such a page is only shorter
    // than its limit.
    std::function<RepoResult<Read>(dal::Connection&)> read_rows = [=](dal::Connection& conn) -> RepoResult<Read> {
        auto page = page_rows(conn, session_id, limit, cursor);
        if (!page) return std::unexpected(std::move(page.error()));
        return Read(std::move(page->items), std::move(page->next_cursor));
    };
    auto read = co_await read_and_convert<std::string>(db_, std::move(read_rows));
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return Page<ChatMessage>{std::move(read->first), std::move(read->second)};
}

// Same page and cursor as get_multi_by_session_id, but read and converted one after the other on
// `tx`, so it includes changes that are not committed yet.
RepoResult<Page<ChatMessage>> ChatMessageRepositoryImpl::get_multi_by_session_id_in_transaction(
    dal::Connection& tx, const std::string& session_id, std::uint32_t limit, const std::optional<std::string>& cursor) {
    auto page = page_rows(tx, session_id, limit, cursor);
    if (!page) return std::unexpected(std::move(page.error()));
    auto converted = convert_rows(tx, page->items);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return Page<ChatMessage>{std::move(*converted), std::move(page->next_cursor)};
}

RepoResult<std::vector<std::string>> ChatMessageRepositoryImpl::get_page_answer_ids_in_transaction(
    dal::Connection& tx, const std::string& session_id, std::uint32_t limit, const std::optional<std::string>& cursor) {
    // Roles are filtered in the callback and not in the SQL, so that the limit counts the same
    // messages as the other paged reads. With questions and answers alternating, a limit of 4
    // gives 2 ids.
    auto st = page_statement("message_id, message_role", session_id, limit, cursor);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<std::string> ids;
    auto done = dal::query_each_view(tx, *st, [&](const dal::RowView& row) {
        const auto id = row.column(0), role = row.column(1);
        // A row whose id or role is not stored as text is passed over, and a role that does not
        // parse is treated alike below; neither fails the page.
        if (id.type() != dal::RowView::Type::text || role.type() != dal::RowView::Type::text) return true;
        if (auto read = chat::parse_chat_message_role(role.text()); read && *read == ChatMessageRole::assistant)
            ids.emplace_back(id.text());
        return true;
    });
    if (!done) return std::unexpected(database_error(done.error()));
    std::reverse(ids.begin(), ids.end());
    return ids;
}

Task<std::optional<ChatMessage>> ChatMessageRepositoryImpl::get_first_user_message_by_session_id(std::string session_id) {
    // The job captures `this`, so the repository has to live until the returned task has finished.
    return read<std::optional<ChatMessage>>(db_, [this, id = std::move(session_id)](dal::Connection& conn) {
        return get_first_user_message_by_session_id_in_transaction(conn, id);
    });
}

RepoResult<std::optional<ChatMessage>> ChatMessageRepositoryImpl::get_first_user_message_by_session_id_in_transaction(
    dal::Connection& tx, const std::string& session_id) {
    return first_converted(tx, {"SELECT " + message_columns() +
                                    " FROM chat_message WHERE session_id = ? AND message_role = 'user' AND "
                                    "is_archived = 0 LIMIT 1",
                                {session_id}});
}

// The filter is on 'assistant', so these are the ids of the session's unarchived answers, in no
// set order.
Task<std::vector<std::string>> ChatMessageRepositoryImpl::get_all_user_msg_id_by_sid(std::string session_id) {
    return read<std::vector<std::string>>(db_, [id = std::move(session_id)](dal::Connection& conn) -> RepoResult<std::vector<std::string>> {
        auto rows = common::query(conn, {"SELECT message_id FROM chat_message WHERE session_id = ? AND message_role = "
                                         "'assistant' AND is_archived = 0",
                                         {id}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<std::string> out;
        for (const auto& r : *rows) out.push_back(r.get_text("message_id").value_or(""));
        return out;
    });
}

// Takes the oldest by row id among the user messages that are unarchived and still revertible;
// set_not_revertible_by_session_ids removes messages from this choice.
Task<std::optional<ChatMessage>> ChatMessageRepositoryImpl::get_first_revertible_user_message_by_session_id(
    std::string session_id) {
    return read<std::optional<ChatMessage>>(db_, [id = std::move(session_id)](dal::Connection& conn) {
        return first_converted(conn, {"SELECT " + message_columns() +
                                          " FROM chat_message WHERE session_id = ? AND message_role = 'user' AND "
                                          "is_archived = 0 AND revertible = 1 ORDER BY id ASC LIMIT 1",
                                      {id}});
    });
}

// Stores the message with the index it already carries, which is 0 for one fresh from
// ChatMessage::make; create_with_auto_index is the one that assigns a number.
Task<void> ChatMessageRepositoryImpl::create(ChatMessage message) {
    return write<void>(db_, [m = std::move(message)](dal::Connection& conn) { return insert_messages(conn, {m}); });
}

Task<ChatMessage> ChatMessageRepositoryImpl::create_with_auto_index(ChatMessage message) {
    // Finding the highest index and inserting happen in one write transaction, so that another
    // writer cannot take the same number in between. Archived messages are included in the search,
    // which keeps their numbers from being given out again.
    return write<ChatMessage>(db_, [m = std::move(message)](dal::Connection& conn) mutable -> RepoResult<ChatMessage> {
        auto top = common::query(conn, {"SELECT message_index FROM chat_message WHERE session_id = ? ORDER BY "
                                        "message_index DESC LIMIT 1",
                                        {m.session_id}});
        if (!top) return std::unexpected(std::move(top.error()));
        // The first message of a session gets 1; after a highest index of 7 the new one gets 8.
        // The message returned to the caller carries the new number.
        m.message_index = top->empty() ? 1 : static_cast<std::uint32_t>(top->front().get_int("message_index").value_or(0) + 1);
        if (auto ok = insert_messages(conn, {m}); !ok) return std::unexpected(std::move(ok.error()));
        return m;
    });
}

Task<void> ChatMessageRepositoryImpl::delete_message(std::string message_id) {
    return write<void>(db_, [id = std::move(message_id)](dal::Connection& conn) { return delete_messages(conn, {id}); });
}

Task<void> ChatMessageRepositoryImpl::delete_by_message_ids(std::vector<std::string> message_ids) {
    return write<void>(db_, [ids = std::move(message_ids)](dal::Connection& conn) { return delete_messages(conn, ids); });
}

Task<ChatMessage> ChatMessageRepositoryImpl::convert_chat_message_model(ChatMessageRow row) {
    return read<ChatMessage>(db_, [row = std::move(row)](dal::Connection& conn) -> RepoResult<ChatMessage> {
        std::string_view table = side_table(row.message_type);
        auto rows = common::query(conn, {"SELECT * FROM " + dal_model::quoted(table) + " WHERE message_id = ? LIMIT 1",
                                         {row.message_id}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        // Here a content row that does not exist is a not-found error, unlike in the list
        // conversions, where the message is silently left out.
        if (rows->empty()) return std::unexpected(common::not_found_error(std::string(table), row.message_id));
        const dal::Row& side = rows->front();
        if (table == ChatMessageGeneralRow::table) {
            auto s = dal_model::from_row<ChatMessageGeneralRow>(side);
            if (!s) return std::unexpected(database_error(s.error()));
            return try_from_general_models(row, *s);
        }
        if (table == ChatMessageTaskRow::table) {
            auto s = dal_model::from_row<ChatMessageTaskRow>(side);
            if (!s) return std::unexpected(database_error(s.error()));
            // The pieces have to be joined before the conversion, which parses the content as one
            // JSON text.
            if (auto joined = join_task_pieces(conn, *s); !joined) return std::unexpected(std::move(joined.error()));
            return try_from_task_models(row, *s);
        }
        auto s = dal_model::from_row<ChatMessageChatRow>(side);
        if (!s) return std::unexpected(database_error(s.error()));
        return try_from_chat_models(row, *s);
    });
}

Task<std::vector<ChatMessage>> ChatMessageRepositoryImpl::fast_convert_chat_message_models(std::vector<ChatMessageRow> rows) {
    using Read = std::pair<std::vector<ChatMessageRow>, bool>;
    // The rows are already there, so the reading step only hands them over. It still runs as a job
    // with a connection, which lets a short list fetch its content in that same job. The rows are
    // moved out, so the function can deliver them only once.
    std::function<RepoResult<Read>(dal::Connection&)> given = [rows = std::move(rows)](dal::Connection&) mutable {
        return RepoResult<Read>(Read(std::move(rows), true));
    };
    auto converted = co_await read_and_convert<bool>(db_, std::move(given));
    if (!converted) co_return std::unexpected(std::move(converted.error()));
    co_return std::move(converted->first);
}

// Content writes change the content tables alone, which no kept list holds: the lists stay.
Task<void> ChatMessageRepositoryImpl::update_content(std::string message_id, ChatMessageContent content) {
    std::function<RepoResult<void>(dal::Connection&)> job = [id = std::move(message_id),
                                                             c = std::move(content)](dal::Connection& conn) {
        return write_content(conn, id, c);
    };
    // The update runs in a write transaction of its own but not through write(), so the write
    // count stays as it is.
    return common::in_write_transaction<void>(db_, std::move(job));
}

RepoResult<void> ChatMessageRepositoryImpl::update_content_in_transaction(dal::Connection& tx, const std::string& message_id,
                                                                          const ChatMessageContent& content) {
    return write_content(tx, message_id, content);
}

Task<void> ChatMessageRepositoryImpl::update_task_summary(std::string message_id, std::string summary) {
    // The summary is in the task table, which the kept pages do not cover, so this goes straight
    // to the database without counting a write. One statement needs no transaction around it.
    dal::Statement statement{"UPDATE chat_message_task SET summary = ? WHERE message_id = ?",
                             {std::move(summary), std::move(message_id)}};
    auto done = co_await db_.execute_statement(std::move(statement));
    if (!done) co_return std::unexpected(database_error(done.error()));
    co_return RepoResult<void>{};
}

Task<void> ChatMessageRepositoryImpl::archive_messages_from_index(std::string session_id, std::uint32_t message_index) {
    // The given index is included: archiving from 5 in a session with 1 to 7 archives 5, 6 and 7.
    // The rows and their content stay in the tables, and the paged reads skip them from then on.
    // The change affects kept pages, hence write_statement.
    return write_statement(db_, {"UPDATE chat_message SET is_archived = 1 WHERE session_id = ? AND message_index >= ?",
                                 {std::move(session_id), std::int64_t{message_index}}});
}

Task<std::vector<std::string>> ChatMessageRepositoryImpl::get_message_ids_gte_message_index(std::string session_id,
                                                                                            std::uint32_t message_index) {
    // Archived messages are included, as there is no filter for them, and the ids come in no set
    // order.
    dal::Statement statement{"SELECT message_id FROM chat_message WHERE session_id = ? AND message_index >= ?",
                                         {std::move(session_id), std::int64_t{message_index}}};
    auto rows = co_await db_.query_rows(std::move(statement));
    if (!rows) co_return std::unexpected(database_error(rows.error()));
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.get_text("message_id").value_or(""));
    co_return out;
}

Task<void> ChatMessageRepositoryImpl::set_not_revertible_by_session_ids(std::string, std::string,
                                                                        std::vector<std::string> session_ids,
                                                                        std::vector<std::string> excluded_session_ids) {
    // The first two arguments are unused. Exclusion wins: sessions a, b, c without b update a and
    // c. The flag is part of the message rows, so this goes through write() and makes the kept
    // pages out of date.
    return write<void>(db_, [in = std::move(session_ids), out = std::move(excluded_session_ids)](dal::Connection& conn) -> RepoResult<void> {
        std::vector<std::string> chosen;
        for (const auto& s : in)
            if (std::find(out.begin(), out.end(), s) == out.end()) chosen.push_back(s);
        auto done = common::execute_in_slices(conn, "UPDATE chat_message SET revertible = 0 WHERE session_id IN ", "",
                                              {}, chosen);
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    });
}

Task<std::vector<std::pair<std::string, std::int64_t>>>
ChatMessageRepositoryImpl::get_all_user_messages_without_content_by_session_id(std::string session_id,
                                                                                std::uint64_t limit) {
    // The limit is cut to the largest signed 64-bit value, because a larger one would turn
    // negative in the cast and SQLite reads a negative LIMIT as no limit. Unlike in the paged
    // reads, 0 gives no rows here. The newest message comes first.
    dal::Statement statement{"SELECT message_id, created_at FROM chat_message WHERE session_id = ? AND "
                                         "message_role = 'user' AND is_archived = 0 ORDER BY message_index DESC LIMIT ?",
                                         {std::move(session_id), static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                     limit, std::numeric_limits<std::int64_t>::max()))}};
    auto rows = co_await db_.query_rows(std::move(statement));
    if (!rows) co_return std::unexpected(database_error(rows.error()));
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& r : *rows) out.emplace_back(r.get_text("message_id").value_or(""), r.get_int("created_at").value_or(0));
    co_return out;
}

Task<std::optional<ChatMessage>> ChatMessageRepositoryImpl::get_latest_assistant_message_by_session_id(std::string session_id) {
    return read<std::optional<ChatMessage>>(db_, [this, id = std::move(session_id)](dal::Connection& conn) {
        return get_latest_assistant_message_by_session_id_in_transaction(conn, id);
    });
}

RepoResult<std::optional<ChatMessage>>
ChatMessageRepositoryImpl::get_latest_assistant_message_by_session_id_in_transaction(dal::Connection& tx,
                                                                                     const std::string& session_id) {
    // The latest answer is chosen by created_at and not by message_index, and archived answers are
    // not considered.
    return first_converted(tx, {"SELECT " + message_columns() +
                                    " FROM chat_message WHERE session_id = ? AND message_role = 'assistant' AND "
                                    "is_archived = 0 ORDER BY created_at DESC LIMIT 1",
                                {session_id}});
}

namespace {

// Shared by both counting methods, so that they cannot come to count different things.
dal::Statement user_message_count_statement(std::string session_id) {
    return {"SELECT COUNT(*) AS n FROM chat_message WHERE session_id = ? AND message_role = 'user' AND is_archived = 0",
            {std::move(session_id)}};
}

// No row, or a value that does not read as an integer, counts as 0.
std::uint64_t count_of(const std::optional<dal::Row>& row) {
    return static_cast<std::uint64_t>(row ? row->get_int("n").value_or(0) : 0);
}

}  // namespace

Task<std::uint64_t> ChatMessageRepositoryImpl::get_non_archived_user_messages_count_by_session_id(std::string session_id) {
    auto row = co_await db_.query_first_row(user_message_count_statement(std::move(session_id)));
    if (!row) co_return std::unexpected(database_error(row.error()));
    co_return count_of(*row);
}

RepoResult<std::uint64_t> ChatMessageRepositoryImpl::get_non_archived_user_messages_count_by_session_id_in_transaction(
    dal::Connection& tx, const std::string& session_id) {
    // The statement is run directly on the connection, so it is timed and recorded by hand here.
    // Recording comes before the error check, so a failed statement is recorded too.
    const auto start = std::chrono::steady_clock::now();
    const dal::Statement statement = user_message_count_statement(session_id);
    auto row = tx.query_first(statement);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    dal::record_sql_statement(statement, took.count());
    if (!row) return std::unexpected(database_error(row.error()));
    return count_of(*row);
}

Task<void> ChatMessageRepositoryImpl::batch_create(std::vector<ChatMessage> messages) {
    // Returning early avoids an empty transaction and leaves the write count alone, so the kept
    // pages remain in use.
    if (messages.empty()) co_return RepoResult<void>{};
    std::function<RepoResult<void>(dal::Connection&)> job = [m = std::move(messages)](dal::Connection& conn) {
        return insert_messages(conn, m);
    };
    auto done = co_await write<void>(db_, std::move(job));
    co_return done;
}

RepoResult<void> ChatMessageRepositoryImpl::batch_create_in_transaction(dal::Connection& tx,
                                                                        const std::vector<ChatMessage>& messages) {
    // The write is counted before the rows go in. Commit and rollback belong to the owner of `tx`.
    note_message_writes();
    return insert_messages(tx, messages);
}

}  // namespace corvo::chat_message
