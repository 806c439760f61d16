/*
 * Exercises the JSON-RPC layer inside one process and compares the texts it puts on the wire,
 * often byte for byte. Packets and responses are checked as plain conversions, while streams,
 * clients and servers run against in-memory queues that stand where a connection would be. On an
 * io_context nothing moves until the test pumps it, so those tests spawn coroutines or queue
 * messages first, then call run or run_for, and only then look at the results. Two of the
 * WriteThrough tests use a thread pool instead, because turn-taking between senders needs real
 * threads. Coroutines and callbacks write into the test's locals by reference or pointer, so these
 * must outlive the pumping.
 */
#include "zuka/ipc/jsonrpc.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace zuka::rpc;
using corvo::base::AsyncQueue;
using corvo::json::to_text;

TEST(Packet, ReadingRules) {
    // Fields may come in any order, the unknown `x` is skipped, and a null session_id reads as
    // absent. A null params is different: it counts as present, while leaving the key out is an
    // error in the table below.
    auto ok = corvo::json::from_text<Packet>(R"({"params":null,"x":1,"session_id":null,"channel_id":"c","packet_type":"response"})");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->packet_type, PacketType::response);
    EXPECT_FALSE(ok->session_id);
    // Writing uses its own field order, not the input's, and leaves out an absent session_id but
    // keeps a null params.
    EXPECT_EQ(corvo::json::to_json_text(*ok), R"({"packet_type":"response","channel_id":"c","params":null})");

    struct Case {
        const char* text;
        const char* message;
    };
    // The messages are compared in full, so their wording is part of what callers may rely on. In
    // the array forms the elements are positional: three elements lack the fourth, params, and a
    // fifth is refused rather than ignored.
    const Case bad[] = {
        {R"({"packet_type":"Response","channel_id":"c","params":1})",
         "unknown variant `Response`, expected `request` or `response`"},
        {R"({"packet_type":"request","params":1})", "missing field `channel_id`"},
        {R"({"packet_type":"request","channel_id":"c"})", "missing field `params`"},
        {R"({"packet_type":"request","channel_id":"c","channel_id":"d","params":1})", "duplicate field `channel_id`"},
        {R"(["request","c",null])", "invalid length 3, expected struct Packet with 4 elements"},
        {R"(["request","c",null,1,2])", "invalid length 5, expected fewer elements in array"},
        {R"({"packet_type":1,"channel_id":"c","params":1})", "invalid type: integer `1`, expected string or map"},
    };
    for (const auto& c : bad) {
        auto r = corvo::json::from_text<Packet>(c.text);
        // Stops here if a bad text was accepted, since there would then be no error to read on the
        // next line.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message);
    }
    auto arr = corvo::json::from_text<Packet>(R"(["request","c","s",{"k":1}])");
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->session_id, "s");
}

TEST(ResponseWriter, SizeLimitAndErrorOutcome) {
    Packet p{PacketType::response, "c", std::nullopt, bj::value(nullptr)};
    bj::value id(7);
    // size_t(-1) is the largest size there is, so this call runs without an effective limit and
    // yields the reference text for the size checks below.
    auto full = write_method_response(id, corvo::json::encode(p), std::size_t(-1));
    EXPECT_EQ(full.text, R"({"jsonrpc":"2.0","id":7,"result":{"packet_type":"response","channel_id":"c","params":null}})");
    EXPECT_FALSE(full.error_code);

    // The limit is inclusive. The reference text is 91 bytes, so a limit of 91 lets it through,
    // while with 90 the result is replaced by an error that still carries the caller's id. That
    // error text is 116 bytes itself: the limit applies to the result, not to the error that
    // reports it.
    auto exact = write_method_response(id, corvo::json::encode(p), full.text.size());
    EXPECT_EQ(exact.text, full.text);
    auto over = write_method_response(bj::value("x"), corvo::json::encode(p), full.text.size() - 1);
    EXPECT_EQ(over.error_code, -32008);
    EXPECT_EQ(over.text, R"({"jsonrpc":"2.0","id":"x","error":{"code":-32008,"message":"Response is too big","data":"Exceeded max limit of )" +
                             std::to_string(full.text.size() - 1) + "\"}}");

    auto err = write_method_response(id, std::unexpected(invalid_params("No more params")), 100);
    EXPECT_EQ(err.error_code, -32602);
    EXPECT_EQ(err.text, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Invalid params","data":"No more params"}})");
}

namespace {

// Collects what a stream writes onto its connection queue.
struct StreamFixture {
    // Must stay the first member: the queue below is built from its executor, and members are
    // initialised in declaration order.
    asio::io_context io;
    std::pair<AsyncQueue<std::string>::Sender, AsyncQueue<std::string>::Receiver> q =
        AsyncQueue<std::string>::make(io.get_executor());

    // Parses what drain_texts gathers. Either of the two can be used once per fixture, because
    // draining gives up the fixture's sender.
    std::vector<bj::value> drain() {
        std::vector<bj::value> out;
        for (const auto& text : drain_texts()) out.push_back(*corvo::json::parse_first_value(text));
        return out;
    }
    // Pumps io so that whatever the test spawned gets to run, then reads the queue until recv
    // reports its end. The end can come only when no sender is left, so a test lets go of its
    // stream before draining or moves it into the coroutine that uses it. Both run_for calls are
    // bounded, so a queue that stays open cannot hang the test.
    std::vector<std::string> drain_texts() {
        std::vector<std::string> out;
        io.run_for(std::chrono::milliseconds(50));
        // A run_for that runs out of work leaves the context stopped, and the second one would
        // then return at once without running the reader.
        io.restart();
        asio::co_spawn(io, [this, &out]() -> asio::awaitable<void> {
            // Gives work still in flight time to queue its texts before the fixture's own sender
            // goes.
            asio::steady_timer t(io, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            q.first.reset();
            for (;;) {
                auto m = co_await q.second.recv();
                if (!m) break;
                out.push_back(std::move(*m));
            }
        }, asio::detached);
        io.run_for(std::chrono::milliseconds(200));
        return out;
    }
};

}  // namespace

TEST(Streams, ChunksAreNumberedAndEndWithDone) {
    StreamFixture f;
    auto s = create_stream(f.io.get_executor(), queue_sink(f.q.first));
    ASSERT_TRUE(s->send(bj::value(1)));
    ASSERT_TRUE(s->send(bj::value(2)));
    // Ending with a value makes two messages: the value as an ordinary chunk, here index 2, and
    // then the closing one with null data at index 3.
    ASSERT_TRUE(s->end(bj::value("last")));
    EXPECT_TRUE(s->end());  // ending twice is harmless
    auto sent_after = s->send(bj::value(3));
    ASSERT_FALSE(sent_after);
    EXPECT_EQ(sent_after.error().debug(), "AlreadyEnded");
    // Copied now because the stream is released before the messages are checked.
    std::string id = s->id();
    s.reset();
    auto msgs = f.drain();
    // Two sends, the value given to end and the closing message make four. The second end and the
    // refused send add nothing.
    ASSERT_EQ(msgs.size(), 4u);
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_EQ(msgs[i].at("method").as_string(), "rpc.stream." + id);
        EXPECT_EQ(msgs[i].at("meta").at("chunkIndex").to_number<int>(), static_cast<int>(i));
        // On chunks 0 to 2 the done key is missing altogether, not set to false.
        EXPECT_EQ(msgs[i].at("meta").as_object().contains("done"), i == 3);
        EXPECT_FALSE(msgs[i].at("meta").as_object().contains("totalChunks"));
    }
    EXPECT_EQ(to_text(msgs[2].at("params")), R"({"data":"last"})");
    EXPECT_EQ(to_text(msgs[3]),
              R"({"jsonrpc":"2.0","method":"rpc.stream.)" + id + R"(","params":{"data":null},"meta":{"stream":true,"streamId":")" +
                  id + R"(","chunkIndex":3,"done":true}})");
}

namespace {

// Sends items as ready JSON text: line_front gives the message up to the data, the caller appends
// the item, and write_line supplies the rest. The chunk index stands after the data, so all three
// lines can be prepared before the first is written. Taking the pointer by value keeps the stream
// alive until the coroutine is done.
asio::awaitable<void> write_then_end(std::shared_ptr<StreamSender> s, std::vector<std::string>* outcomes) {
    std::string first = s->line_front() + "1", second = s->line_front() + R"("two")", late = s->line_front() + "3";
    auto one = co_await s->write_line(std::move(first));
    auto two = co_await s->write_line(std::move(second));
    // One entry stands for both writes, so a run that goes well leaves two entries: this one and
    // the outcome of the write after the end.
    outcomes->push_back(one && two ? "written" : "failed");
    (void)s->end();
    auto after = co_await s->write_line(std::move(late));
    outcomes->push_back(after ? "written" : after.error().debug());
}

}  // namespace

TEST(Streams, WrittenItemsReachTheSinkInOrderAndTheEndFollowsThem) {
    StreamFixture f;
    auto s = create_stream(f.io.get_executor(), queue_sink(f.q.first));
    const std::string id = s->id();
    std::vector<std::string> outcomes;
    // The coroutine becomes the only owner of the stream, so the stream goes away when it finishes
    // and the drain can reach the queue's end. The id had to be copied before this move.
    asio::co_spawn(f.io, write_then_end(std::move(s), &outcomes), asio::detached);
    auto msgs = f.drain();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"written", "AlreadyEnded"}));
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(to_text(msgs[0]), R"({"jsonrpc":"2.0","method":"rpc.stream.)" + id +
                                    R"(","params":{"data":1},"meta":{"stream":true,"streamId":")" + id +
                                    R"(","chunkIndex":0}})");
    EXPECT_EQ(to_text(msgs[1].at("params")), R"({"data":"two"})");
    EXPECT_EQ(msgs[2].at("meta").at("chunkIndex").to_number<int>(), 2);
    EXPECT_TRUE(msgs[2].at("meta").at("done").as_bool());
}

// The texts on the wire, byte for byte, from both ways of sending items and from the end.
TEST(Streams, NotificationTextsAreExact) {
    // Builds an expected text. meta_tail starts with the chunk index and closes the meta object
    // itself, and the last brace added here closes the message: a tail of `0}` ends the text with
    // `"chunkIndex":0}}`.
    const auto line = [](const std::string& id, const std::string& params, const std::string& meta_tail) {
        return R"({"jsonrpc":"2.0","method":"rpc.stream.)" + id + R"(","params":)" + params +
               R"(,"meta":{"stream":true,"streamId":")" + id + R"(","chunkIndex":)" + meta_tail + "}";
    };
    {
        StreamFixture f;
        auto s = create_stream(f.io.get_executor(), queue_sink(f.q.first));
        const std::string id = s->id();
        // The quote inside the string shows that item values are escaped on their way into the
        // message.
        ASSERT_TRUE(s->send(bj::value(bj::object{{"k", "a\"b"}})));
        // An explicit null is a value like any other and gets a chunk of its own, unlike end()
        // without an argument. Hence three texts: the object, the null and the closing message.
        ASSERT_TRUE(s->end(bj::value(nullptr)));
        s.reset();
        EXPECT_EQ(f.drain_texts(), (std::vector<std::string>{line(id, R"({"data":{"k":"a\"b"}})", "0}"),
                                                             line(id, R"({"data":null})", "1}"),
                                                             line(id, R"({"data":null})", "2,\"done\":true}")}));
    }
    {
        StreamFixture f;
        auto s = create_stream(f.io.get_executor(), queue_sink(f.q.first));
        const std::string id = s->id();
        std::vector<std::string> outcomes;
        asio::co_spawn(f.io, write_then_end(s, &outcomes), asio::detached);
        // The coroutine holds its own copy of the pointer, so dropping this one does not end the
        // stream early; it only keeps the test from holding the queue open.
        s.reset();
        EXPECT_EQ(f.drain_texts(), (std::vector<std::string>{line(id, R"({"data":1})", "0}"),
                                                             line(id, R"({"data":"two"})", "1}"),
                                                             line(id, R"({"data":null})", "2,\"done\":true}")}));
    }
}

TEST(Streams, CancelledStreamRefusesDataButEnds) {
    StreamFixture f;
    auto s = create_stream(f.io.get_executor(), queue_sink(f.q.first));
    s->cancel();
    auto r = s->send(bj::value(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), R"(RpcError(ErrorObject { code: -32000, message: "Stream cancelled", data: None }))");
    // Cancelling blocks data but not the ending: the closing message is still written, and it is
    // the only one in the queue, so the other side learns that the stream is over.
    EXPECT_TRUE(s->end());
    s.reset();
    auto msgs = f.drain();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_TRUE(msgs[0].at("meta").at("done").as_bool());
}

namespace {

// A client transport whose sent texts a test can read and whose replies it feeds.
struct LoopTransport : ClientTransport {
    AsyncQueue<std::string>::Sender out;
    AsyncQueue<std::string>::Receiver in;
    asio::awaitable<std::expected<void, corvo::base::IoError>> send(std::string text) override {
        out.try_send(std::move(text));
        co_return std::expected<void, corvo::base::IoError>{};
    }
    asio::awaitable<std::expected<std::string, corvo::base::IoError>> receive() override {
        auto m = co_await in.recv();
        // An empty recv means that the test has dropped the reply sender, which is reported as a
        // broken pipe. The text `closed` comes back in the error of the calls that were waiting.
        if (!m) co_return std::unexpected(corvo::base::IoError{corvo::base::IoErrorKind::broken_pipe, "closed"});
        co_return std::move(*m);
    }
};

// A client over a LoopTransport: what it sends arrives in `sent`, what `replies` gets it receives.
struct LoopClient {
    // The members depend on their order: the queues need io, and the client's initialiser uses
    // both queues.
    asio::io_context io;
    std::pair<AsyncQueue<std::string>::Sender, AsyncQueue<std::string>::Receiver> sent =
        AsyncQueue<std::string>::make(io.get_executor());
    std::pair<AsyncQueue<std::string>::Sender, AsyncQueue<std::string>::Receiver> replies =
        AsyncQueue<std::string>::make(io.get_executor());
    // The receiving end of `replies` moves into the transport, so replies.second is spent
    // afterwards. The sender stays with the test, and resetting it is how a test ends the
    // connection.
    std::shared_ptr<RpcClient> client = [this] {
        auto t = std::make_shared<LoopTransport>();
        t->out = sent.first;
        t->in = std::move(replies.second);
        return RpcClient::start(io.get_executor(), t);
    }();
};

}  // namespace

TEST(Client, CallsCarryOptionalParamsAndMetaAndMatchReplies) {
    LoopClient loop;
    auto& io = loop.io;
    auto& sent = loop.sent;
    auto& replies = loop.replies;
    auto& client = loop.client;
    std::vector<std::string> wire;
    std::vector<std::string> results;
    // Makes three calls one after the other: with neither params nor meta, with both, and with
    // meta only. The coroutine below plays the server. Both run on the thread that pumps io, so
    // the shared vectors need no lock.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto a = co_await client->method_call_with_meta("m", std::nullopt, std::nullopt);
        results.push_back(a ? to_text(*a) : a.error().debug());
        bj::array p{bj::object{{"k", 1}}};
        bj::value meta = bj::object{{"trace", "t"}};
        auto b = co_await client->method_call_with_meta("m", bj::value(p), meta);
        results.push_back(b ? to_text(*b) : b.error().debug());
        auto c = co_await client->method_call_with_meta("m", std::nullopt, meta);
        results.push_back(c ? to_text(*c) : c.error().debug());
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto m = co_await sent.second.recv();
            wire.push_back(*m);
            // Ids count up from 0 and each call waits for its reply, so message i carries id i and
            // the fixed id 1 in the error matches the second call. The `meta` in the good replies
            // has no effect on the result.
            std::string reply = i == 1 ? R"({"jsonrpc":"2.0","id":1,"error":{"code":-5,"message":"no"}})"
                                       : R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"r":1},"meta":{}})";
            replies.first.try_send(reply);
        }
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(300));
    ASSERT_EQ(wire.size(), 3u);
    // Absent params and meta are left out of the request, not written as null.
    EXPECT_EQ(wire[0], R"({"jsonrpc":"2.0","id":0,"method":"m"})");
    EXPECT_EQ(wire[1], R"({"jsonrpc":"2.0","id":1,"method":"m","params":[{"k":1}],"meta":{"trace":"t"}})");
    EXPECT_EQ(wire[2], R"({"jsonrpc":"2.0","id":2,"method":"m","meta":{"trace":"t"}})");
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0], R"({"r":1})");
    EXPECT_EQ(results[1], R"(Call(ErrorObject { code: -5, message: "no", data: None }))");
    EXPECT_EQ(results[2], R"({"r":1})");
}

TEST(Client, PendingCallsFailWhenTheTransportEnds) {
    LoopClient loop;
    auto& io = loop.io;
    auto& replies = loop.replies;
    auto& client = loop.client;
    std::string result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto a = co_await client->request("m", std::nullopt);
        result = a ? "ok" : a.error().debug();
    }, asio::detached);
    // Lets the request go out and start waiting, so that the connection ends under a call that is
    // already pending.
    io.run_for(std::chrono::milliseconds(20));
    replies.first.reset();
    io.run_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result, R"(RestartNeeded("closed"))");
    EXPECT_FALSE(client->connected());
}

// Messages the connection's reader hands over as values are taken as received ones are: replies
// end their calls, in any order, a reply to no waiting call is dropped, and a message that is no
// object ends the client and the calls still waiting.
TEST(Client, DeliveredValuesAnswerCallsAndANonObjectEndsTheClient) {
    LoopClient loop;
    auto& io = loop.io;
    auto& client = loop.client;
    // Sized up front because each coroutine writes to its own slot. An empty slot means that the
    // call is still waiting.
    std::vector<std::string> results(3);
    // The index is captured by value, since the coroutines first run when io is pumped, after this
    // loop is over. They start in spawn order, so call i gets id i.
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
            auto r = co_await client->request("m", std::nullopt);
            results[i] = r ? to_text(*r) : r.error().debug();
        }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    // The replies come as 1, 7, 0: the second call is answered first, 7 belongs to no call, and
    // call 2 is left waiting on purpose.
    client->deliver(bj::parse(R"({"jsonrpc":"2.0","id":1,"result":{"r":1}})"));
    client->deliver(bj::parse(R"({"jsonrpc":"2.0","id":7,"result":{"r":7}})"));
    client->deliver(bj::parse(R"({"jsonrpc":"2.0","id":0,"error":{"code":-5,"message":"no"}})"));
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(results[0], R"(Call(ErrorObject { code: -5, message: "no", data: None }))");
    EXPECT_EQ(results[1], R"({"r":1})");
    EXPECT_TRUE(results[2].empty());
    client->deliver(bj::value(bj::array{1}));
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(results[2], R"(RestartNeeded("not an object"))");
    EXPECT_FALSE(client->connected());
    // A call made after the end does not wait either; it fails with the reason that ended the
    // client.
    std::string later;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto r = co_await client->request("m", std::nullopt);
        later = r ? "ok" : r.error().debug();
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(later, R"(RestartNeeded("not an object"))");
}

// The read loops belong to the connections' task set: the shutdown's cancellation ends them, and
// the calls still waiting end with them instead of waiting for ever.
TEST(Client, PendingCallsFailWhenTheShutdownEndsTheReadLoop) {
    LoopClient loop;
    auto& io = loop.io;
    auto& client = loop.client;
    std::string result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto a = co_await client->request("m", std::nullopt);
        result = a ? "ok" : a.error().debug();
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(20));
    // Takes no client as argument: the read loop is reached through the task set that rpc_tasks()
    // returns.
    rpc_tasks().cancel_all();
    io.run_for(std::chrono::milliseconds(100));
    // Only the kind of error is checked, not the reason text inside it.
    EXPECT_TRUE(result.starts_with("RestartNeeded(")) << result;
    EXPECT_FALSE(client->connected());
}

TEST(Server, DispatchesCallsAndAnswersErrors) {
    asio::io_context io;
    auto methods = std::make_shared<Methods>();
    ASSERT_TRUE(methods->register_async("echo", [](bj::value p, Extensions) -> asio::awaitable<MethodResult> { co_return p; }));
    // A name can be registered once; the second attempt is refused.
    EXPECT_FALSE(methods->register_async("echo", [](bj::value p, Extensions) -> asio::awaitable<MethodResult> { co_return p; }));
    auto out = AsyncQueue<std::string>::make(io.get_executor(), 100);
    const char* inputs[] = {
        R"({"jsonrpc":"2.0","id":"a","method":"echo","params":[1]})",
        R"({"jsonrpc":"2.0","id":2,"method":"nope"})",
        R"({"jsonrpc":"2.0","method":"echo","params":[1]})",  // a notification: no reply
        R"({"jsonrpc":"2.0","id":3})",
    };
    // Each message is handled by a coroutine of its own, so the order of the replies is not
    // something to rely on. They are sorted before the comparison.
    for (const char* in : inputs)
        asio::co_spawn(io, process_message(in, methods, Extensions{}, queue_output(out.first), 1000), asio::detached);
    std::vector<std::string> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        // Three replies are expected for four inputs, as the one without an id is a notification.
        for (int i = 0; i < 3; ++i) got.push_back(*co_await out.second.recv());
    }, asio::detached);
    io.run_for(std::chrono::milliseconds(100));
    // Sorting is by bytes, and a quote comes before the digits, so the string id `"a"` lands ahead
    // of 2 and 3.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], R"({"jsonrpc":"2.0","id":"a","result":[1]})");
    EXPECT_EQ(got[1], R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})");
    // The message has an id but no method, so it is refused as invalid, yet the id is still echoed
    // for the caller to match.
    EXPECT_EQ(got[2], R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid request"}})");
}

// ---- the way out ----

namespace {

// Sends `sender:i` texts and awaits each before the next, which is what makes the order within one
// sender checkable. The counter is atomic because several of these run on different threads.
asio::awaitable<void> send_numbered(std::shared_ptr<WriteThrough> out, int sender, int count, std::atomic<int>* refused) {
    for (int i = 0; i < count; ++i) {
        std::string text = std::to_string(sender) + ":" + std::to_string(i);
        bool sent = co_await out->send(std::move(text));
        if (!sent) refused->fetch_add(1);
    }
}

// Records the outcome of each send. after_first may be null; otherwise it is fulfilled once the
// first outcome is stored. The size check keeps it to a single set_value, as a second would throw,
// and needs outcomes to start empty.
asio::awaitable<void> send_each(std::shared_ptr<WriteThrough> out, std::vector<std::string> texts,
                                std::vector<bool>* outcomes, std::promise<void>* after_first) {
    for (auto& t : texts) {
        bool sent = co_await out->send(std::move(t));
        outcomes->push_back(sent);
        if (after_first && outcomes->size() == 1) after_first->set_value();
    }
}

}  // namespace

TEST(WriteThrough, SendersOnManyThreadsAreWrittenOneAtATimeInTheirOrder) {
    constexpr int senders = 4, each = 500;
    asio::thread_pool pool(4);
    std::mutex m;
    std::vector<std::string> written;
    std::atomic<int> inside{0}, closed{0}, refused{0};
    std::atomic<bool> overlapped{false};
    WriteThrough::Write write = [&](std::string_view text) {
        // fetch_add returns the count before the call, so anything but 0 means that another write
        // is under way. The check comes before the mutex is taken, which would otherwise hide the
        // overlap; the mutex only keeps the vector intact should there be one.
        if (inside.fetch_add(1) != 0) overlapped = true;
        std::size_t n;
        {
            std::lock_guard lock(m);
            written.emplace_back(text);
            n = written.size();
        }
        if (n % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));  // others queue meanwhile
        inside.fetch_sub(1);
        return true;
    };
    // Room for two waiting texts: most senders meet a full queue and wait.
    auto out = std::make_shared<WriteThrough>(pool.get_executor(), 2, std::move(write), [&] { closed.fetch_add(1); });
    std::vector<std::future<void>> done;
    // A strand for each sender keeps its coroutine on one thread at a time, while the four senders
    // still run in parallel.
    for (int s = 0; s < senders; ++s)
        done.push_back(asio::co_spawn(asio::make_strand(pool), send_numbered(out, s, each, &refused), asio::use_future));
    for (auto& f : done) f.get();
    // Senders that finish do not close the way out; that takes a close, a failed write or the loss
    // of the last owner.
    EXPECT_EQ(closed.load(), 0);
    out.reset();
    EXPECT_EQ(closed.load(), 1);  // the last owner gone
    pool.join();

    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(refused.load(), 0);
    // 4 senders with 500 texts each give 2000.
    ASSERT_EQ(written.size(), std::size_t(senders * each));
    // next[s] is the number expected from sender s. A text `2:17` must arrive when next[2] is 17.
    // Texts of different senders may interleave freely.
    std::vector<int> next(senders, 0);
    for (const auto& t : written) {
        int s = std::stoi(t.substr(0, t.find(':'))), i = std::stoi(t.substr(t.find(':') + 1));
        ASSERT_EQ(i, next[s]) << "sender " << s << " out of order";
        ++next[s];
    }
}

TEST(WriteThrough, AFailedWriteClosesTheWayOut) {
    asio::io_context io;
    std::vector<std::string> written;
    int closed = 0;
    WriteThrough::Write write = [&](std::string_view text) {
        written.emplace_back(text);
        // Returning false stands for a connection that can no longer be written to.
        return text != "broken";
    };
    auto out = std::make_shared<WriteThrough>(io.get_executor(), 4, std::move(write), [&] { ++closed; });
    std::vector<bool> outcomes;
    asio::co_spawn(io, send_each(out, {"a", "broken", "after"}, &outcomes, nullptr), asio::detached);
    io.run();
    // The send of `broken` still reports true: the outcome tells that the text was taken, not that
    // its write succeeded. Only the next send learns that the way out is closed.
    EXPECT_EQ(outcomes, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(written, (std::vector<std::string>{"a", "broken"}));
    EXPECT_EQ(closed, 1);
    out.reset();
    // The closing callback has already run for the failed write and is not run again when the last
    // owner goes.
    EXPECT_EQ(closed, 1);
}

TEST(WriteThrough, ClosingDropsWaitingTextsAndFailsASenderWaitingForRoom) {
    // Two threads are needed: one is blocked inside the first write while the other runs the
    // second sender.
    asio::thread_pool pool(2);
    std::vector<std::string> written;  // written one at a time
    // `entered` tells the test that the first write has begun, and `release` lets that write
    // finish.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    WriteThrough::Write write = [&](std::string_view text) {
        written.emplace_back(text);
        if (text == "first") {
            entered.set_value();
            released.wait();
        }
        return true;
    };
    int closed = 0;
    // With room for one waiting text, `queued` takes the only place and `no room` has to wait.
    auto out = std::make_shared<WriteThrough>(pool.get_executor(), 1, std::move(write), [&] { ++closed; });
    std::vector<bool> first, waiting;
    auto writer = asio::co_spawn(asio::make_strand(pool), send_each(out, {"first"}, &first, nullptr), asio::use_future);
    entered.get_future().wait();  // the first sender is writing
    std::promise<void> queued;
    auto other = asio::co_spawn(asio::make_strand(pool), send_each(out, {"queued", "no room"}, &waiting, &queued),
                                asio::use_future);
    queued.get_future().wait();
    // `no room` may already be waiting or may not have been sent yet at this moment; it is refused
    // in both cases, so the result does not depend on timing.
    out->close();
    // Has to follow close, or the writer could go on to `queued`, and has to precede writer.get(),
    // which would otherwise wait for ever.
    release.set_value();
    writer.get();
    other.get();
    EXPECT_EQ(first, std::vector<bool>{true});
    // `queued` was accepted and so reports true, although closing dropped it and it is missing
    // from `written`.
    EXPECT_EQ(waiting, (std::vector<bool>{true, false}));
    EXPECT_EQ(written, std::vector<std::string>{"first"});
    EXPECT_EQ(closed, 1);
    out.reset();
    pool.join();
}

TEST(WriteThrough, AWriteNowTakesTheTurnOnlyWhenTheWayOutIsFree) {
    asio::io_context io;
    std::vector<std::string> written;
    // Declared before the write callback, which uses it, and filled in afterwards. The callback
    // refers to this variable instead of holding a copy, so the object does not keep itself alive.
    std::shared_ptr<WriteThrough> out;
    std::vector<bool> inside;  // write_now tried while a write is under way
    int made = 0;
    // Counts how often a text is really built: write_now calls this only once it has the turn.
    const auto make = [&] {
        ++made;
        return std::string("now");
    };
    WriteThrough::Write write = [&](std::string_view text) {
        written.emplace_back(text);
        // The write under way holds the turn, so this nested attempt returns false at once instead
        // of waiting for itself.
        if (text == "first") inside.push_back(out->write_now(make));
        return true;
    };
    out = std::make_shared<WriteThrough>(io.get_executor(), 4, std::move(write));
    bool sent = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { sent = co_await out->send("first"); }, asio::detached);
    io.run();
    EXPECT_TRUE(sent);
    EXPECT_EQ(inside, std::vector<bool>{false});
    EXPECT_EQ(made, 0);
    EXPECT_TRUE(out->write_now(make));  // free: written on this thread before it returns
    EXPECT_EQ(written, (std::vector<std::string>{"first", "now"}));
    out->close();
    // Closed counts as not free: the attempt is refused and, as the count of 1 shows, no text is
    // built.
    EXPECT_FALSE(out->write_now(make));
    EXPECT_EQ(made, 1);
}

TEST(Server, AResultHandedOverWhileTheMethodRunsIsTheOneReplyWrittenAtOnce) {
    asio::io_context io;
    std::vector<std::string> written;
    WriteThrough::Write write = [&](std::string_view text) {
        written.emplace_back(text);
        return true;
    };
    auto out = std::make_shared<WriteThrough>(io.get_executor(), 4, std::move(write));
    auto methods = std::make_shared<Methods>();
    std::vector<std::size_t> seen;  // replies written when each hand-over returned
    std::vector<bool> taken;
    std::function<bool(std::string&)> kept;  // the hand-over, tried again once the method has returned
    ASSERT_TRUE(methods->register_async("early", [&](bj::value, Extensions ext) -> asio::awaitable<MethodResult> {
        // Copied out so that the test can call it after the method has returned.
        kept = ext.answer_now;
        std::string text = R"({"v":1})";
        // On success the text becomes the result of a reply that is written before the call
        // returns, which is why `seen` holds 1. On refusal the text is left as it was, so the
        // caller can still use it.
        taken.push_back(ext.answer_now && ext.answer_now(text));
        seen.push_back(written.size());
        std::string again = R"({"v":2})";
        taken.push_back(ext.answer_now(again));  // answered already: left to the caller
        EXPECT_EQ(again, R"({"v":2})");
        asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await later.async_wait(asio::use_awaitable);
        // This result comes after the reply has gone out, so `{}` is never written and the request
        // keeps to one reply.
        co_return ResultText{"{}"};
    }));
    asio::co_spawn(io, process_message(R"({"jsonrpc":"2.0","id":7,"method":"early"})", methods, Extensions{}, out, 1000),
                   asio::detached);
    io.run();
    EXPECT_EQ(taken, (std::vector<bool>{true, false}));
    EXPECT_EQ(seen, std::vector<std::size_t>{1});
    EXPECT_EQ(written, std::vector<std::string>{R"({"jsonrpc":"2.0","id":7,"result":{"v":1}})"});
    std::string late = R"({"v":4})";
    EXPECT_FALSE(kept(late));
    EXPECT_EQ(written.size(), 1u);

    // A method that gave up before its handler answered: the late hand-over writes nothing.
    ASSERT_TRUE(methods->register_async("gave_up", [&](bj::value, Extensions ext) -> asio::awaitable<MethodResult> {
        kept = ext.answer_now;
        co_return std::unexpected(ErrorObject{-32000, "wait response error", std::nullopt});
    }));
    asio::co_spawn(io, process_message(R"({"jsonrpc":"2.0","id":9,"method":"gave_up"})", methods, Extensions{}, out, 1000),
                   asio::detached);
    // The earlier run ended for lack of work and left the context stopped. The coroutine spawned
    // just above waits until this restart and the run after it.
    io.restart();
    io.run();
    std::string after = R"({"v":5})";
    EXPECT_FALSE(kept(after));
    // The reply of `early` and this error make two; neither late hand-over added one.
    EXPECT_EQ(written.size(), 2u);
    EXPECT_EQ(written.back(), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"wait response error"}})");

    // A way out that cannot write at once (a queue) leaves the text to the method's own result.
    auto queue = AsyncQueue<std::string>::make(io.get_executor(), 4);
    ASSERT_TRUE(methods->register_async("late", [&](bj::value, Extensions ext) -> asio::awaitable<MethodResult> {
        std::string text = R"({"v":3})";
        taken.push_back(ext.answer_now(text));
        // The refused text is still whole, so it can be moved into the method's own result, which
        // then goes out through the queue.
        co_return ResultText{std::move(text)};
    }));
    std::vector<std::string> queued;
    asio::co_spawn(io, process_message(R"({"jsonrpc":"2.0","id":8,"method":"late"})", methods, Extensions{},
                                       queue_output(queue.first), 1000),
                   asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { queued.push_back(*co_await queue.second.recv()); },
                   asio::detached);
    io.restart();
    io.run_for(std::chrono::milliseconds(100));
    // The list carries on from the first method: true and false from `early`, then false from
    // `late`. The calls through `kept` are not recorded in it.
    EXPECT_EQ(taken, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(queued, std::vector<std::string>{R"({"jsonrpc":"2.0","id":8,"result":{"v":3}})"});
}
