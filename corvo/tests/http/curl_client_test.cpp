// A client whose readers run on a context of their own, which its owner ends once the client and
// its exchanges are gone: the driver's thread must be done with that context by then. And the
// client's transfers at once, timed out, dropped mid-stream and failing to connect in time.

#include "mock_backend.hpp"

#include "infrastructure/http/curl_client.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

using namespace corvo::http;
using namespace corvo::http_test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// What threads other than the reader's do with the reader's executor once the reader is gone.
struct Watch {
    std::thread::id owner = std::this_thread::get_id();
    std::atomic<bool> gone{false};
    std::atomic<int> late{0};
    void note() noexcept {
        if (gone.load() && std::this_thread::get_id() != owner) late.fetch_add(1);
    }
};

// The reader's executor, noting each copy, drop and use made elsewhere once the reader is gone. A
// hand-off from another thread lingers after it has queued its function, so that a wake still on
// its way outlasts the reader it woke.
class Watched {
public:
    Watched(asio::any_io_executor inner, std::shared_ptr<Watch> watch) : inner_(std::move(inner)), watch_(std::move(watch)) {}
    Watched(const Watched& o) noexcept : inner_(o.inner_), watch_(o.watch_) { watch_->note(); }
    Watched(Watched&& o) noexcept = default;
    Watched& operator=(const Watched& o) noexcept {
        inner_ = o.inner_;
        watch_ = o.watch_;
        watch_->note();
        return *this;
    }
    Watched& operator=(Watched&& o) noexcept = default;
    ~Watched() {
        if (watch_) watch_->note();
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept {
        return asio::query(inner_, asio::execution::context);
    }
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    Watched require(asio::execution::blocking_t::never_t p) const { return Watched(asio::require(inner_, p), watch_); }
    template <class Property>
        requires asio::can_prefer<const asio::any_io_executor&, const Property&>::value
    Watched prefer(const Property& p) const {
        return Watched(asio::prefer(inner_, p), watch_);
    }

    template <class F>
    void execute(F f) const {
        watch_->note();
        // Never blocking, as it says of itself: a wake on the reader's own thread is queued too.
        asio::require(inner_, asio::execution::blocking.never).execute(std::move(f));
        if (std::this_thread::get_id() != watch_->owner) std::this_thread::sleep_for(3ms);
    }

    bool operator==(const Watched& o) const noexcept { return inner_ == o.inner_ && watch_ == o.watch_; }
    bool operator!=(const Watched& o) const noexcept { return !(*this == o); }

private:
    asio::any_io_executor inner_;
    std::shared_ptr<Watch> watch_;
};

// The head and the whole body of one GET.
asio::awaitable<std::string> fetch(CurlClient& client, std::string url) {
    auto exchange = client.start(CurlRequest{"GET", std::move(url), {}, std::nullopt});
    auto head = co_await exchange->head();
    if (!head) co_return "no head: " + head.error().text;
    std::string body;
    for (;;) {
        auto bytes = co_await exchange->read();
        if (!bytes) co_return "broken body: " + bytes.error().text;
        if (bytes->empty()) co_return body;
        body += *bytes;
    }
}

// Everything the driver was doing when this is called has ended.
void settle_driver() {
    std::promise<void> settled;
    asio::post(corvo::base::task_runtime().dedicated("corvo-curl"), [&settled] { settled.set_value(); });
    settled.get_future().wait();
}

}  // namespace

TEST(CurlClient, TheDriverIsDoneWithAReadersContextOnceItsClientIsGone) {
    MockBackend server;
    server.answer(200, R"({"ok":true})");
    for (int i = 0; i < 30; ++i) {
        auto watch = std::make_shared<Watch>();
        // The context outlives the check, so that a late touch fails the test rather than the process.
        asio::io_context io{1};
        {
            CurlClient client(io.get_executor(), std::nullopt);
            std::optional<std::string> body;
            asio::co_spawn(Watched(io.get_executor(), watch), fetch(client, server.url() + "/x"),
                           [&body](std::exception_ptr ep, std::string b) { body = ep ? "exception" : std::move(b); });
            while (!body && io.run_one() > 0) {
            }
            ASSERT_EQ(body, R"({"ok":true})") << "request " << i;
        }
        watch->gone = true;
        settle_driver();
        ASSERT_EQ(watch->late.load(), 0) << "request " << i;
    }
}

namespace {

// Each request is answered with its own path as its body, in three chunks a little apart, so that
// the transfers of many requests are under way at once.
Step echo_path(const RecordedRequest& r) {
    Step s;
    s.chunks = {Chunk{0ms, r.target.substr(0, 4), 1}, Chunk{5ms, r.target.substr(4, 3), 1},
                Chunk{5ms, r.target.substr(7), 1}};
    return s;
}

// A listener that accepts nothing, whose queue of connections is full: a further connection
// hangs in its handshake.
class FullListener {
public:
    FullListener() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        acceptor_.listen(0);
        const auto at = acceptor_.local_endpoint();
        for (auto& s : fillers_) {
            s.emplace(io_);
            s->open(asio::ip::tcp::v4());
            s->non_blocking(true);
            // Started and left half made (Asio's own connect would wait for it).
            (void)::connect(s->native_handle(), at.data(), static_cast<socklen_t>(at.size()));
        }
        port_ = at.port();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::array<std::optional<asio::ip::tcp::socket>, 4> fillers_;
    unsigned short port_ = 0;
};

template <class T>
T on_runtime(asio::awaitable<T> work) {
    return asio::co_spawn(corvo::base::own_strand(corvo::base::task_runtime().executor()), std::move(work),
                          asio::use_future)
        .get();
}

}  // namespace

TEST(CurlClient, ManyRequestsAtOnceOnTheRuntimeEachGetTheirOwnWholeBody) {
    MockBackend server;
    server.route([](const RecordedRequest& r) -> std::optional<Step> { return echo_path(r); });
    CurlClient client(corvo::base::task_runtime().executor(), std::nullopt);
    constexpr int n = 48;
    std::vector<std::future<std::string>> bodies;
    for (int i = 0; i < n; ++i) {
        auto url = server.url() + fmt::format("/request-{:03}", i);
        bodies.push_back(asio::co_spawn(corvo::base::own_strand(corvo::base::task_runtime().executor()),
                                        fetch(client, std::move(url)), asio::use_future));
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(bodies[i].get(), fmt::format("/request-{:03}", i));
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(n));
}

TEST(CurlClient, AReaderThatTimesOutOrGoesMidStreamEndsItsTransferOnItsOwnContext) {
    // The server never answers, or sends its first chunk and then stalls.
    for (bool with_head : {false, true}) {
        MockBackend server;
        Step step;
        if (with_head) {
            step.chunks = {Chunk{0ms, "first", 1}};
            step.end = Step::End::stall;
        } else {
            step.mode = Step::Mode::no_head;
        }
        server.script({step});
        asio::io_context io{1};
        std::optional<std::string> seen;
        {
            CurlClient client(io.get_executor(), std::nullopt);
            auto reader = [&client, with_head, url = server.url() + "/x"]() -> asio::awaitable<std::string> {
                auto exchange = client.start(CurlRequest{"GET", url, {}, std::nullopt});
                const auto within = [](auto d) { return std::chrono::steady_clock::now() + d; };
                auto head = co_await exchange->head_before(within(with_head ? 10s : 200ms));
                if (!head) co_return "head timed out";
                if (!*head) co_return "no head";
                auto first = co_await exchange->read_before(within(10s));
                if (!first || !*first) co_return "no first bytes";
                auto more = co_await exchange->read_before(within(200ms));
                co_return more ? "more bytes" : "read timed out after " + **first;
            };
            asio::co_spawn(io, reader(), [&seen](std::exception_ptr ep, std::string s) { seen = ep ? "exception" : s; });
            while (!seen && io.run_one_for(10s) > 0) {
            }
        }
        EXPECT_EQ(seen, with_head ? "read timed out after first" : "head timed out");
        EXPECT_EQ(server.wait_for_disconnects(1), 1u) << with_head;
        io.run_for(10s);
        EXPECT_TRUE(io.stopped()) << "something still waits on the reader's context: " << with_head;
    }
}

TEST(CurlClient, ConnectTimeOutFiresOnTheRuntimeAndOnAContextOfItsOwn) {
    FullListener listener;
    auto attempt = [&listener](CurlClient& client) -> asio::awaitable<std::string> {
        auto exchange = client.start(CurlRequest{"GET", listener.url(), {}, std::nullopt}, TransferOptions{150ms});
        auto head = co_await exchange->head_before(std::chrono::steady_clock::now() + 20s);
        if (!head) co_return "no answer from curl in time";
        if (*head) co_return "a head";
        co_return (*head).error().code == CURLE_OPERATION_TIMEDOUT ? "timed out" : (*head).error().text;
    };
    {
        CurlClient client(corvo::base::task_runtime().executor(), std::nullopt);
        const auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(on_runtime(attempt(client)), "timed out");
        EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
    }
    asio::io_context io{1};
    std::optional<std::string> seen;
    {
        CurlClient client(io.get_executor(), std::nullopt);
        asio::co_spawn(io, attempt(client), [&seen](std::exception_ptr ep, std::string s) { seen = ep ? "exception" : s; });
        while (!seen && io.run_one_for(20s) > 0) {
        }
    }
    EXPECT_EQ(seen, "timed out");
}

TEST(CurlClient, OnlyWebAddressesAreFetched) {
    const std::string secret = "h6-local-file-must-not-be-read";
    const std::string path = ::testing::TempDir() + "curl_client_local_file.txt";
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(("HTTP/1.1 200 OK\r\n\r\n" + secret).c_str(), f);
        std::fclose(f);
    }
    MockBackend server;
    const auto port = server.url().substr(server.url().rfind(':') + 1);
    auto attempt = [](CurlClient& client, std::string url) -> asio::awaitable<std::string> {
        auto exchange = client.start(CurlRequest{"GET", std::move(url), {}, std::nullopt});
        auto head = co_await exchange->head();
        if (head) co_return "a head";
        co_return head.error().code == CURLE_UNSUPPORTED_PROTOCOL ? "refused" : head.error().text;
    };
    CurlClient client(corvo::base::task_runtime().executor(), std::nullopt);
    for (const std::string& url : {"file://" + path, "file://" + path + "#", "gopher://127.0.0.1:" + port + "/_GET",
                                  "dict://127.0.0.1:" + port + "/x", "telnet://127.0.0.1:" + port}) {
        EXPECT_EQ(on_runtime(attempt(client, url)), "refused") << url;
    }
    EXPECT_TRUE(server.requests().empty());
    std::remove(path.c_str());
}

// A timed read with the exchange's token ends as soon as its bytes come or the token fires, never
// at its far limit; a token that fired before the wait ends it at once.
TEST(CurlClient, ATimedReadWithATokenEndsWhenItsBytesComeOrTheTokenFiresNotAtItsLimit) {
    enum class Ends { by_bytes, by_token, by_fired_token };
    for (Ends ends : {Ends::by_bytes, Ends::by_token, Ends::by_fired_token}) {
        MockBackend server;
        Step step;
        step.chunks = {Chunk{0ms, "first", 1}};
        if (ends == Ends::by_bytes) step.chunks.push_back(Chunk{300ms, "second", 1});
        step.end = Step::End::stall;
        server.script({step});
        CurlClient client(corvo::base::task_runtime().executor(), std::nullopt);
        corvo::base::CancellationToken token;
        std::thread canceller;
        auto reader = [&]() -> asio::awaitable<std::string> {
            auto exchange = client.start(CurlRequest{"GET", server.url() + "/x", {}, std::nullopt});
            if (ends == Ends::by_fired_token) token.cancel();
            exchange->stop_on(token);
            const auto far = [] { return std::chrono::steady_clock::now() + 60s; };
            auto head = co_await exchange->head_before(far());
            if (!head) co_return head.error() == corvo::base::WaitEnd::cancelled ? "head cancelled" : "head timed out";
            auto first = co_await exchange->read_before(far());
            if (!first || !*first) co_return "no first bytes";
            std::string seen = **first;
            while (seen == "first") {
                if (ends == Ends::by_token) canceller = std::thread([&token] {
                    std::this_thread::sleep_for(200ms);
                    token.cancel();
                });
                auto more = co_await exchange->read_before(far());
                if (!more) co_return more.error() == corvo::base::WaitEnd::cancelled ? "cancelled" : "timed out";
                if (!*more) co_return "failed";
                seen += **more;
            }
            co_return seen;
        };
        const auto begun = std::chrono::steady_clock::now();
        const std::string seen = on_runtime(reader());
        const auto took = std::chrono::steady_clock::now() - begun;
        if (canceller.joinable()) canceller.join();
        const char* expected = ends == Ends::by_bytes ? "firstsecond" : ends == Ends::by_token ? "cancelled" : "head cancelled";
        EXPECT_EQ(seen, expected);
        EXPECT_LT(took, 30s) << expected;
    }
}
