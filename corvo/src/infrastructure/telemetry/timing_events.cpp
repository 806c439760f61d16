#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/log.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace corvo::telemetry {

namespace {

struct TimingList {
    std::chrono::steady_clock::time_point start;
    TimingEvents events;
};

struct TimingStore {
    std::mutex m;
    std::map<std::pair<std::string, std::string>, TimingList, std::less<>> lists;
};

TimingStore& store() {
    // Never destroyed: requests may still record while the process exits.
    static auto* s = new TimingStore;
    return *s;
}

std::pair<std::string, std::string> key_of(std::string_view trace_id, TimingKind kind) {
    return {std::string(trace_id), "timing_events_" + std::string(timing_kind_name(kind))};
}

}  // namespace

std::string_view timing_kind_name(TimingKind kind) { return kind == TimingKind::fast_apply ? "fast_apply" : "chat"; }

void start_timing_events(std::string_view trace_id, TimingKind kind) {
    if (trace_id.empty()) return;
    CORVO_LOG_DEBUG("[Timing] start events for trace_id: {}", trace_id);
    auto& s = store();
    std::lock_guard lock(s.m);
    s.lists[key_of(trace_id, kind)] = TimingList{std::chrono::steady_clock::now(), {}};
}

void record_timing_event(std::string_view trace_id, TimingKind kind, std::string_view event) {
    if (trace_id.empty()) return;
    auto& s = store();
    std::lock_guard lock(s.m);
    auto it = s.lists.find(key_of(trace_id, kind));
    if (it == s.lists.end()) return;
    auto delta = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - it->second.start)
                                                .count());
    it->second.events[std::string(event)] = delta;
    CORVO_LOG_DEBUG("add timing event trace_id={} event={} delta={}", trace_id, event, delta);
}

std::optional<TimingEvents> remove_timing_events(std::string_view trace_id, TimingKind kind) {
    if (trace_id.empty()) return std::nullopt;
    CORVO_LOG_DEBUG("[Timing] removing events for trace_id: {}", trace_id);
    auto& s = store();
    std::lock_guard lock(s.m);
    auto node = s.lists.extract(key_of(trace_id, kind));
    if (!node) return std::nullopt;
    return std::move(node.mapped().events);
}

std::optional<TimingEvents> timing_events_of(std::string_view trace_id, TimingKind kind) {
    auto& s = store();
    std::lock_guard lock(s.m);
    auto it = s.lists.find(key_of(trace_id, kind));
    if (it == s.lists.end()) return std::nullopt;
    return it->second.events;
}

}  // namespace corvo::telemetry
