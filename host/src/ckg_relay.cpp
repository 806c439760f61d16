#include "ckg_relay.hpp"

#include "notes.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvo::host {

namespace {

// Apart from the boot channel's handles, which count from 1.
constexpr int64_t first_handle = int64_t{1} << 40;
constexpr int connect_wait_ms = 5000;

// A connected stream socket to the target, or the reason there is none.
std::expected<int, std::string> dial(const CkgTarget& target) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &found); rc != 0)
        return std::unexpected(std::string(::gai_strerror(rc)));
    std::string last = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc < 0 && errno == EINPROGRESS) {
            pollfd wait{fd, POLLOUT, 0};
            rc = ::poll(&wait, 1, connect_wait_ms);
            int error = 0;
            socklen_t size = sizeof error;
            if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) rc = 0;
            else {
                errno = rc == 0 ? ETIMEDOUT : (error ? error : errno);
                rc = -1;
            }
        }
        if (rc == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            ::freeaddrinfo(found);
            return fd;
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return std::unexpected(std::move(last));
}

}  // namespace

std::expected<CkgTarget, std::string> parse_ckg_target(std::string_view text) {
    CkgTarget target;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::unexpected("--ckg " + std::string(text) + ": expected HOST:PORT");
        target.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos || text.find(':') != colon)
            return std::unexpected("--ckg " + std::string(text) + ": expected HOST:PORT");
        target.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
    }
    unsigned number = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (target.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
        number > 65535)
        return std::unexpected("--ckg " + std::string(text) + ": expected HOST:PORT with a port from 1 to 65535");
    target.port = std::string(port);
    return target;
}

std::expected<std::optional<CkgTarget>, std::string> use_ckg_option(const std::optional<std::string>& option) {
    if (!option) return std::optional<CkgTarget>();
    auto target = parse_ckg_target(*option);
    if (!target) return std::unexpected(std::move(target.error()));
    ::setenv("CKG_USE_ZUKA_IPC", "1", 0);
    return std::optional<CkgTarget>(std::move(*target));
}

struct CkgRelay::Connection {
    explicit Connection(int socket) : fd(socket) {}
    ~Connection() {
        if (reader.joinable()) reader.join();
        ::close(fd);
    }
    const int fd;
    std::mutex writing;
    std::thread reader;
};

CkgRelay::CkgRelay(CkgTarget target, const BP_IpcClientTable* library, SerialExecutor& executor)
    : target_(std::move(target)), library_(library), executor_(executor), next_handle_(first_handle) {}

CkgRelay::~CkgRelay() { stop(); }

bool CkgRelay::owns(int64_t handle) const { return handle >= first_handle; }

int64_t CkgRelay::connect() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return -1;
    }
    auto fd = dial(target_);
    if (!fd) {
        note("connect(\"ckg\"): {}:{}: {}; returning -1", target_.host, target_.port, fd.error());
        return -1;
    }
    auto connection = std::make_shared<Connection>(*fd);
    int64_t handle;
    {
        std::lock_guard lock(mutex_);
        handle = next_handle_++;
        open_.emplace(handle, connection);
    }
    connection->reader = std::thread([this, handle, connection] { read_lines(handle, connection); });
    note("connect(\"ckg\") -> client {} to {}:{}", handle, target_.host, target_.port);
    return handle;
}

void CkgRelay::write(int64_t handle, std::span<const uint8_t> data) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        if (auto it = open_.find(handle); it != open_.end()) connection = it->second;
    }
    if (!connection) {
        note("write on code graph client {}, which is not open; dropped", handle);
        return;
    }
    std::string line(reinterpret_cast<const char*>(data.data()), data.size());
    line += '\n';
    std::lock_guard lock(connection->writing);
    for (std::size_t sent = 0; sent < line.size();) {
        ssize_t n = ::send(connection->fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            note("code graph client {}: write failed: {}", handle, std::strerror(errno));
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void CkgRelay::disconnect(int64_t handle) {
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(mutex_);
        auto it = open_.find(handle);
        if (it == open_.end()) return;
        connection = std::move(it->second);
        open_.erase(it);
    }
    ::shutdown(connection->fd, SHUT_RDWR);
    // The reader ends on the shutdown; the last owner joins it and closes the socket.
    if (connection->reader.joinable() && connection->reader.get_id() != std::this_thread::get_id())
        connection->reader.join();
}

void CkgRelay::stop() {
    std::map<int64_t, std::shared_ptr<Connection>> open;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        open.swap(open_);
    }
    for (auto& [handle, connection] : open) {
        ::shutdown(connection->fd, SHUT_RDWR);
        if (connection->reader.joinable()) connection->reader.join();
    }
}

void CkgRelay::read_lines(int64_t handle, std::shared_ptr<Connection> connection) {
    std::string pending;
    std::vector<char> buffer(64 * 1024);
    auto deliver = [&](std::string frame) {
        if (frame.empty() || !library_ || !library_->on_message) return;
        executor_.post([library = library_, handle, frame = std::move(frame)] {
            library->on_message(handle, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        });
    };
    for (;;) {
        ssize_t n = ::recv(connection->fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string frame = pending.substr(0, end);
            if (!frame.empty() && frame.back() == '\r') frame.pop_back();
            pending.erase(0, end + 1);
            deliver(std::move(frame));
        }
    }
    bool ours = false;
    {
        std::lock_guard lock(mutex_);
        ours = open_.contains(handle);
    }
    if (ours) note("code graph client {}: the service closed the connection", handle);
    connection.reset();
}

}  // namespace corvo::host
