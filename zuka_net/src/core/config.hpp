#pragma once
// Process-wide state shared by the exports: the library configuration and the task runtime. Both
// are written once by ZukaNet_init and live until the process ends.

#include "core/body.hpp"
#include "core/proxy.hpp"
#include "pylox/client.hpp"

#include <ferrok/ferrok.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>
#include <atomic>

namespace zuka_net {

struct Config {
    Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;
    ~Config();

    Cronet_EngineParams* engine_params = nullptr;
    // A reason when the network may not be used.
    std::function<std::optional<std::string>()> network_limit_check = [] { return std::optional<std::string>(); };
    std::function<void(const Request& head, const pylox::Outcome& outcome, const pylox::RequestLog& log)> report;
    std::function<void(pylox::InnerRequestInfo)> inner_request_handler;
    std::function<void(pylox::InnerEventLogInfo)> inner_event_log_handler;

    ProxyMode proxy() const;
    void set_initial_proxy(ProxyMode m) { proxy_ = std::move(m); }
    // Tells the engine and keeps the new mode; NotReady before the engine client started.
    std::expected<void, Error> update_proxy(ProxyMode mode);
    // Runs f with the proxy mode under the read lock.
    template <class F>
    auto with_proxy(F f) const {
        std::shared_lock lock(proxy_lock_);
        return f(proxy_);
    }

private:
    mutable std::shared_mutex proxy_lock_;
    ProxyMode proxy_ = ProxySystem{};
};

const Config* config();
// First writer wins: false (and the configuration is discarded) when one is installed already.
bool install_config(std::unique_ptr<Config> c);

struct GlobalRuntime;
// Builds the runtime once; an error text when its threads cannot be started.
std::expected<void, std::string> ensure_runtime();
bool runtime_ready();
// The runtime is one io_context per worker thread: a request's tasks, its sockets and its timers
// stay on one worker, so the response that arrives there wakes no other thread.
std::vector<boost::asio::any_io_executor> runtime_workers();
// The index of the calling thread among the runtime's workers; negative for any other thread.
int current_worker();
// The worker that takes a new request or task: one whose thread is not in a host callback, with the
// fewest requests under way (ties to the lower index), so that a callback that waits on another
// request does not wait on its own thread. The request counts while its lease lives.
class WorkerLease {
public:
    WorkerLease() = default;
    WorkerLease(WorkerLease&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
    WorkerLease& operator=(WorkerLease&& o) noexcept {
        std::swap(count_, o.count_);
        return *this;
    }
    ~WorkerLease();

private:
    friend std::optional<std::pair<boost::asio::any_io_executor, WorkerLease>> lease_worker();
    explicit WorkerLease(std::atomic<int>* count) : count_(count) {}
    std::atomic<int>* count_ = nullptr;
};
std::optional<std::pair<boost::asio::any_io_executor, WorkerLease>> lease_worker();
// Marks the calling worker as in a host callback while it lives (nothing on other threads).
class InHostCallback {
public:
    InHostCallback();
    ~InHostCallback();
    InHostCallback(const InHostCallback&) = delete;
    InHostCallback& operator=(const InHostCallback&) = delete;

private:
    std::atomic<int>* count_;
};
// The executor of a worker chosen as lease_worker() does, without a lease: the tasks of one
// request or one WebSocket client run on one.
std::optional<boost::asio::any_io_executor> runtime_strand();
// Runs a task on the runtime, in the runtime's task set; without a runtime the task is dropped unstarted.
void spawn(boost::asio::awaitable<void> task);
// Runs a task of that set beside the caller's, on the given executor: a task that waits on what the
// caller's worker produces wakes no other thread.
void spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task);
// The same, a failure logged under `target` as `what` + " failed: " + the error.
void spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task, std::string target,
              std::string what);
// Whether the calling thread is a worker of the runtime.
bool on_runtime_thread();

}  // namespace zuka_net
