// A relay stream's items forwarded to the relay: the notifications of each ending, numbering,
// metadata and idempotency keys, a tunnel that has gone, and cancellation.
#include "infrastructure/relay_tunnel/stream_processing.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <thread>

namespace corvo::relay {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using corvo::test_support::run;
using Item = std::expected<StreamItem, TunnelError>;

// The items given, then either the end of the answer or, with `hang`, a wait that never ends.
class ScriptedItems final : public ItemSource {
public:
    // The items are copied into the queue, so a test's table stays intact and can be const.
    ScriptedItems(std::vector<Item> items, bool hang) : items_(items.begin(), items.end()), hang_(hang) {}
    asio::awaitable<std::optional<Item>> next() override {
        if (!items_.empty()) {
            Item item = std::move(items_.front());
            items_.pop_front();
            co_return item;
        }
        if (hang_) {
            // The timer is set to the largest time point, so this wait does not end by itself.
            // Cancelling it from outside makes the wait throw, and the end of the answer below is
            // then not reached.
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(asio::use_awaitable);
        }
        // An empty optional means that the answer has ended. That differs from an item holding an
        // error, which means that the answer failed.
        co_return std::nullopt;
    }

private:
    std::deque<Item> items_;
    bool hang_;
};

// Stands in for the tunnel: it keeps the text of what was sent, and can be made to behave as gone
// after a given number of notifications.
class Collected final : public StreamSink {
public:
    explicit Collected(std::size_t open_for = SIZE_MAX) : open_for_(open_for) {}
    asio::awaitable<bool> send(JsonRpcMessage notification) override {
        // A refused notification is not kept. With open_for 2 the first two calls store and return
        // true and the third returns false; with 0 even the first is refused.
        if (sent.size() >= open_for_) co_return false;
        sent.push_back(message_text(notification));
        co_return true;
    }
    std::vector<std::string> sent;

private:
    std::size_t open_for_;
};

// The sequence number is put into the payload too, so delta(2) carries {"n":2}, and a mixed-up
// payload shows as clearly as a wrong number.
StreamItem delta(std::uint64_t seq) { return StreamDelta{"message", bj::parse(R"({"n":)" + std::to_string(seq) + "}"), seq}; }

TEST(RelayStream, EachEndingSendsOneClosingNotification) {
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::optional<Meta> meta;
        std::vector<std::string> sent;
    };
    const std::string d1 = R"({"jsonrpc":"2.0","method":"sse.delta","params":{"stream_id":"s","seq":1,"event":"message","payload":{"n":1}}})";
    const std::string d2 = R"({"jsonrpc":"2.0","method":"sse.delta","params":{"stream_id":"s","seq":2,"event":"message","payload":{"n":2}}})";
    // In the first row the item after the explicit end must not be forwarded. Without an end item
    // the last sequence number seen is reported with the reason stream_ended, or 0 when nothing
    // came. For a failure item, the origin is put into the message only when it is a string; a
    // missing or numeric one reads as unknown, although the details are still passed on unchanged
    // under data.error.
    const Case cases[] = {
        {"end item",
         {delta(1), delta(2), StreamEnd{std::string("stop"), std::nullopt, 2}, delta(3)},
         std::nullopt,
         {d1, d2, R"({"jsonrpc":"2.0","method":"sse.end","params":{"stream_id":"s","last_seq":2,"finish_reason":"stop"}})"}},
        {"natural end",
         {delta(1), delta(2)},
         std::nullopt,
         {d1, d2, R"({"jsonrpc":"2.0","method":"sse.end","params":{"stream_id":"s","last_seq":2,"finish_reason":"stream_ended"}})"}},
        {"ends at once",
         {},
         Meta{{"trace_id", "t"}},
         {R"({"jsonrpc":"2.0","method":"sse.end","params":{"stream_id":"s","last_seq":0,"finish_reason":"stream_ended","meta":{"trace_id":"t"}}})"}},
        {"error item",
         {StreamFailure{3, "m", bj::parse(R"({"origin":"downstream"})"), -32500}},
         std::nullopt,
         {R"J({"jsonrpc":"2.0","method":"sse.error","params":{"stream_id":"s","code":-32500,"message":"Stream error: m (origin: downstream)","data":{"error":{"origin":"downstream"}}}})J"}},
        {"error item without details",
         {StreamFailure{std::nullopt, "m", std::nullopt, -32500}},
         std::nullopt,
         {R"J({"jsonrpc":"2.0","method":"sse.error","params":{"stream_id":"s","code":-32500,"message":"Stream error: m (origin: unknown)","data":{}}})J"}},
        {"origin not a text",
         {StreamFailure{std::nullopt, "m", bj::parse(R"({"origin":7})"), -1}},
         std::nullopt,
         {R"J({"jsonrpc":"2.0","method":"sse.error","params":{"stream_id":"s","code":-1,"message":"Stream error: m (origin: unknown)","data":{"error":{"origin":7}}}})J"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<Collected>();
        // The token is new and nobody cancels it, and the source does not hang, so the script
        // alone decides how the stream ends.
        run(process_stream("s", std::make_unique<ScriptedItems>(c.items, false), base::CancellationToken(), sink, c.meta));
        EXPECT_EQ(sink->sent, c.sent);
    }
}

TEST(RelayStream, AFailureOfTheAnswerIsReportedWithAnIdempotencyKey) {
    auto sink = std::make_shared<Collected>();
    // The failure arrives as an error in place of an item, unlike a StreamFailure, which is an
    // item the upstream's answer contained. It gets the code -32603 and its own origin.
    std::vector<Item> items{delta(1), delta(2), std::unexpected(TunnelError::http_response(502, "Bad", "b"))};
    run(process_stream("s", std::make_unique<ScriptedItems>(items, false), base::CancellationToken(), sink,
                       Meta{{"idempotency_key", "old"}, {"k", "v"}}));
    // Two deltas and one error; this must stop the test on a mismatch because the third entry is
    // read next.
    ASSERT_EQ(sink->sent.size(), 3u);
    auto error = bj::parse(sink->sent[2]).at("params").as_object();
    EXPECT_EQ(error.at("code"), -32603);
    const std::string message(error.at("message").as_string());
    // The elapsed time stands between the two checked parts of the message, so they are matched
    // separately.
    EXPECT_TRUE(message.starts_with("Stream processing error after 2 messages in ")) << message;
    EXPECT_TRUE(message.ends_with(": HTTP response error: 502 Bad")) << message;
    EXPECT_EQ(bj::serialize(error.at("data")), R"({"error":{"origin":"stream_processing","retryable":false}})");
    EXPECT_EQ(error.at("meta").at("k"), "v");
    // The caller's key "old" is replaced while its other metadata is kept, so the error
    // notification does not share a key with something else.
    EXPECT_TRUE(std::string(error.at("meta").at("idempotency_key").as_string()).starts_with("stream_error_s_"));
}

TEST(RelayStream, ATunnelThatHasGoneEndsTheStreamWithoutReadingFurther) {
    // A sink that takes nothing: the first delta is refused, and processing must return instead of
    // trying the second or sending a closing notification.
    auto sink = std::make_shared<Collected>(0);
    run(process_stream("s", std::make_unique<ScriptedItems>(std::vector<Item>{delta(1), delta(2)}, false),
                       base::CancellationToken(), sink, std::nullopt));
    EXPECT_TRUE(sink->sent.empty());
}

TEST(RelayStream, CancellationWhileWaitingIsReportedAsTheServers) {
    auto sink = std::make_shared<Collected>();
    base::CancellationToken token;
    // The source hangs after two deltas, so the stream can end only through the token.
    auto source = std::make_unique<ScriptedItems>(std::vector<Item>{delta(1), delta(2)}, true);
    // The token is captured by copy, and cancelling the copy must reach the one given to
    // process_stream. The pause of 50 ms leaves time for both deltas to be forwarded first, which
    // the count in the message depends on.
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token.cancel();
    });
    run(process_stream("s", std::move(source), token, sink, std::nullopt));
    // Joined before the first ASSERT, because a failed one returns at once and destroying a thread
    // that is still joinable ends the program.
    canceller.join();
    ASSERT_EQ(sink->sent.size(), 3u);
    auto error = bj::parse(sink->sent[2]).at("params").as_object();
    EXPECT_EQ(error.at("code"), -32800);
    const std::string message(error.at("message").as_string());
    EXPECT_TRUE(message.starts_with("Stream cancelled by server after processing 2 messages in ")) << message;
    EXPECT_TRUE(message.ends_with(" msg/sec)")) << message;
    EXPECT_EQ(bj::serialize(error.at("data")), R"({"error":{"origin":"server_cancellation","retryable":false}})");
    // No metadata was given, so the object is created just to hold the idempotency key.
    ASSERT_EQ(error.at("meta").as_object().size(), 1u);
    EXPECT_TRUE(std::string(error.at("meta").at("idempotency_key").as_string()).starts_with("cancel_s_"));
}

}  // namespace
}  // namespace corvo::relay
