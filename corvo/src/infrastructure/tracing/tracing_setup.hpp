#pragma once
// Start-up of tracing: the process-wide subscriber with the tracing collector layer, the telemetry
// bridge and its client (which starts the "drelm-transport" thread) and, when
// PELLIX_CORVO_ENABLE_OTLP is on, the OTLP trace export of telemetry spans and of the library's
// own spans.

#include "infrastructure/tracing/drelm_client.hpp"
#include "infrastructure/tracing/otlp_exporter.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::tracing {

// Comma-separated directives: "level" sets the default, "target=level" a target and everything
// below it ("off" silences). The longest matching target wins; an unparsable directive is skipped.
class SpanFilter {
public:
    static SpanFilter parse(std::string_view directives);
    SpanFilter& add(std::string_view directive);
    bool enabled(std::string_view target, Level level) const;

private:
    std::optional<Level> default_ = Level::error;  // nothing: off
    bool default_set_ = false;
    std::vector<std::pair<std::string, std::optional<Level>>> targets_;
};

// Exports closed telemetry spans that pass its filter (none: every span).
class OtlpLayer final : public Layer {
public:
    OtlpLayer(std::shared_ptr<OtlpExporter> exporter, std::optional<SpanFilter> filter)
        : exporter_(std::move(exporter)), filter_(std::move(filter)) {}
    void on_close(SpanData& span) override;

private:
    std::shared_ptr<OtlpExporter> exporter_;
    std::optional<SpanFilter> filter_;
};

// Exports the library's own spans (INFO, target "corvo") that pass its filter.
class OtlpSpanObserver final : public base::SpanObserver {
public:
    OtlpSpanObserver(std::shared_ptr<OtlpExporter> exporter, std::optional<SpanFilter> filter)
        : exporter_(std::move(exporter)), filter_(std::move(filter)) {}
    void on_span_end(const base::FinishedSpan& span) override;

private:
    std::shared_ptr<OtlpExporter> exporter_;
    std::optional<SpanFilter> filter_;
};

// The filter of exported spans: in development mode none; otherwise the log level (release
// quality "stable") or CORVO_TRACE_FILTER (other qualities), default "info", plus
// "drelm_tracing=info" so telemetry spans are exported whatever the level.
std::optional<SpanFilter> trace_export_filter();

// Logs the library's line as an event of the current span (for the tracing collector layer);
// nothing outside any span.
void forward_log_line(spdlog::level::level_enum level, std::string_view text);

struct TracingHandles {
    std::shared_ptr<OtlpExporter> tracer_provider;  // null when export is off
    std::shared_ptr<DrelmClient> client;
};

// What start-up may replace (tests do).
struct TracingOverrides {
    ConfigIntegration::Source config;  // default: the boot configuration's monitoring base and bid
    std::optional<OtlpSettings> otlp;  // default: the exporter's standard environment
    telemetry::DrelmClientOptions transport;
};

// Once at start-up: builds and installs the subscriber and the span observer.
TracingHandles init_tracing(TracingOverrides overrides = {});
// Sends what waits (within the 2-second shutdown limit), stops the threads and uninstalls.
void shutdown_tracing(TracingHandles& handles);

// init_tracing for the life of the object; shutdown_tracing when it ends.
class TracingSession {
public:
    explicit TracingSession(TracingOverrides overrides = {}) : handles_(init_tracing(std::move(overrides))) {}
    ~TracingSession() { shutdown_tracing(handles_); }
    TracingSession(const TracingSession&) = delete;
    TracingSession& operator=(const TracingSession&) = delete;
    const TracingHandles& handles() const { return handles_; }

private:
    TracingHandles handles_;
};

}  // namespace corvo::tracing
