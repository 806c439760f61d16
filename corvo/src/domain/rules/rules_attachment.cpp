/*
 * Keeps, in the rules_attachment table, the rule paths given with each message, the list stored as
 * JSON text. Reads go from a SELECT through first_row to a record, and finding no row is a normal
 * result. Both upserts go through store, which repeats store_pass in a write transaction when an
 * insert meets a row written meanwhile. Deletion only stamps deleted_at, so the look-ups by
 * session, agent run and message skip stamped rows.
 */
#include "domain/rules/rules_attachment.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "infrastructure/dal/model/entities.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

namespace corvo::rules {

namespace {

namespace bj = boost::json;
using Row = dal::model::RulesAttachment;
using dal::SqlValue;
using dal::Statement;

// Counts all passes, the first included: at most two retries.
constexpr int insert_attempts = 3;

// An empty list becomes "[]", which parse_rules reads back as empty without a warning.
std::string rules_json(const std::vector<std::string>& paths) {
    bj::array array;
    for (const auto& p : paths) array.emplace_back(p);
    return bj::serialize(array);
}

// A stored list that is not an array of texts reads as empty; reads log it, the merge does not.
std::vector<std::string> parse_rules(const std::string& text, bool log_failure = true) {
    std::vector<std::string> out;
    // With an error code the parser reports malformed text here instead of throwing.
    boost::system::error_code ec;
    bj::value parsed = bj::parse(text, ec);
    const bj::array* array = ec ? nullptr : parsed.if_array();
    if (!array) {
        if (log_failure)
            base::logger().warn("[RulesAttachmentRepository] Failed to parse attached_rules JSON: {}",
                                ec ? ec.message() : std::string("not an array"));
        return out;
    }
    for (const auto& v : *array) {
        if (!v.is_string()) {
            if (log_failure)
                base::logger().warn("[RulesAttachmentRepository] Failed to parse attached_rules JSON: {}",
                                    "an element is not a string");
            // One bad element discards the whole list: ["a.md", 3] reads as empty, not as a.md
            // alone.
            return {};
        }
        out.emplace_back(v.get_string());
    }
    return out;
}

RulesAttachment to_record(Row row, bool log_failure = true) {
    RulesAttachment out;
    out.message_id = std::move(row.message_id);
    out.session_id = std::move(row.chat_session_id);
    out.agent_run_id = std::move(row.agent_run_id);
    out.attached_rules = parse_rules(row.attached_rules, log_failure);
    out.id = row.id;
    out.created_at = row.created_at;
    out.updated_at = row.updated_at;
    out.is_sub_agent_run = row.is_sub_agent_run;
    return out;
}

// The trailing space lets callers append their WHERE clause directly.
std::string select_all() {
    return "SELECT " + dal::model::select_list(dal::model::columns<Row>()) + " FROM rules_attachment ";
}

// The match is on the engine's message text, so a change in that wording would turn a retry into a
// plain error.
bool concurrent_insert(const dal::SqlError& e) {
    return e.kind == dal::SqlError::Kind::engine &&
           (e.message.find("UNIQUE constraint") != std::string::npos ||
            e.message.find("constraint failed") != std::string::npos);
}

}  // namespace

// Has three outcomes: an error when the query or the mapping fails, an empty optional when no row
// matches, otherwise the record.
RulesAttachmentRepository::Task<std::optional<RulesAttachment>> RulesAttachmentRepositoryImpl::first_row(
    Statement statement) {
    auto row = co_await db_.query_first_row(std::move(statement));
    if (!row) co_return std::unexpected(common::database_error(row.error()));
    if (!*row) co_return std::optional<RulesAttachment>{};
    auto mapped = dal::model::from_row<Row>(**row);
    if (!mapped) co_return std::unexpected(common::database_error(mapped.error()));
    co_return to_record(std::move(*mapped));
}

RulesAttachmentRepository::Task<std::optional<RulesAttachment>> RulesAttachmentRepositoryImpl::get_latest_by_session(
    std::string session_id) {
    // The order is by updated_at, not created_at, so adding paths to an older message's row can
    // make it the latest again. The is_sub_agent_run test keeps out the sub-agent rows of the same
    // session.
    Statement statement{select_all() +
                            "WHERE chat_session_id = ? AND is_sub_agent_run = 0 AND deleted_at IS NULL "
                            "ORDER BY updated_at DESC LIMIT 1",
                        {SqlValue(std::move(session_id))}};
    auto found = co_await first_row(std::move(statement));
    co_return found;
}

RulesAttachmentRepository::Task<std::optional<RulesAttachment>> RulesAttachmentRepositoryImpl::get_latest_by_agent_run(
    std::string agent_run_id) {
    // Looks up by the run id alone; the session is not compared.
    Statement statement{select_all() +
                            "WHERE agent_run_id = ? AND is_sub_agent_run = 1 AND deleted_at IS NULL "
                            "ORDER BY updated_at DESC LIMIT 1",
                        {SqlValue(std::move(agent_run_id))}};
    auto found = co_await first_row(std::move(statement));
    co_return found;
}

namespace {

// One pass of an upsert: the stored row, or the error of an insert that met the active row of
// the same message written meanwhile (by another process: this one's writers take turns).
struct StorePass {
    // store_pass sets exactly one of the two, and store relies on it when it reads conflict after
    // finding stored empty.
    std::optional<RulesAttachment> stored;
    std::optional<dal::SqlError> conflict;
};

// The blocking counterpart of first_row, for use on the connection of a running transaction.
common::RepoResult<std::optional<RulesAttachment>> read_one(dal::Connection& conn, const Statement& statement,
                                                            bool log_failure) {
    auto row = conn.query_first(statement);
    if (!row) return std::unexpected(common::database_error(row.error()));
    if (!*row) return std::optional<RulesAttachment>{};
    auto mapped = dal::model::from_row<Row>(**row);
    if (!mapped) return std::unexpected(common::database_error(mapped.error()));
    return to_record(std::move(*mapped), log_failure);
}

// The look-up of the message's active row and its update (or the insert) in one transaction, so
// that two merges of one message cannot lose each other's paths.
common::RepoResult<StorePass> store_pass(dal::Connection& conn, const RulesAttachment& record, bool merge) {
    const std::int64_t now = util::unix_seconds_now();
    // Parse failures are not logged here. A list that cannot be read counts as empty, so a merge
    // then stores only the record's own paths.
    auto existing =
        read_one(conn, {select_all() + "WHERE message_id = ? AND deleted_at IS NULL", {SqlValue(record.message_id)}}, false);
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) {
        RulesAttachment stored = std::move(**existing);
        // With a and b stored and b and c in the record, a merge gives a, b, c: stored paths keep
        // their order and duplicates are skipped. An overwrite gives b, c, and an empty record
        // empties the list.
        if (merge) {
            for (const auto& path : record.attached_rules)
                if (std::find(stored.attached_rules.begin(), stored.attached_rules.end(), path) ==
                    stored.attached_rules.end())
                    stored.attached_rules.push_back(path);
        } else {
            stored.attached_rules = record.attached_rules;
        }
        stored.updated_at = now;
        // Only the list and the time change. Session, agent run and creation time stay as first
        // stored, even if the record carries others.
        auto updated = conn.execute({"UPDATE rules_attachment SET attached_rules = ?, updated_at = ? WHERE id = ?",
                                     {SqlValue(rules_json(stored.attached_rules)), SqlValue(now),
                                      SqlValue(std::int64_t{stored.id.value_or(0)})}});
        if (!updated) return std::unexpected(common::database_error(updated.error()));
        return StorePass{std::move(stored), std::nullopt};
    }
    // Also reached when the message's earlier row is marked deleted, since the look-up skips such
    // rows. The creation time comes from the record, the update time from this pass.
    auto inserted = conn.execute(
        {"INSERT INTO rules_attachment (message_id, chat_session_id, agent_run_id, is_sub_agent_run, attached_rules, "
         "created_at, updated_at, deleted_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL)",
         {SqlValue(record.message_id), SqlValue(record.session_id), SqlValue(record.agent_run_id),
          SqlValue(std::int64_t{record.is_sub_agent_run ? 1 : 0}), SqlValue(rules_json(record.attached_rules)),
          SqlValue(record.created_at), SqlValue(now)}});
    if (!inserted) {
        // Handed back as a value, not an error, so that store can tell a case for retrying from a
        // real failure.
        if (concurrent_insert(inserted.error())) return StorePass{std::nullopt, std::move(inserted.error())};
        return std::unexpected(common::database_error(inserted.error()));
    }
    // Read back so that the caller gets the row as the database holds it, with its new id.
    auto back = read_one(conn, {select_all() + "WHERE id = ?", {SqlValue(inserted->last_insert_id)}}, true);
    if (!back) return std::unexpected(std::move(back.error()));
    if (!*back) return std::unexpected(common::system_error("Failed to find inserted record"));
    return StorePass{std::move(**back), std::nullopt};
}

}  // namespace

RulesAttachmentRepository::Task<RulesAttachment> RulesAttachmentRepositoryImpl::store(RulesAttachment record,
                                                                                      bool merge) {
    // If each pass meets a conflict, the first two log 1/3 and 2/3 and go round again, and the
    // third returns the database error. A retry looks the message up afresh, so it can take the
    // update branch once the other writer's row is visible.
    for (int attempt = 0;;) {
        // Capturing record by reference holds because it lives in this coroutine's frame, which
        // outlasts the awaited transaction. store_pass does not modify it, so each retry starts
        // from the same paths.
        std::function<common::RepoResult<StorePass>(dal::Connection&)> job = [&record, merge](dal::Connection& conn) {
            return store_pass(conn, record, merge);
        };
        auto pass = co_await common::in_write_transaction<StorePass>(db_, std::move(job));
        if (!pass) co_return std::unexpected(std::move(pass.error()));
        if (pass->stored) co_return std::move(*pass->stored);
        if (++attempt >= insert_attempts) co_return std::unexpected(common::database_error(*pass->conflict));
        base::logger().warn("[RulesAttachmentRepository] Concurrent insert detected{} for message_id={}, retrying... ({}/{})",
                            merge ? "" : " (overwrite)", record.message_id, attempt, insert_attempts);
    }
}

// Not a coroutine itself: it returns the task of store, and the record moves into that coroutine's
// frame.
RulesAttachmentRepository::Task<RulesAttachment> RulesAttachmentRepositoryImpl::upsert(RulesAttachment record) {
    return store(std::move(record), true);
}

RulesAttachmentRepository::Task<RulesAttachment> RulesAttachmentRepositoryImpl::upsert_overwrite(
    RulesAttachment record) {
    return store(std::move(record), false);
}

RulesAttachmentRepository::Task<void> RulesAttachmentRepositoryImpl::delete_by_message_ids(
    std::vector<std::string> message_ids) {
    // Without ids there is nothing to mark, so the database is not asked.
    if (message_ids.empty()) co_return common::RepoResult<void>{};
    // The values must follow the order of the marks: the deletion time first, then the ids, so
    // three ids make four values.
    std::vector<SqlValue> values{SqlValue(util::unix_seconds_now())};
    for (auto& id : message_ids) values.emplace_back(std::move(id));
    // Moving the strings out leaves the vector's size unchanged, so the count of marks still fits.
    // Rows already deleted keep their first deletion time.
    Statement st{"UPDATE rules_attachment SET deleted_at = ? WHERE message_id IN (" + common::marks(message_ids.size()) +
                     ") AND deleted_at IS NULL",
                 std::move(values)};
    auto done = co_await db_.execute_statement(std::move(st));
    // Only a failed statement is an error; ids that match no active row still give success.
    if (!done) co_return std::unexpected(common::database_error(done.error()));
    co_return common::RepoResult<void>{};
}

}  // namespace corvo::rules
