#include "corvo/base/trace.hpp"

#include "corvo/base/random.hpp"

#include "wrapping_executor.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <mutex>

namespace corvo::base {
namespace {

namespace asio = boost::asio;

// The span or trace that the code running on this thread belongs to.
thread_local const SpanIds* current = nullptr;
std::atomic<bool> recording{false};
std::mutex recorded_mutex;
// Never destroyed: spans of detached tasks may end while the process exits.
std::deque<RecordedSpan>& recorded = *new std::deque<RecordedSpan>();
constexpr std::size_t max_recorded = 10000;
std::mutex observer_mutex;
std::shared_ptr<SpanObserver>& observer = *new std::shared_ptr<SpanObserver>();
// Whether an observer is installed, so that a span's end looks at the lock only then.
std::atomic<bool> observed{false};

std::shared_ptr<SpanObserver> current_observer() {
    if (!observed.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(observer_mutex);
    return observer;
}

// An executor that runs every function it is given with its trace as the thread's current one.
// A coroutine spawned on it resumes through it after each await, so the trace follows the
// coroutine from thread to thread.
class TracedExecutor : public WrappingExecutor<TracedExecutor> {
public:
    TracedExecutor(asio::any_io_executor inner, std::shared_ptr<const SpanIds> trace)
        : WrappingExecutor(std::move(inner)), trace_(std::move(trace)) {}
    TracedExecutor rewrap(asio::any_io_executor inner) const { return TracedExecutor(std::move(inner), trace_); }

    template <class F>
    void execute(F&& f) const {
        inner_.execute([trace = trace_, f = std::forward<F>(f)]() mutable {
            struct Restore {
                const SpanIds* prev;
                ~Restore() { current = prev; }
            } restore{current};
            current = trace.get();
            std::move(f)();
        });
    }

    friend bool operator==(const TracedExecutor& a, const TracedExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.trace_ == b.trace_;
    }

private:
    std::shared_ptr<const SpanIds> trace_;
};

static_assert(asio::execution::is_executor<TracedExecutor>::value);

}  // namespace

// A span that nobody looks at when it begins reads no clock and is not reported when it ends:
// most spans begin and end unobserved.
Span::Span(std::string_view name) : name_(name) {
    if (current) {
        ids_.trace_id = current->trace_id;
        parent_span_id_ = current->span_id;
    }
    if (spans_observed()) start_ = std::chrono::system_clock::now();
}

const SpanIds& Span::ids() const {
    if (ids_.trace_id.empty()) ids_.trace_id = random_hex(16);
    if (ids_.span_id.empty()) ids_.span_id = random_hex(8);
    return ids_;
}

Span::~Span() {
    if (start_ == std::chrono::system_clock::time_point{}) return;  // unobserved when it began
    if (auto o = current_observer())
        o->on_span_end({name_, ids().trace_id, ids_.span_id, parent_span_id_, start_, std::chrono::system_clock::now(), fields_});
    if (!recording.load()) return;
    std::lock_guard lock(recorded_mutex);
    recorded.push_back({name_, ids().trace_id, fields_});
    if (recorded.size() > max_recorded) recorded.pop_front();
}

MarkSpan::MarkSpan(std::string_view name) {
    if (spans_observed()) span_.emplace(name);
}

// Fields are read only by an observer or the recording, when the span ends.
void Span::record(std::string_view field, std::string value) {
    if (spans_observed()) fields_[std::string(field)] = std::move(value);
}

Span::Enter::Enter(Span& s) : prev_(current) { current = &s.ids(); }
Span::Enter::~Enter() { current = prev_; }

KeepCurrentSpan::KeepCurrentSpan() : kept_(current) {}
KeepCurrentSpan::~KeepCurrentSpan() { current = kept_; }

std::expected<std::string, std::string> current_span_trace_id() {
    if (!current) return std::unexpected(std::string("no active span"));
    return current->trace_id;
}

const SpanIds* current_span_ids() { return current; }

std::expected<std::string, std::string> current_span_id() {
    if (!current || current->span_id.empty()) return std::unexpected(std::string("no active span"));
    return current->span_id;
}

namespace {

asio::awaitable<void> run_in_trace(std::shared_ptr<const SpanIds> ids, asio::awaitable<void> work) {
    auto ex = co_await asio::this_coro::executor;
    // A trace inside a trace replaces it instead of wrapping it: the innermost one wins anyway, and
    // the work keeps the strand it runs on in plain sight.
    TracedExecutor traced(untraced(ex), std::move(ids));
    auto run = asio::co_spawn(traced, std::move(work), asio::use_awaitable);
    co_await std::move(run);
}

}  // namespace

// Not a coroutine: the ids are copied here, so the span may end before the returned work runs.
asio::awaitable<void> in_trace(const Span& span, asio::awaitable<void> work) {
    return run_in_trace(std::make_shared<const SpanIds>(SpanIds{span.trace_id(), span.span_id()}), std::move(work));
}

asio::any_io_executor untraced(const asio::any_io_executor& ex) {
    if (const auto* inner = detail::traced_inner(ex)) return *inner;
    return ex;
}

const asio::any_io_executor* detail::traced_inner(const asio::any_io_executor& ex) {
    // An executor of an anonymous namespace: its type_info compares by address.
    const auto* traced = ex.target<TracedExecutor>();
    return traced ? &traced->inner() : nullptr;
}

void set_span_recording(bool on) { recording.store(on); }

bool spans_observed() { return recording.load() || observed.load(std::memory_order_acquire); }

void set_span_observer(std::shared_ptr<SpanObserver> o) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(o);
    observed.store(observer != nullptr, std::memory_order_release);
}

std::vector<RecordedSpan> recorded_spans() {
    std::lock_guard lock(recorded_mutex);
    return {recorded.begin(), recorded.end()};
}

}  // namespace corvo::base
