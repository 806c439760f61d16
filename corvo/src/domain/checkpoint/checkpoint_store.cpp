#include "domain/checkpoint/checkpoint_store.hpp"

#include "infrastructure/dal/sqlite_row_view.hpp"
#include "infrastructure/dal/sql_log.hpp"
#include "infrastructure/util/object_id.hpp"
#include "infrastructure/util/text_helpers.hpp"
#include "infrastructure/util/text_pieces.hpp"

#include "corvo/base/json_text_spans.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::checkpoint {

namespace {

using common::RepoResult;
using dal::Statement;
using util::append_digest_hex;
using util::cut_pieces;
using util::max_piece;
using util::piece_length;
using util::piece_range;
using util::piece_separator;
using util::PieceDigests;

// The task's row is updated, else inserted (task ids are unique), in one transaction; a failure
// rolls the whole save back, so no statement needs a journal of its own (one would hold every
// page of the content it replaces).
constexpr std::string_view update_sql =
    "UPDATE OR ROLLBACK checkpoint SET checkpoint_id = ?, updated_at = ?, content = ? WHERE task_id = ?";
constexpr std::string_view insert_sql =
    "INSERT OR ROLLBACK INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version, created_at, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view select_sql =
    "SELECT checkpoint_id, content, chat_session_id, task_id, created_at, updated_at FROM checkpoint "
    "WHERE task_id = ? AND version = ? LIMIT 1";
constexpr std::string_view delete_sql = "DELETE FROM checkpoint WHERE chat_session_id = ?";

constexpr std::string_view delete_pieces_sql =
    "DELETE FROM checkpoint WHERE task_id > ? AND task_id < ? AND version = ?";
// Read from the task_id index alone: only pieces have names in a task's range, and a test of
// version, a column after content, would read each piece's content through its overflow pages.
constexpr std::string_view piece_names_sql = "SELECT task_id FROM checkpoint WHERE task_id > ? AND task_id < ?";
constexpr std::string_view pieces_sql =
    "SELECT task_id, content FROM checkpoint WHERE task_id > ? AND task_id < ? AND version = ?";
constexpr std::string_view delete_piece_sql = "DELETE FROM checkpoint WHERE task_id = ? AND version = ?";

// A long document is kept in pieces, so that a save writes what changed rather than the whole
// history again: rows of the same table, one per distinct piece of the document's text, named by
// the task and the piece (task id, a unit separator, 32 hex digits of the piece's SHA-256) and owned
// by the task's session like the task's own row, which then holds the list of its pieces. The text
// is cut where its own bytes say (a rolling hash of the last 64 bytes), so the stretches a new step
// leaves alone are cut as before and their rows stay: a save inserts the pieces the task has no row
// for and deletes those it no longer lists, all in its one transaction. A shorter document is
// written whole, and a row written whole (by any version) is read as before. A long tool call of
// the state is a span of the document (json::SpannedText): cut alone, so that its pieces depend on
// its text only, and, once that save is committed, listed by the next saves from its slot without
// its text being made, cut or hashed again, as long as the task's rows of those pieces are there.
// A list of its own past 64 KiB (a document of some 2,000 pieces) is kept in pieces too: the
// task's row then lists the pieces of the list, and a save rewrites the few around its changes
// instead of the whole list.
constexpr std::string_view piece_version = "piece";
constexpr std::string_view pieces_header = "corvo checkpoint pieces 1\n";
constexpr std::string_view listed_list_header = "corvo checkpoint pieces 2\n";
constexpr std::size_t listed_list_from = 64 * 1024;
constexpr std::size_t pieces_from = 16 * 1024;
// A piece as a save knows it: the 16 bytes its name's 32 hex digits spell. The digests are spread
// already, so their first word is their hash.
using PieceKey = util::PieceDigest;
struct PieceKeyHash {
    std::size_t operator()(const PieceKey& key) const noexcept {
        std::size_t h = 0;
        std::memcpy(&h, key.data(), sizeof h);
        return h;
    }
};
using PieceKeys = boost::unordered_flat_set<PieceKey, PieceKeyHash>;

// Lower-case digits only, as names are written (`base::from_hex` takes either case): a row named
// otherwise is no piece of ours.
std::optional<PieceKey> key_of(std::string_view hex) {
    const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    PieceKey key;
    if (hex.size() != 2 * key.size()) return std::nullopt;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = digit(hex[2 * i]), low = digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return key;
}

constexpr std::string_view no_digest = "a piece of the checkpoint could not be digested";
std::unexpected<dal::SqlError> undigested() { return std::unexpected(dal::SqlError::custom(std::string(no_digest))); }

// A document written in pieces: its pieces with their keys, in order.
struct PiecedDocument {
    std::vector<std::pair<PieceKey, std::string_view>> pieces;
};

std::optional<PiecedDocument> in_pieces(std::string_view text) {
    PiecedDocument out;
    PieceDigests digests;
    for (std::string_view piece : cut_pieces(text)) {
        auto key = digests.digest(piece);
        if (!key) return std::nullopt;
        out.pieces.emplace_back(*key, piece);
    }
    return out;
}

// A document up to this long is written out before the save takes the write connection, and its
// text or its pieces are bound to the rows. A longer one is written out under the write connection
// and cut into its pieces as it comes (`PieceStream`): it is never held whole.
constexpr std::size_t whole_document_limit = 4 * 1024 * 1024;

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Within the save's transaction. Each statement is timed alone for the SQL log; the text is bound
// where it is, not copied.
dal::SqlResult<void> store_whole(dal::Connection& conn, const CheckPointEntity& entity, std::string text) {
    const auto execute = [&conn](const Statement& st) {
        const auto start = std::chrono::steady_clock::now();
        auto done = conn.execute(st);
        dal::record_sql_statement(st, ms_since(start));
        return done;
    };
    Statement update{std::string(update_sql), {entity.checkpoint_id, entity.updated_at, std::move(text), entity.task_id}};
    auto updated = execute(update);
    if (!updated) return std::unexpected(std::move(updated.error()));
    if (updated->rows_affected > 0) return {};
    auto inserted = execute(Statement{std::string(insert_sql),
                                      {entity.checkpoint_id, std::move(update.params[2]), entity.chat_session_id,
                                       entity.task_id, std::string(checkpoint_version), entity.created_at,
                                       entity.updated_at}});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return {};
}

dal::SqlResult<void> drop_pieces(dal::Connection& conn, const std::string& task_id) {
    auto [low, high] = piece_range(task_id);
    auto dropped = conn.execute(Statement{std::string(delete_pieces_sql),
                                          {std::move(low), std::move(high), std::string(piece_version)}});
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return {};
}

// Within the save's transaction, the task's piece rows as a document's pieces are handed on in
// order: the pieces the task has no row for are inserted, those the document no longer lists
// deleted at the end, and the task's row gets the list.
class PieceRows {
public:
    PieceRows(dal::Connection& conn, const CheckPointEntity& entity) : conn_(conn), entity_(entity) {}

    dal::SqlResult<void> start() {
        auto [low, high] = piece_range(entity_.task_id);
        const std::size_t prefix = entity_.task_id.size() + 1;
        auto read = dal::query_each_view(
            conn_, Statement{std::string(piece_names_sql), {low, high}}, [&](const dal::RowView& row) {
                const auto name = row.column(0);
                if (name.type() != dal::RowView::Type::text || name.text().size() < prefix) return true;
                if (auto key = key_of(name.text().substr(prefix))) stale_.insert(*key);
                else odd_.emplace_back(name.text());
                return true;
            });
        if (!read) return std::unexpected(std::move(read.error()));
        return {};
    }
    // The next piece of the document; its row is inserted when the task has none.
    dal::SqlResult<void> add(const PieceKey& key, std::string_view piece) {
        append_digest_hex(list_, key);
        list_ += '\n';
        return keep(key, piece);
    }
    // Whether the task has a row of that piece, or the save has listed one.
    bool has(const PieceKey& key) const { return stale_.contains(key) || kept_.contains(key); }
    dal::SqlResult<void> finish() {
        std::string row = std::move(list_);
        if (row.size() - pieces_header.size() >= listed_list_from) {
            std::string listed(listed_list_header);
            PieceDigests digests;
            for (std::string_view piece : cut_pieces(std::string_view(row).substr(pieces_header.size()))) {
                auto key = digests.digest(piece);
                if (!key) return undigested();
                append_digest_hex(listed, *key);
                listed += '\n';
                if (auto kept = keep(*key, piece); !kept) return kept;
            }
            row = std::move(listed);
        }
        for (const auto& key : stale_)
            if (auto deleted = drop(name_of(key)); !deleted) return deleted;
        for (auto& name : odd_)
            if (auto deleted = drop(std::move(name)); !deleted) return deleted;
        return store_whole(conn_, entity_, std::move(row));
    }

private:
    // The piece stays, its row inserted when the task has none.
    dal::SqlResult<void> keep(const PieceKey& key, std::string_view piece) {
        if (!kept_.insert(key).second) return {};
        if (stale_.erase(key) > 0) return {};
        std::string name = name_of(key);
        auto inserted = conn_.execute(Statement{std::string(insert_sql),
                                                {name, std::string(piece), entity_.chat_session_id, name,
                                                 std::string(piece_version), entity_.updated_at, entity_.updated_at}});
        if (!inserted) return std::unexpected(std::move(inserted.error()));
        return {};
    }
    std::string name_of(const PieceKey& key) const {
        std::string name;
        name.reserve(entity_.task_id.size() + 1 + 2 * key.size());
        name += entity_.task_id;
        name += piece_separator;
        append_digest_hex(name, key);
        return name;
    }
    dal::SqlResult<void> drop(std::string name) {
        auto deleted =
            conn_.execute(Statement{std::string(delete_piece_sql), {std::move(name), std::string(piece_version)}});
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        return {};
    }

    dal::Connection& conn_;
    const CheckPointEntity& entity_;
    PieceKeys stale_;
    std::vector<std::string> odd_;  // rows in the task's range whose names no piece of ours has
    PieceKeys kept_;
    std::string list_{pieces_header};
};

dal::SqlResult<void> store_pieced(dal::Connection& conn, const CheckPointEntity& entity, const PiecedDocument& doc) {
    PieceRows rows(conn, entity);
    if (auto started = rows.start(); !started) return started;
    for (const auto& [key, piece] : doc.pieces)
        if (auto added = rows.add(key, piece); !added) return added;
    return rows.finish();
}

// The document a pieced row lists, from the task's piece rows; nothing when a listed piece is missing.
std::optional<std::string> joined_pieces(dal::Connection& conn, const std::string& task_id, std::string_view list,
                                         std::string& failure) {
    auto [low, high] = piece_range(task_id);
    std::unordered_map<std::string, std::string> pieces;
    auto read = dal::query_each_view(
        conn, Statement{std::string(pieces_sql), {low, high, std::string(piece_version)}}, [&](const dal::RowView& row) {
            const auto name = row.column(0);
            const auto text = row.column(1);
            if (name.type() == dal::RowView::Type::text && text.type() == dal::RowView::Type::text &&
                name.text().size() > task_id.size())
                pieces.emplace(name.text().substr(task_id.size() + 1), text.text());
            return true;
        });
    if (!read) {
        failure = read.error().display();
        return std::nullopt;
    }
    std::optional<std::string> inner;
    if (list.starts_with(listed_list_header)) {
        list.remove_prefix(listed_list_header.size());
        auto listed = util::join_listed_pieces(list, pieces);
        if (!listed) {
            failure = "the checkpoint's list piece " + listed.error() + " is missing";
            return std::nullopt;
        }
        inner = std::move(*listed);
        list = *inner;
    } else {
        list.remove_prefix(pieces_header.size());
    }
    auto joined = util::join_listed_pieces(list, pieces);
    if (!joined) {
        failure = "the checkpoint's piece " + joined.error() + " is missing";
        return std::nullopt;
    }
    return std::move(*joined);
}

// What a span's text was stored as, filed in its slot once the save that wrote it is committed:
// its pieces in order.
struct StoredSpan final : json::KeptForm {
    std::vector<PieceKey> pieces;
};

// A span whose text cannot be made again: the value changed after its slot's form was taken.
constexpr std::string_view outdated_span = "a span of the document changed while it was written";

// The save of a long document, from the moment its text outgrows a whole row: the transaction is
// begun and the text is cut into its pieces as it comes, so that it is never held whole and a save
// writes only the pieces that changed. The pieces and their names are those `in_pieces` gives for
// the whole text, but for a document with spans: there each span and each stretch between them is
// cut alone.
class PieceStream {
public:
    PieceStream(dal::Connection& conn, const CheckPointEntity& entity) : conn_(conn), rows_(conn, entity), entity_(entity) {}
    PieceStream(const PieceStream&) = delete;
    PieceStream& operator=(const PieceStream&) = delete;
    ~PieceStream() {
        if (begun_) (void)conn_.exec("ROLLBACK");
    }

    dal::SqlResult<void> start(std::string head) {
        if (auto started = conn_.exec("BEGIN IMMEDIATE"); !started) return started;
        begun_ = true;
        if (auto listed = rows_.start(); !listed) return listed;
        pending_ = std::move(head);
        return cut(false);
    }
    dal::SqlResult<void> add(std::string_view text) {
        pending_.append(text);
        return cut(false);
    }
    // A span in its place: the text before it is cut up to it, so that its pieces are those of its
    // own text. A span whose form names pieces the task has rows for lists them; any other has its
    // text (made again if it came without) cut and named, and its form filed once the save is
    // committed. Nothing when its text can no longer be made (`outdated_span`).
    std::optional<dal::SqlResult<void>> span(const json::TextSpan& span) {
        if (auto cut_all = cut(true); !cut_all) return cut_all;
        pending_.clear();
        at_ = 0;
        if (const auto* stored = dynamic_cast<const StoredSpan*>(span.form.get())) {
            const bool listed =
                std::ranges::all_of(stored->pieces, [this](const PieceKey& key) { return rows_.has(key); });
            if (listed) {
                for (const auto& key : stored->pieces)
                    if (auto added = rows_.add(key, {}); !added) return added;
                return dal::SqlResult<void>{};
            }
        }
        std::optional<std::string> remade;
        if (!span.text) {
            if (span.remake) remade = span.remake();
            if (!remade) return std::nullopt;
        }
        const std::string_view text = span.text ? std::string_view(*span.text) : std::string_view(*remade);
        auto form = std::make_shared<StoredSpan>();
        for (std::string_view piece : cut_pieces(text)) {
            auto key = digests_.digest(piece);
            if (!key) return undigested();
            form->pieces.push_back(*key);
            if (auto added = rows_.add(*key, piece); !added) return added;
        }
        if (span.slot) filed_.emplace_back(span.slot, std::move(form));
        return dal::SqlResult<void>{};
    }
    dal::SqlResult<void> finish() {
        if (auto cut_all = cut(true); !cut_all) return cut_all;
        if (auto finished = rows_.finish(); !finished) return finished;
        if (auto committed = conn_.exec("COMMIT"); !committed) return committed;
        begun_ = false;
        for (auto& [slot, form] : filed_) slot->keep(std::move(form));
        return {};
    }

private:
    // Cuts what is pending while a whole piece's window is there, or all of it at the end.
    dal::SqlResult<void> cut(bool end) {
        while (pending_.size() - at_ >= max_piece || (end && at_ < pending_.size())) {
            const std::size_t length =
                piece_length(reinterpret_cast<const unsigned char*>(pending_.data()) + at_, pending_.size() - at_);
            const std::string_view piece(pending_.data() + at_, length);
            auto key = digests_.digest(piece);
            if (!key) return undigested();
            if (auto added = rows_.add(*key, piece); !added) return added;
            at_ += length;
        }
        if (at_ >= max_piece) {
            pending_.erase(0, at_);
            at_ = 0;
        }
        return {};
    }

    dal::Connection& conn_;
    PieceRows rows_;
    const CheckPointEntity& entity_;
    PieceDigests digests_;
    std::string pending_;  // the text not yet cut, from `at_`
    std::size_t at_ = 0;
    bool begun_ = false;
    // The forms of the spans this save cut, for their slots once it is committed.
    std::vector<std::pair<std::shared_ptr<json::SpanSlot>, std::shared_ptr<const StoredSpan>>> filed_;
};

// Writes the document out and stores it in one transaction. With `spans`, the state's spans come
// as such: a document with any is kept in pieces, its text up to this limit gathered before the
// transaction begins (the spans' pieces listed without their text where they can be), and a span
// that can no longer be made sets `outdated` and fails the save, rolled back.
RepoResult<void> store_document(dal::Connection& conn, const CheckPointEntity& entity,
                                const framework::agent::checkpoint::DocumentCodec& codec, bool spans, bool& outdated) {
    outdated = false;
    std::string text;
    // From the first span on, until the transaction begins: the text and spans in order.
    struct Part {
        std::string text;
        std::optional<json::TextSpan> span;
    };
    std::vector<Part> parts;
    std::size_t gathered = 0;
    std::optional<PieceStream> stream;
    std::optional<dal::SqlError> failure;
    const auto failed = [&failure](dal::SqlError error) -> std::expected<void, std::string> {
        failure = std::move(error);
        return std::unexpected(std::string());
    };
    const auto to_stream = [&](const json::TextSpan& span) -> std::expected<void, std::string> {
        auto added = stream->span(span);
        if (!added) {
            outdated = true;
            return std::unexpected(std::string(outdated_span));
        }
        if (!*added) return failed(std::move(added->error()));
        return {};
    };
    // The transaction begins, and what was gathered goes on.
    const auto start_stream = [&]() -> std::expected<void, std::string> {
        stream.emplace(conn, entity);
        auto started = stream->start(std::move(text));
        text = std::string();
        if (!started) return failed(std::move(started.error()));
        for (Part& part : parts) {
            if (part.span) {
                if (auto done = to_stream(*part.span); !done) return done;
            } else if (auto added = stream->add(part.text); !added) {
                return failed(std::move(added.error()));
            }
            part = Part{};
        }
        parts.clear();
        return {};
    };
    framework::agent::checkpoint::DocumentPieces out;
    out.write = [&](std::string_view piece) -> std::expected<void, std::string> {
        if (stream) {
            if (auto added = stream->add(piece); !added) return failed(std::move(added.error()));
            return {};
        }
        gathered += piece.size();
        if (parts.empty()) text += piece;
        else if (parts.back().span) parts.push_back(Part{std::string(piece), std::nullopt});
        else parts.back().text += piece;
        if (gathered <= whole_document_limit) return {};
        return start_stream();
    };
    if (spans)
        out.span = [&](json::TextSpan span) -> std::expected<void, std::string> {
            if (stream) return to_stream(span);
            if (parts.empty()) parts.push_back(Part{std::move(text), std::nullopt});
            text = std::string();
            if (span.text) gathered += span.text->size();
            parts.push_back(Part{std::string(), std::move(span)});
            if (gathered <= whole_document_limit) return {};
            return start_stream();
        };
    auto serialised = framework::agent::checkpoint::write_document(entity.content, codec, out);
    if (serialised && !stream && !parts.empty()) serialised = start_stream();
    if (!serialised) {
        if (failure) return std::unexpected(common::database_error(*failure));
        return std::unexpected(common::system_error(std::move(serialised.error())));
    }
    if (stream) {
        if (auto finished = stream->finish(); !finished) return std::unexpected(common::database_error(finished.error()));
        return {};
    }
    // Cut and named while the text is at hand.
    std::optional<PiecedDocument> pieced;
    if (text.size() >= pieces_from) {
        pieced = in_pieces(text);
        if (!pieced) return std::unexpected(common::system_error(std::string(no_digest)));
    }
    auto stored = conn.exec("BEGIN IMMEDIATE");
    if (!stored) return std::unexpected(common::database_error(stored.error()));
    if (pieced) {
        stored = store_pieced(conn, entity, *pieced);
    } else {
        stored = drop_pieces(conn, entity.task_id);
        if (stored) stored = store_whole(conn, entity, std::move(text));
    }
    if (stored) stored = conn.exec("COMMIT");
    if (stored) return {};
    (void)conn.exec("ROLLBACK");
    return std::unexpected(common::database_error(stored.error()));
}

}  // namespace

std::int64_t unix_seconds() { return util::unix_seconds_now(); }

boost::asio::awaitable<RepoResult<void>> CheckPointRepositoryImpl::save(CheckPointEntity entity) {
    // One blocking job: the document is written out first, on the write connection but before any
    // statement, so the file's write gate, which the running step's own writes wait for, is held
    // for the statements alone. A document that outgrows a whole row is written on under it, in
    // pieces; it is written out once either way, or twice when a span changed before its text was
    // made again (then without spans).
    std::function<RepoResult<void>(dal::Connection&)> job = [&entity, this](dal::Connection& conn) -> RepoResult<void> {
        // A checkpoint is written behind the step it keeps: the writes a user waits on go first.
        dal::BackgroundWrites behind;
        bool outdated = false;
        auto stored = store_document(conn, entity, codec_, true, outdated);
        if (outdated) stored = store_document(conn, entity, codec_, false, outdated);
        return stored;
    };
    auto out = co_await db_.write_connection().run<RepoResult<void>>(std::move(job), dal::LeaseFor::write);
    if (!out) co_return std::unexpected(common::database_error(out.error()));
    co_return std::move(*out);
}

boost::asio::awaitable<RepoResult<std::optional<CheckPointEntity>>> CheckPointRepositoryImpl::get_by_task_id(
    std::string task_id) {
    // The document is read where SQLite holds the row: it is not copied out first.
    std::function<RepoResult<std::optional<CheckPointEntity>>(dal::Connection&)> job =
        [this, st = Statement{std::string(select_sql), {std::move(task_id), std::string(checkpoint_version)}}](
            dal::Connection& conn) -> RepoResult<std::optional<CheckPointEntity>> {
        const auto start = std::chrono::steady_clock::now();
        std::optional<RepoResult<std::optional<CheckPointEntity>>> out;
        auto read = dal::query_each_view(conn, st, [&](const dal::RowView& row) {
            const auto text = [&row](std::size_t i) {
                const auto column = row.column(i);
                return column.type() == dal::RowView::Type::text ? std::string(column.text()) : std::string();
            };
            const auto integer = [&row](std::size_t i) {
                const auto column = row.column(i);
                return column.type() == dal::RowView::Type::integer ? column.integer() : std::int64_t{0};
            };
            const auto stored = row.column(1);
            std::string_view document = stored.type() == dal::RowView::Type::text ? stored.text() : std::string_view();
            std::string joined;
            if (document.starts_with(pieces_header) || document.starts_with(listed_list_header)) {
                std::string failure;
                auto whole = joined_pieces(conn, text(3), document, failure);
                if (!whole) {
                    out.emplace(std::unexpected(common::system_error(std::string(deserialize_prefix) + failure)));
                    return false;
                }
                joined = std::move(*whole);
                document = joined;
            }
            auto content = framework::agent::checkpoint::read_document(document, codec_);
            if (!content) {
                out.emplace(std::unexpected(common::system_error(std::string(deserialize_prefix) + content.error())));
                return false;
            }
            CheckPointEntity entity;
            entity.checkpoint_id = text(0);
            entity.content = std::move(*content);
            entity.chat_session_id = text(2);
            entity.task_id = text(3);
            entity.created_at = integer(4);
            entity.updated_at = integer(5);
            out.emplace(std::optional<CheckPointEntity>(std::move(entity)));
            return false;
        });
        dal::record_sql_statement(
            st, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!read) return std::unexpected(common::database_error(read.error()));
        if (!out) return std::optional<CheckPointEntity>{};
        return std::move(*out);
    };
    co_return co_await common::on_read_connection<std::optional<CheckPointEntity>>(db_, std::move(job));
}

boost::asio::awaitable<RepoResult<void>> CheckPointRepositoryImpl::delete_by_session_id(std::string session_id) {
    Statement st{std::string(delete_sql), {std::move(session_id)}};
    auto done = co_await db_.execute_statement(std::move(st));
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return RepoResult<void>{};
}

boost::asio::awaitable<std::expected<void, std::string>> CheckPointServiceImpl::save(CheckPointEntity entity) {
    auto done = co_await repository_->save(std::move(entity));
    if (!done) co_return std::unexpected(done.error().text());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::optional<CheckPointEntity>, std::string>>
CheckPointServiceImpl::get_by_task_id(std::string task_id) {
    auto found = co_await repository_->get_by_task_id(std::move(task_id));
    if (!found) co_return std::unexpected(found.error().text());
    co_return std::move(*found);
}

boost::asio::awaitable<std::expected<void, std::string>> CheckPointServiceImpl::delete_by_session_id(
    std::string session_id) {
    auto done = co_await repository_->delete_by_session_id(std::move(session_id));
    if (!done) co_return std::unexpected(done.error().text());
    co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<CheckPoint, CheckPointError>> DatabaseCheckpointStore::load(std::string key) {
    auto found = co_await service_->get_by_task_id(key);
    if (!found) co_return std::unexpected(CheckPointError(framework::core::checkpoint_error::IOError{found.error()}));
    if (!*found) co_return std::unexpected(CheckPointError(framework::core::checkpoint_error::NotFound{std::move(key)}));
    co_return std::move((*found)->content);
}

boost::asio::awaitable<std::expected<void, CheckPointError>> DatabaseCheckpointStore::save(CheckPoint checkpoint) {
    CheckPointEntity entity;
    entity.checkpoint_id = util::new_object_id();
    entity.chat_session_id = checkpoint.session_id;
    entity.task_id = checkpoint.task_id;
    entity.created_at = clock_();
    entity.updated_at = entity.created_at;
    entity.content = std::move(checkpoint);
    auto saved = co_await service_->save(std::move(entity));
    if (!saved) co_return std::unexpected(CheckPointError(framework::core::checkpoint_error::IOError{saved.error()}));
    co_return std::expected<void, CheckPointError>{};
}

std::shared_ptr<CheckPointService> make_checkpoint_service(dal::AgentDbConnection db,
                                                           framework::agent::checkpoint::DocumentCodec codec) {
    auto repository = std::make_shared<CheckPointRepositoryImpl>(std::move(db), std::move(codec));
    return std::make_shared<CheckPointServiceImpl>(std::move(repository));
}

}  // namespace corvo::checkpoint
