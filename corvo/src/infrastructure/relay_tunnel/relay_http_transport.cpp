#include "infrastructure/relay_tunnel/relay_http_transport.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/duration_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::relay {

namespace asio = boost::asio;

namespace {

bool success(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string http_failure(std::uint16_t status, std::string message, std::string body) {
    return TunnelError::http_response(status, std::move(message), std::move(body)).text();
}

}  // namespace

HttpTransport::HttpTransport(HttpFallbackConfig config, std::unique_ptr<HttpClient> client, Sleep sleep)
    : config_(std::move(config)), client_(std::move(client)), sleep_(std::move(sleep)) {}

asio::awaitable<std::expected<HttpTransport::Pending, std::string>> HttpTransport::get_pending() {
    HttpClientRequest request{config_.base_url + "/custom_model/tunnel/" + config_.tunnel_id + "/pending", "GET",
                              config_.headers, std::nullopt};
    auto executing = client_->execute(std::move(request));
    auto response = co_await std::move(executing);
    if (!response) co_return std::unexpected(std::move(response.error()));
    if (!success(response->status))
        co_return std::unexpected(http_failure(response->status,
                                               "GetPending failed with status " + std::to_string(response->status),
                                               base::utf8::sanitize(response->body)));
    Pending out;
    out.body = std::make_unique<std::string>(std::move(response->body));
    auto decoded = decode_get_pending(*out.body);
    if (!decoded)
        co_return std::unexpected(
            TunnelError::of(TunnelError::Kind::InvalidMessage, "Failed to parse GetPending response: " + decoded.error())
                .text());
    if (decoded->response.error && !decoded->response.error->empty())
        co_return std::unexpected(http_failure(response->status,
                                               "GetPending failed with error: " + *decoded->response.error,
                                               *decoded->response.error));
    out.requests = std::move(*decoded);
    co_return out;
}

asio::awaitable<std::expected<void, std::string>> HttpTransport::send(std::string text, bool delta, Charge charge) {
    queue_.push_back(Queued{std::move(text), std::move(charge)});
    if (delta && queue_.size() <= config_.flush_count_threshold) co_return std::expected<void, std::string>{};
    auto flushing = flush();
    co_return co_await std::move(flushing);
}

asio::awaitable<std::expected<void, std::string>> HttpTransport::flush() {
    using Result = std::expected<void, std::string>;
    if (queue_.empty()) co_return Result{};
    std::vector<std::string> texts;
    texts.reserve(queue_.size());
    for (auto& queued : queue_) texts.push_back(std::move(queued.text));
    queue_.clear();  // the batch leaves the queue whatever its outcome
    const std::string body = submit_message_body(texts);
    const std::string url = config_.base_url + "/custom_model/tunnel/" + config_.tunnel_id + "/messages";
    auto headers = config_.headers;
    bool typed = false;
    for (auto& [name, value] : headers)
        if (name == "Content-Type") {
            value = "application/json";
            typed = true;
        }
    if (!typed) headers.emplace_back("Content-Type", "application/json");
    for (std::uint32_t attempt = 1;; ++attempt) {
        auto executing = client_->execute(HttpClientRequest{url, "POST", headers, body});
        auto response = co_await std::move(executing);
        std::string error;
        if (!response) {
            error = std::move(response.error());
        } else if (!success(response->status)) {
            error = http_failure(response->status, "SubmitMessage failed with status " + std::to_string(response->status),
                                 base::utf8::sanitize(response->body));
        } else if (auto answer = decode_submit_message_response(response->body); !answer) {
            error = TunnelError::of(TunnelError::Kind::InvalidMessage, "Failed to parse SubmitMessage response: " + answer.error())
                        .text();
        } else if (answer->error && !answer->error->empty()) {
            error = http_failure(response->status, "SubmitMessage failed with error: " + *answer->error, *answer->error);
        } else {
            co_return Result{};
        }
        if (attempt >= config_.max_send_retries) {
            CORVO_LOG_ERROR("[CustomModelProxy] SubmitMessage failed after {} attempts: {}", config_.max_send_retries, error);
            co_return Result(std::unexpected(std::move(error)));
        }
        const auto delay = std::chrono::milliseconds(100) * (std::int64_t{1} << std::min<std::uint32_t>(attempt - 1, 40));
        CORVO_LOG_WARN("[CustomModelProxy] SubmitMessage failed (attempt {}/{}), retrying in {}: {}", attempt,
                       config_.max_send_retries, base::duration_text(delay), error);
        if (sleep_) {
            co_await sleep_(delay);
        } else {
            asio::steady_timer timer(co_await asio::this_coro::executor, delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
}

}  // namespace corvo::relay
