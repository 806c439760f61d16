// The chat context entity over a real agent database: building, the stream it sends, what it
// stores and the content throttle.
#include "fixture.hpp"

#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <future>

namespace chat_entity_test {
namespace {

using namespace std::chrono_literals;

// ---- building ----

TEST_F(Entity, BuildNamesTheFirstMissingRequiredFieldInFieldOrder) {
    store_turn();
    // With nothing set, only the first field in the check order is named, not a list of what is
    // missing.
    EXPECT_EQ(ChatContextEntityImplBuilder{}.build().error(), "chat_turn_service is required");

    // Each row leaves one field unset on an otherwise full builder.
    using Unset = std::function<void(ChatContextEntityImplBuilder&)>;
    // Passing nullptr to a setter counts as leaving the field unset, so a full builder can be
    // emptied one field at a time.
    const std::vector<std::pair<Unset, std::string>> cases = {
        {[](auto& b) { b.chat_message_service(nullptr); }, "chat_message_service is required"},
        {[](auto& b) { b.snapshot_service(nullptr); }, "snapshot_service is required"},
        {[](auto& b) { b.model_info(nullptr); }, "model_info is required"},
        {[](auto& b) { b.agent_provider(nullptr); }, "agent_provider is required"},
        {[](auto& b) { b.render_variables(nullptr); }, "render_variables is required"},
    };
    for (const auto& [unset, message] : cases) {
        // build() is called on an rvalue and uses the builder up, so each row starts from a fresh
        // one.
        auto b = full_builder();
        unset(b);
        auto built = std::move(b).build();
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), message);
    }
    // A builder missing only its last required field.
    ChatContextEntityImplBuilder last;
    // Every field except chat_turn is set by hand. Since the message names chat_turn only when the
    // checks before it pass, a newly required field that is not added to this chain would change
    // the reported error.
    last.chat_turn_service(turn_service)
        .chat_message_service(service)
        .snapshot_service(snapshots)
        .agent_context({})
        .turn_id("t")
        .original_request({})
        .session_id("s")
        .reply_to_message_id("u")
        .response_message_id("r")
        .message_type(ChatMessageType::chat)
        .message_index(0)
        .tx(sender)
        .model_info(std::make_shared<model::CustomModel>())
        .chat_turn_context({})
        .agent_provider(provider->make())
        .render_context(std::make_shared<chat_turn::Context>())
        .render_variables(std::make_shared<RenderVariables>());
    EXPECT_EQ(std::move(last).build().error(), "chat_turn is required");

    // The defaults of an entity from the fixture: no agent process support, the local task
    // strategy, no requested switch and no cancelled previous turn.
    auto e = entity();
    EXPECT_FALSE(e->agent_process_support());
    EXPECT_TRUE(e->is_local_task_strategy());
    EXPECT_FALSE(e->request_switch());
    EXPECT_FALSE(run(e->previous_turn_user_canceled()));
}

// A fork for a sub-agent has its own provider and model but uses the channel and the cancellation
// token of the turn. State that must stay separate and state that must be common are both checked
// here.
TEST_F(Entity, ForksShareTheStreamAndTokenButNotTheModel) {
    store_turn();
    auto e = entity();
    auto sub = std::make_shared<TestAgentProvider>();
    sub->type = agent_v3::AgentType::search;
    auto other = std::make_shared<model::CustomModel>();
    other->model_name = "fork-model";
    auto fork = e->fork_for_sub_agent(sub->make(), other);

    // Forking extends the chain only in the fork; the parent still lists just itself.
    EXPECT_EQ(e->agent_type_chain(), (std::vector{agent_v3::AgentType::builder_v3}));
    EXPECT_EQ(fork->agent_type_chain(), (std::vector{agent_v3::AgentType::builder_v3, agent_v3::AgentType::search}));
    EXPECT_EQ(fork->parent_agent_provider(), e->agent_provider());

    auto server = std::make_shared<model::CustomModel>();
    server->model_name = "server";
    // The override reaches the fork alone. The parent keeps the unnamed model it was built with.
    fork->override_model_info(server);
    EXPECT_EQ(fork->current_model_info()->model_name, "server");
    EXPECT_EQ(e->current_model_info()->model_name, "");

    // Both stream into the one channel.
    run(fork->send_agent_call_event({"sub", "run-1", "looks"}));
    run(e->send_session_title({session_id, "Title"}));
    // One drain returns the events of both entities in the order they were sent.
    EXPECT_EQ(names(drain()), (std::vector<std::string>{"agent_call", "session_title_message"}));

    // Children of the turn's token: the turn cancels both, one child cancels only itself.
    auto a = e->child_cancellation_token();
    // Taken through the fork on purpose: its cancellation below shows that the fork hangs on the
    // same turn token as the parent.
    auto b = fork->child_cancellation_token();
    // Cancelling a child goes neither up to the turn nor across to its sibling.
    a.cancel();
    EXPECT_FALSE(b.is_cancelled());
    EXPECT_FALSE(e->cancellation_token().is_cancelled());
    e->cancellation_token().cancel();
    EXPECT_TRUE(b.is_cancelled());
}

// ---- start of the stream ----

TEST_F(Entity, MetadataIsFirstWithEveryKeyInOrderAndNotificationsFollowAndAreStored) {
    // Both the type and the id are the v3 form; the metadata is expected to report each as plain
    // "chat".
    provider->type = agent_v3::AgentType::chat_v3;
    provider->id = "chat_v3";
    agent_context.is_worktree = true;
    turn_context.trace_id = "trace-1";
    // A notice stored before the stream starts. It must survive in the row but is not sent again.
    turn_context.notifications = std::vector<chat_turn::NotificationPayload>{chat_turn::UnknownNotice{}};
    store_turn();
    auto b = full_builder();
    b.initial_notifications({chat_turn::NotificationPayload(chat_turn::MaxModeUsage{"3"})});
    auto e = build(std::move(b));
    // The argument is false, so the "v3" expected below comes from the agent type alone.
    run(e->start_initial_notification(false));

    auto seen = drain();
    ASSERT_EQ(names(seen), (std::vector<std::string>{"metadata", "notification"}));
    const auto& m = seen[0].payload.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : m) keys.emplace_back(kv.key());
    // The vectors are compared in order, so adding, dropping or moving a metadata key fails here.
    // Boost.JSON objects iterate in insertion order, which makes the order of the keys part of
    // what is checked.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "message_id", "turn_id", "session_id", "message_type", "message_index", "status",
                        "chat_process_version", "agent_process_support", "reply_to_message_id", "references",
                        "context_metadata", "search_reference_data", "doc_references", "agent_type", "agent_id",
                        "agent_name", "agent_avatar_id", "user_message_context", "trace_id", "created_at", "fee_usage",
                        "max_fee_usage", "model_smart_selection_meta", "shallow_memento_type", "request_client",
                        "pylox_abtest", "agent_task_service_strategy", "is_worktree"}));
    EXPECT_EQ(m.at("message_id"), bj::value(response_message_id));
    EXPECT_EQ(m.at("status"), bj::value("in_progress"));
    EXPECT_EQ(m.at("chat_process_version"), bj::value("v3"));
    EXPECT_EQ(m.at("agent_type"), bj::value("chat"));
    EXPECT_EQ(m.at("agent_id"), bj::value("chat"));
    EXPECT_EQ(m.at("trace_id"), bj::value("trace-1"));
    // A value that is absent is still sent, as null; the key list above would break if it were
    // left out.
    EXPECT_TRUE(m.at("pylox_abtest").is_null());
    EXPECT_EQ(m.at("agent_task_service_strategy"), bj::value("local"));
    EXPECT_EQ(m.at("is_worktree"), bj::value(true));
    EXPECT_EQ(seen[1].payload.at("notification_type"), bj::value("max_mode_usage"));

    // The stored notices: the earlier one, then the initial one.
    auto stored = reload_turn().context.notifications;
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    // Index 1 holds the initial notice, so new ones are appended behind those already stored.
    EXPECT_TRUE(std::holds_alternative<chat_turn::MaxModeUsage>((*stored)[1]));
}

// Either condition is enough for "v3": the flag passed for the turn, as for plain chat with true,
// or an agent type such as chat_v3 or code_reviewer.
TEST_F(Entity, ProcessVersionFollowsTheAgentTypeUnlessTheTurnRunsInTheV3Process) {
    const std::vector<std::tuple<agent_v3::AgentType, bool, std::string>> cases = {
        {agent_v3::AgentType::chat, false, "v2"},
        {agent_v3::AgentType::chat, true, "v3"},
        {agent_v3::AgentType::chat_v3, false, "v3"},
        {agent_v3::AgentType::code_reviewer, false, "v3"},
        {agent_v3::AgentType::builder, false, "v2"},
    };
    store_turn();
    for (const auto& [type, v3, expected] : cases) {
        provider->type = type;
        // A new entity is built for each row, after the provider type has changed, and the drain
        // below empties the channel so that no metadata runs over into the next row.
        run(entity()->start_initial_notification(v3));
        auto seen = drain();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].payload.at("chat_process_version"), bj::value(expected)) << int(type);
    }
    // Without initial notifications the turn context is not saved.
    EXPECT_EQ(reload_turn().context.notifications, std::nullopt);
}

// The shared pointer is taken by value: it lives in the coroutine frame and keeps the entity alive
// while the coroutine is suspended.
boost::asio::awaitable<void> stream_two_chunks(std::shared_ptr<ChatContextEntityImpl> e) {
    co_await e->start_initial_notification(false);
    const GeneralChatStreamingData first{std::nullopt, "a"};
    co_await e->send_text_message(first);
    // A chunk carries the whole text so far, "ab" after "a", not just the new part.
    const GeneralChatStreamingData second{std::nullopt, "ab"};
    co_await e->send_text_message(second);
    const TurnOutcome outcome(bj::value(bj::object{{"content", "ab"}}));
    co_await e->finish(outcome);
}

// A turn that sends no text, so the done event is its first chance to report the timings.
boost::asio::awaitable<void> finish_without_output(std::shared_ptr<ChatContextEntityImpl> e) {
    co_await e->start_initial_notification(false);
    const TurnOutcome outcome(bj::value(bj::object{{"content", ""}}));
    co_await e->finish(outcome);
}

// The timing events belong to a trace and go out once per turn: right after the first output, or
// just before done if there was none.
TEST_F(Entity, TimingEventsGoOutOncePerTurnAtTheFirstOutputOrElseWithDone) {
    store_turn();
    // Shared and atomic because the callback holds on to it and may count from another thread than
    // the one reading it.
    auto reports = std::make_shared<std::atomic<int>>(0);
    auto b = full_builder();
    b.sql_log_report([reports] { ++*reports; });
    auto e = build(std::move(b));
    base::Span span("chat");
    // The collection is filed under the trace id, so it has to be started, and its log id set,
    // with the id of the same span that the coroutine then runs in.
    telemetry::start_timing_events(span.trace_id(), telemetry::TimingKind::chat);
    telemetry::set_timing_logid(span.trace_id(), "log-1");
    run(base::in_trace(span, stream_two_chunks(e)));
    auto seen = drain();
    // The event follows the first text message, and neither the second chunk nor the done repeats
    // it.
    EXPECT_EQ(names(seen),
              (std::vector<std::string>{"metadata", "text_message", "timing_events", "text_message", "done"}));
    EXPECT_EQ(seen[2].payload.at("logid"), bj::value("log-1"));
    // The done event still writes the SQL log of a collection begun since the first report.
    EXPECT_EQ(reports->load(), 2);

    // The next turn of the same entity reports again; a turn without output reports with its done.
    run(base::in_trace(span, finish_without_output(e)));
    // The same entity and span serve a second turn. The mark that the timings were sent must be
    // reset when a turn starts, or this list would lack them.
    seen = drain();
    EXPECT_EQ(names(seen), (std::vector<std::string>{"metadata", "timing_events", "done"}));
    EXPECT_EQ(seen[1].payload.at("logid"), bj::value("log-1"));

    // Outside a trace nothing is reported.
    run(stream_two_chunks(entity()));
    EXPECT_EQ(names(drain()), (std::vector<std::string>{"metadata", "text_message", "text_message", "done"}));
}

// ---- content throttle ----

TEST_F(Entity, ThrottleWritesAtOnceThenKeepsOnlyTheNewestUpdateUntilTheIntervalOrAFlush) {
    store_turn();
    auto e = entity();
    // The first update finds the throttle open and is stored without waiting.
    run(e->update_content_message(ChatContent{"one", std::nullopt}));
    EXPECT_EQ(chat_text(), "one");
    // 300 ms is inside the one-second interval, so the next two updates are held. The second
    // replaces the first, and "two" is never stored.
    clock.advance(300ms);
    run(e->update_content_message(ChatContent{"two", std::nullopt}));
    run(e->update_content_message(ChatContent{"three", std::nullopt}));
    EXPECT_EQ(chat_text(), "one");
    run(e->flush_content_message());
    EXPECT_EQ(chat_text(), "three");

    // A flush reopens the throttle; an update a second after the last write goes out at once.
    run(e->update_content_message(ChatContent{"four", std::nullopt}));
    // The clock has not moved since the flush, so "four" could not be stored yet if the flush had
    // kept the interval running.
    EXPECT_EQ(chat_text(), "four");
    // Exactly 1000 ms is already enough; the limit itself counts as passed.
    clock.advance(1000ms);
    run(e->update_content_message(ChatContent{"five", std::nullopt}));
    EXPECT_EQ(chat_text(), "five");
    run(e->flush_content_message());  // nothing pending: nothing written
    EXPECT_EQ(chat_text(), "five");
}

// A plan item's content is made only when it is written: the ones replaced while the throttle
// holds are never made.
TEST_F(Entity, PlanItemContentIsMadeOnlyWhenItIsWritten) {
    store_turn();
    auto e = entity();
    // Counts how often a content is really produced, which is the cost the throttle is meant to
    // save.
    int made = 0;
    const auto source = [&made](std::string text) -> ContentSource {
        // The text is captured by value because the function may run long after the call that
        // passed it in. The counter is captured by reference and outlives the entity's use of it.
        return [&made, text] {
            ++made;
            return TypedMessageContent(ChatContent{text, std::nullopt});
        };
    };
    run(e->send_plan_item_from(json::to_json_text(ChatPlanItemEventPayload{}), source("first")));
    // The throttle is open for the first item, so its content is produced at once.
    EXPECT_EQ(made, 1);
    run(e->get_turn_content_message());  // after the write under way
    EXPECT_EQ(chat_text(), "first");
    clock.advance(300ms);
    for (const char* text : {"second", "third", "fourth"}) run(e->send_plan_item_from(json::to_json_text(ChatPlanItemEventPayload{}), source(text)));
    // Three more items arrive within the interval and none of their contents has been produced
    // yet.
    EXPECT_EQ(made, 1);
    const auto sent = names(drain());
    // Only the content is throttled: the four plan items themselves all reach the stream.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "plan_item"), 4);
    run(e->flush_content_message());
    // One more production for three held items: the flush runs the newest source, and those of
    // "second" and "third" are dropped without being called.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(chat_text(), "fourth");
}

// A plan item's content lands behind the item: the stream goes on while it is written, and
// whatever writes or reads the content next (a flush, the final content, a read) comes after it.
TEST_F(Entity, APlanItemsContentLandsBehindItAndWhatComesNextWaitsForIt) {
    // Starts the work on the runtime and returns a future, so the test thread can watch whether it
    // is blocked. Running it to the end here would deadlock, since the test itself must release
    // the held write.
    const auto spawned = [](boost::asio::awaitable<void> work) {
        return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future);
    };
    const auto held_entity = [this](std::shared_ptr<HeldMessages>& held) {
        held = std::make_shared<HeldMessages>(service);
        auto b = full_builder();
        b.chat_message_service(held);
        auto e = build(std::move(b));
        // Set only after the entity is built, so the next content write is the one that stops.
        held->hold_next = true;
        return e;
    };
    const auto item = [](std::string text) -> ContentSource {
        return [text] { return TypedMessageContent(ChatContent{text, std::nullopt}); };
    };
    using Next = std::function<boost::asio::awaitable<void>(std::shared_ptr<ChatContextEntityImpl>)>;
    struct Case {
        std::string name;
        Next next;
        std::string stored;
    };
    // Three ways to follow a held write. A flush and a read leave the streamed content in place,
    // while finish has a content of its own that must land last.
    const std::vector<Case> cases = {
        {"flush", [](auto e) { return e->flush_content_message(); }, "streamed"},
        {"read",
         [](auto e) -> boost::asio::awaitable<void> { (void)co_await e->get_turn_content_message(); },
         "streamed"},
        {"finish",
         [](auto e) { return e->finish(TurnOutcome(bj::value(bj::object{{"content", "final"}}))); }, "final"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_turn();
        std::shared_ptr<HeldMessages> held;
        auto e = held_entity(held);
        // The future is taken before the item is sent; it becomes ready when the content write has
        // reached the hold.
        auto started = held->held.get_future();
        run(e->send_plan_item_from(json::to_json_text(ChatPlanItemEventPayload{}), item("streamed")));
        // The limit only keeps a broken run from hanging. Without this wait the next step could
        // start before the write did, and the order would prove nothing.
        ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
        const auto sent = names(drain());
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "plan_item"), 1);  // sent while its content is held
        auto next = spawned(c.next(e));
        // Still waiting after 50 ms means it queues behind the held write. A slow machine can only
        // delay it further, so it cannot make this check fail.
        EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);  // behind the held write
        // Cancelling the release lets the held write go on; only then can the next step complete.
        held->release.cancel();
        next.get();
        EXPECT_EQ(chat_text(), c.stored);
    }
}

// "b" is held at 500 ms. At 1100 ms after "a" the interval is over and "c" is written directly,
// which must also discard "b". Otherwise the flush would store "b" over "c".
TEST_F(Entity, AnOlderPendingUpdateNeverOverwritesANewerWrite) {
    store_turn();
    auto e = entity();
    run(e->update_content_message(ChatContent{"a", std::nullopt}));
    clock.advance(500ms);
    run(e->update_content_message(ChatContent{"b (pending)", std::nullopt}));
    clock.advance(600ms);
    run(e->update_content_message(ChatContent{"c", std::nullopt}));  // the interval has passed: written
    run(e->flush_content_message());
    EXPECT_EQ(chat_text(), "c");
}

// Two writes overlap here. The order in which they started has to be the order in which they land,
// even when the first one is slow.
TEST_F(Entity, AWriteThatStartedEarlierNeverLandsAfterALaterOne) {
    store_turn();
    auto held = std::make_shared<HeldMessages>(service);
    auto b = full_builder();
    b.chat_message_service(held);
    auto e = build(std::move(b));
    held->hold_next = true;
    auto started = held->held.get_future();
    auto older = boost::asio::co_spawn(base::task_runtime().executor(),
                                       e->update_content_message(ChatContent{"older", std::nullopt}),
                                       boost::asio::use_future);
    // The older write must be inside the message service before the newer one starts; otherwise
    // the test would not fix which came first.
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
    // A full interval passes so that the newer update is not merely held by the throttle but
    // really tries to write.
    clock.advance(1000ms);
    auto newer = boost::asio::co_spawn(base::task_runtime().executor(),
                                       e->update_content_message(ChatContent{"newer", std::nullopt}),
                                       boost::asio::use_future);
    EXPECT_EQ(newer.wait_for(50ms), std::future_status::timeout);  // behind the older write
    held->release.cancel();
    // get() passes on an exception from the coroutine, so a failed write fails the test instead of
    // going unnoticed.
    older.get();
    newer.get();
    EXPECT_EQ(chat_text(), "newer");
}

// Each chunk is sent at once, while the stored content lags behind by the throttle until the pause
// writes what is pending.
TEST_F(Entity, TextChunksStreamInOrderAndTheStoredContentIsTheLastChunk) {
    store_turn();
    auto e = entity();
    run(e->send_text_message({std::nullopt, "Hel"}));
    run(e->send_text_message({"thinking", "Hello"}));
    auto seen = drain();
    ASSERT_EQ(names(seen), (std::vector<std::string>{"text_message", "text_message"}));
    // A chunk without reasoning still has the key, set to null.
    EXPECT_TRUE(seen[0].payload.at("reasoning_content").is_null());
    EXPECT_EQ(seen[1].payload.at("content"), bj::value("Hello"));
    EXPECT_EQ(chat_text(), "Hel");  // the second chunk waits in the throttle
    // The clock has not moved, so only the pause can have stored the second chunk. It also sets
    // the status of the turn and ends the stream.
    run(e->pause());
    auto c = response_content();
    EXPECT_EQ(std::get<chat_message::ChatContent>(c).content, "Hello");
    EXPECT_EQ(std::get<chat_message::ChatContent>(c).reasoning_content, "thinking");
    EXPECT_EQ(reload_turn().status, ChatTurnStatus::paused);
    auto done = drain();
    ASSERT_EQ(names(done), (std::vector<std::string>{"done"}));
    // The whole payload is compared: a pause sends its status and nothing else.
    EXPECT_EQ(done[0].payload, (bj::value(bj::object{{"status", "paused"}})));
}

}  // namespace
}  // namespace chat_entity_test
