// The session run state: claims, stops and ends of runs, one table per operation, and the helpers
// the chat entry, the stop and the dispatch use on the process-wide map.
#include "domain/chat/chat_run_state.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvo::chat {
namespace {

using State = ChatRunState;

// A compact picture of a state: "idle", "running:<id>", "cancelling:<id or ->".
std::string picture(const ChatRunState& s) {
    if (std::holds_alternative<State::Idle>(s.value())) return "idle";
    if (const auto* r = std::get_if<State::Running>(&s.value())) return "running:" + r->message_id;
    // Only Cancelling is left here; with a further alternative, std::get would throw
    // std::bad_variant_access.
    const auto& c = std::get<State::Cancelling>(s.value());
    // A stop can be held without a message, shown as "-".
    return "cancelling:" + c.message_id.value_or("-");
}

// Builds a state from its picture; a running state gets `token`.
ChatRunState make(const std::string& p, base::CancellationToken token = {}) {
    ChatRunState s;
    if (p == "idle") return s;
    if (p.starts_with("running:")) {
        (void)s.try_start(p.substr(8), token);
        return s;
    }
    // Every other picture must start with "cancelling:", 11 characters; a shorter text makes
    // substr throw. "cancelling:-" gives a state holding the id "-", not one without a message.
    return ChatRunState::cancelling(p.substr(11));
}

TEST(ChatRunState, TryStartTable) {
    struct Case {
        std::string before;
        std::string message;
        std::string after;
        std::string refusal;  // empty: accepted
        bool old_token_cancelled;
    };
    // The same message is refused while it runs, and its token stays live. A different message
    // takes the slot over and cancels the old token. A remembered stop refuses its own message
    // exactly once: m1 is turned away and the state becomes idle, so the next m1 would start.
    // Another message simply replaces the stop.
    const Case cases[] = {
        {"idle", "m1", "running:m1", "", false},
        {"running:m1", "m1", "running:m1", "same message already running", false},
        {"running:m1", "m2", "running:m2", "", true},
        {"cancelling:m1", "m1", "idle", "is cancelling", false},
        {"cancelling:m1", "m2", "running:m2", "", false},
    };
    for (const auto& c : cases) {
        // Handed to `make` by value, so the check below relies on copies sharing one cancellation
        // state. Only the "running" rows store it.
        base::CancellationToken old;
        auto state = make(c.before, old);
        auto started = state.try_start(c.message, base::CancellationToken{});
        EXPECT_EQ(picture(state), c.after) << c.before << " + " << c.message;
        EXPECT_EQ(started ? std::string() : started.error(), c.refusal) << c.before << " + " << c.message;
        EXPECT_EQ(old.is_cancelled(), c.old_token_cancelled) << c.before << " + " << c.message;
    }
}

TEST(ChatRunState, RequestCancelTable) {
    struct Case {
        std::string before;
        std::optional<std::string> message;
        std::string after;
        bool token_cancelled;
    };
    // A stop on an idle state is remembered only if it names a message, so that it can refuse that
    // message when it arrives late. The first stop wins: m2 does not replace a held m1. A running
    // turn is stopped by its own id or by a stop without one; a stop naming another message leaves
    // it and its token alone.
    const Case cases[] = {
        {"idle", "m1", "cancelling:m1", false},
        {"idle", std::nullopt, "idle", false},
        {"cancelling:m1", "m2", "cancelling:m1", false},
        {"cancelling:m1", std::nullopt, "cancelling:m1", false},
        {"running:m1", std::nullopt, "cancelling:m1", true},
        {"running:m1", "m1", "cancelling:m1", true},
        {"running:m1", "m2", "running:m1", false},
    };
    for (const auto& c : cases) {
        base::CancellationToken token;
        auto state = make(c.before, token);
        state.request_cancel(c.message);
        EXPECT_EQ(picture(state), c.after) << c.before << " stop " << c.message.value_or("-");
        EXPECT_EQ(token.is_cancelled(), c.token_cancelled) << c.before << " stop " << c.message.value_or("-");
    }
}

TEST(ChatRunState, FinishTable) {
    struct Case {
        std::string before;
        std::string message;
        std::string after;
    };
    // An end counts only for the message that holds the slot, so the late end of m1 cannot free
    // the slot m2 has taken.
    const Case cases[] = {
        {"running:m1", "m1", "idle"},      {"running:m2", "m1", "running:m2"},
        {"cancelling:m1", "m1", "idle"},   {"cancelling:m2", "m1", "cancelling:m2"},
        {"idle", "m1", "idle"},
    };
    for (const auto& c : cases) {
        base::CancellationToken token;
        auto state = make(c.before, token);
        state.finish(c.message);
        EXPECT_EQ(picture(state), c.after) << c.before << " finish " << c.message;
        EXPECT_FALSE(token.is_cancelled()) << "finishing drops the token without cancelling it";
    }
}

TEST(ChatRunState, FinishRunReleasesWhateverMessageTheRunHolds) {
    // The run moved on to the next turn of its stream: its end frees the session all the same.
    ChatRunState state;
    // Keeps the handle of the run, since the message id changes below; ending by "m1" would no
    // longer match.
    auto run = state.try_start("m1", {});
    ASSERT_TRUE(run);
    ASSERT_TRUE(state.move_to_message("m2"));
    state.finish_run(*run);
    EXPECT_EQ(picture(state), "idle");

    // Stopped after moving on: still this run's slot.
    run = state.try_start("m3", {});
    ASSERT_TRUE(state.move_to_message("m4"));
    // The stop must name the current message; one for "m3" would be ignored.
    state.request_cancel(std::string("m4"));
    EXPECT_EQ(picture(state), "cancelling:m4");
    state.finish_run(*run);
    EXPECT_EQ(picture(state), "idle");

    // Another run took the slot over: the older run's end leaves it alone.
    auto old_run = state.try_start("a", {});
    // Takes the slot from "a", whose handle now ends nothing.
    auto new_run = state.try_start("b", {});
    ASSERT_TRUE(old_run && new_run);
    state.finish_run(*old_run);
    EXPECT_EQ(picture(state), "running:b");

    // A stop remembered for an idle session belongs to no run.
    ChatRunState idle;
    idle.request_cancel(std::string("m9"));
    // If this cleared the stop, a late "m9" would start although the user had stopped it.
    idle.finish_run(*new_run);
    EXPECT_EQ(picture(idle), "cancelling:m9");
    // Only a running state can move to another message, so the call reports false.
    EXPECT_FALSE(idle.move_to_message("x"));
}

class RunStateMap : public ::testing::Test {
protected:
    // Each test gets a fresh map, so sessions named "s" do not meet across tests.
    ChatRunStateMap map;
    std::string picture_of(const std::string& session) {
        auto s = map.get(session);
        // "absent" means the map has no entry, unlike "idle", which is an entry whose run has
        // ended.
        return s ? picture(*s) : "absent";
    }
};

TEST_F(RunStateMap, SameMessageTwiceIsBusyWithTheSessionInTheText) {
    auto first = claim_session(map, "s", "m1");
    ASSERT_TRUE(first);
    auto second = claim_session(map, "s", "m1");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ChatServiceError::Kind::SessionIsBusy);
    // The state gives only the bare refusal; the session name and the error prefix are added
    // around it.
    EXPECT_EQ(second.error().display(), "[chat] session is busy: Session s same message already running");
    EXPECT_FALSE(first->token().is_cancelled());
    EXPECT_EQ(picture_of("s"), "running:m1");
}

TEST_F(RunStateMap, ADroppedClaimFreesTheSession) {
    {
        // Held in an inner scope, because it is the claim's destructor that must free the session.
        auto claim = claim_session(map, "s", "m1");
        ASSERT_TRUE(claim);
        EXPECT_EQ(picture_of("s"), "running:m1");
    }
    EXPECT_EQ(picture_of("s"), "idle");
    EXPECT_TRUE(claim_session(map, "s", "m1"));
}

TEST_F(RunStateMap, APreemptedClaimDroppedLaterLeavesTheNewRun) {
    auto first = claim_session(map, "s", "m1");
    ASSERT_TRUE(first);
    auto second = claim_session(map, "s", "m2");
    ASSERT_TRUE(second);
    EXPECT_TRUE(first->token().is_cancelled());
    // Releasing a preempted claim must not end the run of "m2".
    first->release();
    EXPECT_EQ(picture_of("s"), "running:m2");
    // Changes the message but not the owner, so `second`, claimed with "m2", still frees the slot
    // below.
    move_session_run(map, "s", "m3");
    EXPECT_EQ(picture_of("s"), "running:m3");
    second->release();
    EXPECT_EQ(picture_of("s"), "idle");
}

TEST_F(RunStateMap, StopOfAnUnknownSessionRemembersTheMessage) {
    // With neither a run nor a message there is nothing to remember, and no entry is created.
    request_session_cancel(map, std::string("s"), std::nullopt);
    EXPECT_EQ(picture_of("s"), "absent");
    request_session_cancel(map, std::string("s"), std::string("m1"));
    EXPECT_EQ(picture_of("s"), "cancelling:m1");
    // This refusal uses up the remembered stop, which is why the same claim succeeds two steps
    // later.
    auto refused = claim_session(map, "s", "m1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().payload_text(), "Session s is cancelling");
    EXPECT_TRUE(claim_session(map, "s", "m1"));
}

TEST_F(RunStateMap, StopWithoutSessionStopsEveryRunningSession) {
    // Both claims stay in named variables; a dropped one would free its session before the stop.
    auto a = claim_session(map, "a", "m1");
    auto b = claim_session(map, "b", "m2");
    ASSERT_TRUE(a && b);
    // No session means all of them, and no message means whichever one each is running.
    request_session_cancel(map, std::nullopt, std::nullopt);
    EXPECT_TRUE(a->token().is_cancelled());
    EXPECT_TRUE(b->token().is_cancelled());
    EXPECT_EQ(picture_of("a"), "cancelling:m1");
    EXPECT_EQ(picture_of("b"), "cancelling:m2");
    // Each run's end frees its session.
    a->release();
    b->release();
    EXPECT_EQ(picture_of("a"), "idle");
    EXPECT_EQ(picture_of("b"), "idle");
}

}  // namespace
}  // namespace corvo::chat
