/*
 * Holds the process-wide configuration and the worker threads on which the library's tasks run.
 * Each is published once through an atomic pointer and then never freed, so readers take no lock
 * to reach it. Work is placed by two counters per worker, the leases it carries and the host
 * callbacks it is inside, which leases and callback guards raise and lower. Tasks spawned here
 * pass through a wrapper that logs their failure. ensure_runtime() has to succeed first, or there
 * is no worker to lease and spawn() drops its task.
 */
#include "core/config.hpp"

#include "core/log.hpp"

#include "corvo/base/task_set.hpp"


#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zuka_net {

// One single-threaded io_context per worker.
struct Worker {
    // The hint of 1 tells Asio that a single thread runs this context.
    boost::asio::io_context ioc{1};
    // Keeps run() from returning while the worker has nothing to do; without it the thread would
    // end at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
    std::thread thread;
    std::atomic<int> load{0};
    // A count rather than a flag, so that nested callbacks on one worker are handled.
    std::atomic<int> in_callback{0};
};

struct GlobalRuntime {
    std::vector<std::unique_ptr<Worker>> workers;
};

namespace {

std::atomic<Config*> g_config{nullptr};
std::atomic<GlobalRuntime*> g_runtime{nullptr};
std::mutex g_runtime_mutex;
thread_local int t_worker = -1;

// The runtime's background tasks: they belong to this set, which lives as long as the runtime
// (until the process ends; the C interface has no shutdown).
corvo::base::TaskSet& runtime_tasks() {
    // Allocated and never deleted, so no destructor runs at process exit while worker threads may
    // still be using the set.
    static auto* tasks = new corvo::base::TaskSet("[zuka_net]");
    return *tasks;
}

// A task's failure goes to zuka_net's own log, like every other line of the library.
boost::asio::awaitable<void> logging_failure(boost::asio::awaitable<void> task, std::string target, std::string what) {
    // The strings are taken by value: they live in the coroutine frame, and the caller's may be
    // gone when the task fails.
    try {
        co_await std::move(task);
    } catch (const std::exception& ex) {
        log::event(log::Level::error, target, what + " failed: " + ex.what());
    } catch (...) {
        log::event(log::Level::error, target, what + " failed");
    }
}

}  // namespace

// The Config owns engine_params. An installed Config is never destroyed, so in practice this runs
// for one that was not installed.
Config::~Config() {
    if (engine_params) Cronet_EngineParams_Destroy(engine_params);
}

ProxyMode Config::proxy() const {
    std::shared_lock lock(proxy_lock_);
    return proxy_;
}

std::expected<void, Error> Config::update_proxy(ProxyMode mode) {
    const pylox::Client* client = pylox::GlobalClient::try_get();
    if (!client || !config()) return std::unexpected(Error::make<NotReady>());
    std::unique_lock lock(proxy_lock_);
    // Reads proxy_ directly: proxy() would lock the same mutex again on this thread, which
    // std::shared_mutex does not allow.
    log::event(log::Level::debug, "zuka_net", "update proxy",
               {{"old", readable(proxy_)}, {"new", readable(mode)}});
    std::string text;
    if (const auto* fixed = std::get_if<ProxyScheme>(&mode)) {
        auto t = fixed->to_pylox_cstr();
        // Leaves before the engine or proxy_ is touched, so a proxy that cannot be converted keeps
        // the old mode in both.
        if (!t) return std::unexpected(Error::make<MessageError>(t.error()));
        text = *t;
    }
    client->set_proxy(text);
    proxy_ = std::move(mode);
    return {};
}

const Config* config() { return g_config.load(std::memory_order_acquire); }

bool install_config(std::unique_ptr<Config> c) {
    Config* expected = nullptr;
    // Succeeds only while the pointer is null. The release half pairs with the acquire load in
    // config(), so a reader that sees the pointer sees a filled Config. On failure `c` keeps
    // ownership and destroys the loser.
    if (g_config.compare_exchange_strong(expected, c.get(), std::memory_order_acq_rel)) {
        c.release();  // lives until the process ends
        return true;
    }
    return false;
}

std::expected<void, std::string> ensure_runtime() {
    if (g_runtime.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(g_runtime_mutex);
    // Checked again under the lock: another thread may have built the runtime between the first
    // check and the lock.
    if (g_runtime.load(std::memory_order_acquire)) return {};
    // hardware_concurrency() may return 0 when the count is unknown; there is then one worker.
    const int n = std::max(1u, std::thread::hardware_concurrency());
    auto rt = std::make_unique<GlobalRuntime>();
    // Every Worker exists before the first thread starts, and each sits behind a unique_ptr, so
    // the addresses held by threads and leases stay put.
    for (int i = 0; i < n; ++i) rt->workers.push_back(std::make_unique<Worker>());
    try {
        for (int i = 0; i < n; ++i)
            rt->workers[i]->thread = std::thread([i, ioc = &rt->workers[i]->ioc] {
                pthread_setname_np(pthread_self(), "zuka-net");
                t_worker = i;
                ioc->run();
            });
    } catch (const std::system_error& e) {
        // The threads already started must be joined, since destroying a joinable std::thread
        // terminates the process. The work guards would keep run() going, hence the stop() before
        // each join.
        for (auto& w : rt->workers) {
            w->ioc.stop();
            if (w->thread.joinable()) w->thread.join();
        }
        return std::unexpected(std::string(e.code().message()));
    }
    g_runtime.store(rt.release(), std::memory_order_release);  // lives until the process ends
    return {};
}

bool runtime_ready() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

// In worker order, so position i belongs to the thread whose current_worker() is i; empty before
// the runtime exists.
std::vector<boost::asio::any_io_executor> runtime_workers() {
    std::vector<boost::asio::any_io_executor> out;
    if (GlobalRuntime* rt = g_runtime.load(std::memory_order_acquire))
        for (auto& w : rt->workers) out.emplace_back(w->ioc.get_executor());
    return out;
}

int current_worker() { return t_worker; }

namespace {

// Compares (in a callback, load) pairs, and false sorts before true: a free worker with load 5
// beats one in a callback with load 0. A pair of (false, 0) cannot be beaten, so the search stops
// there. The result is non-null because the runtime has at least one worker.
Worker* least_busy(GlobalRuntime& rt) {
    Worker* best = nullptr;
    std::pair<bool, int> best_key{true, 0};
    for (auto& w : rt.workers) {
        const std::pair<bool, int> key{w->in_callback.load(std::memory_order_relaxed) > 0,
                                       w->load.load(std::memory_order_relaxed)};
        if (!best || key < best_key) best = w.get(), best_key = key;
        if (!key.first && key.second == 0) break;
    }
    return best;
}

}  // namespace

WorkerLease::~WorkerLease() {
    // A default-made or moved-from lease has no counter, so each count is given back once.
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

std::optional<std::pair<boost::asio::any_io_executor, WorkerLease>> lease_worker() {
    GlobalRuntime* rt = g_runtime.load(std::memory_order_acquire);
    if (!rt) return std::nullopt;
    Worker* w = least_busy(*rt);
    // Relaxed order is enough, as the counters only guide the choice and publish no other data.
    w->load.fetch_add(1, std::memory_order_relaxed);
    return std::pair{boost::asio::any_io_executor(w->ioc.get_executor()), WorkerLease(&w->load)};
}

InHostCallback::InHostCallback() : count_(nullptr) {
    GlobalRuntime* rt = g_runtime.load(std::memory_order_acquire);
    // Leaves count_ null on a thread that is not a worker, and the destructor then does nothing.
    if (!rt || t_worker < 0) return;
    count_ = &rt->workers[static_cast<std::size_t>(t_worker)]->in_callback;
    count_->fetch_add(1, std::memory_order_relaxed);
}

InHostCallback::~InHostCallback() {
    if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

// The load is not raised, so successive calls can return the same worker until leases or callbacks
// change the counts.
std::optional<boost::asio::any_io_executor> runtime_strand() {
    GlobalRuntime* rt = g_runtime.load(std::memory_order_acquire);
    if (!rt) return std::nullopt;
    return boost::asio::any_io_executor(least_busy(*rt)->ioc.get_executor());
}

void spawn(boost::asio::awaitable<void> task) {
    auto ex = runtime_strand();
    if (!ex) return;
    runtime_tasks().spawn(logging_failure(std::move(task), "zuka_net", "task"), *ex);
}

void spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task) {
    spawn_on(strand, std::move(task), "zuka_net", "task");
}

void spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task, std::string target,
              std::string what) {
    runtime_tasks().spawn(logging_failure(std::move(task), std::move(target), std::move(what)), strand);
}

bool on_runtime_thread() { return t_worker >= 0; }

}  // namespace zuka_net
