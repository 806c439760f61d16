#include "infrastructure/tracing/collector_layer.hpp"

#include <mutex>

namespace corvo::tracing {

void SpanEventStore::register_span(std::uint64_t span) {
    std::unique_lock lock(m_);
    events_[span];
}

std::optional<std::vector<CollectedEvent>> SpanEventStore::take_events(std::uint64_t span) {
    std::unique_lock lock(m_);
    auto it = events_.find(span);
    if (it == events_.end()) return std::nullopt;
    auto list = std::move(it->second);
    events_.erase(it);
    return list;
}

std::optional<std::uint64_t> SpanEventStore::parent_of(std::uint64_t span) const {
    std::shared_lock lock(m_);
    auto it = parent_.find(span);
    if (it == parent_.end()) return std::nullopt;
    return it->second;
}

std::set<std::uint64_t> SpanEventStore::children_of(std::uint64_t span) const {
    std::shared_lock lock(m_);
    auto it = children_.find(span);
    return it == children_.end() ? std::set<std::uint64_t>{} : it->second;
}

void SpanEventStore::link(std::uint64_t parent, std::uint64_t child) {
    std::unique_lock lock(m_);
    parent_[child] = parent;
    children_[parent].insert(child);
}

void SpanEventStore::append(std::uint64_t span, const CollectedEvent& event) {
    std::vector<std::uint64_t> candidates;
    {
        std::shared_lock lock(m_);
        if (events_.contains(span)) candidates.push_back(span);
        auto at = span;
        for (int step = 0; step < 10; ++step) {
            auto p = parent_.find(at);
            if (p == parent_.end()) break;
            at = p->second;
            if (events_.contains(at)) candidates.push_back(at);
        }
    }
    if (candidates.empty()) return;
    std::unique_lock lock(m_);
    for (auto id : candidates) events_[id].push_back(event);
}

SpanEventStore& span_event_store() {
    static SpanEventStore store;
    return store;
}

void TracingCollectorLayer::on_new_span(SpanData& span) {
    if (span.parent) store_.link(span.parent->id, span.id);
}

void TracingCollectorLayer::on_event(const Event& event, SpanData* parent) {
    CollectedEvent collected;
    collected.level = event.level;
    collected.target = std::string(event.target);
    for (const auto& f : event.fields) {
        if (f.name != "message") continue;
        collected.time = std::chrono::system_clock::now();
        if (auto* s = std::get_if<std::string>(&f.value)) collected.message = *s;
        else if (auto* fm = std::get_if<Formatted>(&f.value)) collected.message = fm->text;
        else if (auto* b = std::get_if<bool>(&f.value)) collected.message = *b ? "true" : "false";
        else
            collected.message = std::visit(
                [](const auto& v) -> std::string {
                    if constexpr (std::is_arithmetic_v<std::decay_t<decltype(v)>>) return std::to_string(v);
                    else return {};
                },
                f.value);
    }
    if (!parent) return;
    store_.append(parent->id, collected);
}

}  // namespace corvo::tracing
