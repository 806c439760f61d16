#pragma once
// The agent server's history record of one model-level history item, in both directions: read
// from the "history" event of the stream, written into history sync, task creation and compaction
// requests. Absent optional members are not written; `client_history_id` is plain text whose
// empty value stands for no client id (read when missing, not written when empty).

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::adapter {

struct ServerHistory {
    std::string history_id;
    std::string conversation_id;
    std::optional<std::string> session_id;
    std::string task_id;
    std::optional<std::string> agent_run_id;
    std::optional<bool> is_deleted;
    std::string messages;  // JSON text of the item's message set
    std::int64_t token_usage = 0;
    std::optional<std::string> summary;  // JSON text of the summary state
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::string source;
    std::optional<std::string> user_id;
    std::string agent_type;
    std::optional<std::string> item_summary;
    std::int64_t item_token_usage = 0;
    std::optional<std::int64_t> expired_at;
    std::string history_source;
    bool summarized_above = false;
    std::optional<bool> micro_compacted;
    std::optional<std::string> micro_compact_strategy;
    std::optional<std::string> extra_info;
    std::string client_history_id;
    std::optional<std::string> update_history_id;
    bool operator==(const ServerHistory&) const = default;
};
CORVO_JSON_RECORD(ServerHistory, (),
                  (history_id, conversation_id, session_id, task_id, agent_run_id, is_deleted, messages, token_usage,
                   summary, created_at, updated_at, source, user_id, agent_type, item_summary, item_token_usage,
                   expired_at, history_source, summarized_above, micro_compacted, micro_compact_strategy, extra_info,
                   client_history_id, update_history_id))
inline constexpr std::string_view server_history_defaulted[] = {"client_history_id"};
constexpr json::RecordOptions corvo_json_options(const ServerHistory*) {
    return {.defaulted = server_history_defaulted};
}

namespace detail {
// The record's members under the record's own name; its codec is the generic one.
struct ServerHistoryFields : ServerHistory {};
BOOST_DESCRIBE_STRUCT(ServerHistoryFields, (ServerHistory), ())
inline constexpr std::string_view corvo_json_name(const ServerHistoryFields*) { return "ServerHistory"; }
constexpr json::RecordOptions corvo_json_options(const ServerHistoryFields*) {
    return {.defaulted = server_history_defaulted};
}
}  // namespace detail

}  // namespace corvo::adapter

namespace corvo::json {

template <>
struct Codec<adapter::ServerHistory> {
    static Result<adapter::ServerHistory> decode(const bj::value& v, DecodeContext& ctx) {
        auto fields = Codec<adapter::detail::ServerHistoryFields>::decode(v, ctx);
        if (!fields) return std::unexpected(std::move(fields.error()));
        return static_cast<adapter::ServerHistory&&>(*fields);
    }
    static bj::value encode(const adapter::ServerHistory& h) {
        adapter::detail::ServerHistoryFields fields{h};
        bj::value out = Codec<adapter::detail::ServerHistoryFields>::encode(fields);
        if (h.client_history_id.empty()) out.as_object().erase("client_history_id");
        return out;
    }
};

}  // namespace corvo::json
