/*
 * Serves HTTP on a loopback port from one thread of its own, records what arrives and answers from
 * a script the test can change at any time. The accept loop starts one coroutine per connection,
 * which reads, records and answers requests in turn until the socket fails. The mutex guards the
 * script and the recorded requests, which the test's thread and the server's thread share; the
 * release timer is used on the server's thread alone.
 */
#include "mock_collector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <thread>

namespace corvo::telemetry_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Names are compared without regard to case, as HTTP asks, and the first match wins.
std::optional<std::string> CollectedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return v;
    return std::nullopt;
}

struct MockCollector::State {
    asio::io_context io;
    // Port 0 lets the system choose a free port, so several collectors can run at once.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    // Set to the end of time, so it never fires by itself: a wait on it ends when it is cancelled.
    asio::steady_timer released{io, asio::steady_timer::time_point::max()};
    std::thread thread;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    int status = 200;
    std::string body = "{}";
    bool held = false;
    std::vector<CollectedRequest> requests;
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<MockCollector::State> st, tcp::socket socket) {
    // Kept across requests, because one read may already take in the start of the next request on
    // this connection.
    beast::flat_buffer buffer;
    for (;;) {
        boost::system::error_code ec;
        http::request<http::string_body> req;
        co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        CollectedRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.body = req.body();
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        int status = 200;
        std::string body;
        bool held = false;
        {
            // The script is copied in the same step that records the request, so the lock is not
            // held over a co_await. A held request thus keeps the status and body that were set
            // when it arrived.
            std::lock_guard lock(st->m);
            st->requests.push_back(std::move(r));
            status = st->status;
            body = st->body;
            held = st->held;
        }
        st->cv.notify_all();
        // A cancelled wait is the normal way on, so its error is not looked at; the write below
        // sets ec anew.
        if (held) co_await st->released.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        http::response<http::string_body> res{static_cast<http::status>(status), 11};
        res.set(http::field::content_type, "application/json");
        res.body() = body;
        // Sets the content length, by which the client finds the end of the body while the
        // connection stays open.
        res.prepare_payload();
        co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<MockCollector::State> st) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(st->io, serve(st, std::move(socket)), asio::detached);
    }
}

}  // namespace

MockCollector::MockCollector() : state_(std::make_shared<State>()) {
    // Spawned before the thread starts, since run() returns at once when it has no work.
    asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
    state_->thread = std::thread([st = state_] { st->io.run(); });
}

MockCollector::~MockCollector() {
    // Must precede the join: the accept loop always has work pending, so run() would not return by
    // itself.
    state_->io.stop();
    state_->thread.join();
}

std::string MockCollector::url() const {
    return fmt::format("http://127.0.0.1:{}", state_->acceptor.local_endpoint().port());
}

void MockCollector::answer(int status, std::string body) {
    std::lock_guard lock(state_->m);
    state_->status = status;
    state_->body = std::move(body);
}

void MockCollector::hold(bool on) {
    {
        std::lock_guard lock(state_->m);
        state_->held = on;
    }
    // Posted because the timer is not safe to use from two threads. A request that saw the hold
    // starts its wait within the same handler, so this cancel cannot slip in between and leave it
    // waiting.
    if (!on) asio::post(state_->io, [st = state_] {
        st->released.cancel();
        st->released.expires_at(asio::steady_timer::time_point::max());
    });
}

std::vector<CollectedRequest> MockCollector::requests() const {
    std::lock_guard lock(state_->m);
    return state_->requests;
}

// Returns the count at the end of the wait: fewer than n after a timeout, perhaps more than n
// otherwise. The caller has to compare it.
std::size_t MockCollector::wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->m);
    state_->cv.wait_for(lock, within, [&] { return state_->requests.size() >= n; });
    return state_->requests.size();
}

}  // namespace corvo::telemetry_test
