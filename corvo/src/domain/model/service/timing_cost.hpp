#pragma once
// The gateway's "timing_cost" event: its breakdown of where the time of a request went, entered
// into the timing record of the running request (the current trace), "chat" or "fast_apply".

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::model {

struct ServerPreprocessingDetail {
    std::optional<std::uint64_t> check_risk;
    std::optional<std::uint64_t> build_llm_prompt;
    std::optional<std::uint64_t> other;
};
CORVO_JSON_RECORD(ServerPreprocessingDetail, (), (check_risk, build_llm_prompt, other))

struct ServerPostprocessingDetail {
    std::optional<std::uint64_t> post_security_check;
    std::optional<std::uint64_t> other;
};
CORVO_JSON_RECORD(ServerPostprocessingDetail, (), (post_security_check, other))

struct PlatformTimingDetail {
    std::optional<std::uint64_t> preprocess_timing;
    std::optional<std::uint64_t> first_token_timing;
    std::optional<std::uint64_t> provider_first_token;
    std::optional<std::uint64_t> network_latency;
    std::optional<std::uint64_t> provider_network_latency;
    std::optional<std::uint64_t> other;
};
CORVO_JSON_RECORD(PlatformTimingDetail, (),
                  (preprocess_timing, first_token_timing, provider_first_token, network_latency,
                   provider_network_latency, other))

// Every member may be absent or null; timings are milliseconds.
struct TimingCostEvent {
    std::optional<std::uint64_t> middleware_processing_time;
    std::optional<std::uint64_t> queue_timing;
    std::optional<std::uint64_t> preprocess_timing;
    std::optional<std::uint64_t> postprocess_timing;
    std::optional<ServerPreprocessingDetail> preprocessing_detail;
    std::optional<std::uint64_t> agent_preprocess_timing;
    std::optional<std::uint64_t> agent_postprocess_timing;
    std::optional<std::uint64_t> agent_middleware_timing;
    std::optional<std::uint64_t> gateway_preprocess_timing;
    std::optional<std::uint64_t> gateway_server_processing_time;
    std::optional<PlatformTimingDetail> platform_detail;
    std::optional<ServerPostprocessingDetail> post_processing_detail;
    std::optional<std::uint64_t> platform_first_token_timing;
    std::optional<std::uint64_t> server_processing_time;
    std::optional<std::uint64_t> first_sse_event_time;
    std::optional<bool> is_retry;
    std::optional<std::string> account_type;
    std::optional<std::string> account_name;
    std::optional<std::string> config_name;
    std::optional<std::string> provider_model_name;
};
CORVO_JSON_RECORD(TimingCostEvent, (),
                  (middleware_processing_time, queue_timing, preprocess_timing, postprocess_timing,
                   preprocessing_detail, agent_preprocess_timing, agent_postprocess_timing, agent_middleware_timing,
                   gateway_preprocess_timing, gateway_server_processing_time, platform_detail,
                   post_processing_detail, platform_first_token_timing, server_processing_time,
                   first_sse_event_time, is_retry, account_type, account_name, config_name, provider_model_name))

// The raw text goes into the record first; a text that does not decode is logged
// ("Failed to deserialize timing_cost event: ...") and ends there. Then the identifiers, the retry
// flag and the 23 server timings (0 for a timing not given; a name the record holds is kept).
// Without a current trace or a record nothing is stored. Never fails toward the caller.
void parse_timing_cost_event(bool fast_apply, std::string_view data);

}  // namespace corvo::model

CORVO_JSON_RECORD_EXTERN(corvo::model::ServerPreprocessingDetail);
CORVO_JSON_RECORD_EXTERN(corvo::model::ServerPostprocessingDetail);
CORVO_JSON_RECORD_EXTERN(corvo::model::PlatformTimingDetail);
CORVO_JSON_RECORD_EXTERN(corvo::model::TimingCostEvent);
