/*
 * Posts batches of monitoring events over HTTP through two senders that share one helper,
 * post_json. A batch goes through the same steps in both: read the target, build the address, stop
 * early if curl already refused that address, build headers and body, post, log the outcome. The
 * APM sender also reshapes its events first and keeps the token out of the address it logs. Each
 * sender remembers one refused address of its own, guarded by a mutex, and refusal() lets a caller
 * ask about it without posting. Batches are not queued or retried here, so a failed one ends in
 * the log.
 */
#include "infrastructure/telemetry/monitoring_senders.hpp"

#include "ai_config/source.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/request_within.hpp"
#include "infrastructure/telemetry/drelm_sender.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"


#include <curl/curl.h>
#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>

namespace corvo::telemetry {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Why a post got no HTTP answer at all. An answer with an error status is not a PostFailure; the
// senders judge the status themselves.
struct PostFailure {
    std::string text;
    bool address_rejected = false;  // curl refused the address itself
};

// Posts one JSON body; the answer's body is read only when asked for, and a time-out or broken read
// while reading it ends it there.
asio::awaitable<std::expected<http::Answer, PostFailure>> post_json(std::string url, http::HeaderMap headers,
                                                                    std::string body, bool read_body,
                                                                    std::chrono::milliseconds timeout) {
    // The parameters are taken by value because an asio awaitable does not start until it is
    // awaited, so its frame has to own them across suspensions. A content type set by the caller
    // wins over this default.
    if (!headers.contains("content-type")) headers.insert("content-type", "application/json");
    auto client = http::plain_http_client().proxied;
    http::CurlRequest request{"POST", std::move(url), std::move(headers), std::move(body)};
    http::RequestBounds bounds{.timeout = timeout,
                               .body = read_body ? http::BodyRead::always : http::BodyRead::none,
                               .partial_body_ok = true};
    auto answer = co_await http::request_within(*client, std::move(request), std::move(bounds));
    if (!answer) {
        // Only a transfer failure carries a curl error to examine, so only this branch can mark
        // the address as rejected. Other failures bring just their text and leave address_rejected
        // false, which lets the next batch try the same address again.
        if (answer.error().kind == http::RequestFailure::Kind::transfer)
            co_return std::unexpected(PostFailure{http::debug_text(answer.error().curl),
                                                  answer.error().curl.code == CURLE_URL_MALFORMAT});
        co_return std::unexpected(PostFailure{std::move(answer.error().text)});
    }
    co_return std::move(*answer);
}

// The address curl last refused as malformed and its failure. Until the monitoring address is
// configured every batch goes to the same unusable address (an empty domain); such a batch fails
// with the same text without being masked, written or handed to curl.
class RejectedAddress {
public:
    // Returns a copy of the failure, so the caller can use it after the lock is gone. The whole
    // address is compared: once the configuration yields a different one, batches go out again
    // without any reset.
    std::optional<std::string> failure_for(std::string_view url) const {
        std::lock_guard lock(m_);
        if (!url_ || *url_ != url) return std::nullopt;
        return failure_;
    }
    // There is one slot, so a newly refused address replaces the one before it. Both fields change
    // under one lock, which keeps a reader from pairing an address with another address's failure.
    void remember(std::string url, std::string failure) {
        std::lock_guard lock(m_);
        url_ = std::move(url);
        failure_ = std::move(failure);
    }

private:
    mutable std::mutex m_;
    // Empty until the first refusal; failure_ has meaning only while this is set.
    std::optional<std::string> url_;
    std::string failure_;
};

class WebBatchSender final : public DrelmBatchSender {
public:
    WebBatchSender(MonitoringTargetSource target, std::chrono::milliseconds timeout)
        : target_(std::move(target)), timeout_(timeout) {}

    asio::awaitable<void> send(std::vector<bj::object> events) override {
        if (events.empty()) co_return;
        const auto count = events.size();
        // Read once per batch, so the address and the headers come from the same snapshot even if
        // the configuration changes meanwhile.
        auto target = target_();
        auto url = drelm_batch_url(target.domain, target.bid);
        if (auto failure = rejected_.failure_for(url)) {
            log_refused_batch(count, *failure);
            co_return;
        }
        CORVO_LOG_DEBUG("Sending batch of {} events", count);
        auto headers = build_drelm_headers(target.domain);
        if (!headers) {
            CORVO_LOG_ERROR("Failed to send drelm batch: {}", headers.error());
            co_return;
        }
        auto body = drelm_batch_text(events);
        // The address is copied into the call because it is still needed below, should curl refuse
        // it. The answer's body is not requested, since only the status is logged.
        auto answer = co_await post_json(url, std::move(*headers), std::move(body), false, timeout_);
        if (!answer) {
            CORVO_LOG_ERROR("Failed to send drelm batch: {}", answer.error().text);
            // Time-outs, failed connections and the like are not remembered; doing so would block
            // a good address for as long as it stays configured.
            if (answer.error().address_rejected) rejected_.remember(std::move(url), std::move(answer.error().text));
        } else if (answer->status >= 200 && answer->status < 300) CORVO_LOG_DEBUG("Successfully sent batch of {} events", count);
        else CORVO_LOG_ERROR("Failed to send batch, status: {}", status_text(answer->status));
    }

    // Builds the address from the target as it is now, not from the last batch, so the result
    // turns empty as soon as the configured address differs from the refused one.
    std::optional<std::string> refusal() const override {
        const auto target = target_();
        return rejected_.failure_for(drelm_batch_url(target.domain, target.bid));
    }

private:
    MonitoringTargetSource target_;
    std::chrono::milliseconds timeout_;
    RejectedAddress rejected_;
};

// Differs from the web sender in three ways: the address carries identifiers and the token in its
// query, the events are converted before they are serialized, and the answer's body is read so
// that a failure can be logged with it.
class MetrovaBatchSender final : public DrelmBatchSender {
public:
    MetrovaBatchSender(MonitoringTargetSource target, std::chrono::milliseconds timeout)
        : target_(std::move(target)), timeout_(timeout) {}

    asio::awaitable<void> send(std::vector<bj::object> events) override {
        if (events.empty()) co_return;
        const auto count = events.size();
        auto target = target_();
        const auto url = url_of(target);
        if (auto failure = rejected_.failure_for(url)) {
            log_refused_batch(count, *failure);
            co_return;
        }
        CORVO_LOG_DEBUG("Sending batch of {} events", count);
        // The success and status messages below print this copy, while the full address with the
        // token goes only to the request and the refused-address memory.
        const auto logged = without_auth_token(url);
        auto headers = build_drelm_headers(target.domain);
        if (!headers) {
            CORVO_LOG_ERROR("Failed to send drelm batch: {}", headers.error());
            co_return;
        }
        // Each event is moved into its conversion and replaced by the result, so the batch is
        // rewritten in place. This has to happen before the body text is built.
        for (auto& e : events) e = to_metrova_event(std::move(e));
        auto body = drelm_batch_text(events);
        auto answer = co_await post_json(url, std::move(*headers), std::move(body), true, timeout_);
        if (!answer) {
            CORVO_LOG_ERROR("Failed to send drelm batch: {}", answer.error().text);
            if (answer.error().address_rejected) rejected_.remember(url, std::move(answer.error().text));
        } else if (answer->status >= 200 && answer->status < 300)
            CORVO_LOG_DEBUG("Successfully sent batch of {} events, url: {}", count, logged);
        else
            CORVO_LOG_ERROR("Failed to send batch, status: {}, data: {}, url: {}", status_text(answer->status),
                            json::utf8_lossy(answer->body), logged);
    }

    std::optional<std::string> refusal() const override { return rejected_.failure_for(url_of(target_())); }

private:
    // Shared by send() and refusal() so that both form the identical string; the refused-address
    // check compares exact text and would miss on any difference.
    static std::string url_of(const MonitoringTarget& target) {
        return metrova_url(target, read_drelm_env().machine_id, metrova_session_id());
    }

    MonitoringTargetSource target_;
    std::chrono::milliseconds timeout_;
    RejectedAddress rejected_;
};

}  // namespace

MonitoringTarget monitoring_target() {
    auto config = ai_config::get_boot_config();
    return {std::move(config.drelm.domain), std::move(config.drelm.bid), std::move(config.drelm.token)};
}

std::uint64_t parse_aid(std::string_view bid) {
    if (!bid.empty() && bid.front() == '+') bid.remove_prefix(1);
    if (bid.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : bid) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, so v never wraps. The largest value, 18446744073709551615,
        // passes: at its last digit v is 1844674407370955161 and the limit (max - 5) / 10 is the
        // same number. With a final 6 the limit drops to 1844674407370955160 and the result is 0.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v;
}

bj::object to_metrova_event(bj::object record) {
    // Built in the record's own memory, so its members move over instead of being copied.
    bj::object common(record.storage());
    // A missing or non-object common part is no error: the result then carries an empty "common"
    // object.
    if (auto* c = record.if_contains("common"); c && c->is_object()) {
        for (auto& kv : c->as_object()) {
            if (kv.key() == "bid") {
                // A "bid" that is not a string is treated like an empty one and gives "aid" 0.
                const auto* s = kv.value().if_string();
                common["aid"] = parse_aid(s ? std::string_view(*s) : std::string_view());
            } else {
                common[kv.key()] = std::move(kv.value());
            }
        }
    }
    bj::object out(record.storage());
    // The contains check comes first because operator[] would insert a null for a missing key. A
    // missing type thus becomes "custom", while a missing payload on the next line does become
    // null. Top-level fields other than these three are not carried over.
    out["ev_type"] = record.contains("ev_type") ? std::move(record["ev_type"]) : bj::value("custom");
    out["payload"] = std::move(record["payload"]);
    out["common"] = std::move(common);
    return out;
}

const std::string& metrova_session_id() {
    // A function-local static is initialized once even when several threads arrive together, so
    // all callers see the same id.
    static const std::string id = base::uuid_v4();
    return id;
}

std::string metrova_url(const MonitoringTarget& target, std::string_view machine_id, std::string_view session_id) {
    // The domain is joined directly to a path that begins with a slash, so it should not end in
    // one. without_auth_token searches for the token parameter by its exact spelling here; change
    // the two together.
    return fmt::format("{}/monitor_web/collect?did={}&sid={}&release=&env=prod&sname=METROVA_WEB&sversion=2.10.0"
                       "&soffset=0&biz_id={}&x_auth_token={}",
                       target.domain, machine_id, session_id, target.bid, target.token);
}

std::string without_auth_token(std::string_view url) {
    auto at = url.find("&x_auth_token=");
    if (at == std::string_view::npos) return std::string(url);
    // The search starts one past the parameter's own '&'; from `at` it would find that same
    // character and put the token back. For example "p?a=1&x_auth_token=T&b=2" becomes
    // "p?a=1&b=2".
    auto rest = url.find('&', at + 1);
    std::string out(url.substr(0, at));
    if (rest != std::string_view::npos) out += url.substr(rest);
    return out;
}

std::string status_text(int status) {
    std::string_view phrase;
    switch (status) {
        case 200: phrase = "OK"; break;
        case 201: phrase = "Created"; break;
        case 202: phrase = "Accepted"; break;
        case 204: phrase = "No Content"; break;
        case 301: phrase = "Moved Permanently"; break;
        case 302: phrase = "Found"; break;
        case 304: phrase = "Not Modified"; break;
        case 400: phrase = "Bad Request"; break;
        case 401: phrase = "Unauthorized"; break;
        case 403: phrase = "Forbidden"; break;
        case 404: phrase = "Not Found"; break;
        case 405: phrase = "Method Not Allowed"; break;
        case 408: phrase = "Request Timeout"; break;
        case 413: phrase = "Payload Too Large"; break;
        case 429: phrase = "Too Many Requests"; break;
        case 500: phrase = "Internal Server Error"; break;
        case 502: phrase = "Bad Gateway"; break;
        case 503: phrase = "Service Unavailable"; break;
        case 504: phrase = "Gateway Timeout"; break;
        default: break;
    }
    return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::shared_ptr<DrelmBatchSender> make_web_batch_sender(MonitoringTargetSource target, std::chrono::milliseconds timeout) {
    return std::make_shared<WebBatchSender>(std::move(target), timeout);
}

std::shared_ptr<DrelmBatchSender> make_metrova_batch_sender(MonitoringTargetSource target,
                                                            std::chrono::milliseconds timeout) {
    return std::make_shared<MetrovaBatchSender>(std::move(target), timeout);
}

}  // namespace corvo::telemetry
