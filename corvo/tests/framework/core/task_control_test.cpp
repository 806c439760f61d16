/*
 * Drives tasks, their registry and their event channels from the test thread, where coroutines
 * make progress only while a test polls or runs an io_context. The usual path is to spawn a wait
 * and keep its future, then match a decision, send a message or cancel a token, and poll again
 * before looking at the future. Without that second poll a finished wait would still look pending.
 * Decisions find a waiter by id, directly on a task or through the registry by way of its
 * children. Registration handles tie a task to its registry entry and its parent until they are
 * released.
 */
#include "framework/core/task_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace corvo::framework::core {
namespace {

namespace asio = boost::asio;
using Decision = std::expected<UserAction, AgentError>;

// Runs waits on a context of its own, so a test decides when they make progress.
class Waits {
public:
    // co_spawn only queues the coroutine, so the poll here is what runs it up to its suspension.
    // When the future is returned the task already counts the wait and a decision can reach it.
    std::future<Decision> wait(const FrameworkTask& task, std::string uuid) {
        auto f = asio::co_spawn(io_, task.await_user_decision(std::move(uuid)), asio::use_future);
        settle();
        return f;
    }
    // poll runs what is ready and does not block. A context that runs out of work counts as
    // stopped, and later polls would return at once without running anything, hence the restart.
    void settle() {
        io_.poll();
        io_.restart();
    }
    asio::io_context& io() { return io_; }

private:
    // Destroying the context destroys the coroutines still suspended on it, which is how a test
    // abandons a wait.
    asio::io_context io_;
};

// The message works as a marker: tests read it back from the future to tell which decision reached
// which waiter.
UserAction approve(std::string message = "ok") {
    return {UserActionDecision::Approve, std::move(message), std::nullopt, UserActionSource::UserDecision,
            std::nullopt};
}

// An exact id wins; failing that, the sent id is cut at its first dash and looked up again. Only
// the sent id is shortened: "P" does not reach a waiter on "P-T", and "P-S" does not either, as
// its prefix "P" is not waiting.
TEST(UserDecisions, ExactIdThenPrefixBeforeTheFirstDash) {
    struct Case {
        std::vector<std::string> waiting;
        std::string sent;
        // Empty when the decision should reach nobody.
        std::optional<std::string> reached;  // which waiter took it
    };
    std::vector<Case> cases = {
        {{"P-S", "P"}, "P-S", "P-S"},
        {{"P"}, "P-S", "P"},
        {{"P-T"}, "P-S", std::nullopt},
        {{"P-T"}, "P", std::nullopt},
        {{"a-b"}, "a-b-c", std::nullopt},  // the prefix is "a", not "a-b"
        {{"a"}, "a-b-c", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Waits waits;
        auto task = FrameworkTask::create("t", {});
        std::map<std::string, std::future<Decision>> futures;
        for (const auto& uuid : c.waiting) futures.emplace(uuid, waits.wait(task, uuid));
        auto r = task.match_user_decision(c.sent, approve(c.sent));
        // Finding no waiter is not an error: the outer result still holds a value, and the bool
        // inside says whether a waiter took the decision.
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.reached.has_value());
        // The match hands the decision over, but the waiting coroutine has to be polled before its
        // future is ready.
        waits.settle();
        for (auto& [uuid, f] : futures) {
            bool done = f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            // An empty optional equals no uuid, so in the cases without a match this demands that
            // all futures are still pending.
            EXPECT_EQ(done, c.reached == uuid) << uuid;
            if (done) {
                EXPECT_EQ(f.get()->message, c.sent);
            }
        }
        // A match takes the waiter's entry with it, so the count drops by one; a miss leaves the
        // entries alone.
        EXPECT_EQ(task.waiting_decisions(), c.waiting.size() - (c.reached ? 1 : 0));
    }
}

TEST(UserDecisions, WaitsEndOnReplacementAndNewQueryAndLeaveNoEntry) {
    Waits waits;
    auto task = FrameworkTask::create("t", {});
    auto first = waits.wait(task, "u");
    // The same id again: the new wait takes over the entry and the first one ends with an error.
    // The count of 1 below also shows that the first wait, on its way out, does not remove the
    // entry that now belongs to the second.
    auto second = waits.wait(task, "u");
    waits.settle();
    auto replaced = first.get();
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), AgentError::internal("channel closed"));
    EXPECT_EQ(task.waiting_decisions(), 1u);

    // other messages do not end the wait; a new query does, with the synthetic rejection
    send_task_message(task, task_message::SaveCheckpoint{});
    send_task_message(task, task_message::DelQuery{"m"});
    send_task_message(task, task_message::SystemReminderInfo{"r"});
    waits.settle();
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    send_task_message(task, task_message::NewQuery{MessageQueueEntry{.message_id = "m2", .user_message_id = "u2"}}, "sender");
    waits.settle();
    // The interrupt arrives as an ordinary decision value, not as an AgentError, unlike the end of
    // the replaced wait above.
    EXPECT_EQ(second.get(), UserAction::new_query_interrupt());
    EXPECT_EQ(task.waiting_decisions(), 0u);
    EXPECT_EQ(task.match_user_decision("u", approve()), false);

    // an abandoned wait removes its entry too
    {
        Waits gone;
        auto abandoned = gone.wait(task, "x");
        EXPECT_EQ(task.waiting_decisions(), 1u);
    }
    EXPECT_EQ(task.waiting_decisions(), 0u);
}

// Both tasks wait under the same id, so the order of routing shows in the messages: "one" goes to
// the child, and "two" reaches the parent because the child has no entry left.
TEST(TaskRegistryRouting, ChildrenFirstThenTheTaskItself) {
    auto registry = std::make_shared<TaskRegistry>();
    Waits waits;
    auto parent = registry->register_task_control(FrameworkTask::create("p", {}), "supervisor");
    auto child = registry->register_task_control(FrameworkTask::create("c", {}), "coder");
    // Attaching makes the child show up in the parent's list with its task id and the name it was
    // registered under.
    child.attach_to_parent(parent.task());
    EXPECT_EQ(parent.task().children(), (std::vector<std::pair<std::string, std::string>>{{"c", "coder"}}));

    // An unknown task id gives false, the same answer as a known task without a matching waiter.
    EXPECT_EQ(registry->route_user_decision("nobody", "u", approve()), false);

    auto on_parent = waits.wait(parent.task(), "u");
    auto on_child = waits.wait(child.task(), "u");
    EXPECT_EQ(registry->route_user_decision("p", "u", approve("one")), true);
    waits.settle();
    EXPECT_EQ(on_child.get()->message, "one");
    // the parent's own waiter is reached while it still has a child
    EXPECT_EQ(registry->route_user_decision("p", "u", approve("two")), true);
    waits.settle();
    EXPECT_EQ(on_parent.get()->message, "two");
    EXPECT_EQ(registry->route_user_decision("p", "u", approve()), false);

    // Release undoes both links: the parent's list entry and the registry entry.
    child.release();
    EXPECT_TRUE(parent.task().children().empty());
    EXPECT_FALSE(registry->get_task_control("c"));
}

TEST(TaskRegistryRegistration, ReplacingCancelsTheOldTaskAndReleaseKeepsTheNewOne) {
    auto registry = std::make_shared<TaskRegistry>();
    base::CancellationToken old_token;
    auto old_reg = registry->register_task_control(FrameworkTask::create("t", old_token), "a");
    auto found = registry->get_task_control("t");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->task_id(), "t");

    base::CancellationToken new_token;
    auto new_reg = registry->register_task_control(FrameworkTask::create("t", new_token), "b");
    // Registering a second task under a taken id cancels the first through the token it was
    // created with.
    EXPECT_TRUE(old_token.is_cancelled());
    EXPECT_FALSE(new_token.is_cancelled());

    old_reg.release();  // must not remove the newer registration under the same id
    ASSERT_TRUE(registry->get_task_control("t"));
    // Both tasks have the id "t", so comparing ids would prove nothing; same_task tells them
    // apart.
    EXPECT_TRUE(registry->get_task_control("t")->same_task(new_reg.task()));

    // Cancelling also drops the registry entry, so the second cancel finds no task and the later
    // release has to cope with an entry that is already gone.
    registry->cancel_task("t");
    EXPECT_TRUE(new_token.is_cancelled());
    EXPECT_FALSE(registry->get_task_control("t"));
    registry->cancel_task("t");  // logs only
    new_reg.release();
    EXPECT_FALSE(registry->get_task_control("t"));
}

TEST(TaskRegistryRegistration, ReleaseWithAParentAlreadyGone) {
    auto registry = std::make_shared<TaskRegistry>();
    auto child = registry->register_task_control(FrameworkTask::create("c", {}), "coder");
    {
        // The parent is a local of this block and is not registered, so the test's handle to it is
        // gone when the child, still attached, is released.
        auto parent = FrameworkTask::create("p", {});
        child.attach_to_parent(parent);
    }
    child.release();
    EXPECT_FALSE(registry->get_task_control("c"));
}

TEST(TaskEvents, RefusedDirectSendsArePendingInOrder) {
    asio::io_context io;
    auto task = FrameworkTask::create("t", {});
    send_task_message(task, task_message::SaveCheckpoint{});  // no subscriber, no queue: logged only
    EXPECT_TRUE(take_pending(task).empty());

    auto [sender, receiver] = FrameworkTask::EventQueue::make(io.get_executor());
    task.set_queue_sender(sender);
    // The queue accepts this one while its receiver lives, so it must not turn up among the
    // pending events below.
    send_task_message(task, task_message::SystemReminderInfo{"kept"});
    {
        // Moving the receiver into a local ends its life at the closing brace; the structured
        // binding would otherwise keep the queue open to the end of the test.
        auto gone = std::move(receiver);
    }
    send_task_message(task, task_message::DelQuery{"1"}, "a");
    send_task_message(task, task_message::DelQuery{"2"}, "b");
    // Taking empties the list: the two refused events come out in sending order with their sender
    // ids, and the next take finds nothing.
    auto pending = take_pending(task);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0], (InputEvent{"a", task_message::DelQuery{"1"}}));
    EXPECT_EQ(pending[1], (InputEvent{"b", task_message::DelQuery{"2"}}));
    EXPECT_TRUE(take_pending(task).empty());
}

TEST(TaskEvents, SubscribersSeeLaterEventsAndHearOfLostOnes) {
    asio::io_context io;
    auto task = FrameworkTask::create("t", {});
    // Sent before the subscription, so the receiver below neither sees it nor counts it as lost.
    send_task_message(task, task_message::SaveCheckpoint{});
    auto rx = task.subscribe();
    // 66 events with no receive in between overrun the channel. The first receive reports 2 lost,
    // ids 0 and 1, which means 64 were kept; reading then goes on with "2" and "3".
    for (int i = 0; i < 66; ++i) send_task_message(task, task_message::DelQuery{std::to_string(i)});
    // The receiver is a parameter and not a capture: the lambda object dies at the end of this
    // statement, while parameters live in the coroutine frame.
    auto f = asio::co_spawn(
        io,
        [](Broadcast<InputEvent>::Receiver rx) -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> seen;
            for (int i = 0; i < 3; ++i) {
                auto r = co_await rx.recv();
                if (r) seen.push_back(std::get<task_message::DelQuery>(r->payload).user_message_id);
                else seen.push_back("lost " + std::to_string(r.error().lost));
            }
            co_return seen;
        }(std::move(rx)),
        asio::use_future);
    io.run();
    EXPECT_EQ(f.get(), (std::vector<std::string>{"lost 2", "2", "3"}));

    // the channel closes once the last copy of the task is gone
    auto late = task.subscribe();
    // The assignment drops the old task. The late receiver subscribed after the 66 sends, so it
    // has no event to read first and gets the closed error at once.
    task = FrameworkTask::create("other", {});
    auto closed = asio::co_spawn(
        io,
        [](Broadcast<InputEvent>::Receiver rx) -> asio::awaitable<bool> {
            auto r = co_await rx.recv();
            co_return !r && r.error().kind == BroadcastRecvError::Kind::closed;
        }(std::move(late)),
        asio::use_future);
    // The earlier run ended for lack of work, so the context must be restarted before it runs the
    // new coroutine.
    io.restart();
    io.run();
    EXPECT_TRUE(closed.get());

    // Empty optionals are written as null, and a payload with fields becomes an object under its
    // type's name; a payload without fields, as in the next check, is just the name as a string.
    auto json = json::to_json_text(InputEvent{std::nullopt, task_message::NewQuery{MessageQueueEntry{.message_id = "m", .user_message_id = "u"}}});
    EXPECT_EQ(json, R"({"task_id":null,"payload":{"NewQuery":{"message_id":"m","user_message_id":"u",)"
                    R"("extra_chat_params":null,"message_contents":[],"use_inbox":false}}})");
    EXPECT_EQ(json::to_json_text(InputEvent{"t", task_message::SaveCheckpoint{}}),
              R"({"task_id":"t","payload":"SaveCheckpoint"})");
}

// A receive that loses a `||` race ends with it; the receiver still gets what is sent later. A
// receive that waited again after the cancellation held the race, and the agent run that raced
// its task events against its loop, open for good.
TEST(TaskEvents, AReceiveThatLosesARaceEndsAndTheReceiverGoesOn) {
    using namespace boost::asio::experimental::awaitable_operators;
    asio::io_context io;
    auto task = FrameworkTask::create("t", {});
    // Shared because two coroutines use the same receiver one after the other, and the second must
    // find it usable after the cancelled receive.
    auto rx = std::make_shared<Broadcast<InputEvent>::Receiver>(task.subscribe());
    auto raced = asio::co_spawn(
        io,
        [](std::shared_ptr<Broadcast<InputEvent>::Receiver> rx) -> asio::awaitable<std::size_t> {
            auto done = []() -> asio::awaitable<void> { co_return; };
            // The first operand finishes at once, so index 0 wins. The operator completes only
            // when the cancelled operand has ended too.
            auto r = co_await (done() || rx->recv());
            co_return r.index();
        }(rx),
        asio::use_future);
    // Bounded: before the mend the race never ended.
    io.run_for(std::chrono::seconds(20));
    // Checked before get, which would block for good on a race that is still open.
    ASSERT_EQ(raced.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(raced.get(), 0u);

    send_task_message(task, task_message::DelQuery{"later"});
    auto next = asio::co_spawn(
        io,
        [](std::shared_ptr<Broadcast<InputEvent>::Receiver> rx) -> asio::awaitable<std::string> {
            auto r = co_await rx->recv();
            co_return r ? std::get<task_message::DelQuery>(r->payload).user_message_id : std::string("none");
        }(rx),
        asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(next.get(), "later");
}

TEST(TaskCancellation, AnyTokenCancelsTheTarget) {
    asio::io_context io;
    base::CancellationToken a, b, target;
    auto f = asio::co_spawn(io, cancel_on_any({a, b}, target), asio::use_future);
    // Lets the coroutine start watching both tokens before one of them is cancelled.
    io.poll();
    io.restart();
    EXPECT_FALSE(target.is_cancelled());
    b.cancel();
    // run returns only when no work is left, so the watch on a, which is not cancelled, has to end
    // as well.
    io.run();
    f.get();
    EXPECT_TRUE(target.is_cancelled());

    // A token cancelled before the watch starts must count too; there is no later signal to wake
    // the coroutine.
    base::CancellationToken done, target2;
    done.cancel();
    asio::io_context io2;
    auto g = asio::co_spawn(io2, cancel_on_any({done}, target2), asio::use_future);
    io2.run();
    g.get();
    EXPECT_TRUE(target2.is_cancelled());
}

// The outer optional says whether the key was present, the inner one what it held. Replacing "a"
// with nullopt returns "a", and removing then returns a present but empty value. in_place is
// needed to build that, since a plain nullopt would leave the outer optional empty.
TEST(StreamContent, InsertReplacesAndRemoveTakes) {
    EXPECT_FALSE(stream_content_insert("k", "a"));
    EXPECT_EQ(stream_content_insert("k", std::nullopt), std::optional<std::optional<std::string>>("a"));
    EXPECT_EQ(stream_content_remove("k"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
    EXPECT_FALSE(stream_content_remove("k"));
}

}  // namespace
}  // namespace corvo::framework::core
