#include "infrastructure/telemetry/events/emitter.hpp"

#include "infrastructure/common/app_runtime_info.hpp"
#include "infrastructure/telemetry/drelm_collector.hpp"
#include "infrastructure/telemetry/drelm_sender.hpp"
#include "infrastructure/telemetry/privacy.hpp"
#include "infrastructure/telemetry/system_info.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <mutex>

namespace corvo::telemetry {
namespace bj = boost::json;
namespace {

// Strings as they are, null left out, any other value as its compact JSON text; a key already
// present keeps its place and takes the new value.
void put_as_text(bj::object& out, std::string_view key, const bj::value& v) {
    if (v.is_null()) return;
    if (v.is_string()) {
        out[key] = v.get_string();
        return;
    }
    out[key] = json::to_text(v);
}

std::string_view form_span_name(DrelmEmitForm form) {
    switch (form) {
        case DrelmEmitForm::plain: return "end_drelm_event";
        case DrelmEmitForm::with_metrics: return "end_drelm_event_with_metrics";
        case DrelmEmitForm::without_context: return "end_drelm_event_without_context";
    }
    return "end_drelm_event";
}

// The memory of one record: its members come from a block allocated with the record and from
// larger ones should it outgrow it; nothing is given back before the whole record goes.
class RecordArena final : public bj::memory_resource {
    alignas(std::max_align_t) unsigned char first_block_[4096];
    bj::monotonic_resource blocks_{first_block_, sizeof first_block_};

    void* do_allocate(std::size_t n, std::size_t align) override { return blocks_.allocate(n, align); }
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

std::mutex sink_mutex;
DrelmEventSink& sink_slot() {
    static DrelmEventSink s;
    return s;
}
// Whether a sink is set, so that an event looks at the lock only then.
std::atomic<bool> sink_set{false};

// The collectors are started on first use on the task runtime; kept here so an event does not
// copy their shared pointers.
const std::shared_ptr<DrelmCollector>& web_collector() {
    static const auto c = global_web_drelm_collector();
    return c;
}
const std::shared_ptr<DrelmCollector>& metrova_collector() {
    static const auto c = global_metrova_drelm_collector();
    return c;
}

void route_record(DrelmRoute route, bj::object record) {
    DrelmEventSink sink;
    if (sink_set.load(std::memory_order_acquire)) {
        std::lock_guard lock(sink_mutex);
        sink = sink_slot();
    }
    if (sink) {
        sink(route, std::move(record));
        return;
    }
    // Appended on the caller's thread: the buffer takes its own lock and wakes the collector's task
    // only when there is work for it, so an event costs no hand-off to the task runtime.
    auto& collector = route == DrelmRoute::metrova ? metrova_collector() : web_collector();
    collector->append(std::move(record));
}

}  // namespace

DrelmEventContext standalone_drelm_context(const common::AppRuntimeInfo& runtime) {
    DrelmEventContext ctx;
    ctx.user_info.user_id = "__fake_user__";
    ctx.user_info.region = std::string(drelm_region_code(runtime.product_provider));
    ctx.connect_session_id = runtime.machine_id;
    return ctx;
}

std::uint64_t drelm_cost_time(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    if (now < start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

bj::object drelm_categories(const bj::value& payload, bj::storage_ptr storage) {
    bj::object out(std::move(storage));
    if (const auto* obj = payload.if_object())
        for (const auto& [k, v] : *obj) put_as_text(out, k, v);
    return out;
}

bj::object default_drelm_common(const DrelmEventContext& ctx, std::string_view bid,
                                const common::AppRuntimeInfo& runtime, bj::storage_ptr storage) {
    const auto timestamp = current_timestamp_millis();
    // The keys are distinct: each member is made in its place, not made null and then assigned.
    auto put = [](bj::object& o, std::string_view key, std::string_view text) { o.emplace(key, bj::string_view(text)); };
    bj::object context(16 + (ctx.streamlined_common_params ? ctx.streamlined_common_params->size() : 0), storage);
    // Read where the span holds them: a copy of each would be made only to be copied again.
    const base::SpanIds* span = base::current_span_ids();
    put(context, "tracing_id", span ? std::string_view(span->trace_id) : std::string_view());
    put(context, "span_id", span ? std::string_view(span->span_id) : std::string_view());
    put(context, "product", "nativeIDE");
    put(context, "machine_id", runtime.machine_id);
    put(context, "user_id", ctx.user_info.user_id);
    put(context, "user_name", ctx.user_info.name);
    put(context, "build_version", runtime.build_version);
    put(context, "app_version", runtime.app_version);
    put(context, "build_time", runtime.build_time);
    put(context, "quality", runtime.quality);
    put(context, "eventVersion", "1.95");
    put(context, "arch", "x86_64");
    put(context, "system", "macos");
    put(context, "remote_arch", "x86_64");
    put(context, "remote_system", "macos");
    put(context, "scope", common::login_scope_text(ctx.user_info));
    if (ctx.streamlined_common_params)
        for (const auto& [k, v] : *ctx.streamlined_common_params) put_as_text(context, k, v);

    bj::object common(11, std::move(storage));
    put(common, "bid", bid);
    put(common, "user_id", ctx.user_info.user_id);
    put(common, "device_id", runtime.machine_id);
    put(common, "session_id", ctx.connect_session_id);
    put(common, "env", "prod");
    common.emplace("timestamp", timestamp);
    put(common, "sdk_version", "1.12.7");
    put(common, "sdk_name", "SDK_DRELM_WEB");
    put(common, "pid", "Corvo");
    put(common, "view_id", "Corvo " + std::to_string(timestamp));
    common.emplace("context", std::move(context));
    return common;
}

bj::object build_drelm_event_record(const DrelmEventContext& ctx, const DrelmEventName& name, const bj::value& payload,
                                    const bj::value* metrics, const DrelmExtras* extras, std::uint64_t cost_time) {
    bj::storage_ptr storage = bj::make_shared_resource<RecordArena>();
    bj::object categories = drelm_categories(payload, storage);
    if (extras) {
        std::lock_guard lock(extras->m);
        for (const auto& [k, v] : extras->values) categories[k] = v;
    }
    bj::object metric_values(storage);
    if (metrics && metrics->is_object()) metric_values = metrics->get_object();
    metric_values["cost_time"] = cost_time;

    bj::object data(4, storage);
    data.emplace("name", bj::string_view(name.text()));
    data.emplace("type", "event");
    data.emplace("metrics", std::move(metric_values));
    data.emplace("categories", std::move(categories));

    bj::object record(3, storage);
    record.emplace("ev_type", "custom");
    record.emplace("payload", std::move(data));
    record.emplace("common", default_drelm_common(ctx, drelm_endpoint().bid, common::app_build_identity(), storage));
    return record;
}

DrelmRoute drelm_route(const DrelmEventContext& ctx) {
    return ctx.user_info.scope == "saas" ? DrelmRoute::metrova : DrelmRoute::web;
}

void emit_drelm_event(DrelmEmitForm form, DrelmEvent event, const DrelmEventContext* ctx, DrelmEventName name,
                      bj::value payload, std::optional<bj::value> metrics) noexcept {
    try {
        // The database backup form (without context, with metrics) opens no span.
        std::optional<base::Span> span;
        std::optional<base::Span::Enter> entered;
        if (!(form == DrelmEmitForm::without_context && metrics) && base::logger().should_log(spdlog::level::info)) {
            span.emplace(form_span_name(form));
            if (base::spans_observed()) span->record("event_name", std::string(name.text()));
            entered.emplace(*span);
        }
        const auto cost_time = drelm_cost_time(event.start(), std::chrono::steady_clock::now());
        std::optional<DrelmEventContext> standalone;
        if (!ctx) ctx = &standalone.emplace(standalone_drelm_context(common::app_runtime_info()));
        if (!telemetry_event_allowed(name.text(), ctx)) return;

        auto record = build_drelm_event_record(*ctx, name, payload, metrics ? &*metrics : nullptr,
                                               event.extras().get(), cost_time);
        CORVO_LOG_DEBUG("[DrelmEvent] payload: {}", json::masked_text(record));
        route_record(drelm_route(*ctx), std::move(record));
    } catch (const std::exception& e) {
        CORVO_LOG_ERROR("[DrelmEvent] failed to send event {}: {}", name.text(), e.what());
    } catch (...) {
    }
}

void set_drelm_event_sink(DrelmEventSink sink) {
    std::lock_guard lock(sink_mutex);
    sink_set.store(static_cast<bool>(sink), std::memory_order_release);
    sink_slot() = std::move(sink);
}

}  // namespace corvo::telemetry
