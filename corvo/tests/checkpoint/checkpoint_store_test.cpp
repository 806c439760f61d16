// The checkpoint table through the repository, the service and the runner's store, and the
// document's JSON form: round trips on the encrypted database, upserts, refusals and bad rows.

#include "corvo/base/json_text.hpp"
#include "dal/suite_database.hpp"

#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace corvo;
using dal_test::run;
namespace fcp = framework::agent::checkpoint;

fcp::CheckPoint sample(std::string task_id, std::string session_id = "s1") {
    agent_v3::UserState user;
    user.plan_mode = true;
    user.turns = 3;
    user.pending_generation = "half an answer";
    framework::ToolCall call;
    call.id = "call-1";
    call.function.name = "read_file";
    call.function.arguments = R"({"path":"a.txt"})";
    user.pending_tool_call.push_back(call);

    agent_v3::V2RunTaskConfig config;
    config.task_id = task_id;
    config.agent_type = agent_v3::AgentType::builder_v3;
    config.original_user_input = "fix the build";
    config.max_turns = 40;
    config.parent_model_name = "m-1";
    config.core_memory_type = agent_v3::CoreMemoryType::disabled_by_user;
    config.skip_render_user_prompt = true;  // not kept

    fcp::CheckPoint cp;
    cp.session_id = std::move(session_id);
    cp.message_id = "m1";
    cp.user_message_id = "u1";
    cp.task_id = std::move(task_id);
    cp.state.state = framework::DynData::of(std::move(user));
    cp.state.turns = 2;
    cp.state.processing_toolcall_index = 1;
    cp.state.messages.push_back(framework::Message::human("hi"));
    cp.graph_state = {"plan", "tool_confirm", boost::json::parse(R"({"k":[1,2]})")};
    cp.config = std::make_shared<const framework::DynData>(framework::DynData::of(std::move(config)));
    cp.history_pendings = std::make_shared<framework::agent::HistoryPendings>();
    cp.history_pending_results = std::make_shared<framework::agent::HistoryPendingResults>();
    cp.agent_call_info_list = std::make_shared<framework::agent::AgentCallList>();
    cp.history_pendings->value.emplace("call-1", cp.state.messages.front());
    cp.agent_call_info_list->value.push_back({7, "agent-a", "task-a", std::nullopt});
    cp.sub_agent_call_description = "look around";
    return cp;
}

std::string text_of(const fcp::CheckPoint& cp) {
    auto text = fcp::write_document(cp, agent_v3::checkpoint_document_codec());
    EXPECT_TRUE(text) << text.error();
    return text.value_or("");
}

checkpoint::CheckPointEntity entity(std::string checkpoint_id, std::string task, std::string session, std::int64_t at) {
    checkpoint::CheckPointEntity e;
    e.checkpoint_id = std::move(checkpoint_id);
    e.content = sample(task, session);
    e.chat_session_id = std::move(session);
    e.task_id = std::move(task);
    e.created_at = at;
    e.updated_at = at;
    return e;
}

// The list of pieces of the document that ALongDocumentIsCutAndNamedAsStoredPiecesAlwaysWere saves.
constexpr std::string_view expected_list =
    "corvo checkpoint pieces 1\n"
    "ba1c53fda929e49544083a62682ef95a\n"
    "e4b53d0600ea3e4393ddc2da5ed6294d\n"
    "802051f11b80fbe6e5fe8a47d28fdd1d\n"
    "802051f11b80fbe6e5fe8a47d28fdd1d\n"
    "77e58964f8e2c3ee0179c601366825ec\n"
    "1740ae5aa0b07ac9d8acf683b9148fe2\n"
    "1a9db93b2a0702c8e042b42d3f6cbe18\n"
    "6ee58dcf21a6541dd9a8f57212438847\n"
    "85c9b9f060655db42640cc3f86222133\n"
    "b60f38ef1ebee33992ca09d8bcc8589f\n"
    "49f58e0ac646d9788676affc58b18960\n"
    "c1cf7dbc6a9a8b91fdae61be090bd060\n"
    "a4c8d882d0793690f4747b7d0cfad824\n"
    "fd142a6cfec6e4d229f9c0849f8e8abc\n"
    "5101cb4e2e09075bb65555204901846c\n"
    "b203b06ff1c2fc5908defeaf6b47cb37\n"
    "46f8d0f03fa8506c3d7e4e4aaf3fb315\n"
    "8fc6de645d2692134c7bb5eaf1546b67\n"
    "219f2e446ba348065bd5587930d4eef2\n"
    "2539953f9dc601e9f06703ce3ab15145\n"
    "7321c9b240fe7366636e0b46dba698e8\n"
    "5ba32d9eb8167b0e69f88b9cb207c88f\n"
    "b2ef76dc49944a80f2998c040be113d9\n"
    "e2b694d7abbb778819b90e3b00b9ab5d\n"
    "480e459df77cb0ac15de2944322d47f2\n"
    "7776622df7ac78f8d8231b057d1658e5\n";

// Words of a pseudo-random sequence, as varied text: `shift` sets how many different words.
struct Words {
    std::uint64_t seed;
    int shift;
    std::string operator()(std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            out += "word" + std::to_string(seed >> shift) + ' ';
        }
        return out;
    }
};

class CheckpointStoreTest : public dal_test::AgentDbSuite<CheckpointStoreTest> {
protected:
    std::shared_ptr<checkpoint::CheckPointRepositoryImpl> repo() {
        return std::make_shared<checkpoint::CheckPointRepositoryImpl>(*db_, agent_v3::checkpoint_document_codec());
    }
    std::int64_t rows_of(const std::string& task) {
        auto rows = run(db_->query_rows(dal::Statement{"SELECT id FROM checkpoint WHERE task_id = ?", {task}}));
        EXPECT_TRUE(rows);
        return rows ? static_cast<std::int64_t>(rows->size()) : -1;
    }
    // The names of the session's piece rows.
    std::set<std::string> piece_names(const std::string& session) {
        auto rows = run(db_->query_rows(dal::Statement{
            "SELECT checkpoint_id FROM checkpoint WHERE chat_session_id = ? AND version = 'piece'", {session}}));
        EXPECT_TRUE(rows);
        std::set<std::string> names;
        if (rows)
            for (const auto& row : *rows) names.insert(row.get_text("checkpoint_id").value_or(""));
        return names;
    }
};

TEST_F(CheckpointStoreTest, RoundTripKeepsEveryKeyAndTheConfigurationLosesOnlyItsTransientFields) {
    auto r = repo();
    ASSERT_TRUE(run(r->save(entity("c1", "t-round", "s1", 100))));
    auto got = run(r->get_by_task_id("t-round"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), text_of(sample("t-round")));
    const auto* config = (*got)->content.config->get<agent_v3::V2RunTaskConfig>();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->core_memory_type, agent_v3::CoreMemoryType::disabled_by_user);
    EXPECT_FALSE(config->skip_render_user_prompt);
    const auto* user = (*got)->content.state.state.get<agent_v3::UserState>();
    ASSERT_TRUE(user);
    EXPECT_TRUE(user->plan_mode);
    ASSERT_EQ(user->pending_tool_call.size(), 1u);
    EXPECT_EQ((*got)->content.history_pendings->value.size(), 1u);
}

TEST_F(CheckpointStoreTest, SecondSaveOfATaskReplacesIdContentAndUpdateTimeOnly) {
    auto r = repo();
    ASSERT_TRUE(run(r->save(entity("c-first", "t-up", "s-first", 10))));
    auto second = entity("c-second", "t-up", "s-second", 20);
    second.content.graph_state.next_node_name = "after";
    ASSERT_TRUE(run(r->save(std::move(second))));
    EXPECT_EQ(rows_of("t-up"), 1);
    auto got = run(r->get_by_task_id("t-up"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->checkpoint_id, "c-second");
    EXPECT_EQ((*got)->updated_at, 20);
    EXPECT_EQ((*got)->content.graph_state.next_node_name, "after");
    EXPECT_EQ((*got)->chat_session_id, "s-first");
    EXPECT_EQ((*got)->created_at, 10);
}

TEST_F(CheckpointStoreTest, RefusedSavesLeaveTheRowAsItWas) {
    auto r = repo();
    ASSERT_TRUE(run(r->save(entity("c-a", "t-a", "s1", 1))));
    ASSERT_TRUE(run(r->save(entity("c-b", "t-b", "s1", 1))));

    // another task's checkpoint id
    auto taken = run(r->save(entity("c-a", "t-b", "s1", 5)));
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, 5000);
    EXPECT_TRUE(taken.error().text().starts_with("Database error: ")) << taken.error().text();

    // a document that cannot be written: the configuration is not of the codec's type
    auto unwritable = entity("c-new", "t-b", "s1", 9);
    unwritable.content.config = std::make_shared<const framework::DynData>(framework::DynData::of(42));
    auto refused = run(r->save(std::move(unwritable)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "System error: Type mismatch in DynData serializer");

    auto got = run(r->get_by_task_id("t-b"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->checkpoint_id, "c-b");
    EXPECT_EQ((*got)->updated_at, 1);
}

// A saved row holds exactly the document's bytes as TEXT in the encrypted file, on insert and when
// saved over, for a document too long to be kept in pieces (written a piece at a time into the row:
// its long message spans several writes); a shorter long one is kept in pieces (below), its row
// holding their list.
TEST_F(CheckpointStoreTest, SavedRowsHoldTheDocumentAsTextWrittenWholeOrInPieces) {
    std::ifstream file(dir_->file("database.db"), std::ios::binary);
    std::string header(16, '\0');
    file.read(header.data(), 16);
    EXPECT_NE(header, std::string("SQLite format 3\0", 16)) << "the suite's database is not encrypted";

    auto r = repo();
    auto stored = [&](const std::string& task) {
        auto rows = run(db_->query_rows(dal::Statement{
            "SELECT typeof(content) AS kind, content FROM checkpoint WHERE task_id = ?", {task}}));
        EXPECT_TRUE(rows && rows->size() == 1u);
        if (!rows || rows->size() != 1u) return std::string();
        EXPECT_EQ((*rows)[0].get_text("kind"), "text");
        return (*rows)[0].get_text("content").value_or("");
    };
    for (std::size_t length : {std::size_t{3} * 1024 * 1024 + 17, std::size_t{5} * 1024 * 1024 + 17}) {
        std::string long_text(length, 'x');
        for (std::size_t i = 0; i < long_text.size(); i += 65537) long_text[i] = '"';
        const std::string task = "t-long-row-" + std::to_string(length);
        for (std::int64_t at : {3, 4}) {
            auto saved = entity("c-long-" + std::to_string(length) + "-" + std::to_string(at), task, "s-long", at);
            saved.content.initial_messages.push_back(framework::Message::human(long_text + std::to_string(at)));
            const std::string expected = text_of(saved.content);
            ASSERT_TRUE(run(r->save(std::move(saved))));
            EXPECT_TRUE(stored(task).starts_with("corvo checkpoint pieces 1\n")) << length << " " << at;
            auto got = run(r->get_by_task_id(task));
            ASSERT_TRUE(got && *got);
            EXPECT_EQ(text_of((*got)->content), expected);
            EXPECT_EQ((*got)->checkpoint_id, "c-long-" + std::to_string(length) + "-" + std::to_string(at));
        }
    }
}

// The document is written out before the save takes the database's write turn: a write of the
// same file made while the state is being written (once a save) goes through at once instead of
// waiting for the save.
TEST_F(CheckpointStoreTest, TheDocumentIsWrittenOutBeforeTheSaveTakesTheWriteTurn) {
    std::optional<dal::PoolLease> side;
    run([&side]() -> boost::asio::awaitable<void> {
        auto lease = co_await db_->write_connection().acquire();
        if (lease) side.emplace(std::move(*lease));
    }());
    ASSERT_TRUE(side);
    std::vector<std::string> side_writes;
    auto codec = agent_v3::checkpoint_document_codec();
    const auto side_write = [&side, &side_writes] {
        auto done = side->conn().execute(dal::Statement{
            "UPDATE checkpoint SET updated_at = updated_at WHERE task_id = ?", {std::string("t-side")}});
        side_writes.push_back(done ? "written" : done.error().display());
    };
    codec.state.write = [inner = codec.state.write, side_write](const framework::DynData& data) {
        side_write();
        return inner(data);
    };
    codec.state.write_text = [inner = codec.state.write_text, side_write](const framework::DynData& data) {
        side_write();
        return inner(data);
    };
    codec.state.write_spans = [inner = codec.state.write_spans, side_write](const framework::DynData& data,
                                                                             json::SpannedText& out) {
        side_write();
        return inner(data, out);
    };
    checkpoint::CheckPointRepositoryImpl r(*db_, codec);
    for (std::int64_t at : {5, 6}) {
        auto saved = entity("c-side-" + std::to_string(at), "t-side", "s-side", at);
        agent_v3::UserState user;
        user.pending_generation = std::string(300 * 1024, 'g');
        saved.content.state.state = framework::DynData::of(std::move(user));
        ASSERT_TRUE(run(r.save(std::move(saved)))) << at;
    }
    EXPECT_EQ(side_writes, std::vector<std::string>(2, "written"));
    auto got = run(r.get_by_task_id("t-side"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->checkpoint_id, "c-side-6");
}

// A long document is kept as rows of its pieces: a save after one more step inserts only the pieces
// that changed and drops those no longer listed, every version reads back whole, a short document
// goes back to one row, and deleting the session takes the pieces with it.
TEST_F(CheckpointStoreTest, ALongCheckpointIsKeptInPiecesAndASaveWritesOnlyThoseThatChanged) {
    auto r = repo();
    const auto piece_names = [&] { return CheckpointStoreTest::piece_names("s-pieces"); };
    auto saved = entity("c-p1", "t-pieces", "s-pieces", 1);
    Words words{7, 52};
    for (int i = 0; i < 60; ++i) saved.content.state.messages.push_back(framework::Message::human(words(300)));
    const std::string first = text_of(saved.content);
    ASSERT_GT(first.size(), 64u * 1024u);
    ASSERT_TRUE(run(r->save(saved)));
    const auto before = piece_names();
    EXPECT_GE(before.size(), 10u);
    auto got = run(r->get_by_task_id("t-pieces"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), first);

    saved.checkpoint_id = "c-p2";
    saved.content.state.turns = 3;
    saved.content.state.messages.push_back(framework::Message::human(words(300)));
    const std::string second = text_of(saved.content);
    ASSERT_TRUE(run(r->save(saved)));
    const auto after = piece_names();
    std::size_t added = 0;
    for (const auto& name : after) added += before.count(name) == 0 ? 1 : 0;
    EXPECT_GE(added, 1u);
    EXPECT_LE(added, 4u) << "of " << after.size();
    got = run(r->get_by_task_id("t-pieces"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), second);
    EXPECT_EQ((*got)->checkpoint_id, "c-p2");
    EXPECT_EQ(rows_of("t-pieces"), 1);

    auto shorter = entity("c-p3", "t-pieces", "s-pieces", 2);
    ASSERT_TRUE(run(r->save(shorter)));
    EXPECT_TRUE(piece_names().empty());
    got = run(r->get_by_task_id("t-pieces"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), text_of(shorter.content));

    ASSERT_TRUE(run(r->save(saved)));
    EXPECT_FALSE(piece_names().empty());
    ASSERT_TRUE(run(r->delete_by_session_id("s-pieces")));
    EXPECT_TRUE(piece_names().empty());
    EXPECT_FALSE(*run(r->get_by_task_id("t-pieces")));
}

// A document past 4 MiB is cut as it is written out, never held whole, at the places and under the
// names a shorter one gets: a save that takes a document past that length, and each one after,
// inserts only the pieces that changed.
TEST_F(CheckpointStoreTest, ADocumentPastFourMiBIsCutLikeAShorterOneAndASaveWritesOnlyWhatChanged) {
    auto r = repo();
    const auto piece_names = [&] { return CheckpointStoreTest::piece_names("s-past"); };
    Words words{11, 40};
    // The names the task's row lists, in order.
    const auto listed = [&] {
        auto rows = run(db_->query_rows(dal::Statement{
            "SELECT content FROM checkpoint WHERE task_id = 't-past' AND version = 'v1'", {}}));
        std::vector<std::string> names;
        if (rows && rows->size() == 1u) {
            std::istringstream lines((*rows)[0].get_text("content").value_or(""));
            for (std::string line; std::getline(lines, line);) names.push_back(line);
        }
        return names;
    };
    auto saved = entity("c-past-0", "t-past", "s-past", 1);
    while (text_of(saved.content).size() < 4 * 1024 * 1024 - 200 * 1024)
        saved.content.state.messages.push_back(framework::Message::human(words(5000)));
    ASSERT_TRUE(run(r->save(saved)));
    for (int step = 1; step <= 3; ++step) {
        const auto before = piece_names();
        const auto before_list = listed();
        saved.checkpoint_id = "c-past-" + std::to_string(step);
        saved.content.state.messages.push_back(framework::Message::human(words(20000)));
        const std::string expected = text_of(saved.content);
        ASSERT_TRUE(run(r->save(saved))) << step;
        if (step == 1) {
            ASSERT_GT(expected.size(), 4u * 1024 * 1024);
        }
        std::size_t added = 0;
        const auto after = piece_names();
        for (const auto& name : after) added += before.count(name) == 0 ? 1 : 0;
        // The new message (about 250 KiB) and the few pieces around the document's changed places.
        EXPECT_LE(added, 80u) << step << " of " << after.size();
        EXPECT_GE(after.size(), 700u) << step;
        // The message is added near the document's end: all but the last pieces are cut and named
        // as before, whichever way each save cut them.
        const auto after_list = listed();
        std::size_t same = 0;
        while (same < before_list.size() && same < after_list.size() && before_list[same] == after_list[same]) ++same;
        EXPECT_GE(same + 4, before_list.size()) << step;
        auto got = run(r->get_by_task_id("t-past"));
        ASSERT_TRUE(got && *got) << step;
        EXPECT_EQ(text_of((*got)->content), expected) << step;
        EXPECT_EQ(rows_of("t-past"), 1);
    }
}

// A document of thousands of pieces lists them in pieces too: the task's row lists the pieces of
// the list, and a save after a small change inserts a few rows of either kind and rewrites a short
// row, not the whole list.
TEST_F(CheckpointStoreTest, TheListOfAVeryLongDocumentIsKeptInPiecesAsWell) {
    auto r = repo();
    const auto piece_names = [&] { return CheckpointStoreTest::piece_names("s-lists"); };
    const auto row = [&] {
        auto rows = run(db_->query_rows(dal::Statement{
            "SELECT content FROM checkpoint WHERE task_id = 't-lists' AND version = 'v1'", {}}));
        return rows && rows->size() == 1u ? (*rows)[0].get_text("content").value_or("") : std::string();
    };
    auto saved = entity("c-lists-0", "t-lists", "s-lists", 1);
    Words words{5, 30};
    while (text_of(saved.content).size() < 12 * 1024 * 1024)
        saved.content.state.messages.push_back(framework::Message::human(words(20000)));
    ASSERT_TRUE(run(r->save(saved)));
    const std::string first_row = row();
    EXPECT_TRUE(first_row.starts_with("corvo checkpoint pieces 2\n"));
    EXPECT_LT(first_row.size(), 4u * 1024) << "the row lists the list's pieces only";
    const auto before = piece_names();
    EXPECT_GE(before.size(), 2000u);
    auto got = run(r->get_by_task_id("t-lists"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), text_of(saved.content));

    saved.checkpoint_id = "c-lists-1";
    saved.content.state.messages.push_back(framework::Message::human(words(300)));
    ASSERT_TRUE(run(r->save(saved)));
    const auto after = piece_names();
    std::size_t added = 0;
    for (const auto& name : after) added += before.count(name) == 0 ? 1 : 0;
    EXPECT_GE(added, 2u) << "a piece of the document and one of its list";
    EXPECT_LE(added, 10u) << "of " << after.size();
    EXPECT_LE(before.size() + added - after.size(), 10u) << "pieces dropped";
    got = run(r->get_by_task_id("t-lists"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), text_of(saved.content));
    EXPECT_EQ((*got)->checkpoint_id, "c-lists-1");

    // A list piece gone leaves the row unreadable, as a document piece gone does.
    const std::string first_listed = row().substr(std::string("corvo checkpoint pieces 2\n").size(), 32);
    ASSERT_TRUE(run(db_->execute_statement(
        dal::Statement{"DELETE FROM checkpoint WHERE task_id = ?", {std::string("t-lists\x1f") + first_listed}})));
    auto bad = run(r->get_by_task_id("t-lists"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("the checkpoint's list piece " + first_listed + " is missing"), std::string::npos)
        << bad.error().message;

    auto shorter = entity("c-lists-2", "t-lists", "s-lists", 2);
    ASSERT_TRUE(run(r->save(shorter)));
    EXPECT_TRUE(piece_names().empty());
    got = run(r->get_by_task_id("t-lists"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), text_of(shorter.content));
}

// The cut points and names of a long document's pieces are part of the stored form: a new save of
// an unchanged document must find the rows an earlier version of the store wrote. The list below
// was written by the first version of the pieces; the document mixes varied text, runs of one byte
// (pieces of the largest size) and a short tail.
TEST_F(CheckpointStoreTest, ALongDocumentIsCutAndNamedAsStoredPiecesAlwaysWere) {
    auto r = repo();
    auto saved = entity("c-fixed", "t-fixed", "s-fixed", 1);
    std::uint64_t seed = 11;
    for (int m = 0; m < 40; ++m) {
        std::string text;
        for (int i = 0; i < 300; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            text += "word" + std::to_string(seed >> 50) + (i % 17 == 0 ? "\n" : " ");
        }
        if (m == 5) text += std::string(40 * 1024, 'q');
        saved.content.state.messages.push_back(framework::Message::human(std::move(text)));
    }
    ASSERT_TRUE(run(r->save(saved)));
    auto row = run(db_->query_rows(dal::Statement{
        "SELECT content FROM checkpoint WHERE task_id = 't-fixed' AND version = 'v1'", {}}));
    ASSERT_TRUE(row && row->size() == 1u);
    const std::string list = (*row)[0].get_text("content").value_or("");
    EXPECT_EQ(list, expected_list) << list;
    auto got = run(r->get_by_task_id("t-fixed"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), text_of(saved.content));
}

TEST_F(CheckpointStoreTest, ARowListingAPieceThatIsGoneIsUnreadable) {
    auto r = repo();
    auto saved = entity("c-gone", "t-gone", "s-gone", 1);
    saved.content.initial_messages.push_back(framework::Message::human(std::string(100 * 1024, 'z') + "!"));
    ASSERT_TRUE(run(r->save(std::move(saved))));
    ASSERT_TRUE(run(db_->execute_statement(dal::Statement{
        "DELETE FROM checkpoint WHERE id = (SELECT MIN(id) FROM checkpoint WHERE chat_session_id = 's-gone' AND "
        "version = 'piece')",
        {}})));
    auto bad = run(r->get_by_task_id("t-gone"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 5000);
    EXPECT_TRUE(bad.error().message.starts_with("Deserialize checkpoint from db error: the checkpoint's piece "))
        << bad.error().message;
}

// Rows in a task's range whose names no piece of a save can have (not 32 lower-case hex digits
// after the task) are the task's leftovers: the next save in pieces drops them with the pieces it
// no longer lists, and keeps the others.
TEST_F(CheckpointStoreTest, RowsInATasksRangeThatNameNoPieceGoWithTheNextSave) {
    auto r = repo();
    auto saved = entity("c-odd", "t-odd", "s-odd", 1);
    Words words{11, 50};
    for (int i = 0; i < 40; ++i) saved.content.state.messages.push_back(framework::Message::human(words(300)));
    ASSERT_TRUE(run(r->save(saved)));
    const auto stored = piece_names("s-odd");
    ASSERT_GE(stored.size(), 10u);
    const std::string upper = std::string("t-odd\x1f") + std::string(32, 'A');
    for (const std::string& name : {std::string("t-odd\x1fnot-a-digest"), upper, std::string("t-odd\x1f") + std::string(31, 'a')})
        ASSERT_TRUE(run(db_->execute_statement(dal::Statement{
            "INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version, created_at, updated_at) "
            "VALUES (?, 'left', 's-odd', ?, 'piece', 1, 1)",
            {name, name}})));
    ASSERT_EQ(piece_names("s-odd").size(), stored.size() + 3);

    saved.checkpoint_id = "c-odd2";
    saved.content.state.messages.push_back(framework::Message::human(words(300)));
    ASSERT_TRUE(run(r->save(saved)));
    const auto after = piece_names("s-odd");
    EXPECT_EQ(after.count(upper), 0u);
    std::size_t kept = 0;
    for (const auto& name : stored) kept += after.count(name);
    EXPECT_GE(kept + 4, stored.size()) << "of " << stored.size();
    for (const auto& name : after) EXPECT_TRUE(name.starts_with("t-odd\x1f") && name.size() == 6 + 32) << name;
    auto got = run(r->get_by_task_id("t-odd"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), text_of(saved.content));
}

TEST_F(CheckpointStoreTest, MissingOtherVersionAndUnreadableRows) {
    auto r = repo();
    auto none = run(r->get_by_task_id("t-none"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(run(db_->execute_statement(dal::Statement{
        "INSERT INTO checkpoint (checkpoint_id, content, chat_session_id, task_id, version, created_at, updated_at) "
        "VALUES ('c-v2', ?, 's9', 't-v2', 'v2', 1, 1), ('c-empty', '', 's9', 't-empty', 'v1', 1, 1)",
        {text_of(sample("t-v2"))}})));
    auto other = run(r->get_by_task_id("t-v2"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);

    auto bad = run(r->get_by_task_id("t-empty"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, 5000);
    EXPECT_TRUE(bad.error().message.starts_with("Deserialize checkpoint from db error: ")) << bad.error().message;
}

TEST_F(CheckpointStoreTest, DeletingASessionDropsItsTasksOnly) {
    auto r = repo();
    ASSERT_TRUE(run(r->save(entity("d-1", "t-d1", "s-del", 1))));
    ASSERT_TRUE(run(r->save(entity("d-2", "t-d2", "s-del", 1))));
    ASSERT_TRUE(run(r->save(entity("d-3", "t-d3", "s-keep", 1))));
    ASSERT_TRUE(run(r->delete_by_session_id("s-del")));
    ASSERT_TRUE(run(r->delete_by_session_id("s-never")));
    EXPECT_FALSE(*run(r->get_by_task_id("t-d1")));
    EXPECT_FALSE(*run(r->get_by_task_id("t-d2")));
    EXPECT_TRUE(*run(r->get_by_task_id("t-d3")));
}

TEST_F(CheckpointStoreTest, RunnerStoreSavesLoadsAndReportsAnUnknownTask) {
    auto service = checkpoint::make_checkpoint_service(*db_, agent_v3::checkpoint_document_codec());
    checkpoint::DatabaseCheckpointStore store(service, [] { return std::int64_t{77}; });
    ASSERT_TRUE(run(store.save(sample("t-store", "s-store"))));
    ASSERT_TRUE(run(store.save(sample("t-store", "s-store"))));
    auto loaded = run(store.load("t-store"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(text_of(*loaded), text_of(sample("t-store", "s-store")));
    auto row = run(service->get_by_task_id("t-store"));
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->updated_at, 77);

    auto missing = run(store.load("t-\"x"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), R"(Failed to get checkpoint from task_id: "t-\"x")");
}

// The document is written as its members' compact text, in this order, with nothing between them.
TEST(CheckpointDocument, TheTextIsTheCompactFormOfItsMembersInOrder) {
    const std::string text = text_of(sample("t-doc"));
    const boost::json::value parsed = boost::json::parse(text);
    EXPECT_EQ(json::to_text(parsed), text);
    auto keys = [](const boost::json::object& o) {
        std::vector<std::string> out;
        for (const auto& kv : o) out.emplace_back(kv.key());
        return out;
    };
    EXPECT_EQ(keys(parsed.as_object()),
              (std::vector<std::string>{"session_id", "message_id", "user_message_id", "task_id", "state",
                                        "graph_state", "config", "interrupt", "initial_messages", "history_pendings",
                                        "history_pending_results", "agent_call_info_list",
                                        "sub_agent_call_description"}));
    EXPECT_EQ(keys(parsed.at("state").as_object()),
              (std::vector<std::string>{"state", "messages", "message_queue", "artifacts", "handoff_messages", "error",
                                        "turns", "processing_toolcall_index", "is_retrying"}));
    EXPECT_EQ(parsed.at("config").at("original_user_input"), "fix the build");
    EXPECT_EQ(parsed.at("state").at("turns"), 2);
}

// The run state and its messages are written as text straight from their records: the same
// bytes as their JSON values give, for every kind of message, tool calls kept in the state's store
// and written again after one of them changed.
TEST(CheckpointDocument, TheStateWrittenAsTextIsTheTextOfItsValue) {
    fcp::CheckPoint cp = sample("t-text");
    auto user = *cp.state.state.get<agent_v3::UserState>();
    agent_v3::ToolCallModel call;
    call.id = "r-1";
    call.name = "Read";
    call.params = boost::json::object{{"file_path", "/w/a \"b\".txt"}};
    call.state = agent_v3::ToolCallCompletion{agent_v3::ToolCallCompletion::Kind::Success,
                                              boost::json::object{{"content", "1\u2192x\n"}}};
    user.toolcall_store->insert("call_b", call);
    call.id = "r-2";
    call.state = agent_v3::ToolCallPhase::Running;
    user.toolcall_store->insert("call_a", call);
    user.ckg_variables = std::vector<boost::json::value>{boost::json::object{{"k", 1.5}}};
    cp.state.state = framework::DynData::of(user);
    framework::ToolCall read;
    read.id = "call_b";
    read.function.name = "Read";
    read.function.arguments = boost::json::object{{"file_path", "/w/a"}};
    cp.state.messages.push_back(framework::Message::assistant("reading", std::vector<framework::ToolCall>{read}));
    cp.state.messages.push_back(framework::ToolMessage{read, boost::json::value("<toolcall_result>\u00e9\t")});
    cp.state.messages.push_back(framework::Message::system("be brief"));

    auto through_values = agent_v3::checkpoint_document_codec();
    through_values.state.write_text = nullptr;
    const auto expected_text = [&] {
        auto text = fcp::write_document(cp, through_values);
        EXPECT_TRUE(text) << text.error();
        return text.value_or("");
    };
    EXPECT_EQ(text_of(cp), expected_text());
    ASSERT_TRUE(user.toolcall_store->update("call_a", [](agent_v3::ToolCallModel& c) { c.thought = "changed"; }));
    EXPECT_EQ(text_of(cp), expected_text());
    EXPECT_NE(text_of(cp).find("\"changed\""), std::string::npos);
}

// Long members (a long user message in the run's messages, its first message and the
// configuration) are written in place beside short ones: the same compact text, made at its
// size, and read back whole.
TEST(CheckpointDocument, LongMembersAreWrittenInPlaceAtTheDocumentsSize) {
    std::string long_text(600 * 1024, 'a');
    for (std::size_t i = 0; i < long_text.size(); i += 4096) long_text[i] = (i / 4096) % 2 ? '"' : '\n';
    fcp::CheckPoint cp = sample("t-long");
    cp.state.messages.push_back(framework::Message::human(long_text + "1"));
    cp.initial_messages.push_back(framework::Message::human(long_text + "2"));
    agent_v3::V2RunTaskConfig config = *cp.config->get<agent_v3::V2RunTaskConfig>();
    config.original_user_input = long_text + "3";
    cp.config = std::make_shared<const framework::DynData>(framework::DynData::of(std::move(config)));

    const auto codec = agent_v3::checkpoint_document_codec();
    auto text = fcp::write_document(cp, codec);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(json::to_text(boost::json::parse(*text)), *text);
    EXPECT_EQ(text->capacity(), text->size());
    auto read = fcp::read_document(*text, codec);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->state.messages.size(), 2u);
    EXPECT_EQ(framework::message_text(read->state.messages[1]), long_text + "1");
    ASSERT_EQ(read->initial_messages.size(), 1u);
    EXPECT_EQ(framework::message_text(read->initial_messages[0]), long_text + "2");
    EXPECT_EQ(*read->config->get<agent_v3::V2RunTaskConfig>()->original_user_input, long_text + "3");
    // Written again from what was read, the document is the same text.
    EXPECT_EQ(text_of(*read), *text);
}

// Written a piece at a time, the document is the same text: its length is given first, no piece
// is longer than asked for; a document that cannot be written hands nothing on, and a failing
// piece ends the writing with its text.
TEST(CheckpointDocument, InPiecesTheDocumentIsTheSameTextAfterItsLength) {
    const auto codec = agent_v3::checkpoint_document_codec();
    fcp::CheckPoint cp = sample("t-pieces");
    cp.initial_messages.push_back(framework::Message::human(std::string(300 * 1024, '\n')));
    const std::string whole = text_of(cp);
    for (std::size_t piece : {1u, 1000u, 1u << 20}) {
        std::optional<std::size_t> size;
        std::string joined;
        fcp::DocumentPieces out;
        out.piece = piece;
        out.begin = [&](std::size_t n) -> std::expected<void, std::string> {
            EXPECT_TRUE(joined.empty());
            size = n;
            return {};
        };
        out.write = [&](std::string_view p) -> std::expected<void, std::string> {
            EXPECT_LE(p.size(), piece);
            joined += p;
            return {};
        };
        ASSERT_TRUE(fcp::write_document(cp, codec, out)) << piece;
        EXPECT_EQ(size, whole.size()) << piece;
        EXPECT_EQ(joined, whole) << piece;
    }

    bool begun = false;
    fcp::DocumentPieces refused;
    refused.begin = [&](std::size_t) -> std::expected<void, std::string> {
        begun = true;
        return {};
    };
    refused.write = [](std::string_view) -> std::expected<void, std::string> { return {}; };
    fcp::CheckPoint unwritable = sample("t-pieces");
    unwritable.config = std::make_shared<const framework::DynData>(framework::DynData::of(42));
    auto not_written = fcp::write_document(unwritable, codec, refused);
    ASSERT_FALSE(not_written);
    EXPECT_EQ(not_written.error(), "Type mismatch in DynData serializer");
    EXPECT_FALSE(begun);

    int writes = 0;
    fcp::DocumentPieces failing;
    failing.piece = 100;
    failing.begin = [](std::size_t) -> std::expected<void, std::string> { return {}; };
    failing.write = [&](std::string_view) -> std::expected<void, std::string> {
        if (++writes == 2) return std::unexpected(std::string("disk gone"));
        return {};
    };
    auto failed = fcp::write_document(cp, codec, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "disk gone");
    EXPECT_EQ(writes, 2);
}

// Reading documents: defaults, refusals, and the array form.
TEST(CheckpointDocument, ReadingRules) {
    const auto codec = agent_v3::checkpoint_document_codec();
    const std::string full = text_of(sample("t-doc"));
    auto edit = [&](auto change) {
        boost::json::value v = boost::json::parse(full);
        change(v.as_object());
        return boost::json::serialize(v);
    };
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> error;  // none: reads; otherwise a part of the reader's message
    };
    const std::vector<Case> cases = {
        {"optional keys absent",
         edit([](boost::json::object& o) {
             o.erase("interrupt");
             o.erase("agent_call_info_list");
             o.erase("sub_agent_call_description");
             o["config"].as_object().erase("parent_model_name");
             o["state"].as_object().erase("error");
             o["state"].as_object().erase("is_retrying");
             o["unknown"] = boost::json::parse(R"({"deep":[1]})");
         }),
         std::nullopt},
        {"pendings missing", edit([](boost::json::object& o) { o.erase("history_pendings"); }),
         "missing field `history_pendings`"},
        {"core memory type missing", edit([](boost::json::object& o) { o["config"].as_object().erase("core_memory_type"); }),
         "missing field `core_memory_type`"},
        {"next node input missing",
         edit([](boost::json::object& o) { o["graph_state"].as_object().erase("next_node_input"); }),
         "missing field `next_node_input`"},
        {"user state lacks its store",
         edit([](boost::json::object& o) { o["state"].as_object()["state"].as_object().erase("toolcall_store"); }),
         "missing field `toolcall_store`"},
        {"max turns too wide", edit([](boost::json::object& o) { o["config"].as_object()["max_turns"] = 4294967296LL; }),
         ""},
        {"short array", R"(["s","m","u","t"])", "struct CheckPoint with 13 elements"},
        {"trailing text", full + " x", ""},
    };
    for (const auto& c : cases) {
        auto read = fcp::read_document(c.text, codec);
        if (!c.error) {
            ASSERT_TRUE(read) << c.name << ": " << read.error();
            EXPECT_FALSE(read->interrupt) << c.name;
            EXPECT_TRUE(read->agent_call_info_list->value.empty()) << c.name;
            EXPECT_FALSE(read->sub_agent_call_description) << c.name;
            EXPECT_FALSE(read->state.is_retrying) << c.name;
            continue;
        }
        ASSERT_FALSE(read) << c.name;
        EXPECT_NE(read.error().find(*c.error), std::string::npos) << c.name << ": " << read.error();
    }
    auto null_input = fcp::read_document(
        edit([](boost::json::object& o) { o["graph_state"].as_object()["next_node_input"] = nullptr; }), codec);
    ASSERT_TRUE(null_input);
    EXPECT_TRUE(null_input->graph_state.next_node_input.is_null());
}

}  // namespace

// The state's tool calls are shared with the running agent and can change while a long document is
// written out: a document whose text differs from one writing to the next (longer, then shorter)
// is saved as it was written, whole and readable, never cut short or padded.
TEST_F(CheckpointStoreTest, ALongDocumentThatChangesWhileItIsWrittenIsSavedWhole) {
    for (const bool grows : {true, false}) {
        SCOPED_TRACE(grows ? "grows" : "shrinks");
        auto codec = agent_v3::checkpoint_document_codec();
        // Each pass writes the same state with more (or less) white space after it.
        const auto calls = std::make_shared<std::size_t>(0);
        codec.state.write_text = [inner = codec.state.write_text, grows, calls](const framework::DynData& data) {
            auto text = inner(data);
            if (text) text->append(grows ? ++*calls * 1000 : 10'000 - ++*calls * 1000, ' ');
            return text;
        };
        codec.state.write_spans = [inner = codec.state.write_spans, grows, calls](const framework::DynData& data,
                                                                                  json::SpannedText& out) {
            auto written = inner(data, out);
            if (written) out.buffer().append(grows ? ++*calls * 1000 : 10'000 - ++*calls * 1000, ' ');
            return written;
        };
        checkpoint::CheckPointRepositoryImpl r(*db_, codec);
        const std::string task = grows ? "t-grows" : "t-shrinks";
        for (std::int64_t at : {1, 2}) {
            auto saved = entity(task + "-" + std::to_string(at), task, "s-change", at);
            agent_v3::UserState user;
            user.pending_generation = std::string(5 * 1024 * 1024, 'g') + std::to_string(at);
            saved.content.state.state = framework::DynData::of(std::move(user));
            const std::string expected = text_of(saved.content);
            auto done = run(r.save(std::move(saved)));
            ASSERT_TRUE(done) << at << ": " << done.error().text();
            auto got = run(r.get_by_task_id(task));
            ASSERT_TRUE(got) << at << ": " << got.error().text();
            ASSERT_TRUE(*got) << at;
            EXPECT_EQ(text_of((*got)->content), expected) << at;
            EXPECT_EQ((*got)->checkpoint_id, task + "-" + std::to_string(at));
        }
    }
}

namespace {

// A state of `count` long tool calls (about 100 KiB of text each, every one different) and a few
// short ones, and a codec that counts the state's long calls handed on with their text (made) and
// without (listed from what an earlier save stored).
struct LongCalls {
    static agent_v3::ToolCallModel call(int i, int version) {
        agent_v3::ToolCallModel c;
        c.id = "w-" + std::to_string(i);
        c.name = "Write";
        Words words{static_cast<std::uint64_t>(i * 1000 + version), 40};
        c.params = boost::json::object{{"file_path", "big.txt"}, {"content", words(8000) + "\u00e9\"\n"}};
        c.state = agent_v3::ToolCallCompletion{agent_v3::ToolCallCompletion::Kind::Success,
                                               boost::json::object{{"lines", i}}};
        return c;
    }

    explicit LongCalls(int count) {
        for (int i = 0; i < count; ++i) {
            store->insert("call_" + std::to_string(i), call(i, 0));
            agent_v3::ToolCallModel small;
            small.id = "r-" + std::to_string(i);
            small.name = "Read";
            store->insert("call_" + std::to_string(i) + "_read", small);
        }
        codec.state.write_spans = [inner = codec.state.write_spans, counts = counts, on_span = on_span](
                                      const framework::DynData& data, json::SpannedText& out) {
            json::SpannedText counting([&out](std::string_view text) { out.buffer().append(text); },
                                       [&](json::TextSpan span) {
                                           ++(span.text ? counts->made : counts->listed);
                                           if (*on_span) (*on_span)(span);
                                           out.append_span(std::move(span));
                                       });
            auto written = inner(data, counting);
            counting.finish();
            return written;
        };
    }

    checkpoint::CheckPointEntity entity(const std::string& id, const std::string& task) const {
        auto e = ::entity(id, task, "s-calls", 1);
        auto user = *e.content.state.state.get<agent_v3::UserState>();
        user.toolcall_store = store;
        e.content.state.state = framework::DynData::of(std::move(user));
        return e;
    }
    // The counts of the next save.
    std::pair<int, int> take() {
        std::pair<int, int> out{counts->made, counts->listed};
        *counts = {};
        return out;
    }

    struct Counts {
        int made = 0;
        int listed = 0;
    };
    agent_v3::ToolCallStore store = agent_v3::make_toolcall_store();
    std::shared_ptr<Counts> counts = std::make_shared<Counts>();
    // Runs on each long call as it is handed on.
    std::shared_ptr<std::function<void(const json::TextSpan&)>> on_span =
        std::make_shared<std::function<void(const json::TextSpan&)>>();
    fcp::DocumentCodec codec = agent_v3::checkpoint_document_codec();
};

}  // namespace

// A save writes out, cuts and hashes only the long calls changed since the last save: the others are
// listed from the pieces that save stored, the pieces it inserts hold the changed call's text (and
// the few around it), and every document reads back as the state it saved.
TEST_F(CheckpointStoreTest, ASaveOfManyLongCallsWritesOutOnlyTheCallsThatChanged) {
    LongCalls calls(12);
    checkpoint::CheckPointRepositoryImpl r(*db_, calls.codec);
    const auto pieces = [&] {
        auto rows = run(db_->query_rows(dal::Statement{
            "SELECT checkpoint_id, content FROM checkpoint WHERE chat_session_id = 's-calls' AND version = 'piece'", {}}));
        std::map<std::string, std::string> out;
        if (rows)
            for (const auto& row : *rows) out.emplace(*row.get_text("checkpoint_id"), *row.get_text("content"));
        return out;
    };
    const auto saved_and_read = [&](const std::string& id) {
        auto saved = calls.entity(id, "t-calls");
        const std::string expected = text_of(saved.content);
        ASSERT_TRUE(run(r.save(std::move(saved)))) << id;
        auto got = run(r.get_by_task_id("t-calls"));
        ASSERT_TRUE(got && *got) << id;
        EXPECT_EQ(text_of((*got)->content), expected) << id;
    };

    saved_and_read("c-1");
    EXPECT_EQ(calls.take(), std::make_pair(12, 0));
    const auto first = pieces();
    saved_and_read("c-2");
    EXPECT_EQ(calls.take(), std::make_pair(0, 12));
    EXPECT_EQ(pieces(), first);

    ASSERT_TRUE(calls.store->update("call_7", [](agent_v3::ToolCallModel& c) { c = LongCalls::call(7, 1); }));
    saved_and_read("c-3");
    EXPECT_EQ(calls.take(), std::make_pair(1, 11));
    const std::string changed = json::encoded_text(LongCalls::call(7, 1));
    std::size_t added = 0;
    for (const auto& [name, text] : pieces()) {
        if (first.contains(name)) continue;
        ++added;
        EXPECT_NE(changed.find(text), std::string::npos) << "a new piece outside the changed call: " << text.substr(0, 80);
    }
    EXPECT_GE(added, 5u);
    EXPECT_LE(added * 1024, changed.size() + 1024);
    // A new call is made once; the next save lists it.
    calls.store->insert("call_99", LongCalls::call(99, 0));
    saved_and_read("c-4");
    EXPECT_EQ(calls.take(), std::make_pair(1, 12));
    saved_and_read("c-5");
    EXPECT_EQ(calls.take(), std::make_pair(0, 13));

    // Another task holding the same calls has no rows of their pieces yet: it stores them, and
    // the first task still lists its own.
    auto other = calls.entity("c-other", "t-calls-other");
    const std::string other_text = text_of(other.content);
    ASSERT_TRUE(run(r.save(std::move(other))));
    calls.take();
    auto got = run(r.get_by_task_id("t-calls-other"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of((*got)->content), other_text);
    saved_and_read("c-6");
    EXPECT_EQ(calls.take(), std::make_pair(0, 13));
}

// A tool exchange of the run's messages whose call and result are long.
std::pair<framework::Message, framework::Message> long_exchange(int i) {
    Words words{static_cast<std::uint64_t>(i) + 100, 40};
    framework::ToolCall call;
    call.id = "write-" + std::to_string(i);
    call.function.name = "Write";
    call.function.arguments = boost::json::object{{"file_path", "big.txt"}, {"content", words(9000) + "\u00e9\"\n"}};
    framework::ToolMessage answer{call, words(9000)};
    return {framework::Message::assistant("", std::vector<framework::ToolCall>{call}), std::move(answer)};
}

// The forms filed for the long values of the messages, in order.
std::vector<std::shared_ptr<const json::KeptForm>> filed_forms(const std::vector<framework::Message>& messages) {
    std::vector<std::shared_ptr<const json::KeptForm>> out;
    for (const auto& m : messages) {
        if (const auto* a = std::get_if<framework::AIAssistant>(&m); a && a->tool_calls)
            for (const auto& call : *a->tool_calls) out.push_back(call.function.arguments.span_slot()->kept());
        if (const auto* t = std::get_if<framework::ToolMessage>(&m)) out.push_back(t->result.span_slot()->kept());
    }
    return out;
}

// The messages' long values (a call's arguments, a tool's result) are written out by the save
// after they came, and listed from what it stored by the saves after it; copies of them share
// that. Another task holding the same messages stores pieces of its own.
TEST_F(CheckpointStoreTest, TheLongValuesOfTheMessagesAreWrittenOutOnce) {
    auto r = repo();
    auto saved = entity("m-1", "t-msgs", "s-msgs", 1);
    auto& messages = saved.content.state.messages;
    for (int i = 0; i < 4; ++i) {
        auto [call, answer] = long_exchange(i);
        messages.push_back(std::move(call));
        messages.push_back(std::move(answer));
    }
    const auto saved_and_read = [&](const std::string& task) {
        const std::string expected = text_of(saved.content);
        ASSERT_TRUE(run(r->save(saved))) << task;
        auto got = run(r->get_by_task_id(task));
        ASSERT_TRUE(got && *got) << task;
        EXPECT_EQ(text_of((*got)->content), expected) << task;
    };

    saved_and_read("t-msgs");
    const auto first = filed_forms(messages);
    ASSERT_EQ(first.size(), 8u);
    for (const auto& form : first) EXPECT_NE(form, nullptr);
    const auto pieces_before = piece_names("s-msgs");

    // The next step: the run's copy of its messages, with one exchange more.
    saved.checkpoint_id = "m-2";
    auto [call, answer] = long_exchange(9);
    // The call's arguments are in both messages, and stored once.
    const std::size_t new_size = json::encoded_text(std::get<framework::ToolMessage>(answer).toolcall.function.arguments).size() +
                                 json::encoded_text(std::get<framework::ToolMessage>(answer).result).size();
    messages.push_back(std::move(call));
    messages.push_back(std::move(answer));
    saved_and_read("t-msgs");
    auto second = filed_forms(messages);
    ASSERT_EQ(second.size(), 10u);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i], first[i]) << "made again: " << i;
    EXPECT_NE(second[8], nullptr);
    EXPECT_NE(second[9], nullptr);
    auto rows = run(db_->query_rows(dal::Statement{
        "SELECT checkpoint_id, content FROM checkpoint WHERE chat_session_id = 's-msgs' AND version = 'piece'", {}}));
    ASSERT_TRUE(rows);
    // What the save added: the new exchange, and the short stretches of the document around it.
    std::size_t added = 0;
    for (const auto& row : *rows)
        if (!pieces_before.contains(*row.get_text("checkpoint_id"))) added += row.get_text("content")->size();
    EXPECT_GE(added, new_size);
    EXPECT_LE(added, new_size + 4096);

    // Another task with the same messages writes them out for its own rows; the first task's next
    // save lists them again.
    saved.checkpoint_id = "m-other";
    saved.task_id = "t-msgs-other";
    saved.content.task_id = "t-msgs-other";
    saved_and_read("t-msgs-other");
    const auto third = filed_forms(messages);
    for (std::size_t i = 0; i < third.size(); ++i) EXPECT_NE(third[i], second[i]) << i;
    saved.checkpoint_id = "m-3";
    saved.task_id = "t-msgs";
    saved.content.task_id = "t-msgs";
    saved_and_read("t-msgs");
    EXPECT_EQ(filed_forms(messages), third);
}

// What a call's slot holds is trusted only where the task's rows of its pieces are there: a save
// that failed (rolled back) files nothing, a piece row gone since is written again, and a call
// that changes while the save is under way (after it was handed on without its text, before the
// text is made again for a piece gone) leaves one consistent document, written out again whole.
TEST_F(CheckpointStoreTest, WhatAnEarlierSaveStoredOfACallIsTrustedOnlyWhereItsRowsAre) {
    LongCalls calls(4);
    checkpoint::CheckPointRepositoryImpl r(*db_, calls.codec);
    const auto read_back = [&](const std::string& task, const std::string& expected, const std::string& id) {
        auto got = run(r.get_by_task_id(task));
        ASSERT_TRUE(got) << got.error().text();
        ASSERT_TRUE(*got);
        EXPECT_EQ(text_of((*got)->content), expected);
        EXPECT_EQ((*got)->checkpoint_id, id);
    };

    // A save refused by the database (the checkpoint id is another task's) files no form.
    ASSERT_TRUE(run(r.save(entity("c-taken", "t-owner", "s-calls", 1))));
    ASSERT_FALSE(run(r.save(calls.entity("c-taken", "t-trust"))));
    EXPECT_EQ(calls.take(), std::make_pair(4, 0));
    auto saved = calls.entity("c-t1", "t-trust");
    std::string expected = text_of(saved.content);
    ASSERT_TRUE(run(r.save(std::move(saved))));
    EXPECT_EQ(calls.take(), std::make_pair(4, 0));
    read_back("t-trust", expected, "c-t1");

    // A piece row of one call gone: that call is made again and its pieces written.
    const auto drop_a_piece_of = [&](const std::string& call_text) {
        auto rows = run(db_->query_rows(dal::Statement{
            "SELECT id, content FROM checkpoint WHERE task_id > 't-trust' AND task_id < 't-trust\x20' AND version = 'piece'",
            {}}));
        ASSERT_TRUE(rows);
        for (const auto& row : *rows) {
            const std::string text = *row.get_text("content");
            if (text.size() < 1024 || call_text.find(text) == std::string::npos) continue;
            ASSERT_TRUE(run(db_->execute_statement(
                dal::Statement{"DELETE FROM checkpoint WHERE id = ?", {*row.get_int("id")}})));
            return;
        }
        ADD_FAILURE() << "no piece of the call";
    };
    drop_a_piece_of(json::encoded_text(LongCalls::call(2, 0)));
    saved = calls.entity("c-t2", "t-trust");
    expected = text_of(saved.content);
    ASSERT_TRUE(run(r.save(std::move(saved))));
    EXPECT_EQ(calls.take(), std::make_pair(0, 4));
    read_back("t-trust", expected, "c-t2");
    saved = calls.entity("c-t3", "t-trust");
    ASSERT_TRUE(run(r.save(std::move(saved))));
    EXPECT_EQ(calls.take(), std::make_pair(0, 4));
    read_back("t-trust", expected, "c-t3");

    // The same, with the call changed after it was handed on: the document saved is the state
    // after the change, written out again.
    drop_a_piece_of(json::encoded_text(LongCalls::call(2, 0)));
    bool changed = false;
    *calls.on_span = [&](const json::TextSpan& span) {
        if (changed || span.text) return;
        changed = calls.store->update("call_2", [](agent_v3::ToolCallModel& c) { c = LongCalls::call(2, 5); });
    };
    saved = calls.entity("c-t4", "t-trust");
    auto after_change = saved;
    ASSERT_TRUE(run(r.save(std::move(saved))));
    ASSERT_TRUE(changed);
    *calls.on_span = nullptr;
    expected = text_of(after_change.content);
    EXPECT_NE(expected.find(json::encoded_text(LongCalls::call(2, 5))), std::string::npos);
    read_back("t-trust", expected, "c-t4");
    calls.take();
    ASSERT_TRUE(run(r.save(calls.entity("c-t5", "t-trust"))));
    EXPECT_EQ(calls.take(), std::make_pair(1, 3));
    read_back("t-trust", expected, "c-t5");
}
