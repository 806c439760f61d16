#include "infrastructure/telemetry/drelm_event.hpp"

#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/log.hpp"

namespace corvo::telemetry {
namespace {

long long cost_ms(const DrelmTimer& timer) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - timer.start).count();
}

}  // namespace

DrelmTimer start_drelm_timer() { return {std::chrono::steady_clock::now()}; }

boost::json::value drelm_json(const DbDrelmEventParams& params) { return json::encode(params); }
boost::json::value drelm_json(const DbDrelmEventMetrics& metrics) { return json::encode(metrics); }

namespace {

DrelmEventName name_of(std::string_view text) {
    if (auto parsed = DrelmEventName::parse(text)) return *parsed;
    return DrelmEventName::free_text(std::string(text));
}

}  // namespace

void end_drelm_event_without_context(const DrelmTimer& timer, const DbDrelmEvent& event) {
    end_drelm_event_without_context(DrelmEvent(timer.start), name_of(event.name), event.params);
}

void end_drelm_event_with_db_size(const DrelmTimer& timer, const DbDrelmEvent& event, std::uint64_t db_size) {
    end_drelm_event_without_context(DrelmEvent(timer.start), name_of(event.name), event.params,
                                    DbDrelmEventMetrics{db_size});
}

std::string custom_machine_id() { return "unknown_machine_id"; }

namespace {

std::mutex recording_mutex;
bool recording = false;
std::vector<ReportedDrelmEvent>& recorded() {
    static auto* v = new std::vector<ReportedDrelmEvent>();
    return *v;
}

void store_extra(const SharedDrelmExtras& extras, std::string_view key, std::string value) {
    if (!extras) return;
    std::lock_guard lock(extras->m);
    extras->values.insert_or_assign(std::string(key), std::move(value));
}

}  // namespace

void set_drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key, std::int32_t value) {
    store_extra(extras, key, std::to_string(value));
}

void set_drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key, std::uint64_t value) {
    store_extra(extras, key, std::to_string(value));
}

void set_drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key, std::string value) {
    store_extra(extras, key, std::move(value));
}

std::optional<std::string> drelm_event_extra(const SharedDrelmExtras& extras, std::string_view key) {
    if (!extras) return std::nullopt;
    std::lock_guard lock(extras->m);
    auto it = extras->values.find(std::string(key));
    if (it == extras->values.end()) return std::nullopt;
    return it->second;
}

void end_drelm_event_with_metrics(const DrelmTimer& timer, const SharedDrelmExtras& extras, std::string_view name,
                                  boost::json::value payload, boost::json::value metrics,
                                  const DrelmEventContext* ctx) {
    // The event as a record, only for whoever reads it: the debug log or the recording. Without
    // a reader the payload and metrics go to the emitter as they are.
    bool reported = base::logger().should_log(spdlog::level::debug);
    if (!reported) {
        std::lock_guard lock(recording_mutex);
        reported = recording;
    }
    if (ctx) {
        DrelmEvent event(timer.start, extras);
        if (reported) {
            emit_drelm_event(DrelmEmitForm::with_metrics, std::move(event), ctx, name_of(name), payload,
                             metrics);
        } else {
            emit_drelm_event(DrelmEmitForm::with_metrics, std::move(event), ctx, name_of(name),
                             std::move(payload), std::move(metrics));
        }
    }
    if (!reported) return;
    ReportedDrelmEvent event{std::string(name), std::move(payload), std::move(metrics), {}, cost_ms(timer)};
    if (extras) {
        std::lock_guard lock(extras->m);
        event.extras = extras->values;
    }
    CORVO_LOG_DEBUG("[Telemetry] event {} payload={} metrics={} cost_ms={}", event.name,
                    json::masked_text(event.payload), json::masked_text(event.metrics), event.cost_ms);
    std::lock_guard lock(recording_mutex);
    if (recording) recorded().push_back(std::move(event));
}

void set_drelm_recording(bool on) {
    std::lock_guard lock(recording_mutex);
    recording = on;
    if (!on) recorded().clear();
}

std::vector<ReportedDrelmEvent> recorded_drelm_events() {
    std::lock_guard lock(recording_mutex);
    return recorded();
}

}  // namespace corvo::telemetry
