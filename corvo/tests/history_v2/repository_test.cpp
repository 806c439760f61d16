// The history repository, its read scopes and the server history id mapping on a real database.
#include "storage_fixture.hpp"

#include "../dal/helpers.hpp"

#include <atomic>

namespace history_test {
namespace {

// Runs the history repository and the server id mapping against a real database and checks them
// through both their own reads and plain SQL. Direct SQL serves two purposes: it shows columns the
// reads do not reveal, and it changes rows behind the repository's back, which tells a read served
// from kept rows apart from one that went to the database. Later fixtures add a small tree of
// agent runs for the read scopes, and subclasses of the repository override single steps to force
// failures and count attempts. The order in which records are created matters throughout, since
// reads return them in that order.
class HistoryRepo : public HistoryDbSuite<HistoryRepo> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    }
    // Keeps the order of the records, so comparing id lists checks the order of a read as well as
    // its contents.
    std::vector<std::string> ids_of(const std::vector<HistoryV2Entity>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.history_v2_id);
        return out;
    }
    // Reads without a session filter. A failed read is reported with its error text and gives an
    // empty list, so the caller's own expectations still run.
    std::vector<HistoryV2Entity> read(std::vector<std::string> message_ids, HistoryReadScope scope,
                                      std::optional<HistoryReaderContext> context = std::nullopt,
                                      std::optional<std::uint64_t> limit = std::nullopt) {
        auto got = run(repo->get_history_messages_by_message_ids(std::move(context), std::move(message_ids),
                                                                 std::nullopt, limit, std::move(scope)));
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : std::vector<HistoryV2Entity>{};
    }
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
};

TEST_F(HistoryRepo, UpsertKeepsIdentityAndASoftDeletion) {
    auto r = record("s-up", fresh("m"));
    r.micro_compact_strategy = "first";
    ASSERT_TRUE(run(repo->create_or_update(r)));
    // The numeric row id is remembered to show later that the upsert changed this very row; a
    // delete and insert would give a new one.
    const auto id = integer("SELECT id FROM history_v2 WHERE history_v2_id = ?", {r.history_v2_id});
    EXPECT_EQ(integer("SELECT deleted_at FROM history_v2 WHERE id = ?", {id}), 0);

    ASSERT_TRUE(run(repo->mark_deleted_by_message_ids({r.message_id})));
    const auto deleted_at = integer("SELECT deleted_at FROM history_v2 WHERE id = ?", {id});
    EXPECT_GT(deleted_at, 0);
    // Soft deletion stamps both columns with the same time, so the row also counts as updated.
    EXPECT_EQ(integer("SELECT updated_at FROM history_v2 WHERE id = ?", {id}), deleted_at);

    // Four changes go into the save, but only token_usage and the messages land in the row.
    // created_at stays 1000, the strategy stays "first", and deleted_at keeps its stamp, so saving
    // again does not revive a deleted record.
    r.created_at = 5000;
    r.micro_compact_strategy = "second";
    r.token_usage = 99;
    r.messages.raw_messages.push_back(message("tool", "more"));
    ASSERT_TRUE(run(repo->save(r)));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM history_v2 WHERE history_v2_id = ?", {r.history_v2_id}), 1);
    EXPECT_EQ(integer("SELECT id FROM history_v2 WHERE history_v2_id = ?", {r.history_v2_id}), id);
    EXPECT_EQ(integer("SELECT created_at FROM history_v2 WHERE id = ?", {id}), 1000);
    EXPECT_EQ(integer("SELECT token_usage FROM history_v2 WHERE id = ?", {id}), 99);
    EXPECT_EQ(integer("SELECT deleted_at FROM history_v2 WHERE id = ?", {id}), deleted_at);
    // Reading by history id returns the row although it is soft-deleted, unlike the reads by
    // message id. An unknown id is left out of the result and is not an error.
    auto stored = run(repo->get_history_messages_by_history_v2_ids({r.history_v2_id, "no-such-id"}));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->at(0).micro_compact_strategy, "first");
    EXPECT_EQ(stored->at(0).messages.raw_messages.size(), 2u);
    // A plain create of the same id fails on the unique index.
    EXPECT_FALSE(run(repo->create(r)));
}

// A message of megabytes (read without the pool a short row's tree is made in) reads back equal,
// beside a short row, by every read; the row holds exactly the text it was written from.
TEST_F(HistoryRepo, ALongMessageIsReadBackEqual) {
    const std::string session = fresh("s-long");
    // Besides its 3 MiB, the text holds a quote, a backslash, a newline, a control character and a
    // letter of two bytes, so a fault in escaping or in counting bytes would show up as a
    // difference.
    auto long_one = record(session, fresh("m"), std::string(3 << 20, 'x') + "\"\\\n\x01 é" + std::string(1000, 'y'));
    long_one.messages.raw_messages.push_back(message("user", std::string(2 << 20, 'z')));
    long_one.messages.bottom_line_tool_call_summary = "summary";
    long_one.messages.mode = HistoryV2MessagesMode::Raw;
    auto short_one = record(session, fresh("m"), "short");
    ASSERT_TRUE(run(repo->create(long_one)));
    ASSERT_TRUE(run(repo->create(short_one)));
    // SQLite's length() counts characters for text but bytes for a blob. The cast makes it
    // comparable with the size of the C++ string, which is in bytes.
    EXPECT_EQ(integer("SELECT length(CAST(messages AS BLOB)) = ? FROM history_v2 WHERE history_v2_id = ?",
                      {std::int64_t(history_messages_json(long_one.messages).size()), long_one.history_v2_id}),
              1);

    auto by_ids = run(repo->get_history_messages_by_history_v2_ids({long_one.history_v2_id, short_one.history_v2_id}));
    ASSERT_TRUE(by_ids);
    ASSERT_EQ(by_ids->size(), 2u);
    // Each record is matched to its source by id, so this check does not depend on the order of
    // the two rows.
    for (const auto& r : *by_ids)
        EXPECT_EQ(r.messages, (r.history_v2_id == long_one.history_v2_id ? long_one : short_one).messages);
    const auto by_messages = read({long_one.message_id, short_one.message_id}, AgentTreeScope{});
    ASSERT_EQ(by_messages.size(), 2u);
    for (const auto& r : by_messages)
        EXPECT_EQ(r.messages, (r.history_v2_id == long_one.history_v2_id ? long_one : short_one).messages);
}

// Five live rows share one message and a sixth, of another message, is soft-deleted; each query
// below is told apart by how it treats that sixth row, the limit and the session.
TEST_F(HistoryRepo, ReadsAreLiveOnlyNewestFirstUnderALimit) {
    const std::string m = fresh("m"), other = fresh("m"), session = fresh("s");
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) {
        auto r = record(session, m, "step " + std::to_string(i));
        ids.push_back(r.history_v2_id);
        ASSERT_TRUE(run(repo->create(r)));
    }
    auto gone = record(session, other);
    ASSERT_TRUE(run(repo->create(gone)));
    ASSERT_TRUE(run(repo->mark_deleted_by_message_ids({other})));

    // The deleted row's message is asked for as well, and only the five live rows come back,
    // oldest first.
    EXPECT_EQ(ids_of(read({m, other}, AgentTreeScope{})), ids);
    // A limit of 0 means no limit, the same as passing none.
    EXPECT_EQ(ids_of(read({m}, AgentTreeScope{}, std::nullopt, 0)), ids);
    // The limit picks the newest rows but the result still runs oldest first: of steps 0 to 4, a
    // limit of 2 gives 3 and then 4.
    EXPECT_EQ(ids_of(read({m}, AgentTreeScope{}, std::nullopt, 2)), (std::vector<std::string>{ids[3], ids[4]}));
    // An empty list of message ids matches nothing; it is not taken as a missing filter.
    EXPECT_TRUE(read({}, AgentTreeScope{}).empty());
    // The session narrows the read further: the message id matches here, but the session does not,
    // so nothing comes back.
    auto by_session = run(repo->get_history_messages_by_message_ids(std::nullopt, {m}, std::string("other-session"),
                                                                    std::nullopt, AgentTreeScope{}));
    ASSERT_TRUE(by_session);
    EXPECT_TRUE(by_session->empty());

    // This count follows the live-only rule of the reads, 5 of the 6 rows, while the count by
    // session below gives 6.
    EXPECT_EQ(run(repo->get_history_messages_count_by_message_ids({m, other}, std::nullopt)).value(), 5u);
    EXPECT_EQ(run(repo->get_history_messages_count_by_message_ids({}, std::nullopt)).value(), 0u);
    EXPECT_EQ(ids_of(run(repo->get_history_messages_by_message_id(m, session)).value()), ids);
    EXPECT_TRUE(run(repo->get_history_messages_by_message_id(other, std::nullopt)).value().empty());
    // The session questions count soft-deleted rows.
    EXPECT_EQ(run(repo->count_history_messages_by_session_id(session)).value(), 6u);
    EXPECT_TRUE(run(repo->check_history_messages_by_session_id(session)).value());
    EXPECT_FALSE(run(repo->check_history_messages_by_session_id("empty-session")).value());
}

// A read again after the repository's own create and newest-usage update, with nothing else
// written, returns what a plain read on a fresh repository returns, whole and with raw messages
// deferred; any other write in between makes it read again.
TEST_F(HistoryRepo, AReadAfterItsOwnWritesIsAPlainRead) {
    const std::string session = fresh("s"), m = fresh("m"), answer = fresh("m");
    // The answer's id stands first although its record is created second. Results follow the order
    // of creation and not that of this list, which is why the first step is expected at index 1
    // further down.
    const std::vector<std::string> messages{answer, m};
    ASSERT_TRUE(run(repo->create(record(session, m, "question"))));
    ASSERT_TRUE(run(repo->create(record(session, answer, "first step"))));
    // Takes the repository as a parameter so that exactly the same query can run on the one under
    // test and on a fresh one.
    auto whole = [&](HistoryV2RepositoryImpl& from) {
        auto got = run(from.get_history_messages_by_message_ids(std::nullopt, messages, session, std::nullopt,
                                                                AgentTreeScope{}));
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : std::vector<HistoryV2Entity>{};
    };
    // The deferred read hands over the records and the texts of their messages separately. Parsing
    // the texts back into the records makes the result comparable with a whole read.
    auto deferred = [&](HistoryV2RepositoryImpl& from) {
        auto got = run(from.get_history_records_deferred(std::nullopt, messages, session, std::nullopt, AgentTreeScope{}));
        EXPECT_TRUE(got) << got.error().text();
        if (!got) return std::vector<HistoryV2Entity>{};
        // The two lists run in parallel: the text at index i belongs to the record at index i.
        for (std::size_t i = 0; i < got->records.size(); ++i)
            read_deferred_messages(got->records[i], got->messages_texts[i], nullptr);
        return got->records;
    };
    // A new repository has no rows kept from an earlier read, so it has to go to the database.
    // That makes its answer the reference for what is stored now.
    auto plain = [&] {
        HistoryV2RepositoryImpl fresh_repo(*db_);
        return whole(fresh_repo);
    };
    // Compares both forms of the read with the stored state. It also leaves the repository with a
    // recent read behind it, which is the starting point for the next write.
    auto same_as_plain = [&](const char* after) {
        SCOPED_TRACE(after);
        const auto expected = plain();
        EXPECT_EQ(whole(*repo), expected);
        EXPECT_EQ(deferred(*repo), expected);
        return expected;
    };
    same_as_plain("the first read");

    // A step: the newest record's usage, then the tool result's record; a record of another
    // message and one of another session leave the read as it was.
    ASSERT_TRUE(run(repo->set_newest_compact_token_usage(std::nullopt, messages, session, AgentTreeScope{}, 77)).value());
    // Many optional fields are filled in, so that one lost when the new record is joined to the
    // kept rows would differ from the plain read.
    auto result = record(session, answer, "tool result");
    result.summary = "summary";
    result.accumulated_summary = AccumulatedSummary{"acc", {}, 3, {}, true};
    result.compress_token_usage = 12;
    result.micro_compacted = false;
    result.micro_compact_strategy = "s";
    result.agent_run_id = "run";
    result.agent_type = AgentType::builder;
    result.content_source = "view_files";
    result.messages.raw_messages.push_back(message("tool", "contents"));
    result.messages.bottom_line_tool_call_summary = "read a file";
    ASSERT_TRUE(run(repo->create(result)));
    ASSERT_TRUE(run(repo->create(record(session, fresh("m"), "elsewhere"))));
    ASSERT_TRUE(run(repo->create(record(fresh("s"), answer, "another session"))));
    auto stepped = same_as_plain("a step");
    // Question, first step and tool result; the other message's record and the other session's
    // record stay out.
    ASSERT_EQ(stepped.size(), 3u);
    EXPECT_EQ(stepped[1].compress_token_usage, 77u);
    EXPECT_EQ(stepped[2].history_v2_id, result.history_v2_id);

    // The read was not made again: a change the repository did not write is not in it.
    exec("UPDATE history_v2 SET summary = 'outside' WHERE history_v2_id = ?", {result.history_v2_id});
    // The kept rows still hold the summary the record was created with. Reading "outside" here
    // would mean the database had been asked again.
    EXPECT_EQ(whole(*repo).back().summary, "summary");

    // Any other write counted in between reads again.
    HistoryV2RepositoryImpl other(*db_);
    struct Case {
        const char* name;
        std::function<bool()> write;
    };
    const std::vector<Case> cases{
        {"a create by another repository", [&] { return run(other.create(record(session, m, "later"))).has_value(); }},
        {"an update", [&] { return run(repo->set_summarized(result.history_v2_id, true)).has_value(); }},
        {"a deletion", [&] { return run(other.mark_deleted_by_message_ids({m})).has_value(); }},
        {"an upsert", [&] { return run(repo->create_or_update(record(session, answer, "upserted"))).has_value(); }},
    };
    // The cases build on each other's rows: the deletion takes out the question and the record
    // added by the first case, and the upsert then adds one for the answer. Each comparison also
    // renews the kept read that the next case has to invalidate.
    for (const auto& c : cases) {
        ASSERT_TRUE(c.write()) << c.name;
        same_as_plain(c.name);
    }
}

// The updates a step makes through the repository are applied to the rows it keeps from its last
// read, so the next read is served from them without reading the rows again; one that may move a
// row into or out of the read reads again.
TEST_F(HistoryRepo, UpdatesThroughTheRepositoryKeepTheReadWithTheirChange) {
    const std::string session = fresh("s"), m = fresh("m"), answer = fresh("m");
    const std::vector<std::string> messages{answer, m};
    auto question = record(session, m, "question");
    auto step = record(session, answer, std::string(300 * 1024, 'x'));
    ASSERT_TRUE(run(repo->create(question)));
    ASSERT_TRUE(run(repo->create(step)));
    auto whole = [&](HistoryV2RepositoryImpl& from) {
        auto got = run(from.get_history_messages_by_message_ids(std::nullopt, messages, session, std::nullopt,
                                                                AgentTreeScope{}));
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : std::vector<HistoryV2Entity>{};
    };
    auto plain = [&] {
        HistoryV2RepositoryImpl fresh_repo(*db_);
        return whole(fresh_repo);
    };
    // This read has to come before the direct change below. Done after it, the kept rows would
    // already contain "outside", and the marker could no longer tell a kept read from a new one.
    ASSERT_EQ(whole(*repo), plain());
    // Written past the repository: seen only by a read that reads the rows again.
    exec("UPDATE history_v2 SET summary = 'outside' WHERE history_v2_id = ?", {question.history_v2_id});

    struct Case {
        const char* name;
        std::function<bool()> update;
    };
    // Copied from the step before any update, with only the summary and updated_at changed. The
    // same value serves the partial update first and the whole update at the end.
    HistoryV2Entity server = step;
    server.summary = "from the server";
    server.updated_at = 2000;
    // The order matters for the final checks: "summary text" replaces the server's summary, and
    // usage 78 replaces 77. The last case succeeds when its update fails, since an update of an
    // unknown id has to leave the kept rows usable too.
    const std::vector<Case> cases{
        {"a partial server update", [&] { return run(repo->update_by_server(server, true)).has_value(); }},
        {"a summary", [&] { return run(repo->add_summary(step.history_v2_id, "summary text")).has_value(); }},
        {"an accumulated summary",
         [&] { return run(repo->add_accumulated_summary(step.history_v2_id, AccumulatedSummary{"acc", {}, 3, {}, true})).has_value(); }},
        {"a usage", [&] { return run(repo->set_compact_token_usage(step.history_v2_id, 77)).has_value(); }},
        {"the newest usage",
         [&] { return run(repo->set_newest_compact_token_usage(std::nullopt, messages, session, AgentTreeScope{}, 78)).value(); }},
        {"summarized", [&] { return run(repo->set_summarized(step.history_v2_id, true)).has_value(); }},
        {"micro compacted", [&] { return run(repo->set_micro_compacted(step.history_v2_id, true)).has_value(); }},
        {"a row that is not there", [&] { return !run(repo->set_summarized("no-such-id", true)).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.update());
        // The stored question now reads "outside", while the kept one still has its first summary.
        // Putting that summary back into the expected rows makes the comparison hold only if the
        // step's update was applied to the kept rows and the database was not read again.
        auto expected = plain();
        ASSERT_EQ(expected.size(), 2u);
        EXPECT_EQ(expected[0].summary, "outside");
        expected[0].summary = question.summary;
        EXPECT_EQ(whole(*repo), expected);
    }
    // Confirms that the updates reached the database as well, and not only the rows kept in
    // memory.
    const auto stored = plain();
    EXPECT_EQ(stored[1].summary, "summary text");
    ASSERT_TRUE(stored[1].accumulated_summary);
    EXPECT_EQ(stored[1].accumulated_summary->summary, "acc");
    EXPECT_EQ(stored[1].updated_at, 2000);
    EXPECT_EQ(stored[1].compress_token_usage, 78u);
    EXPECT_EQ(stored[1].micro_compacted, true);

    // A whole server update writes the row's session as well: the next read reads the rows.
    ASSERT_TRUE(run(repo->update_by_server(server, false)));
    // Here the expected rows are used as they are: equality means the repository now sees
    // "outside" too, so it has read the rows again.
    EXPECT_EQ(whole(*repo), plain());
}

// Rows past the short bound kept between runs (a few MiB) are kept for the next read only while a
// run holds them, and let go with the last holder.
TEST_F(HistoryRepo, ALongHistoryIsKeptForTheNextReadOnlyWhileARunHoldsIt) {
    const std::string session = fresh("s"), m = fresh("m");
    std::vector<HistoryV2Entity> stored;
    // Six messages of 1 MiB each, together past the bound, with a different letter in each so that
    // no two rows are alike.
    for (int i = 0; i < 6; ++i) {
        stored.push_back(record(session, m, std::string(1024 * 1024, static_cast<char>('a' + i))));
        ASSERT_TRUE(run(repo->create(stored.back())));
    }
    // The oldest row's summary shows where a read came from: the latest direct change appears only
    // if the rows were fetched again.
    auto first_summary = [&] {
        auto got = run(repo->get_history_messages_by_message_ids(std::nullopt, {m}, session, std::nullopt,
                                                                 AgentTreeScope{}));
        EXPECT_TRUE(got) << got.error().text();
        EXPECT_EQ(got ? got->size() : 0u, stored.size());
        return got && !got->empty() ? got->front().summary.value_or("") : std::string();
    };
    // Written past the repository: seen only by a read that reads the rows again.
    auto write_outside = [&](const std::string& text) {
        exec("UPDATE history_v2 SET summary = ? WHERE history_v2_id = ?", {text, stored.front().history_v2_id});
    };
    // Its result is not needed; the read gives the repository the chance to keep the rows, and the
    // next one shows that it did not.
    first_summary();
    write_outside("one");
    EXPECT_EQ(first_summary(), "one") << "not held: read again";

    // The holders are taken before the read, so the rows it fetches, with "one" in them, are kept.
    // Two of them are needed to show that letting go of one is not enough.
    auto held = repo->hold_kept_rows();
    auto second = repo->hold_kept_rows();
    first_summary();
    write_outside("two");
    EXPECT_EQ(first_summary(), "one") << "held: served from the kept rows";
    held.reset();
    EXPECT_EQ(first_summary(), "one") << "still held by the second holder";
    second.reset();
    // The change to "two" was stored long before this read, but it becomes visible only now that
    // no holder is left.
    EXPECT_EQ(first_summary(), "two") << "let go with the last holder";
}

TEST_F(HistoryRepo, SingleColumnUpdatesAndServerUpdates) {
    auto r = record(fresh("s"), fresh("m"));
    ASSERT_TRUE(run(repo->create(r)));
    ASSERT_TRUE(run(repo->add_summary(r.history_v2_id, "summary text")));
    ASSERT_TRUE(run(repo->add_accumulated_summary(r.history_v2_id, AccumulatedSummary{"acc", {}, 3, {}, true})));
    // This value is above 2147483647, the largest signed 32-bit number, so a narrower signed type
    // anywhere on the way would bring it back changed.
    ASSERT_TRUE(run(repo->set_compact_token_usage(r.history_v2_id, 4000000000u)));
    ASSERT_TRUE(run(repo->set_summarized(r.history_v2_id, true)));
    ASSERT_TRUE(run(repo->set_micro_compacted(r.history_v2_id, true)));
    auto stored = run(repo->get_history_messages_by_history_v2_ids({r.history_v2_id})).value().at(0);
    EXPECT_EQ(stored.summary, "summary text");
    EXPECT_EQ(stored.accumulated_summary->summary, "acc");
    EXPECT_EQ(stored.compress_token_usage, 4000000000u);
    EXPECT_TRUE(stored.summarized_above);
    EXPECT_EQ(stored.micro_compacted, true);
    // Updates of single columns leave updated_at alone: it is still the 1000 from creation. Only
    // the server updates below move it.
    EXPECT_EQ(stored.updated_at, 1000);

    // An update that matches no row is an error whose text names the id, so the caller can tell it
    // from a successful write.
    auto missing = run(repo->set_summarized("no-such-id", true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 4040);
    EXPECT_EQ(missing.error().text(), "history_v2 with id no-such-id not found");

    // The changed fields fall into three groups. The partial update writes the summary and
    // updated_at; the whole update also writes token_usage and content_source; message_id and
    // created_at are written by neither. So token_usage stays 10 after the first call and becomes
    // 1 after the second.
    HistoryV2Entity server = stored;
    server.message_id = "changed";
    server.created_at = 9;
    server.token_usage = 1;
    server.content_source = "server";
    server.summary = "partial";
    server.updated_at = 2000;
    ASSERT_TRUE(run(repo->update_by_server(server, true)));
    auto partial = run(repo->get_history_messages_by_history_v2_ids({r.history_v2_id})).value().at(0);
    EXPECT_EQ(partial.summary, "partial");
    EXPECT_EQ(partial.updated_at, 2000);
    EXPECT_EQ(partial.token_usage, 10);
    EXPECT_EQ(partial.content_source, "");
    ASSERT_TRUE(run(repo->update_by_server(server, false)));
    auto full = run(repo->get_history_messages_by_history_v2_ids({r.history_v2_id})).value().at(0);
    EXPECT_EQ(full.token_usage, 1);
    EXPECT_EQ(full.content_source, "server");
    EXPECT_EQ(full.message_id, r.message_id);
    EXPECT_EQ(full.created_at, 1000);
    // A server update does not insert: for an unknown id it fails with the same code as the
    // single-column updates.
    server.history_v2_id = "no-such-id";
    EXPECT_EQ(run(repo->update_by_server(server, false)).error().code, 4040);
}

TEST_F(HistoryRepo, DebugCopyTakesTheFirstRowsWithFreshIds) {
    const std::string source = fresh("m"), target = fresh("m");
    std::vector<std::string> texts;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(repo->create(record("s", source, "r" + std::to_string(i)))));
    // A count of 0 copies nothing, whereas a limit of 0 in the reads means no limit.
    ASSERT_TRUE(run(repo->debug_copy_messages(source, target, 0)));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM history_v2 WHERE message_id = ?", {target}), 0);
    // Two of the five rows are copied, the oldest ones and in their order, so the copies hold r0
    // and r1.
    ASSERT_TRUE(run(repo->debug_copy_messages(source, target, 2)));
    auto copies = run(repo->get_history_messages_by_message_id(target, std::nullopt)).value();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(join_text_parts(copies[0].messages.raw_messages[0]), "r0");
    EXPECT_EQ(join_text_parts(copies[1].messages.raw_messages[0]), "r1");
    // The copies need ids of their own, because the unique index refuses a second row with the
    // same history_v2_id.
    EXPECT_EQ(copies[0].history_v2_id.size(), 24u);
}

// Root runs r1 (live), r2 (child of r1), r3 (deleted) and r4 (empty parent).
class HistoryScopes : public HistoryRepo {
protected:
    // The prefix is new for each test, so run ids do not meet those of another test. An empty
    // parent is stored for the fourth run because it has to count as a root just like a missing
    // one.
    void SetUp() override {
        HistoryRepo::SetUp();
        prefix = fresh("run");
        agent_run(prefix + "1", std::nullopt);
        agent_run(prefix + "2", prefix + "1");
        agent_run(prefix + "3", std::nullopt, 55);
        agent_run(prefix + "4", std::string());
        message_id = fresh("m");
    }
    // Creates a record in one of the runs from SetUp. Without a suffix the record gets no run, and
    // an empty message stands for the message id the fixture shares.
    HistoryV2Entity add(std::optional<std::string> run_suffix, std::optional<AgentType> type,
                        std::string message = "") {
        auto r = record("s", message.empty() ? message_id : message);
        if (run_suffix) r.agent_run_id = prefix + *run_suffix;
        r.agent_type = type;
        EXPECT_TRUE(run(repo->create(r)));
        return r;
    }
    std::string prefix, message_id;
};

TEST_F(HistoryScopes, EachScopeKeepsItsRecords) {
    auto root = add("1", AgentType::builder);
    auto child = add("2", AgentType::search);
    auto none = add(std::nullopt, std::nullopt);
    auto deleted_run = add("3", AgentType::vond_builder);
    auto empty_parent = add("4", AgentType::vond_builder);
    const std::vector<std::string> m{message_id};

    // Without a reader context, a record with no run counts as root. The child run's record and
    // the deleted run's record are left out.
    EXPECT_EQ(ids_of(read(m, RootRunsScope{})),
              (std::vector<std::string>{root.history_v2_id, none.history_v2_id, empty_parent.history_v2_id}));
    // Strict: only records of run-owning agent types in root runs.
    HistoryReaderContext vond{AgentType::vond_builder, false, std::nullopt, std::nullopt};
    // With this reader only the fourth run's record remains: the builder record is in a root run
    // but has another type, the untyped one has no run, and the third run is deleted.
    EXPECT_EQ(ids_of(read(m, RootRunsScope{}, vond)), (std::vector<std::string>{empty_parent.history_v2_id}));
    // Without a context the scope keeps builder records and those with no type.
    EXPECT_EQ(ids_of(read(m, SameAgentTypeScope{})), (std::vector<std::string>{root.history_v2_id, none.history_v2_id}));
    EXPECT_EQ(ids_of(read(m, AgentRunScope{prefix + "2"})), (std::vector<std::string>{child.history_v2_id}));
    // A run that does not exist gives an empty result; the scope does not fall back to all
    // records.
    EXPECT_TRUE(read(m, AgentRunScope{"nobody"}).empty());
    // The two halves add up. The builder and untyped records come in through the root runs, which
    // are not strict here, and the deleted run's record comes in through its type. Only the search
    // record of the child run meets neither condition.
    EXPECT_EQ(ids_of(read(m, RootRunsOrSameAgentTypeScope{}, vond)),
              (std::vector<std::string>{root.history_v2_id, none.history_v2_id, deleted_run.history_v2_id,
                                        empty_parent.history_v2_id}));
    // With no context there is no answer message to go by, and all five records are kept.
    EXPECT_EQ(read(m, CurrentMessageAgentScope{}).size(), 5u);
}

// Neither record passes the strict rule: one is of type builder, the other has neither a run nor a
// type. The plain root scope without a context keeps both kinds, as the test above shows.
TEST_F(HistoryScopes, StrictRootRunsWithoutRunOwnersIsEmpty) {
    add("1", AgentType::builder);
    add(std::nullopt, std::nullopt);
    HistoryReaderContext strict{AgentType::builder, true, std::nullopt, std::nullopt};
    EXPECT_TRUE(read({message_id}, RootRunsScope{}, strict).empty());
}

TEST_F(HistoryScopes, CurrentMessageAgentAddsTheRunOfTheAnswer) {
    const std::string answer = fresh("m");
    auto own = add(std::nullopt, AgentType::chat);
    auto other = add("2", AgentType::search, answer);
    add("1", AgentType::builder);
    // The reader is of type chat and names the answer's message. Its own record is kept for its
    // type, the search record because it is in the run that wrote the answer, and the builder
    // record is dropped.
    HistoryReaderContext chat{AgentType::chat, false, std::nullopt, answer};
    EXPECT_EQ(ids_of(read({message_id, answer}, CurrentMessageAgentScope{}, chat)),
              (std::vector<std::string>{own.history_v2_id, other.history_v2_id}));
}

// The newest record's usage set in one write transaction lands where a read of the newest record
// and an update of it put it, for every scope, a soft-deleted newer record left out.
TEST_F(HistoryScopes, TheNewestRecordsUsageIsSetAsByAReadAndAnUpdate) {
    // Calls the base interface's version, which reads the newest record and then updates it, in
    // place of the single transaction of the implementation. Its outcome is the reference for each
    // scope.
    class TwoSteps final : public HistoryV2RepositoryImpl {
    public:
        using HistoryV2RepositoryImpl::HistoryV2RepositoryImpl;
        Task<bool> set_newest_compact_token_usage(std::optional<HistoryReaderContext> context,
                                                  std::vector<std::string> message_ids,
                                                  std::optional<std::string> session_id, HistoryReadScope scope,
                                                  std::uint32_t tokens) override {
            return HistoryV2Repository::set_newest_compact_token_usage(std::move(context), std::move(message_ids),
                                                                       std::move(session_id), std::move(scope), tokens);
        }
    };
    TwoSteps two_steps(*db_);
    const std::string gone = fresh("m");
    // A braced list is evaluated from left to right, so the record of the second run is the newer
    // one and index 1 is the newest live record.
    const std::vector<HistoryV2Entity> records{add("1", AgentType::builder), add("2", AgentType::search)};
    // Newer than both records above but deleted at once. Its message stays in the query, so a
    // write that overlooked the deletion would choose it.
    add("1", AgentType::builder, gone);
    ASSERT_TRUE(run(repo->mark_deleted_by_message_ids({gone})));
    const std::vector<std::string> messages{message_id, gone};
    // NULL is read as -1, which keeps a usage that was not set apart from a usage of 0.
    auto usage_of_each = [&] {
        std::vector<std::int64_t> out;
        for (const auto& r : records)
            out.push_back(integer("SELECT IFNULL(compress_token_usage, -1) FROM history_v2 WHERE history_v2_id = ?",
                                  {r.history_v2_id}));
        return out;
    };
    const HistoryReaderContext search{AgentType::search, false, std::nullopt, std::nullopt};
    const HistoryReaderContext answering{AgentType::builder, false, std::nullopt, message_id};
    const HistoryReaderContext answering_gone{AgentType::builder, false, std::nullopt, gone};
    // `found` tells whether the newest live record passes the scope. There is no search for an
    // older one: for the first run the answer is false although that run has a record of its own.
    // For the deleted answer, no live record gives a run, and the newest record's type is not the
    // reader's.
    struct Case {
        const char* name;
        HistoryReadScope scope;
        std::optional<HistoryReaderContext> context;
        bool found;
    };
    for (const auto& c : {Case{"agent tree", AgentTreeScope{}, std::nullopt, true},
                          Case{"the newest record's run", AgentRunScope{prefix + "2"}, std::nullopt, true},
                          Case{"another run", AgentRunScope{prefix + "1"}, std::nullopt, false},
                          Case{"another agent type", SameAgentTypeScope{}, std::nullopt, false},
                          Case{"the same agent type", SameAgentTypeScope{}, search, true},
                          Case{"the answer's run", CurrentMessageAgentScope{}, answering, true},
                          Case{"a deleted answer's run", CurrentMessageAgentScope{}, answering_gone, false},
                          Case{"root runs", RootRunsScope{}, std::nullopt, false},
                          Case{"root runs or the same type", RootRunsOrSameAgentTypeScope{}, search, true}}) {
        SCOPED_TRACE(c.name);
        exec("UPDATE history_v2 SET compress_token_usage = NULL", {});
        auto by_two = run(two_steps.set_newest_compact_token_usage(c.context, messages, std::string("s"), c.scope, 7));
        ASSERT_TRUE(by_two);
        EXPECT_EQ(*by_two, c.found);
        const auto expected = usage_of_each();
        EXPECT_EQ(expected[1], c.found ? 7 : -1);
        // Cleared again between the two ways; otherwise a 7 left by the first would hide a second
        // one that wrote nothing.
        exec("UPDATE history_v2 SET compress_token_usage = NULL", {});
        auto by_one = run(repo->set_newest_compact_token_usage(c.context, messages, std::string("s"), c.scope, 7));
        ASSERT_TRUE(by_one);
        EXPECT_EQ(*by_one, c.found);
        // Both rows are compared, so a write to the older record by only one of the two ways would
        // show as well.
        EXPECT_EQ(usage_of_each(), expected);
    }
    // With no message ids there is no newest record; the answer is false and not an error.
    EXPECT_FALSE(run(repo->set_newest_compact_token_usage(std::nullopt, {}, std::string("s"), AgentTreeScope{}, 7)).value());
}

// A write transaction that is rolled back is made again as a read and an update: they set the
// newest record when they succeed, and their error is returned, nothing set, when they fail too.
TEST_F(HistoryScopes, ARolledBackUsageWriteIsMadeAgainInTwoSteps) {
    // Drops the trigger that refuses the update before its own update, when told to.
    class Lifting final : public HistoryV2RepositoryImpl {
    public:
        // The base class is initialised before the members, so it takes a copy of the connection
        // first, and only then is the parameter moved into `conn`.
        explicit Lifting(dal::AgentDbConnection db) : HistoryV2RepositoryImpl(db), conn(std::move(db)) {}
        // Only the second way, the read followed by an update, goes through this method, so the
        // counter shows whether it was taken. The trigger has to be dropped before the update is
        // passed on, or that would be refused as well.
        Task<void> set_compact_token_usage(std::string history_v2_id, std::uint32_t tokens) override {
            ++updates;
            if (lift) {
                dal::Statement drop{"DROP TRIGGER refuse_usage", {}};
                auto dropped = co_await conn.execute_statement(std::move(drop));
                if (!dropped) co_return std::unexpected(common::database_error(dropped.error()));
            }
            co_return co_await HistoryV2RepositoryImpl::set_compact_token_usage(std::move(history_v2_id), tokens);
        }
        dal::AgentDbConnection conn;
        bool lift = true;
        int updates = 0;
    };
    const auto older = add("1", AgentType::builder);
    const auto newest = add("2", AgentType::search);
    auto usage = [&](const HistoryV2Entity& r) {
        return integer("SELECT IFNULL(compress_token_usage, -1) FROM history_v2 WHERE history_v2_id = ?",
                       {r.history_v2_id});
    };
    // The trigger fires only for updates that set compress_token_usage, so creating and reading
    // records still works while it is in place. Its message lets the test recognise the error
    // later.
    const std::string refuse =
        "CREATE TRIGGER refuse_usage BEFORE UPDATE OF compress_token_usage ON history_v2 "
        "BEGIN SELECT RAISE(ABORT, 'usage refused'); END";
    Lifting lifting(*db_);

    exec(refuse);
    // The single transaction meets the trigger and is rolled back. The update that follows lifts
    // the trigger and succeeds, hence one counted update and 7 on the newest record only.
    auto set = run(lifting.set_newest_compact_token_usage(std::nullopt, {message_id}, std::string("s"),
                                                          AgentTreeScope{}, 7));
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_TRUE(*set);
    EXPECT_EQ(lifting.updates, 1);
    EXPECT_EQ(usage(older), -1);
    EXPECT_EQ(usage(newest), 7);

    // Refused again: the rows read before are not taken as changed either.
    exec(refuse);
    lifting.lift = false;
    auto read_all = [&] {
        auto got = run(lifting.get_history_messages_by_message_ids(std::nullopt, {message_id}, std::nullopt,
                                                                   std::nullopt, AgentTreeScope{}));
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got : std::vector<HistoryV2Entity>{};
    };
    // Reading first gives the repository rows to keep. If it changed those before the write had
    // succeeded, the read after the failure would show 9 and not 7.
    ASSERT_EQ(read_all().size(), 2u);
    auto refused = run(lifting.set_newest_compact_token_usage(std::nullopt, {message_id}, std::string("s"),
                                                              AgentTreeScope{}, 9));
    ASSERT_FALSE(refused);
    // The caller gets the database's own message, so the cause of the refusal is not lost on the
    // way through the second attempt.
    EXPECT_NE(refused.error().text().find("usage refused"), std::string::npos) << refused.error().text();
    // Two in total, one from each half: the failed update is tried once and not repeated.
    EXPECT_EQ(lifting.updates, 2);
    EXPECT_EQ(usage(newest), 7);
    const auto after = read_all();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.back().compress_token_usage, 7u);
    // Nothing lifted the trigger this time, and left in place it would go on refusing usage
    // updates in this database.
    exec("DROP TRIGGER refuse_usage");
}

// Fails its first `failures` root-run queries.
class FlakyRepository final : public HistoryV2RepositoryImpl {
public:
    FlakyRepository(dal::AgentDbConnection db, int failures) : HistoryV2RepositoryImpl(std::move(db)), left(failures) {}
    // Overrides a single attempt only, so the retry loop around it is the real one. Each call is
    // counted, failed or not.
    boost::asio::awaitable<RepoResult<std::vector<AgentRunRow>>> query_root_agent_runs_once(
        std::vector<std::string> ids) override {
        ++attempts;
        if (left > 0) {
            --left;
            co_return std::unexpected(common::system_error("injected"));
        }
        co_return co_await HistoryV2RepositoryImpl::query_root_agent_runs_once(std::move(ids));
    }
    std::atomic<int> left, attempts{0};
};

TEST_F(HistoryScopes, RootRunQueryIsRetriedTwice) {
    auto root = add("1", AgentType::builder);
    auto child = add("2", AgentType::search);
    // The log capture is shared, so it is cleared before each half; the counts below then cover
    // only that half's lines.
    auto& log = dal_test::log_capture();

    log.clear();
    // Two injected failures leave the third and last attempt to succeed, so the scope is applied
    // as usual and only the root record returns. The waits double from 100 ms to 200 ms.
    FlakyRepository twice(*db_, 2);
    auto kept = run(twice.get_history_messages_by_message_ids(std::nullopt, {message_id}, std::nullopt, std::nullopt,
                                                              RootRunsScope{}));
    EXPECT_EQ(ids_of(kept.value()), (std::vector<std::string>{root.history_v2_id}));
    EXPECT_EQ(twice.attempts, 3);
    auto lines = log.lines();
    EXPECT_EQ(dal_test::count_lines(lines, "[HistoryV2Repository] Query root agent runs failed on attempt 1/3: "), 1u);
    EXPECT_EQ(dal_test::count_lines(lines, "[HistoryV2Repository] Retrying in 100ms"), 1u);
    EXPECT_EQ(dal_test::count_lines(lines, "[HistoryV2Repository] Retrying in 200ms"), 1u);
    EXPECT_EQ(dal_test::count_lines(lines, "[HistoryV2Repository] Query root agent runs succeeded on attempt 3"), 1u);

    log.clear();
    // Three failures use up all the attempts. The read still succeeds, but without the run filter:
    // the child's record comes back too, and a final log line tells of it.
    FlakyRepository always(*db_, 3);
    auto unfiltered = run(always.get_history_messages_by_message_ids(std::nullopt, {message_id}, std::nullopt,
                                                                     std::nullopt, RootRunsScope{}));
    EXPECT_EQ(ids_of(unfiltered.value()), (std::vector<std::string>{root.history_v2_id, child.history_v2_id}));
    EXPECT_EQ(always.attempts, 3);
    lines = log.lines();
    EXPECT_EQ(dal_test::count_lines(lines, "Query root agent runs failed on attempt"), 3u);
    EXPECT_EQ(dal_test::count_lines(lines, "[HistoryV2Repository] Failed to query root agent runs after retries: "), 1u);
}

class ServerHistoryRepo : public HistoryDbSuite<ServerHistoryRepo> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<ServerHistoryRepositoryImpl>(*db_);
    }
    // item_token_usage is left unset here, so a test can tell a missing usage from one it sets
    // itself.
    static adapter::ServerHistory item(std::string id, std::string client, std::int64_t created_at) {
        adapter::ServerHistory h;
        h.history_id = std::move(id);
        h.client_history_id = std::move(client);
        h.conversation_id = "conv";
        h.messages = "{}";
        h.created_at = created_at;
        h.summary = "sum";
        return h;
    }
    std::shared_ptr<ServerHistoryRepositoryImpl> repo;
};

TEST_F(ServerHistoryRepo, MapsIdsBothWays) {
    const std::string c = fresh("c"), a = fresh("a"), b = fresh("b"), d = fresh("d");
    // The same server id is written twice with different client ids. The second write replaces the
    // first mapping, so one row remains and "first-client" no longer leads to it.
    ASSERT_TRUE(run(repo->insert_or_update_server_history(item(b, "first-client", 30))));
    ASSERT_TRUE(run(repo->insert_or_update_server_history(item(b, c, 30))));
    ASSERT_TRUE(run(repo->insert_or_update_server_history(item(a, c, 20))));
    auto with_tokens = item(d, c, 10);
    with_tokens.item_token_usage = 7;
    ASSERT_TRUE(run(repo->insert_or_update_server_history(with_tokens)));
    EXPECT_EQ(integer("SELECT COUNT(*) FROM server_history_info WHERE history_id = ?", {b}), 1);
    // A usage that was not given is stored as NULL and not as 0.
    EXPECT_EQ(integer("SELECT COUNT(*) FROM server_history_info WHERE item_token_usage IS NULL AND history_id = ?", {a}),
              1);

    // The server ids come back by created_at, 10, 20 and 30, which is the reverse of the order
    // they were written in. A client id with no mapping adds nothing.
    EXPECT_EQ(run(repo->get_server_ids_by_client_ids({c, "unknown"})).value(), (std::vector<std::string>{d, a, b}));
    EXPECT_TRUE(run(repo->get_server_ids_by_client_ids({})).value().empty());
    // Two server ids with the same client id give it once. An unmapped server id is passed through
    // as it is, whereas an unmapped client id above is dropped.
    EXPECT_EQ(run(repo->get_client_ids_by_server_ids({a, b, "loose"})).value(), (std::vector<std::string>{c, "loose"}));

    // Splits the request into the histories found and the ids without a row. The missing ids keep
    // the order in which they were asked for.
    auto [found, missing] = run(repo->get_server_histories_by_ids({"x", d, "y"})).value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].history_id, d);
    EXPECT_EQ(found[0].item_token_usage, 7);
    EXPECT_EQ(found[0].summary, "sum");
    EXPECT_EQ(missing, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace history_test
