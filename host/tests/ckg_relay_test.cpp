// The host IPC server "ckg" of --ckg: its target's form, and frames relayed one JSON text per line
// each way, a line split over reads or several in one read handed on whole and in order.

#include "ckg_relay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvo::host {
namespace {

TEST(CkgTarget, HostAndPortAreReadAndAnythingElseRefused) {
    struct Case {
        std::string text;
        std::string outcome;  // "host port" or the error
    };
    const Case cases[] = {
        {"127.0.0.1:4000", "127.0.0.1 4000"},
        {"localhost:1", "localhost 1"},
        {"[::1]:65535", "::1 65535"},
        {"127.0.0.1", "--ckg 127.0.0.1: expected HOST:PORT"},
        {"::1:80", "--ckg ::1:80: expected HOST:PORT"},
        {":80", "--ckg :80: expected HOST:PORT with a port from 1 to 65535"},
        {"h:0", "--ckg h:0: expected HOST:PORT with a port from 1 to 65535"},
        {"h:65536", "--ckg h:65536: expected HOST:PORT with a port from 1 to 65535"},
        {"h:8x", "--ckg h:8x: expected HOST:PORT with a port from 1 to 65535"},
    };
    for (const auto& c : cases) {
        auto t = parse_ckg_target(c.text);
        EXPECT_EQ(t ? t->host + " " + t->port : t.error(), c.outcome) << c.text;
    }
}

// What the relay_library was handed, frame by frame.
struct RelayedFrames {
    std::mutex m;
    std::condition_variable changed;
    std::vector<std::pair<int64_t, std::string>> got;
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
};
RelayedFrames relayed_frames;

void on_relayed_frame(int64_t handle, const uint8_t* data, size_t len) {
    std::lock_guard lock(relayed_frames.m);
    relayed_frames.got.emplace_back(handle, std::string(reinterpret_cast<const char*>(data), len));
    relayed_frames.changed.notify_all();
}
const BP_IpcClientTable relay_library{on_relayed_frame};

struct RelayListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    RelayListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), size), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~RelayListener() { ::close(fd); }
};

std::string read_relayed_line(int fd) {
    std::string out;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
        out += c;
        if (c == '\n') break;
    }
    return out;
}

TEST(CkgRelay, FramesGoOutAsLinesAndLinesComeBackAsFrames) {
    RelayListener service;
    SerialExecutor executor("test relayed_frames");
    CkgRelay relay({"127.0.0.1", std::to_string(service.port)}, &relay_library, executor);
    const int64_t handle = relay.connect();
    ASSERT_GE(handle, 0);
    EXPECT_TRUE(relay.owns(handle));
    EXPECT_FALSE(relay.owns(1));  // the boot channel's first handle
    const int peer = ::accept4(service.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);

    const std::string request = R"({"jsonrpc":"2.0","id":0,"method":"ckg.Ping"})";
    relay.write(handle, std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    EXPECT_EQ(read_relayed_line(peer), request + "\n");

    const std::string replies = "{\"id\":0}\n{\"id\":1}\r\n{\"id\"";
    ::send(peer, replies.data(), replies.size(), MSG_NOSIGNAL);
    ASSERT_TRUE(relayed_frames.wait_for(2));
    ::send(peer, ":2}\n", 4, MSG_NOSIGNAL);
    ASSERT_TRUE(relayed_frames.wait_for(3));
    {
        std::lock_guard lock(relayed_frames.m);
        const std::vector<std::pair<int64_t, std::string>> expected{
            {handle, R"({"id":0})"}, {handle, R"({"id":1})"}, {handle, R"({"id":2})"}};
        EXPECT_EQ(relayed_frames.got, expected);
    }
    relay.disconnect(handle);
    char c = 0;
    EXPECT_EQ(::recv(peer, &c, 1, 0), 0);  // the service sees the connection end
    ::close(peer);

    // A service that is not there: no connection.
    int closed_port = 0;
    {
        RelayListener gone;
        closed_port = gone.port;
    }
    CkgRelay nowhere({"127.0.0.1", std::to_string(closed_port)}, &relay_library, executor);
    EXPECT_EQ(nowhere.connect(), -1);
    executor.stop();
}

}  // namespace
}  // namespace corvo::host
