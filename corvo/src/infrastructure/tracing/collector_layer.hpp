#pragma once
// The tracing collector layer: remembers which span was current when each span was made, and
// copies every event into the list of each "collected" span among the current span and up to ten
// of its ancestors. The timing collector decides which spans are collected: it registers a span
// before its work starts and takes the span's list when the work ends.

#include "infrastructure/tracing/tracing.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::tracing {

struct CollectedEvent {
    Level level = Level::info;
    std::optional<std::string> message;
    std::string target;
    std::optional<std::chrono::system_clock::time_point> time;  // when the message was read
};

class SpanEventStore {
public:
    void register_span(std::uint64_t span);
    std::optional<std::vector<CollectedEvent>> take_events(std::uint64_t span);
    std::optional<std::uint64_t> parent_of(std::uint64_t span) const;
    std::set<std::uint64_t> children_of(std::uint64_t span) const;

    void link(std::uint64_t parent, std::uint64_t child);
    // Appends to the collected spans among `span` and at most ten of its ancestors.
    void append(std::uint64_t span, const CollectedEvent& event);

private:
    mutable std::shared_mutex m_;
    std::unordered_map<std::uint64_t, std::vector<CollectedEvent>> events_;
    std::unordered_map<std::uint64_t, std::uint64_t> parent_;
    std::unordered_map<std::uint64_t, std::set<std::uint64_t>> children_;
};

// The process-wide store.
SpanEventStore& span_event_store();

class TracingCollectorLayer final : public Layer {
public:
    explicit TracingCollectorLayer(SpanEventStore& store = span_event_store()) : store_(store) {}
    void on_new_span(SpanData& span) override;
    void on_event(const Event& event, SpanData* parent) override;

private:
    SpanEventStore& store_;
};

}  // namespace corvo::tracing
