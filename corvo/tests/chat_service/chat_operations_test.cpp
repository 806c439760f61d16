// The chat service's session operations over a real agent database: sessions made, listed, paged
// and deleted; and the texts of fork titles, amounts and exports.
#include "chat_operations_fixture.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace chat_message_test {
namespace {

// ---- texts ----

TEST(ChatOperationTexts, ForkTitles) {
    // A trailing "(Fork n)" is taken off and counted up: none gives "(Fork)", "(Fork)" gives 2,
    // and 0 gives 1, which is written without a number. A suffix that is no number, or 4294967296,
    // which is one too many for 32 bits, stays part of the title. What remains is cut to 20
    // characters plus "...": "Refactor the payment" is exactly 20. The suffix is removed before
    // measuring, so "Fix login form (Fork)" with its 21 characters is not cut. The umlaut rows
    // show that characters are counted, not UTF-8 bytes.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "New Chat (Fork)"},
        {"Fix login form", "Fix login form (Fork)"},
        {"Fix login form (Fork)", "Fix login form (Fork 2)"},
        {"Fix login form (Fork 2)", "Fix login form (Fork 3)"},
        {"Fix (Fork x)", "Fix (Fork x) (Fork)"},
        {"Fix (Fork 0)", "Fix (Fork)"},
        {"Fix (Fork +7)", "Fix (Fork 8)"},
        {"A (Fork 4294967296)", "A (Fork 4294967296) (Fork)"},
        {"Refactor the payment module now", "Refactor the payment... (Fork)"},
        {"Fix login form (Fork x)", "Fix login form (Fork... (Fork)"},
        {"Plan  ", "Plan (Fork)"},
        {"  Plan", "  Plan (Fork)"},
        {"", " (Fork)"},
        {"   ", " (Fork)"},
        {"12345678901234567890", "12345678901234567890 (Fork)"},
        {"123456789012345678901", "12345678901234567890... (Fork)"},
        {"ääääääääääääääääääää", "ääääääääääääääääääää (Fork)"},
        {"äääääääääääääääääääää", "ääääääääääääääääääää... (Fork)"},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(chat::fork_title(source), expected) << source.value_or("(none)");
}

TEST(ChatOperationTexts, ThousandsAndAmounts) {
    // Digits are cut off, not rounded: 19 is 0.019 and gives 0.01, and 999 gives 0.99, not 1.00.
    // Below 10 a third decimal is kept, since two would show 0.00 for a count such as 5.
    const std::pair<std::uint32_t, std::string> counts[] = {{0, "0.000"}, {5, "0.005"}, {9, "0.009"}, {10, "0.01"},
                                                            {19, "0.01"}, {999, "0.99"}, {1500, "1.50"}, {12345, "12.34"}};
    for (const auto& [n, text] : counts) EXPECT_EQ(chat::format_thousands(n), text) << n;
    // Amounts are written out without an exponent at both ends of the range, and whole values have
    // no decimal point.
    const std::pair<double, std::string> amounts[] = {{2.0, "2"}, {0.25, "0.25"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
                                                      {1.5e-7, "0.00000015"}, {-3.0, "-3"}};
    for (const auto& [v, text] : amounts) EXPECT_EQ(chat::amount_text(v), text) << v;
}

// Makes an entry without a turn; a case that needs one adds it with emplace().
chat::ChatMessageWithTurn entry(chat::ChatMessageRole role, corvo::chat_message::ChatMessageContent content) {
    chat::ChatMessageWithTurn e;
    e.message.role = role;
    e.message.content = std::move(content);
    return e;
}

TEST(ChatOperationTexts, MarkdownOfAConversation) {
    using corvo::chat_message::ChatContent;
    using corvo::chat_message::GeneralContent;
    using corvo::chat_message::TaskContent;
    using R = chat::ChatMessageRole;
    std::vector<chat::ChatMessageWithTurn> entries;
    // The text parts are joined by a line break and the image between them leaves no trace.
    auto asked = entry(R::user, GeneralContent{{chat::TextPart{"line one"}, chat::ImagePart{"img"}, chat::TextPart{"line two"}}});
    // A turn without an error must add nothing to the text.
    asked.turn.emplace();
    // Of these three only the first is listed as a referenced chat: the second has no path to
    // point to and the third is a file, not a past chat.
    asked.message.user_message_context = boost::json::parse(
        R"([{"type":"past_chat","name":"Old","filePath":"/p/old.md"},{"type":"past_chat","name":"NoPath"},)"
        R"({"type":"file","name":"f","filePath":"/f"}])");
    entries.push_back(std::move(asked));
    // System messages do not appear in the export.
    entries.push_back(entry(R::system, ChatContent{"hidden", std::nullopt}));
    // A user message with no text part gives no section at all, not even a "## User" heading.
    entries.push_back(entry(R::user, GeneralContent{{chat::ImagePart{"only"}}}));
    entries.push_back(entry(R::assistant, ChatContent{"plain answer", std::nullopt}));
    // The proposal gives its content and an ordinary plan item its thought, but the "finish" item
    // gives its summary "done" in place of its thought "x". The unknown type is passed over. As
    // the messages give text, the content's own summary is not used.
    entries.push_back(entry(R::assistant, TaskContent{"t", boost::json::parse(R"({"messages":[
        {"type":"proposal","content":"the plan"},
        {"type":"plan_item","plan_item":{"thought":"looking","tool_call_info":{"name":"read"}}},
        {"type":"plan_item","plan_item":{"thought":"x","tool_call_info":{"name":"finish","params":{"summary":"done"}}}},
        {"type":"other","content":"no"}]})"), "summary"}));
    // This plan item has no thought, so the messages give no text. The turn's error is then shown,
    // ahead of the summary "sum".
    auto failed = entry(R::assistant, TaskContent{"t", boost::json::parse(R"({"messages":[{"type":"plan_item","plan_item":{"tool_call_info":{"name":"read"}}}]})"), "sum"});
    failed.turn.emplace();
    failed.turn->error = corvo::protocol::new_status(1, "model down");
    entries.push_back(std::move(failed));
    // With neither messages nor an error the summary is the last resort.
    entries.push_back(entry(R::assistant, TaskContent{"t", boost::json::object{}, "the summary"}));

    // The eight entries leave five sections: the system message and the image-only message drop
    // out, and the order of the rest is kept.
    EXPECT_EQ(chat::render_past_chat_markdown("Build script", std::string("Header"), entries),
              "# Build script\n\nHeader\n\n---\n\n"
              "## User\nline one\nline two\n\n**Referenced Past Chats:**\n- `#past_chat:Old` \u2192 `/p/old.md`\n\n\n"
              "## Assistant\nplain answer\n\n"
              "## Assistant\nthe plan\n\nlooking\n\ndone\n\n"
              "## Assistant\nError: model down\n\n"
              "## Assistant\nthe summary\n\n");
    // The title line and the rule are written even when there are no entries.
    EXPECT_EQ(chat::render_past_chat_markdown("", std::string(), {}), "# \n\n---\n\n");
}

// ---- sessions ----

TEST_F(ChatOperations, CreateReusesTheEmptySessionAndTakesTheLimitFromTheConfiguration) {
    // A fresh project has no earlier session that could be reused in place of a new one.
    const std::string project = fresh_id("p");
    auto& logs = dal_test::log_capture();
    logs.clear();
    // `config` is still unset, so fetching it fails. That must not fail the creation: the default
    // of 400 is used and the cause is logged once.
    auto first = run(chat_service->create_session(context(), project, chat::ChatSessionType::side_chat));
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->server_history_cache_limit, 400u);
    EXPECT_EQ(dal_test::count_lines(logs.lines(), "[get_server_history_cache_limit] Failed to fetch config: rpc failed: no IDE, using default 400"), 1u);
    EXPECT_EQ(first->agent_process_support, chat::AgentProcessSupport::v3);

    // Still without messages, with another flag stored: reused, the flag written back.
    exec("UPDATE chat_session SET agent_process_support = 'v2' WHERE session_id = ?", {first->session_id});
    auto again = run(chat_service->create_session(context(), project, chat::ChatSessionType::side_chat));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->session_id, first->session_id);
    // Read from the table, as the returned session alone would not show that the flag was stored.
    EXPECT_EQ(text("SELECT agent_process_support FROM chat_session WHERE session_id = ?", {first->session_id}), "v3");

    // The limit in the configuration, the limit the session must get, and whether the default is
    // reported.
    struct Case {
        std::optional<std::uint32_t> limit;
        std::uint32_t stored;
        bool warned;
    };
    // A configured 0 counts as missing, not as "no cache": it gives 400 and the warning, just like
    // an absent value.
    for (const Case c : {Case{50, 50, false}, Case{0, 400, true}, Case{std::nullopt, 400, true}}) {
        // The service's callback reads this field on its next fetch, so each round replaces the
        // whole configuration without wiring the service anew.
        config.emplace();
        config->kesto_app.ai_features.emplace();
        config->kesto_app.ai_features->server_history_cache_limit = c.limit;
        logs.clear();
        // Each round needs its own project: the session of the round before is still empty and
        // would be reused.
        auto made = run(chat_service->create_session(context(), fresh_id("p"), chat::ChatSessionType::side_chat));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->server_history_cache_limit, c.stored);
        EXPECT_EQ(dal_test::count_lines(logs.lines(), "Invalid or missing limit from remote config, using default 400"),
                  c.warned ? 1u : 0u);
    }
}

TEST_F(ChatOperations, SessionsArePagedWithTheirDetailsAndTotal) {
    const std::string project = fresh_id("p");
    std::vector<std::string> ids;
    std::vector<std::string> sessions_made;
    for (int i = 0; i < 12; ++i) {
        // Each conversation adds two ids, so session i has its question at 2i and its answer at 2i
        // + 1.
        sessions_made.push_back(conversation(project, 1, &ids));
        // Distinct times from 100 to 111 fix the order, newest first. They are set after the
        // conversation is stored, so that storing it cannot change them again.
        exec("UPDATE chat_session SET updated_at = ? WHERE session_id = ?", {std::int64_t{100 + i}, sessions_made.back()});
    }
    // Without messages a session is not listed; a session of another project neither.
    ASSERT_TRUE(run(sessions->create({project}, chat::ChatSessionType::side_chat, chat::AgentProcessSupport::v3, 400)));
    conversation(fresh_id("p"), 1);
    // Index 23 is the answer of session 11, the newest one, so the paused turn belongs to the
    // first row of the first page.
    set_status(ids[23], ChatTurnStatus::paused);

    auto page = run(chat_service->get_sessions(context(), project, chat::ChatSessionType::side_chat, 5, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    // The total counts all matching sessions, not the five on this page.
    EXPECT_EQ(page->total, 12u);
    ASSERT_EQ(page->sessions.size(), 5u);
    EXPECT_EQ(page->sessions[0].session.session_id, sessions_made[11]);
    EXPECT_EQ(page->sessions[0].session_status, chat::SessionStatus::waiting_for_user_response);
    // The neighbour, session 10, keeps its completed turn, so the paused status has not spread to
    // other rows.
    EXPECT_EQ(page->sessions[1].session_status, chat::SessionStatus::completed);
    ASSERT_TRUE(page->sessions[0].first_user_message);
    // Index 22 is the question of session 11; the answer at 23 must not be taken for the first
    // user message.
    EXPECT_EQ(page->sessions[0].first_user_message->message_id, ids[22]);
    EXPECT_FALSE(page->sessions[0].worktree);
    // Skipping 10 of 12 leaves a short page with sessions 1 and 0, so the oldest comes last.
    auto rest = run(chat_service->get_sessions(context(), project, chat::ChatSessionType::side_chat, 5, 10));
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->sessions.size(), 2u);
    EXPECT_EQ(rest->sessions[1].session.session_id, sessions_made[0]);
    EXPECT_EQ(*run(chat_service->count_sessions(project, chat::ChatSessionType::side_chat)), 12u);
}

// A long list is read by several readers, each over its own share of the sessions: every session
// still gets its own first message and status, and a turn that does not convert in the last
// share fails the listing as the turn service's error.
TEST_F(ChatOperations, EveryListedSessionOfALongListHasItsOwnDetails) {
    const std::string project = fresh_id("p");
    constexpr std::size_t total = 130;
    // Paired by index with `shown`: a turn in statuses[k] must be listed as shown[k]. Keep both in
    // the same order.
    const ChatTurnStatus statuses[] = {ChatTurnStatus::completed, ChatTurnStatus::paused, ChatTurnStatus::failed,
                                       ChatTurnStatus::in_progress};
    const chat::SessionStatus shown[] = {chat::SessionStatus::completed, chat::SessionStatus::waiting_for_user_response,
                                         chat::SessionStatus::interrupted, chat::SessionStatus::in_progress};
    struct Expected {
        std::string first_message;
        std::optional<chat::SessionStatus> status;
    };
    // Looked up by session id, so this part of the test does not depend on the order of the
    // listing.
    std::map<std::string, Expected> expected;
    std::string last;  // the last session with a turn
    for (std::size_t i = 0; i < total; ++i) {
        std::vector<std::string> ids;
        // Every fifth session gets no pair: 26 of the 130 have no turn, scattered among the
        // others, so details assigned by a wrong position would show up.
        const std::string id = conversation(project, i % 5 == 4 ? 0 : 1, &ids);
        if (ids.empty()) {
            // No turn at all: listed without a status (a user message alone).
            auto u = user_message(id, 1, "alone");
            // This message is what gets the session listed; without any, it would be left out and
            // the count would fall short of 130.
            store({u});
            expected[id] = {u.message_id, std::nullopt};
            continue;
        }
        // The answer is at 1 because `ids` is new in each round.
        set_status(ids[1], statuses[i % 4]);
        expected[id] = {ids[0], shown[i % 4]};
        // Ends at index 128: index 129 has a remainder of 4 and so no turn that could be spoiled
        // below.
        last = id;
    }
    // The limit of 500 is above the total, so all sessions come in one listing.
    auto listed = run(chat_service->get_sessions(context(), project, chat::ChatSessionType::side_chat, 500, std::nullopt));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->sessions.size(), total);
    for (const auto& s : listed->sessions) {
        const auto& e = expected.at(s.session.session_id);
        ASSERT_TRUE(s.first_user_message) << s.session.session_id;
        EXPECT_EQ(s.first_user_message->message_id, e.first_message);
        EXPECT_EQ(s.session_status, e.status) << s.session.session_id;
    }

    // The session updated first is listed last, so it is read by the last reader.
    exec("UPDATE chat_session SET updated_at = 1 WHERE session_id = ?", {last});
    // Written straight to the table, since the turn service takes a status of its enum and could
    // not store this text.
    exec("UPDATE chat_turn SET turn_status = 'bogus' WHERE session_id = ?", {last});
    auto failed = run(chat_service->get_sessions(context(), project, chat::ChatSessionType::side_chat, 500, std::nullopt));
    // One turn that cannot be read fails the whole listing; it is not returned with that session
    // left out or without its status.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ChatServiceError::Kind::ChatTurn) << failed.error().display();
}

// Worktree look-ups held at a gate. When `batch` of them are in flight (or every one has come), the
// one that got there holds the gate a little longer before it opens it: a caller without the bound
// sends more look-ups in meanwhile, so the most seen at once exceeds the bound. A busy machine can
// only hide a missing bound, never fail a kept one.
class GatedWorktrees final : public corvo::worktree::UnavailableWorktreeService {
public:
    using Gate = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // `batch` is the bound expected of the caller and `total` the number of look-ups that will
    // come in all. The total is needed for the remainder: of 25 look-ups with a batch of 10, the
    // last few may never be ten at once, and the arrival of the 25th opens the gate for them.
    GatedWorktrees(std::size_t batch, std::size_t total) : batch_(batch), total_(total) {}

    corvo::worktree::WorktreeResult<std::optional<corvo::worktree::WorktreeRecord>> get_worktree_by_worktree_id(
        std::string) override {
        auto ex = co_await boost::asio::this_coro::executor;
        std::shared_ptr<Gate> gate;
        bool release = false;
        {
            // Counting, choosing the gate and choosing who opens it are one step under the lock,
            // so no two look-ups can both become the opener. The block ends before the first wait,
            // as the mutex must not be held across a co_await.
            std::lock_guard lock(m_);
            most_ = std::max(most_, ++in_flight_);
            ++arrived_;
            // The first look-up of a round makes the gate. Nothing is ever sent through it;
            // closing it is the only signal.
            if (!gate_) gate_ = std::make_shared<Gate>(ex, 1);
            gate = gate_;
            // Just one look-up opens each gate. Those that come while it is holding the gate join
            // the same one and leave with it.
            release = !releasing_ && (in_flight_ >= batch_ || arrived_ == total_);
            if (release) releasing_ = true;
        }
        if (release) {
            boost::asio::steady_timer window(ex, std::chrono::milliseconds(300));
            (void)co_await window.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            {
                // The gate is taken out of the member before it is closed. The other way round, a
                // new look-up could pick up the closed gate and pass straight through without
                // being held. The local pointer keeps the channel alive for the close.
                std::lock_guard lock(m_);
                gate_.reset();
                releasing_ = false;
            }
            // Closing ends all pending receives, and also a receive that starts later on this
            // gate, so a look-up that took the gate but is not yet waiting is not left behind.
            gate->close();
        } else {
            // A closed channel completes the receive with an error; as_tuple returns it as a
            // value, so being let through does not throw. The time-out makes a caller that never
            // fills the batch fail on the count instead of hanging the test.
            auto receive = gate->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)co_await corvo::base::within(std::chrono::seconds(10), std::move(receive));
        }
        {
            std::lock_guard lock(m_);
            // Counted down only after the gate, so `most_` covers the look-ups still waiting at
            // it.
            --in_flight_;
        }
        // A successful look-up that found no worktree, so the listing goes on without one.
        co_return std::optional<corvo::worktree::WorktreeRecord>();
    }
    std::size_t most() {
        std::lock_guard lock(m_);
        return most_;
    }

private:
    std::size_t batch_, total_;
    std::mutex m_;
    std::size_t in_flight_ = 0, most_ = 0, arrived_ = 0;
    bool releasing_ = false;
    std::shared_ptr<Gate> gate_;
};

TEST_F(ChatOperations, SessionDetailsAreLookedUpTenAtATime) {
    const std::string project = fresh_id("p");
    constexpr std::size_t total = 25;
    for (std::size_t i = 0; i < total; ++i) {
        const std::string id = conversation(project, 1);
        // Without a worktree id a session would cause no look-up, and the gate's total counts on
        // one from each. The ids differ, so that no two sessions share a worktree.
        exec("UPDATE chat_session SET worktree_id = ? WHERE session_id = ?", {"w-" + id, id});
    }
    // The gate opens once ten are in flight: a wider bound lets an eleventh in, a narrower one
    // never gets there (each of its look-ups then waits out the time-out).
    auto worktrees = std::make_shared<GatedWorktrees>(10, total);
    // The suite's own service was built without a worktree service, which is a constructor
    // argument, so this test builds another one over the same stored data. The arguments are
    // positional: the worktrees come last, after the null ones.
    auto listing = std::make_shared<chat::ChatServiceImpl>(
        [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions, service,
        turn_service, std::make_shared<corvo::task::UnavailableTaskServiceV2>(),
        std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
        std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<NoPrompt>(), nullptr, nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, worktrees);
    auto page = run(listing->get_sessions(context(), project, chat::ChatSessionType::side_chat, 100, std::nullopt));
    ASSERT_TRUE(page) << page.error().display();
    EXPECT_EQ(page->sessions.size(), total);
    // Equality checks both sides: more than ten means the bound is missing or wider, fewer means
    // the look-ups are not run side by side as far as allowed.
    EXPECT_EQ(worktrees->most(), 10u);
}

TEST_F(ChatOperations, LatestStatusFollowsTheLatestLiveAnswer) {
    struct Case {
        ChatTurnStatus turn;
        chat::SessionStatus status;
    };
    // Six turn states fold into four session states: a queuing turn already counts as in progress,
    // and a canceled one is shown as interrupted just like a failed one.
    for (const Case c : {Case{ChatTurnStatus::in_progress, chat::SessionStatus::in_progress},
                         Case{ChatTurnStatus::queuing, chat::SessionStatus::in_progress},
                         Case{ChatTurnStatus::completed, chat::SessionStatus::completed},
                         Case{ChatTurnStatus::failed, chat::SessionStatus::interrupted},
                         Case{ChatTurnStatus::canceled, chat::SessionStatus::interrupted},
                         Case{ChatTurnStatus::paused, chat::SessionStatus::waiting_for_user_response}}) {
        // New in each round because conversation() appends: with a shared vector, index 1 would
        // stay the first session's answer.
        std::vector<std::string> ids;
        const std::string session = conversation("p", 1, &ids);
        set_status(ids[1], c.turn);
        EXPECT_EQ(*run(chat_service->get_latest_session_status(session)), c.status);
    }
    const std::string empty = conversation("p", 0);
    // A session without a turn is no error: the call succeeds and holds no status.
    EXPECT_EQ(*run(chat_service->get_latest_session_status(empty)), std::nullopt);
}

TEST_F(ChatOperations, DeletingASessionFromOneOfItsProjectsKeepsIt) {
    const std::string session = conversation("pa", 1);
    // The session now belongs to two projects, "pa" and "pb".
    ASSERT_TRUE(run(sessions->add_project_to_session(session, "pb")));
    // Removes only the link to "pa". The project given as argument decides, not the "p1" of the
    // context.
    ASSERT_TRUE(run(chat_service->delete_session(context(), session, "pa")));
    EXPECT_TRUE(run(sessions->get_by_session_id(session)));
    // "pb" was the last project, so this time the session itself goes.
    ASSERT_TRUE(run(chat_service->delete_session(context(), session, "pb")));
    EXPECT_FALSE(run(sessions->get_by_session_id(session)));
    // The link rows must go with the session, or they would point to one that no longer exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE session_id = ?", {session}), 0);
}

}  // namespace
}  // namespace chat_message_test
