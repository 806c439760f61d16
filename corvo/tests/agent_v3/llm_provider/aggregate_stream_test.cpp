/*
 * Runs AggregateStream over scripted model sources and checks what it hands out: events, then
 * possibly one error, then a lasting end. A test queues raw items with pauses, moves the source
 * into the stream together with a processor, an inactivity time-out and a cancellation token, and
 * lets drain read until nothing comes. One source has only plain reads, which the stream must
 * limit itself; the other applies the deadline and the token inside its own reads. The pauses run
 * on real timers, so the gaps between pauses and limits have to stay wide enough for a slow
 * machine.
 */
#include "support.hpp"
#include "support/model_service_fakes.hpp"

#include "domain/agent_v3/llm_provider/aggregate_stream.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace {

using namespace corvo;
using namespace corvo::agent_v3::llm_provider;
using corvo::v3_llm_test::run;
using corvo::v3_llm_test::text_output;
namespace fl = framework::llm;
namespace ev = framework::llm::llm_stream_event;
using namespace std::chrono_literals;

// Scripted items, each after its pause; past the script it waits (far longer than any test).
class PacedStream final : public adapter::LLMEventSource {
public:
    // A pause starts when the item is asked for, not when the previous one was delivered.
    std::deque<std::pair<std::chrono::milliseconds, adapter::LLMStreamItem>> items;
    // Chooses what follows the last item: false ends the stream, true leaves it silent.
    bool stall_at_end = false;
    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        if (items.empty()) {
            if (!stall_at_end) co_return std::nullopt;
            timer.expires_after(1h);
            co_await timer.async_wait(boost::asio::use_awaitable);
            co_return std::nullopt;
        }
        auto [pause, item] = std::move(items.front());
        // The item leaves the queue before the wait, so a read abandoned during its pause takes
        // that item with it.
        items.pop_front();
        timer.expires_after(pause);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // A structured binding is not moved implicitly on return, so the move is spelled out.
        co_return std::move(item);
    }
};

// The same script from a stream that times its own reads: the limit and the token handed to it
// end its waits, and a plain read is never asked for.
class TimedStream final : public adapter::LLMEventSource {
public:
    std::deque<std::pair<std::chrono::milliseconds, adapter::LLMStreamItem>> items;  // then silence
    // Stays empty until stop_on is called, which lets a test see whether the stream handed its
    // token over.
    std::optional<base::CancellationToken> token;
    // Shared, so a test can still read the count after the source has been moved into a stream.
    std::shared_ptr<int> plain_reads = std::make_shared<int>(0);
    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        ++*plain_reads;
        co_return std::nullopt;
    }
    bool times_reads() const override { return true; }
    void stop_on(base::CancellationToken t) override { token = std::move(t); }
    // Has three outcomes: a default item when cancelled, an item marked true when the deadline
    // comes first, and otherwise the next scripted item marked false.
    boost::asio::awaitable<adapter::TimedStreamItem> next_before(std::chrono::steady_clock::time_point deadline) override {
        using namespace boost::asio::experimental::awaitable_operators;
        // An empty script counts as due in an hour, so the deadlines used here, seconds away, come
        // first.
        const auto due = items.empty() ? std::chrono::steady_clock::now() + 1h
                                       : std::chrono::steady_clock::now() + items.front().first;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::min(due, deadline));
        if (token) {
            auto waiting = timer.async_wait(boost::asio::use_awaitable);
            auto cancelled = token->cancelled();
            // Waiting with || resumes as soon as one side finishes and cancels the other, so a
            // cancelled token cuts the pause short.
            co_await (std::move(waiting) || std::move(cancelled));
            // Looked at before the deadline, so a cancellation is not reported as a time-out when
            // both have happened.
            if (token->is_cancelled()) co_return adapter::TimedStreamItem{};
        } else {
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        // Also covers the empty script: with the deadline nearer than an hour, this returns before
        // front() is called on an empty queue.
        if (due > deadline) co_return adapter::TimedStreamItem{true, std::nullopt};
        auto item = std::move(items.front().second);
        items.pop_front();
        co_return adapter::TimedStreamItem{false, std::move(item)};
    }
};

// Keeps the error apart from the events, so a test can check that earlier events were still
// delivered.
struct Drained {
    std::vector<fl::LLMStreamEvent> events;
    std::optional<framework::core::LLMError> error;
    std::size_t items_after_end = 0;
};

// Reads the stream to its end. after_event gets the number of events so far and runs before the
// next read, which lets a test act while further events are still queued. The stream is held by
// reference and must outlive the coroutine.
boost::asio::awaitable<Drained> drain(fl::ReplyStream& stream, std::function<void(std::size_t)> after_event = {}) {
    Drained out;
    while (true) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) {
            out.error = item->error();
            // Reading goes on after an error, so the loop ends only if the stream itself ends, and
            // an event that wrongly followed the error would be collected.
            continue;
        }
        out.events.push_back(std::move(**item));
        if (after_event) after_event(out.events.size());
    }
    // Ended is ended: later reads give nothing.
    for (int i = 0; i < 2; ++i)
        if (co_await stream.next()) ++out.items_after_end;
    co_return out;
}

// In native mode tool calls arrive as events of their own, so no text-mode step is passed.
std::unique_ptr<EventProcessor> processor() {
    ProcessorFlags flags;
    flags.native = true;
    return std::make_unique<EventProcessor>(flags, nullptr);
}

TEST(AggregateStream, EndsWithTheRawStreamAndSkipsEventsWithoutChunks) {
    auto raw = std::make_unique<PacedStream>();
    // An empty text gives no event, so the three raw items come out as two: the text and the
    // finish.
    raw->items.emplace_back(0ms, adapter::LLMStreamEvent(text_output("")));
    raw->items.emplace_back(0ms, adapter::LLMStreamEvent(text_output("hi")));
    raw->items.emplace_back(0ms, adapter::LLMStreamEvent(adapter::DoneEvent{"stop"}));
    AggregateStream stream(processor(), std::move(raw), 5s, std::nullopt);
    const Drained out = run(drain(stream));
    EXPECT_FALSE(out.error);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(std::get<ev::Text>(out.events[0]).content.str(), "hi");
    EXPECT_TRUE(std::holds_alternative<ev::Finish>(out.events[1]));
    EXPECT_EQ(out.items_after_end, 0u);

}

// A raw stream that ends before its done event was cut off: what came is handed out, then 992.
TEST(AggregateStream, ARawStreamEndingBeforeItsDoneEventIsAnError) {
    struct Case {
        const char* what;
        std::vector<std::string> texts;
    };
    // The first case ends with no events and the second with one, and both end with the error. No
    // time-out is set, so the error can only come from the early end.
    const Case cases[] = {{"nothing at all", {}}, {"text and no done", {"half an ans"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto raw = std::make_unique<PacedStream>();
        for (const auto& text : c.texts) raw->items.emplace_back(0ms, adapter::LLMStreamEvent(text_output(text)));
        AggregateStream stream(processor(), std::move(raw), std::nullopt, std::nullopt);
        const Drained out = run(drain(stream));
        EXPECT_EQ(out.events.size(), c.texts.size());
        ASSERT_TRUE(out.error);
        const auto& raw_error = std::get<framework::core::llm_error::LLMRawChatError>(*out.error);
        EXPECT_EQ(raw_error.code, 992);
        EXPECT_EQ(raw_error.message, "model not respond with done event");
        EXPECT_EQ(out.items_after_end, 0u);
    }
}

TEST(AggregateStream, InactivityTimeOutIsTheStreamTimeoutError) {
    // Events every 400 ms under a 1 s time-out never time out; then the stream stalls.
    auto raw = std::make_unique<PacedStream>();
    // Four pauses of 400 ms add up to 1.6 s, more than the 1 s limit. The four events arrive only
    // if the limit is counted anew for each wait and not over the whole answer.
    for (int i = 0; i < 4; ++i) raw->items.emplace_back(400ms, adapter::LLMStreamEvent(text_output("x")));
    raw->stall_at_end = true;
    AggregateStream stream(processor(), std::move(raw), 1s, std::nullopt);
    const Drained out = run(drain(stream));
    EXPECT_EQ(out.events.size(), 4u);
    ASSERT_TRUE(out.error);
    const auto& raw_error = std::get<framework::core::llm_error::LLMRawChatError>(*out.error);
    EXPECT_EQ(raw_error.code, 993);
    EXPECT_EQ(raw_error.message, "stream timeout");
    EXPECT_EQ(out.items_after_end, 0u);
}

TEST(AggregateStream, ErrorsAreYieldedOnceThenTheStreamEnds) {
    auto raw = std::make_unique<PacedStream>();
    raw->items.emplace_back(0ms, adapter::LLMStreamEvent(adapter::ErrorEvent{"m", 4410, std::nullopt, std::nullopt}));
    // Queued behind the error to show that nothing after it is handed out.
    raw->items.emplace_back(0ms, adapter::LLMStreamEvent(text_output("never")));
    AggregateStream stream(processor(), std::move(raw), std::nullopt, std::nullopt);
    const Drained out = run(drain(stream));
    EXPECT_TRUE(out.events.empty());
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), "Content security blocked: content_security, m");

    auto broken = std::make_unique<PacedStream>();
    http::HTTPRequestError failure;
    failure.code = 7;
    failure.message = "connection reset";
    // Here the read itself fails, rather than delivering an error event. The transport's code 7
    // must come through unchanged.
    broken->items.emplace_back(0ms, adapter::LLMStreamItem(std::unexpected(failure)));
    AggregateStream transport(processor(), std::move(broken), std::nullopt, std::nullopt);
    const Drained failed = run(drain(transport));
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(std::get<framework::core::llm_error::LLMRawChatError>(*failed.error).code, 7);
}

// Cancelling is an ordinary end: no error is reported, whether events are still queued or the
// stream is waiting for the model.
TEST(AggregateStream, CancellationDropsQueuedEventsAndEndsWithoutError) {
    base::CancellationToken token;
    auto raw = std::make_unique<PacedStream>();
    // One raw event that gives two events (reasoning, then text).
    raw->items.emplace_back(0ms, adapter::LLMStreamEvent(text_output("a", std::string("r"))));
    raw->items.emplace_back(0ms, adapter::LLMStreamEvent(text_output("b")));
    AggregateStream stream(processor(), std::move(raw), 5s, token);
    // Cancels after the reasoning event, while the text "a" made from the same raw event is still
    // waiting to be handed out. One event in total means that "a" was dropped and "b" was not
    // delivered.
    const Drained out = run(drain(stream, [&](std::size_t n) {
        if (n == 1) token.cancel();
    }));
    EXPECT_EQ(out.events.size(), 1u);
    EXPECT_FALSE(out.error);

    // Cancelled while waiting on a silent model: ends, not a time-out.
    base::CancellationToken waiting;
    auto silent = std::make_unique<PacedStream>();
    silent->stall_at_end = true;
    AggregateStream idle(processor(), std::move(silent), 30s, waiting);
    // Captures nothing and takes the token by value, so the coroutine owns its copy and does not
    // depend on the lambda. Cancelling the copy cancels the original too.
    auto cancel_soon = [](base::CancellationToken t) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        t.cancel();
    };
    // Has to be started before the drain below, which returns only once the stream has ended.
    boost::asio::co_spawn(base::task_runtime().executor(), cancel_soon(waiting), boost::asio::detached);
    const Drained ended = run(drain(idle));
    EXPECT_TRUE(ended.events.empty());
    EXPECT_FALSE(ended.error);
}

// Over a stream that times its own reads, the time-out and the token are the stream's: the same
// outcomes, and no read of its own is raced.
TEST(AggregateStream, AStreamThatTimesItsReadsEndsItsOwnWaits) {
    base::CancellationToken quiet;
    auto raw = std::make_unique<TimedStream>();
    // A plain pointer to look at the source once the stream owns it; it is valid only as long as
    // the stream lives.
    auto* seen = raw.get();
    for (int i = 0; i < 3; ++i) raw->items.emplace_back(300ms, adapter::LLMStreamEvent(text_output("x")));
    AggregateStream stream(processor(), std::move(raw), 1s, quiet);
    // The token must be there before the first read, so it is handed over when the stream is
    // built.
    ASSERT_TRUE(seen->token);
    const Drained out = run(drain(stream));
    EXPECT_EQ(out.events.size(), 3u);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(std::get<framework::core::llm_error::LLMRawChatError>(*out.error).code, 993);

    base::CancellationToken waiting;
    auto silent = std::make_unique<TimedStream>();
    // Taken before the source is moved away.
    const std::shared_ptr<int> plain_reads = silent->plain_reads;
    AggregateStream idle(processor(), std::move(silent), 30s, waiting);
    auto cancel_soon = [](base::CancellationToken t) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 100ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
        t.cancel();
    };
    boost::asio::co_spawn(base::task_runtime().executor(), cancel_soon(waiting), boost::asio::detached);
    const Drained ended = run(drain(idle));
    EXPECT_TRUE(ended.events.empty());
    EXPECT_FALSE(ended.error);
    // Zero plain reads shows that the silent wait went through next_before alone.
    EXPECT_EQ(*plain_reads, 0);
}

}  // namespace
