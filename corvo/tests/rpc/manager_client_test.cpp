// The manager client and the service's calls over TCP against a stand-in manager that speaks the
// same codec: request header entries, pooling, every error class, the call time-out.

#include "infrastructure/rpc/manager_client.hpp"

#include "wire_builders.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvo::rpc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace test;
using namespace std::chrono_literals;

struct ReceivedCall {
    std::map<std::uint16_t, std::string> entries;
    MessageHeader header;
    ServiceCall call;
};

// Answers each request with the pieces its script returns (written apart, so the client reads a
// reply in several parts); no pieces means no answer.
class StandInManager {
public:
    using Script = std::function<std::vector<std::string>(const ReceivedCall&)>;

    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed,
    // so port() holds and clients can connect before the thread runs. The accept loop is spawned
    // before the thread starts, as run() would return at once without work.
    explicit StandInManager(Script script)
        : script_(std::move(script)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // Stopping ends run() although an accept is still pending, and the join keeps handlers from
    // using members that are being destroyed.
    ~StandInManager() {
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int accepted() const { return accepted_; }
    std::vector<ReceivedCall> calls() {
        std::lock_guard lock(m_);
        return calls_;
    }
    // Waits until `n` connections were closed by the client.
    bool wait_closed(int n) {
        // The predicate also covers connections closed before the wait began, and the limit turns
        // a connection left open into a failed test instead of a hang.
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, 20s, [&] { return closed_ >= n; });
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            ++accepted_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        for (;;) {
            std::string length(4, '\0');
            auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
            // The client's closing shows up here, as an error on the next length read; it ends the
            // loop and is counted below.
            if (ec) break;
            auto l = bytes_of(length);
            // The length is big-endian and does not count its own four bytes: 00 00 01 02 means
            // that 258 bytes follow. The first byte is widened before its shift, since from 0x80
            // on the result would not fit a 32-bit int.
            std::string frame((std::size_t{l[0]} << 24) | (l[1] << 16) | (l[2] << 8) | l[3], '\0');
            auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
            if (ec2) break;
            auto call = parse(frame);
            {
                // Recorded before the script answers, so a test that has its reply finds the call
                // in calls().
                std::lock_guard lock(m_);
                calls_.push_back(call);
            }
            // With no pieces the loop goes back to reading and the connection stays open, which is
            // how a stalled manager is played. After a failed write the break leaves this inner
            // loop alone.
            for (const auto& piece : script_(call)) {
                auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
                if (wec) break;
                asio::steady_timer pause(io_, 10ms);
                co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            }
        }
        {
            // Counted under the lock that wait_closed holds while testing its predicate, so the
            // wake-up cannot be missed.
            std::lock_guard lock(m_);
            ++closed_;
        }
        changed_.notify_all();
    }

    static ReceivedCall parse(const std::string& frame) {
        auto b = bytes_of(frame);
        // The header's size is given in words of four bytes, so 00 05 stands for 20 bytes. Offsets
        // are those of the frame without its length prefix.
        std::size_t header_len = ((std::size_t{b[8]} << 8) | b[9]) * 4;
        ReceivedCall out;
        std::size_t pos = 10 + 3;  // protocol id, transform count, info id
        std::size_t count = (b[pos] << 8) | b[pos + 1];
        pos += 2;
        // An entry is a two-byte key, a two-byte length and the value: a value of three bytes
        // moves pos on by seven.
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t key = static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
            std::size_t len = (b[pos + 2] << 8) | b[pos + 3];
            out.entries[key] = frame.substr(pos + 4, len);
            pos += 4 + len;
        }
        // The message is located by the header's stated size and not by pos, so whatever follows
        // the entries in the header is passed over. The four bytes after the header are skipped
        // too.
        auto message = b.subspan(10 + header_len + 4);
        ThriftReader r(Protocol::binary, message);
        out.header = r.message_begin().value();
        out.call = read_args(r, out.header.name).value();
        return out;
    }

    Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::mutex m_;
    std::condition_variable changed_;
    std::vector<ReceivedCall> calls_;
    int closed_ = 0;
};

// A client on a runtime thread of its own.
class ClientFixture : public ::testing::Test {
protected:
    // The client goes first, while its executor still has a thread. Dropping the guard then lets
    // run() return once no work is left; with the guard held, the join would wait for ever.
    ~ClientFixture() override {
        client_.reset();
        guard_.reset();
        thread_.join();
    }

    // Has to be called before invoke(), which dereferences client_. A second call destroys the
    // earlier client and with it the reference returned before.
    ManagerClient& client(std::uint16_t port, std::chrono::milliseconds timeout = 20s) {
        ManagerClientOptions options;
        options.address = parse_manager_address("127.0.0.1", std::to_string(port)).value();
        options.call_timeout = timeout;
        client_ = std::make_unique<ManagerClient>(io_.get_executor(), options);
        return *client_;
    }

    // Runs the call on the fixture's thread and blocks the test until it is done; from that thread
    // itself it would wait for ever.
    ThriftResult<ModuleInvokeResponse> invoke(std::string body) {
        return asio::co_spawn(io_, module_invoke(*client_, ModuleInvokeRequest{std::move(body), std::nullopt}),
                              asio::use_future)
            .get();
    }

    asio::io_context io_;
    // Declared before the thread, because run() would return for want of work if no guard held the
    // context yet.
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    std::thread thread_{[this] { io_.run(); }};
    std::unique_ptr<ManagerClient> client_;
};

ModuleInvokeResponse address_response() { return {BaseResp{"ok", 0, std::nullopt}, std::string("127.0.0.1:5555")}; }

TEST_F(ClientFixture, ModuleInvokeCarriesTheHeaderEntriesAndReusesItsConnection) {
    StandInManager manager([](const ReceivedCall& c) {
        return std::vector{qzheader(framed(reply(Protocol::binary, "ModuleInvoke", c.header.sequence_id, address_response())))};
    });
    auto& c = client(manager.port());
    auto first = invoke("ckg");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, address_response());
    auto second = invoke("other");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(manager.accepted(), 1);
    EXPECT_EQ(c.idle_connections(), 1u);

    auto calls = manager.calls();
    ASSERT_EQ(calls.size(), 2u);
    std::string address = "127.0.0.1:" + std::to_string(manager.port());
    // The whole map is compared, so an entry too many fails as well as one missing. Key 9 holds
    // the method and key 11 the address the client was given.
    EXPECT_EQ(calls[0].entries, (std::map<std::uint16_t, std::string>{
                                    {16, "3"}, {3, ""}, {9, "ModuleInvoke"}, {6, "kesto.manager.sdk"}, {11, address}}));
    EXPECT_EQ(calls[0].header.type, MessageType::call);
    EXPECT_EQ(std::get<ModuleInvokeRequest>(calls[0].call), (ModuleInvokeRequest{"ckg", std::nullopt}));
    EXPECT_EQ(calls[1].header.sequence_id, calls[0].header.sequence_id + 1);
}

TEST_F(ClientFixture, ReplyInPiecesInEveryFrameKindAndProtocol) {
    int round = 0;
    StandInManager manager([&round](const ReceivedCall& c) {
        // Rounds 0 to 5 take both protocols through three framings: round 3 is compact (3 % 2 = 1)
        // in a plain frame (3 / 2 = 1), round 4 is binary under the header.
        auto body = reply(round % 2 ? Protocol::compact : Protocol::binary, "ModuleInvoke", c.header.sequence_id,
                          address_response());
        std::string whole = round / 2 == 0 ? body : round / 2 == 1 ? framed(body) : qzheader(body);
        ++round;
        // Split inside the first six bytes and in the middle.
        return std::vector{whole.substr(0, 3), whole.substr(3, 10), whole.substr(13)};
    });
    client(manager.port());
    for (int i = 0; i < 6; ++i) {
        auto r = invoke("ckg");
        ASSERT_TRUE(r) << i << ": " << r.error().text();
        EXPECT_EQ(*r, address_response());
    }
}

TEST_F(ClientFixture, FailedCallsReportTheirErrorAndCloseTheConnection) {
    struct Case {
        std::function<std::string(std::int32_t seq)> reply;
        std::string error;
        std::int32_t code;
    };
    // In the third case the body is a good reply, and the header's biz-status of 7 alone makes it
    // an error. The last has 0x41, decimal 65, where a message would begin.
    const std::vector<Case> cases = {
        {[](std::int32_t seq) {
             return framed(message(Protocol::binary, "ModuleInvoke", MessageType::exception, seq,
                                   [](ThriftWriter& w) { write_application_exception(w, "no such module", 6); }));
         },
         "application exception: no such module", 6},
        {[](std::int32_t seq) { return framed(reply(Protocol::binary, "ModuleInvoke", seq + 1, address_response())); },
         "application exception: seq_id not match, cx: ", 4},
        {[](std::int32_t seq) {
             return qzheader(framed(reply(Protocol::binary, "ModuleInvoke", seq, address_response())),
                             {{"biz-status", "7"}, {"biz-message", "not ready"}});
         },
         "biz error: status_code: 7, status_message: not ready, extra: {}", 7},
        {[](std::int32_t seq) {
             return framed(reply(Protocol::binary, "ExecuteCommand", seq, sample_execute_response()));
         },
         "application exception: wrong method name: expected ModuleInvoke, received ExecuteCommand", 3},
        {[](std::int32_t) { return qzheader(hex("41")); },
         "protocol exception: unknown protocol, first byte: 65", 4},
    };
    // The script reads this by reference on the manager's thread; the test moves it on after the
    // call has returned.
    std::size_t current = 0;
    StandInManager manager([&](const ReceivedCall& c) { return std::vector{cases[current].reply(c.header.sequence_id)}; });
    auto& c = client(manager.port());
    for (; current < cases.size(); ++current) {
        auto r = invoke("ckg");
        ASSERT_FALSE(r) << current;
        // Compared as a prefix, so a text may go on with details that are not fixed here.
        EXPECT_EQ(r.error().text().substr(0, cases[current].error.size()), cases[current].error);
        EXPECT_EQ(r.error().code, cases[current].code);
        EXPECT_EQ(c.idle_connections(), 0u);
    }
    EXPECT_EQ(manager.accepted(), static_cast<int>(cases.size()));
    // The close may reach the manager after the call has already failed here, so it is waited for.
    EXPECT_TRUE(manager.wait_closed(static_cast<int>(cases.size())));
}

TEST_F(ClientFixture, NoManagerListeningIsATransportError) {
    std::uint16_t port = 0;
    {
        // Binding an acceptor and closing it again yields a port that was free a moment ago and
        // has lost its listener.
        asio::io_context io;
        tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = a.local_endpoint().port();
    }
    client(port);
    auto r = invoke("ckg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_class, ThriftError::Class::transport);
    EXPECT_EQ(r.error().text().rfind("transport exception: connect to 127.0.0.1:" + std::to_string(port) + " failed: ", 0), 0u)
        << r.error().text();
}

TEST_F(ClientFixture, AStalledCallEndsAtTheTimeOutAndItsConnectionIsClosed) {
    // The request is read and left unanswered until the client's 300 ms are over.
    StandInManager manager([](const ReceivedCall&) { return std::vector<std::string>{}; });
    auto& c = client(manager.port(), 300ms);
    auto r = invoke("ckg");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("transport exception: call timed out after 300ms, rpc_info: ", 0), 0u)
        << r.error().text();
    EXPECT_EQ(c.idle_connections(), 0u);
    EXPECT_TRUE(manager.wait_closed(1));
}

TEST(ManagerAddress, FromTheEnvironmentTexts) {
    struct Case {
        std::optional<std::string> host, port;
        std::string result;
    };
    // An IPv6 host is written in brackets, a host name is refused and not resolved, and a port has
    // to be a whole number from 0 to 65535, so 65536 and 80a fail.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1:8999"},
        {"10.0.0.2", "0", "10.0.0.2:0"},
        {"::1", "65535", "[::1]:65535"},
        {"localhost", "8999", "HOST0 is not a valid IP address"},
        {"127.0.0.1", "65536", "KESTO_RPC_SERVER_PORT is not a valid port"},
        {"127.0.0.1", "80a", "KESTO_RPC_SERVER_PORT is not a valid port"},
        {"127.0.0.1", "", "KESTO_RPC_SERVER_PORT is not a valid port"},
    };
    for (const auto& c : cases) {
        auto a = parse_manager_address(c.host, c.port);
        EXPECT_EQ(a ? a->text() : a.error(), c.result);
    }
}

}  // namespace
}  // namespace corvo::rpc
