#include "launcher.hpp"

#include "corvo/base/env.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

#ifndef __APPLE__
// Puts the folder of our Linux stand-ins of sandbox-exec and log first on PATH. Done before any
// thread starts, so the back end and every child it starts find them.
void use_linux_stand_ins() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    auto dir = exe.parent_path().parent_path() / "libexec" / "vemo-sandbox";
    if (!std::filesystem::is_directory(dir, ec)) return;
    auto old_path = corvo::base::read_env_bytes(corvo::base::env::path);
    std::string path = dir.string();
    if (old_path && !old_path->empty()) path += ":" + *old_path;
    ::setenv("PATH", path.c_str(), 1);
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef __APPLE__
    use_linux_stand_ins();
#endif
    std::vector<std::string> args(argv, argv + argc);
    return corvo::vemo_sandbox::run_launcher(args);
}
