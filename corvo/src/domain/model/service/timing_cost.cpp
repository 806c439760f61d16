#include "domain/model/service/timing_cost.hpp"

#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <array>
#include <utility>

namespace corvo::model {

namespace {

// The key of the running request's record, or nothing outside a trace.
std::optional<std::string> timing_key(bool fast_apply) {
    auto trace = base::current_span_trace_id();
    if (!trace || trace->empty()) return std::nullopt;
    return telemetry::timing_events_key(*trace, fast_apply ? telemetry::TimingKind::fast_apply
                                                           : telemetry::TimingKind::chat);
}

void update(bool fast_apply, const std::function<void(telemetry::TimingRecord&)>& change) {
    if (auto key = timing_key(fast_apply)) (void)telemetry::update_timing_record(*key, change);
}

template <class D, class M>
std::uint64_t of(const std::optional<D>& detail, M D::*member) {
    return detail ? ((*detail).*member).value_or(0) : 0;
}

}  // namespace

void parse_timing_cost_event(bool fast_apply, std::string_view data) {
    update(fast_apply, [&](telemetry::TimingRecord& r) { r.server_timing_info = std::string(data); });
    auto decoded = json::from_text<TimingCostEvent>(data);
    if (!decoded) {
        CORVO_LOG_ERROR("Failed to deserialize timing_cost event: {}", decoded.error().message);
        return;
    }
    const TimingCostEvent& e = *decoded;
    update(fast_apply, [&](telemetry::TimingRecord& r) {
        r.model_name = e.config_name.value_or("");
        r.model_provider_name = e.provider_model_name.value_or("");
    });
    update(fast_apply, [&](telemetry::TimingRecord& r) {
        r.model_account_type = e.account_type.value_or("");
        r.model_account_name = e.account_name.value_or("");
    });
    update(fast_apply, [&](telemetry::TimingRecord& r) { r.is_server_retried = e.is_retry.value_or(false); });

    const std::array<std::pair<std::string_view, std::uint64_t>, 23> timings = {{
        {"svr_01_queue_timing", e.queue_timing.value_or(0)},
        {"svr_09_middleware_processing_timing", e.middleware_processing_time.value_or(0)},
        {"svr_02_preprocess_timing", e.preprocess_timing.value_or(0)},
        {"svr_04_postprocess_timing", e.postprocess_timing.value_or(0)},
        {"svr_02_gateway_preprocess_timing", e.gateway_preprocess_timing.value_or(0)},
        {"svr_11_gateway_server_processing_time", e.gateway_server_processing_time.value_or(0)},
        {"svr_06_platform_first_token_timing", e.platform_first_token_timing.value_or(0)},
        {"svr__06_platform_preprocess", of(e.platform_detail, &PlatformTimingDetail::preprocess_timing)},
        {"svr__06_platform_inner_first_token_timing", of(e.platform_detail, &PlatformTimingDetail::first_token_timing)},
        {"svr__06_platform_provider_first_token_timing",
         of(e.platform_detail, &PlatformTimingDetail::provider_first_token)},
        {"svr__06_platform_provider_network_latency",
         of(e.platform_detail, &PlatformTimingDetail::provider_network_latency)},
        {"svr__06_platform_network_latency", of(e.platform_detail, &PlatformTimingDetail::network_latency)},
        {"svr__06_platform_other", of(e.platform_detail, &PlatformTimingDetail::other)},
        {"svr__02_preprocess_check_risk", of(e.preprocessing_detail, &ServerPreprocessingDetail::check_risk)},
        {"svr__02_preprocess_build_llm_prompt",
         of(e.preprocessing_detail, &ServerPreprocessingDetail::build_llm_prompt)},
        {"svr__02_preprocess_other", of(e.preprocessing_detail, &ServerPreprocessingDetail::other)},
        {"svr_11_server_processing_time", e.server_processing_time.value_or(0)},
        {"svr__04_postprocess_security_check",
         of(e.post_processing_detail, &ServerPostprocessingDetail::post_security_check)},
        {"svr__04_postprocess_other", of(e.post_processing_detail, &ServerPostprocessingDetail::other)},
        {"svr_10_first_sse_event_timing", e.first_sse_event_time.value_or(0)},
        {"svr_11_cloud_agent_middleware", e.agent_middleware_timing.value_or(0)},
        {"svr_11_cloud_agent_postprocessing", e.agent_postprocess_timing.value_or(0)},
        {"svr_11_cloud_agent_preprocessing", e.agent_preprocess_timing.value_or(0)},
    }};
    for (const auto& [name, value] : timings)
        if (auto key = timing_key(fast_apply)) telemetry::add_timing_event(*key, name, value);
}

}  // namespace corvo::model
