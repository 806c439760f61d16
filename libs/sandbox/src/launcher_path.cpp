#include "corvo/sandbox/launcher_path.hpp"

#include <filesystem>
#include <mutex>

namespace corvo::sandbox {

namespace {
struct Setting {
    std::mutex m;
    std::optional<std::string> path;
};
Setting& setting() {
    // Never deleted, so the setting stays usable while other static objects are destroyed at exit.
    static Setting* s = new Setting();
    return *s;
}
}  // namespace

void set_sandbox_cli_path(std::string path) {
    auto& s = setting();
    std::lock_guard lock(s.m);
    s.path = std::move(path);
}

std::optional<std::string> sandbox_cli_path() {
    auto& s = setting();
    std::lock_guard lock(s.m);
    return s.path;
}

std::optional<std::string> stand_in_dir_of(const std::string& cli_dir) {
    if (cli_dir.empty()) return std::nullopt;
    std::error_code ec;
    auto dir = std::filesystem::path(cli_dir).parent_path() / "libexec" / "vemo-sandbox";
    // The error_code form makes a failed lookup count as no folder instead of throwing.
    if (!std::filesystem::is_directory(dir, ec)) return std::nullopt;
    return dir.string();
}

}  // namespace corvo::sandbox
