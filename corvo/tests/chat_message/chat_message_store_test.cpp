// The chat message repository and service over a real encrypted agent database.
#include "fixture.hpp"

#include "../dal/helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <random>
#include <set>

namespace chat_message_test {
namespace {

// The tests share the fixture's repository, service and database. They write through `messages` or
// `service` and often look at the tables with raw SQL, so that a mistake made alike in writing and
// reading cannot cancel itself out. Each test makes its own sessions and filters by session or
// message id, which keeps rows of other tests out of its results.
class MessageStore : public ChatStoreSuite<MessageStore> {};

// A template because it serves both the converted messages and the plain table rows, which each
// have a `message_id`.
template <class Message>
std::vector<std::string> ids_of(const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.message_id);
    return out;
}

TEST_F(MessageStore, RoundTripOfEveryKindKeepsContentAndMapsEmptyColumnsToAbsent) {
    auto s = make_session();
    auto u = user_message(s, 1);
    u.content = GeneralContent{{chat::TextPart{"look"}, chat::ImagePart{"img-1"}}};
    auto a = answer(s, 2, u.message_id);
    auto t = task_message(s, 3);
    t.user_message_context = boost::json::object{{"x", 1}};
    store({u, a, t});

    // The stored JSON is compared as text, so the key order of a part, and the explicit null of an
    // answer without reasoning below, belong to the storage format. Changing either would make new
    // rows differ from the ones already stored.
    EXPECT_EQ(text("SELECT content FROM chat_message_general WHERE message_id = ?", {u.message_id}),
              R"([{"type":"text","text_content":"look"},{"type":"image","image_id":"img-1"}])");
    EXPECT_EQ(text("SELECT content FROM chat_message_chat WHERE message_id = ?", {a.message_id}),
              R"({"content":"answer","reasoning_content":null})");
    EXPECT_EQ(text("SELECT reply_to_message_id FROM chat_message WHERE message_id = ?", {u.message_id}), "");
    // One query checks both columns: the sum of two values that are not negative is 0 just when
    // both are 0.
    EXPECT_EQ(count("SELECT is_archived + deleted_at FROM chat_message WHERE message_id = ?", {u.message_id}), 0);

    // The ids are asked for as task, user, answer and come back as user, answer, task. A caller
    // that needs the order of its request has to sort the result itself.
    auto back = run(messages->get_multi_by_message_ids({t.message_id, u.message_id, a.message_id}));
    ASSERT_TRUE(back) << back.error().text();
    // the rows as the database returns them: in insertion order here
    ASSERT_EQ(ids_of(*back), (std::vector<std::string>{u.message_id, a.message_id, t.message_id}));
    EXPECT_FALSE((*back)[0].reply_to_message_id);
    EXPECT_FALSE((*back)[0].user_message_context);
    EXPECT_EQ((*back)[1].reply_to_message_id, u.message_id);
    EXPECT_EQ(std::get<GeneralContent>((*back)[0].content).parts.size(), 2u);
    EXPECT_EQ(std::get<ChatContent>((*back)[1].content).content, "answer");
    EXPECT_EQ(std::get<TaskContent>((*back)[2].content).content, (boost::json::object{{"k", 1}}));
    EXPECT_EQ((*back)[2].user_message_context, (boost::json::value(boost::json::object{{"x", 1}})));
}

TEST_F(MessageStore, ConversionKeepsInputOrderSkipsMissingContentAndLogs) {
    auto& log = dal_test::log_capture();
    // The capture outlives a single call, so lines left from earlier work would spoil the exact
    // counts below.
    log.clear();
    auto s = make_session();
    std::vector<ChatMessage> list;
    // More ids of each kind than a chunk of a long list holds, all read by one reader.
    for (std::uint32_t i = 0; i < 40; ++i) list.push_back(i % 3 == 0 ? user_message(s, i) : i % 3 == 1 ? answer(s, i, "") : task_message(s, i));
    store(list);
    // 1 % 3 is 1, so `list[1]` is an answer and its content lies in chat_message_chat. Only that
    // side row goes. The message row stays, which makes the list conversion leave the message out
    // instead of failing.
    exec("DELETE FROM chat_message_chat WHERE message_id = ?", {list[1].message_id});
    std::vector<ChatMessageRow> rows;
    // The rows go in newest first, against the order of insertion. A conversion that answered in
    // database order would pass with a forward list but fails with this one.
    for (auto it = list.rbegin(); it != list.rend(); ++it) rows.push_back(to_row(*it));
    rows.push_back(to_row(list[0]));  // the same id twice: one message, at its first place
    rows.push_back(to_row(list[4]));
    auto out = run(messages->fast_convert_chat_message_models(rows));
    ASSERT_TRUE(out) << out.error().text();
    std::vector<std::string> expected;
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->message_id != list[1].message_id) expected.push_back(it->message_id);
    EXPECT_EQ(ids_of(*out), expected);
    // The count is the number of rows passed in: 40 messages and 2 repeats make 42. The repeats
    // fall together with their first places and `list[1]` has no content, so 40 - 1 = 39 messages
    // come out.
    EXPECT_EQ(dal_test::count_lines(log.lines(), "fast_convert_chat_message_models: count=42, actual=39, duration="), 1u);

    // An empty input succeeds and still writes its log line, with both figures at 0.
    auto empty = run(messages->fast_convert_chat_message_models({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(dal_test::count_lines(log.lines(), "count=0, actual=0, duration="), 1u);
}

// A long list has its contents fetched by several readers and converted on several threads: the
// order, the left-out messages and the failure reported stay those of one reader.
TEST_F(MessageStore, LongListsKeepOrderAndReportTheFirstFailure) {
    auto& log = dal_test::log_capture();
    auto s = make_session();
    std::vector<ChatMessage> list;
    // The index starts at 1, so `list[k]` has index k + 1. The remainder by 3 picks the kind: 0 a
    // user message, 1 an answer, 2 a task. The positions used below depend on this.
    for (std::uint32_t i = 1; i <= 1500; ++i)
        list.push_back(i % 3 == 0   ? user_message(s, i, "q" + std::to_string(i))
                       : i % 3 == 1 ? answer(s, i, "", "a" + std::to_string(i))
                                    : task_message(s, i));
    store(list);
    exec("DELETE FROM chat_message_chat WHERE message_id = ?", {list[699].message_id});
    // Cleared after storing and just before the read, so that the one conversion line counted
    // below can come from this read only.
    log.clear();
    // A limit of 0 with no cursor asks for the whole list.
    auto page = run(messages->get_multi_by_session_id(s, 0, std::nullopt));
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < list.size(); ++k)
        if (k != 699) expected.push_back(list[k].message_id);
    EXPECT_EQ(ids_of(page->items), expected);
    // With `list[699]` left out, each later message moves up one place. Item 1498 is therefore
    // `list[1499]`, index 1500, a user message with the text q1500, and item 1001 is `list[1002]`,
    // index 1003, an answer with the text a1003. Item 1 lies before the gap and is still
    // `list[1]`, a task.
    const auto& parts = std::get<GeneralContent>(page->items[1498].content).parts;
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(std::get<chat::TextPart>(parts[0]).text_content.get(), "q1500");
    EXPECT_EQ(std::get<ChatContent>(page->items[1001].content).content, "a1003");
    EXPECT_EQ(std::get<TaskContent>(page->items[1].content).task_id, "task-1");
    EXPECT_EQ(dal_test::count_lines(log.lines(), "fast_convert_chat_message_models: count=1500, actual=1499"), 1u);

    // A broken chat content and a broken general content further on: the general one is met first,
    // as the general contents are read first.
    exec("UPDATE chat_message_chat SET content = '[]' WHERE message_id = ?", {list[1398].message_id});
    exec("UPDATE chat_message_general SET content = '{}' WHERE message_id = ?", {list[1499].message_id});
    // Reading the broken general message alone gives the error text to compare with. The long read
    // must report that same text, although the broken answer, `list[1398]`, stands earlier in the
    // list.
    auto alone = run(messages->get(list[1499].message_id));
    ASSERT_FALSE(alone);
    auto failed = run(messages->get_multi_by_session_id(s, 0, std::nullopt));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), alone.error().text());
    // Reversed, the broken general message comes first and the broken answer later. Both orders
    // must report the same failure, so the result does not hang on which reader finishes first.
    std::vector<ChatMessageRow> rows;
    for (auto it = list.rbegin(); it != list.rend(); ++it) rows.push_back(to_row(*it));
    auto converted = run(messages->fast_convert_chat_message_models(rows));
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().text(), alone.error().text());
}

TEST_F(MessageStore, ConversionFailures) {
    auto s = make_session();
    auto g = user_message(s, 1);
    auto t = task_message(s, 2);
    store({g, t});
    auto bad_type = to_row(g);
    // One row with an unknown type fails the whole conversion. It is not left out quietly, as a
    // row without its content would be.
    bad_type.message_type = "Chat";
    auto r = run(messages->fast_convert_chat_message_models({bad_type}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid chat message type: Chat");
    EXPECT_EQ(r.error().code, 0);

    // a task whose content is not JSON still reads, with an empty object
    exec("UPDATE chat_message_task SET content = '{broken' WHERE message_id = ?", {t.message_id});
    auto task = run(messages->get(t.message_id));
    ASSERT_TRUE(task && *task);
    EXPECT_EQ(std::get<TaskContent>((*task)->content).content, boost::json::object{});

    // a general content that is not an array of parts fails the whole read
    exec("UPDATE chat_message_general SET content = '[{\"type\":\"Text\",\"text_content\":\"x\"}]' WHERE message_id = ?",
         {g.message_id});
    // The part type is stored as `text`, and `Text` is not taken for it. The task asked for in the
    // same call reads well by itself, yet the caller gets no partial list.
    auto general = run(messages->get_multi_by_message_ids({g.message_id, t.message_id}));
    ASSERT_FALSE(general);
    EXPECT_EQ(general.error().code, 5000);

    // A list conversion can leave out a message whose content row is gone. Converting a single row
    // has no such way out, so it returns a not-found error naming the side table.
    exec("DELETE FROM chat_message_task WHERE message_id = ?", {t.message_id});
    auto missing = run(messages->convert_chat_message_model(to_row(t)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().entity, "chat_message_task");
    EXPECT_EQ(missing.error().code, 4040);
}

TEST_F(MessageStore, PagingNewestFirstWithCursorAndArchivedRowsLeftOut) {
    auto s = make_session();
    std::vector<ChatMessage> list;
    for (std::uint32_t i = 1; i <= 5; ++i) list.push_back(user_message(s, i));
    store(list);
    // `list[4]` is the newest message, with index 5. Archiving it makes the first page start at
    // index 4.
    exec("UPDATE chat_message SET is_archived = 1 WHERE message_id = ?", {list[4].message_id});
    // The limit counts from the newest end, so 2 picks indexes 4 and 3, but the page itself runs
    // oldest first: `list[2]`, then `list[3]`.
    auto first = run(messages->get_multi_by_session_id(s, 2, std::nullopt));
    ASSERT_TRUE(first);
    EXPECT_EQ(ids_of(first->items), (std::vector<std::string>{list[2].message_id, list[3].message_id}));
    // The cursor from a page of messages also works for the list of ids and, below, for the list
    // of rows. With a limit of 0 this read takes all that is older than the first page, indexes 1
    // and 2.
    auto second = run(messages->get_message_ids_by_session_id(s, 0, first->next_cursor));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->items, (std::vector<std::string>{list[0].message_id, list[1].message_id}));
    // Past the oldest message the read still succeeds, with no rows and an empty cursor.
    auto rows = run(messages->get_list_by_session_id(s, 10, second->next_cursor));
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->items.empty());
    EXPECT_EQ(rows->next_cursor, "");
}

// A session's list is kept between reads, and every kind of write to the messages, through this
// repository, another one on the same database or the service's own transactions, is seen by the
// next read.
TEST_F(MessageStore, AKeptSessionListIsReadAgainAfterAnyWriteToTheMessages) {
    // A second repository on the same database plays another writer. Its writes do not pass
    // through `messages`, whose kept lists must notice them all the same.
    auto other = std::make_shared<ChatMessageRepositoryImpl>(*db_);
    struct Case {
        const char* name;
        // Makes one change to the session and edits `stored` into the list the next read has to
        // give. An ASSERT inside leaves only the lambda, so the comparison after the call still
        // runs.
        std::function<void(const std::string& session, std::vector<ChatMessage>& stored)> write;
    };
    const std::vector<Case> cases{
        {"create through another repository",
         [&](const std::string& s, std::vector<ChatMessage>& stored) {
             stored.push_back(user_message(s, 3));
             ASSERT_TRUE(run(other->create(stored.back())));
         }},
        {"create with the next index",
         [&](const std::string& s, std::vector<ChatMessage>& stored) {
             auto created = run(messages->create_with_auto_index(user_message(s, 0)));
             ASSERT_TRUE(created);
             stored.push_back(*created);
         }},
        {"archive from an index",
         [&](const std::string& s, std::vector<ChatMessage>& stored) {
             ASSERT_TRUE(run(other->archive_messages_from_index(s, 2)));
             stored.pop_back();
         }},
        {"delete",
         [&](const std::string&, std::vector<ChatMessage>& stored) {
             ASSERT_TRUE(run(other->delete_message(stored.front().message_id)));
             stored.erase(stored.begin());
         }},
        {"copy into the session",
         [&](const std::string& s, std::vector<ChatMessage>& stored) {
             // The message copied must come from another session, so this case builds a source of
             // its own with one message.
             auto source = make_session();
             auto copied = user_message(source, 1);
             store({copied});
             ASSERT_TRUE(run(service->batch_copy_to_session({copied}, s)));
             // The copy gets an id that the test cannot foresee. The expected list is therefore
             // read back through `other`, which has not read this session before.
             auto listed = run(other->get_multi_by_session_id(s, 0, std::nullopt));
             ASSERT_TRUE(listed);
             stored = listed->items;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = make_session();
        std::vector<ChatMessage> stored{user_message(s, 1), answer(s, 2, "")};
        store(stored);
        // The first read can fill the kept list and the second can be answered from it, so both
        // ways are compared. Without these reads there would be no old list for the write to make
        // out of date.
        for (int read = 0; read < 2; ++read) {
            auto listed = run(messages->get_list_by_session_id(s, 0, std::nullopt));
            ASSERT_TRUE(listed);
            EXPECT_EQ(ids_of(listed->items), ids_of(stored));
        }
        c.write(s, stored);
        auto listed = run(messages->get_list_by_session_id(s, 0, std::nullopt));
        ASSERT_TRUE(listed);
        EXPECT_EQ(ids_of(listed->items), ids_of(stored));
        // A limited list is kept apart from the whole one.
        auto newest = run(messages->get_list_by_session_id(s, 1, std::nullopt));
        ASSERT_TRUE(newest);
        EXPECT_EQ(ids_of(newest->items), std::vector<std::string>{stored.back().message_id});
    }
}

// Everything a kept list holds, row by row.
std::vector<std::string> row_texts(const std::vector<ChatMessageRow>& rows) {
    // Ids alone would not betray an out-of-date flag or time. Joining those columns into the text
    // makes two lists unequal even when only `updated_at` or `revertible` differs.
    std::vector<std::string> out;
    for (const auto& r : rows)
        out.push_back(std::to_string(r.id) + "|" + r.message_id + "|" + r.message_type + "|" + r.message_role + "|" +
                      std::to_string(r.message_index) + "|" + std::to_string(r.is_archived) + "|" +
                      r.reply_to_message_id + "|" + r.user_message_context + "|" + std::to_string(r.revertible) + "|" +
                      std::to_string(r.created_at) + "|" + std::to_string(r.updated_at) + "|" +
                      std::to_string(r.deleted_at));
    return out;
}

// Content updates leave a kept list in place (a row changed behind the store's back stays unseen
// until the next write of message rows), and whatever mix of content updates, inserts, deletes and
// archiving runs between reads, the kept list equals a read by a store that keeps nothing yet.
TEST_F(MessageStore, AKeptSessionListOutlivesContentUpdatesAndEqualsAFreshRead) {
    auto s = make_session();
    std::vector<ChatMessage> live{user_message(s, 1), answer(s, 2, ""), task_message(s, 3)};
    store(live);
    auto listed = [&](std::uint32_t limit) {
        auto read = run(messages->get_list_by_session_id(s, limit, std::nullopt));
        EXPECT_TRUE(read);
        return read ? row_texts(read->items) : std::vector<std::string>{};
    };
    // The temporary repository lives to the end of the full expression, so it is still there while
    // `run` waits for the coroutine. Storing the coroutine in a variable first would leave it
    // working on a destroyed object.
    auto fresh = [&](std::uint32_t limit) {
        auto read = run(ChatMessageRepositoryImpl(*db_).get_list_by_session_id(s, limit, std::nullopt));
        EXPECT_TRUE(read);
        return read ? row_texts(read->items) : std::vector<std::string>{};
    };

    const auto kept = listed(0);
    // This change is a marker. It goes past the repository, so the kept list does not show it, and
    // if one of the content updates below dropped that list, the next read would bring back the 7
    // and differ from `kept`.
    exec("UPDATE chat_message SET updated_at = 7 WHERE message_id = ?", {live[0].message_id});
    ASSERT_TRUE(run(messages->update_content(live[1].message_id, ChatContent{"streamed", std::nullopt})));
    ASSERT_TRUE(run(service->update_content_in_transaction(live[1].message_id, s, ChatContent{"more", "why"})));
    ASSERT_TRUE(run(messages->update_task_summary(live[2].message_id, "sum 2")));
    EXPECT_EQ(listed(0), kept);
    // A new message row does drop the kept list. The next read then holds both the added row and
    // the marker, and matches a fresh read.
    ASSERT_TRUE(run(messages->create(user_message(s, 4))));
    EXPECT_NE(listed(0), kept);
    EXPECT_EQ(listed(0), fresh(0));

    // The fixed seed repeats the same series of draws on every run, so a step that fails can be
    // reached again.
    std::minstd_rand pick(7);
    for (int step = 0; step < 120; ++step) {
        SCOPED_TRACE(step);
        // The current messages come through a new repository, so choosing one does not read or
        // refill the lists that `messages` keeps, which are what is being tested.
        auto rows = run(ChatMessageRepositoryImpl(*db_).get_multi_by_session_id(s, 0, std::nullopt));
        ASSERT_TRUE(rows);
        const auto& now = rows->items;
        // The reference points into this step's `rows` and is good until the step ends. It must
        // not be called on an empty list, where the remainder would divide by zero.
        const auto some = [&]() -> const ChatMessage& { return now[pick() % now.size()]; };
        // An empty session goes straight to case 0 and gets a message, which keeps `some` away
        // from an empty list. Otherwise 0 and 1 create, 2 deletes, 3 sometimes archives, 4 and 5
        // rewrite content, and 6 and 7 fall to the default. Creating is drawn twice as often as
        // deleting, so the session tends not to run dry.
        switch (now.empty() ? 0 : pick() % 8) {
            case 0:
            case 1: {
                auto created = run(messages->create_with_auto_index(pick() % 2 ? user_message(s, 0) : answer(s, 0, "")));
                ASSERT_TRUE(created);
                break;
            }
            case 2: ASSERT_TRUE(run(messages->delete_message(some().message_id))); break;
            case 3:
                if (pick() % 4 == 0) {
                    ASSERT_TRUE(run(messages->archive_messages_from_index(s, some().message_index)));
                }
                break;
            case 4: {
                const auto& m = some();
                ASSERT_TRUE(run(messages->update_content(m.message_id, m.content)));
                break;
            }
            case 5: {
                const auto& m = some();
                ASSERT_TRUE(run(service->update_content_in_transaction(m.message_id, s, m.content)));
                break;
            }
            // The message picked need not be a task. The call has to succeed either way, and the
            // list has to stay equal to a fresh read.
            default:
                ASSERT_TRUE(run(messages->update_task_summary(some().message_id, "s" + std::to_string(step))));
                break;
        }
        // The whole list and the list of the newest two are kept apart, so each is checked after
        // each step. Reading twice compares both the read that may refill the list and the one
        // that may be served from it.
        for (std::uint32_t limit : {0u, 2u})
            for (int read = 0; read < 2; ++read) EXPECT_EQ(listed(limit), fresh(limit)) << "limit " << limit;
    }
}

TEST_F(MessageStore, AutoIndexCountsArchivedRowsAndNeverRepeatsUnderConcurrency) {
    auto s = make_session();
    auto first = run(messages->create_with_auto_index(user_message(s, 0)));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message_index, 1u);
    // With its only message archived, the session looks empty to a normal listing. The next index
    // must still be 2, since starting again at 1 would give two rows of the session the same
    // index.
    exec("UPDATE chat_message SET is_archived = 1 WHERE session_id = ?", {s});
    auto second = run(messages->create_with_auto_index(user_message(s, 0)));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->message_index, 2u);

    // All 12 coroutines are started before the first result is awaited, so their reads of the
    // highest index and their inserts can overlap. Awaiting each one in turn would never put two
    // of them against each other.
    std::vector<std::future<RepoResult<ChatMessage>>> pending;
    for (int i = 0; i < 12; ++i)
        pending.push_back(boost::asio::co_spawn(base::task_runtime().executor(),
                                                messages->create_with_auto_index(user_message(s, 0)),
                                                boost::asio::use_future));
    std::set<std::uint32_t> indexes;
    for (auto& f : pending) {
        auto m = f.get();
        ASSERT_TRUE(m) << m.error().text();
        indexes.insert(m->message_index);
    }
    // A set drops repeats, so 12 entries from 12 results mean that no index was given twice. Two
    // messages existed before, so the new ones must run from 3 to 2 + 12 = 14. With 12 different
    // values between those ends there is no gap either.
    EXPECT_EQ(indexes.size(), 12u);
    EXPECT_EQ(*indexes.begin(), 3u);
    EXPECT_EQ(*indexes.rbegin(), 14u);
}

TEST_F(MessageStore, DeleteRemovesSideRowsSoTheIdCanBeStoredAgain) {
    auto s = make_session();
    auto a = user_message(s, 1);
    auto b = answer(s, 2, a.message_id);
    auto c = task_message(s, 3);
    store({a, b, c});
    // One message goes by the single delete and two by the list delete, and the three are of
    // different kinds. Together the two ways have to clear the message table and all three side
    // tables.
    ASSERT_TRUE(run(messages->delete_message(a.message_id)));
    ASSERT_TRUE(run(messages->delete_by_message_ids({b.message_id, c.message_id})));
    for (const char* table : {"chat_message", "chat_message_general", "chat_message_chat", "chat_message_task"})
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE message_id IN (?, ?, ?)",
                        {a.message_id, b.message_id, c.message_id}),
                  0)
            << table;
    store({a, b, c});
}

TEST_F(MessageStore, BatchCreateSplitsUnderTheBoundValueLimitAndIsAllOrNothing) {
    auto s = make_session();
    std::vector<ChatMessage> many;
    // The kinds alternate, so the batch has to fill two side tables besides the message table,
    // with 750 rows in each.
    for (std::uint32_t i = 0; i < 1500; ++i) many.push_back(i % 2 ? answer(s, i, "") : user_message(s, i));
    store(many);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ?", {s}), 1500);
    auto page = run(messages->get_multi_by_message_ids(ids_of(many)));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 1500u);

    auto s2 = make_session();
    std::vector<ChatMessage> clash{user_message(s2, 1), user_message(s2, 2)};
    clash[1].message_id = many[0].message_id;  // breaks the unique index at the second row
    auto failed = run(messages->batch_create(clash));
    // The first message is valid by itself, and only the second one clashes. Neither the row nor
    // the content of the first may remain, or a failed batch would leave half a list behind.
    ASSERT_FALSE(failed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ?", {s2}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_general WHERE message_id = ?", {clash[0].message_id}), 0);
    // An empty batch is a success with nothing to write, so callers need not check for it.
    EXPECT_TRUE(run(messages->batch_create({})));
}

TEST_F(MessageStore, ReadsByRoleArchiveFlagAndIndex) {
    auto s = make_session();
    auto other = make_session();
    auto u1 = user_message(s, 1);
    auto a2 = answer(s, 2, u1.message_id);
    auto u3 = user_message(s, 3);
    auto a4 = answer(s, 4, u3.message_id);
    auto u5 = user_message(s, 5);
    auto o1 = user_message(other, 1);
    store({u1, a2, u3, a4, u5, o1});
    // Archives index 4 and everything after it in session `s`, that is `a4` and `u5`. The reads
    // below differ in whether they still see these two.
    ASSERT_TRUE(run(messages->archive_messages_from_index(s, 4)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE is_archived = 1 AND session_id = ?", {s}), 2);
    EXPECT_EQ(count("SELECT is_archived FROM chat_message WHERE message_id = ?", {o1.message_id}), 0);

    // Of the three user messages `u5` is archived, which leaves `u1` and `u3`.
    EXPECT_EQ(*run(messages->get_non_archived_user_messages_count_by_session_id(s)), 2u);
    // What comes back is the id of an answer, not of a user message: `a2` is listed while `u1` and
    // `u3` are not, and `a4` is left out as archived.
    EXPECT_EQ(*run(messages->get_all_user_msg_id_by_sid(s)), std::vector<std::string>{a2.message_id});
    // This read does include archived rows, so `a4` and `u5` are expected beside `u3`. Both sides
    // are sorted because the test does not depend on the order of the ids.
    auto gte = *run(messages->get_message_ids_gte_message_index(s, 3));
    std::sort(gte.begin(), gte.end());
    std::vector<std::string> want{u3.message_id, a4.message_id, u5.message_id};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(gte, want);
    // The pairs come newest first, unlike the pages of messages. The archived `u5` takes up no
    // place in the limit of 2.
    auto users = *run(messages->get_all_user_messages_without_content_by_session_id(s, 2));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].first, u3.message_id);
    EXPECT_EQ(users[1].first, u1.message_id);
    // `a4` is the later answer but is archived, so the latest one still in view is `a2`.
    auto latest = *run(messages->get_latest_assistant_message_by_session_id(s));
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->message_id, a2.message_id);
    auto revertible = *run(messages->get_first_revertible_user_message_by_session_id(s));
    ASSERT_TRUE(revertible);
    EXPECT_EQ(revertible->message_id, u1.message_id);

    // The last argument names sessions to spare. Both sessions are in the list before it, but only
    // `s` loses its flags, while `other` keeps the flag of its single user message and its sum
    // stays 1.
    ASSERT_TRUE(run(messages->set_not_revertible_by_session_ids("", "", {s, other}, {other})));
    EXPECT_EQ(count("SELECT SUM(revertible) FROM chat_message WHERE session_id = ?", {s}), 0);
    EXPECT_EQ(count("SELECT SUM(revertible) FROM chat_message WHERE session_id = ?", {other}), 1);
}

TEST_F(MessageStore, ContentUpdatesRewriteOnlyTheSideRow) {
    auto s = make_session();
    auto t = task_message(s, 1);
    auto a = answer(s, 2, "");
    store({t, a});
    ASSERT_TRUE(run(messages->update_task_summary(t.message_id, "new summary")));
    EXPECT_EQ(text("SELECT summary FROM chat_message_task WHERE message_id = ?", {t.message_id}), "new summary");
    ASSERT_TRUE(run(messages->update_content(a.message_id, ChatContent{"again", "because"})));
    EXPECT_EQ(text("SELECT content FROM chat_message_chat WHERE message_id = ?", {a.message_id}),
              R"({"content":"again","reasoning_content":"because"})");
    // An update that finds no row is a success, not an error. A caller that must know whether the
    // message exists has to look it up first.
    ASSERT_TRUE(run(messages->update_content("no-such-id", ChatContent{"x", std::nullopt})));
}

// --- long task contents ---

namespace {

// Letters that look like text to the piece cutter: a cut falls where the bytes say, as in a real list.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, ' ');
    for (auto& c : out) {
        // The unsigned multiplication wraps at 32 bits, which this kind of generator relies on.
        // The letter is taken from the top 8 bits, as the low bits of such a generator repeat
        // after short periods. The same seed gives the same text each time, so a list can be built
        // again for comparison.
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>('a' + (seed >> 24) % 26);
    }
    return out;
}

// A task's list of `steps` messages of `size` bytes each, as the running task hands it over.
TaskContent task_list(int steps, std::size_t size) {
    boost::json::array list;
    // The seed depends only on `i`, so the first messages are the same however many steps are
    // asked for: a list of 2 begins with the very message that makes up a list of 1. The growing
    // task below needs this, since only the end of its list may be new.
    for (int i = 0; i < steps; ++i)
        list.push_back(boost::json::object{{"id", "m-" + std::to_string(i)}, {"params", noise(size, 7u + i)}});
    return TaskContent{"task-1", boost::json::object{{"task_id", "task-1"}, {"messages", std::move(list)}}, "sum"};
}

// The message's own row and its pieces, by row id: the length of each row's content.
std::map<std::int64_t, std::int64_t> task_rows(dal::AgentDbConnection& db, const std::string& message_id) {
    // A piece has the message's id followed by the byte 0x1f and more. It therefore sorts after
    // the bare id and before the id followed by 0x20, the next byte value. The half-open range
    // takes in the message's own row and its pieces, and stops before ids that go on with a space
    // or a letter.
    auto rows = run(db.query_rows({"SELECT id, length(content) AS n FROM chat_message_task WHERE message_id >= ? AND "
                                   "message_id < ?",
                                   {message_id, message_id + '\x20'}}));
    // An ASSERT cannot be used in a function that returns a value, and EXPECT does not stop it.
    // The check below is what keeps a failed read from being dereferenced.
    EXPECT_TRUE(rows);
    std::map<std::int64_t, std::int64_t> out;
    if (rows)
        for (const auto& r : *rows) out[r.get_int("id").value_or(0)] = r.get_int("n").value_or(0);
    return out;
}

}  // namespace

TEST_F(MessageStore, ALongTaskContentReadsAsWrittenByEveryRead) {
    auto s = make_session();
    auto t = task_message(s, 1);
    auto u = user_message(s, 2);
    store({t, u});
    // 20 messages of 15000 letters come to a little over 300000 bytes. That has to spread over
    // more than 10 rows, and the message's own row must stay below a tenth of it, about 30000.
    const TaskContent long_list = task_list(20, 15000);
    ASSERT_TRUE(run(messages->update_content(t.message_id, long_list)));
    // Kept in pieces: the message's own row holds far less than the content.
    const auto rows = task_rows(*db_, t.message_id);
    EXPECT_GT(rows.size(), 10u);
    EXPECT_LT(count("SELECT length(content) FROM chat_message_task WHERE message_id = ?", {t.message_id}),
              std::int64_t(task_content_text(long_list).size() / 10));

    // The content is compared as the text that would be stored, so a lost, doubled or misplaced
    // piece shows up at once. The task id and the summary are checked separately, as that text
    // does not vouch for them.
    auto same = [&](const ChatMessage& m) {
        const auto& content = std::get<TaskContent>(m.content);
        EXPECT_EQ(task_content_text(content), task_content_text(long_list));
        EXPECT_EQ(content.task_id, "task-1");
        EXPECT_EQ(content.summary, "sum");
    };
    auto one = run(messages->get(t.message_id));
    ASSERT_TRUE(one && *one);
    same(**one);
    auto by_ids = run(messages->get_multi_by_message_ids({u.message_id, t.message_id}));
    ASSERT_TRUE(by_ids);
    ASSERT_EQ(by_ids->size(), 2u);
    // The order of a read by ids is the database's own, so the task is picked by its kind and not
    // by its place.
    same(by_ids->front().message_type == ChatMessageType::task ? by_ids->front() : by_ids->back());
    auto page = run(messages->get_multi_by_session_id(s, 0, std::nullopt));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->items.size(), 2u);
    same(page->items[0]);
    // The plain row comes without its content, so the conversion has to gather the pieces by
    // itself here, not just as part of a list read.
    auto row = run(messages->get_row(t.message_id));
    ASSERT_TRUE(row && *row);
    auto converted = run(messages->convert_chat_message_model(**row));
    ASSERT_TRUE(converted);
    same(*converted);
    // A session's list never shows a piece as a message of its own.
    auto ids = run(messages->get_message_ids_by_session_id(s, 0, std::nullopt));
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->items.size(), 2u);
}

// A task rewrites its whole list after every step; what lands in the table each time is what the
// step added, not the list again.
TEST_F(MessageStore, EachStepOfAGrowingTaskWritesWhatItAdded) {
    auto s = make_session();
    auto t = task_message(s, 1);
    store({t});
    constexpr int steps = 30;
    constexpr std::size_t item = 20000;
    // The message's own row is written every time; a piece when it is new.
    std::set<std::int64_t> seen{count("SELECT id FROM chat_message_task WHERE message_id = ?", {t.message_id})};
    std::int64_t written_in_all = 0;
    for (int step = 1; step <= steps; ++step) {
        ASSERT_TRUE(run(messages->update_content(t.message_id, task_list(step, item))));
        // Counting starts with the message's own row, which is rewritten at each step. The loop
        // then adds the pieces whose row id is new, as `insert` reports true only the first time
        // it meets an id. The own row's id was put into `seen` at the start, so it is not counted
        // twice.
        std::int64_t written = count("SELECT length(content) FROM chat_message_task WHERE message_id = ?", {t.message_id});
        for (const auto& [id, length] : task_rows(*db_, t.message_id))
            if (seen.insert(id).second) written += length;
        // The bound is 20000 + 65536 = 85536 bytes: the message added, plus room for the own row
        // and for a last piece cut anew. Writing the whole list each time would pass it at step 5,
        // where the list already holds 100000 letters.
        EXPECT_LT(written, std::int64_t(item + 64 * 1024)) << "step " << step;
        written_in_all += written;
    }
    const auto final_size = std::int64_t(task_content_text(task_list(steps, item)).size());
    // The final list holds about 600000 bytes, so all steps together may write about 1200000.
    // Rewriting the list at each step would come to 20000 * (1 + 2 + ... + 30) = 9300000.
    EXPECT_LT(written_in_all, 2 * final_size);
    // Pieces no longer listed are gone: the rows hold the content about once.
    std::int64_t kept = 0;
    for (const auto& [id, length] : task_rows(*db_, t.message_id)) kept += length;
    EXPECT_LT(kept, final_size + 64 * 1024);
    auto back = run(messages->get(t.message_id));
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(task_content_text(std::get<TaskContent>((*back)->content)), task_content_text(task_list(steps, item)));
}

TEST_F(MessageStore, TaskRowsWrittenWholeStillReadAndPiecesFollowTheirMessage) {
    auto s = make_session();
    auto t = task_message(s, 1);
    store({t});
    // A long content written whole, as every earlier build wrote it, reads as it is.
    const std::string whole = task_content_text(task_list(10, 10000));
    // Raw SQL puts the whole text into the message's own row, so the read has to tell from the row
    // itself whether its content is whole or in pieces.
    exec("UPDATE chat_message_task SET content = ? WHERE message_id = ?", {whole, t.message_id});
    auto read = run(messages->get(t.message_id));
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(task_content_text(std::get<TaskContent>((*read)->content)), whole);

    // Written again it goes into pieces; a short content afterwards is whole again, pieces gone.
    ASSERT_TRUE(run(messages->update_content(t.message_id, task_list(12, 10000))));
    EXPECT_GT(task_rows(*db_, t.message_id).size(), 1u);
    const TaskContent short_list = task_list(1, 100);
    ASSERT_TRUE(run(messages->update_content(t.message_id, short_list)));
    // Just the message's own row is left. Pieces of the earlier long content that stayed behind
    // would still fall in the range and raise this number.
    EXPECT_EQ(task_rows(*db_, t.message_id).size(), 1u);
    EXPECT_EQ(text("SELECT content FROM chat_message_task WHERE message_id = ?", {t.message_id}),
              task_content_text(short_list));

    // A message without a task row gets no pieces.
    ASSERT_TRUE(run(messages->update_content("no-such-id", task_list(12, 10000))));
    // The update succeeds without writing anything. Pieces stored here would belong to no message,
    // and deleting a message would never reach them.
    EXPECT_EQ(task_rows(*db_, "no-such-id").size(), 0u);

    // A lost piece makes the content unreadable, as content that is not JSON: an empty object.
    ASSERT_TRUE(run(messages->update_content(t.message_id, task_list(12, 10000))));
    // The range starts after the id followed by 0x1f, which shuts out the message's own row, so
    // the row with the highest id in it is a piece. The own row stays and still refers to the
    // piece that is gone.
    exec("DELETE FROM chat_message_task WHERE id = (SELECT MAX(id) FROM chat_message_task WHERE message_id > ? AND "
         "message_id < ?)",
         {t.message_id + '\x1f', t.message_id + '\x20'});
    read = run(messages->get(t.message_id));
    // The read itself must succeed and the message must be found. Only its content falls back to
    // the empty object, so one damaged task does not make its session unreadable.
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(std::get<TaskContent>((*read)->content).content, boost::json::object{});

    // Deleting the message deletes its pieces.
    ASSERT_TRUE(run(messages->delete_message(t.message_id)));
    EXPECT_EQ(task_rows(*db_, t.message_id).size(), 0u);
}

// --- the service ---

TEST_F(MessageStore, ServiceCreatesAtTheNextIndexAndTouchesTheSessionOnlyWhenAsked) {
    auto s = make_session(1000);
    // The two calls differ in their last two arguments. With `false` and no value, the user
    // message is revertible and the session keeps its time. With `true` and `false`, the answer is
    // stored as not revertible and the session's time moves on.
    auto m = run(service->create_with_auto_index(s, GeneralContent{}, ChatMessageRole::user, ChatMessageType::general,
                                                 std::nullopt, std::nullopt, false, std::nullopt));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->message_index, 1u);
    EXPECT_TRUE(m->revertible);
    // No id was passed in, so the service made one of 24 characters. The second call passes an id,
    // which must be stored unchanged.
    EXPECT_EQ(m->message_id.size(), 24u);
    // The session was made with the time 1000, far below a present-day clock value, so any touch
    // would show as a larger number.
    EXPECT_EQ(session_updated_at(s), 1000);
    auto n = run(service->create_with_auto_index(s, ChatContent{"a", std::nullopt}, ChatMessageRole::assistant,
                                                 ChatMessageType::chat, m->message_id, std::string("given-id-") + s,
                                                 true, false));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->message_index, 2u);
    EXPECT_EQ(n->message_id, "given-id-" + s);
    EXPECT_EQ(count("SELECT revertible FROM chat_message WHERE message_id = ?", {n->message_id}), 0);
    EXPECT_GT(session_updated_at(s), 1000);
}

TEST_F(MessageStore, ServiceRulesAndErrors) {
    auto s = make_session(1000);
    auto u = user_message(s, 3);
    auto a = answer(s, 4, u.message_id);
    auto sys = user_message(s, 5);
    sys.role = ChatMessageRole::system;
    store({user_message(s, 1), user_message(s, 2), u, a, sys, user_message(s, 6)});

    auto missing = run(service->delete_message("nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ChatMessageServiceError::Kind::NotFound);
    EXPECT_EQ(missing.error().display(), "message not found: nope");
    // Reading an unknown id is a success with no message in it, whereas deleting one is an error.
    // Callers have to check both the result and the value inside.
    auto absent = run(service->get("nope"));
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);

    auto not_user = run(service->archive_message_after_or_including_specific_message(a.message_id));
    ASSERT_FALSE(not_user);
    EXPECT_EQ(not_user.error().display(), "system error: Only user message can be archived");
    auto not_target = run(service->set_not_revertible_for_outdated_messages(sys.message_id, {s}, {}));
    ASSERT_FALSE(not_target);
    EXPECT_EQ(not_target.error().text, "Only user message can be setting revertible target");
    // Both refusals have to come before any write: the session's time is still 1000 and no row is
    // archived.
    EXPECT_EQ(session_updated_at(s), 1000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE is_archived = 1 AND session_id = ?", {s}), 0);

    // `u` has index 3 and is itself archived, so indexes 3 to 6 go, whatever their role, and 1 and
    // 2 stay.
    ASSERT_TRUE(run(service->archive_message_after_or_including_specific_message(u.message_id)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE is_archived = 1 AND session_id = ?", {s}), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE is_archived = 0 AND session_id = ?", {s}), 2);
    EXPECT_GT(session_updated_at(s), 1000);
}

// Marking a turn's outdated messages reads the user message's row, not its content (a long
// message was read and decoded whole for its role and session): a row whose content cannot be
// read still marks the other sessions.
TEST_F(MessageStore, MarkingOutdatedMessagesReadsTheTargetsRowOnly) {
    auto s = make_session(1000);
    auto other = make_session(1000);
    auto u = user_message(s, 1);
    store({u, user_message(other, 1)});
    exec("UPDATE chat_message_general SET content = 'not json' WHERE message_id = ?", {u.message_id});
    // Makes sure that the content really cannot be read. Otherwise the success of the next call
    // would not show that it leaves the content alone.
    ASSERT_FALSE(run(service->get(u.message_id)));

    // Both sessions are passed, and the last list spares `s`, which therefore keeps its flag while
    // `other` loses its own. The session touched is the one the target message belongs to.
    ASSERT_TRUE(run(service->set_not_revertible_for_outdated_messages(u.message_id, {s, other}, {s})));
    EXPECT_EQ(count("SELECT SUM(revertible) FROM chat_message WHERE session_id = ?", {other}), 0);
    EXPECT_EQ(count("SELECT SUM(revertible) FROM chat_message WHERE session_id = ?", {s}), 1);
    EXPECT_GT(session_updated_at(s), 1000);

    auto missing = run(service->set_not_revertible_for_outdated_messages("nope", {s}, {}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ChatMessageServiceError::Kind::NotFound);
}

TEST_F(MessageStore, ContentUpdateInTransactionChangesContentAndSessionTogether) {
    auto s = make_session(1000);
    auto a = answer(s, 1, "");
    store({a});
    ASSERT_TRUE(run(service->update_content_in_transaction(a.message_id, s, ChatContent{"new", std::nullopt})));
    EXPECT_EQ(text("SELECT content FROM chat_message_chat WHERE message_id = ?", {a.message_id}),
              R"({"content":"new","reasoning_content":null})");
    EXPECT_GT(session_updated_at(s), 1000);

    auto s2 = make_session(1000);
    // An unknown message does not stop the transaction: no content changes, but the session's time
    // still moves on.
    ASSERT_TRUE(run(service->update_content_in_transaction("no-such-message", s2, ChatContent{"x", std::nullopt})));
    EXPECT_GT(session_updated_at(s2), 1000);
}

// A page read with its count and its session in one read transaction has the results of the
// three reads made one by one: a session with turns and an archived row, a page read in the
// general way (no size), a session that is not stored (its read fails as not found), and a page
// whose turns cannot be listed (the count and the session are read all the same).
TEST_F(MessageStore, APageReadWithItsCountAndSessionIsTheThreeReads) {
    auto s = make_session(1000);
    auto u1 = user_message(s, 1, "one");
    auto a1 = answer(s, 2, u1.message_id, "first");
    auto u2 = user_message(s, 3, "two");
    auto a2 = answer(s, 4, u2.message_id, "second");
    auto gone = user_message(s, 5, "archived");
    store({u1, a1, u2, a2, gone});
    exec("UPDATE chat_message SET is_archived = 1 WHERE message_id = ?", {gone.message_id});
    // Each answer gets a finished turn that links it to the user message it replies to. Both
    // answers were built with such an id, so it can be dereferenced here.
    for (const auto* m : {&a1, &a2}) {
        auto turn = chat_turn::ChatTurnEntity::make(s, *m->reply_to_message_id, m->message_id,
                                                    chat_turn::ChatTurnStatus::completed, {}, agent_v3::AgentType::builder,
                                                    {}, std::nullopt, nullptr, false);
        ASSERT_TRUE(run(turns->create_chat_turn(turn)));
    }
    // Takes a page where the function outside takes a list, and hides that function for the rest
    // of this test.
    auto ids_of = [](const Page<ChatMessage>& page) {
        std::vector<std::string> out;
        for (const auto& m : page.items) out.push_back(m.message_id);
        return out;
    };
    // Runs the combined read and then the three single reads with the same arguments, and compares
    // values or error texts. An ASSERT leaves only this lambda, so the comparisons that come later
    // in the test still run.
    auto compare = [&](const std::string& session, std::uint32_t limit, const char* what) {
        auto together = run(service->get_page_with_count_and_session(session, limit, std::nullopt, sessions));
        auto page = run(service->get_multi_by_session_id_with_answer_turns(session, limit, std::nullopt));
        auto count = run(service->get_non_archived_user_messages_count_by_session_id(session));
        auto read = run(sessions->get_by_session_id(session));
        ASSERT_EQ(together.page.has_value(), page.has_value()) << what;
        if (page) {
            EXPECT_EQ(ids_of(together.page->page), ids_of(page->page)) << what;
            EXPECT_EQ(together.page->page.next_cursor, page->page.next_cursor) << what;
            // The turns come in two layers: they may be absent, and if present they hold either a
            // list or an error. Both sides must agree on one layer before the next is opened, as
            // dereferencing the wrong state would be undefined.
            ASSERT_EQ(together.page->answer_turns.has_value(), page->answer_turns.has_value()) << what;
            if (page->answer_turns) {
                ASSERT_EQ(together.page->answer_turns->has_value(), page->answer_turns->has_value()) << what;
                if (*page->answer_turns) {
                    ASSERT_EQ((*together.page->answer_turns)->size(), (*page->answer_turns)->size()) << what;
                    for (std::size_t k = 0; k < (*page->answer_turns)->size(); ++k)
                        EXPECT_EQ((**together.page->answer_turns)[k]->turn_id, (**page->answer_turns)[k]->turn_id);
                } else {
                    EXPECT_EQ(together.page->answer_turns->error(), page->answer_turns->error()) << what;
                }
            }
        } else {
            EXPECT_EQ(together.page.error().display(), page.error().display()) << what;
        }
        // The count has to succeed in every case tried, including a session that is not stored and
        // a missing turn table. One part of the combined read failing must not take the others
        // with it.
        ASSERT_TRUE(count && together.user_message_count) << what;
        EXPECT_EQ(*together.user_message_count, *count) << what;
        ASSERT_EQ(together.session.has_value(), read.has_value()) << what;
        if (read)
            EXPECT_EQ(together.session->session_id, read->session_id) << what;
        else
            EXPECT_EQ(together.session.error().display(), read.error().display()) << what;
    };
    compare(s, 10, "a page of ten");
    compare(s, 0, "every message");
    compare("nobody", 10, "a session not stored");
    // The newest three messages not archived are `a1`, `u2` and `a2`. The count covers the whole
    // session, `u1` and `u2`, even though only one of them is on the page. The two answers on the
    // page account for the two context sources.
    auto together = run(service->get_page_with_count_and_session(s, 3, std::nullopt, sessions));
    ASSERT_TRUE(together.page && together.user_message_count && together.session);
    EXPECT_EQ(together.page->page.items.size(), 3u);
    EXPECT_EQ(*together.user_message_count, 2u);
    EXPECT_EQ(together.page->answer_turn_context_source.size(), 2u);

    // With the table away, listing the turns fails while the messages, the count and the session
    // can still be read. It is renamed back afterwards, since the checks that follow need the
    // turns again.
    exec("ALTER TABLE chat_turn RENAME TO chat_turn_away");
    compare(s, 10, "no turn table");
    exec("ALTER TABLE chat_turn_away RENAME TO chat_turn");

    // An answer left out of the page (its content row is gone): the turns are those of the
    // answers the page holds.
    exec("DELETE FROM chat_message_chat WHERE message_id = ?", {a1.message_id});
    compare(s, 10, "an answer without its content");
    auto without = run(service->get_page_with_count_and_session(s, 10, std::nullopt, sessions));
    // Both turns are still stored, but `a1` cannot be on the page any more. Only the turn of `a2`
    // may be listed, so the turns have to be looked up from the answers that were converted and
    // not from the message rows.
    ASSERT_TRUE(without.page && without.page->answer_turns && *without.page->answer_turns);
    ASSERT_EQ((*without.page->answer_turns)->size(), 1u);
    EXPECT_EQ((**without.page->answer_turns)[0]->response_message_id, a2.message_id);
    EXPECT_EQ(without.page->answer_turn_context_source.size(), 1u);
}

// A session repository whose touch inside a transaction fails and which otherwise behaves as its
// base class does. It lets a test break a transaction at the step that updates the session.
class FailingSessionRepository final : public chat_session::ChatSessionRepositoryImpl {
public:
    using ChatSessionRepositoryImpl::ChatSessionRepositoryImpl;
    RepoResult<void> update_updated_at_by_session_id_in_transaction(dal::Connection&, const std::string&) override {
        return std::unexpected(common::system_error("touch failed"));
    }
};

TEST_F(MessageStore, ContentUpdateInTransactionRollsBackWhenTheTouchFails) {
    auto s = make_session(1000);
    auto a = answer(s, 1, "", "old");
    store({a});
    auto failing = std::make_shared<FailingSessionRepository>(*db_);
    // `failing` takes only one of the two places for a session repository, so the rest of the
    // service works on the real tables.
    ChatMessageServiceImpl broken(*db_, messages, sessions, failing, history, turns);
    auto r = run(broken.update_content_in_transaction(a.message_id, s, ChatContent{"new", std::nullopt}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ChatMessageServiceError::Kind::System);
    // The old text is still there although the new one was accepted for writing: the content and
    // the session's time share one transaction, and the failed touch undoes both.
    EXPECT_EQ(text("SELECT content FROM chat_message_chat WHERE message_id = ?", {a.message_id}),
              R"({"content":"old","reasoning_content":null})");
}

TEST_F(MessageStore, ForkCopiesMessagesHistoryAndTurnsWithMappedIds) {
    auto s = make_session();
    auto target = make_session();
    auto u = user_message(s, 1);
    auto a = answer(s, 2, u.message_id);
    // Replies to a message that is not among those copied, so the copy has no new id to map this
    // reply to.
    auto stray = answer(s, 3, "outside-" + s);
    store({u, a, stray});
    // The token usage of 7 marks this history row, so its copy can be recognised under the target
    // session and the new message id.
    exec("INSERT INTO history_v2 (history_v2_id, session_id, message_id, messages, token_usage) VALUES (?, ?, ?, '[1]', 7)",
         {fresh_id("h"), s, a.message_id});
    exec("INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
         "rewritten_user_message, turn_status, error_message, context) VALUES (?, ?, ?, ?, '', '', 'completed', '', '{}')",
         {s, fresh_id("t1"), u.message_id, a.message_id});
    exec("INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
         "rewritten_user_message, turn_status, error_message, context) VALUES (?, ?, ?, ?, '', '', 'completed', '', '{}')",
         {s, fresh_id("t2"), "outside-" + s, stray.message_id});

    ASSERT_TRUE(run(service->batch_copy_to_session({u, a, stray}, target)));
    auto copies = run(messages->get_multi_by_session_id(target, 0, std::nullopt));
    ASSERT_TRUE(copies);
    ASSERT_EQ(copies->items.size(), 3u);
    // The sources have indexes 1, 2 and 3, and the copies are numbered afresh from 0 to 2 in the
    // order they were passed.
    const auto& cu = copies->items[0];
    const auto& ca = copies->items[1];
    const auto& cs = copies->items[2];
    EXPECT_EQ(cu.message_index, 0u);
    EXPECT_EQ(cs.message_index, 2u);
    EXPECT_NE(cu.message_id, u.message_id);
    // The reply has to point at the copied user message. Keeping the old id would tie the new
    // session to a message of the source.
    EXPECT_EQ(ca.reply_to_message_id, cu.message_id);
    // The message this answer replied to was not copied, so the copied message has no reply id at
    // all. Its turn, checked further down, is treated differently.
    EXPECT_FALSE(cs.reply_to_message_id);
    // The source user message was revertible, but its copy is not: that flag is not carried over.
    EXPECT_FALSE(cu.revertible);
    EXPECT_EQ(cu.created_at, cs.created_at);
    EXPECT_EQ(count("SELECT token_usage FROM history_v2 WHERE session_id = ? AND message_id = ?", {target, ca.message_id}), 7);
    EXPECT_EQ(text("SELECT reply_to_message_id FROM chat_turn WHERE session_id = ? AND response_message_id = ?",
                   {target, ca.message_id}),
              cu.message_id);
    // Where there is no new id to map to, the turn keeps the outside id as it was, unlike the
    // message, which drops it.
    EXPECT_EQ(text("SELECT reply_to_message_id FROM chat_turn WHERE session_id = ? AND response_message_id = ?",
                   {target, cs.message_id}),
              "outside-" + s);
    // The copies are new turns of the target with the sources' status.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turn WHERE session_id = ? AND turn_status = 'completed' AND turn_id "
                    "NOT IN (SELECT turn_id FROM chat_turn WHERE session_id = ?)",
                    {target, s}),
              2);
}

TEST_F(MessageStore, ForkFailingAtItsTurnStepLeavesNothing) {
    auto s = make_session();
    auto target = make_session();
    auto u = user_message(s, 1);
    auto a = answer(s, 2, u.message_id);
    store({u, a});
    exec("INSERT INTO history_v2 (history_v2_id, session_id, message_id, messages, token_usage) VALUES (?, ?, ?, '[]', 1)",
         {fresh_id("h"), s, a.message_id});
    exec("INSERT INTO chat_turn (session_id, turn_id, reply_to_message_id, response_message_id, requirement_id, "
         "rewritten_user_message, turn_status, error_message, context) VALUES (?, ?, ?, ?, '', '', 'completed', '', '{}')",
         {s, fresh_id("t"), u.message_id, a.message_id});
    // Any new turn row fails from here on.
    exec("CREATE TRIGGER fail_turn_copy BEFORE INSERT ON chat_turn WHEN NEW.session_id = '" + target +
         "' BEGIN SELECT RAISE(ABORT, 'turn copy refused'); END");
    // The trigger refuses only turn rows of the target session. RAISE(ABORT) undoes the failing
    // statement and leaves the transaction open, so the messages and history already copied vanish
    // only if the service rolls the whole transaction back.
    auto r = run(service->batch_copy_to_session({u, a}, target));
    // Dropped before the first ASSERT, which could otherwise leave the test with the trigger still
    // in the database.
    exec("DROP TRIGGER fail_turn_copy");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("turn copy refused"), std::string::npos);
    // The turns are what failed, but the messages and the history rows must be gone as well. A
    // target with messages but no turns would look like a finished copy.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message WHERE session_id = ?", {target}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM history_v2 WHERE session_id = ?", {target}), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_turn WHERE session_id = ?", {target}), 0);
}

}  // namespace
}  // namespace chat_message_test
