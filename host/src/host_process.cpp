#include "host_process.hpp"

#include "notes.hpp"

#include "corvo/base/env.hpp"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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
    return pattern;
}

void export_data_dir(const std::string& data_dir) {
    ::setenv("KESTO_MODULAR_DATA_DIR", data_dir.c_str(), 1);
    ::setenv("DB_PATH", (data_dir + "/corvo/snapshot.db").c_str(), 0);
    ::setenv("FILE_BASE_DIR", (data_dir + "/corvo/file_store").c_str(), 0);
}

}  // namespace corvo::host
