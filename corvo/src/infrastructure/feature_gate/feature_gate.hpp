#pragma once
// The feature-gate client: whether a named gate is on for the current user, answered at once from
// a process-wide cache, a value persisted in a small file, or a default, while the gate service is
// asked in the background (a POST to "/api/v1/feature_gates/value", given up after 3 seconds)
// through the requester its caller installs.

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::feature_gate {

// One question: its body toward the service (every member written, `custom` as an object) and its
// identity in the cache.
struct FeatureGateUser {
    std::string name;
    std::string workspace_name;
    std::string user;
    std::string region;
    std::string device_id;
    std::map<std::string, std::string> custom;  // ascending byte order of the keys
};
CORVO_JSON_RECORD(FeatureGateUser, (), (name, workspace_name, user, region, device_id, custom))

// The service's answer: `data` is the gate's value; `code` is read, not acted on.
struct GetFeatureGateResponse {
    std::uint32_t code = 0;
    bool data = false;
};
CORVO_JSON_RECORD(GetFeatureGateResponse, (), (code, data))

struct NoValue {};
using RequestOutcome = std::variant<GetFeatureGateResponse, NoValue, std::string>;

class FeatureGateRequester {
public:
    virtual ~FeatureGateRequester() = default;
    virtual boost::asio::awaitable<RequestOutcome> request(std::string url, FeatureGateUser user) = 0;
    // False when a request to `url` cannot leave the process, so that it would only fail.
    virtual bool reaches(std::string_view) const { return true; }
};

// SipHash-1-3 under a zero key of the question's fields, each followed by 0xFF, then the custom
// parameters in ascending key order (key, value).
std::uint64_t siphash13(std::string_view bytes);
std::uint64_t feature_gate_hash(const FeatureGateUser& user);

// Direct-mapped cache of gate answers: a slot answers a question whose 16-bit tag it holds.
class FeatureGateCache {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::size_t capacity = 1024;
    static constexpr std::chrono::seconds lifetime{1800};

    explicit FeatureGateCache(Clock clock = std::chrono::system_clock::now) : clock_(std::move(clock)) {}

    struct Answer {
        std::optional<bool> value;
        bool expired = false;
    };
    Answer get(const FeatureGateUser& user) const;
    void set(const FeatureGateUser& user, bool value);
    std::size_t used_slots() const;

private:
    Clock clock_;
    mutable std::mutex m_;
    std::array<std::optional<std::uint16_t>, capacity> tags_{};
    std::array<std::optional<std::chrono::system_clock::time_point>, capacity> expiries_{};
    std::bitset<capacity> values_;
};

// The process-wide cache, created empty on first use.
std::shared_ptr<FeatureGateCache> feature_gate_cache();

FeatureGateCache::Answer feature_gate_cache_get(const std::shared_ptr<FeatureGateCache>& cache, const FeatureGateUser& user);
void feature_gate_cache_set(const std::shared_ptr<FeatureGateCache>& cache, const FeatureGateUser& user, bool value);

// "1", "0" or nothing, from the trimmed text of the file.
std::optional<bool> read_persisted_gate(const std::filesystem::path& file);

inline constexpr std::chrono::seconds feature_gate_request_timeout{3};

// The background request: asks the requester within the time limit, then stores a reply in the
// cache and the persist file. Exposed for tests; run_feature_gate_request starts it.
boost::asio::awaitable<void> request_feature_gates(std::shared_ptr<FeatureGateRequester> requester,
                                                   std::shared_ptr<FeatureGateCache> cache, std::string url,
                                                   FeatureGateUser user, std::optional<std::filesystem::path> persist_file,
                                                   std::chrono::milliseconds timeout = feature_gate_request_timeout);
void run_feature_gate_request(std::shared_ptr<FeatureGateRequester> requester, std::shared_ptr<FeatureGateCache> cache,
                              std::string url, FeatureGateUser user, std::optional<std::filesystem::path> persist_file,
                              std::chrono::milliseconds timeout = feature_gate_request_timeout);

class FeatureGateClient {
public:
    std::string base_url;
    std::string workspace_name;
    std::string user;
    std::string region;
    std::string device_id;
    std::map<std::string, std::string> custom;
    std::shared_ptr<FeatureGateRequester> requester;
    std::shared_ptr<FeatureGateCache> cache;
    bool default_value = false;
    std::chrono::milliseconds request_timeout = feature_gate_request_timeout;

    FeatureGateUser question(std::string_view name) const;
    // Never waits for the network.
    bool get(std::string_view name, const std::optional<std::filesystem::path>& persist_file = std::nullopt) const;
};

class FeatureGateQuery {
public:
    FeatureGateQuery& base_url(std::string v);
    FeatureGateQuery& user(std::string v);
    FeatureGateQuery& device_id(std::optional<std::string> v);
    FeatureGateQuery& service_region(std::string_view code);
    FeatureGateQuery& region(std::string v);
    FeatureGateQuery& scope(std::string v);
    FeatureGateQuery& channel(std::optional<std::string> v);
    FeatureGateQuery& version_code(std::string v);
    FeatureGateQuery& app_version(std::string v);
    FeatureGateQuery& is_internal(bool v);
    FeatureGateQuery& ai_native_env();
    FeatureGateQuery& login_scope(std::optional<std::string> v);
    FeatureGateQuery& requester(std::shared_ptr<FeatureGateRequester> r);
    FeatureGateQuery& cache(std::shared_ptr<FeatureGateCache> c);
    FeatureGateQuery& default_value(bool v);
    FeatureGateQuery& request_timeout(std::chrono::milliseconds t);

    // Absent fields: the "iac" endpoint, "VemoAgentServer", empty texts, off; without a requester
    // the gate service is never asked.
    FeatureGateClient build() const;

    const std::map<std::string, std::string>& custom() const { return custom_; }
    const std::optional<std::string>& region_field() const { return region_; }

private:
    std::optional<std::string> base_url_;
    std::optional<std::string> workspace_name_;
    std::optional<std::string> user_;
    std::optional<std::string> device_id_;
    std::optional<std::string> region_;
    std::map<std::string, std::string> custom_;
    std::shared_ptr<FeatureGateRequester> requester_;
    std::shared_ptr<FeatureGateCache> cache_;
    std::optional<bool> default_;
    std::chrono::milliseconds request_timeout_ = feature_gate_request_timeout;
};

// "AI_NATIVE_ENV" is exactly "desktop" or "desktop_ssh".
bool is_desktop_ai_native_env();
// The boot configuration's agent endpoint of that name ("ide_cn", "ide_us", "wendrix", "iac"), or "".
std::string agent_endpoint_url(std::string_view name);

}  // namespace corvo::feature_gate

CORVO_JSON_RECORD_EXTERN(corvo::feature_gate::FeatureGateUser);
CORVO_JSON_RECORD_EXTERN(corvo::feature_gate::GetFeatureGateResponse);
