#include "infrastructure/telemetry/drelm_sender.hpp"

#include "ai_config/source.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/request_within.hpp"
#include "infrastructure/telemetry/drelm_collector.hpp"
#include "infrastructure/telemetry/system_info.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include <variant>

namespace corvo::telemetry {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

std::string module_target(DrelmModule m) { return m == DrelmModule::event ? "drelm::event" : "drelm::log"; }

}  // namespace

DrelmEndpoint drelm_endpoint() {
    auto drelm = ai_config::get_boot_drelm_config();
    return {std::move(drelm.domain), std::move(drelm.bid)};
}

std::string drelm_batch_url(std::string_view domain, std::string_view bid) {
    std::string url(domain);
    url += drelm_batch_path;
    url += bid;
    return url;
}

void mask_secret_members(bj::object& o) {
    for (auto& kv : o) {
        if (json::is_secret_key(kv.key()) && !kv.value().is_null()) kv.value() = json::secret_mask;
        else mask_secret_members(kv.value());
    }
}

void mask_secret_members(bj::value& v) {
    if (auto* o = v.if_object()) {
        mask_secret_members(*o);
    } else if (auto* a = v.if_array()) {
        for (auto& e : *a) mask_secret_members(e);
    }
}

std::string drelm_batch_text(std::span<bj::object> items) {
    std::string text = R"({"ev_type":"batch","list":[)";
    bj::serializer writer;
    char buffer[4096];
    for (std::size_t i = 0; i < items.size(); ++i) {
        mask_secret_members(items[i]);
        if (i > 0) text += ',';
        writer.reset(&items[i]);
        while (!writer.done()) text += writer.read(buffer, sizeof buffer);
    }
    text += "]}";
    return text;
}

asio::awaitable<std::expected<void, DrelmPostFailure>> post_drelm_batch(http::CurlClient& client, DrelmEndpoint endpoint,
                                                                        std::vector<bj::object> items,
                                                                        std::chrono::milliseconds timeout) {
    auto headers = build_drelm_headers(endpoint.domain);
    if (!headers) co_return std::unexpected(DrelmPostFailure{DrelmPostFailure::Kind::build, std::move(headers.error())});
    std::string body = drelm_batch_text(items);
    if (!headers->contains("content-type")) headers->insert("content-type", "application/json");
    http::CurlRequest request{"POST", drelm_batch_url(endpoint.domain, endpoint.bid), std::move(*headers), std::move(body)};
    http::RequestBounds bounds{.timeout = timeout};
    auto answer = co_await http::request_within(client, std::move(request), std::move(bounds));
    if (!answer) co_return std::unexpected(DrelmPostFailure{DrelmPostFailure::Kind::send, std::move(answer.error().text)});
    co_return std::expected<void, DrelmPostFailure>{};
}

DrelmEnvSettings read_drelm_env() {
    return {base::env_or(base::env::machine_id, "unknown_machine_id"),
            base::env_or(base::env::build_version, "unknown_version"),
            base::env_or(base::env::build_time, "unknown_time"),
            base::env_or(base::env::quality, "unknown_quality"),
            base::env_or(base::env::run_in_remote, "false"),
            base::env_or(base::env::app_version, "unknown_version")};
}

bj::object drelm_context_object(const DrelmSendInput& input, const DrelmEnvSettings& env) {
    bj::object c;
    c["machine_id"] = env.machine_id;
    c["user_id"] = input.user_id;
    c["user_name"] = input.user_name;
    c["build_version"] = env.build_version;
    c["build_time"] = env.build_time;
    c["quality"] = env.quality;
    c["arch"] = "x86_64";
    c["system"] = "macos";
    c["app_version"] = env.app_version;
    c["scope"] = input.scope;
    c["is_ssh"] = env.is_ssh;
    for (const auto& kv : input.extras) {
        if (kv.value().is_null()) continue;
        if (const auto* s = kv.value().if_string()) c[kv.key()] = *s;
        else c[kv.key()] = bj::serialize(kv.value());
    }
    return c;
}

bj::object drelm_batch_item(const DrelmSendInput& input, const DrelmEnvSettings& env, std::string_view bid) {
    bj::object common;
    common["bid"] = bid;
    common["user_id"] = input.user_id;
    common["device_id"] = env.machine_id;
    common["session_id"] = input.session_id;
    common["env"] = "prod";
    common["timestamp"] = current_timestamp_millis();
    common["sdk_version"] = "1.12.7";
    common["sdk_name"] = "SDK_DRELM_WEB";
    common["pid"] = "AI Assistant";
    common["view_id"] = "AI Assistant_" + std::to_string(current_timestamp_millis());
    common["context"] = drelm_context_object(input, env);
    bj::object item;
    item["ev_type"] = "custom";
    item["payload"] = input.payload;
    item["common"] = std::move(common);
    return item;
}

asio::awaitable<std::expected<void, std::string>> send_drelm_event(DrelmModule module, DrelmSendInput input) {
    base::Span span("send_drelm_event");
    span.record("target", module_target(module));
    span.record("user_id", input.user_id);
    span.record("user_name", input.user_name);
    span.record("session_id", input.session_id);
    DrelmEnvSettings env = read_drelm_env();
    DrelmEndpoint endpoint = drelm_endpoint();
    CORVO_LOG_DEBUG("send_drelm_event, host: {}, bid: {}", endpoint.domain, endpoint.bid);
    std::vector<bj::object> items;
    items.push_back(drelm_batch_item(input, env, endpoint.bid));
    auto client = http::plain_http_client().proxied;
    auto posted = co_await post_drelm_batch(*client, std::move(endpoint), std::move(items));
    if (!posted) co_return std::unexpected(std::move(posted.error().text));
    co_return std::expected<void, std::string>{};
}

}  // namespace corvo::telemetry
