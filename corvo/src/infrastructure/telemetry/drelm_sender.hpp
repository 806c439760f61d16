#pragma once
// Posting monitoring records to the monitoring collector: the batch body, the one-record sender of
// the telemetry SDK, and the post shared with the transport thread and the collectors.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::http {
class CurlClient;
}

namespace corvo::telemetry {

inline constexpr std::string_view drelm_batch_path = "/monitor_browser/collect/batch/?biz_id=";

// The collector's base (scheme and host) and business id from the boot configuration.
struct DrelmEndpoint {
    std::string domain;
    std::string bid;
};
DrelmEndpoint drelm_endpoint();

// domain + "/monitor_browser/collect/batch/?biz_id=" + bid, neither encoded.
std::string drelm_batch_url(std::string_view domain, std::string_view bid);
// Writes "***" in place of the value of every secret member (json::is_secret_key), at any depth.
void mask_secret_members(boost::json::value& v);
void mask_secret_members(boost::json::object& o);

// The body {"ev_type":"batch","list":[...]} of the records, in order, with their secret members
// masked, written from the records where they are (each may hold its own memory).
std::string drelm_batch_text(std::span<boost::json::object> items);

struct DrelmPostFailure {
    enum class Kind { build, send } kind = Kind::send;
    std::string text;
};

// How long a post may wait for the collector's answer before it is given up.
inline constexpr std::chrono::seconds drelm_post_timeout{30};

// Posts one batch body; any HTTP status counts as delivered and the answer is not read. Secret
// members of the items are masked before they leave.
boost::asio::awaitable<std::expected<void, DrelmPostFailure>> post_drelm_batch(
    http::CurlClient& client, DrelmEndpoint endpoint, std::vector<boost::json::object> items,
    std::chrono::milliseconds timeout = drelm_post_timeout);

// The six settings of the environment, each with its default, read at every call.
struct DrelmEnvSettings {
    std::string machine_id;
    std::string build_version;
    std::string build_time;
    std::string quality;
    std::string is_ssh;
    std::string app_version;
};
DrelmEnvSettings read_drelm_env();

struct DrelmSendInput {
    std::string user_id;
    std::string user_name;
    std::string session_id;
    std::string scope;
    boost::json::object extras;
    boost::json::value payload;
};

// The "context" object: eleven fixed keys, then the extras (null skipped, strings kept, any other
// value as its compact JSON text; a known key is replaced in place).
boost::json::object drelm_context_object(const DrelmSendInput& input, const DrelmEnvSettings& env);
// {"ev_type":"custom","payload":...,"common":{...}} with the clock read twice.
boost::json::object drelm_batch_item(const DrelmSendInput& input, const DrelmEnvSettings& env, std::string_view bid);

enum class DrelmModule { event, log };

// Posts one record as a one-item batch; the outcome is for tests only, callers never await it.
boost::asio::awaitable<std::expected<void, std::string>> send_drelm_event(DrelmModule module, DrelmSendInput input);

}  // namespace corvo::telemetry
