#include "core/config.hpp"

#include "core/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zuka_net {

struct GlobalRuntime {
    explicit GlobalRuntime(int n) : ioc(n) {}
    boost::asio::io_context ioc;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ioc.get_executor()};
    std::vector<std::thread> workers;
};

namespace {

std::atomic<Config*> g_config{nullptr};
std::atomic<GlobalRuntime*> g_runtime{nullptr};
std::mutex g_runtime_mutex;
thread_local bool t_runtime_worker = false;

void log_task_end(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        log::event(log::Level::error, "zuka_net", std::string("task failed: ") + ex.what());
    } catch (...) {
        log::event(log::Level::error, "zuka_net", "task failed");
    }
}

}  // namespace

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
    log::event(log::Level::debug, "zuka_net", "update proxy",
               {{"old", readable(proxy_)}, {"new", readable(mode)}});
    std::string text;
    if (const auto* fixed = std::get_if<ProxyScheme>(&mode)) {
        auto t = fixed->to_pylox_cstr();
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
    if (g_config.compare_exchange_strong(expected, c.get(), std::memory_order_acq_rel)) {
        c.release();  // lives until the process ends
        return true;
    }
    return false;
}

std::expected<void, std::string> ensure_runtime() {
    if (g_runtime.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(g_runtime_mutex);
    if (g_runtime.load(std::memory_order_acquire)) return {};
    const int n = std::max(1u, std::thread::hardware_concurrency());
    auto rt = std::make_unique<GlobalRuntime>(n);
    try {
        for (int i = 0; i < n; ++i)
            rt->workers.emplace_back([ioc = &rt->ioc] {
                pthread_setname_np(pthread_self(), "zuka-net");
                t_runtime_worker = true;
                ioc->run();
            });
    } catch (const std::system_error& e) {
        rt->ioc.stop();
        for (auto& t : rt->workers) t.join();
        return std::unexpected(std::string(e.code().message()));
    }
    g_runtime.store(rt.release(), std::memory_order_release);  // lives until the process ends
    return {};
}

bool runtime_ready() { return g_runtime.load(std::memory_order_acquire) != nullptr; }

std::optional<boost::asio::any_io_executor> runtime_executor() {
    GlobalRuntime* rt = g_runtime.load(std::memory_order_acquire);
    if (!rt) return std::nullopt;
    return boost::asio::any_io_executor(rt->ioc.get_executor());
}

std::optional<boost::asio::any_io_executor> runtime_strand() {
    GlobalRuntime* rt = g_runtime.load(std::memory_order_acquire);
    if (!rt) return std::nullopt;
    // What a runtime thread hands to a strand runs next on that same thread, after the handler
    // under way: a task woken by the engine's callbacks or by another task wakes no other thread.
    auto ex = boost::asio::prefer(rt->ioc.get_executor(), boost::asio::execution::relationship.continuation);
    return boost::asio::any_io_executor(boost::asio::make_strand(ex));
}

void spawn(boost::asio::awaitable<void> task) {
    auto ex = runtime_strand();
    if (!ex) return;
    boost::asio::co_spawn(*ex, std::move(task), &log_task_end);
}

void spawn_on(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task) {
    boost::asio::co_spawn(strand, std::move(task), &log_task_end);
}

bool on_runtime_thread() { return t_runtime_worker; }

}  // namespace zuka_net
