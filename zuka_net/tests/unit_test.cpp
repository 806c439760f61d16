// The library's internals that the end-to-end tests cannot reach precisely: parsing, texts,
// classification, buckets, rules, bodies and channels.
#include "core/body.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/span.hpp"
#include "core/proxy.hpp"
#include "fetch/layers.hpp"
#include "pylox/body.hpp"
#include "pylox/error.hpp"
#include "sync/chan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>

#include <gtest/gtest.h>

#include <array>

namespace zuka_net {
namespace {

template <class T>
T run_coro(boost::asio::awaitable<T> a) {
    boost::asio::io_context ioc;
    auto f = boost::asio::co_spawn(ioc, std::move(a), boost::asio::use_future);
    ioc.run();
    return f.get();
}

TEST(ZukaNetProxy, JsonForms) {
    struct Case {
        std::string json;
        std::string readable;  // empty: must not parse
    };
    const std::vector<Case> cases = {
        {"\"System\"", "System"},
        {"{\"System\":null}", "System"},
        {"\"None\"", "None"},
        {"{\"None\":null}", "None"},
        {"\"Fixed\"", ""},
        {"", ""},
        {"\"System\" x", ""},
        {"{\"Fixed\":{\"host\":\"h\",\"port\":81}}", "Fixed(ProxyScheme { host: \"h\", port: 81, username: \"\", bypass_list: \"\" })"},
        {"{\"Fixed\":{\"host\":\"h\",\"port\":65536}}", ""},
        {"{\"Fixed\":{\"host\":\"h\"}}", ""},
        {"{\"Fixed\":{\"host\":\"h\",\"port\":1,\"port\":2}}", ""},
        {"{\"Fixed\":{\"host\":\"h\",\"port\":1,\"other\":true,\"username\":\"u\",\"password\":\"secret\"}}",
         "Fixed(ProxyScheme { host: \"h\", port: 1, username: \"u\", bypass_list: \"\" })"},
        {"{\"Fixed\":[\"h\",8080,\"u\",\"p\",\"localhost\"]}",
         "Fixed(ProxyScheme { host: \"h\", port: 8080, username: \"u\", bypass_list: \"localhost\" })"},
        {"{\"Fixed\":[\"h\"]}", ""},
    };
    for (const auto& c : cases) {
        auto m = parse_proxy_json(c.json);
        if (c.readable.empty()) {
            EXPECT_FALSE(m.has_value()) << c.json;
        } else {
            ASSERT_TRUE(m.has_value()) << c.json << ": " << m.error();
            EXPECT_EQ(readable(*m), c.readable) << c.json;
        }
    }
    EXPECT_FALSE(parse_proxy_header("\"Syst\xc3\xa9m\"").has_value());
}

TEST(ZukaNetProxy, EngineText) {
    ProxyScheme s{"h", 81, "u", "p", ""};
    EXPECT_EQ(s.to_pylox_cstr().value(), "http=h:81;https=h:81");
    s.bypass_list = "localhost;*.local";
    EXPECT_EQ(s.to_pylox_cstr().value(), "http=h:81;https=h:81~BYPASS~localhost;*.local");
    s.host = std::string("a\0b", 3);
    EXPECT_EQ(s.to_pylox_cstr().error(), "nul byte found in provided data at position: 6");
}

TEST(ZukaNetErrors, TextsAndCompletionCodes) {
    using pylox::Error;
    EXPECT_EQ(Error(pylox::Failed{11, -105, "gone"}).display(), "Cronet Error: code=11 / internal_code=-105");
    EXPECT_EQ(Error(pylox::Code{-3}).display(), "Cronet Result Code: -3");
    EXPECT_EQ(Error(pylox::Msg{"request canceled"}).display(), "Custom Error: request canceled");
    EXPECT_EQ(pylox::channel_closed().display(), "channel closed");
    EXPECT_EQ(Error(pylox::Failed{11, -105, "gone"}).debug(), "Failed { code: 11, internal_code: -105, msg: Some(\"gone\") }");

    struct Case {
        zuka_net::Error e;
        std::int32_t code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {zuka_net::Error::make<NotReady>(), 1000, "net2 not ready init"},
        {zuka_net::Error::make<Elapsed>(), 1003, "request timed out"},
        {zuka_net::Error::make<NetworkLimited>("x"), 1004, "network is limited: x"},
        {zuka_net::Error::make<RateLimitError>(), 1005, "rate limit exceeded"},
        {zuka_net::Error::make<TooManyRedirect>(), 1006, "Too many redirect"},
        {zuka_net::Error::make<PanicError>("boom"), 3001, "panic happened: boom"},
        {pylox::boxed(Error(pylox::Failed{11, -105, std::nullopt})), -105, "Cronet Error: code=11 / internal_code=-105"},
        {pylox::boxed(Error(pylox::Failed{0, 7, "m"})), 1, "Cronet Error: code=0 / internal_code=7"},
        {pylox::boxed(Error(pylox::Code{-3})), 1001, "Cronet Result Code: -3"},
        {pylox::boxed(pylox::channel_closed()), 1002, "channel closed"},
        {zuka_net::Error::make<IoError>("io"), 2000, "io"},
        {zuka_net::Error::make<Utf8Error>("bad"), 2001, "bad"},
        // Only the outermost error counts.
        {zuka_net::Error::make<WrappedError>(zuka_net::Error::make<NotReady>()), 3000, "net2 not ready init"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify(c.e).code, c.code) << c.text;
        EXPECT_EQ(c.e.display(), c.text);
    }
    EXPECT_EQ(zuka_net::Error::make<NotReady>().debug(), "Error(NotReady)");
}

TEST(ZukaNetLog, MessageFromFields) {
    EXPECT_EQ(log::render_message("", {{"a", "1"}, {"b", "\"x\""}}), "a=1 b=\"x\"");
    EXPECT_EQ(log::render_message("inner event log info", {{"log_type", quoted("t")}, {"event_log_content", quoted("c")}}),
              "inner event log info log_type=\"t\" event_log_content=\"c\"");
    EXPECT_EQ(log::render_message("first", {{"message", "second"}, {"k", "v"}}), "second k=v");
}

Request request_to(const std::string& url, const std::string& method = "GET") {
    Request r;
    r.method = method;
    r.uri = *boost::urls::parse_uri(url);
    return r;
}

TEST(ZukaNetRateLimit, TokenBucketsRefillByRate) {
    using namespace std::chrono;
    std::map<std::string, fetch::TokenBucket> buckets;
    std::mutex m;
    const auto t0 = steady_clock::now();
    auto fixed = [](std::uint64_t cap) {
        Request r = request_to("http://a.test/x");
        r.extensions.insert(fetch::RateLimitRule{fetch::RateLimitRule::Fixed{"k" + std::to_string(cap)}, 60, cap});
        return r;
    };
    auto take = [&](Request r, steady_clock::time_point at) { return fetch::rate_limit_take(r, buckets, m, at); };
    EXPECT_TRUE(take(fixed(3), t0));
    EXPECT_TRUE(take(fixed(3), t0));
    EXPECT_TRUE(take(fixed(3), t0));
    EXPECT_FALSE(take(fixed(3), t0));
    EXPECT_TRUE(take(fixed(3), t0 + seconds(20)));  // 0.05 tokens a second
    EXPECT_FALSE(take(fixed(3), t0 + seconds(20)));
    EXPECT_TRUE(take(fixed(3), t0 + seconds(90)));  // a whole window: full again
    EXPECT_FALSE(take(fixed(0), t0));

    // One bucket per host, whatever the port or path.
    Request a = request_to("http://h.test:1/a"), b = request_to("http://h.test:2/b");
    for (Request* r : {&a, &b}) r->extensions.insert(fetch::RateLimitRule{fetch::RateLimitRule::Domain{}, 60, 1});
    EXPECT_TRUE(take(std::move(a), t0));
    EXPECT_FALSE(take(std::move(b), t0));
    // A header rule without the header does not limit.
    Request h = request_to("http://h.test/");
    h.extensions.insert(fetch::RateLimitRule{fetch::RateLimitRule::Header{"x-user"}, 60, 0});
    EXPECT_TRUE(take(std::move(h), t0));
}

TEST(ZukaNetCloudConfig, RulesApplyInOrderWhenAllFiltersHold) {
    using namespace fetch::cloud;
    std::vector<Rule> rules = {
        {{Methods{{"get"}}}, {SetHeader{"x-a", "lower"}}},
        {{Methods{{"GET"}}, UrlPrefix{{"http://h.test/"}}}, {SetHeader{"x-a", "1"}, SetTimeouts{0, 0, 0, 5000}}},
        {{}, {SetHeader{"x-never", "1"}}},
        {{HeaderEquals{{{"x-a", "1"}}}}, {SetHeader{"x-a", "2"}, ReplaceHost{"other.test"}, Retry{4}}},
    };
    Request r = request_to("http://h.test/h.test/p");
    configure_request(r, rules);
    EXPECT_EQ(*r.headers.get("x-a"), "2");
    EXPECT_FALSE(r.headers.contains("x-never"));
    EXPECT_EQ(std::string(r.uri.buffer()), "http://other.test/h.test/p");
    const auto* t = r.extensions.get<fetch::EngineTimeouts>();
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->connect.has_value());
    EXPECT_EQ(t->request, 5000);
    EXPECT_EQ(r.extensions.get<fetch::RetryCount>()->count, 4u);
    EXPECT_TRUE(r.extensions.contains<fetch::Idempotent>());
}

// Small values live inside their slot and larger ones are boxed: both copy, move, give way to a
// new value and come out again on their own.
struct Large {
    std::array<char, 100> pad{};
    std::string text;
};

TEST(ZukaNetExtensions, InlineAndBoxedValuesCopyAndMoveOnTheirOwn) {
    Extensions e;
    e.insert(fetch::RequestId{"first-id-longer-than-sso"});
    e.insert(Large{{}, "boxed"});
    e.insert(fetch::TotalDeadline{std::chrono::steady_clock::time_point{}});
    ASSERT_EQ(e.size(), 3u);

    Extensions copy = e;
    copy.insert(fetch::RequestId{"second"});  // replaces in the copy only
    copy.insert(Large{{}, "changed"});
    EXPECT_EQ(e.get<fetch::RequestId>()->value, "first-id-longer-than-sso");
    EXPECT_EQ(e.get<Large>()->text, "boxed");
    EXPECT_EQ(copy.get<fetch::RequestId>()->value, "second");
    EXPECT_EQ(copy.get<Large>()->text, "changed");
    EXPECT_EQ(copy.size(), 3u);

    Extensions moved = std::move(copy);
    auto large = moved.remove<Large>();
    ASSERT_TRUE(large.has_value());
    EXPECT_EQ(large->text, "changed");
    EXPECT_FALSE(moved.contains<Large>());
    EXPECT_FALSE(moved.remove<Large>().has_value());
    EXPECT_EQ(moved.get<fetch::RequestId>()->value, "second");

    // On a clash the other map's value wins; the rest stays.
    e.extend(moved);
    EXPECT_EQ(e.get<fetch::RequestId>()->value, "second");
    EXPECT_EQ(e.get<Large>()->text, "boxed");
    EXPECT_EQ(e.size(), 3u);
    EXPECT_EQ(e.get<fetch::Idempotent>(), nullptr);
}

TEST(ZukaNetRequestId, TenLettersOrDigits) {
    for (int i = 0; i < 100; ++i) {
        const auto id = fetch::generate_request_id();
        ASSERT_EQ(id.size(), 10u);
        for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    }
}

class Chunks final : public ChunkStream {
public:
    explicit Chunks(std::vector<std::string> c, bool fail_at_end = false) : c_(std::move(c)), fail_(fail_at_end) {}
    boost::asio::awaitable<Frame> next() override {
        if (i_ < c_.size()) co_return Frame::chunk(c_[i_++]);
        if (fail_) throw std::runtime_error("boom");
        co_return Frame::end();
    }

private:
    std::vector<std::string> c_;
    std::size_t i_ = 0;
    bool fail_;
};

boost::asio::awaitable<std::vector<std::string>> drain(Body b) {
    std::vector<std::string> out;
    for (;;) {
        Frame f = co_await b.next();
        if (f.kind == Frame::Kind::end) {
            out.push_back("<end>");
            co_return out;
        }
        if (f.kind == Frame::Kind::error) {
            out.push_back("<error:" + f.error->display() + ">");
            Frame after = co_await b.next();
            out.push_back(after.kind == Frame::Kind::end ? "<end>" : "<more>");
            co_return out;
        }
        out.push_back(f.data);
        out.push_back(std::to_string(b.size_hint().lower));
    }
}

TEST(ZukaNetBody, FramesAndRemainingLength) {
    EXPECT_EQ(run_coro(drain(Body::full(""))), (std::vector<std::string>{"", "0", "<end>"}));
    EXPECT_EQ(run_coro(drain(Body::empty())), (std::vector<std::string>{"<end>"}));
    EXPECT_EQ(run_coro(drain(Body::wrap_stream(std::make_unique<Chunks>(std::vector<std::string>{"123456", "1234567"}), 10))),
              (std::vector<std::string>{"123456", "4", "1234567", "0", "<end>"}));
    // A fault inside the stream becomes one error, then the body ends.
    EXPECT_EQ(run_coro(drain(Body::wrap_stream(std::make_unique<Chunks>(std::vector<std::string>{"a"}, true), std::nullopt))),
              (std::vector<std::string>{"a", "0", "<error:panic happened: boom>", "<end>"}));
}

// A stream that can tell at once: its next chunk, or a fault.
class Ready final : public ChunkStream {
public:
    explicit Ready(bool fault) : fault_(fault) {}
    boost::asio::awaitable<Frame> next() override { co_return Frame::end(); }
    bool try_next(Frame& out) override {
        if (fault_) throw std::runtime_error("torn");
        out = Frame::chunk("now");
        return true;
    }

private:
    bool fault_;
};

std::string frame_text(const Frame& f) {
    switch (f.kind) {
    case Frame::Kind::data: return f.data;
    case Frame::Kind::error: return "<error:" + f.error->display() + ">";
    case Frame::Kind::timeout: return "<timeout>";
    case Frame::Kind::end: break;
    }
    return "<end>";
}

// What try_next gives without waiting, and that it leaves what must be waited for to next().
TEST(ZukaNetBody, TryNextTakesOnlyWhatIsThere) {
    auto take = [](Body& b) {
        Frame f;
        return b.try_next(f) ? frame_text(f) : std::string("<wait>");
    };
    Body full = Body::full("x");
    EXPECT_EQ(take(full), "x");
    EXPECT_EQ(take(full), "<end>");

    // An engine body: nothing queued waits; a queued chunk or error comes at once, with the
    // remaining length counted down; the last sender gone is the end.
    auto [tx, engine_body] = pylox::Body::channel(5);
    Body b = Body::engine(std::move(engine_body));
    EXPECT_EQ(take(b), "<wait>");
    pylox::BodyItem chunk(std::string("abc"));
    ASSERT_EQ(tx.try_send(chunk), sync::TrySend::ok);
    EXPECT_EQ(take(b), "abc");
    EXPECT_EQ(b.size_hint().lower, 2u);
    EXPECT_EQ(take(b), "<wait>");
    pylox::BodyItem failed(pylox::Error(pylox::Msg{"cut"}));
    ASSERT_EQ(tx.try_send(failed), sync::TrySend::ok);
    EXPECT_NE(take(b).find("<error:"), std::string::npos);
    tx.reset();
    EXPECT_EQ(take(b), "<end>");

    // A stream that cannot tell always waits; one that can counts its length down; a fault
    // becomes one panic error, then the body ends.
    Body waiting = Body::wrap_stream(std::make_unique<Chunks>(std::vector<std::string>{"a"}), 1);
    EXPECT_EQ(take(waiting), "<wait>");
    EXPECT_EQ(run_coro(drain(std::move(waiting))), (std::vector<std::string>{"a", "0", "<end>"}));
    Body ready = Body::wrap_stream(std::make_unique<Ready>(false), 10);
    EXPECT_EQ(take(ready), "now");
    EXPECT_EQ(ready.size_hint().lower, 7u);
    Body torn = Body::wrap_stream(std::make_unique<Ready>(true), std::nullopt);
    EXPECT_EQ(take(torn), "<error:panic happened: torn>");
    EXPECT_EQ(take(torn), "<end>");
}

boost::asio::awaitable<std::vector<std::string>> channel_story() {
    std::vector<std::string> out;
    auto [tx, rx] = sync::Chan<std::string>::make(2);
    std::string a = "a", b = "b", c = "c";
    out.push_back(tx.try_send(a) == sync::TrySend::ok ? "ok" : "no");
    out.push_back(tx.try_send(b) == sync::TrySend::ok ? "ok" : "no");
    out.push_back(tx.try_send(c) == sync::TrySend::full ? "full" : "no");
    tx.reset();  // the last sender: the receiver sees both items, then the end
    for (int i = 0; i < 3; ++i) {
        auto item = co_await rx.recv();
        out.push_back(item ? *item : "<end>");
    }
    auto [tx2, rx2] = sync::Chan<std::string>::make(1);
    rx2.close();
    out.push_back(tx2.try_send(c) == sync::TrySend::closed ? "closed" : "no");
    co_return out;
}

TEST(ZukaNetChan, CapacityEndAndClosedReceiver) {
    EXPECT_EQ(run_coro(channel_story()), (std::vector<std::string>{"ok", "ok", "full", "a", "b", "<end>", "closed"}));
}


// An engine body's frames, each data frame followed by the size hint after it ("?" when inexact).
boost::asio::awaitable<std::vector<std::string>> drain_engine(pylox::Body b) {
    std::vector<std::string> out;
    auto hint = [&] {
        auto exact = b.size_hint().exact_value();
        return exact ? std::to_string(*exact) : std::string("?");
    };
    out.push_back(hint());
    for (;;) {
        pylox::Frame f = co_await b.next();
        if (f.kind == pylox::Frame::Kind::data) {
            out.push_back(f.data);
            out.push_back(hint());
            continue;
        }
        if (f.kind == pylox::Frame::Kind::error) {
            out.push_back("<error:" + f.error->display() + "|" + f.error->debug() + ">");
            continue;  // the stream decides what follows
        }
        out.push_back("<end>");
        pylox::Frame again = co_await b.next();
        out.push_back(again.kind == pylox::Frame::Kind::end ? "<end>" : "<more>");
        co_return out;
    }
}

class Items final : public pylox::BodyStream {
public:
    Items(std::vector<Item> items, bool* dropped) : items_(std::move(items)), dropped_(dropped) {}
    ~Items() override {
        if (dropped_) *dropped_ = true;
    }
    boost::asio::awaitable<std::optional<Item>> next() override {
        if (i_ < items_.size()) co_return items_[i_++];
        co_return std::nullopt;
    }

private:
    std::vector<Item> items_;
    std::size_t i_ = 0;
    bool* dropped_;
};

TEST(ZukaNetEngineBody, FullChannelAndStreamForms) {
    using V = std::vector<std::string>;
    EXPECT_EQ(run_coro(drain_engine(pylox::Body::full(std::string("abc")))), (V{"3", "abc", "0", "<end>", "<end>"}));
    EXPECT_EQ(run_coro(drain_engine(pylox::Body::full(std::nullopt))), (V{"0", "<end>", "<end>"}));

    // A channel declared as 10 bytes that receives 6 and 6: the remaining length never goes below 0.
    auto channel = []() -> boost::asio::awaitable<V> {
        auto [tx, body] = pylox::Body::channel(10);
        pylox::BodyItem a(std::string(6, 'a'));
        EXPECT_EQ(tx.try_send(a), sync::TrySend::ok);
        auto ex = co_await boost::asio::this_coro::executor;
        // The channel holds one item: the second chunk waits for the reader.
        auto feed = [](pylox::Sender tx) -> boost::asio::awaitable<void> {
            auto back = co_await tx.send_data(std::string(6, 'b'));
            EXPECT_FALSE(back.has_value());
        };
        boost::asio::co_spawn(ex, feed(tx), boost::asio::detached);
        tx.reset();
        co_return co_await drain_engine(std::move(body));
    };
    EXPECT_EQ(run_coro(channel()), (V{"10", "aaaaaa", "4", "bbbbbb", "0", "<end>", "<end>"}));

    // A stream declared as 10 bytes that yields 6, an error and 7: the error comes as an Any
    // error holding the stream's own error object.
    bool dropped = false;
    std::vector<pylox::BodyStream::Item> items{std::string(6, 'x'),
                                               std::make_shared<const MessageError>("stream broke"), std::string(7, 'y')};
    EXPECT_EQ(run_coro(drain_engine(pylox::Body::stream(std::make_unique<Items>(items, &dropped), 10))),
              (V{"10", "xxxxxx", "4", "<error:stream broke|Any(\"stream broke\")>", "yyyyyyy", "0", "<end>",
                 "<end>"}));
    EXPECT_TRUE(dropped);  // the stream goes with its body
    // Without a declared length the hint is open until the end.
    EXPECT_EQ(run_coro(drain_engine(pylox::Body::stream(std::make_unique<Items>(std::vector<pylox::BodyStream::Item>{std::string("z")}, nullptr),
                                                        std::nullopt))),
              (V{"?", "z", "?", "<end>", "<end>"}));
}

// A stream that yields nothing until told.
class Silent final : public pylox::BodyStream {
public:
    boost::asio::awaitable<std::optional<Item>> next() override {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return std::nullopt;
    }
};

TEST(ZukaNetEngineBody, StreamWaitEndsAtTheDeadline) {
    auto wait = []() -> boost::asio::awaitable<int> {
        auto body = pylox::Body::stream(std::make_unique<Silent>(), 5);
        pylox::Frame f = co_await body.next(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        EXPECT_EQ(body.size_hint().exact_value(), std::optional<std::uint64_t>(5));
        co_return static_cast<int>(f.kind);
    };
    EXPECT_EQ(run_coro(wait()), static_cast<int>(pylox::Frame::Kind::timeout));
}

// send_error on a full channel: the error follows the queued chunk; on a dropped body it is
// discarded.
TEST(ZukaNetEngineBody, SendErrorWaitsForRoomOrIsDiscarded) {
    auto story = []() -> boost::asio::awaitable<std::vector<std::string>> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto [tx, body] = pylox::Body::channel(std::nullopt);
        pylox::BodyItem chunk(std::string("queued"));
        EXPECT_EQ(tx.try_send(chunk), sync::TrySend::ok);
        tx.send_error(pylox::Error(pylox::Msg{"late"}), ex);
        tx.reset();
        auto out = co_await drain_engine(std::move(body));
        auto [tx2, body2] = pylox::Body::channel(std::nullopt);
        { auto gone = std::move(body2); }
        tx2.send_error(pylox::Error(pylox::Msg{"nobody"}), ex);
        co_return out;
    };
    EXPECT_EQ(run_coro(story()),
              (std::vector<std::string>{"?", "queued", "?", "<error:Custom Error: late|Msg(\"late\")>", "<end>", "<end>"}));
}

// A backend whose attempts wait until the test answers them, each by its isolation key.
struct ScriptedAttempts {
    using Gate = sync::Chan<Result<Response>>;
    std::map<std::string, Gate::Receiver> gates;
    std::vector<std::string> started;  // keys in start order
    std::vector<std::chrono::steady_clock::time_point> started_at;
    std::vector<bool> stream_body;
    std::size_t expected = 0;
    sync::Notify all_started;
};

boost::asio::awaitable<Result<Response>> scripted_backend(std::shared_ptr<ScriptedAttempts> s, Request req) {
    const auto* key = req.extensions.get<fetch::IsolationKey>();
    const std::string k = key ? key->key : std::string("<none>");
    s->started.push_back(k);
    s->started_at.push_back(std::chrono::steady_clock::now());
    s->stream_body.push_back(req.body.is_stream());
    if (s->started.size() == s->expected) s->all_started.notify_one();
    auto it = s->gates.find(k);
    if (it == s->gates.end()) co_return Response{};
    auto r = co_await it->second.recv();
    if (!r) co_return std::unexpected(Error::make<MessageError>("gate closed"));
    co_return std::move(*r);
}

Result<Response> scripted(const std::string& outcome) {
    if (outcome.starts_with("err:")) return std::unexpected(Error::make<MessageError>(outcome.substr(4)));
    Response r;
    r.head.headers.set("x-which", outcome.substr(3));
    return r;
}

std::string describe(const Result<Response>& r) {
    if (!r) return "err:" + r.error().display();
    const std::string* which = r->head.headers.get("x-which");
    return "ok:" + (which ? *which : std::string("?"));
}

// Answers every attempt that has an outcome at the same moment, the last in the list first.
boost::asio::awaitable<void> answer_together(std::shared_ptr<ScriptedAttempts> s,
                                             std::vector<ScriptedAttempts::Gate::Sender> gates,
                                             std::vector<std::optional<std::string>> outcomes) {
    co_await s->all_started.notified();
    for (std::size_t i = outcomes.size(); i-- > 0;) {
        if (!outcomes[i]) continue;
        auto r = scripted(*outcomes[i]);
        EXPECT_EQ(gates[i].try_send(r), sync::TrySend::ok);
    }
}

boost::asio::awaitable<std::string> race_together(std::vector<std::optional<std::string>> outcomes) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto s = std::make_shared<ScriptedAttempts>();
    s->expected = outcomes.size();
    Request req = request_to("http://h.test/");
    fetch::CompositeConfigs configs;
    std::vector<ScriptedAttempts::Gate::Sender> gates;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const std::string key = "k" + std::to_string(i);
        configs.list.push_back({true, false, key, 0});
        auto [tx, rx] = ScriptedAttempts::Gate::make(1);
        s->gates.emplace(key, std::move(rx));
        gates.push_back(std::move(tx));
    }
    req.extensions.insert(std::move(configs));
    fetch::Backend backend = [s](Request r) { return scripted_backend(s, std::move(r)); };
    auto race = fetch::composite_layer(std::move(req), std::move(backend));
    auto answer = answer_together(s, gates, outcomes);
    auto r = co_await (std::move(race) && std::move(answer));
    co_return describe(r);
}

TEST(ZukaNetComposite, AttemptsFinishingTogetherGoByListOrder) {
    struct Case {
        std::vector<std::optional<std::string>> outcomes;  // per attempt in list order; none: never answers
        std::string result;
    };
    const std::vector<Case> cases = {
        {{"ok:a", "ok:b", "ok:c"}, "ok:a"},
        {{std::nullopt, "ok:b", "ok:c"}, "ok:b"},
        {{"ok:a", "err:b"}, "ok:a"},
        // Taking a failed attempt out moves the last one into its place, ahead of the others.
        {{"err:a", "ok:b", "ok:c"}, "ok:c"},
        {{"err:a", "err:b", "ok:c"}, "ok:c"},
        // All failed: the error of the last attempt taken out (a, then c, then b).
        {{"err:a", "err:b", "err:c"}, "err:b"},
    };
    for (const auto& c : cases) EXPECT_EQ(run_coro(race_together(c.outcomes)), c.result);
}

// The race owns its attempts: one still waiting when another has answered is stopped when the race
// ends, so nothing of it runs on (the context runs dry instead of waiting out its hour).
TEST(ZukaNetComposite, AnAttemptStillWaitingWhenTheRaceEndsIsStopped) {
    boost::asio::io_context ioc;
    auto stopped = std::make_shared<bool>(false);
    Request req = request_to("http://h.test/");
    req.extensions.insert(fetch::CompositeConfigs{{{true, false, std::string("fast"), 0}, {true, false, std::string("slow"), 0}}});
    fetch::Backend backend = [stopped](Request r) -> boost::asio::awaitable<Result<Response>> {
        const auto* key = r.extensions.get<fetch::IsolationKey>();
        if (key && key->key == "slow") {
            struct Mark {
                std::shared_ptr<bool> stopped;
                ~Mark() { *stopped = true; }
            } mark{stopped};
            boost::asio::steady_timer hour(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await hour.async_wait(boost::asio::use_awaitable);
        }
        co_return scripted("ok:" + std::string(key ? key->key : "none"));
    };
    auto f = boost::asio::co_spawn(ioc, fetch::composite_layer(std::move(req), std::move(backend)), boost::asio::use_future);
    ioc.run_for(std::chrono::seconds(20));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(describe(f.get()), "ok:fast");
    EXPECT_TRUE(*stopped);
    EXPECT_TRUE(ioc.stopped());
}

boost::asio::awaitable<std::vector<std::string>> composite_story(std::vector<fetch::CompositeRequestConfig> list, Body body,
                                                                 std::map<std::string, std::string> outcomes) {
    auto s = std::make_shared<ScriptedAttempts>();
    std::vector<ScriptedAttempts::Gate::Sender> keep;
    for (auto& [key, outcome] : outcomes) {
        auto [tx, rx] = ScriptedAttempts::Gate::make(1);
        auto r = scripted(outcome);
        EXPECT_EQ(tx.try_send(r), sync::TrySend::ok);
        s->gates.emplace(key, std::move(rx));
        keep.push_back(std::move(tx));
    }
    Request req = request_to("http://h.test/");
    req.body = std::move(body);
    req.extensions.insert(fetch::CompositeConfigs{std::move(list)});
    fetch::Backend backend = [s](Request r) { return scripted_backend(s, std::move(r)); };
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await fetch::composite_layer(std::move(req), std::move(backend));
    std::vector<std::string> out{describe(r)};
    for (std::size_t i = 0; i < s->started.size(); ++i) {
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(s->started_at[i] - t0).count();
        out.push_back(s->started[i] + (s->stream_body[i] ? "(stream)" : "") + (after >= 300 ? "@300+" : ""));
    }
    co_return out;
}

TEST(ZukaNetComposite, AttemptsStartOnTimeAndCarryTheirExtensions) {
    using V = std::vector<std::string>;
    using C = fetch::CompositeRequestConfig;
    // The first attempt fails at once; the second still starts at 300 ms and its response wins.
    EXPECT_EQ(run_coro(composite_story({C{true, false, "a", 0}, C{true, false, "b", 300}}, Body::empty(),
                                       {{"a", "err:refused"}, {"b", "ok:b"}})),
              (V{"ok:b", "a", "b@300+"}));
    // Isolation without a key uses the default key; every attempt failing gives the last error.
    EXPECT_EQ(run_coro(composite_story({C{true, false, std::nullopt, 0}}, Body::full("x"),
                                       {{fetch::kDefaultIsolationKey, "err:gone"}})),
              (V{"err:gone", fetch::kDefaultIsolationKey}));
    // No configuration, or a body that cannot be repeated: the request goes once, as received.
    EXPECT_EQ(run_coro(composite_story({}, Body::empty(), {})), (V{"ok:?", "<none>"}));
    EXPECT_EQ(run_coro(composite_story({C{true, false, "a", 0}, C{true, false, "b", 0}},
                                       Body::wrap_stream(std::make_unique<Chunks>(std::vector<std::string>{"s"}), 1), {})),
              (V{"ok:?", "<none>(stream)"}));
}

std::string span_names() {
    std::string out;
    for (const log::Span* s = log::current_span(); s; s = s->parent.get()) out = s->name + (out.empty() ? "" : ":") + out;
    return out.empty() ? "-" : out;
}

boost::asio::awaitable<void> pause(int ms) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(boost::asio::use_awaitable);
}

// Records after each of its own waits (a coroutine's first steps may run inline in its starter's).
boost::asio::awaitable<void> record_spans(std::vector<std::string>* seen, std::string who) {
    co_await pause(1);
    seen->push_back(who + " " + span_names());
    co_await pause(2);
    seen->push_back(who + " " + span_names());
}

boost::asio::awaitable<void> in_span_story(std::vector<std::string>* seen) {
    seen->push_back("a " + span_names());
    co_await pause(5);
    seen->push_back("a " + span_names());
    auto ex = co_await boost::asio::this_coro::executor;
    // Work started on its executor is in the span too; work handed to the plain executor is not.
    boost::asio::co_spawn(ex, record_spans(seen, "child"), boost::asio::detached);
    boost::asio::co_spawn(log::without_span(ex), record_spans(seen, "plain"), boost::asio::detached);
    co_await pause(10);
    auto inner = log::new_span("inner", "t", log::Level::debug);
    log::Entered entered(inner.get());
    seen->push_back("a " + span_names());
}

TEST(ZukaNetLogSpan, ACoroutineIsInItsSpanWheneverItRuns) {
    boost::asio::io_context ioc;
    std::vector<std::string> seen;
    auto span = log::new_span("fetch", "apm", log::Level::debug);
    boost::asio::co_spawn(log::in_span(ioc.get_executor(), span), in_span_story(&seen), boost::asio::detached);
    // Another coroutine on the same thread, running between the first one's steps.
    boost::asio::co_spawn(ioc, record_spans(&seen, "other"), boost::asio::detached);
    ioc.run();
    EXPECT_EQ(log::current_span(), nullptr);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"a fetch", "a fetch", "a fetch:inner", "child fetch", "child fetch", "other -",
                                              "other -", "plain -", "plain -"}));
}

boost::asio::awaitable<int> worker_index() { co_return current_worker(); }

// From inside a host callback on its thread: the worker new work goes to.
boost::asio::awaitable<boost::asio::any_io_executor> chosen_from_callback() {
    InHostCallback in_callback;
    co_return lease_worker()->first;
}

// New work goes to a worker not in a host callback with the fewest leases (the lower index on a
// tie), so that work started while a worker is taken, from a callback on it for one, runs on another.
TEST(ZukaNetRuntime, NewWorkGoesToTheLeastBusyWorker) {
    ASSERT_TRUE(ensure_runtime());
    const auto workers = runtime_workers();
    ASSERT_FALSE(workers.empty());
    EXPECT_EQ(current_worker(), -1);
    for (std::size_t i = 0; i < workers.size(); ++i)
        EXPECT_EQ(boost::asio::co_spawn(workers[i], worker_index(), boost::asio::use_future).get(), static_cast<int>(i));
    if (workers.size() < 2) GTEST_SKIP() << "a single worker takes everything";

    auto first = lease_worker();
    auto second = lease_worker();
    EXPECT_TRUE(first->first == workers[0]);
    EXPECT_TRUE(second->first == workers[1]);
    EXPECT_TRUE(*runtime_strand() == workers[2 % workers.size()]);
    first.reset();
    auto third = lease_worker();
    EXPECT_TRUE(third->first == workers[0]);
    second.reset();
    third.reset();
    EXPECT_TRUE(lease_worker()->first == workers[0]);
    // A worker whose thread is in a host callback takes nothing new, however idle it is.
    EXPECT_TRUE(boost::asio::co_spawn(workers[0], chosen_from_callback(), boost::asio::use_future).get() == workers[1]);
    EXPECT_TRUE(lease_worker()->first == workers[0]);
}

}  // namespace
}  // namespace zuka_net
