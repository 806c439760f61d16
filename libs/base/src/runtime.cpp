#include "corvo/base/runtime.hpp"

#include "corvo/base/log.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <stdexcept>

namespace corvo::base {
namespace {

constexpr std::size_t worker_stack_size = 8 * 1024 * 1024;
thread_local const Runtime* current_runtime = nullptr;

struct WorkerStart {
    Runtime* runtime;
    asio::io_context* io;
};

void* worker_main(void* arg) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
    current_runtime = start->runtime;
    for (;;) {
        try {
            start->io->run();
            break;
        } catch (const std::exception& e) {
            CORVO_LOG_ERROR("task failed with an exception: {}", e.what());
        } catch (...) {
            CORVO_LOG_ERROR("task failed with an unknown exception");
        }
    }
    return nullptr;
}

std::size_t default_blocking_threads() { return std::clamp<std::size_t>(4 * usable_cpus(), 16, 256); }

}  // namespace

std::size_t usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads ? blocking_threads : default_blocking_threads()) {
    if (workers == 0) workers = std::max<std::size_t>(2, usable_cpus());
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack_size);
    for (std::size_t i = 0; i < workers; ++i) {
        pthread_t t;
        auto* start = new WorkerStart{this, &io_};
        if (pthread_create(&t, &attr, worker_main, start) != 0) {
            delete start;
            pthread_attr_destroy(&attr);
            throw std::runtime_error("cannot start a runtime worker thread");
        }
        threads_.push_back(t);
    }
    pthread_attr_destroy(&attr);
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    work_.reset();
    io_.stop();
    for (auto t : threads_) {
        if (pthread_equal(t, pthread_self())) pthread_detach(t);
        else pthread_join(t, nullptr);
    }
    threads_.clear();
    blocking_.stop();
    blocking_.join();
}

bool Runtime::on_worker_thread() const { return current_runtime == this; }

Runtime& task_runtime() {
    // Never destroyed: the host may unload us while tasks still hold it.
    static Runtime* rt = new Runtime();
    return *rt;
}

asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(strand->get_inner_executor());
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return asio::make_strand(strand->get_inner_executor());
    return asio::make_strand(ex);
}

std::optional<asio::any_io_executor> strand_of(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (ex.target<asio::strand<IoExecutor>>() || ex.target<asio::strand<asio::any_io_executor>>()) return ex;
    return std::nullopt;
}

}  // namespace corvo::base
