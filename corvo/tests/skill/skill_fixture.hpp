/*
 * Lets plain tests drive asynchronous skill code against a throwaway folder. SkillDirs creates the
 * folders and sets the environment on construction, so the code under test must run during the
 * fixture's lifetime. Tests lay out their files with write_file and skill_md, then call the loader
 * directly or pass a coroutine to run(), which blocks until the result is there. The fakes take
 * the place of the IDE and the switch service, with answers that a test sets beforehand and
 * counters it can read afterwards. Since coroutines run on the runtime's threads, the counters are
 * atomic and the switch values sit behind a mutex.
 */
#pragma once
// A temporary home, user data folder and workspace for the skill tests, the environment pointed at
// them, and fakes of the IDE settings and the builtin-skill switches.

#include "domain/abtest/abtest_config_service.hpp"
#include "domain/skill/skill_roots.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/scoped_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace corvo::skill::testing {

namespace fs = std::filesystem;

// Blocks the calling thread on a future, and get() throws again whatever the coroutine threw. Call
// it from the test's thread: on a runtime thread it could wait for work that needs that very
// thread.
template <class T>
T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(a),
                                 boost::asio::use_future)
        .get();
}

using corvo::test_support::ScopedEnv;

inline void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps "\r\n" and bytes that are no text exactly as the test gives them.
    std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so a test that must tell the two apart has to check for
// existence too.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// extra goes right before the closing dashes, so it has to consist of whole lines, the last one
// ending in a line break.
inline std::string skill_md(std::string_view name, std::string_view description = "does things",
                            std::string_view extra = "") {
    return "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n" +
           std::string(extra) + "---\nBody of " + std::string(name) + "\n";
}

// HOME, KESTO_USER_DATA_DIR and two workspace folders below one temporary folder.
class SkillDirs : public ::testing::Test {
protected:
    SkillDirs()
        : root_(fs::temp_directory_path() / ("skills-" + std::to_string(std::random_device{}()))),
          home_env_("HOME", (root_ / "home").string()),
          profile_env_("USERPROFILE", std::nullopt),
          data_env_("KESTO_USER_DATA_DIR", (root_ / "data").string()) {
        fs::create_directories(home());
        fs::create_directories(data());
        fs::create_directories(ws("a"));
        fs::create_directories(ws("b"));
    }
    ~SkillDirs() override {
        // The error code keeps a failed removal from throwing out of the destructor, which would
        // end the test program.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path home() const { return root_ / "home"; }
    fs::path data() const { return root_ / "data"; }
    fs::path ws(std::string_view name) const { return root_ / "ws" / std::string(name); }
    std::string ws_text(std::string_view name) const { return ws(name).string(); }

    // Declared first because members are initialized in this order and the environment values
    // below are built from it.
    fs::path root_;
    ScopedEnv home_env_;
    ScopedEnv profile_env_;
    ScopedEnv data_env_;
};

class FakeIde final : public SkillIde {
public:
    bool agents = true;
    // Assign an unexpected error here to let the lookup fail.
    std::expected<std::string, ide_command::IdeCommandInvokeError> product = std::string("/nowhere/product");
    std::atomic<int> agents_calls{0};
    std::atomic<int> product_calls{0};

    boost::asio::awaitable<bool> agents_dir_enabled(chat::AgentContext) override {
        ++agents_calls;
        co_return agents;
    }
    boost::asio::awaitable<std::expected<std::string, ide_command::IdeCommandInvokeError>> product_data_folder(
        chat::AgentContext) override {
        ++product_calls;
        co_return product;
    }
};

// Switch values by switch; a missing entry fails like an IDE time-out.
class FakeSwitches final : public abtest::BuiltinSkillAbTests {
public:
    std::mutex m;
    std::map<abtest::SkillSwitch, bool> values;
    std::atomic<int> calls{0};

    SwitchRead get_skill_switch(abtest::SkillSwitch which, chat::AgentContext, std::optional<std::uint64_t>) override {
        ++calls;
        // The value is copied out under the lock, and the lock is released before the coroutine
        // finishes.
        std::optional<bool> v;
        {
            std::lock_guard lock(m);
            if (auto it = values.find(which); it != values.end()) v = it->second;
        }
        if (!v) co_return std::unexpected(ide_command::IdeCommandInvokeError::rpc("IDE Command timeout: Elapsed(())"));
        co_return abtest::SkillSwitchFlags{*v, false};
    }
    void set_all(bool on) {
        std::lock_guard lock(m);
        using S = abtest::SkillSwitch;
        // Until this is called the map is empty and each read fails; afterwards a test can erase
        // one entry to make just that switch fail.
        for (S s : {S::debugger, S::code_review, S::ui_code_design, S::generate_mini_app, S::knowledges, S::insights})
            values[s] = on;
    }
};

// No folders at all (nullopt) and an empty list are kept apart, as the loaders may treat them
// differently.
inline chat::AgentContext context_with(std::optional<std::vector<std::string>> folders, std::string user = "u-1") {
    chat::AgentContext c;
    c.workspace_folders = std::move(folders);
    c.user_info.user_id = std::move(user);
    return c;
}

}  // namespace corvo::skill::testing
