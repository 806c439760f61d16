#pragma once
// The tracing-to-telemetry bridge: spans and events with the target "drelm_tracing" become
// monitoring records. A span's record collects its fields ("metrics." numbers as metrics,
// "context." values into the custom context, other fields as texts) and, when the span closes,
// its lifetime as "cost_time"; an event with a "__metrics_event" field is a record of its own.

#include "infrastructure/protocol/request_records.hpp"
#include "infrastructure/tracing/tracing.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::tracing {

inline constexpr std::string_view drelm_target = "drelm_tracing";
inline constexpr std::string_view drelm_root_name = "drelm_root";
inline constexpr std::string_view drelm_root_target = "corvo::infrastructure::adapter::drelm_tracing";
inline constexpr std::string_view metrics_event_field = "__metrics_event";

// Who and which session a request's telemetry belongs to; shared by every span below its root.
struct DrelmTraceContext {
    std::string session;
    protocol::UserInfo user;
    std::optional<boost::json::object> custom;
};

struct EnvEntry {
    std::string machine_id, build_version, app_version, build_time, quality;
    std::string env = "product", product = "nativeIDE", event_version = "1.95", sdk_version = "1.12.7",
                sdk_name = "SDK_DRELM_WEB", pid = "Corvo", view_prefix = "Corvo";
};
struct OsEntry {
    std::string arch = "x86_64", system = "macos", remote_arch = "x86_64", remote_system = "macos";
};
struct TracingEntry {
    std::string trace_id, span_id;
};
struct RequestEntry {
    std::string session;
};
struct CustomEntry {
    boost::json::object values;
};
using ContextEntry = std::variant<EnvEntry, OsEntry, TracingEntry, RequestEntry, CustomEntry>;

struct DrelmSpanRecord {
    std::string name;
    std::string target;
    protocol::UserInfo user;
    std::optional<std::pair<std::string, std::string>> config;  // endpoint base, bid
    std::optional<std::chrono::steady_clock::time_point> start;
    std::optional<std::chrono::steady_clock::time_point> end;
    std::map<std::string, ContextEntry> context;
    boost::json::object fields;   // texts
    boost::json::object metrics;  // numbers
};

// Adds field values to a record by the rules of the field names.
void record_fields(DrelmSpanRecord& record, const Fields& fields);

// The record of a new span or event under a trace context.
DrelmSpanRecord new_record(std::string name, std::string target, const DrelmTraceContext& context);

// Where finished records go.
class DrelmCapture {
public:
    virtual ~DrelmCapture() = default;
    virtual void capture(DrelmSpanRecord record) = 0;
};

// The context of telemetry spans opened outside any root span.
std::shared_ptr<const DrelmTraceContext> fallback_trace_context();

class DrelmTracingLayer final : public Layer {
public:
    explicit DrelmTracingLayer(std::shared_ptr<DrelmCapture> client) : client_(std::move(client)) {}
    void on_new_span(SpanData& span) override;
    void on_enter(SpanData& span) override;
    void on_event(const Event& event, SpanData* parent) override;
    void on_close(SpanData& span) override;

private:
    std::shared_ptr<DrelmCapture> client_;
};

// The INFO span "drelm_root" that carries a request's context to every telemetry span beneath it;
// `on_made` is called once with the context.
TracingSpan open_drelm_root(std::shared_ptr<const DrelmTraceContext> context,
                            const std::function<void(const DrelmTraceContext&)>& on_made = {});
// The context of a request: its connection session, its user and its streamlined common parameters.
TracingSpan open_drelm_root_from_request(std::string connect_session_id, protocol::UserInfo user,
                                         std::optional<boost::json::object> streamlined_common_params);

// An INFO span of the bridge whose record is the monitoring event `metrics_event`, with `extra`
// fields after that one.
TracingSpan drelm_span(std::string name, std::string metrics_event, Fields extra = {});
// An ERROR event of the bridge inside `span`, whose "error" field is `text`.
void drelm_span_error(const TracingSpan& span, const std::string& text);

// One monitoring event ({"ev_type":"custom","payload":..,"common":..}) from a record, stamped `now_ms`.
boost::json::object to_drelm_event(const DrelmSpanRecord& record, std::uint64_t now_ms);
std::vector<boost::json::object> to_drelm_events(const std::vector<DrelmSpanRecord>& records);

}  // namespace corvo::tracing
