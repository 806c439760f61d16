/*
 * Gives each span its identity and lineage and hands span and event notices to the layers of one
 * process-wide subscriber. The subscriber sits behind a mutex and is copied out before use, so
 * layers run without that lock and may log events themselves. The current span is a thread-local
 * raw pointer that an enter guard sets and puts back.
 */
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/random.hpp"
#include "corvo/base/trace.hpp"

#include <atomic>

namespace corvo::tracing {
namespace {

std::mutex subscriber_mutex;
std::shared_ptr<const Subscriber>& global_subscriber() {
    static auto* s = new std::shared_ptr<const Subscriber>();
    return *s;
}
std::atomic<std::uint64_t> next_span_id{1};
thread_local SpanData* current = nullptr;

}  // namespace

std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

void set_subscriber(std::shared_ptr<const Subscriber> s) {
    std::lock_guard lock(subscriber_mutex);
    global_subscriber() = std::move(s);
}

std::shared_ptr<const Subscriber> subscriber() {
    std::lock_guard lock(subscriber_mutex);
    return global_subscriber();
}

ScopedSubscriber::ScopedSubscriber(std::shared_ptr<const Subscriber> s) : previous_(subscriber()) {
    set_subscriber(std::move(s));
}
ScopedSubscriber::~ScopedSubscriber() { set_subscriber(std::move(previous_)); }

SpanData* current_span() { return current; }

// The subscriber is kept so that on_close reaches the same layers as on_new_span, even if another
// was installed meanwhile.
TracingSpan::TracingSpan(std::string name, std::string target, Level level, Fields fields, const TracingSpan* parent)
    : data_(std::make_shared<SpanData>()), subscriber_(subscriber()) {
    auto& d = *data_;
    d.id = next_span_id.fetch_add(1);
    d.name = std::move(name);
    d.target = std::move(target);
    d.level = level;
    d.fields = std::move(fields);
    if (parent) d.parent = parent->data_;
    else if (current) d.parent = current->shared_from_this();
    // The trace id comes from the parent, else from base's current span, else it is random.
    if (d.parent) d.trace_id = d.parent->trace_id;
    else if (auto t = base::current_span_trace_id()) d.trace_id = *t;
    else d.trace_id = base::random_hex(16);
    d.span_id = base::random_hex(8);
    d.started_at = std::chrono::system_clock::now();
    if (subscriber_)
        for (const auto& layer : subscriber_->layers) layer->on_new_span(d);
}

TracingSpan::~TracingSpan() {
    // A moved-from handle has no data, so each span closes once.
    if (!data_) return;
    if (subscriber_)
        for (const auto& layer : subscriber_->layers) layer->on_close(*data_);
}

// The guard does not keep the span alive, and nested guards must end in reverse order on their own
// thread.
TracingSpan::Entered::Entered(const std::shared_ptr<SpanData>& span) : previous_(current) {
    current = span.get();
    if (auto s = subscriber())
        for (const auto& layer : s->layers) layer->on_enter(*span);
}
TracingSpan::Entered::~Entered() { current = previous_; }

void event(std::string_view target, Level level, const Fields& fields, const TracingSpan* parent) {
    auto s = subscriber();
    if (!s) return;
    SpanData* p = parent ? parent->data().get() : current;
    // The event only refers to the caller's target and fields, so a layer that keeps them must
    // copy.
    Event e{target, level, fields};
    for (const auto& layer : s->layers) layer->on_event(e, p);
}

}  // namespace corvo::tracing
