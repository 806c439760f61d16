#pragma once
// Outgoing HTTP over libcurl's multi interface. The transfers of every client are driven by one
// thread of their own, where socket readiness and curl's timer wake them through Asio; nothing
// polls. Their readers run wherever they were awaited and are woken once the response head is
// complete, then once per batch of what arrived. A client is one connection pool with one proxy
// setting; an exchange is one request whose body is read as it arrives, and dropping it ends the
// transfer and closes its connection.

#include "infrastructure/http/header_map.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::http {

struct CurlRequest {
    std::string method = "GET";
    std::string url;
    HeaderMap headers;
    std::optional<std::string> body;
};

// Settings of one transfer beyond its request.
struct TransferOptions {
    std::optional<std::chrono::milliseconds> connect_timeout;  // nothing: curl's own
};

struct CurlFailure {
    enum class Kind {
        resolve_host,  // the host name did not resolve
        connect,       // no connection (refused, unreachable, proxy unreachable or refusing, TLS set-up)
        other,
    } kind = Kind::other;
    int code = 0;      // the CURLcode
    std::string text;  // curl's text for the code and its detail
};

struct ResponseHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

class CurlExchange {
public:
    struct Transfer;
    struct Multi;
    CurlExchange(std::shared_ptr<Multi> multi, std::shared_ptr<Transfer> transfer);
    ~CurlExchange();
    CurlExchange(const CurlExchange&) = delete;
    CurlExchange& operator=(const CurlExchange&) = delete;

    // The response head, or the failure that ended the transfer before it.
    boost::asio::awaitable<std::expected<ResponseHead, CurlFailure>> head();
    // The next bytes of the body; empty at its end.
    boost::asio::awaitable<std::expected<std::string, CurlFailure>> read();

    // The same, timed out once `deadline` has passed (at once when it has already); the exchange
    // goes on and can be awaited again. No race of its own: what arrives in time costs no timer.
    boost::asio::awaitable<base::Waited<std::expected<ResponseHead, CurlFailure>>> head_before(base::SteadyTime deadline);
    boost::asio::awaitable<base::Waited<std::expected<std::string, CurlFailure>>> read_before(base::SteadyTime deadline);

    // From now on `head_before` and `read_before` end cancelled as soon as `token` fires (at once
    // when it has): the token wakes the waiting reader, so a wait costs no race of its own either.
    // One token for the exchange's life; `stops_on_token` says whether it has one.
    void stop_on(base::CancellationToken token);
    bool stops_on_token() const { return stop_.has_value(); }

private:
    boost::asio::awaitable<base::Waited<std::expected<ResponseHead, CurlFailure>>> wait_head(
        std::optional<base::SteadyTime> deadline, bool stoppable);
    boost::asio::awaitable<base::Waited<std::expected<std::string, CurlFailure>>> wait_bytes(
        std::optional<base::SteadyTime> deadline, bool stoppable);
    bool stopped(bool stoppable) const { return stoppable && stop_ && stop_->is_cancelled(); }

    std::shared_ptr<Multi> multi_;
    std::shared_ptr<Transfer> transfer_;
    std::optional<base::CancellationToken> stop_;
    std::shared_ptr<void> stop_hook_;  // wakes the reader when the token fires
};

class CurlClient {
public:
    // `ex` times the readers' deadlines. `proxy`: nothing goes direct; a URL ("http://host:port")
    // goes through that proxy except for the hosts of `no_proxy`. Proxy variables of the
    // environment are not read here; the CA-file setting is read once, here.
    CurlClient(boost::asio::any_io_executor ex, std::optional<std::string> proxy,
               std::optional<std::string> no_proxy = std::nullopt);
    ~CurlClient();
    CurlClient(const CurlClient&) = delete;
    CurlClient& operator=(const CurlClient&) = delete;

    std::unique_ptr<CurlExchange> start(CurlRequest request, TransferOptions options = {});
    // Wakes the thread that runs the transfers of every client, ahead of a start that follows
    // soon: a transfer handed to it while it is still awake starts without waiting for its wake.
    static void wake_driver();
    const std::optional<std::string>& proxy() const { return proxy_; }

private:
    boost::asio::any_io_executor ex_;  // the readers': kept here, never on the driver
    std::shared_ptr<CurlExchange::Multi> multi_;
    std::optional<std::string> proxy_;
    std::optional<std::string> no_proxy_;
    std::optional<std::string> ca_file_;
};

}  // namespace corvo::http
