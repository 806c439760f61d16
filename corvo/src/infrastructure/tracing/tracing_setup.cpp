/*
 * Assembles tracing at start-up, takes it down again and decides which spans are exported.
 * init_tracing builds the client, the layers and, if export is enabled, the exporter, before it
 * installs the subscriber and the log observer. From then on library log lines become events of
 * the current span, and finished spans that pass the filter are converted to the OTLP form and
 * join the exporter's queue. shutdown_tracing uninstalls the observers and the subscriber before
 * it ends the client and the exporter.
 */
#include "infrastructure/tracing/tracing_setup.hpp"

#include "ai_config/source.hpp"
#include "infrastructure/tracing/collector_layer.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace corvo::tracing {
namespace {

// A level name, or "off" (no level); false for anything else.
bool parse_level(std::string_view text, std::optional<Level>& level) {
    std::string t(text);
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static constexpr std::pair<std::string_view, Level> names[] = {{"trace", Level::trace}, {"debug", Level::debug},
                                                                   {"info", Level::info},   {"warn", Level::warn},
                                                                   {"warning", Level::warn}, {"error", Level::error}};
    for (const auto& [name, value] : names) {
        if (t == name) {
            level = value;
            return true;
        }
    }
    // Success with an empty level means off, which passes() then refuses for every level.
    if (t != "off") return false;
    level.reset();
    return true;
}

// The levels rise from trace (0) to error (4): a threshold of info (2) lets warn (3) through and
// stops debug (1).
bool passes(const std::optional<Level>& threshold, Level level) {
    return threshold && static_cast<int>(level) >= static_cast<int>(*threshold);
}

bool target_matches(std::string_view target, std::string_view prefix) {
    if (!target.starts_with(prefix)) return false;
    if (target.size() == prefix.size()) return true;
    // "drelm_tracing" covers "drelm_tracing::internal" and, as the telemetry layer reads it,
    // every target that starts with it.
    return true;
}

OtlpSpan to_otlp(const SpanData& span) {
    OtlpSpan o;
    o.name = span.name;
    o.trace_id = span.trace_id;
    o.span_id = span.span_id;
    if (span.parent) o.parent_span_id = span.parent->span_id;
    o.start = span.started_at;
    // SpanData has no end time, so the moment of conversion is used; call this when the span
    // closes.
    o.end = std::chrono::system_clock::now();
    o.attributes.emplace_back("target", span.target);
    for (const auto& f : span.fields) {
        std::string text = std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::string>) return v;
                else if constexpr (std::is_same_v<T, Formatted>) return v.text;
                else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
                else return fmt::format("{}", v);
            },
            f.value);
        o.attributes.emplace_back(f.name, std::move(text));
    }
    return o;
}

Level level_of(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace: return Level::trace;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warn;
        default: return Level::error;
    }
}

}  // namespace

void forward_log_line(spdlog::level::level_enum level, std::string_view text) {
    // A layer that logs while it handles the event would come back here; the flag ends that
    // recursion, per thread.
    thread_local bool forwarding = false;
    if (forwarding || !current_span()) return;
    forwarding = true;
    event("corvo", level_of(level), {{"message", std::string(text)}});
    forwarding = false;
}

// "warn, net=debug,,db=off" gives the default warn, net from debug up and db silenced; the empty
// item is skipped.
SpanFilter SpanFilter::parse(std::string_view directives) {
    SpanFilter f;
    while (!directives.empty()) {
        auto comma = directives.find(',');
        auto item = directives.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) f.add(item);
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    return f;
}

SpanFilter& SpanFilter::add(std::string_view directive) {
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
        // A bare level replaces the default; any other bare word is taken as a target with
        // everything from trace up enabled.
        if (std::optional<Level> l; parse_level(directive, l)) {
            default_ = l;
            default_set_ = true;
        } else if (!directive.empty()) {
            targets_.emplace_back(std::string(directive), std::optional<Level>(Level::trace));
        }
        return *this;
    }
    auto target = directive.substr(0, eq);
    // Entries such as "net=loud" or "=info" are ignored without an error.
    if (std::optional<Level> l; parse_level(directive.substr(eq + 1), l) && !target.empty())
        targets_.emplace_back(std::string(target), l);
    return *this;
}

bool SpanFilter::enabled(std::string_view target, Level level) const {
    const std::pair<std::string, std::optional<Level>>* best = nullptr;
    // At equal length the later entry wins because of >=. With "net=error,net::http=debug", an
    // info span of net::http::client is judged by the longer entry and passes.
    for (const auto& t : targets_)
        if (target_matches(target, t.first) && (!best || t.first.size() >= best->first.size())) best = &t;
    // A matching entry decides alone: one set to off refuses the span even where the default would
    // let it through.
    if (best) return passes(best->second, level);
    return passes(default_, level);
}

void OtlpLayer::on_close(SpanData& span) {
    if (filter_ && !filter_->enabled(span.target, span.level)) return;
    exporter_->export_span(to_otlp(span));
}

void OtlpSpanObserver::on_span_end(const base::FinishedSpan& span) {
    // A directive such as "corvo=warn", or a default of warn with no matching target, drops all of
    // these spans.
    if (filter_ && !filter_->enabled("corvo", Level::info)) return;
    OtlpSpan o{span.name, span.trace_id, span.span_id, span.parent_span_id, span.start, span.end, {}, false};
    for (const auto& [k, v] : span.fields) o.attributes.emplace_back(k, v);
    exporter_->export_span(std::move(o));
}

std::optional<SpanFilter> trace_export_filter() {
    if (base::read_env(base::env::pellix_dev_mode).as_bool()) return std::nullopt;
    auto quality = base::env_or(base::env::product_quality, "stable");
    auto directives = quality == "stable" ? base::env_or(base::env::log_level, "info")
                                          : base::env_or(base::env::trace_filter, "info");
    auto filter = SpanFilter::parse(directives);
    // Added last so that it overrides an earlier directive for the same target, even off; one for
    // a longer target still wins there.
    filter.add(std::string(drelm_target) + "=info");
    return filter;
}

TracingHandles init_tracing(TracingOverrides overrides) {
    const bool dev_mode = base::read_env(base::env::pellix_dev_mode).as_bool();
    TracingHandles handles;
    auto subscriber = std::make_shared<Subscriber>();

    DrelmClientOptions options;
    options.transport = overrides.transport;
    options.transport_factory = make_transport;
    // The default callback reads the boot configuration on each call and not once here.
    auto config = overrides.config ? std::move(overrides.config) : [](const protocol::UserInfo&) {
        auto boot = ai_config::get_boot_config();
        return std::pair<std::string, std::string>{std::move(boot.drelm.domain), std::move(boot.drelm.bid)};
    };
    options.integrations = {std::make_shared<OsIntegration>(), std::make_shared<TracingIntegration>(),
                            std::make_shared<EnvIntegration>(current_env_entry()),
                            std::make_shared<ConfigIntegration>(std::move(config))};
    handles.client = std::make_shared<DrelmClient>(std::move(options));
    subscriber->layers.push_back(std::make_shared<TracingCollectorLayer>());
    subscriber->layers.push_back(std::make_shared<DrelmTracingLayer>(handles.client));

    if (base::read_env(base::env::pellix_enable_otlp).as_bool()) {
        auto settings = overrides.otlp ? std::move(*overrides.otlp) : otlp_settings_from_env(dev_mode);
        // Replaces whatever dev_mode an override carried, so the exported environment name follows
        // the process setting.
        settings.dev_mode = dev_mode;
        handles.tracer_provider = OtlpExporter::start(std::move(settings));
        auto filter = trace_export_filter();
        subscriber->layers.push_back(std::make_shared<OtlpLayer>(handles.tracer_provider, filter));
        base::set_span_observer(std::make_shared<OtlpSpanObserver>(handles.tracer_provider, filter));
    }
    // Installed once its layer list is complete, because other threads read the list without a
    // lock.
    set_subscriber(std::move(subscriber));
    base::set_log_observer(&forward_log_line);
    return handles;
}

void shutdown_tracing(TracingHandles& handles) {
    // The log observer goes first, so lines logged during the rest of the shutdown are not turned
    // into events.
    base::set_log_observer(nullptr);
    set_subscriber(nullptr);
    base::set_span_observer(nullptr);
    if (handles.client) handles.client->close(std::chrono::seconds(2));
    // Spans still open keep the subscriber they were made with and may close after this;
    // export_span discards them once the exporter is stopping.
    if (handles.tracer_provider) handles.tracer_provider->shutdown(std::chrono::milliseconds(2000));
}

}  // namespace corvo::tracing
