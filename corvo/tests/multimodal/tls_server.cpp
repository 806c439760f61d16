/*
 * Runs a small HTTPS server on a thread of its own: one coroutine accepts connections and starts
 * another for each, which does the handshake and then records and answers requests until the
 * connection ends. State is shared between the server object, the thread and the coroutines. The
 * constructor fills in certificate, status and body before the thread starts, so afterwards the
 * request list is what both sides touch, and a mutex guards it. The destructor stops the loop,
 * joins the thread and then removes the certificate file.
 */
#include "tls_server.hpp"
#include "../http/self_signed.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <unistd.h>

namespace corvo::multimodal_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

struct TlsServer::State {
    asio::io_context io;
    ssl::context tls{ssl::context::tls_server};
    // Port 0 lets the system choose a free port. The acceptor is bound and listening once
    // constructed, so a client can connect before the thread runs. It is declared after io because
    // it is built on it.
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread thread;
    std::filesystem::path ca_file;
    int status = 200;
    std::string body;
    mutable std::mutex m;
    std::vector<http_test::RecordedRequest> requests;
};

namespace {

// The state is taken by value so that the coroutine's own frame keeps it alive while it is
// suspended; a reference could dangle.
asio::awaitable<void> serve(std::shared_ptr<TlsServer::State> s, tcp::socket socket) {
    ssl::stream<tcp::socket> stream(std::move(socket), s->tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    // A client that rejects the certificate ends up here. Errors go into ec and don't throw, so
    // the connection just ends, with no request recorded.
    if (ec) co_return;
    // Lives outside the loop because a read may take in bytes of the next request, which the next
    // round then needs.
    beast::flat_buffer buffer;
    for (;;) {
        beast::http::request<beast::http::string_body> request;
        co_await beast::http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        http_test::RecordedRequest recorded;
        recorded.method = std::string(request.method_string());
        recorded.target = std::string(request.target());
        recorded.body = request.body();
        for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
        recorded.at = std::chrono::steady_clock::now();
        {
            // The request is stored before the reply is written, so a client that has its answer
            // will find it in requests(). The block ends the lock before the next co_await, so it
            // isn't held across a suspension.
            std::lock_guard lock(s->m);
            s->requests.push_back(std::move(recorded));
        }
        beast::http::response<beast::http::string_body> response{static_cast<beast::http::status>(s->status), 11};
        response.body() = s->body;
        response.keep_alive(request.keep_alive());
        // Sets Content-Length from the body, so that the client knows where the reply ends on a
        // connection that stays open.
        response.prepare_payload();
        co_await beast::http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || !request.keep_alive()) co_return;
    }
}

asio::awaitable<void> accept_all(std::shared_ptr<TlsServer::State> s) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Detached, so a slow connection doesn't hold up the next accept.
        asio::co_spawn(s->io, serve(s, std::move(socket)), asio::detached);
    }
}

}  // namespace

TlsServer::TlsServer(int status, std::string body) : state_(std::make_shared<State>()) {
    const http_test::SelfSigned pem = http_test::self_signed_localhost();
    state_->tls.use_certificate_chain(asio::buffer(pem.cert));
    state_->tls.use_private_key(asio::buffer(pem.key), ssl::context::pem);
    // Process id and port together keep the names of servers alive at the same time apart.
    state_->ca_file = std::filesystem::temp_directory_path() /
                      ("corvo-tls-" + std::to_string(::getpid()) + "-" +
                       std::to_string(state_->acceptor.local_endpoint().port()) + ".pem");
    std::ofstream(state_->ca_file) << pem.cert;
    state_->status = status;
    state_->body = std::move(body);
    asio::co_spawn(state_->io, accept_all(state_), asio::detached);
    // Started last, when certificate, status and body are in place, because they are read without
    // a lock. The lambda holds its own share of the state.
    state_->thread = std::thread([s = state_] { s->io.run(); });
}

TlsServer::~TlsServer() {
    // Stopping makes run() return even with connections open; without it the join below would wait
    // forever.
    state_->io.stop();
    if (state_->thread.joinable()) state_->thread.join();
    std::error_code ec;
    std::filesystem::remove(state_->ca_file, ec);
}

std::string TlsServer::host() const {
    return "127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port());
}

std::string TlsServer::ca_file() const { return state_->ca_file.string(); }

// Returns a copy made under the lock, so the caller can go through it while the server records
// more.
std::vector<http_test::RecordedRequest> TlsServer::requests() const {
    std::lock_guard lock(state_->m);
    return state_->requests;
}

}  // namespace corvo::multimodal_test
