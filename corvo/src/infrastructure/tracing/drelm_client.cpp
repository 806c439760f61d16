#include "infrastructure/tracing/drelm_client.hpp"

#include "infrastructure/common/app_runtime_info.hpp"
#include "infrastructure/telemetry/events/event_name.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <chrono>

namespace corvo::tracing {

void OsIntegration::process(DrelmSpanRecord& record) { record.context.try_emplace("os", OsEntry{}); }

void TracingIntegration::process(DrelmSpanRecord& record) {
    TracingEntry entry;
    if (auto* span = current_span()) {
        entry = {span->trace_id, span->span_id};
    } else {
        entry.trace_id = base::current_span_trace_id().value_or("");
        entry.span_id = base::current_span_id().value_or("");
    }
    record.context.insert_or_assign("tracing", std::move(entry));
}

void EnvIntegration::process(DrelmSpanRecord& record) { record.context.try_emplace("env", env_); }

void ConfigIntegration::process(DrelmSpanRecord& record) {
    if (source_) record.config = source_(record.user);
}

EnvEntry current_env_entry() {
    auto info = common::app_runtime_info();
    EnvEntry e;
    e.machine_id = info.machine_id;
    e.build_version = info.build_version;
    e.app_version = info.app_version;
    e.build_time = info.build_time;
    e.quality = info.quality;
    return e;
}

std::shared_ptr<telemetry::DrelmTransport> make_transport(const telemetry::DrelmClientOptions& options) {
    auto t = telemetry::DrelmTransport::create(options);
    return t ? *t : nullptr;
}

DrelmClient::DrelmClient(DrelmClientOptions options) : options_(std::move(options)) {
    if (options_.transport_factory) transport_ = options_.transport_factory(options_.transport);
}

void DrelmClient::capture(DrelmSpanRecord record) {
    for (const auto& integration : options_.integrations) integration->process(record);
    if (!transport_ || record.name.empty() || !record.config) return;
    // Only catalogue events are sent; telemetry spans are opened with their names.
    if (!telemetry::DrelmEventName::parse(record.name)) {
        CORVO_LOG_WARN("Invalid event name format by {}", record.name);
        return;
    }
    const auto now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       std::chrono::system_clock::now().time_since_epoch())
                                                       .count());
    telemetry::DrelmTracingEvent event;
    event.name = record.name;
    event.record = to_drelm_event(record, now_ms);
    event.sender = telemetry::DrelmSenderSettings{record.config->first, record.config->second};
    transport_->send_event(std::move(event));
}

bool DrelmClient::close(std::chrono::nanoseconds timeout) { return transport_ ? transport_->close(timeout) : true; }

}  // namespace corvo::tracing
