/*
 * Keeps, for each trace and kind, a record of named moments in a request, in one process-wide
 * table of bounded size. Starting creates the record; adding events or setting details changes
 * only a record that exists, and removing hands the events out and forgets the rest. The functions
 * that touch the table take its mutex and look records up by a key built from trace id and kind.
 * Overloads without a trace id use the current span's trace, and an empty trace id records
 * nothing.
 */
#include "infrastructure/telemetry/timing_events.hpp"

#include "infrastructure/telemetry/system_info.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <list>
#include <unordered_map>

namespace corvo::telemetry {

// The array size must follow the list: more names than 67 would not compile, while fewer would
// leave empty names at the end.
const std::array<std::string_view, 67> timing_event_names = {
    "rs_01_chat_begin", "rs_02_get_session", "rs_03_get_history_message", "rs_04_create_message",
    "rs_05_create_snapshot", "rs_06_get_custom_model", "rs_06_get_fast_apply_model", "rs_06_fast_apply_fallback",
    "rs_06_resolver_diagnostic", "rs_06_resolver_project_labels", "rs_06_resolver_metadata",
    "rs_06_resolver_current_editor", "rs_06_resolver_user_message", "rs_06_resolver_selection",
    "rs_06_resolver_terminal", "rs_06_resolver_custom_rules", "rs_06_resolver_doc", "rs_06_resolver_lint_error",
    "rs_06_resolver_problem", "rs_06_resolver_log_message", "rs_06_resolver_user_interaction",
    "rs_06_resolver_websearch", "rs_06_resolver_browser_selection", "rs_06_resolver_file_diff",
    "rs_06_resolver_slash_command", "rs_06_resolvers_begin", "rs_06_resolve_contexts", "rs_07_create_task",
    "rs_08_create_turn", "rs_09_process_task", "rs_10_prepare_guideline_context", "rs_11_ckg_retrieve_02_call_ckg",
    "rs_11_ckg_retrieve_03_add_folder", "rs_11_ckg_retrieve_04_finish_verify", "rs_12_list_01_agent_tools",
    "rs_12_list_02_mcp_tools", "rs_13_render_user_prompt", "rs_14_get_history_plan", "rs_15_before_generate_plan",
    "rs_16_llm_generate_plain_item", "rs_17_before_request_llm", "rs_18_llm_response_first_token",
    "rs_19_llm_response_done", "net_01_process", "svr_01_queue_timing", "svr_02_preprocess_timing",
    "svr__02_preprocess_check_risk", "svr__02_preprocess_build_llm_prompt", "svr__02_preprocess_other",
    "svr_04_postprocess_timing", "svr__04_postprocess_security_check", "svr__04_postprocess_other",
    "svr_02_gateway_preprocess_timing", "svr_06_platform_first_token_timing", "svr__06_platform_preprocess",
    "svr__06_platform_inner_first_token_timing", "svr__06_platform_network_latency",
    "svr__06_platform_provider_first_token_timing", "svr__06_platform_provider_network_latency",
    "svr__06_platform_other", "svr_09_middleware_processing_timing", "svr_10_first_sse_event_timing",
    "svr_11_server_processing_time", "svr_11_gateway_server_processing_time", "svr_11_cloud_agent_preprocessing",
    "svr_11_cloud_agent_postprocessing", "svr_11_cloud_agent_middleware",
};

namespace {

// Least recently used first.
struct TimingTable {
    // Guards both containers, which must change together: each list node has exactly one index
    // entry.
    std::mutex m;
    std::list<std::pair<std::string, TimingRecord>> order;
    // List iterators stay valid when other nodes are erased or this one is spliced, so the index
    // can keep them.
    std::unordered_map<std::string, std::list<std::pair<std::string, TimingRecord>>::iterator> index;

    // Leaves the order untouched, so reading or adding events does not protect a record from
    // eviction; only starting it again does. The caller must hold m, and the pointer is good only
    // while it does.
    TimingRecord* peek(std::string_view key) {
        auto it = index.find(std::string(key));
        return it == index.end() ? nullptr : &it->second->second;
    }
};

TimingTable& table() {
    // Never destroyed: requests may still record while the process exits.
    static auto* t = new TimingTable;
    return *t;
}

// Gives an empty text outside any trace, which the functions below treat as nothing to record.
std::string current_trace() {
    auto id = base::current_span_trace_id();
    return id ? *id : std::string();
}

std::string record_debug(const TimingRecord& r) {
    std::string events;
    for (const auto& [k, v] : r.events) events += fmt::format("{}{}: {}", events.empty() ? "" : ", ", k, v);
    return fmt::format("TimingRecord {{ events: {{{}}}, logid: {}, server_timing_header: {} }}", events,
                       r.logid.value_or(""), r.server_timing_header.value_or(""));
}

}  // namespace

std::string_view timing_kind_name(TimingKind kind) { return kind == TimingKind::fast_apply ? "fast_apply" : "chat"; }

// Trace "abc" with the chat kind gives "timing_events_abc_chat", so the two kinds of one trace
// have separate records.
std::string timing_events_key(std::string_view trace_id, TimingKind kind) {
    return fmt::format("timing_events_{}_{}", trace_id, timing_kind_name(kind));
}

// Hands the table's own lock to the caller. While it is held, the same thread must not call
// functions here that lock the table, since std::mutex is not recursive.
std::unique_lock<std::mutex> timing_events_lock() { return std::unique_lock(table().m); }

void start_timing_events(std::string_view trace_id, TimingKind kind) {
    if (trace_id.empty()) return;
    CORVO_LOG_INFO("[Timing] start events for trace_id: {}", trace_id);
    auto& t = table();
    std::string key = timing_events_key(trace_id, kind);
    std::lock_guard lock(t.m);
    // Starting a known key again keeps its events and only moves it to the recently used end.
    if (auto it = t.index.find(key); it != t.index.end()) {
        t.order.splice(t.order.end(), t.order, it->second);
        return;
    }
    if (t.order.size() >= timing_table_capacity) {
        // The index entry goes first, because its key is read from the list node that pop_front
        // destroys.
        t.index.erase(t.order.front().first);
        t.order.pop_front();
    }
    t.order.emplace_back(key, TimingRecord{});
    t.index[key] = std::prev(t.order.end());
}

// The first time recorded for an event stands; a repeated event or an unknown key is ignored. A
// time given by the caller is stored as it is, with a logged delta of 0.
void add_timing_event(std::string_view key, std::string_view event, std::optional<std::uint64_t> at) {
    auto& t = table();
    std::lock_guard lock(t.m);
    TimingRecord* r = t.peek(key);
    if (!r || r->events.contains(std::string(event))) return;
    std::uint64_t time = 0, delta = 0;
    if (at) {
        time = *at;
    } else {
        time = current_timestamp_millis();
        if (!r->events.empty()) {
            std::uint64_t latest = 0;
            for (const auto& [n, v] : r->events) latest = std::max(latest, v);
            // Keeps clock-read times strictly rising even if the clock stalls or steps back: with
            // a latest of 1000 and a clock at 998, the event gets 1001 and a delta of 1. The
            // latest is the largest stored time, including those given by callers.
            if (time <= latest) time = latest + 1;
            delta = time - latest;
        }
    }
    CORVO_LOG_INFO("add timing event trace_id={} {}={} delta={}", key, event, time, delta);
    r->events.emplace(std::string(event), time);
}

void record_timing_event(std::string_view trace_id, TimingKind kind, std::string_view event) {
    if (trace_id.empty()) return;
    add_timing_event(timing_events_key(trace_id, kind), event);
}

std::optional<TimingEvents> remove_timing_events(std::string_view trace_id, TimingKind kind) {
    if (trace_id.empty()) return std::nullopt;
    CORVO_LOG_INFO("[Timing] removing events for trace_id: {}", trace_id);
    auto& t = table();
    std::string key = timing_events_key(trace_id, kind);
    std::lock_guard lock(t.m);
    auto it = t.index.find(key);
    if (it == t.index.end()) return std::nullopt;
    // The record is moved out before its node is erased. The node goes before the index entry,
    // because the iterator to it is stored in that entry.
    TimingRecord record = std::move(it->second->second);
    t.order.erase(it->second);
    t.index.erase(it);
    CORVO_LOG_INFO("[Timing] events for trace_id: {}, {}", trace_id, record_debug(record));
    // Only the events are returned; the logid and server timing header appear in the log line
    // above and are then gone. The explicit move avoids copying the map out of the local record.
    return std::move(record.events);
}

// Applies to the chat record only. Unlike an event time, a later value replaces the earlier one.
void set_timing_logid(std::string_view trace_id, std::string logid) {
    if (trace_id.empty()) return;
    auto& t = table();
    std::lock_guard lock(t.m);
    if (auto* r = t.peek(timing_events_key(trace_id, TimingKind::chat))) r->logid = std::move(logid);
}

void set_timing_server_timing(std::string_view trace_id, std::string header) {
    if (trace_id.empty()) return;
    auto& t = table();
    std::lock_guard lock(t.m);
    if (auto* r = t.peek(timing_events_key(trace_id, TimingKind::chat))) r->server_timing_header = std::move(header);
}

// Returns a copy, so the caller can use it without the lock. An empty trace id finds nothing,
// because start_timing_events stores no record for one.
std::optional<TimingEvents> timing_events_of(std::string_view trace_id, TimingKind kind) {
    auto& t = table();
    std::lock_guard lock(t.m);
    auto* r = t.peek(timing_events_key(trace_id, kind));
    if (!r) return std::nullopt;
    return r->events;
}

// The callback runs with the table locked, so it must not call back into functions here that lock
// it, nor keep the reference after it returns. False means there was no such record and the
// callback did not run.
bool update_timing_record(std::string_view key, const std::function<void(TimingRecord&)>& change) {
    auto& t = table();
    std::lock_guard lock(t.m);
    auto* r = t.peek(key);
    if (!r) return false;
    change(*r);
    return true;
}

std::optional<TimingRecord> timing_record_of(std::string_view key) {
    auto& t = table();
    std::lock_guard lock(t.m);
    auto* r = t.peek(key);
    if (!r) return std::nullopt;
    return *r;
}

// These overloads must run under the same trace as the request they time, or they address another
// record or none.
void start_timing_events(TimingKind kind) { start_timing_events(current_trace(), kind); }
std::optional<TimingEvents> remove_timing_events(TimingKind kind) { return remove_timing_events(current_trace(), kind); }
void set_timing_logid(std::string logid) { set_timing_logid(current_trace(), std::move(logid)); }
void set_timing_server_timing(std::string header) { set_timing_server_timing(current_trace(), std::move(header)); }
std::optional<TimingEvents> get_timing_events() {
    std::string trace = current_trace();
    if (trace.empty()) return std::nullopt;
    // Reads the fast_apply record; the chat one is reached through timing_events_of.
    return timing_events_of(trace, TimingKind::fast_apply);
}

}  // namespace corvo::telemetry
