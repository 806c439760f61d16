#pragma once
// Timing of back-end HTTP requests: the server-reported share from the response headers, and the
// registry where the span timings gathered below a chosen span wait for their owner.

#include "infrastructure/http/header_map.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::telemetry {

struct HttpDurations {
    std::optional<std::int64_t> request_time;
    std::optional<std::int64_t> dns_resolve_duration;
    std::optional<std::int64_t> http_connect_duration;
    std::optional<std::int64_t> tls_handshake_duration;
    std::optional<std::int64_t> http_cdn_edge_duration;
    std::optional<std::int64_t> http_cdn_origin_duration;
    std::optional<std::int64_t> http_tlb_duration;
    std::optional<std::int64_t> http_agw_duration;
    std::optional<std::int64_t> http_backend_duration;
    std::optional<std::int64_t> response_time;
    std::optional<std::int64_t> backend_received_time;
    std::optional<std::int64_t> backend_send_time;
};

// Fills the server-timing entries ("edge", "origin", "inner", "qz_agw"), the response time and,
// when both stamps parse, "x-recv-ts", "x-send-ts" and their difference. Response headers may repeat
// a name, so they come as a list.
void collect_server_timing(const std::vector<std::pair<std::string, std::string>>& headers, HttpDurations& durations);

// One span's timing, as the tracing collector layer builds it.
struct SpanTiming {
    std::string name;
    std::uint64_t start_ms = 0;
    std::uint64_t duration_ms = 0;
};

void register_span_timings(std::uint64_t key);
std::optional<std::vector<SpanTiming>> take_span_timings(std::uint64_t key);
// Appends to the collection of `key` when one is open; false otherwise.
bool append_span_timing(std::uint64_t key, SpanTiming timing);

// False for the log targets of the WebSocket library's protocol frames.
bool is_collected_target(std::string_view target);

}  // namespace corvo::telemetry
