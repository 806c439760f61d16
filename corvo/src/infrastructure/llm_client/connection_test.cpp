/*
 * Checks a user's model settings by making one real request to the provider and judging the reply.
 * test_connection hands nimbra and tallix to nimbra_test and fetches the model list for the other
 * providers. Both roads build their headers with headers_for, refuse a header that cannot be sent,
 * and share send, which bounds the waits and the body size. A reply with an error status still
 * counts as sent, so the callers judge status and text themselves. Only the listing road fills a
 * metrics record, reported once before it returns.
 */
#include "infrastructure/llm_client/connection_test.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/llm_client/nimbra.hpp"
#include "infrastructure/llm_client/provider.hpp"
#include "infrastructure/llm_client/transfer.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <fmt/format.h>

#include <array>

namespace corvo::llm_client {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// The entry makes the headers from this context, so url and method must be those of the request
// that is really sent: a signature covers both. No body is put in.
http::HeaderMap headers_for(const ProviderEntry& entry, const ConnectionRecord& record, const std::string& url,
                            std::string method) {
    HeaderContext context;
    context.url = url;
    context.method = std::move(method);
    context.api_key = record.api_key;
    context.secret_key = record.secret_key;
    context.region = record.region;
    context.session_token = record.session_token;
    // A record without a number counts as auth type 0.
    context.auth_type = record.number.value_or(0);
    return entry.request_headers(std::move(context));
}

// A reply read to its end, whatever its status. An error status is no SendFailure, so callers have
// to look at status themselves.
struct Exchange {
    int status = 0;
    std::string body;
};

// Sends the request and reads the whole body: a failure before the head is the transport's; one
// while reading the body is a body failure. The call has the model client's time-outs; a reply
// body is bounded like a JSON reply, an error body keeps its first bytes.
struct SendFailure {
    bool reading_body = false;
    int status = 0;  // when reading the body failed
    std::string text;
};

asio::awaitable<std::expected<Exchange, SendFailure>> send(ConnectionRecord record, http::CurlRequest request) {
    using O = detail::Waited<std::string>::Outcome;
    auto client = record.client ? record.client : http::plain_http_client().proxied;
    // Started before the request, so that connecting and waiting for the head use up the total
    // time as well.
    const auto clock = detail::CallClock::start(record.timeouts);
    auto exchange = client->start(std::move(request), http::TransferOptions{record.timeouts.connect});
    auto head = co_await detail::head_within(*exchange, clock, std::nullopt);
    auto timed_out = [&](bool past_deadline) {
        return past_deadline ? detail::past_deadline_text(clock)
                             : fmt::format("no data within {} ms", record.timeouts.between_reads.count());
    };
    if (head.outcome != detail::Waited<http::ResponseHead>::Outcome::done) co_return std::unexpected(SendFailure{false, 0, timed_out(head.past_deadline)});
    // An outcome of done only says that the wait ended in time; the value may still hold a
    // transport failure and is tested second.
    if (!*head.value) co_return std::unexpected(SendFailure{false, 0, head.value->error().text});
    Exchange out;
    out.status = (*head.value)->status;
    const bool error_status = out.status < 200 || out.status > 299;
    const http::BodyLimits limits = http::BodyLimits::from_settings();
    http::ErrorBodyText error_body(limits.error_body);
    http::BodyBudget::Share share(http::decoded_body_budget(), limits.json_body);
    for (;;) {
        auto got = co_await detail::read_within(*exchange, clock, std::nullopt);
        if (got.outcome != O::done) co_return std::unexpected(SendFailure{true, out.status, timed_out(got.past_deadline)});
        auto& chunk = *got.value;
        if (!chunk) co_return std::unexpected(SendFailure{true, out.status, chunk.error().text});
        if (chunk->empty()) break;
        if (error_status) {
            error_body.add(*chunk);
            continue;
        }
        // Earlier passes kept out.body within the limit, so the subtraction cannot wrap: with a
        // limit of 100 and 90 held, a chunk of 10 passes and one of 11 fails. hold is given the
        // new total, not the chunk's size, and both tests come before the append.
        if (chunk->size() > limits.json_body - out.body.size() || !share.hold(out.body.size() + chunk->size()))
            co_return std::unexpected(SendFailure{true, out.status, http::body_limit_text(limits.json_body)});
        out.body += *chunk;
    }
    if (error_status) out.body = error_body.text();
    co_return out;
}

LlmClientError failure(LlmClientError::Kind kind, std::string text = {}) { return {kind, std::move(text), 0}; }

struct NimbraContextCreateRequest {
    std::string model;
    std::string mode = "common_prefix";
    std::vector<bj::value> messages;
};
CORVO_JSON_RECORD(NimbraContextCreateRequest, (), (model, mode, messages))

asio::awaitable<std::expected<std::string, LlmClientError>> nimbra_test(ConnectionRecord record,
                                                                       std::string model_name) {
    using K = LlmClientError::Kind;
    http::CurlRequest request;
    request.method = "POST";
    // Both clouds use the "openai" entry's headers, but a path of their own in place of the chat
    // path.
    request.url = default_chat_url(record.base_url, "/context/create", {}, std::nullopt);
    auto headers = headers_for(get_provider("openai"), record, request.url, "POST");
    if (unsendable_header(headers)) co_return std::unexpected(failure(K::request_failed));
    request.headers = std::move(headers);
    request.headers.insert("Content-Type", "application/json");
    request.body = json::to_json_text(NimbraContextCreateRequest{std::move(model_name), "common_prefix", {}});
    auto sent = co_await send(record, std::move(request));
    if (!sent) {
        CORVO_LOG_ERROR("[LLM Client][Connect][Nimbra] Network Error sending request: {}", sent.error().text);
        co_return std::unexpected(failure(K::request_failed));
    }
    auto decoded = json::from_text<NimbraContextCreateResponse>(sent->body);
    if (!decoded) co_return std::unexpected(failure(K::message, decoded.error().message));
    CORVO_LOG_INFO("[LLM Client][Connect][Nimbra] Response: {}", json::debug_form(decoded->error));
    // The HTTP status is not looked at; the error code in the body decides. A refused parameter
    // shows that the request got as far as the check of its content. Another code fails with the
    // service's message, or with the code itself when there is none.
    if (decoded->error.code == "InvalidParameter") co_return std::string("Nimbra Connection Test Passed");
    co_return std::unexpected(failure(K::message, decoded->error.message.value_or(decoded->error.code)));
}

}  // namespace

// metrics is held by reference across the waits, so the reporter must outlive the awaited call.
asio::awaitable<std::expected<std::string, LlmClientError>> test_connection(ConnectionRecord record,
                                                                           std::string provider,
                                                                           std::string model_name,
                                                                           MetricsReporter& metrics) {
    using K = LlmClientError::Kind;
    // This road ends here and reports nothing to metrics.
    if (provider == "nimbra" || provider == "tallix") {
        auto passed = co_await nimbra_test(record, std::move(model_name));
        co_return passed;
    }
    const ProviderEntry& entry = get_provider(provider);
    const std::string url = entry.models_url(record.base_url, entry.models_path, record.region);
    auto headers = headers_for(entry, record, url, "GET");
    telemetry::LLMClientMetricsParams metric;
    metric.http_url = url;
    metric.http_method = "get";
    // error_msg goes to the metrics record, text to the caller; where text is left out, the caller
    // learns only the kind. metric is captured by reference, so a failure after the head also
    // carries the HTTP status set further down.
    auto fail = [&](K kind, std::int32_t code, std::string error_msg, std::string text = {}) {
        metric.error_msg = std::move(error_msg);
        metric.err_code = code;
        metric.status = telemetry::DrelmEventStatus::Failed;
        metrics.report_request(metric);
        return failure(kind, std::move(text));
    };
    if (auto bad = unsendable_header(headers)) {
        std::string text = "the request header " + json::debug_quoted(*bad) + " cannot be sent: its name or value is invalid";
        CORVO_LOG_ERROR("[LLM Client][Connect] Network Error sending request: {}", text);
        co_return std::unexpected(fail(K::request_failed, 997, text));
    }
    CORVO_LOG_DEBUG("[LLM Client][Connect][Request] url: {}, headers: {}", url, masked_headers_text(headers));

    http::CurlRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = std::move(headers);
    auto sent = co_await send(record, std::move(request));
    // Only a failure before the head ends here. One while reading the body has a status, which is
    // judged first: a broken 500 reply is a 985 with "unknown error", a broken 200 reply a 997.
    if (!sent && !sent.error().reading_body) {
        CORVO_LOG_ERROR("[LLM Client][Connect] Network Error sending request: {}", sent.error().text);
        co_return std::unexpected(fail(K::request_failed, 997, sent.error().text));
    }
    const int status = sent ? sent->status : sent.error().status;
    metric.http_status = fmt::format("{:03}", status);
    if (status < 200 || status > 299) {
        std::string text = sent ? sent->body : std::string("unknown error");
        CORVO_LOG_ERROR("[LLM Client] Error sending connect request: url: {}, status: {}, text: {}", url, status, text);
        co_return std::unexpected(fail(K::message, 985, text, text));
    }
    if (!sent) {
        auto error = fail(K::request_failed, 997, sent.error().text);
        CORVO_LOG_ERROR("[LLM Client] Error parsing connect response: {}", sent.error().text);
        co_return std::unexpected(std::move(error));
    }
    CORVO_LOG_INFO("[LLM Client][Connect][Response] text: {}", sent->body);
    auto ids = entry.list_models(sent->body);
    // Without a colon find gives npos and substr keeps the whole name. "llama3:8b" is cut to
    // "llama3", so a list naming either "llama3:8b" or "llama3" passes, while one with just
    // "llama3:70b" does not.
    const std::string untagged = model_name.substr(0, model_name.find(':'));
    for (const auto& id : ids)
        if (id == model_name || id == untagged) {
            metrics.report_request(metric);
            co_return std::move(sent->body);
        }
    // The whole list goes into the metrics record, but the caller gets the kind without a text.
    co_return std::unexpected(fail(K::model_not_supported, 984, sent->body));
}

}  // namespace corvo::llm_client
