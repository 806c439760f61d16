#pragma once
// An OTLP/HTTP JSON trace exporter: finished spans wait in a bounded queue and one owned thread
// posts them in batches to the collector's "/v1/traces" address. The thread sleeps until a batch
// is full, the oldest waiting span is due, or it is stopped; it is joined by shutdown.

#include <boost/json/object.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvo::tracing {

struct OtlpSpan {
    std::string name;
    std::string trace_id;
    std::string span_id;
    std::string parent_span_id;
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::vector<std::pair<std::string, std::string>> attributes;
    bool error = false;
};

struct OtlpSettings {
    std::string endpoint = "http://localhost:4318/v1/traces";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{10000};
    std::size_t max_queue = 2048;
    std::size_t max_batch = 512;
    std::chrono::milliseconds schedule_delay{5000};
    bool dev_mode = false;  // "deployment.environment.name": "develop", else "production"
};
// The exporter's standard environment: OTEL_EXPORTER_OTLP_TRACES_ENDPOINT (used as given), else
// OTEL_EXPORTER_OTLP_ENDPOINT + "/v1/traces"; OTEL_EXPORTER_OTLP_HEADERS ("k=v,k=v");
// OTEL_EXPORTER_OTLP_TIMEOUT (milliseconds).
OtlpSettings otlp_settings_from_env(bool dev_mode);

// {"resourceSpans":[{"resource":..,"scopeSpans":[{"scope":{"name":"tracing-otel-subscriber"},"spans":[..]}],
// "schemaUrl":..}]}
boost::json::object otlp_trace_body(const std::vector<OtlpSpan>& spans, bool dev_mode);

class OtlpExporter {
public:
    static std::shared_ptr<OtlpExporter> start(OtlpSettings settings);
    ~OtlpExporter();
    OtlpExporter(const OtlpExporter&) = delete;
    OtlpExporter& operator=(const OtlpExporter&) = delete;

    // Never waits: a span that finds the queue full is dropped.
    void export_span(OtlpSpan span);
    // Sends what waits, stops and joins the thread; true when done within the time.
    bool shutdown(std::chrono::milliseconds within);
    std::size_t dropped() const;

    struct State;

private:
    explicit OtlpExporter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::mutex join_mutex_;
};

}  // namespace corvo::tracing
