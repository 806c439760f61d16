#pragma once
// Trace spans. A span has a name, a 32-hex-digit trace id (shared with its parent), a
// 16-hex-digit span id of its own and text fields. Spans entered on a thread form that thread's
// current span; work started with `in_trace`
// carries a span's trace across its awaits, whichever thread it resumes on. Finished spans are
// recorded in memory when recording is on, so tests can look at them, and handed to the installed
// span observer (the trace exporter) when they end.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <map>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::base {

struct SpanIds {
    std::string trace_id;
    std::string span_id;
};

class Span {
public:
    // A new span: a child of the thread's current span when there is one, else a new trace.
    explicit Span(std::string_view name);
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    const std::string& name() const { return name_; }
    const std::string& trace_id() const { return ids().trace_id; }
    const std::string& span_id() const { return ids().span_id; }
    void record(std::string_view field, std::string value);

    // Makes this span the thread's current span until the guard is destroyed. Use only within
    // a synchronous stretch of code; across awaits use `in_trace` (unless one thread runs the
    // work to its end, inside a KeepCurrentSpan).
    class Enter {
    public:
        explicit Enter(Span& s);
        ~Enter();
        Enter(const Enter&) = delete;
        Enter& operator=(const Enter&) = delete;

    private:
        const SpanIds* prev_;
    };

private:
    // The ids are drawn when first needed: most spans end unobserved with nobody asking for them.
    const SpanIds& ids() const;

    std::string name_;
    mutable SpanIds ids_;
    std::string parent_span_id_;
    std::chrono::system_clock::time_point start_;
    std::map<std::string, std::string> fields_;
    friend struct SpanAccess;
};

// Puts the thread's current span back, when destroyed, to the one current when it was made: around
// a run of work that may stop at an await with a span it entered still current.
class KeepCurrentSpan {
public:
    KeepCurrentSpan();
    ~KeepCurrentSpan();
    KeepCurrentSpan(const KeepCurrentSpan&) = delete;
    KeepCurrentSpan& operator=(const KeepCurrentSpan&) = delete;

private:
    const SpanIds* kept_;
};

// A span that only marks a stretch of work: it exists only when spans are observed as it begins,
// since an unobserved span is never reported and nobody asks for its ids.
class MarkSpan {
public:
    explicit MarkSpan(std::string_view name);
    MarkSpan(const MarkSpan&) = delete;
    MarkSpan& operator=(const MarkSpan&) = delete;

private:
    std::optional<Span> span_;
};

// The trace id of the thread's current span, or "no active span".
std::expected<std::string, std::string> current_span_trace_id();
// The ids of the thread's current span as they are held, without a copy; null outside any span.
const SpanIds* current_span_ids();
// The span id of the thread's current span (of the span whose trace `in_trace` carries), 16
// lower-case hex digits; "no active span" outside any.
std::expected<std::string, std::string> current_span_id();

// Runs `work` within the trace of `span`: each time it runs, on whichever thread, spans created by
// it or by anything it spawns on its own executor join that trace. Completes when `work` does,
// with its exception if it throws; cancelling the await cancels `work`. The span's ids are taken
// at the call, so the span need not outlive the returned awaitable.
boost::asio::awaitable<void> in_trace(const Span& span, boost::asio::awaitable<void> work);
// The executor that `in_trace` wrapped to carry its trace; `ex` itself when it carries none.
boost::asio::any_io_executor untraced(const boost::asio::any_io_executor& ex);

struct RecordedSpan {
    std::string name;
    std::string trace_id;
    std::map<std::string, std::string> fields;
};

void set_span_recording(bool on);

// A span that has ended, as the trace exporter sees it.
struct FinishedSpan {
    std::string name;
    std::string trace_id;
    std::string span_id;
    std::string parent_span_id;  // empty for the first span of a trace
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::map<std::string, std::string> fields;
};

class SpanObserver {
public:
    virtual ~SpanObserver() = default;
    // Called on the thread that ends the span; must not block.
    virtual void on_span_end(const FinishedSpan& span) = 0;
};
// Installs the process-wide observer (null: none).
void set_span_observer(std::shared_ptr<SpanObserver> observer);
// Whether an ending span is looked at now: recording is on or an observer is installed. A field
// that is costly to build is recorded only then.
bool spans_observed();
std::vector<RecordedSpan> recorded_spans();

}  // namespace corvo::base
