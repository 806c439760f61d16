/*
 * Plays a JSON-RPC server inside the test process and remembers which methods were called. One
 * thread accepts connections and gives each a reader thread, which cuts the bytes into lines,
 * records the method under the mutex and then asks the script for the reply. The test reads that
 * record from its own thread while readers may still be adding to it. Destruction shuts the
 * sockets down to wake blocked threads, joins them, and closes the descriptors last. The free
 * functions build the usual script and pick lines out of the chat log.
 */
#pragma once
// A JSON-RPC code graph stand-in for `corvo-host chat --ckg HOST:PORT`: one JSON text per line each
// way, each request recorded and answered as its script says; and readers of the chat's log.
#include "chat_cli_fixture.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvo::e2e {

// A JSON-RPC service on 127.0.0.1, one message per line: each request is recorded and answered
// with the result or error its script gives, or not at all.
class LineJsonRpcService {
public:
    // The reply's "result" or "error" member, or nothing for no reply.
    using Script = std::function<std::optional<json::object>(const std::string& method)>;

    explicit LineJsonRpcService(Script script) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one and getsockname reads it back for
        // target().
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            ADD_FAILURE() << "the stand-in cannot listen";
        port_ = ntohs(address.sin_port);
        // Started in the body because mutex_ and the vectors are declared after acceptor_ and must
        // exist before the thread uses them.
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~LineJsonRpcService() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        // Once the acceptor is gone, no connection or reader can be added behind the swap below.
        acceptor_.join();
        ::close(listener_);
        // Readers are joined outside the lock: one of them may be waiting for the mutex in
        // answer(), and joining it while holding the mutex would deadlock.
        std::vector<std::thread> readers;
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
            readers.swap(readers_);
        }
        for (auto& r : readers) r.join();
        // Closing waits for the joins, so no reader can touch a descriptor number that was already
        // reused.
        for (int fd : connections_) ::close(fd);
    }
    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> methods() const {
        std::lock_guard lock(mutex_);
        return methods_;
    }
    std::size_t count(const std::string& method) const {
        auto all = methods();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
    }

private:
    void accept_all() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            readers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        std::string pending;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            // One recv may bring part of a line or several lines: after `{..}\n{"id` the first
            // text is answered and `{"id` waits in pending for the rest.
            for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                answer(fd, line);
            }
        }
    }
    void answer(int fd, const std::string& line) {
        boost::system::error_code ec;
        auto message = json::parse(line, ec);
        if (ec || !message.is_object()) return;
        const auto& request = message.as_object();
        const auto* method = request.if_contains("method");
        const auto* id = request.if_contains("id");
        // A notification, having no id, is neither recorded nor answered.
        if (!method || !method->is_string() || !id) return;
        const std::string name(method->as_string());
        {
            // Recorded before the script runs, so a call left without a reply still counts. The
            // script runs outside the lock, and several readers may call it at once.
            std::lock_guard lock(mutex_);
            methods_.push_back(name);
        }
        auto reply_member = script_(name);
        if (!reply_member) return;
        // The id goes back with the JSON type it came in, number or string.
        json::object reply{{"jsonrpc", "2.0"}, {"id", *id}};
        for (auto& [key, value] : *reply_member) reply[key] = value;
        const std::string text = json::serialize(reply) + "\n";
        (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> readers_;
    std::vector<std::string> methods_;
};

// The session's calls answered, the code chunk retrieval as `chunk` says.
inline LineJsonRpcService::Script ckg_service_answering(std::function<std::optional<json::object>()> chunk) {
    return [chunk](const std::string& method) -> std::optional<json::object> {
        if (method == "ckg.RetrieveCodeChunk") return chunk();
        if (method == "ckg.Ping") return json::object{{"result", nullptr}};
        return json::object{{"result", {{"code", 0}}}};
    };
}

// The log's lines about the code graph, for a failure's message.
inline std::string ckg_log_lines(const std::string& log) {
    std::string out;
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        auto line = log.substr(start, end - start);
        if (line.find("CKG") != std::string::npos || line.find("ckg") != std::string::npos || line.find("jrpc") != std::string::npos) out += line + "\n";
        start = end + 1;
    }
    return out;
}

inline std::size_t log_occurrences_of(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

}  // namespace corvo::e2e
