#pragma once
// Timing events of one trace: named instants measured from the start of the list, kept per
// trace id and kind under "timing_events_<kind>" until removed.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::telemetry {

enum class TimingKind { fast_apply, chat };

std::string_view timing_kind_name(TimingKind kind);

// Milliseconds since the list started, per event name.
using TimingEvents = std::map<std::string, std::uint64_t>;

// Each does nothing when the trace id is empty.
void start_timing_events(std::string_view trace_id, TimingKind kind);
void record_timing_event(std::string_view trace_id, TimingKind kind, std::string_view event);
std::optional<TimingEvents> remove_timing_events(std::string_view trace_id, TimingKind kind);

// A copy of the list, for inspection.
std::optional<TimingEvents> timing_events_of(std::string_view trace_id, TimingKind kind);

}  // namespace corvo::telemetry
