#include "infrastructure/telemetry/drelm_event.hpp"

#include "corvo/base/log.hpp"

namespace corvo::telemetry {
namespace {

long long cost_ms(const DrelmTimer& timer) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - timer.start).count();
}

}  // namespace

DrelmTimer start_drelm_timer() { return {std::chrono::steady_clock::now()}; }

void end_drelm_event_without_context(const DrelmTimer& timer, const DbDrelmEvent& event) {
    CORVO_LOG_DEBUG("[Telemetry] event {} params={} cost_ms={}", event.name, json::to_json_text(event.params),
                    cost_ms(timer));
}

void end_drelm_event_with_db_size(const DrelmTimer& timer, const DbDrelmEvent& event, std::uint64_t db_size) {
    CORVO_LOG_DEBUG("[Telemetry] event {} params={} metrics={} cost_ms={}", event.name,
                    json::to_json_text(event.params), json::to_json_text(DbDrelmEventMetrics{db_size}), cost_ms(timer));
}

std::string custom_machine_id() { return "unknown_machine_id"; }

}  // namespace corvo::telemetry
