/*
 * Sends one request through a curl client and builds its answer, or collects a stream response's
 * body into one string. In request_within the head comes first, its status decides whether the
 * body is read, and each wait goes through awaited, which yields an empty optional when the limit
 * passes. Both body loops check a chunk against the limit and the shared budget before appending
 * it, and stop at an empty chunk.
 */
#include "infrastructure/http/request_within.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/transport.hpp"

#include "corvo/base/deadline.hpp"

#include <fmt/format.h>

namespace corvo::http {

namespace asio = boost::asio;

namespace {

RequestFailure timed_out() {
    return RequestFailure{RequestFailure::Kind::timed_out, {}, "no answer within the time limit"};
}

RequestFailure transfer_failed(CurlFailure failure) {
    // The text is copied before the failure is moved: the braces below are evaluated left to
    // right, so failure.text would already be moved from there.
    std::string text = failure.text;
    return RequestFailure{RequestFailure::Kind::transfer, std::move(failure), std::move(text)};
}

// The operation awaited within the limit, if any; nothing when the limit passed first. Every
// awaited value is named first: g++ 12 destroys temporaries inside a co_await expression twice.
template <class T>
asio::awaitable<std::optional<T>> awaited(asio::awaitable<T> operation, std::optional<std::chrono::milliseconds> limit) {
    std::optional<T> out;
    if (!limit) {
        auto value = co_await std::move(operation);
        out.emplace(std::move(value));
        co_return out;
    }
    std::optional<base::CancellationToken> token;
    auto waiting = base::within(*limit, std::move(operation), std::move(token));
    auto waited = co_await std::move(waiting);
    if (waited) out.emplace(std::move(*waited));
    co_return out;
}

RequestFailure too_large(std::size_t limit) {
    std::string text = body_limit_text(limit);
    return RequestFailure{RequestFailure::Kind::too_large, CurlFailure{CurlFailure::Kind::other, body_too_large_code, text},
                          text};
}

}  // namespace

std::string debug_text(const CurlFailure& failure) {
    return fmt::format("CurlFailure {{ code: {}, text: \"{}\" }}", failure.code, failure.text);
}

asio::awaitable<std::expected<Answer, RequestFailure>> request_within(CurlClient& client, CurlRequest request,
                                                                     RequestBounds bounds) {
    auto exchange = client.start(std::move(request), bounds.transfer);
    auto head_op = exchange->head();
    auto head = co_await awaited(std::move(head_op), bounds.timeout);
    // Two layers: an empty outer optional means the limit passed, an error in the inner expected
    // means the transfer itself broke.
    if (!head) co_return std::unexpected(timed_out());
    if (!*head) co_return std::unexpected(transfer_failed(std::move(head->error())));
    Answer answer{(*head)->status, std::move((*head)->headers), {}};
    const bool success = answer.status >= 200 && answer.status < 300;
    // A status outside 2xx is still an answer, not a failure: with when_success, a 404 returns
    // here with its headers and an empty body.
    if (bounds.body == BodyRead::none || (bounds.body == BodyRead::when_success && !success)) co_return answer;
    const std::size_t limit = bounds.body_limit.value_or(BodyLimits::from_settings().reply_body);
    BodyBudget::Share share(decoded_body_budget());
    for (;;) {
        auto read_op = exchange->read();
        auto bytes = co_await awaited(std::move(read_op), bounds.timeout);
        if (!bytes) {
            if (bounds.partial_body_ok) break;
            co_return std::unexpected(timed_out());
        }
        if (!*bytes) {
            if (bounds.partial_body_ok) break;
            co_return std::unexpected(transfer_failed(std::move(bytes->error())));
        }
        if ((*bytes)->empty()) break;
        // The kept body never exceeds the limit, so the subtraction cannot wrap. With limit 10 and
        // 8 bytes kept, a chunk of 3 is refused because 3 > 2. The share is given the new total,
        // not the increment, and partial_body_ok does not excuse this failure.
        if ((*bytes)->size() > limit - answer.body.size() || !share.hold(answer.body.size() + (*bytes)->size()))
            co_return std::unexpected(too_large(limit));
        answer.body += **bytes;
    }
    co_return answer;
}

asio::awaitable<std::expected<std::string, std::string>> read_whole_body(ResponseBody& body, std::size_t limit) {
    std::string text;
    BodyBudget::Share share(decoded_body_budget());
    for (;;) {
        // No time limit is set here, and a read error drops the text gathered so far.
        auto chunk = co_await body.read();
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (chunk->empty()) co_return text;
        if (chunk->size() > limit - text.size() || !share.hold(text.size() + chunk->size()))
            co_return std::unexpected(body_limit_text(limit));
        text += *chunk;
    }
}

}  // namespace corvo::http
