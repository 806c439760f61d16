#include "corvo/base/runtime.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include "idle_looking.hpp"
#include "wrapping_executor.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <time.h>
#include <typeinfo>
#include <utility>

namespace corvo::base {
namespace {

constexpr std::size_t worker_stack_size = 8 * 1024 * 1024;
thread_local const Runtime* current_runtime = nullptr;

struct WorkerStart {
    Runtime* runtime;
    asio::io_context* io;
};

// How long a thread of the runtime (a worker or a dedicated thread) goes on looking for work after
// its last handler before it sleeps. Work comes in bursts a few dozen microseconds apart (a request
// handed from a worker to the curl driver and back, a transfer started, then its reply); a thread
// still awake takes the next handler at once, where waking a CPU that has gone idle costs tens of
// microseconds each time. The window is about what a wake costs, so a look never costs more than
// the wake it may save: a streamed answer passes several threads per event, and each would spend a
// longer window finding nothing. It yields between looks and stops looking as soon as a yield let
// other threads run for a while (`busy_machine`). An idle thread sleeps.
constexpr auto keep_looking = std::chrono::microseconds(50);
// While a task awaits blocking work (a database read taking longer than the window above), one
// worker, the watcher, goes on looking for its completion, for at most this long after its last
// handler and after awaited work last began or ended: a job that runs long (a search of the
// workspace) is not watched for its whole run.
constexpr auto keep_watching = std::chrono::milliseconds(3);
std::atomic<int> awaited_blocking{0};
std::atomic<std::chrono::steady_clock::time_point> awaited_changed{};
static_assert(std::atomic<std::chrono::steady_clock::time_point>::is_always_lock_free);
std::atomic<bool> watcher_taken{false};

void awaited_change(int by) {
    awaited_changed.store(std::chrono::steady_clock::now(), std::memory_order_relaxed);
    awaited_blocking.fetch_add(by, std::memory_order_acq_rel);
}

bool worth_watching(std::chrono::steady_clock::time_point now) {
    if (awaited_blocking.load(std::memory_order_acquire) == 0) return false;
    return now - awaited_changed.load(std::memory_order_relaxed) <= keep_watching;
}

// Which thread of a context goes on looking for work once it has none: only one at a time. Each
// looking thread polls the context's one queue, under its lock, so that many of them would slow the
// threads that do have work and burn a CPU each; one awake thread already takes the next handler
// at once, and a burst wakes sleeping threads as it always does. Whether it looks at all follows
// the context's idle spells (`IdleLooking`): a model's streamed events, a millisecond apart, end
// each burst in a look that finds nothing. A spell between the window and 500 us still counts for
// looking: after a few of them looking starts again.
class LookingSlot final : public asio::execution_context::service, public IdleLooking {
public:
    static inline asio::execution_context::id id;
    explicit LookingSlot(asio::execution_context& context)
        : service(context), IdleLooking(keep_looking, std::chrono::microseconds(500)) {}
    std::atomic<bool> taken{false};

private:
    void shutdown() override {}
};

// A dedicated thread (the curl driver) runs, right after each of its handlers, the continuations
// that handler hands to the workers' context: the task a transfer's bytes wake goes on on the
// thread that read them, through the hand-offs that follow (the stream's reader, its consumers),
// instead of waking a sleeping worker, whose CPU has gone cold, for each chunk. Only
// continuations are taken, within a budget per handler; the rest, and everything once the
// workers' context has stopped, goes to the workers as it would have.
struct Adopter {
    struct Job {
        asio::any_io_executor to;
        std::move_only_function<void()> run;
    };
    asio::io_context* workers;
    const Runtime* runtime;
    std::deque<Job> jobs;
    bool open = true;  // takes continuations (not past its budget)
};
thread_local Adopter* adopting = nullptr;
constexpr std::size_t adopt_at_most = 64;
constexpr auto adopt_for = std::chrono::microseconds(500);

void hand_back(Adopter& a) {
    while (!a.jobs.empty()) {
        auto job = std::move(a.jobs.front());
        a.jobs.pop_front();
        job.to.execute(std::move(job.run));
    }
}

// Runs the jobs taken, as a worker would (the runtime's own thread for them), within the budget.
void run_adopted(Adopter& a) {
    if (a.jobs.empty()) return;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    struct Back {
        Adopter& a;
        const Runtime* was;
        ~Back() {
            a.open = false;
            current_runtime = was;
            hand_back(a);
            a.open = true;
        }
    } back{a, std::exchange(current_runtime, a.runtime)};
    for (std::size_t ran = 0; !a.jobs.empty(); ++ran) {
        if (ran == adopt_at_most || a.workers->stopped() || clock::now() - start > adopt_for) return;
        auto job = std::move(a.jobs.front());
        a.jobs.pop_front();
        std::move(job.run)();
    }
}

// Runs `io` until it stops, looking for more work for a while after each handler before the next
// wait blocks (one thread of the context at a time, while looking pays); a worker (`may_watch`)
// may go on as the watcher.
void run_spinning(asio::io_context& io, bool may_watch) {
    using clock = std::chrono::steady_clock;
    auto& looking = asio::use_service<LookingSlot>(io);
    auto& slot = looking.taken;
    struct HandBack {
        ~HandBack() {
            if (adopting) hand_back(*adopting);
        }
    } hand_back_at_end;
    while (io.run_one() > 0) {
        if (adopting) run_adopted(*adopting);
        auto last = clock::now();
        looking.took_work(last);
        auto handled = last;
        auto until = last + keep_looking;
        // Given up however the loop ends, a handler's exception included.
        struct Watching {
            std::atomic<bool>* looking = nullptr;
            bool on = false;
            ~Watching() {
                if (on) watcher_taken.store(false, std::memory_order_release);
                if (looking) looking->store(false, std::memory_order_release);
            }
        } watching;
        // poll() takes the context's lock, as stopped() would again: a stopped context polls
        // nothing, so the look ends with its window and run_one() then returns 0.
        for (;;) {
            if (io.poll() > 0) {
                if (adopting) run_adopted(*adopting);
                last = handled = clock::now();
                looking.took_work(last);
                until = last + keep_looking;
                continue;
            }
            if (!watching.looking) {
                if (slot.load(std::memory_order_relaxed) || slot.exchange(true, std::memory_order_acq_rel)) break;
                watching.looking = &slot;
                if (!looking.worth_looking()) {
                    looking.ran_out(handled);
                    break;
                }
            }
            ::sched_yield();
            const auto now = clock::now();
            if (now - last > busy_machine || (now >= until && (!may_watch || now - handled > keep_watching ||
                                                              !worth_watching(now)))) {
                looking.ran_out(handled);
                break;
            }
            last = now;
            if (now < until) continue;
            if (!watching.on && watcher_taken.exchange(true, std::memory_order_acq_rel)) {
                looking.ran_out(handled);
                break;
            }
            watching.on = true;
        }
    }
}

}  // namespace

AwaitedBlocking::AwaitedBlocking() { awaited_change(1); }
AwaitedBlocking::~AwaitedBlocking() {
    if (live_) awaited_change(-1);
}

namespace {

void* worker_main(void* arg) {
    std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
    current_runtime = start->runtime;
    for (;;) {
        try {
            run_spinning(*start->io, true);
            break;
        } catch (const std::exception& e) {
            CORVO_LOG_ERROR("task failed with an exception: {}", e.what());
        } catch (...) {
            CORVO_LOG_ERROR("task failed with an unknown exception");
        }
    }
    return nullptr;
}

// The strand whose batch of handlers the scheduler is running on this thread (0: none), the strand
// whose batch runs inline within it (started by a dispatch from one of its handlers; 0: none), and
// whether the function an executor below is handing over runs at once on this thread instead of
// being queued.
thread_local std::uint64_t running_strand = 0;
thread_local std::uint64_t inline_strand = 0;
thread_local bool handing_over = false;
std::atomic<std::uint64_t> next_strand_id{1};

// The executor under each of our strands. A strand that still has work when a batch of its handlers
// ends queues itself again from the thread that ran the batch. When the scheduler gave that thread
// the batch, or a batch this one ran inline within, the thread is about to be free, so the run is
// queued as its continuation instead of waking an idle thread for it. Every other hand-off (a
// strand's first run, work queued from a plain handler) stays as it was.
class StrandBase : public WrappingExecutor<StrandBase> {
public:
    StrandBase(asio::any_io_executor inner, std::uint64_t id) : WrappingExecutor(std::move(inner)), id_(id) {}
    StrandBase rewrap(asio::any_io_executor inner) const { return StrandBase(std::move(inner), id_); }

    template <class F>
    void execute(F&& f) const {
        struct Restore {
            bool prev;
            ~Restore() { handing_over = prev; }
        } restore{std::exchange(handing_over, true)};
        auto run = [id = id_, f = std::forward<F>(f)]() mutable {
            // Either queued and run by the scheduler, or run at once inside the caller's handler
            // (a dispatch), which goes on afterwards.
            const bool inline_run = std::exchange(handing_over, false);
            struct Back {
                bool handing;
                std::uint64_t running, within;
                ~Back() {
                    handing_over = handing;
                    running_strand = running;
                    inline_strand = within;
                }
            } back{inline_run, running_strand, inline_strand};
            if (inline_run) {
                inline_strand = id;
            } else {
                running_strand = id;
                inline_strand = 0;
            }
            std::move(f)();
        };
        const bool continues = running_strand != 0 && (running_strand == id_ || inline_strand == id_);
        if (adopting && adopting->open && (continues || is_continuation(inner_)) && adopts(*adopting)) {
            adopting->jobs.push_back(
                {asio::prefer(inner_, asio::execution::relationship.continuation), std::move(run)});
            return;
        }
        if (continues)
            asio::prefer(inner_, asio::execution::relationship.continuation).execute(std::move(run));
        else
            inner_.execute(std::move(run));
    }

    friend bool operator==(const StrandBase& a, const StrandBase& b) noexcept {
        return a.id_ == b.id_ && a.inner_ == b.inner_;
    }

private:
    static bool is_continuation(const asio::any_io_executor& ex) {
        return detail::relationship_of(ex) == asio::execution::relationship.continuation;
    }
    bool adopts(const Adopter& a) const {
        return &asio::query(inner_, asio::execution::context) == a.workers && !a.workers->stopped();
    }

    std::uint64_t id_;
};

static_assert(asio::execution::is_executor<StrandBase>::value);

// `ex`'s target when it is a `T`, `type_name` being the name of its type. Names are compared by
// address only, where a full comparison of type_info compares the texts of two different names: a
// type whose name the process holds twice is missed, and its query only costs the type erasure it
// would have cost anyway.
template <class T>
const T* target_as(const asio::any_io_executor& ex, const char* type_name) {
    return type_name == typeid(T).name() ? static_cast<const T*>(ex.target<void>()) : nullptr;
}

// The property of `ex` from the io_context executor below the wrappers and strands it knows.
template <class Result, class Prop>
Result known_query(const asio::any_io_executor& ex, const Prop& p) {
    const asio::any_io_executor* at = &ex;
    asio::any_io_executor held;  // a strand's inner executor, which it gives out by value
    for (;;) {
        const char* const type = at->target_type().name();
        // Both answer from the executor below them, without erasing it.
        if (const auto* s = target_as<StrandBase>(*at, type)) return asio::query(*s, p);
        if (const auto* s = target_as<asio::strand<StrandBase>>(*at, type)) return asio::query(*s, p);
        Result result{};
        // An io_context executor of each combination of its properties (never blocking, continuation, tracked work).
        const bool found = [&]<std::uintptr_t... Bits>(std::integer_sequence<std::uintptr_t, Bits...>) {
            auto from = [&](const auto* io) {
                if (io) result = asio::query(*io, p);
                return io != nullptr;
            };
            return (from(target_as<asio::io_context::basic_executor_type<std::allocator<void>, Bits>>(*at, type)) || ...);
        }(std::make_integer_sequence<std::uintptr_t, 8>{});
        if (found) return result;
        if (const auto* s = target_as<asio::strand<asio::any_io_executor>>(*at, type)) {
            asio::any_io_executor inner = s->get_inner_executor();
            held = std::move(inner);
            at = &held;
            continue;
        }
        if (const auto* inner = detail::traced_inner(*at)) {
            at = inner;
            continue;
        }
        return asio::query(*at, p);
    }
}

// Marks the contexts a runtime's own threads run, whose strands take the hand-over hints above.
class RuntimeContext final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit RuntimeContext(asio::execution_context& context) : service(context) {}

private:
    void shutdown() override {}
};

}  // namespace

asio::execution::blocking_t detail::blocking_of(const asio::any_io_executor& ex) {
    return known_query<asio::execution::blocking_t>(ex, asio::execution::blocking);
}

asio::execution::relationship_t detail::relationship_of(const asio::any_io_executor& ex) {
    return known_query<asio::execution::relationship_t>(ex, asio::execution::relationship);
}

bool detail::runs_until_stopped(const asio::any_io_executor& ex) {
    return asio::has_service<RuntimeContext>(asio::query(ex, asio::execution::context));
}

namespace {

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

struct Runtime::Dedicated {
    Dedicated(std::string n, Runtime& rt) : name(std::move(n)), io(1), runtime(&rt), workers(&rt.io()) {}
    std::string name;
    asio::io_context io;
    const Runtime* runtime;
    asio::io_context* workers;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::optional<pthread_t> thread;  // running and not yet joined
    bool ended = false;               // joined at the library's shutdown; started again on next use
};

namespace {

void* dedicated_main(void* arg) {
    auto* d = static_cast<Runtime::Dedicated*>(arg);
    Adopter adopter{d->workers, d->runtime, {}};
    adopting = &adopter;
    for (;;) {
        try {
            run_spinning(d->io, false);
            break;
        } catch (const std::exception& e) {
            CORVO_LOG_ERROR("[{}] handler failed with an exception: {}", d->name, e.what());
        } catch (...) {
            CORVO_LOG_ERROR("[{}] handler failed with an unknown exception", d->name);
        }
    }
    return nullptr;
}

// Joins `t` by `deadline` (none: however long it takes). False when it was still running then.
bool timed_join(pthread_t t, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return pthread_join(t, nullptr) == 0;
    auto left = std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + until.tv_nsec;
    until.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return pthread_timedjoin_np(t, nullptr, &until) == 0;
}

// As timed_join; a thread still running then, or the calling thread itself, is detached.
bool join_by(pthread_t t, std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (pthread_equal(t, pthread_self())) {
        pthread_detach(t);
        return true;
    }
    if (timed_join(t, deadline)) return true;
    pthread_detach(t);
    return false;
}

void start_dedicated(Runtime::Dedicated& d) {
    d.io.restart();
    d.work.emplace(d.io.get_executor());
    pthread_t t;
    if (pthread_create(&t, nullptr, dedicated_main, &d) != 0) {
        d.work.reset();
        throw std::runtime_error("cannot start the thread " + d.name);
    }
    ::pthread_setname_np(t, d.name.substr(0, 15).c_str());
    d.thread = t;
}

std::atomic<Runtime*> process_runtime{nullptr};

}  // namespace

namespace {

std::vector<pthread_t> start_workers(Runtime* runtime, asio::io_context& io, std::size_t workers) {
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, worker_stack_size);
    for (std::size_t i = 0; i < workers; ++i) {
        pthread_t t;
        // The worker takes ownership of its start record once the thread exists.
        auto start = std::make_unique<WorkerStart>(WorkerStart{runtime, &io});
        if (pthread_create(&t, &attr, worker_main, start.get()) != 0) {
            pthread_attr_destroy(&attr);
            io.stop();
            for (auto started : threads) pthread_join(started, nullptr);
            throw std::runtime_error("cannot start a runtime worker thread");
        }
        start.release();
        ::pthread_setname_np(t, "corvo-worker");
        threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    return threads;
}

}  // namespace

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : work_(io_.get_executor()), blocking_(blocking_threads ? blocking_threads : default_blocking_threads()) {
    asio::use_service<RuntimeContext>(io_);
    workers_ = workers == 0 ? std::max<std::size_t>(2, usable_cpus()) : workers;
    threads_ = start_workers(this, io_, workers_);
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::dedicated(const std::string& name) {
    std::lock_guard lock(dedicated_m_);
    if (auto it = dedicated_.find(name); it != dedicated_.end()) {
        Dedicated& d = *it->second;
        if (d.ended && !stopped_ && !halted_) {
            start_dedicated(d);
            d.ended = false;
        }
        return d.io;
    }
    auto d = std::make_unique<Dedicated>(name, *this);
    asio::use_service<RuntimeContext>(d->io);
    // Once the runtime has stopped or halted, nothing runs what is posted here.
    if (!stopped_ && !halted_) start_dedicated(*d);
    return dedicated_.emplace(name, std::move(d)).first->second->io;
}

bool Runtime::stop(std::chrono::milliseconds within) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (within != std::chrono::milliseconds::max()) deadline = std::chrono::steady_clock::now() + within;
    bool all = true;
    // Workers first: the handlers they finish may still hand work to a dedicated thread.
    work_.reset();
    io_.stop();
    {
        std::lock_guard lock(pause_m_);
        threads_.insert(threads_.end(), lingering_.begin(), lingering_.end());
        lingering_.clear();
    }
    for (auto t : threads_) all = join_by(t, deadline) && all;
    threads_.clear();
    std::vector<Dedicated*> running;
    {
        std::lock_guard lock(dedicated_m_);
        stopped_ = true;
        for (auto& [name, d] : dedicated_) running.push_back(d.get());
    }
    for (auto* d : running) {
        d->work.reset();
        d->io.stop();
        d->ended = false;
    }
    for (auto* d : running) {
        if (!d->thread) continue;
        all = join_by(*d->thread, deadline) && all;
        d->thread.reset();
    }
    blocking_.stop();
    if (!deadline) {
        blocking_.join();
    } else {
        auto left = std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        all = blocking_.join_for(std::chrono::ceil<std::chrono::milliseconds>(left)) && all;
    }
    return all;
}

bool Runtime::pause(std::chrono::milliseconds within) {
    std::lock_guard pausing(pause_m_);
    {
        std::lock_guard lock(dedicated_m_);
        if (stopped_) return true;
    }
    if (paused_.load()) return true;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (within != std::chrono::milliseconds::max()) deadline = std::chrono::steady_clock::now() + within;
    bool all = true;
    // The work guard stays: once resumed, the workers wait for work again. A worker that is still
    // in a handler at the deadline is kept for the next resume() to join, not left detached, so
    // that no two generations of workers ever run the context at once.
    io_.stop();
    for (auto t : threads_) {
        if (pthread_equal(t, pthread_self())) {
            lingering_.push_back(t);  // a worker pausing its own runtime ends once its handler returns
            continue;
        }
        if (!timed_join(t, deadline)) {
            lingering_.push_back(t);
            all = false;
        }
    }
    threads_.clear();
    std::vector<Dedicated*> running;
    {
        std::lock_guard lock(dedicated_m_);
        for (auto& [name, d] : dedicated_) running.push_back(d.get());
    }
    for (auto* d : running) {
        if (!d->thread) continue;
        d->work.reset();
        d->io.stop();
    }
    for (auto* d : running) {
        if (!d->thread) continue;
        // One still running after the wait is never started again.
        const bool joined = join_by(*d->thread, deadline);
        d->thread.reset();
        d->ended = joined;
        all = joined && all;
    }
    blocking_.stop();
    if (!deadline) {
        blocking_.join();
    } else {
        auto left = std::max(*deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        all = blocking_.join_for(std::chrono::ceil<std::chrono::milliseconds>(left)) && all;
    }
    paused_.store(true, std::memory_order_release);
    return all;
}

bool Runtime::halt(std::chrono::milliseconds within) {
    {
        std::lock_guard pausing(pause_m_);
        std::lock_guard lock(dedicated_m_);
        halted_ = true;
    }
    halting_.store(true, std::memory_order_release);
    return pause(within);
}

void Runtime::resume() {
    if (!paused_.load(std::memory_order_acquire)) return;
    std::lock_guard pausing(pause_m_);
    if (!paused_.load() || halted_) return;
    for (auto t : lingering_) {
        // A worker still in its handler from before the pause asked for the runtime: the threads
        // start once it has returned, at a later call.
        if (pthread_equal(t, pthread_self())) return;
    }
    for (auto t : lingering_) pthread_join(t, nullptr);
    lingering_.clear();
    {
        std::lock_guard lock(dedicated_m_);
        if (stopped_) return;
    }
    blocking_.restart();
    io_.restart();
    threads_ = start_workers(this, io_, workers_);
    paused_.store(false, std::memory_order_release);
}

bool Runtime::on_worker_thread() const { return current_runtime == this; }

namespace {

std::atomic<pid_t> runtime_pid{0};

void halt_for_exit() {
    Runtime* rt = process_runtime.load();
    if (!rt || ::getpid() != runtime_pid.load()) return;
    const auto wait_ms = env_u32(read_env_var(env::shutdown_wait_ms)).value_or(10000);
    (void)rt->halt(std::chrono::milliseconds(wait_ms));
}

}  // namespace

Runtime& task_runtime() {
    // Never destroyed: the host may unload us while tasks still hold it.
    static Runtime* rt = [] {
        auto* r = new Runtime();
        runtime_pid.store(::getpid());
        process_runtime.store(r);
        (void)std::atexit(halt_for_exit);
        return r;
    }();
    if (rt->paused()) rt->resume();
    return *rt;
}

bool end_task_runtime(std::chrono::milliseconds within) {
    Runtime* rt = process_runtime.load();
    return rt ? rt->pause(within) : true;
}

bool task_runtime_halted() {
    Runtime* rt = process_runtime.load();
    return rt && rt->halted();
}

asio::any_io_executor threads_of(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    asio::any_io_executor inner = ex;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) inner = strand->get_inner_executor();
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) inner = strand->get_inner_executor();
    if (const auto* strand = ex.target<asio::strand<StrandBase>>()) return strand->get_inner_executor().inner();
    if (const auto* base = inner.target<StrandBase>()) inner = base->inner();
    return inner;
}

asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
    asio::any_io_executor inner = threads_of(ex);
    // A context that a thread runs for a while by itself, outside any runtime: a plain strand.
    if (const auto* io = inner.target<asio::io_context::executor_type>();
        io && !asio::has_service<RuntimeContext>(io->context()))
        return asio::make_strand(*io);
    // A strand over the concrete StrandBase, not an erased one: the strand asks its executor for
    // blocking with each function it is handed, which StrandBase answers without an allocation.
    return asio::make_strand(StrandBase(std::move(inner), next_strand_id.fetch_add(1)));
}

std::optional<asio::any_io_executor> strand_of(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (ex.target<asio::strand<IoExecutor>>() || ex.target<asio::strand<StrandBase>>() ||
        ex.target<asio::strand<asio::any_io_executor>>())
        return ex;
    return std::nullopt;
}

}  // namespace corvo::base
