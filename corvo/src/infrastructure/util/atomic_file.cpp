#include "infrastructure/util/atomic_file.hpp"

#include "corvo/base/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace corvo::util {

namespace {

std::string reason(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
    // The system stops reading a path at its first NUL: another file than the one named would be written.
    if (path.native().find('\0') != std::string::npos)
        return std::unexpected(std::string("invalid file path: it contains a NUL character"));
    const std::filesystem::path temp = path.string() + ".tmp-" + base::random_hex(8);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(reason("create temporary file"));
    auto fail = [&](std::string_view step) {
        std::string error = reason(step);
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    };
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("write temporary file");
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return fail("flush temporary file");
    if (::close(fd) != 0) {
        std::string error = reason("close temporary file");
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        std::string error = reason("replace file");
        ::unlink(temp.c_str());
        return std::unexpected(std::move(error));
    }
    return {};
}

}  // namespace corvo::util
