#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "infrastructure/util/object_id.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>

namespace corvo::history_v2 {

namespace {

namespace dal_model = dal::model;
using dal::Row;
using dal::SqlValue;
using dal::Statement;

// Counted for the whole process: every repository over the file writes the same records.
std::atomic<std::uint64_t>& history_writes() {
    static std::atomic<std::uint64_t> writes{0};
    return writes;
}
// The count before this write.
std::uint64_t note_history_write() { return history_writes().fetch_add(1, std::memory_order_acq_rel); }

constexpr std::string_view table = "history_v2";

const std::string& select_head() {
    static const std::string head = "SELECT " + dal_model::select_list(dal_model::columns<HistoryV2Row>()) + " FROM history_v2";
    return head;
}

// The insert columns in the order the upsert names them.
constexpr std::string_view insert_columns[] = {
    "history_v2_id",        "session_id", "message_id", "messages",   "token_usage",    "summary",
    "accumulated_summary",  "compress_token_usage",     "summarized_above",             "micro_compacted",
    "micro_compact_strategy", "created_at", "updated_at", "agent_type", "content_source", "agent_run_id"};

// Taken from the row to be inserted on a conflict. `deleted_at` is not among them: a record saved
// again after its message was deleted stays deleted.
constexpr std::string_view upsert_columns[] = {
    "session_id",       "message_id",      "messages",   "token_usage", "summary",        "accumulated_summary",
    "compress_token_usage", "summarized_above", "micro_compacted", "updated_at", "agent_type", "content_source",
    "agent_run_id"};

// The messages hold the whole turn: moved in after the list is made (a list's values are copied).
std::vector<SqlValue> insert_values(HistoryV2Row row) {
    std::vector<SqlValue> values{row.history_v2_id,
                                 row.session_id,
                                 row.message_id,
                                 std::monostate{},
                                 static_cast<std::int64_t>(row.token_usage),
                                 dal_model::to_sql(row.summary),
                                 dal_model::to_sql(row.accumulated_summary),
                                 dal_model::to_sql(row.compress_token_usage),
                                 dal_model::to_sql(row.summarized_above),
                                 dal_model::to_sql(row.micro_compacted),
                                 dal_model::to_sql(row.micro_compact_strategy),
                                 row.created_at,
                                 row.updated_at,
                                 row.agent_type,
                                 row.content_source,
                                 row.agent_run_id};
    values[3] = std::move(row.messages);
    return values;
}

Statement insert_statement(HistoryV2Row row, bool upsert) {
    std::string names;
    for (auto c : insert_columns) names += (names.empty() ? "" : ", ") + dal_model::quoted(c);
    std::string sql = "INSERT INTO history_v2 (" + names + ") VALUES (" + common::marks(std::size(insert_columns)) + ")";
    if (upsert) {
        sql += " ON CONFLICT(history_v2_id) DO UPDATE SET ";
        bool first = true;
        for (auto c : upsert_columns) {
            if (!first) sql += ", ";
            first = false;
            sql += dal_model::quoted(c) + " = excluded." + dal_model::quoted(c);
        }
    }
    return {std::move(sql), insert_values(std::move(row))};
}

std::vector<SqlValue> as_values(const std::vector<std::string>& ids) {
    return std::vector<SqlValue>(ids.begin(), ids.end());
}

// "message_id IN (?, ...) AND deleted_at = 0[ AND session_id = ?]" with its values.
std::string live_messages_filter(const std::vector<std::string>& message_ids, const std::optional<std::string>& session,
                                 std::vector<SqlValue>& params) {
    std::string where = " WHERE message_id IN (" + common::marks(message_ids.size()) + ") AND deleted_at = 0";
    params = as_values(message_ids);
    if (session) {
        where += " AND session_id = ?";
        params.emplace_back(*session);
    }
    return where;
}

// Rows whose stored messages come to more than these are not kept, and not converted on the
// caller's thread. A run reads its session's history several times a step, so while one holds the
// kept rows their bound is a long session's; between runs it is a short one's. A read with a row
// longer than the last is not kept: such a row is decoded on each read, never held a second time.
constexpr std::size_t most_held_message_bytes = std::size_t{64} << 20;
constexpr std::size_t most_kept_message_bytes = std::size_t{4} << 20;
constexpr std::size_t most_kept_row_bytes = std::size_t{8} << 20;
constexpr std::size_t most_inline_message_bytes = std::size_t{256} << 10;

// A kept row: its columns, with its message set as decoded once it has been (the row's text then
// let go), so that a read served from the kept rows copies the set rather than decoding it again.
struct KeptRow {
    HistoryV2Row row;
    std::shared_ptr<const HistoryV2Messages> messages;
    std::size_t bytes = 0;  // of the stored messages text
    std::uint64_t stamp = 0;  // new with each text the row is kept with
};

std::size_t message_bytes(const std::vector<KeptRow>& rows) {
    std::size_t bytes = 0;
    for (const auto& kept : rows) bytes += kept.bytes;
    return bytes;
}

// Copies of the rows a read returns, up to the bound of kept rows: none once they pass it.
struct RowCopies {
    std::size_t most_bytes = most_kept_message_bytes;
    std::vector<KeptRow> rows;
    std::size_t bytes = 0;
    bool too_long = false;
    // With `with_text` false, the row's set is given to `decoded` next and its text is not copied.
    void add(HistoryV2Row& row, bool with_text) {
        if (too_long) return;
        bytes += row.messages.size();
        if (bytes > most_bytes || row.messages.size() > most_kept_row_bytes) {
            too_long = true;
            rows = {};
            return;
        }
        const std::size_t size = row.messages.size();
        if (with_text) {
            rows.push_back(KeptRow{row, nullptr, size});
            return;
        }
        std::string text = std::exchange(row.messages, std::string());
        rows.push_back(KeptRow{row, nullptr, size});
        row.messages = std::move(text);
    }
    void decoded(const HistoryV2Messages& messages) {
        if (too_long || rows.empty()) return;
        rows.back().messages = std::make_shared<const HistoryV2Messages>(messages);
    }
};

// One stored row as a record: with `texts`, the raw messages are left unread and their text kept
// there; with `decoded`, the message sets decoded before are taken from there.
HistoryV2Entity record_of(HistoryV2Row&& stored, std::vector<std::string>* texts, DecodedMessagesCache* decoded) {
    if (texts) return from_row_deferred(std::move(stored), texts->emplace_back(), decoded);
    if (decoded) return from_row_decoded(std::move(stored), *decoded);
    return from_row(std::move(stored));
}

// The rows' text is taken, not copied; `reverse` turns newest-first rows into oldest-first records.
// `texts` and `decoded` as for `record_of`; with `copies`, the stored rows are copied there too.
dal::SqlResult<std::vector<HistoryV2Entity>> records_of(std::vector<Row>&& rows, bool reverse,
                                                        std::vector<std::string>* texts = nullptr,
                                                        DecodedMessagesCache* decoded = nullptr,
                                                        RowCopies* copies = nullptr) {
    std::vector<HistoryV2Entity> out;
    out.reserve(rows.size());
    if (texts) texts->reserve(texts->size() + rows.size());
    dal_model::RowReader<HistoryV2Row> reader;
    auto add = [&](Row& row) -> std::optional<dal::SqlError> {
        auto stored = reader(std::move(row));
        if (!stored) return std::move(stored.error());
        if (copies) copies->add(*stored, texts != nullptr);
        out.push_back(record_of(std::move(*stored), texts, decoded));
        if (copies && !texts) copies->decoded(out.back().messages);
        return std::nullopt;
    };
    if (reverse) {
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            if (auto e = add(*it)) return std::unexpected(std::move(*e));
    } else {
        for (Row& row : rows)
            if (auto e = add(row)) return std::unexpected(std::move(*e));
    }
    return out;
}

// A read of many rows is split by id into ranges of at least this many ids, read by up to this
// many readers at once.
constexpr std::int64_t ids_per_range_reader = 1000;
constexpr std::int64_t most_range_readers = 8;

// One query on `conn`, its rows converted there (oldest first when `reverse`); with `copies`, the
// stored rows are copied there as well.
common::RepoResult<DeferredHistoryRecords> read_records(dal::Connection& conn, const Statement& statement,
                                                        bool reverse, bool defer, DecodedMessagesCache* decoded,
                                                        RowCopies* copies = nullptr) {
    auto rows = common::query(conn, statement);
    if (!rows) return std::unexpected(std::move(rows.error()));
    DeferredHistoryRecords out;
    auto records = records_of(std::move(*rows), reverse, defer ? &out.messages_texts : nullptr, decoded, copies);
    if (!records) return std::unexpected(common::database_error(records.error()));
    out.records = std::move(*records);
    return out;
}

// The ids a read without a limit covers, and how many readers share them.
struct IdRange {
    std::int64_t lo = 0, hi = 0;
    std::int64_t span() const { return hi - lo + 1; }
    std::int64_t readers() const { return std::clamp<std::int64_t>(span() / ids_per_range_reader, 1, most_range_readers); }
    std::int64_t step() const { return (span() + readers() - 1) / readers(); }
};

// The MIN(id), MAX(id) row of a bounds query; none when no row matched.
std::optional<IdRange> id_range_of(const std::vector<Row>& rows) {
    if (rows.empty()) return std::nullopt;
    const std::int64_t* lowest = std::get_if<std::int64_t>(&rows.front().values.at(0));
    const std::int64_t* highest = std::get_if<std::int64_t>(&rows.front().values.at(1));
    if (!lowest || !highest) return std::nullopt;
    return IdRange{*lowest, *highest};
}

// A bounds query with, when one reader covers its range, that reader's records.
struct BoundedRead {
    std::optional<IdRange> range;
    std::optional<DeferredHistoryRecords> records;
};

bool sub_agent_calls(const std::vector<HistoryV2Entity>& records) {
    return std::any_of(records.begin(), records.end(),
                       [](const HistoryV2Entity& r) { return r.content_source == "run_agent"; });
}

std::vector<std::string> sorted_unique(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// A kept row as a record, its set copied when it was kept decoded; `texts` and `decoded` as for
// `record_of`.
HistoryV2Entity record_of_kept(KeptRow&& kept, std::vector<std::string>* texts, DecodedMessagesCache* decoded) {
    if (!kept.messages) return record_of(std::move(kept.row), texts, decoded);
    kept.row.messages = "{}";
    HistoryV2Entity r = from_row(std::move(kept.row));
    r.messages = *kept.messages;
    if (texts) texts->emplace_back();
    return r;
}

// Whether an update that sets these columns may move a row into or out of a read's filter.
bool moves_rows(const dal_model::Changes<HistoryV2Row>& changes) {
    for (std::string_view column : {"id", "history_v2_id", "message_id", "session_id", "deleted_at"})
        if (changes.is_set(column)) return true;
    return false;
}

// The columns of a record that the read scopes without root runs look at, and its keys: what the
// choice of the newest record to update needs, its messages left unread.
struct ScopedRecordKeys {
    std::string history_v2_id;
    std::string session_id;
    std::string message_id;
    std::string agent_type;
    std::string content_source;
    std::string agent_run_id;
};
BOOST_DESCRIBE_STRUCT(ScopedRecordKeys, (),
                      (history_v2_id, session_id, message_id, agent_type, content_source, agent_run_id))

const std::string& select_scoped_keys_head() {
    static const std::string head =
        "SELECT " + dal_model::select_list(dal_model::columns<ScopedRecordKeys>()) + " FROM history_v2";
    return head;
}

// A record holding those columns alone, converted as `from_row` converts them.
HistoryV2Entity keys_record(ScopedRecordKeys&& keys) {
    HistoryV2Entity r;
    r.history_v2_id = std::move(keys.history_v2_id);
    r.session_id = std::move(keys.session_id);
    r.message_id = std::move(keys.message_id);
    r.agent_type = agent_v3::agent_type_from_str(keys.agent_type);
    r.content_source = std::move(keys.content_source);
    if (!keys.agent_run_id.empty()) r.agent_run_id = std::move(keys.agent_run_id);
    return r;
}

// The update `set_compact_token_usage` makes, by `history_v2_id`.
constexpr std::string_view set_compact_token_usage_sql =
    R"(UPDATE "history_v2" SET "compress_token_usage" = ? WHERE "history_v2_id" = ?)";

}  // namespace

// One read's rows, oldest first, for the message ids and session it filtered on; valid while the
// write count is `writes`. A create counted right after it (and nothing else counted) moves
// `writes` on, adding the row it stored when the read's filter takes it: the row has the newest
// id, so it is the last a new read would return.
class HistoryV2RepositoryImpl::KeptLiveRows {
public:
    // A copy of the kept rows of that read, when nothing was written since but what they hold.
    std::optional<std::vector<KeptRow>> find(const std::vector<std::string>& sorted_ids,
                                                  const std::optional<std::string>& session) const {
        std::lock_guard lock(mutex_);
        if (!kept_ || kept_->writes != history_writes().load(std::memory_order_acquire) ||
            kept_->session_id != session || kept_->message_ids != sorted_ids)
            return std::nullopt;
        return kept_->rows;
    }

    void keep(std::vector<std::string> sorted_ids, std::optional<std::string> session, std::uint64_t writes,
              RowCopies rows) {
        std::lock_guard lock(mutex_);
        ++generation_;
        if (rows.too_long || rows.bytes > bound()) {
            kept_.reset();
            return;
        }
        for (KeptRow& row : rows.rows) row.stamp = ++stamps_;
        kept_ = Kept{std::move(sorted_ids), std::move(session), writes, std::move(rows.rows), rows.bytes};
    }

    // The set a read decoded from the kept row at `index` of its copy, kept in its place while the
    // row still has that text (`stamp`, unique to it): the reads after it copy the set. Rows are
    // only added after the others, so the row is at that index unless the rows were kept anew.
    void decoded(std::size_t index, std::uint64_t stamp, std::shared_ptr<const HistoryV2Messages> set) {
        std::string text;  // let go after the lock
        std::lock_guard lock(mutex_);
        if (!kept_ || index >= kept_->rows.size()) return;
        KeptRow& row = kept_->rows[index];
        if (row.stamp != stamp || row.messages) return;
        row.messages = std::move(set);
        text.swap(row.row.messages);
    }

    // Before a create: the rows it is checked against, and whether the read's filter takes `row`.
    struct Check {
        std::uint64_t generation = 0;
        bool takes = false;
        bool too_long = false;  // taken, the kept rows would grow past their bound
    };
    Check check(const HistoryV2Row& row) const {
        std::lock_guard lock(mutex_);
        Check out{generation_, false, false};
        if (kept_) {
            out.too_long =
                kept_->bytes + row.messages.size() > bound() || row.messages.size() > most_kept_row_bytes;
            out.takes = std::binary_search(kept_->message_ids.begin(), kept_->message_ids.end(), row.message_id) &&
                        (!kept_->session_id || *kept_->session_id == row.session_id);
        }
        return out;
    }

    // After that create, counted from `started` to `ended`; `stored` is the row as a read returns it
    // when the check took it, and nothing when the insert failed.
    void created(const Check& checked, std::uint64_t started, std::uint64_t ended, bool inserted,
                 std::optional<HistoryV2Row> stored) {
        std::lock_guard lock(mutex_);
        if (!kept_) return;
        const bool newest = !stored || kept_->rows.empty() || stored->id > kept_->rows.back().row.id;
        if (!inserted || checked.generation != generation_ || kept_->writes != started || ended != started + 1 ||
            (checked.takes && (checked.too_long || !stored)) || !newest) {
            kept_.reset();
            return;
        }
        if (stored) {
            const std::size_t size = stored->messages.size();
            kept_->bytes += size;
            kept_->rows.push_back(KeptRow{std::move(*stored), nullptr, size, ++stamps_});
        }
        kept_->writes = ended + 1;
    }

    std::uint64_t generation() const {
        std::lock_guard lock(mutex_);
        return generation_;
    }

    // After an update counted from `started` to `ended` (the kept rows' generation taken before it)
    // of the stored row `updated`, now as `change` makes it; nothing updated when it is none.
    void updated(std::uint64_t generation, std::uint64_t started, std::uint64_t ended, const HistoryV2Row* updated,
                 const std::function<void(HistoryV2Row&)>& change) {
        std::lock_guard lock(mutex_);
        if (!kept_) return;
        if (generation != generation_ || kept_->writes != started || ended != started + 1) {
            kept_.reset();
            return;
        }
        if (updated) {
            auto row = std::find_if(kept_->rows.begin(), kept_->rows.end(), [&](const KeptRow& r) {
                return r.row.history_v2_id == updated->history_v2_id;
            });
            if (row != kept_->rows.end()) {
                change(row->row);
            } else if (std::binary_search(kept_->message_ids.begin(), kept_->message_ids.end(), updated->message_id) &&
                       (!kept_->session_id || *kept_->session_id == updated->session_id)) {
                kept_.reset();
                return;
            }
        }
        kept_->writes = ended + 1;
    }

    // After an update of the row `history_v2_id` counted from `started` to `ended` that set the
    // columns of `changes` (`ran` false: it failed, and what it changed is not known).
    void changed(std::uint64_t generation, std::uint64_t started, std::uint64_t ended, const std::string& history_v2_id,
                 const dal_model::Changes<HistoryV2Row>& changes, bool ran) {
        std::lock_guard lock(mutex_);
        if (!kept_) return;
        if (!ran || generation != generation_ || kept_->writes != started || ended != started + 1 || moves_rows(changes)) {
            kept_.reset();
            return;
        }
        // A row outside the kept ones stays outside: the columns the filter reads are unchanged.
        auto row = std::find_if(kept_->rows.begin(), kept_->rows.end(),
                                [&](const KeptRow& r) { return r.row.history_v2_id == history_v2_id; });
        if (row != kept_->rows.end()) {
            changes.apply_to(row->row);
            if (changes.is_set("messages")) {
                row->messages.reset();
                row->stamp = ++stamps_;
                kept_->bytes = kept_->bytes - row->bytes + row->row.messages.size();
                row->bytes = row->row.messages.size();
                if (kept_->bytes > bound() || row->bytes > most_kept_row_bytes) {
                    kept_.reset();
                    return;
                }
            }
        }
        kept_->writes = ended + 1;
    }

    // The bound of the kept rows now, and of copies for them that a read starts.
    std::size_t most_bytes() const {
        std::lock_guard lock(mutex_);
        return bound();
    }
    void hold() {
        std::lock_guard lock(mutex_);
        ++holders_;
    }
    // Rows past the bound between runs are let go with the last holder.
    void let_go() {
        std::optional<Kept> dropped;
        std::lock_guard lock(mutex_);
        if (--holders_ == 0 && kept_ && kept_->bytes > bound()) {
            ++generation_;
            dropped.swap(kept_);
        }
    }

private:
    std::size_t bound() const { return holders_ > 0 ? most_held_message_bytes : most_kept_message_bytes; }

    struct Kept {
        std::vector<std::string> message_ids;
        std::optional<std::string> session_id;
        std::uint64_t writes = 0;
        std::vector<KeptRow> rows;
        std::size_t bytes = 0;  // of their stored messages
    };
    mutable std::mutex mutex_;
    std::uint64_t generation_ = 0;
    std::uint64_t stamps_ = 0;
    std::size_t holders_ = 0;
    std::optional<Kept> kept_;
};

HistoryV2RepositoryImpl::HistoryV2RepositoryImpl(dal::AgentDbConnection db)
    : db_(std::move(db)), kept_rows_(std::make_shared<KeptLiveRows>()) {}

std::shared_ptr<void> HistoryV2RepositoryImpl::hold_kept_rows() {
    kept_rows_->hold();
    return std::shared_ptr<void>(nullptr, [rows = kept_rows_](void*) { rows->let_go(); });
}

HistoryV2Repository::Task<DeferredHistoryRecords> HistoryV2RepositoryImpl::select_live_records(
    std::vector<std::string> message_ids, std::optional<std::string> session_id,
    std::optional<std::uint64_t> limit, bool defer) {
    std::vector<SqlValue> params;
    const std::string where = live_messages_filter(message_ids, session_id, params);
    if (limit && *limit > 0) {
        params.emplace_back(static_cast<std::int64_t>(std::min<std::uint64_t>(*limit, INT64_MAX)));
        std::function<common::RepoResult<DeferredHistoryRecords>(dal::Connection&)> job =
            [statement = Statement{select_head() + where + " ORDER BY id DESC LIMIT ?", std::move(params)},
             defer, decoded = decoded_](dal::Connection& conn) {
                return read_records(conn, statement, true, defer, decoded.get());
            };
        co_return co_await common::on_read_connection<DeferredHistoryRecords>(db_, std::move(job));
    }
    // The same read as the kept one, with nothing written since but what it holds: its rows again.
    std::vector<std::string> key = sorted_unique(message_ids);
    if (auto kept = kept_rows_->find(key, session_id)) {
        const bool inline_convert = message_bytes(*kept) <= most_inline_message_bytes;
        auto convert = [rows = std::move(*kept), defer, decoded = decoded_, kept_rows = kept_rows_]() mutable {
            DeferredHistoryRecords out;
            out.records.reserve(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const bool decodes = !rows[i].messages && !defer;
                const std::uint64_t stamp = rows[i].stamp;
                out.records.push_back(record_of_kept(std::move(rows[i]), defer ? &out.messages_texts : nullptr, decoded.get()));
                if (decodes) kept_rows->decoded(i, stamp, std::make_shared<const HistoryV2Messages>(out.records.back().messages));
            }
            return out;
        };
        if (inline_convert) co_return convert();
        co_return std::move(*co_await base::run_blocking(std::move(convert)));
    }
    const std::uint64_t writes_before = history_writes().load(std::memory_order_acquire);
    // The id bounds come from an index alone; rows outside the filter only widen the ranges.
    Statement bounds = session_id ? Statement{"SELECT MIN(id), MAX(id) FROM history_v2 WHERE session_id = ?",
                                              {*session_id}}
                                  : Statement{"SELECT MIN(id), MAX(id) FROM history_v2 WHERE message_id IN (" +
                                                  common::marks(message_ids.size()) + ")",
                                              as_values(message_ids)};
    std::string sql = select_head() + where + " AND id >= ? AND id <= ? ORDER BY id ASC";
    // The bounds, and the rows as well when one reader covers them: one job on one read connection.
    RowCopies stored;
    stored.most_bytes = kept_rows_->most_bytes();
    std::function<common::RepoResult<BoundedRead>(dal::Connection&)> first =
        [&bounds, &sql, &params, &stored, defer, decoded = decoded_.get()](dal::Connection& conn) -> common::RepoResult<BoundedRead> {
        auto found = common::query(conn, bounds);
        if (!found) return std::unexpected(std::move(found.error()));
        BoundedRead out;
        out.range = id_range_of(*found);
        if (!out.range || out.range->readers() > 1) return out;
        Statement statement{sql, params};
        statement.params.emplace_back(out.range->lo);
        statement.params.emplace_back(out.range->hi);
        auto read = read_records(conn, statement, false, defer, decoded, &stored);
        if (!read) return std::unexpected(std::move(read.error()));
        out.records = std::move(*read);
        return out;
    };
    std::optional<IdRange> range;
    if (auto read = co_await common::on_read_connection<BoundedRead>(db_, std::move(first))) {
        if (read->records || !read->range) kept_rows_->keep(std::move(key), session_id, writes_before, std::move(stored));
        if (read->records) co_return std::move(*read->records);
        range = read->range;
        if (!range) co_return DeferredHistoryRecords{};
    } else {
        // A failure: the bounds are read alone, with a plain query's retries, and the ranges after them.
        auto found = co_await db_.query_first_row(std::move(bounds));
        if (!found) co_return std::unexpected(common::database_error(found.error()));
        std::vector<Row> rows;
        if (*found) rows.push_back(std::move(**found));
        range = id_range_of(rows);
        if (!range) co_return DeferredHistoryRecords{};
    }
    const std::int64_t lo = range->lo, hi = range->hi;
    const std::int64_t step = range->step();
    const auto parts = static_cast<std::size_t>((range->span() + step - 1) / step);
    common::PartJob<DeferredHistoryRecords> job =
        [sql = std::move(sql), params = std::move(params), lo, hi, step, defer,
         decoded = decoded_](dal::Connection& conn, std::size_t part) {
            const std::int64_t first = lo + static_cast<std::int64_t>(part) * step;
            Statement statement{sql, params};
            statement.params.emplace_back(first);
            statement.params.emplace_back(std::min(hi, first + step - 1));
            return read_records(conn, statement, false, defer, decoded.get());
        };
    auto read = co_await common::on_read_connections<DeferredHistoryRecords>(db_, parts, std::move(job));
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto& results = *read;
    std::size_t total = 0;
    for (const auto& part : results) total += part.records.size();
    DeferredHistoryRecords out = std::move(results.front());
    out.records.reserve(total);
    if (defer) out.messages_texts.reserve(total);
    for (std::size_t i = 1; i < results.size(); ++i) {
        auto& part = results[i];
        std::move(part.records.begin(), part.records.end(), std::back_inserter(out.records));
        std::move(part.messages_texts.begin(), part.messages_texts.end(), std::back_inserter(out.messages_texts));
    }
    co_return out;
}

HistoryV2Repository::Task<std::vector<HistoryV2Entity>> HistoryV2RepositoryImpl::select_records(Statement statement,
                                                                                                bool reverse) {
    auto rows = co_await db_.query_rows(std::move(statement));
    if (!rows) co_return std::unexpected(common::database_error(rows.error()));
    auto work = [rows = std::move(*rows), reverse, decoded = decoded_]() mutable {
        return records_of(std::move(rows), reverse, nullptr, decoded.get());
    };
    auto records = co_await base::run_blocking(std::move(work));
    if (!*records) co_return std::unexpected(common::database_error(records->error()));
    co_return std::move(**records);
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::update_changes(std::string history_v2_id,
                                                                        dal_model::Changes<HistoryV2Row> changes) {
    // history_v2_id has a unique index: the row is found and updated by the one statement.
    auto statement = dal_model::update_where_statement(changes, "history_v2_id", SqlValue(history_v2_id));
    if (!statement) co_return std::unexpected(common::database_error(statement.error()));
    const std::uint64_t generation = kept_rows_->generation();
    const std::uint64_t started = note_history_write();
    auto done = co_await db_.execute_statement(std::move(*statement));
    const std::uint64_t ended = note_history_write();
    kept_rows_->changed(generation, started, ended, history_v2_id, changes, done.has_value());
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    if (done->rows_affected == 0) co_return std::unexpected(common::not_found_error(std::string(table), history_v2_id));
    co_return RepoResult<void>{};
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::create(HistoryV2Entity record) {
    base::Span span("create");
    HistoryV2Row row = to_insert_row(record);
    record = HistoryV2Entity{};  // the row holds the turn's text now
    // Counted when it starts as well: a read meanwhile may or may not see the row.
    const std::uint64_t started = note_history_write();
    const auto checked = kept_rows_->check(row);
    std::optional<HistoryV2Row> kept;
    if (checked.takes && !checked.too_long) kept = row;
    Statement insert = insert_statement(std::move(row), false);
    auto done = co_await db_.execute_statement(std::move(insert));
    const std::uint64_t ended = note_history_write();
    if (kept && done) {
        // The row as a read returns it: the columns the insert leaves to the database are its new
        // id and `deleted_at` 0.
        kept->id = static_cast<std::int32_t>(done->last_insert_id);
        kept->deleted_at = 0;
    }
    kept_rows_->created(checked, started, ended, done.has_value(), done ? std::move(kept) : std::nullopt);
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return RepoResult<void>{};
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::update_by_server(HistoryV2Entity record,
                                                                          bool partial) {
    base::Span span("update_by_server");
    auto changes = partial ? to_partial_update_row(record) : to_update_row(record);
    co_return co_await update_changes(record.history_v2_id, std::move(changes));
}

HistoryV2Repository::Task<std::vector<HistoryV2Entity>> HistoryV2RepositoryImpl::get_history_messages_by_message_ids(
    std::optional<HistoryReaderContext> context, std::vector<std::string> message_ids,
    std::optional<std::string> session_id, std::optional<std::uint64_t> limit, HistoryReadScope scope) {
    base::Span span("get_history_messages_by_message_ids");
    if (message_ids.empty()) co_return std::vector<HistoryV2Entity>{};
    auto read = co_await select_live_records(message_ids, session_id, limit, false);
    if (!read) co_return std::unexpected(std::move(read.error()));
    auto scoped = co_await apply_history_read_scope(*this, std::move(read->records), std::move(scope), std::move(context));
    co_return std::move(scoped);
}

HistoryV2Repository::Task<DeferredHistoryRecords> HistoryV2Repository::get_history_records_deferred(
    std::optional<HistoryReaderContext> context, std::vector<std::string> message_ids,
    std::optional<std::string> session_id, std::optional<std::uint64_t> limit, HistoryReadScope scope) {
    auto records = co_await get_history_messages_by_message_ids(std::move(context), std::move(message_ids),
                                                                std::move(session_id), limit, std::move(scope));
    if (!records) co_return std::unexpected(std::move(records.error()));
    DeferredHistoryRecords out;
    out.messages_texts.resize(records->size());
    out.records = std::move(*records);
    co_return out;
}

HistoryV2Repository::Task<DeferredHistoryRecords> HistoryV2RepositoryImpl::get_history_records_deferred(
    std::optional<HistoryReaderContext> context, std::vector<std::string> message_ids,
    std::optional<std::string> session_id, std::optional<std::uint64_t> limit, HistoryReadScope scope) {
    base::Span span("get_history_messages_by_message_ids");
    if (message_ids.empty()) co_return DeferredHistoryRecords{};
    // Only the agent tree without sub-agent calls keeps every record as read; the other scopes
    // get whole records.
    const bool defer = std::holds_alternative<AgentTreeScope>(scope);
    auto read = co_await select_live_records(message_ids, session_id, limit, defer);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (defer && !sub_agent_calls(read->records)) {
        read->decoded = decoded_;
        co_return std::move(*read);
    }
    for (std::size_t i = 0; i < read->messages_texts.size(); ++i)
        read_deferred_messages(read->records[i], read->messages_texts[i], decoded_.get());
    auto scoped = co_await apply_history_read_scope(*this, std::move(read->records), std::move(scope), std::move(context));
    DeferredHistoryRecords out;
    out.messages_texts.resize(scoped.size());
    out.records = std::move(scoped);
    co_return out;
}

HistoryV2Repository::Task<std::uint64_t> HistoryV2RepositoryImpl::get_history_messages_count_by_message_ids(
    std::vector<std::string> message_ids, std::optional<std::string> session_id) {
    base::Span span("get_history_messages_count_by_message_ids");
    if (message_ids.empty()) co_return std::uint64_t{0};
    std::vector<SqlValue> params;
    std::string sql = "SELECT COUNT(*) AS num_items FROM history_v2" + live_messages_filter(message_ids, session_id, params);
    Statement statement{std::move(sql), std::move(params)};
    auto row = co_await db_.query_first_row(std::move(statement));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    auto n = *row ? (*row)->get_int("num_items") : std::nullopt;
    co_return static_cast<std::uint64_t>(n.value_or(0));
}

HistoryV2Repository::Task<std::vector<HistoryV2Entity>> HistoryV2RepositoryImpl::get_history_messages_by_message_id(
    std::string message_id, std::optional<std::string> session_id) {
    base::Span span("get_history_messages_by_message_id");
    std::vector<SqlValue> params;
    std::string sql = select_head() + live_messages_filter({message_id}, session_id, params) + " ORDER BY id ASC";
    Statement statement{std::move(sql), std::move(params)};
    co_return co_await select_records(std::move(statement), false);
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::mark_deleted_by_message_ids(
    std::vector<std::string> message_ids) {
    base::Span span("mark_deleted_by_message_ids");
    if (message_ids.empty()) co_return RepoResult<void>{};
    const std::int64_t now = util::unix_seconds_now();
    std::vector<SqlValue> params{now, now};
    for (auto& id : message_ids) params.emplace_back(std::move(id));
    Statement st{"UPDATE history_v2 SET deleted_at = ?, updated_at = ? WHERE message_id IN (" +
                     common::marks(params.size() - 2) + ")",
                 std::move(params)};
    auto done = co_await db_.execute_statement(std::move(st));
    note_history_write();
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return RepoResult<void>{};
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::save(HistoryV2Entity record) {
    co_return co_await create_or_update(record);
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::create_or_update(HistoryV2Entity record) {
    base::Span span("create_or_update");
    Statement insert = insert_statement(to_insert_row(record), true);
    auto done = co_await db_.execute_statement(std::move(insert));
    note_history_write();
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return RepoResult<void>{};
}

HistoryV2Repository::Task<bool> HistoryV2RepositoryImpl::check_history_messages_by_session_id(std::string session_id) {
    base::Span span("check_history_messages_by_session_id");
    Statement statement{"SELECT id FROM history_v2 WHERE session_id = ? LIMIT 1", {session_id}};
    auto row = co_await db_.query_first_row(std::move(statement));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    co_return row->has_value();
}

HistoryV2Repository::Task<std::uint64_t> HistoryV2RepositoryImpl::count_history_messages_by_session_id(
    std::string session_id) {
    base::Span span("count_history_messages_by_session_id");
    Statement statement{
        "SELECT COUNT(*) AS num_items FROM (SELECT id FROM history_v2 WHERE session_id = ?) AS sub_query",
        {session_id}};
    auto row = co_await db_.query_first_row(std::move(statement));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    auto n = *row ? (*row)->get_int("num_items") : std::nullopt;
    co_return static_cast<std::uint64_t>(n.value_or(0));
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::add_summary(std::string history_v2_id, std::string summary) {
    base::Span span("add_summary");
    dal_model::Changes<HistoryV2Row> c;
    c.set(&HistoryV2Row::summary, std::optional<std::string>(std::move(summary)));
    co_return co_await update_changes(history_v2_id, std::move(c));
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::add_accumulated_summary(std::string history_v2_id,
                                                                                 AccumulatedSummary summary) {
    base::Span span("add_accumulated_summary");
    dal_model::Changes<HistoryV2Row> c;
    c.set(&HistoryV2Row::accumulated_summary, std::optional<std::string>(accumulated_summary_json(summary)));
    co_return co_await update_changes(history_v2_id, std::move(c));
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::set_compact_token_usage(std::string history_v2_id,
                                                                                 std::uint32_t tokens) {
    base::Span span("set_compact_token_usage");
    dal_model::Changes<HistoryV2Row> c;
    c.set(&HistoryV2Row::compress_token_usage, std::optional<std::uint32_t>(tokens));
    co_return co_await update_changes(history_v2_id, std::move(c));
}

HistoryV2Repository::Task<bool> HistoryV2Repository::set_newest_compact_token_usage(
    std::optional<HistoryReaderContext> context, std::vector<std::string> message_ids,
    std::optional<std::string> session_id, HistoryReadScope scope, std::uint32_t tokens) {
    auto newest = co_await get_history_messages_by_message_ids(std::move(context), std::move(message_ids),
                                                               std::move(session_id), 1, std::move(scope));
    if (!newest) co_return std::unexpected(std::move(newest.error()));
    if (newest->empty()) co_return false;
    auto done = co_await set_compact_token_usage(newest->back().history_v2_id, tokens);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return true;
}

HistoryV2Repository::Task<bool> HistoryV2RepositoryImpl::set_newest_compact_token_usage(
    std::optional<HistoryReaderContext> context, std::vector<std::string> message_ids,
    std::optional<std::string> session_id, HistoryReadScope scope, std::uint32_t tokens) {
    if (message_ids.empty() || read_scope_queries_runs(scope))
        co_return co_await HistoryV2Repository::set_newest_compact_token_usage(
            std::move(context), std::move(message_ids), std::move(session_id), std::move(scope), tokens);
    base::Span span("set_compact_token_usage");
    std::vector<SqlValue> params;
    const std::string where = live_messages_filter(message_ids, session_id, params);
    params.emplace_back(std::int64_t{1});
    const Statement newest{select_scoped_keys_head() + where + " ORDER BY id DESC LIMIT ?", std::move(params)};
    // The updated row's keys, for the kept rows.
    std::optional<HistoryV2Row> updated;
    std::function<common::RepoResult<bool>(dal::Connection&)> job =
        [&newest, &scope, &context, &updated, tokens](dal::Connection& conn) -> common::RepoResult<bool> {
        updated.reset();
        auto rows = common::query(conn, newest);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::vector<HistoryV2Entity> records;
        dal_model::RowReader<ScopedRecordKeys> reader;
        for (auto row = rows->rbegin(); row != rows->rend(); ++row) {
            auto keys = reader(std::move(*row));
            if (!keys) return std::unexpected(common::database_error(keys.error()));
            records.push_back(keys_record(std::move(*keys)));
        }
        auto kept = apply_read_scope_without_runs(std::move(records), scope, context);
        if (kept.empty()) return false;
        const std::string& id = kept.back().history_v2_id;
        updated.emplace();
        updated->history_v2_id = id;
        updated->message_id = kept.back().message_id;
        updated->session_id = kept.back().session_id;
        const Statement statement{std::string(set_compact_token_usage_sql),
                                  {dal_model::to_sql(tokens), SqlValue(id)}};
        auto done = common::execute(conn, statement);
        if (!done) return std::unexpected(std::move(done.error()));
        if (done->rows_affected == 0) return std::unexpected(common::not_found_error(std::string(table), id));
        return true;
    };
    const std::uint64_t generation = kept_rows_->generation();
    const std::uint64_t started = note_history_write();
    auto set = co_await common::in_write_transaction<bool>(db_, std::move(job));
    const std::uint64_t ended = note_history_write();
    if (set) {
        kept_rows_->updated(generation, started, ended, *set ? &*updated : nullptr,
                            [tokens](HistoryV2Row& row) { row.compress_token_usage = tokens; });
        co_return set;
    }
    // Rolled back: the read and the update again as two operations, with a plain statement's retries.
    co_return co_await HistoryV2Repository::set_newest_compact_token_usage(
        std::move(context), std::move(message_ids), std::move(session_id), std::move(scope), tokens);
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::set_summarized(std::string history_v2_id, bool summarized) {
    base::Span span("set_summarized");
    dal_model::Changes<HistoryV2Row> c;
    c.set(&HistoryV2Row::summarized_above, summarized);
    co_return co_await update_changes(history_v2_id, std::move(c));
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::set_micro_compacted(std::string history_v2_id,
                                                                             bool compacted) {
    base::Span span("set_micro_compacted");
    dal_model::Changes<HistoryV2Row> c;
    c.set(&HistoryV2Row::micro_compacted, std::optional<bool>(compacted));
    co_return co_await update_changes(history_v2_id, std::move(c));
}

HistoryV2Repository::Task<void> HistoryV2RepositoryImpl::debug_copy_messages(std::string source_message_id,
                                                                             std::string target_message_id,
                                                                             std::uint64_t limit) {
    base::Span span("debug_copy_messages");
    Statement statement{select_head() + " WHERE message_id = ? ORDER BY id ASC LIMIT ?",
                        {source_message_id, static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX))}};
    auto records = co_await select_records(std::move(statement), false);
    if (!records) co_return std::unexpected(std::move(records.error()));
    for (auto& record : *records) {
        record.history_v2_id = util::new_object_id();
        record.message_id = target_message_id;
        Statement insert = insert_statement(to_insert_row(record), false);
    auto done = co_await db_.execute_statement(std::move(insert));
    note_history_write();
        if (!done) co_return std::unexpected(common::database_error(done.error()));
    }
    co_return RepoResult<void>{};
}

HistoryV2Repository::Task<std::vector<HistoryV2Entity>> HistoryV2RepositoryImpl::get_history_messages_by_history_v2_ids(
    std::vector<std::string> history_v2_ids) {
    if (history_v2_ids.empty()) co_return std::vector<HistoryV2Entity>{};
    std::string sql = select_head() + " WHERE history_v2_id IN (" + common::marks(history_v2_ids.size()) + ")";
    Statement statement{std::move(sql), as_values(history_v2_ids)};
    co_return co_await select_records(std::move(statement), false);
}

RepoResult<std::vector<HistoryV2Row>> HistoryV2RepositoryImpl::get_rows_by_message_ids_in_transaction(
    dal::Connection& tx, const std::vector<std::string>& message_ids) {
    std::vector<HistoryV2Row> out;
    auto done = common::query_in_slices(tx, select_head() + " WHERE message_id IN ", " ORDER BY id", {}, message_ids,
                                        [&](const Row& row) -> RepoResult<void> {
                                            auto r = dal_model::from_row<HistoryV2Row>(row);
                                            if (!r) return std::unexpected(common::database_error(r.error()));
                                            out.push_back(std::move(*r));
                                            return {};
                                        });
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

RepoResult<void> HistoryV2RepositoryImpl::insert_row_in_transaction(dal::Connection& tx, const HistoryV2Row& row) {
    auto inserted = common::insert_rows(tx, table, common::columns_without_id<HistoryV2Row>(), {common::values_without_id(row)});
    note_history_write();
    return inserted;
}

std::optional<std::uint64_t> HistoryV2RepositoryImpl::write_count() const {
    return history_writes().load(std::memory_order_acquire);
}

boost::asio::awaitable<RepoResult<std::vector<AgentRunRow>>> HistoryV2RepositoryImpl::query_root_agent_runs_once(
    std::vector<std::string> agent_run_ids) {
    std::string sql = "SELECT " + dal_model::select_list(dal_model::columns<AgentRunRow>()) +
                      " FROM agent_run WHERE agent_run_id IN (" + common::marks(agent_run_ids.size()) +
                      ") AND deleted_at = 0 AND (parent_run_id IS NULL OR parent_run_id = '')";
    Statement statement{std::move(sql), as_values(agent_run_ids)};
    auto rows = co_await db_.query_rows(std::move(statement));
    if (!rows) co_return std::unexpected(common::database_error(rows.error()));
    auto runs = dal_model::from_rows<AgentRunRow>(*rows);
    if (!runs) co_return std::unexpected(common::database_error(runs.error()));
    co_return std::move(*runs);
}

}  // namespace corvo::history_v2
