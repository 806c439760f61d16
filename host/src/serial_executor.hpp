#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace corvo::host {

// Runs posted tasks one at a time, in order, on a thread of its own. Every call the host makes
// into the library goes through one of these, so the library never sees a host call re-entering
// it from inside its own call into the host.
class SerialExecutor {
public:
    explicit SerialExecutor(std::string name);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    // Queues a task; after stop() the task is dropped and false returned.
    bool post(std::function<void()> task);
    // Runs the task at once on the calling thread when no task runs or waits (and the drained hook
    // after it, as the executor's thread would), which saves waking that thread; otherwise queues
    // it as post() does. Tasks posted meanwhile wait for it. Only from a thread that never runs
    // inside a task of this executor or inside a call the tasks make.
    bool run_or_post(std::function<void()> task);
    // Runs on the executor's thread whenever the queue has run dry after a task, and once more
    // when the executor stops; set before the first post.
    void set_on_drained(std::function<void()> hook);
    // True while tasks wait behind the running one. Takes no lock: asked for every line written.
    bool more_queued() const { return queued_.load(std::memory_order_acquire) != 0; }
    // True when no task runs or waits. Takes no lock either.
    bool idle() const { return queued_.load(std::memory_order_acquire) == 0 && !busy_.load(std::memory_order_acquire); }
    // Blocks until every task posted before the call has run. Not to be called from the
    // executor's own thread.
    void wait_idle();
    // Drops the tasks still queued, lets the running one finish and joins the thread.
    void stop();

private:
    void run();
    void run_task(const std::function<void()>& task);
    // After a task that run_or_post ran on the calling thread: the drained hook, then the
    // executor's thread takes what was queued meanwhile.
    void end_here(std::unique_lock<std::mutex>& lock);

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    std::function<void()> on_drained_;
    // Kept beside the queue, under its lock, for the lock-free questions above.
    std::atomic<std::size_t> queued_{0};
    std::atomic<bool> busy_{false};
    bool stopping_ = false;
    // The thread running a task of run_or_post's, if one does (then busy_ holds too).
    std::thread::id running_here_;
    std::thread thread_;
};

}  // namespace corvo::host
