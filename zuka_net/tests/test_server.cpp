/*
 * Serves scripted HTTP replies on loopback from one background thread. The constructor starts a
 * coroutine that accepts connections and spawns a session for each; a session reads requests in
 * turn, records them, asks the registered route for a reply and writes it part by part, or hands
 * an upgrade to ws_session. Test threads register routes and read the records meanwhile, so
 * State's maps sit behind its mutex, while the open count has its own. A route must be registered
 * before its request arrives, or the client gets 404, or 403 for an upgrade.
 */
#include "test_server_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <zlib.h>

#include <atomic>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;

namespace zuka_net::test {

namespace {

// "/a?x=1" gives "/a"; without a '?' find returns npos and substr keeps the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

asio::awaitable<void> wait_ms(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

void count_open(TestServer::State* st, int change) {
    {
        std::lock_guard lock(st->open.m);
        st->open.n += change;
    }
    // Wakes every waiter, as each may wait for a different limit.
    st->open.changed.notify_all();
}

asio::awaitable<void> session(TestServer::State* st, tcp::socket socket) {
    // Counted open from its accept on.
    struct Closed {
        TestServer::State* st;
        ~Closed() { count_open(st, -1); }
    } closed{st};
    // Declared after the guard, so it is destroyed first: the socket is closed before the open
    // count falls.
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, since a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        // Also the normal way out, when the client closes a kept-alive connection.
        if (ec) co_return;
        const std::string target(req.target());
        const std::string path = path_of(target);
        if (websocket::is_upgrade(req)) {
            std::optional<WsScript> script;
            {
                std::lock_guard lock(st->m);
                // Copied out, so the mutex is not held while the session is suspended.
                if (auto it = st->ws_routes.find(path); it != st->ws_routes.end()) script = it->second;
            }
            if (script && !script->refuse) {
                co_await ws_session(st, std::move(stream), std::move(req), path, *script);
                co_return;
            }
            http::response<http::string_body> res{http::status::forbidden, req.version()};
            res.prepare_payload();
            co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            co_return;
        }
        SeenRequest seen;
        seen.method = std::string(req.method_string());
        seen.target = target;
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            seen.headers.emplace_back(name, std::string(f.value()));
        }
        seen.body = req.body();
        TestServer::Route route;
        {
            std::lock_guard lock(st->m);
            // Recorded before the reply is made, so a client that has its answer will find its
            // request in requests().
            st->seen[path].push_back(seen);
            // The copy lets the handler run unlocked; it may call requests() or route() itself
            // without deadlocking on this mutex.
            if (auto it = st->routes.find(path); it != st->routes.end()) route = it->second;
        }
        Reply reply = route ? route(seen) : Reply::text("not found", 404);
        co_await wait_ms(reply.head_delay);
        // Only the head goes through Beast, with an empty body; the parts are written by hand
        // below so that each can have its delay.
        http::response<http::empty_body> head{static_cast<http::status>(reply.status), 11};
        // insert keeps repeated names, so a reply can carry the same header twice.
        for (const auto& [k, v] : reply.headers) head.insert(k, v);
        std::size_t total = 0;
        for (const auto& p : reply.parts) total += p.second.size();
        if (reply.chunked) head.chunked(true);
        else head.content_length(total);
        // For an announced close this adds "Connection: close"; a silent one leaves the client
        // expecting to reuse the connection.
        head.keep_alive(req.keep_alive() && reply.close != Reply::Close::announced);
        http::response_serializer<http::empty_body> sr{head};
        auto [hec, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        for (const auto& [delay, part] : reply.parts) {
            co_await wait_ms(delay);
            std::string wire = part;
            if (reply.chunked) {
                char len[32];
                // The size is in hex: a 26-byte part goes out as "1a", CRLF, the bytes, CRLF.
                std::snprintf(len, sizeof len, "%zx\r\n", part.size());
                wire = std::string(len) + part + "\r\n";
                // A zero-size chunk would end the body early, so an empty part adds just its
                // delay.
                if (part.empty()) continue;
            }
            auto [wec, wn] = co_await asio::async_write(stream.socket(), asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
        if (reply.chunked) {
            // The zero chunk, the trailers and a blank line end the body; one trailer x=1 gives
            // "0\r\nx: 1\r\n\r\n".
            std::string last = "0\r\n";
            for (const auto& [k, v] : reply.trailers) last += k + ": " + v + "\r\n";
            last += "\r\n";
            auto [wec, wn] = co_await asio::async_write(stream.socket(), asio::buffer(last),
                                                        asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
        if (reply.close != Reply::Close::no) {
            boost::system::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            co_return;
        }
        if (!req.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_loop(TestServer::State* st) {
    for (;;) {
        auto [ec, socket] = co_await st->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        ++st->connections;
        // Raised before the session starts; the guard in session takes it back.
        count_open(st, 1);
        asio::co_spawn(st->ioc, session(st, std::move(socket)), asio::detached);
    }
}

}  // namespace

TestServer::TestServer() : st_(std::make_unique<State>()) {
    // Port 0 lets the system choose a free port, which is read back once bound.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    st_->acceptor.open(ep.protocol());
    st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    st_->acceptor.bind(ep);
    st_->acceptor.listen();
    port_ = st_->acceptor.local_endpoint().port();
    // Spawned before the thread starts, because run() returns at once when there is no work.
    asio::co_spawn(st_->ioc, accept_loop(st_.get()), asio::detached);
    thread_ = std::thread([this] { st_->ioc.run(); });
}

TestServer::~TestServer() {
    // Stopping abandons suspended sessions where they are; their frames go with the context. The
    // join must come before st_ is destroyed, as the thread still uses it.
    st_->ioc.stop();
    thread_.join();
}

void TestServer::route(const std::string& path, Route r) {
    std::lock_guard lock(st_->m);
    // Replaces an earlier route for the path; a request already being answered keeps its copy.
    st_->routes[path] = std::move(r);
}

void TestServer::ws_route(const std::string& path, WsScript s) {
    std::lock_guard lock(st_->m);
    st_->ws_routes[path] = std::move(s);
}

std::string TestServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
std::string TestServer::ws_url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

// Keyed without the query: "/a" also covers requests for "/a?x=1", whose full target is in each
// record.
std::vector<SeenRequest> TestServer::requests(const std::string& path) const {
    std::lock_guard lock(st_->m);
    auto it = st_->seen.find(path);
    return it == st_->seen.end() ? std::vector<SeenRequest>{} : it->second;
}

std::vector<std::string> TestServer::ws_received(const std::string& path) const {
    std::lock_guard lock(st_->m);
    auto it = st_->ws_messages.find(path);
    return it == st_->ws_messages.end() ? std::vector<std::string>{} : it->second;
}

int TestServer::ws_connections(const std::string& path) const {
    std::lock_guard lock(st_->m);
    auto it = st_->ws_connects.find(path);
    return it == st_->ws_connects.end() ? 0 : it->second;
}

int TestServer::connections() const { return st_->connections.load(); }

int TestServer::open_connections_once_at_most(int n, std::chrono::milliseconds within) const {
    std::unique_lock lock(st_->open.m);
    // The result is ignored because the returned count tells: with n = 0 and two connections open,
    // 0 means both closed in time, 1 or 2 that time ran out.
    st_->open.changed.wait_for(lock, within, [&] { return st_->open.n <= n; });
    return st_->open.n;
}

int TestServer::ws_closed_by_client(const std::string& path) const {
    std::lock_guard lock(st_->m);
    auto it = st_->ws_client_closes.find(path);
    return it == st_->ws_client_closes.end() ? 0 : it->second;
}

std::string gzip(const std::string& text) {
    z_stream zs{};
    // 31 is the largest window, 15, plus 16, which asks zlib for a gzip wrapper instead of its
    // own.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // compressBound reckons with the smaller zlib wrapper; the 64 extra bytes cover the gzip
    // header and trailer, so a single deflate call can finish.
    std::string out(compressBound(text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

}  // namespace zuka_net::test
