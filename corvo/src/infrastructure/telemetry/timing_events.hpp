#pragma once
// Timing events of one request: when each step happened, in milliseconds since the Unix epoch,
// kept per trace and kind ("chat", "fast_apply") under "timing_events_<trace id>_<kind>" in a
// process-wide table of at most 100 records (the least recently used goes first).

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::telemetry {

enum class TimingKind { fast_apply, chat };

std::string_view timing_kind_name(TimingKind kind);

// Event name to its time; the first time an event is added wins.
using TimingEvents = std::map<std::string, std::uint64_t>;

struct TimingRecord {
    TimingEvents events;
    std::optional<std::string> model_name;
    std::optional<std::string> model_provider_name;
    std::optional<std::string> model_account_name;
    std::optional<std::string> model_account_type;
    std::optional<std::string> logid;
    std::optional<std::string> server_timing_header;
    std::optional<std::string> server_timing_info;
    std::optional<bool> is_server_retried;
    std::optional<bool> is_fallback;
    // Whether the agent database's optimisation step ran for this chat; unset until it answers.
    std::optional<bool> enable_db_opt;
};

// The 67 step names, in their fixed order.
extern const std::array<std::string_view, 67> timing_event_names;

inline constexpr std::size_t timing_table_capacity = 100;

std::string timing_events_key(std::string_view trace_id, TimingKind kind);

// Explicit trace: each does nothing (or gives nothing) when the trace id is empty.
void start_timing_events(std::string_view trace_id, TimingKind kind);
void record_timing_event(std::string_view trace_id, TimingKind kind, std::string_view event);
std::optional<TimingEvents> remove_timing_events(std::string_view trace_id, TimingKind kind);
void set_timing_logid(std::string_view trace_id, std::string logid);
void set_timing_server_timing(std::string_view trace_id, std::string header);
// A copy of the events, without changing the record's recency.
std::optional<TimingEvents> timing_events_of(std::string_view trace_id, TimingKind kind);

// The current trace: nothing happens without one.
void start_timing_events(TimingKind kind);
std::optional<TimingEvents> remove_timing_events(TimingKind kind);
void set_timing_logid(std::string logid);
void set_timing_server_timing(std::string header);
std::optional<TimingEvents> get_timing_events();  // the current trace's fast-apply events

// Adds one event to an existing record; `at` is an explicit time, else now, bumped past the latest
// stored time so that times of one record keep increasing.
void add_timing_event(std::string_view key, std::string_view event, std::optional<std::uint64_t> at = std::nullopt);

std::unique_lock<std::mutex> timing_events_lock();

// Applies `change` to the record under `key` while the table is locked; false when there is none.
bool update_timing_record(std::string_view key, const std::function<void(TimingRecord&)>& change);
// A copy of the record under `key`, without changing its recency.
std::optional<TimingRecord> timing_record_of(std::string_view key);

}  // namespace corvo::telemetry
