#pragma once
// A local HTTP and WebSocket server for the end-to-end tests, on 127.0.0.1 with an ephemeral port.
// Each route answers with a scripted reply: status, headers, body parts with delays before them,
// or a WebSocket session that pushes, echoes and closes as told.

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zuka_net::test {

struct SeenRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    const std::string* header(const std::string& name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return &v;
        return nullptr;
    }
};

struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::pair<std::chrono::milliseconds, std::string>> parts;  // delay before each part
    std::chrono::milliseconds head_delay{0};
    bool chunked = false;  // otherwise content-length of all parts
    std::vector<std::pair<std::string, std::string>> trailers;  // after the last chunk
    // After this answer the server closes the connection: saying so ("Connection: close") or not.
    enum class Close { no, announced, silently } close = Close::no;
    static Reply text(std::string body, int status = 200) {
        Reply r;
        r.status = status;
        r.parts.push_back({std::chrono::milliseconds(0), std::move(body)});
        return r;
    }
};

struct WsScript {
    std::vector<std::string> pushes;  // sent right after the handshake
    bool echo = true;                 // every message comes back as "echo:<text>"
    std::chrono::milliseconds close_after{-1};  // the server closes the connection (normal close)
    bool refuse = false;                         // answer the upgrade with 403
};

class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;

    using Route = std::function<Reply(const SeenRequest&)>;
    void route(const std::string& path, Route r);
    void ws_route(const std::string& path, WsScript s);

    std::string url(const std::string& path) const;
    std::string ws_url(const std::string& path) const;
    unsigned short port() const { return port_; }

    std::vector<SeenRequest> requests(const std::string& path) const;
    std::vector<std::string> ws_received(const std::string& path) const;
    int ws_connections(const std::string& path) const;
    int ws_closed_by_client(const std::string& path) const;
    // The connections accepted so far.
    int connections() const;
    // The connections still open once at most `n` are, or when `within` has passed.
    int open_connections_once_at_most(int n, std::chrono::milliseconds within) const;

    // Internals used by the sessions.
    struct State;

private:
    std::unique_ptr<State> st_;
    unsigned short port_ = 0;
    std::thread thread_;
};

// gzip of the text.
std::string gzip(const std::string& text);

}  // namespace zuka_net::test
