#include "ws_token.hpp"

#include "corvo/base/encoding.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvo::host {
namespace {

std::string errno_text() { return std::strerror(errno); }

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// A secret: its bytes come straight from the system, never from the id generator's reserve.
std::expected<std::string, std::string> random_ws_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(fmt::format("no random bytes for the token: {}", errno_text()));
        got += static_cast<std::size_t>(n);
    }
    std::string token = base::to_hex(bytes);
    explicit_bzero(bytes, sizeof bytes);
    return token;
}

std::expected<void, std::string> write_ws_token_file(const std::string& path, const std::string& token) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("cannot create {}: {}", path, errno_text()));
    // an earlier file keeps its old bits through O_CREAT
    if (::fchmod(fd, 0600) != 0 || !write_all(fd, token.data(), token.size())) {
        auto error = fmt::format("cannot write {}: {}", path, errno_text());
        ::close(fd);
        return std::unexpected(error);
    }
    if (::close(fd) != 0) return std::unexpected(fmt::format("cannot write {}: {}", path, errno_text()));
    return {};
}

std::expected<void, std::string> websocket_address_free(const std::string& host, unsigned short port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        return std::unexpected(fmt::format("{}:{}: {}", host, port, ::gai_strerror(rc)));
    std::string why = fmt::format("{}:{}: no address", host, port);
    bool free = false;
    // The first address that binds is the one the library listens on.
    for (addrinfo* a = found; a && !free; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            why = fmt::format("{}:{}: {}", host, port, std::strerror(errno));
            continue;
        }
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0) free = true;
        else why = fmt::format("{}:{}: {}", host, port, std::strerror(errno));
        ::close(fd);
    }
    ::freeaddrinfo(found);
    if (free) return {};
    return std::unexpected(why);
}

}  // namespace corvo::host
