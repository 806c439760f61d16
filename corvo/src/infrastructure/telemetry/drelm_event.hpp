#pragma once
// Monitoring events of the database layer. Until the telemetry collector exists the events are
// written to the log at debug level.

#include "corvo/base/json_codec.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvo::telemetry {

inline constexpr std::string_view kesto_corvo_db_init = "kesto_corvo_db_init";
inline constexpr std::string_view kesto_corvo_db_error = "kesto_corvo_db_error";
inline constexpr std::string_view kesto_corvo_db_backup = "kesto_corvo_db_backup";
inline constexpr std::string_view kesto_corvo_db_backup_size = "kesto_corvo_db_backup_size";

struct DbDrelmEventParams {
    std::string error;
    std::int8_t status = 0;  // 0 success, 1 failure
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

}  // namespace corvo::telemetry
