#pragma once
// The monitoring event emitter. A component creates a DrelmEvent when the measured work begins,
// may add extra text fields while it runs, and ends it with one of the three emitters. The
// emitter measures the elapsed time, turns the payload (and metrics) into the uniform monitoring
// record, stamps the common fields, applies the privacy filter and hands the record to a
// collector on a task of its own. Nothing here fails towards the caller or waits on the network.
//
// A payload or metrics type T is carried through `boost::json::value drelm_json(const T&)`,
// found by lookup: each area's records declare it and define it once in their own source.

#include "infrastructure/protocol/request_records.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"
#include "infrastructure/telemetry/events/event_name.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace corvo::common {
struct AppRuntimeInfo;
}

namespace corvo::telemetry {

// The pending event: its start on the monotonic clock and the extra fields every task of the
// operation may add to.
class DrelmEvent {
public:
    DrelmEvent() : DrelmEvent(std::chrono::steady_clock::now()) {}
    explicit DrelmEvent(std::chrono::steady_clock::time_point start)
        : start_(start), extras_(std::make_shared<DrelmExtras>()) {}
    // A pending event over extra fields that others already hold (a request's reply path).
    DrelmEvent(std::chrono::steady_clock::time_point start, SharedDrelmExtras extras)
        : start_(start), extras_(extras ? std::move(extras) : std::make_shared<DrelmExtras>()) {}

    std::chrono::steady_clock::time_point start() const { return start_; }
    const SharedDrelmExtras& extras() const { return extras_; }

private:
    std::chrono::steady_clock::time_point start_;
    SharedDrelmExtras extras_;
};

inline void set_drelm_event_extra(const DrelmEvent& event, std::string_view key, std::string value) {
    set_drelm_event_extra(event.extras(), key, std::move(value));
}
template <std::integral I>
void set_drelm_event_extra(const DrelmEvent& event, std::string_view key, I value) {
    set_drelm_event_extra(event.extras(), key, std::to_string(value));
}

// What the emitters read of the request context.
struct DrelmEventContext {
    protocol::UserInfo user_info;
    std::string connect_session_id;
    std::optional<boost::json::object> streamlined_common_params;
};

// From any request context with these three members (the agent context of the domain).
template <class Ctx>
DrelmEventContext drelm_context_of(const Ctx& ctx) {
    return {ctx.user_info, ctx.connect_session_id, ctx.streamlined_common_params};
}

// The context of events sent outside any request: user "__fake_user__", the machine id as
// session, region "sg" for the "tamsin" edition and "cn" otherwise.
DrelmEventContext standalone_drelm_context(const common::AppRuntimeInfo& runtime);

// Whole milliseconds from start to now, truncated; 0 when now is before start.
std::uint64_t drelm_cost_time(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// The payload as text categories: an object's members in order, null members left out, strings
// kept, any other value as its compact JSON text; anything but an object gives none.
boost::json::object drelm_categories(const boost::json::value& payload, boost::json::storage_ptr storage = {});

// The "common" object of every monitoring record.
boost::json::object default_drelm_common(const DrelmEventContext& ctx, std::string_view bid,
                                         const common::AppRuntimeInfo& runtime, boost::json::storage_ptr storage = {});

// The complete record {"ev_type", "payload", "common"} of one event; metrics null means none. Its
// members are held in one arena that the record owns, so the thread that sends the record frees it
// whole instead of member by member.
boost::json::object build_drelm_event_record(const DrelmEventContext& ctx, const DrelmEventName& name,
                                             const boost::json::value& payload, const boost::json::value* metrics,
                                             const DrelmExtras* extras, std::uint64_t cost_time);

enum class DrelmEmitForm { plain, with_metrics, without_context };
enum class DrelmRoute { web, metrova };

// The collector a context's events go to: Metrova for the user scope "saas" exactly.
DrelmRoute drelm_route(const DrelmEventContext& ctx);

// The one non-template step behind every emitter; ctx null means a stand-alone context.
void emit_drelm_event(DrelmEmitForm form, DrelmEvent event, const DrelmEventContext* ctx, DrelmEventName name,
                      boost::json::value payload, std::optional<boost::json::value> metrics) noexcept;

// Where finished records go instead of the collectors (tests); an empty sink restores them.
using DrelmEventSink = std::function<void(DrelmRoute, boost::json::object)>;
void set_drelm_event_sink(DrelmEventSink sink);

inline boost::json::value drelm_json(const boost::json::value& v) { return v; }
inline boost::json::value drelm_json(const boost::json::object& o) { return o; }

template <class P>
void end_drelm_event(DrelmEvent event, const DrelmEventContext& ctx, DrelmEventName name, const P& payload) {
    emit_drelm_event(DrelmEmitForm::plain, std::move(event), &ctx, std::move(name), drelm_json(payload),
                     std::nullopt);
}

template <class P, class M>
void end_drelm_event_with_metrics(DrelmEvent event, const DrelmEventContext& ctx, DrelmEventName name,
                                  const P& payload, const M& metrics) {
    emit_drelm_event(DrelmEmitForm::with_metrics, std::move(event), &ctx, std::move(name), drelm_json(payload),
                     drelm_json(metrics));
}

template <class P>
void end_drelm_event_without_context(DrelmEvent event, DrelmEventName name, const P& payload) {
    emit_drelm_event(DrelmEmitForm::without_context, std::move(event), nullptr, std::move(name),
                     drelm_json(payload), std::nullopt);
}

// The without-context form with metrics (database backups); it opens no trace span.
template <class P, class M>
void end_drelm_event_without_context(DrelmEvent event, DrelmEventName name, const P& payload, const M& metrics) {
    emit_drelm_event(DrelmEmitForm::without_context, std::move(event), nullptr, std::move(name),
                     drelm_json(payload), drelm_json(metrics));
}

struct NoDrelmMetrics {};

// Sends its event when it is dropped, so an operation reports exactly once on every way out:
// a normal return, an error return, or its task being dropped. Without a context it uses the
// stand-alone one. `send_if`, when given, decides at drop time whether the event leaves.
template <class P, class M = NoDrelmMetrics>
class DrelmDropReport {
public:
    using Predicate = bool (*)(const P&, const M&);

    DrelmDropReport(std::optional<DrelmEventContext> ctx, DrelmEventName name, P payload = {}, M metrics = {},
                    Predicate send_if = nullptr)
        : ctx_(std::move(ctx)),
          name_(std::move(name)),
          payload_(std::move(payload)),
          metrics_(std::move(metrics)),
          send_if_(send_if) {}
    DrelmDropReport(DrelmDropReport&& o) noexcept
        : event_(std::move(o.event_)),
          ctx_(std::move(o.ctx_)),
          name_(std::move(o.name_)),
          payload_(std::move(o.payload_)),
          metrics_(std::move(o.metrics_)),
          send_if_(o.send_if_),
          armed_(std::exchange(o.armed_, false)) {}
    DrelmDropReport(const DrelmDropReport&) = delete;
    DrelmDropReport& operator=(const DrelmDropReport&) = delete;
    DrelmDropReport& operator=(DrelmDropReport&&) = delete;

    ~DrelmDropReport() {
        if (!armed_) return;
        if (send_if_ && !send_if_(payload_, metrics_)) return;
        const DrelmEventContext* ctx = ctx_ ? &*ctx_ : nullptr;
        try {
            if constexpr (std::is_same_v<M, NoDrelmMetrics>) {
                emit_drelm_event(ctx ? DrelmEmitForm::plain : DrelmEmitForm::without_context, std::move(event_), ctx,
                                 std::move(name_), drelm_json(payload_), std::nullopt);
            } else {
                emit_drelm_event(ctx ? DrelmEmitForm::with_metrics : DrelmEmitForm::without_context,
                                 std::move(event_), ctx, std::move(name_), drelm_json(payload_),
                                 drelm_json(metrics_));
            }
        } catch (...) {
            // Building the payload failed (resource exhaustion); the report is dropped.
        }
    }

    P& payload() { return payload_; }
    const P& payload() const { return payload_; }
    M& metrics() { return metrics_; }
    const M& metrics() const { return metrics_; }
    const DrelmEvent& event() const { return event_; }

private:
    DrelmEvent event_;
    std::optional<DrelmEventContext> ctx_;
    DrelmEventName name_;
    P payload_;
    M metrics_;
    Predicate send_if_ = nullptr;
    bool armed_ = true;
};

}  // namespace corvo::telemetry
