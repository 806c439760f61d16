#include "domain/history_v2/missing_histories.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <type_traits>
#include <unordered_set>

namespace corvo::history_v2 {

namespace {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Sets a field of the server record whether it is optional there or not.
template <class To, class From>
void put(To& to, From&& from) {
    if constexpr (is_optional<To>::value || !is_optional<std::remove_cvref_t<From>>::value)
        to = std::forward<From>(from);
    else
        to = std::forward<From>(from).value_or(To{});
}

constexpr std::int32_t history_read_failed = 1000000;

}  // namespace

adapter::ServerHistory to_client_server_history(const HistoryV2Entity& r) {
    adapter::ServerHistory h;
    put(h.history_id, r.history_v2_id);
    put(h.client_history_id, r.history_v2_id);
    put(h.conversation_id, r.session_id);
    put(h.task_id, std::string());
    put(h.agent_run_id, r.agent_run_id);
    put(h.is_deleted, r.deleted_at > 0);
    put(h.messages, history_messages_json(r.messages));
    if (r.accumulated_summary) put(h.summary, accumulated_summary_json(*r.accumulated_summary));
    put(h.item_summary, r.summary);
    put(h.token_usage, static_cast<std::int64_t>(r.compress_token_usage.value_or(0)));
    put(h.item_token_usage, r.token_usage);
    put(h.created_at, r.created_at);
    put(h.updated_at, r.updated_at);
    put(h.summarized_above, r.summarized_above);
    put(h.micro_compacted, r.micro_compacted);
    put(h.micro_compact_strategy, r.micro_compact_strategy);
    put(h.source, r.content_source);
    put(h.agent_type, r.agent_type ? std::string(agent_v3::agent_type_as_str(*r.agent_type)) : std::string());
    put(h.history_source, std::string("client"));
    return h;
}

boost::asio::awaitable<std::expected<std::vector<adapter::ServerHistory>, base::Status>>
get_server_histories_from_missing_ids(std::optional<std::vector<HistoryV2Entity>> local_records,
                                      HistoryV2Service& service, std::vector<std::string> history_ids) {
    base::Span span("get_server_histories_from_missing_ids");
    base::logger().info("get_server_histories_from_missing_ids");
    auto server = co_await service.get_server_histories_by_ids(std::move(history_ids));
    if (!server)
        co_return std::unexpected(
            base::Status{history_read_failed, "Failed to get server histories: " + server.error().message});
    auto [out, client_ids] = std::move(*server);
    std::vector<HistoryV2Entity> clients;
    if (local_records) {
        std::unordered_set<std::string> wanted(client_ids.begin(), client_ids.end());
        for (const auto& r : *local_records)
            if (wanted.contains(r.history_v2_id)) clients.push_back(r);
    } else {
        auto read = co_await service.get_client_histories_by_ids(client_ids);
        if (!read)
            co_return std::unexpected(
                base::Status{history_read_failed, "Failed to get client histories: " + read.error().message});
        clients = std::move(*read);
    }
    for (const auto& r : clients) out.push_back(to_client_server_history(r));
    co_return out;
}

boost::asio::awaitable<std::vector<adapter::ServerHistory>> join_server_history_conversions(
    std::vector<adapter::ServerHistory> histories, branding::MbConfigSource& source, std::string config_name) {
    for (auto& h : histories) {
        auto config = co_await branding::load_mask_brand_config(source, config_name);
        if (!config) continue;
        const auto rules = branding::brand_mask_rules(config->mb_rules);
        h.messages = branding::mask_brand_text(h.messages, rules);
        if (h.summary) h.summary = branding::mask_brand_text(*h.summary, rules);
        if (h.item_summary) h.item_summary = branding::mask_brand_text(*h.item_summary, rules);
    }
    co_return histories;
}

}  // namespace corvo::history_v2
