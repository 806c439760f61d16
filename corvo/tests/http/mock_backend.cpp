/*
 * Runs a small HTTP server on one background thread: accept_loop spawns a serve coroutine per
 * connection, which reads one request, records it, picks a step and plays it. Test threads and the
 * server meet in State, where the mutex guards the script, responder, records, counters and hold
 * flag, and the condition variable wakes the waiting calls. The release timer is not under the
 * mutex, so once the server runs it is touched only on its thread.
 */
#include "mock_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace corvo::http_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

Step sse(std::vector<std::string> events, Step::End end) {
    Step s;
    s.headers.emplace_back("Content-Type", "text/event-stream");
    for (auto& e : events) s.chunks.push_back(Chunk{std::chrono::milliseconds(0), std::move(e)});
    s.end = end;
    return s;
}

Step json_reply(int status, std::string body) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    // An empty chunk would be framed as "0\r\n\r\n", which is the end marker of a chunked body, so
    // an empty body adds no chunk.
    if (!body.empty()) s.chunks.push_back(Chunk{std::chrono::milliseconds(0), std::move(body)});
    return s;
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (beast::iequals(n, name)) return v;
    return std::nullopt;
}

struct MockBackend::State {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens as soon as State exists, so
    // url() is valid right after construction.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<Step> steps;
    std::function<std::optional<Step>(const RecordedRequest&)> responder;
    std::vector<RecordedRequest> requests;
    std::size_t disconnects = 0;
    bool held = false;
    // Never expires by itself; a wait on it ends only when hold(false) cancels it.
    asio::steady_timer released{io, asio::steady_timer::time_point::max()};

    void disconnected() {
        {
            std::lock_guard lock(m);
            ++disconnects;
        }
        cv.notify_all();
    }
};

namespace {

// Waits until the client closes the connection.
asio::awaitable<void> until_closed(tcp::socket& socket) {
    char buf[512];
    boost::system::error_code ec;
    for (;;) {
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
    }
}

asio::awaitable<void> serve(std::shared_ptr<MockBackend::State> st, tcp::socket socket) {
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    beast::http::request<beast::http::string_body> req;
    co_await beast::http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Keeps its defaults when neither responder nor script supplies a step: status 200 and an
    // empty body.
    Step step;
    bool held = false;
    {
        std::lock_guard lock(st->m);
        held = st->held;
        RecordedRequest r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        r.body = req.body();
        for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        r.at = std::chrono::steady_clock::now();
        // Counts all requests recorded before this one, routed ones included. With two steps,
        // requests 0, 1, 2 get steps 0, 1, 1. A new script does not restart the count.
        std::size_t index = st->requests.size();
        // Runs with the mutex held, so a responder must not call back into this backend's locking
        // methods such as requests() or script(); that would deadlock.
        std::optional<Step> routed = st->responder ? st->responder(r) : std::nullopt;
        st->requests.push_back(std::move(r));
        if (routed) step = std::move(*routed);
        else if (!st->steps.empty()) step = st->steps[std::min(index, st->steps.size() - 1)];
    }
    st->cv.notify_all();
    // No release is lost between reading the flag and waiting here: hold(false) posts its cancel
    // to this same thread, which is busy with this coroutine until it suspends. The cancel arrives
    // as an error in ec and is ignored.
    if (held) co_await st->released.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (step.mode == Step::Mode::close_now) co_return;
    if (step.mode == Step::Mode::no_head) {
        co_await until_closed(socket);
        st->disconnected();
        co_return;
    }
    std::string head = fmt::format("HTTP/1.1 {} Status\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n", step.status);
    for (const auto& [n, v] : step.headers) head += n + ": " + v + "\r\n";
    head += "\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return st->disconnected();
    for (const auto& chunk : step.chunks) {
        // The size is in hex, so 26 bytes start with "1a". Framed once, outside the loop, since
        // repeats send the same bytes.
        std::string framed = fmt::format("{:x}\r\n{}\r\n", chunk.bytes.size(), chunk.bytes);
        // With repeat 0 the loop ends only when a write fails, which counts as a disconnect.
        for (std::uint64_t sent = 0; chunk.repeat == 0 || sent < chunk.repeat; ++sent) {
            if (chunk.delay.count() > 0) {
                asio::steady_timer t(socket.get_executor(), chunk.delay);
                co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
            co_await asio::async_write(socket, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return st->disconnected();
        }
    }
    if (step.end == Step::End::finish) {
        co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        co_return;
    }
    // abort matches neither branch: the coroutine ends, its socket closes, and the client misses
    // the final zero chunk.
    if (step.end == Step::End::stall) {
        co_await until_closed(socket);
        st->disconnected();
    }
}

asio::awaitable<void> accept_loop(std::shared_ptr<MockBackend::State> st) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await st->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        asio::co_spawn(st->io, serve(st, std::move(socket)), asio::detached);
    }
}

}  // namespace

MockBackend::MockBackend() : state_(std::make_shared<State>()) {
    // Spawned before the thread starts, because run() returns at once when the context has no
    // work.
    asio::co_spawn(state_->io, accept_loop(state_), asio::detached);
    state_->thread = std::thread([st = state_] { st->io.run(); });
}

MockBackend::~MockBackend() {
    // Must precede the join: the pending accept would otherwise keep run() going forever. Held or
    // stalled connections are not waited for.
    state_->io.stop();
    state_->thread.join();
}

std::string MockBackend::url() const { return fmt::format("http://127.0.0.1:{}", state_->acceptor.local_endpoint().port()); }

void MockBackend::script(std::vector<Step> steps) {
    std::lock_guard lock(state_->m);
    state_->steps = std::move(steps);
}

// A single step serves any request index, since min(index, 0) is 0.
void MockBackend::answer(int status, std::string body) { script({json_reply(status, std::move(body))}); }

void MockBackend::hold(bool on) {
    {
        std::lock_guard lock(state_->m);
        state_->held = on;
    }
    if (!on) asio::post(state_->io, [st = state_] {
        st->released.cancel();
        st->released.expires_at(asio::steady_timer::time_point::max());
    });
}

void MockBackend::route(std::function<std::optional<Step>(const RecordedRequest&)> responder) {
    // An empty function switches routing off again, as serve tests it before calling.
    std::lock_guard lock(state_->m);
    state_->responder = std::move(responder);
}

std::vector<RecordedRequest> MockBackend::requests() const {
    std::lock_guard lock(state_->m);
    return state_->requests;
}

std::size_t MockBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->m);
    // The predicate is checked first, so a count already reached returns without waiting. After a
    // timeout the result is below n.
    state_->cv.wait_for(lock, within, [&] { return state_->requests.size() >= n; });
    return state_->requests.size();
}

std::size_t MockBackend::wait_for_disconnects(std::size_t n, std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->m);
    // Counts since construction: clients leaving a no_head or stall step, and failed writes of the
    // head or a chunk.
    state_->cv.wait_for(lock, within, [&] { return state_->disconnects >= n; });
    return state_->disconnects;
}

std::string dead_url() {
    // The socket stays bound without listening for the rest of the process: a connection is
    // refused, and no other test's server can be given the port meanwhile (a port merely closed
    // again was sometimes handed to a mock server of a test running beside this one).
    static std::mutex m;
    // Descriptors are only added here and never closed, which keeps each port taken.
    static std::vector<int> held;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("dead_url: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // bind gets port 0 from the zeroed address; getsockname then writes the chosen port back into
    // it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error("dead_url: bind failed");
    }
    {
        std::lock_guard lock(m);
        held.push_back(fd);
    }
    // The port is in network byte order: without ntohs, 8080 (0x1F90) would print as 36895
    // (0x901F) on a little-endian machine.
    return fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
}

}  // namespace corvo::http_test
