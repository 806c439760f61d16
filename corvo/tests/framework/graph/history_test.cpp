// The history recorder, the session reference and the history entry helpers.

#include "fixtures.hpp"

#include "framework/agent/history/recorder.hpp"

#include <boost/json.hpp>

namespace corvo::framework::agent::history {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using graph::testing::run_sync;

// Feeds messages one at a time into the history recorder through a run context, then checks what
// reached an in-memory store and what is still held as pending. The fixture owns the store and the
// two pending objects and hands the same ones to each save, so calls within a test build on those
// before them, and tests clear the saved list where they need a fresh count. The last two tests
// need no fixture: they call the free helpers on records and tool calls, and check how session
// references are shared.
class FakeHistoryStore final : public agent::HistoryStore {
public:
    asio::awaitable<std::expected<void, std::string>> save_messages(agent::HistoryStoreEntry entry) override {
        // The flag is read on each call, so a test can turn failure on at any point; a failed save
        // adds nothing to saved.
        if (fail) co_return std::unexpected(std::string("store down"));
        saved.push_back(std::move(entry));
        co_return std::expected<void, std::string>{};
    }
    std::vector<agent::HistoryStoreEntry> saved;
    bool fail = false;
};

// "Task" hands work to the agent "coder".
class FakeTools final : public agent::ToolIndex {
public:
    std::optional<std::string> agent_tool_name(std::string_view called) const override {
        // The match is exact, and nullopt marks an ordinary tool. The recorder tests rely on
        // "read" and single-letter names falling in that second group.
        if (called == "Task") return "coder";
        return std::nullopt;
    }
    std::optional<std::string> resolve(std::string_view called) const override { return std::string(called); }
};

ToolCall call(std::string id, std::string name, bj::value args = bj::object{}) {
    return ToolCall{std::move(id), 0, ToolCallType::function, FunctionCall{std::move(name), std::move(args)}};
}

Message result_of(const ToolCall& c, std::string text) { return Message(ToolMessage{c, bj::value(text)}); }

// The message must hold an assistant message whose first part is text, or std::get throws. Having
// no parts gives an empty string, so a finish call without a summary compares equal to "" whether
// the part is absent or empty.
std::string first_text(const Message& m) {
    const auto& parts = std::get<AIAssistant>(m).content;
    return parts.empty() ? "" : std::get<content_part::Text>(parts.front()).value;
}

// Flattens an entry to one word per message, in order, so a single comparison checks both content
// and sequence: an assistant message followed by the result of c1 gives {"assistant", "c1"}.
std::vector<std::string> ids_of(const agent::HistoryStoreEntry& entry) {
    std::vector<std::string> ids;
    for (const auto& m : entry.messages) {
        if (const auto* t = std::get_if<ToolMessage>(&m)) ids.push_back(t->toolcall.id);
        else if (std::holds_alternative<AIAssistant>(m)) ids.push_back("assistant");
        else ids.push_back("other");
    }
    return ids;
}

struct RecorderFixture : ::testing::Test {
    asio::io_context io;
    std::shared_ptr<FakeHistoryStore> store = std::make_shared<FakeHistoryStore>();
    std::shared_ptr<agent::HistoryPendings> pendings = std::make_shared<agent::HistoryPendings>();
    std::shared_ptr<agent::HistoryPendingResults> results = std::make_shared<agent::HistoryPendingResults>();
    std::shared_ptr<agent::RunContext> context;

    // The default mode keeps the fixture constructible without arguments, which TEST_F requires.
    explicit RecorderFixture(std::uint8_t mode = 0) { make_context(mode, store); }

    // Replaces only the context. Pending calls, pending results and the store's saved entries
    // survive, so a test that calls this midway must allow for what it left there. A null history
    // gives a context without a store.
    void make_context(std::uint8_t mode, std::shared_ptr<agent::HistoryStore> history) {
        auto settings = std::make_shared<agent::AgentSettings>();
        settings->history_store = std::move(history);
        settings->settings_key = "key";
        settings->mode = mode;
        context = std::make_shared<agent::RunContext>("run-1", settings, agent::MessageSession("s", "m", "u"));
        context->set_tools(std::make_shared<FakeTools>());
    }

    // Runs the save to its end before returning, so the store and the pending objects can be
    // checked on the next line. Passing the same pendings and results each time is what ties a
    // tool result to an assistant message recorded earlier.
    std::expected<void, AgentError> record(Message m) {
        return run_sync(io, context->save_history_step(std::move(m), pendings, results));
    }
};

TEST_F(RecorderFixture, HumanMessagesAreSavedUnderTheUserMessageIdOthersUnderTheMessageId) {
    ASSERT_TRUE(record(Message::human("hi")));
    ASSERT_TRUE(record(Message::system("rules")));
    ASSERT_TRUE(record(Message::assistant("just text")));
    auto c = call("c1", "read");
    ASSERT_TRUE(record(Message::assistant("reading", std::vector<ToolCall>{c})));
    // The one entry is the human message. The system message and the text-only assistant message
    // were accepted but not saved, and the message calling c1 waits for its result.
    EXPECT_EQ(store->saved.size(), 1u);
    ASSERT_TRUE(record(result_of(c, "content")));
    ASSERT_EQ(store->saved.size(), 2u);
    EXPECT_EQ(store->saved[0].message_key, "u");
    EXPECT_EQ(store->saved[0].session_id, "s");
    EXPECT_EQ(store->saved[0].agent_run_id, "run-1");
    EXPECT_EQ(store->saved[0].settings_key, "key");
    EXPECT_EQ(store->saved[1].message_key, "m");
    EXPECT_EQ(ids_of(store->saved[1]), (std::vector<std::string>{"assistant", "c1"}));
    EXPECT_TRUE(pendings->value.empty());
    // A result whose call is not pending is ignored.
    ASSERT_TRUE(record(result_of(call("unknown", "read"), "x")));
    EXPECT_EQ(store->saved.size(), 2u);
}

TEST_F(RecorderFixture, AssistantMessageWaitsForAllItsResultsAndSavesThemInCallOrder) {
    auto c1 = call("c1", "a"), c2 = call("c2", "b"), c3 = call("c3", "c");
    ASSERT_TRUE(record(Message::assistant("", std::vector<ToolCall>{c1, c2, c3})));
    // Results arrive as c2, c3, c1 but must be saved as c1, c2, c3. Two results out of three save
    // nothing; the third releases the whole group as one entry.
    ASSERT_TRUE(record(result_of(c2, "2")));
    ASSERT_TRUE(record(result_of(c3, "3")));
    EXPECT_TRUE(store->saved.empty());
    ASSERT_TRUE(record(result_of(c1, "1")));
    ASSERT_EQ(store->saved.size(), 1u);
    EXPECT_EQ(ids_of(store->saved[0]), (std::vector<std::string>{"assistant", "c1", "c2", "c3"}));
    // Both maps must be emptied with the save, or answered calls would pile up over a run.
    EXPECT_TRUE(results->value.empty());
    EXPECT_TRUE(pendings->value.empty());
}

TEST_F(RecorderFixture, FinishCallsAreSavedAsTheirSummary) {
    struct Case {
        const char* args;
        const char* summary;
    };
    // An empty summary gives way to "_summary". With neither present an entry is still saved, with
    // empty text.
    const Case cases[] = {
        {R"({"summary":"done"})", "done"},
        {R"({"summary":"","_summary":"fallback"})", "fallback"},
        {R"({})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Clearing here makes the count of one and index 0 below refer to this case alone.
        store->saved.clear();
        // A finish call does not wait for a result: it is saved at once as a single message, and
        // the summary takes the place of the text "thinking".
        ASSERT_TRUE(record(Message::assistant("thinking", std::vector<ToolCall>{call("f", "finish", bj::parse(c.args))})));
        ASSERT_EQ(store->saved.size(), 1u);
        ASSERT_EQ(store->saved[0].messages.size(), 1u);
        EXPECT_EQ(first_text(store->saved[0].messages[0]), c.summary);
    }
    EXPECT_TRUE(pendings->value.empty());

    // "CompactFake" counts only with the boolean true.
    store->saved.clear();
    ASSERT_TRUE(record(Message::assistant("", std::vector<ToolCall>{call("k1", "CompactFake", bj::parse(R"({"is_finish":true,"summary":"s"})"))})));
    EXPECT_EQ(store->saved.size(), 1u);
    ASSERT_TRUE(record(Message::assistant("", std::vector<ToolCall>{call("k2", "CompactFake", bj::parse(R"({"is_finish":false})")),
                                                                    call("k3", "CompactFake", bj::parse(R"({"is_finish":"true"})"))})));
    EXPECT_EQ(store->saved.size(), 1u);
    // One message with two calls leaves two pending entries, so the map counts calls, not
    // messages. Both false and the string "true" count as not finished.
    EXPECT_EQ(pendings->value.size(), 2u);
}

TEST_F(RecorderFixture, AgentToolCallsAreAnsweredWithANoticeUnlessSuppressed) {
    auto task = call("t1", "Task"), other = call("t2", "read");
    ASSERT_TRUE(record(Message::assistant("", std::vector<ToolCall>{task, other})));
    // One message with two calls is split into two entries, each with its own assistant message.
    // The ordinary call t2 is saved as well, although no result was recorded for it, and nothing
    // stays pending.
    ASSERT_EQ(store->saved.size(), 2u);
    EXPECT_EQ(ids_of(store->saved[0]), (std::vector<std::string>{"assistant", "t1"}));
    EXPECT_EQ(ids_of(store->saved[1]), (std::vector<std::string>{"assistant", "t2"}));
    // The notice names the agent that the tool index returns, "coder", not the tool "Task".
    EXPECT_EQ(std::get<ToolMessage>(store->saved[0].messages[1]).result,
              bj::value("Sub Agent coder is Going to process the instruction."));
    EXPECT_TRUE(pendings->value.empty());

    // Mode 2 suppresses the notice, so the call to "Task" is held like an ordinary one. The first
    // half left pendings empty, which makes the count of one below this call.
    make_context(2, store);
    store->saved.clear();
    ASSERT_TRUE(record(Message::assistant("", std::vector<ToolCall>{task})));
    EXPECT_TRUE(store->saved.empty());
    EXPECT_EQ(pendings->value.size(), 1u);
}

TEST_F(RecorderFixture, StoreFailuresAndAMissingStore) {
    store->fail = true;
    auto failed = record(Message::assistant("", std::vector<ToolCall>{call("f", "finish")}));
    ASSERT_FALSE(failed);
    // The store's own text is carried unchanged inside a StorageError.
    EXPECT_EQ(std::get<core::agent_error::HistoryError>(failed.error()).value,
              core::HistoryError(core::history_error::StorageError{"store down"}));
    EXPECT_FALSE(record(Message::human("hi")));

    // Without a store, recording succeeds and keeps nothing: even the call to "read", which would
    // otherwise wait for its result, is not held as pending.
    make_context(0, nullptr);
    EXPECT_TRUE(record(Message::human("hi")));
    EXPECT_TRUE(record(Message::assistant("", std::vector<ToolCall>{call("x", "read")})));
    EXPECT_TRUE(pendings->value.empty());
}

TEST(HistoryHelpersTest, EntriesFinishNameAndThoughtRemoval) {
    HistoryMessageRecord record{"s", "m", "u", "key", "run", Message::human("q")};
    EXPECT_EQ(history_entry_from_record(record).message_key, "u");
    for (Message m : {Message::assistant("a"), Message::system("s"), result_of(call("c", "x"), "r")}) {
        record.message = m;
        EXPECT_EQ(history_entry_from_record(record).message_key, "m");
    }
    // The record still holds the loop's last message, the tool result. It comes first in the
    // entry, ahead of the two added messages, and it decides the key: "m", although the added ones
    // are human.
    auto entry = history_entry_with_messages(record, {Message::human("1"), Message::human("2")});
    ASSERT_EQ(entry.messages.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ToolMessage>(entry.messages[0]));
    EXPECT_EQ(entry.message_key, "m");

    // The comparison is case-sensitive and does not trim.
    EXPECT_TRUE(is_finish_tool("finish"));
    EXPECT_FALSE(is_finish_tool("Finish"));
    EXPECT_FALSE(is_finish_tool("finish "));

    // Only a top-level member of an object is removed; arrays and strings pass through unchanged.
    // Removal moves the last member into the gap, so a, thought, b, c becomes a, c, b.
    const std::pair<const char*, const char*> strips[] = {
        {R"({"thought":"t","path":"p"})", R"({"path":"p"})"},
        {R"({"a":1,"thought":"t","b":2,"c":3})", R"({"a":1,"c":3,"b":2})"},
        {R"(["thought"])", R"(["thought"])"},
        {R"("thought")", R"("thought")"},
        {R"({"a":1})", R"({"a":1})"},
    };
    for (const auto& [in, out] : strips) EXPECT_EQ(bj::serialize(strip_thought(bj::parse(in))), out) << in;

    // A lone "Complete" finishes without arguments. An empty list does not finish, nor does a list
    // where "finish" comes after another call.
    EXPECT_TRUE(is_finishing_call({call("1", "Complete")}));
    EXPECT_FALSE(is_finishing_call({}));
    EXPECT_FALSE(is_finishing_call({call("1", "read"), call("2", "finish")}));
}

TEST(SessionTest, ReferencesAreSharedAndReplacedNotChanged) {
    agent::MessageSession session("s1", "m1", "u1");
    agent::SessionRef ref{"task", session, std::nullopt};
    agent::SessionRef copy = ref;
    auto before = agent::get_session_ref(session);
    // The update goes in through the copy and is read back through the original, so both share one
    // slot. The reference fetched earlier still says "m1", because an update puts in a new object
    // and leaves the old one as it was.
    agent::set_session_ref(copy.message_session, "s1", "m2", "u2");
    auto after = agent::get_session_ref(ref.message_session);
    EXPECT_EQ(after->message_id, "m2");
    EXPECT_EQ(after->user_message_id, "u2");
    EXPECT_EQ(before->message_id, "m1");

    auto parent = std::make_shared<TypeRegistry>();
    parent->set_global(ref);
    auto child = TypeRegistry::child_of(parent);
    // The child has no reference of its own, so this lookup must fall back to the parent.
    EXPECT_EQ(child->get_global<agent::SessionRef>().task_id, "task");
    try {
        (void)TypeRegistry().get_global<agent::SessionRef>();
        ADD_FAILURE() << "a missing session reference must throw";
    } catch (const MissingGlobal& e) {
        EXPECT_STREQ(e.what(), "Global of type framework::agent::context::SessionRef has not been set");
    }
}

}  // namespace
}  // namespace corvo::framework::agent::history
