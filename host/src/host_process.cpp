#include "host_process.hpp"

#include "notes.hpp"

#include "corvo/base/env.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace corvo::host {
namespace fs = std::filesystem;
namespace env = corvo::base::env;
using corvo::base::read_env_bytes;

std::optional<std::string> temporary_data_dir;

// Ends the process without running static destructors: the library's threads may still be alive.
[[noreturn]] void finish(int status) {
    if (temporary_data_dir) {
        std::error_code ec;
        fs::remove_all(*temporary_data_dir, ec);
        if (ec) note("cannot remove the data folder {}: {}", *temporary_data_dir, ec.message());
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

std::string default_library_path() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return "../lib/libcorvo.so";
    return (self.parent_path() / ".." / "lib" / "libcorvo.so").lexically_normal().string();
}

namespace {

// Starts a process of its own session that removes `dir` once every holder of a pipe's writing end
// (this process, and nothing it executes) is gone: the library ends the process itself with
// std::_Exit when its start fails, which finish() never sees. Between the fork and the exec the
// child only makes async-signal-safe calls; it holds no descriptor of this process but the pipe.
void remove_once_gone(const std::string& dir) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const char* const argv[] = {"rm", "-rf", "--", dir.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::dup2(ends[0], 3) == 3) {
            ::close_range(4, ~0u, 0);  // the writing end among them
            for (;;) {
                char byte;
                const ssize_t n = ::read(3, &byte, 1);
                if (n == 0) {
                    ::close(3);
                    ::execv("/bin/rm", const_cast<char* const*>(argv));
                    break;
                }
                if (n < 0 && errno != EINTR) break;
            }
        }
        ::_exit(0);
    }
    ::close(ends[0]);
    if (pid < 0) ::close(ends[1]);
    // Otherwise the writing end stays open, unused, for the rest of the process's life.
}

}  // namespace

// The folder named by --data-dir, else by KESTO_MODULAR_DATA_DIR, else a fresh temporary one.
std::expected<std::string, DataDirError> prepare_data_dir(const std::optional<std::string>& option) {
    auto from_env = read_env_bytes(env::modular_data_dir);
    std::optional<std::string> wanted = option;
    if (!wanted && from_env && !from_env->empty()) wanted = std::move(from_env);
    if (wanted) {
        const char* source = option ? "--data-dir" : "KESTO_MODULAR_DATA_DIR";
        std::error_code ec;
        fs::create_directories(*wanted, ec);
        if (ec)
            return std::unexpected(DataDirError{
                exit_bad_input, fmt::format("{} {}: cannot create the folder: {}", source, *wanted, ec.message())});
        auto absolute = fs::absolute(*wanted, ec);
        if (ec) return std::unexpected(DataDirError{exit_bad_input, fmt::format("{} {}: {}", source, *wanted, ec.message())});
        return absolute.lexically_normal().string();
    }
    auto base = read_env_bytes(env::tmpdir).value_or("/tmp");
    std::string pattern = (fs::path(base.empty() ? "/tmp" : base) / "corvo-host-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return std::unexpected(DataDirError{1, fmt::format("cannot create a data folder {}: {}", pattern, std::strerror(errno))});
    temporary_data_dir = pattern;
    remove_once_gone(pattern);
    return pattern;
}

void export_data_dir(const std::string& data_dir) {
    ::setenv("KESTO_MODULAR_DATA_DIR", data_dir.c_str(), 1);
    ::setenv("DB_PATH", (data_dir + "/corvo/snapshot.db").c_str(), 0);
    ::setenv("FILE_BASE_DIR", (data_dir + "/corvo/file_store").c_str(), 0);
}

}  // namespace corvo::host
