/*
 * Runs tasks one at a time by letting either the executor's thread or a caller of run_or_post hold
 * busy_, which changes only under mutex_. Tasks and the drained hook run with the mutex released,
 * so they may post more, and the hook belongs to the busy period of the task before it. After
 * stop() the thread leaves its loop, waits for a task still running on a caller, and runs the hook
 * a last time.
 */
#include "serial_executor.hpp"

#include <fmt/core.h>

#include <exception>

namespace corvo::host {

SerialExecutor::SerialExecutor(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { run(); });
}

SerialExecutor::~SerialExecutor() { stop(); }

bool SerialExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
        // Counted under the same lock as the push, so the thread cannot take the task and subtract
        // it before it was added.
        queued_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_one();
    return true;
}

bool SerialExecutor::run_or_post(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    // A task run here while others wait would overtake them, so it joins the queue.
    if (!tasks_.empty() || busy_.load(std::memory_order_relaxed)) {
        tasks_.push_back(std::move(task));
        queued_.fetch_add(1, std::memory_order_release);
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    busy_.store(true, std::memory_order_release);
    running_here_ = std::this_thread::get_id();
    lock.unlock();
    run_task(task);
    lock.lock();
    end_here(lock);
    return true;
}

void SerialExecutor::end_here(std::unique_lock<std::mutex>& lock) {
    // With tasks left, the executor's thread runs the hook after the last of them; when stopping,
    // run() makes the final call.
    if (tasks_.empty() && !stopping_ && on_drained_) {
        auto hook = on_drained_;
        lock.unlock();
        run_task(hook);
        lock.lock();
    }
    running_here_ = {};
    busy_.store(false, std::memory_order_release);
    // A post made during the task woke the thread while busy_ still held it back, so it must be
    // woken again.
    const bool more = !tasks_.empty();
    lock.unlock();
    if (more) wake_.notify_one();
    idle_.notify_all();
}

void SerialExecutor::set_on_drained(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_drained_ = std::move(hook);
}

void SerialExecutor::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return stopping_ || (tasks_.empty() && !busy_); });
}

void SerialExecutor::stop() {
    bool from_task_here;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tasks_.clear();
        queued_.store(0, std::memory_order_release);
        // A task on run_or_post's caller that calls stop() must not join: run() waits for that
        // very task to end.
        from_task_here = running_here_ == std::this_thread::get_id();
    }
    wake_.notify_all();
    idle_.notify_all();
    // The thread ends after a task still running on run_or_post's caller.
    if (!from_task_here && thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SerialExecutor::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Not while a task runs on run_or_post's caller: its end wakes this thread again.
        wake_.wait(lock, [this] { return stopping_ || (!tasks_.empty() && !busy_.load(std::memory_order_relaxed)); });
        if (stopping_) break;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        busy_.store(true, std::memory_order_release);
        queued_.fetch_sub(1, std::memory_order_release);
        lock.unlock();
        run_task(task);
        lock.lock();
        if (tasks_.empty() && on_drained_) {
            auto hook = on_drained_;
            lock.unlock();
            run_task(hook);
            lock.lock();
        }
        busy_.store(false, std::memory_order_release);
        if (tasks_.empty()) idle_.notify_all();
    }
    // The last hook comes after a task still running on run_or_post's caller.
    idle_.wait(lock, [this] { return running_here_ == std::thread::id(); });
    if (on_drained_) {
        auto hook = on_drained_;
        busy_.store(true, std::memory_order_release);
        lock.unlock();
        run_task(hook);
        lock.lock();
    }
    busy_.store(false, std::memory_order_release);
    idle_.notify_all();
}

void SerialExecutor::run_task(const std::function<void()>& task) {
    try {
        // A std::exception ends only its own task; the executor goes on with the next.
        task();
    } catch (const std::exception& e) {
        fmt::print(stderr, "corvo-host: {} task failed: {}\n", name_, e.what());
    }
}

}  // namespace corvo::host
