#include "corvo/base/trace.hpp"

#include "corvo/base/random.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace corvo::base {
namespace {

thread_local Span* current = nullptr;
std::atomic<bool> recording{false};
std::mutex recorded_mutex;
// Never destroyed: spans of detached tasks may end while the process exits.
std::deque<RecordedSpan>& recorded = *new std::deque<RecordedSpan>();
constexpr std::size_t max_recorded = 10000;

}  // namespace

Span::Span(std::string_view name) : name_(name) {
    trace_id_ = current ? current->trace_id_ : random_hex(16);
}

Span::~Span() {
    if (!recording.load()) return;
    std::lock_guard lock(recorded_mutex);
    recorded.push_back({name_, trace_id_, fields_});
    if (recorded.size() > max_recorded) recorded.pop_front();
}

void Span::record(std::string_view field, std::string value) { fields_[std::string(field)] = std::move(value); }

Span::Enter::Enter(Span& s) : prev_(current) { current = &s; }
Span::Enter::~Enter() { current = prev_; }

std::expected<std::string, std::string> current_span_trace_id() {
    if (!current) return std::unexpected(std::string("no active span"));
    return current->trace_id();
}

void set_span_recording(bool on) { recording.store(on); }

std::vector<RecordedSpan> recorded_spans() {
    std::lock_guard lock(recorded_mutex);
    return {recorded.begin(), recorded.end()};
}

}  // namespace corvo::base
