#pragma once
// Monitoring events of the database layer, sent through the emitter without a request context,
// and the extra fields of a pending event.

#include "infrastructure/telemetry/events/event_status.hpp"

#include "corvo/base/json_codec.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::telemetry {

inline constexpr std::string_view kesto_corvo_db_init = "kesto_corvo_db_init";
inline constexpr std::string_view kesto_corvo_db_error = "kesto_corvo_db_error";
inline constexpr std::string_view kesto_corvo_db_backup = "kesto_corvo_db_backup";
inline constexpr std::string_view kesto_corvo_db_backup_size = "kesto_corvo_db_backup_size";

struct DbDrelmEventParams {
    std::string error;
    DrelmEventStatus status = DrelmEventStatus::Success;
    std::string stage;
    std::string custom_machine_id;
};
CORVO_JSON_RECORD(DbDrelmEventParams, (), (error, status, stage, custom_machine_id))
constexpr json::RecordOptions corvo_json_options(const DbDrelmEventParams*) { return {.naming = json::Naming::camel_case}; }

struct DbDrelmEventMetrics {
    std::uint64_t db_size = 0;
};
CORVO_JSON_RECORD(DbDrelmEventMetrics, (), (db_size))
constexpr json::RecordOptions corvo_json_options(const DbDrelmEventMetrics*) { return {.naming = json::Naming::camel_case}; }

boost::json::value drelm_json(const DbDrelmEventParams& params);
boost::json::value drelm_json(const DbDrelmEventMetrics& metrics);

struct DbDrelmEvent {
    std::string name;
    DbDrelmEventParams params;
};

struct DrelmTimer {
    std::chrono::steady_clock::time_point start;
};

DrelmTimer start_drelm_timer();
void end_drelm_event_without_context(const DrelmTimer& timer, const DbDrelmEvent& event);
void end_drelm_event_with_db_size(const DrelmTimer& timer, const DbDrelmEvent& event, std::uint64_t db_size);

// The custom machine id of the application's runtime information ("unknown_machine_id" when none
// is configured; nothing configures one yet).
std::string custom_machine_id();

// The extra fields of a pending event: text keys to text values behind a lock.
struct DrelmExtras {
    mutable std::mutex m;
    std::map<std::string, std::string> values;
};
using SharedDrelmExtras = std::shared_ptr<DrelmExtras>;

void set_drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key, std::int32_t value);
void set_drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key, std::uint64_t value);
void set_drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key, std::string value);
std::optional<std::string> drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key);

// One reported event with a request context, kept in memory for tests while recording is on.
struct ReportedDrelmEvent {
    std::string name;
    boost::json::value payload;
    boost::json::value metrics;
    std::map<std::string, std::string> extras;
    long long cost_ms = 0;
};

struct DrelmEventContext;

// With a request context the event also leaves through the emitter (events/emitter.hpp), its
// extra fields among the categories.
void end_drelm_event_with_metrics(const DrelmTimer& timer, const SharedDrelmExtras& extras, std::string_view name,
                                  boost::json::value payload, boost::json::value metrics,
                                  const DrelmEventContext* ctx = nullptr);

void set_drelm_recording(bool on);
std::vector<ReportedDrelmEvent> recorded_drelm_events();

}  // namespace corvo::telemetry

CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DbDrelmEventParams);
CORVO_JSON_RECORD_EXTERN(corvo::telemetry::DbDrelmEventMetrics);
