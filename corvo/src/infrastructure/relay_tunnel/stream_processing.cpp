#include "infrastructure/relay_tunnel/stream_processing.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/duration_text.hpp"
#include "corvo/base/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace corvo::relay {

namespace asio = boost::asio;
namespace bj = boost::json;

std::uint64_t current_timestamp_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {

template <class Params>
JsonRpcMessage notification(const char* method, const Params& params) {
    JsonRpcMessage m;
    m.method = method;
    m.params = json::encode(params);
    return m;
}

bj::object origin_detail(std::string_view origin) {
    bj::object o;
    o["origin"] = origin;
    o["retryable"] = false;
    return o;
}

Meta keyed(const std::optional<Meta>& meta, std::string key) {
    Meta out = meta.value_or(Meta{});
    out["idempotency_key"] = std::move(key);
    return out;
}

// How the loop ended: the stream's own end, or a failure reported after the loop.
enum class Outcome { ended, tunnel_closed, proxy_failure };

}  // namespace

asio::awaitable<void> process_stream(std::string stream_id, std::unique_ptr<ItemSource> source,
                                     base::CancellationToken token, std::shared_ptr<StreamSink> sink,
                                     std::optional<Meta> meta) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [start] { return base::duration_text(std::chrono::steady_clock::now() - start); };
    std::uint64_t counter = 0;
    Outcome outcome = Outcome::ended;
    std::string failure_text;
    while (true) {
        base::Waited<std::optional<std::expected<StreamItem, TunnelError>>> waited;
        if (source->has_ready() && !token.is_cancelled()) {
            auto taking = source->next();
            waited = co_await std::move(taking);
        } else {
            auto waiting = base::unless_cancelled(source->next(), token);
            waited = co_await std::move(waiting);
        }
        if (!waited) {
            CORVO_LOG_INFO("Stream {} cancelled by server after {}", stream_id, elapsed());
            const double seconds =
                std::max(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.001);
            SseErrorParams p{stream_id, code_cancelled,
                             fmt::format("Stream cancelled by server after processing {} messages in {} (avg_rate: {:.2f} msg/sec)",
                                         counter, elapsed(), static_cast<double>(counter) / seconds),
                             SseErrorData{bj::value(origin_detail("server_cancellation"))},
                             keyed(meta, "cancel_" + stream_id + "_" + std::to_string(current_timestamp_ms()))};
            if (!co_await sink->send(notification("sse.error", p)))
                CORVO_LOG_ERROR("Failed to send cancellation error command for stream {}: channel closed", stream_id);
            break;
        }
        if (!*waited) {
            CORVO_LOG_INFO("Stream {} ended naturally after {}", stream_id, elapsed());
            SseEndParams p{stream_id, counter, std::string("stream_ended"), std::nullopt, meta};
            if (!co_await sink->send(notification("sse.end", p)))
                CORVO_LOG_ERROR("Failed to send end command for naturally ended stream {}: channel closed", stream_id);
            break;
        }
        auto& result = **waited;
        if (!result) {
            const std::string text = result.error().text();
            CORVO_LOG_ERROR("Stream {} processing error after {}: {}", stream_id, elapsed(), text);
            SseErrorParams p{stream_id, code_critical,
                             fmt::format("Stream processing error after {} messages in {}: {}", counter, elapsed(), text),
                             SseErrorData{bj::value(origin_detail("stream_processing"))},
                             keyed(meta, "stream_error_" + stream_id + "_" + std::to_string(current_timestamp_ms()))};
            (void)co_await sink->send(notification("sse.error", p));
            outcome = Outcome::proxy_failure;
            failure_text = text;
            break;
        }
        if (auto* delta = std::get_if<StreamDelta>(&*result)) {
            counter = delta->seq;
            // The payload goes into the notification as it is, not copied.
            SseDeltaParams p{stream_id, delta->seq, std::move(delta->event), nullptr, meta};
            JsonRpcMessage message = notification("sse.delta", p);
            message.params.as_object()["payload"] = std::move(delta->payload);
            auto sending = sink->send(std::move(message));
            const bool sent = co_await std::move(sending);
            if (!sent) {
                CORVO_LOG_ERROR("Failed to send command for stream {} after {}", stream_id, elapsed());
                outcome = Outcome::tunnel_closed;
                failure_text = TunnelError::of(TunnelError::Kind::TunnelClosed).text();
                break;
            }
            continue;
        }
        if (auto* end = std::get_if<StreamEnd>(&*result)) {
            SseEndParams p{stream_id, end->last_seq, std::move(end->finish_reason), std::move(end->stats), meta};
            if (co_await sink->send(notification("sse.end", p)))
                CORVO_LOG_INFO("Stream {} ended normally after {}", stream_id, elapsed());
            break;
        }
        auto& error = std::get<StreamFailure>(*result);
        std::string origin = "unknown";
        if (error.details)
            if (const auto* o = error.details->if_object())
                if (const auto* v = o->if_contains("origin"); v && v->is_string()) origin = std::string(v->get_string());
        CORVO_LOG_ERROR("Stream {} error after {}: {} (origin: {})", stream_id, elapsed(), error.message, origin);
        SseErrorParams p{stream_id, error.code, "Stream error: " + error.message + " (origin: " + origin + ")",
                         SseErrorData{std::move(error.details)}, meta};
        if (co_await sink->send(notification("sse.error", p)))
            CORVO_LOG_INFO("Stream {} ended with error after {}", stream_id, elapsed());
        break;
    }
    if (outcome != Outcome::ended) CORVO_LOG_ERROR("Stream processing error: {}", failure_text);
    CORVO_LOG_DEBUG("Stream processing completed for: {} (total duration: {})", stream_id, elapsed());
}

}  // namespace corvo::relay
