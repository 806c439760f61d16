#include "infrastructure/tracing/drelm_bridge.hpp"

#include "infrastructure/common/app_runtime_info.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <cmath>

namespace corvo::tracing {
namespace {

namespace bj = boost::json;

struct TraceContextSlot {
    std::shared_ptr<const DrelmTraceContext> context;
};
struct RecordSlot {
    DrelmSpanRecord record;
};

bool is_telemetry_target(std::string_view target) { return target.starts_with(drelm_target); }

std::uint64_t now_millis() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A number as a metric: only numeric kinds, a float only when finite.
std::optional<bj::value> metric_value(const FieldValue& v) {
    if (auto* i = std::get_if<std::int64_t>(&v)) return bj::value(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v)) return bj::value(*u);
    if (auto* d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) return std::nullopt;
        return bj::value(*d);
    }
    return std::nullopt;
}

// Any value as text; a non-finite float has none.
std::optional<std::string> text_value(const FieldValue& v) {
    thread_local std::string buffer = [] {
        std::string b;
        b.reserve(128);
        return b;
    }();
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
    if (auto* d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) return std::nullopt;
        return fmt::format("{}", *d);
    }
    if (auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    const auto& f = std::get<Formatted>(v);
    buffer.assign(f.text);
    std::string out = buffer;
    buffer.clear();
    return out;
}

std::shared_ptr<const DrelmTraceContext> outermost_context(const SpanData& span) {
    std::shared_ptr<const DrelmTraceContext> found;
    for (const SpanData* s = &span; s; s = s->parent.get())
        if (auto slot = s->extension<TraceContextSlot>()) found = slot->context;
    return found;
}

}  // namespace

void record_fields(DrelmSpanRecord& record, const Fields& fields) {
    for (const auto& f : fields) {
        std::string_view name = f.name;
        if (name.starts_with("__dummy_event")) continue;
        if (name == metrics_event_field) {
            if (auto t = text_value(f.value)) record.name = *t;
            continue;
        }
        if (name.starts_with("metrics.")) {
            if (auto m = metric_value(f.value)) record.metrics[name.substr(8)] = std::move(*m);
            continue;
        }
        if (name.starts_with("context.")) {
            auto t = text_value(f.value);
            if (!t) continue;
            auto it = record.context.find("custom");
            if (it == record.context.end()) it = record.context.emplace("custom", CustomEntry{}).first;
            if (auto* c = std::get_if<CustomEntry>(&it->second)) c->values[name.substr(8)] = *t;
            continue;
        }
        if (auto t = text_value(f.value)) record.fields[name] = *t;
    }
}

DrelmSpanRecord new_record(std::string name, std::string target, const DrelmTraceContext& context) {
    DrelmSpanRecord r;
    r.name = std::move(name);
    r.target = std::move(target);
    r.user = context.user;
    r.context.emplace("request", RequestEntry{context.session});
    if (context.custom) r.context.emplace("custom", CustomEntry{*context.custom});
    return r;
}

std::shared_ptr<const DrelmTraceContext> fallback_trace_context() {
    auto info = common::app_runtime_info();
    auto c = std::make_shared<DrelmTraceContext>();
    c->user.user_id = "__fake_user__";
    c->user.region = info.product_provider == "tamsin" ? "sg" : "cn";
    c->user.scope = "";
    c->user.login_scope.reset();
    c->session = info.machine_id;
    return c;
}

void DrelmTracingLayer::on_new_span(SpanData& span) {
    if (!is_telemetry_target(span.target)) return;
    auto context = outermost_context(span);
    if (!context) context = fallback_trace_context();
    span.set_extension(std::make_shared<TraceContextSlot>(TraceContextSlot{context}));
    auto slot = std::make_shared<RecordSlot>(RecordSlot{new_record(span.name, span.target, *context)});
    record_fields(slot->record, span.fields);
    span.set_extension(std::move(slot));
}

void DrelmTracingLayer::on_enter(SpanData& span) {
    auto slot = span.extension<RecordSlot>();
    if (slot && !slot->record.start) slot->record.start = std::chrono::steady_clock::now();
}

void DrelmTracingLayer::on_event(const Event& event, SpanData* parent) {
    if (!is_telemetry_target(event.target) || !parent) return;
    bool names_event = false;
    for (const auto& f : event.fields) names_event = names_event || f.name == metrics_event_field;
    if (!names_event) {
        if (auto slot = parent->extension<RecordSlot>()) record_fields(slot->record, event.fields);
        return;
    }
    auto context_slot = parent->extension<TraceContextSlot>();
    if (!context_slot || !context_slot->context) return;
    auto record = new_record("event", std::string(event.target), *context_slot->context);
    record_fields(record, event.fields);
    client_->capture(std::move(record));
}

void DrelmTracingLayer::on_close(SpanData& span) {
    auto slot = span.take_extension<RecordSlot>();
    if (!slot) return;
    auto& r = slot->record;
    if (!r.end) r.end = std::chrono::steady_clock::now();
    if (r.start && r.end && *r.end >= *r.start) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*r.end - *r.start).count();
        r.metrics["cost_time"] = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    }
    client_->capture(std::move(r));
}

TracingSpan open_drelm_root(std::shared_ptr<const DrelmTraceContext> context,
                            const std::function<void(const DrelmTraceContext&)>& on_made) {
    TracingSpan root(std::string(drelm_root_name), std::string(drelm_root_target), Level::info);
    if (on_made && context) on_made(*context);
    root.data()->set_extension(std::make_shared<TraceContextSlot>(TraceContextSlot{std::move(context)}));
    return root;
}

TracingSpan drelm_span(std::string name, std::string metrics_event, Fields extra) {
    Fields fields;
    fields.reserve(extra.size() + 1);
    fields.push_back(Field{std::string(metrics_event_field), std::move(metrics_event)});
    for (auto& field : extra) fields.push_back(std::move(field));
    return TracingSpan(std::move(name), std::string(drelm_target), Level::info, std::move(fields));
}

void drelm_span_error(const TracingSpan& span, const std::string& text) {
    event(drelm_target, Level::error, Fields{Field{"error", text}}, &span);
}

TracingSpan open_drelm_root_from_request(std::string connect_session_id, protocol::UserInfo user,
                                         std::optional<bj::object> streamlined_common_params) {
    auto c = std::make_shared<DrelmTraceContext>();
    c->session = std::move(connect_session_id);
    c->user = std::move(user);
    c->custom = std::move(streamlined_common_params);
    return open_drelm_root(std::move(c));
}

bj::object to_drelm_event(const DrelmSpanRecord& record, std::uint64_t now_ms) {
    const EnvEntry* env = nullptr;
    const OsEntry* os = nullptr;
    const TracingEntry* tracing = nullptr;
    const RequestEntry* request = nullptr;
    const CustomEntry* custom = nullptr;
    for (const auto& [key, entry] : record.context) {
        std::visit(
            [&](const auto& e) {
                using T = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<T, EnvEntry>) env = &e;
                else if constexpr (std::is_same_v<T, OsEntry>) os = &e;
                else if constexpr (std::is_same_v<T, TracingEntry>) tracing = &e;
                else if constexpr (std::is_same_v<T, RequestEntry>) request = &e;
                else custom = &e;
            },
            entry);
    }
    auto text = [](const std::string* s) { return s ? *s : std::string(); };
    bj::object context;
    context["tracing_id"] = text(tracing ? &tracing->trace_id : nullptr);
    context["span_id"] = text(tracing ? &tracing->span_id : nullptr);
    context["product"] = text(env ? &env->product : nullptr);
    context["machine_id"] = text(env ? &env->machine_id : nullptr);
    context["user_id"] = record.user.user_id;
    context["user_name"] = record.user.name;
    context["build_version"] = text(env ? &env->build_version : nullptr);
    context["app_version"] = text(env ? &env->app_version : nullptr);
    context["build_time"] = text(env ? &env->build_time : nullptr);
    context["quality"] = text(env ? &env->quality : nullptr);
    context["eventVersion"] = text(env ? &env->event_version : nullptr);
    context["arch"] = text(os ? &os->arch : nullptr);
    context["system"] = text(os ? &os->system : nullptr);
    context["remote_arch"] = text(os ? &os->remote_arch : nullptr);
    context["remote_system"] = text(os ? &os->remote_system : nullptr);
    context["scope"] = common::login_scope_text(record.user);
    if (custom) {
        for (const auto& kv : custom->values) {
            if (kv.value().is_null()) continue;
            if (const auto* s = kv.value().if_string()) context[kv.key()] = *s;
            else context[kv.key()] = bj::serialize(kv.value());
        }
    }
    bj::object common;
    common["bid"] = record.config ? record.config->second : std::string("unknown");
    common["user_id"] = record.user.user_id;
    common["device_id"] = text(env ? &env->machine_id : nullptr);
    common["session_id"] = text(request ? &request->session : nullptr);
    common["env"] = "product";
    common["timestamp"] = now_ms;
    common["sdk_version"] = "1.12.7";
    common["sdk_name"] = "SDK_DRELM_WEB";
    common["pid"] = "Corvo";
    common["view_id"] = fmt::format("{} {}", env ? env->view_prefix : std::string("Corvo"), now_ms);
    common["context"] = std::move(context);
    bj::object payload;
    payload["name"] = record.name;
    payload["type"] = "event";
    payload["metrics"] = record.metrics;
    payload["categories"] = record.fields;
    bj::object out;
    out["ev_type"] = "custom";
    out["payload"] = std::move(payload);
    out["common"] = std::move(common);
    return out;
}

std::vector<bj::object> to_drelm_events(const std::vector<DrelmSpanRecord>& records) {
    std::vector<bj::object> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(to_drelm_event(r, now_millis()));
    return out;
}

}  // namespace corvo::tracing
