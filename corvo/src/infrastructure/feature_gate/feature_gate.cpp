#include "infrastructure/feature_gate/feature_gate.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::feature_gate::FeatureGateUser);
CORVO_JSON_RECORD_INSTANTIATE(corvo::feature_gate::GetFeatureGateResponse);

#include "ai_config/source.hpp"
#include "infrastructure/telemetry/background.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/runtime.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <fstream>
#include <sstream>

namespace corvo::feature_gate {
namespace {

namespace asio = boost::asio;

constexpr std::string_view gate_path = "/api/v1/feature_gates/value";

struct SipHash13 {
    std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                  v3 = 0x7465646279746573ULL;
    std::uint64_t tail = 0;
    std::size_t ntail = 0;
    std::uint64_t length = 0;

    void round() {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    void write(std::string_view bytes) {
        for (unsigned char c : bytes) {
            tail |= static_cast<std::uint64_t>(c) << (8 * ntail);
            ++length;
            if (++ntail == 8) {
                compress(tail);
                tail = 0;
                ntail = 0;
            }
        }
    }
    std::uint64_t finish() {
        std::uint64_t b = (length << 56) | tail;
        compress(b);
        v2 ^= 0xff;
        round(), round(), round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

std::string trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return std::string(s);
}

bool is_expired(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point expiry) {
    return now >= expiry;
}

void persist_gate(const std::filesystem::path& file, bool value) {
    std::error_code ec;
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    char c = value ? '1' : '0';
    while (::write(fd, &c, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
}

}  // namespace

std::uint64_t siphash13(std::string_view bytes) {
    SipHash13 h;
    h.write(bytes);
    return h.finish();
}

std::uint64_t feature_gate_hash(const FeatureGateUser& u) {
    SipHash13 h;
    auto field = [&h](std::string_view s) {
        h.write(s);
        h.write(std::string_view("\xff", 1));
    };
    field(u.name);
    field(u.workspace_name);
    field(u.user);
    field(u.region);
    field(u.device_id);
    for (const auto& [k, v] : u.custom) {
        field(k);
        field(v);
    }
    return h.finish();
}

FeatureGateCache::Answer FeatureGateCache::get(const FeatureGateUser& user) const {
    std::uint64_t hash = feature_gate_hash(user);
    std::size_t slot = hash & (capacity - 1);
    auto tag = static_cast<std::uint16_t>(hash >> 48);
    std::lock_guard lock(m_);
    if (!expiries_[slot]) return {std::nullopt, false};
    Answer a;
    if (tags_[slot] == tag) a.value = values_[slot];
    a.expired = is_expired(clock_(), *expiries_[slot]);
    return a;
}

void FeatureGateCache::set(const FeatureGateUser& user, bool value) {
    std::uint64_t hash = feature_gate_hash(user);
    std::size_t slot = hash & (capacity - 1);
    auto tag = static_cast<std::uint16_t>(hash >> 48);
    std::lock_guard lock(m_);
    auto expiry = clock_() + lifetime;
    std::size_t free = 0;
    for (const auto& t : tags_)
        if (!t) ++free;
    if (free < capacity / 10) {
        auto now = clock_();
        for (std::size_t i = 0; i < capacity; ++i) {
            if (expiries_[i] && *expiries_[i] <= now) {
                expiries_[i].reset();
                tags_[i].reset();
                values_[i] = false;
            }
        }
    }
    tags_[slot] = tag;
    expiries_[slot] = expiry;
    values_[slot] = value;
}

std::size_t FeatureGateCache::used_slots() const {
    std::lock_guard lock(m_);
    std::size_t n = 0;
    for (const auto& t : tags_)
        if (t) ++n;
    return n;
}

std::shared_ptr<FeatureGateCache> feature_gate_cache() {
    static auto* c = new std::shared_ptr<FeatureGateCache>(std::make_shared<FeatureGateCache>());
    return *c;
}

FeatureGateCache::Answer feature_gate_cache_get(const std::shared_ptr<FeatureGateCache>& cache, const FeatureGateUser& user) {
    if (!cache) return {std::nullopt, false};
    return cache->get(user);
}

void feature_gate_cache_set(const std::shared_ptr<FeatureGateCache>& cache, const FeatureGateUser& user, bool value) {
    if (cache) cache->set(user, value);
}

std::optional<bool> read_persisted_gate(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = trim(s.str());
    if (text == "1") return true;
    if (text == "0") return false;
    return std::nullopt;
}

asio::awaitable<void> request_feature_gates(std::shared_ptr<FeatureGateRequester> requester,
                                            std::shared_ptr<FeatureGateCache> cache, std::string url, FeatureGateUser user,
                                            std::optional<std::filesystem::path> persist_file,
                                            std::chrono::milliseconds timeout) {
    auto request = requester->request(std::move(url), user);
    std::optional<base::CancellationToken> no_token;
    auto raced = co_await base::within(timeout, std::move(request), std::move(no_token));
    // Only a reply is kept; nothing, an error or the time-out ("Request Fg timeout after 3 seconds")
    // leaves the cache and the file as they were.
    if (!raced) co_return;
    auto* reply = std::get_if<GetFeatureGateResponse>(&*raced);
    if (!reply) co_return;
    bool value = reply->data;
    feature_gate_cache_set(cache, user, value);
    if (!persist_file) co_return;
    auto write = [file = std::move(*persist_file), value] {
        persist_gate(file, value);
        return true;
    };
    (void)co_await base::run_blocking(std::move(write));
}

void run_feature_gate_request(std::shared_ptr<FeatureGateRequester> requester, std::shared_ptr<FeatureGateCache> cache,
                              std::string url, FeatureGateUser user, std::optional<std::filesystem::path> persist_file,
                              std::chrono::milliseconds timeout) {
    telemetry::spawn_background(request_feature_gates(std::move(requester), std::move(cache), std::move(url),
                                                      std::move(user), std::move(persist_file), timeout));
}

FeatureGateUser FeatureGateClient::question(std::string_view name) const {
    return {std::string(name), workspace_name, user, region, device_id, custom};
}

bool FeatureGateClient::get(std::string_view name, const std::optional<std::filesystem::path>& persist_file) const {
    std::string url = base_url + std::string(gate_path);
    FeatureGateUser q = question(name);
    auto [answer, expired] = feature_gate_cache_get(cache, q);
    // A request that cannot reach a service would only fail, and a failure changes nothing.
    const bool ask = requester && requester->reaches(url);
    if (!answer) {
        std::optional<bool> persisted;
        if (persist_file) persisted = read_persisted_gate(*persist_file);
        if (ask) run_feature_gate_request(requester, cache, url, q, persist_file, request_timeout);
        if (!persisted) return default_value;
        feature_gate_cache_set(cache, q, *persisted);
        return *persisted;
    }
    if (expired) {
        feature_gate_cache_set(cache, q, *answer);
        if (ask) run_feature_gate_request(requester, cache, url, q, persist_file, request_timeout);
    }
    return *answer;
}

FeatureGateQuery& FeatureGateQuery::base_url(std::string v) { return base_url_ = std::move(v), *this; }
FeatureGateQuery& FeatureGateQuery::user(std::string v) { return user_ = std::move(v), *this; }
FeatureGateQuery& FeatureGateQuery::device_id(std::optional<std::string> v) { return device_id_ = std::move(v), *this; }
FeatureGateQuery& FeatureGateQuery::service_region(std::string_view code) {
    if (code == "cn") region_ = "cn";
    else if (code == "us" || code == "sg" || code == "i18n") region_ = "i18n";
    return *this;
}
FeatureGateQuery& FeatureGateQuery::region(std::string v) { return custom_["region"] = std::move(v), *this; }
FeatureGateQuery& FeatureGateQuery::scope(std::string v) { return custom_["scope"] = std::move(v), *this; }
FeatureGateQuery& FeatureGateQuery::channel(std::optional<std::string> v) {
    if (v) custom_["channel"] = std::move(*v);
    return *this;
}
FeatureGateQuery& FeatureGateQuery::version_code(std::string v) { return custom_["version_code"] = std::move(v), *this; }
FeatureGateQuery& FeatureGateQuery::app_version(std::string v) { return custom_["app_version"] = std::move(v), *this; }
FeatureGateQuery& FeatureGateQuery::is_internal(bool v) { return custom_["is_internal"] = v ? "1" : "0", *this; }
FeatureGateQuery& FeatureGateQuery::ai_native_env() {
    custom_["ai_native_env"] = base::read_env_var(base::env::ai_native_env).value_or("");
    return *this;
}
FeatureGateQuery& FeatureGateQuery::login_scope(std::optional<std::string> v) {
    if (v) custom_["login_scope"] = std::move(*v);
    return *this;
}
FeatureGateQuery& FeatureGateQuery::requester(std::shared_ptr<FeatureGateRequester> r) { return requester_ = std::move(r), *this; }
FeatureGateQuery& FeatureGateQuery::cache(std::shared_ptr<FeatureGateCache> c) { return cache_ = std::move(c), *this; }
FeatureGateQuery& FeatureGateQuery::default_value(bool v) { return default_ = v, *this; }
FeatureGateQuery& FeatureGateQuery::request_timeout(std::chrono::milliseconds t) { return request_timeout_ = t, *this; }

FeatureGateClient FeatureGateQuery::build() const {
    FeatureGateClient c;
    c.base_url = base_url_ ? *base_url_ : agent_endpoint_url("iac");
    c.workspace_name = workspace_name_.value_or("VemoAgentServer");
    c.user = user_.value_or("");
    c.region = region_.value_or("");
    c.device_id = device_id_.value_or("");
    c.custom = custom_;
    c.requester = requester_;
    c.cache = cache_;
    c.default_value = default_.value_or(false);
    c.request_timeout = request_timeout_;
    return c;
}

bool is_desktop_ai_native_env() {
    auto v = base::read_env_var(base::env::ai_native_env);
    return v && (*v == "desktop" || *v == "desktop_ssh");
}

std::string agent_endpoint_url(std::string_view name) { return ai_config::agent_endpoint(ai_config::get_boot_config(), name); }

}  // namespace corvo::feature_gate
