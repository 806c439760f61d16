#pragma once
// The IDE's privacy mode, kept in memory for the telemetry: the IDE pushes it, and a refresh task
// asks the IDE for it every 30 seconds over the connection of a recent request. The mode is off
// until the IDE pushes or answers one, so events sent before that (those outside any request
// included) leave; an unknown answer counts as private.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace corvo::privacy_mode {

using ide_command::AppPrivacyMode;

class PrivacyPolicyManager {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using FetchResult = std::expected<AppPrivacyMode, ide_command::IdeCommandInvokeError>;
    using Fetch = std::function<boost::asio::awaitable<FetchResult>(chat::AgentContext context)>;

    struct Options {
        std::chrono::steady_clock::duration refresh_period = std::chrono::seconds(30);
        Clock clock = &std::chrono::steady_clock::now;
        Fetch fetch;               // default: the IDE command, 2000 ms, no completion line
        std::string machine_id;    // a stored context of this session id never asks the IDE
    };

    explicit PrivacyPolicyManager(Options options);
    // Stops the refresh task and waits until it has ended.
    ~PrivacyPolicyManager();
    PrivacyPolicyManager(const PrivacyPolicyManager&) = delete;
    PrivacyPolicyManager& operator=(const PrivacyPolicyManager&) = delete;

    // Whether the mode is private (On or Unknown). Keeps a copy of the caller's context when
    // none is kept yet or the kept one is 10 seconds old or more.
    bool get(const chat::AgentContext& context);
    // The same for a context that is made only when one is to be kept: `make` runs at most once.
    bool get(const std::function<chat::AgentContext()>& make);
    void update_privacy_mode(AppPrivacyMode mode);
    AppPrivacyMode mode() const;
    std::optional<chat::AgentContext> stored_context() const;

    // Starts the refresh task on `ex`: a round at once, then one per period. Once only.
    void start(boost::asio::any_io_executor ex);
    // Ends the refresh task (a fetch in flight is dropped); idempotent.
    void stop();
    // Ends the refresh task and waits for it at most `within`: false when it is still running.
    bool stop_within(std::chrono::milliseconds within);

    // One refresh round: asks the IDE through the kept context and stores a mode it answers.
    boost::asio::awaitable<void> refresh_once();

private:
    struct State;
    static boost::asio::awaitable<void> refresh_loop(std::shared_ptr<State> state);
    static boost::asio::awaitable<void> refresh_round(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

// The process-wide manager, made on first use with its refresh task on the task runtime.
PrivacyPolicyManager& privacy_policy_manager();
// The library's shutdown: ends the process-wide manager's refresh task, if there is one, and waits
// for it at most `within`; false when it is still running then.
void cancel_privacy_refresh();
bool wait_privacy_refresh_idle(std::chrono::milliseconds within);

}  // namespace corvo::privacy_mode

namespace corvo::telemetry {
class PrivacyModeSource;
}

namespace corvo::privacy_mode {

// The telemetry's view of the process-wide manager's mode; the manager is made on the first read.
// Each judged event's request context is handed to the manager's get().
std::shared_ptr<const telemetry::PrivacyModeSource> telemetry_privacy_source();
// The same over a manager the caller owns and keeps alive while the source is installed.
std::shared_ptr<const telemetry::PrivacyModeSource> telemetry_privacy_source(PrivacyPolicyManager& manager);

}  // namespace corvo::privacy_mode
