#pragma once
// The relay's end of the library's tunnel on 127.0.0.1: one connection at a time, its handshake
// kept, messages written and read from the test's side.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace corvo::e2e {

class ScriptedRelay {
public:
    ScriptedRelay() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        accepting_ = std::thread([this] { accept(); });
    }
    ~ScriptedRelay() {
        stop_ = true;
        if (accepting_.joinable()) accepting_.join();
    }
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    // Waits for the library's connection (30 s at most): true when it was accepted.
    bool connected() {
        if (accepting_.joinable()) accepting_.join();
        return ws_ != nullptr;
    }
    // A handshake header by its lower-case name; ":target" is the request target.
    std::optional<std::string> header(std::string_view name) const {
        auto it = handshake_.find(std::string(name));
        if (it == handshake_.end()) return std::nullopt;
        return it->second;
    }

    // Takes the next connection in place of the current one (connected() waits for it). Until
    // this is called, a new connection waits unanswered in the listen queue.
    void accept_next() {
        if (accepting_.joinable()) accepting_.join();
        ws_.reset();
        handshake_.clear();
        accepting_ = std::thread([this] { accept(); });
    }
    // The library's next message within `limit`, or nothing.
    std::optional<boost::json::object> next_within(std::chrono::milliseconds limit) {
        pollfd ready{ws_->next_layer().native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        auto got = read_until([](const auto& read) { return !read.empty(); });
        if (got.empty()) return std::nullopt;
        return std::move(got.front());
    }

    // Ends the connection from the relay's side, as a relay going away does.
    void close() {
        boost::system::error_code ec;
        ws_->close(boost::beast::websocket::close_code::going_away, ec);
    }

    void send(const std::string& text) {
        ws_->text(true);
        ws_->write(boost::asio::buffer(text));
    }
    // The library's messages until `done` holds for what was read so far (or the connection fails).
    std::vector<boost::json::object> read_until(const std::function<bool(const std::vector<boost::json::object>&)>& done) {
        std::vector<boost::json::object> out;
        while (!done(out)) {
            boost::beast::flat_buffer buffer;
            boost::system::error_code ec;
            ws_->read(buffer, ec);
            if (ec) break;
            out.push_back(boost::json::parse(boost::beast::buffers_to_string(buffer.data())).as_object());
        }
        return out;
    }

private:
    void accept() {
        pollfd ready{acceptor_.native_handle(), POLLIN, 0};
        for (int waited = 0; waited < 300 && !stop_; ++waited)
            if (::poll(&ready, 1, 100) > 0) break;
        if (stop_ || !(ready.revents & POLLIN)) return;
        boost::asio::ip::tcp::socket socket(io_);
        boost::system::error_code ec;
        acceptor_.accept(socket, ec);
        if (ec) return;
        timeval limit{30, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        boost::beast::flat_buffer buffer;
        boost::beast::http::request<boost::beast::http::string_body> request;
        boost::beast::http::read(socket, buffer, request, ec);
        if (ec) return;
        for (const auto& field : request) {
            std::string name(field.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            handshake_[name] = std::string(field.value());
        }
        handshake_[":target"] = std::string(request.target());
        auto ws = std::make_unique<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>>(std::move(socket));
        ws->set_option(boost::beast::websocket::stream_base::decorator([](boost::beast::websocket::response_type& r) {
            r.set(boost::beast::http::field::sec_websocket_protocol, "jsonrpc-2.0");
        }));
        ws->accept(request, ec);
        if (!ec) ws_ = std::move(ws);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread accepting_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
    std::map<std::string, std::string> handshake_;
};

}  // namespace corvo::e2e
