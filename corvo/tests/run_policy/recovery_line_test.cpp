// The recovery line, run by sh with the real vemo-sandbox, writes the same configuration as the
// library's own back end for the same permissions, whatever characters the paths hold.
#include "domain/run_policy/sandbox_readiness.hpp"
#include "domain/sandbox/sandbox_config.hpp"

#include "corvo/sandbox/macos_sandbox.hpp"
#include "corvo/sandbox/process.hpp"

#include "policy_fakes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::run_policy {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(RecoveryLine, ShRunsItIntoTheLinkedUpsertsConfiguration) {
    TempDir root;
    // The permission loader reads the home and user data folders, so both are redirected before it
    // runs. Otherwise the settings of whoever runs the test would enter the list.
    ScopedEnv home("HOME", (root.path() / "home").string());
    ScopedEnv data("KESTO_USER_DATA_DIR", (root.path() / "data").string());
    // The name holds a space, a single quote and the four characters sh still interprets inside
    // double quotes.
    const fs::path ws = root.path() / "w s'q\"d$x`b`\\z";
    fs::create_directories(ws);
    const auto permissions = sandbox_config::load_sandbox_config(nullptr, {ws.string()});
    // The workspace must come through literally, its dollar sign not taken for a variable.
    ASSERT_EQ(permissions.front().value, ws.string());

    // If sh expanded this $HOME, the file would land elsewhere and the read below would find
    // nothing.
    const fs::path by_line = root.path() / "by line $HOME";
    const fs::path by_library = root.path() / "by library";
    const std::string line = upsert_config_command_line(false, VEMO_SANDBOX_PROGRAM, by_line.string(), "proj 'x'", permissions);
    auto child = sandbox::spawn({.program = "sh", .args = {"-c", line}, .stdin_from_null = true});
    ASSERT_TRUE(child);
    auto status = sandbox::wait_child(*child);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << line;

    auto backend = sandbox::new_mac_os_sandbox(by_library.string());
    sandbox::SandboxConfig config{"proj 'x'", permissions};
    auto written = test::run(backend->upsert_config(std::move(config), std::nullopt));
    ASSERT_TRUE(written) << written.error().message;

    const auto a = read_text(sandbox::make_config_path(by_line, "proj 'x'"));
    const auto b = read_text(sandbox::make_config_path(by_library, "proj 'x'"));
    // read_text returns an empty string for a missing file, so two unwritten files would otherwise
    // compare equal.
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace corvo::run_policy
