#include "infrastructure/telemetry/http_timing.hpp"

#include "infrastructure/telemetry/system_info.hpp"

#include "corvo/base/log.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>

namespace corvo::telemetry {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// An optional "+", then digits only, within u64.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool plain_text(std::string_view s) {
    for (unsigned char c : s)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

std::optional<std::string_view> header(const std::vector<std::pair<std::string, std::string>>& headers,
                                       std::string_view name) {
    for (const auto& [n, v] : headers)
        if (http::header_name_equal(n, name)) return std::string_view(v);
    return std::nullopt;
}

struct Registry {
    std::mutex m;
    std::unordered_map<std::uint64_t, std::vector<SpanTiming>> open;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

void collect_server_timing(const std::vector<std::pair<std::string, std::string>>& headers, HttpDurations& d) {
    std::map<std::string, std::uint64_t, std::less<>> table;
    for (const auto& [name, value] : headers) {
        if (!http::header_name_equal(name, "server-timing") || !plain_text(value)) continue;
        CORVO_LOG_DEBUG("[TracingCollector] timing_header: {}", value);
        for (auto piece : split(value, ',')) {
            auto parts = split(trim(piece), ';');
            if (parts.size() < 2) continue;
            std::string_view entry = trim(parts[0]);
            for (auto part : parts) {
                part = trim(part);
                if (!part.starts_with("dur=")) continue;
                if (auto v = parse_unsigned(part.substr(4))) table[std::string(entry)] = *v;
                break;
            }
        }
    }
    auto copy = [&](std::string_view entry, std::optional<std::int64_t>& field) {
        if (auto it = table.find(entry); it != table.end()) field = static_cast<std::int64_t>(it->second);
    };
    copy("edge", d.http_cdn_edge_duration);
    copy("origin", d.http_cdn_origin_duration);
    copy("inner", d.http_tlb_duration);
    copy("qz_agw", d.http_agw_duration);
    d.response_time = static_cast<std::int64_t>(current_timestamp_millis());
    auto recv = header(headers, "x-recv-ts");
    auto send = header(headers, "x-send-ts");
    if (!recv || !send || !plain_text(*recv) || !plain_text(*send)) return;
    auto r = parse_unsigned(*recv);
    auto s = parse_unsigned(*send);
    if (!r || !s) return;
    d.backend_received_time = static_cast<std::int64_t>(*r);
    d.backend_send_time = static_cast<std::int64_t>(*s);
    // A send stamp before the receive stamp gives no backend duration.
    if (*s >= *r) d.http_backend_duration = static_cast<std::int64_t>(*s - *r);
}

void register_span_timings(std::uint64_t key) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    r.open[key] = {};
}

std::optional<std::vector<SpanTiming>> take_span_timings(std::uint64_t key) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto node = r.open.extract(key);
    if (!node) return std::nullopt;
    return std::move(node.mapped());
}

bool append_span_timing(std::uint64_t key, SpanTiming timing) {
    auto& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.open.find(key);
    if (it == r.open.end()) return false;
    it->second.push_back(std::move(timing));
    return true;
}

bool is_collected_target(std::string_view target) { return !target.starts_with("boost::beast::websocket"); }

}  // namespace corvo::telemetry
