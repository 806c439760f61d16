/*
 * Lets ordinary test code run policy coroutines to their end and replaces their surroundings with
 * scripted objects. A test first sets the reply fields, then starts the work through the blocking
 * runner, and afterwards reads the counters and recorded calls. The fake sources hand out the fake
 * sandbox they own, so the test and the code under test work on the same object. Temporary folders
 * give tests a place for files that goes away with the scope.
 */
#pragma once
// The world of the run policy played by a test: the IDE's auto-run settings and launcher path, the
// dynamic configuration's auto-run section, a scripted sandbox back end; and what each was asked.

#include "domain/records/chat/agent_context.hpp"
#include "domain/run_policy/policy_sources.hpp"

#include "corvo/base/runtime.hpp"
#include "../support/scoped_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvo::run_policy::test {

// Spawns the coroutine on the task runtime and blocks the calling thread on its future, so it must
// be called from outside the runtime's own threads. The 30 second limit turns a coroutine that
// hangs into an exception, and get() rethrows whatever the coroutine threw.
template <class T>
T run(boost::asio::awaitable<T> work) {
    auto fut = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work),
                                     boost::asio::use_future);
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) throw std::runtime_error("did not end");
    return fut.get();
}

// Records what init and upsert_config were given and answers with the preset results. Its records
// have no lock, unlike those of FakeSources, so read them once the coroutine has ended.
class FakeSandbox final : public sandbox::Sandbox {
public:
    // The environment checks answered in turn (the last one repeats).
    std::deque<sandbox::SandboxResult<sandbox::EnvironmentCheckResult>> checks;
    sandbox::SandboxResult<void> init_result;
    sandbox::SandboxResult<void> upsert_result;
    std::vector<sandbox::SandboxInitOptions> inits;
    std::vector<sandbox::SandboxConfig> upserts;
    int check_calls = 0;

    boost::asio::awaitable<sandbox::SandboxResult<void>> init(sandbox::SandboxInitOptions options) override {
        inits.push_back(std::move(options));
        co_return init_result;
    }
    boost::asio::awaitable<sandbox::SandboxResult<sandbox::EnvironmentCheckResult>> environment_check(std::string) override {
        ++check_calls;
        // With nothing scripted the answer is a default-made check result, not an error.
        if (checks.empty()) co_return sandbox::EnvironmentCheckResult();
        auto r = checks.front();
        // Popping stops at one element: with checks A and B, successive calls give A, B, B.
        if (checks.size() > 1) checks.pop_front();
        co_return r;
    }
    boost::asio::awaitable<sandbox::SandboxResult<void>> install_dependency(std::optional<std::string>) override {
        co_return sandbox::SandboxResult<void>{};
    }
    boost::asio::awaitable<sandbox::SandboxResult<void>> upsert_config(sandbox::SandboxConfig config,
                                                                       std::optional<std::string>) override {
        upserts.push_back(std::move(config));
        co_return upsert_result;
    }
    boost::asio::awaitable<sandbox::SandboxResult<sandbox::SandboxExecResult>> exec(std::string, std::string,
                                                                                    std::vector<std::string>, bool,
                                                                                    sandbox::ExecEnvironment) override {
        co_return sandbox::SandboxExecResult();
    }
    boost::asio::awaitable<sandbox::SandboxResult<void>> uninit() override { co_return sandbox::SandboxResult<void>{}; }
};

// Passing false gives a machine that lacks only its configuration; fields not set here keep their
// defaults.
inline sandbox::EnvironmentCheckResult ready_check(bool configured = true) {
    sandbox::EnvironmentCheckResult r;
    r.supported = r.kernel_ready = r.dependencies_installed = true;
    r.configured = configured;
    return r;
}

// The three replies start out as errors, so a test that sets nothing sees a world where neither
// the IDE nor the dynamic configuration answers. The setters take no lock and belong before the
// work starts.
class FakeSources final : public PolicySources {
public:
    AutoRunConfigReply config_reply = std::unexpected(ide_command::IdeCommandError::of(ide_command::IdeCommandError::Kind::Unknown));
    SandboxCliPathReply cli_reply = std::unexpected(ide_command::IdeCommandError::of(ide_command::IdeCommandError::Kind::Unknown));
    DynamicAutoRunReply dynamic_reply = std::unexpected(std::string("no dynamic configuration"));
    std::shared_ptr<FakeSandbox> backend = std::make_shared<FakeSandbox>();
    std::optional<std::string> storage = std::string("/store");
    bool root = false;

    // Guards the two query counters and the events, which are written from runtime threads.
    mutable std::mutex m;
    int config_queries = 0;
    int cli_queries = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> events;

    void set_config(AutoRunConfig config) {
        ide_command::ToolCommandResponse<AutoRunConfig> r;
        r.data = std::move(config);
        config_reply = std::move(r);
    }
    // An empty path here is a successful reply that carries no path, which differs from the
    // initial state, where the query itself fails.
    void set_cli_path(std::optional<std::string> path) {
        ide_command::ToolCommandResponse<std::optional<std::string>> r;
        r.data = std::move(path);
        cli_reply = std::move(r);
    }
    void set_dynamic(dynamic_config::DynamicAutoRunConfig section) { dynamic_reply = std::move(section); }

    boost::asio::awaitable<AutoRunConfigReply> auto_run_config(std::shared_ptr<const chat::AgentContext>) override {
        // No co_await follows while the lock is held, so the thread that locks is also the one
        // that unlocks, as std::mutex requires.
        std::lock_guard lock(m);
        ++config_queries;
        co_return config_reply;
    }
    boost::asio::awaitable<SandboxCliPathReply> sandbox_cli_path(std::shared_ptr<const chat::AgentContext>) override {
        std::lock_guard lock(m);
        ++cli_queries;
        co_return cli_reply;
    }
    boost::asio::awaitable<DynamicAutoRunReply> dynamic_auto_run(std::shared_ptr<const chat::AgentContext>) override {
        co_return dynamic_reply;
    }
    sandbox::SandboxHandle sandbox() override { return backend; }
    std::optional<std::string> sandbox_storage_path() override { return storage; }
    bool is_running_as_root() override { return root; }
    void report_sandbox_check(const chat::AgentContext&, std::string check_type,
                              std::optional<std::string> error_message) override {
        std::lock_guard lock(m);
        events.emplace_back(std::move(check_type), std::move(error_message));
    }
};

using corvo::test_support::ScopedEnv;

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string of its
        // own and not a literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "corvo-policy-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the process.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

}  // namespace corvo::run_policy::test
