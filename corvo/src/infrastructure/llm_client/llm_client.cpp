/*
 * Carries a chat call to a model provider over HTTP and hands the reply back as chunks. chat sends
 * "aws" to Bedrock and the rest to http_chat, which has the provider's entry build body, URL and
 * headers; open_call then sends the request and waits for the head, and event_stream wraps the
 * open exchange in a ProviderEventStream. chat_prepared starts from a finished request, and
 * send_prepared collects the whole body instead of streaming. One CallClock, started just before
 * sending, goes with the call, so its deadline spans head and body while the idle limit starts
 * anew with each wait.
 */
#include "infrastructure/llm_client/llm_client.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/llm_client/bedrock.hpp"
#include "infrastructure/llm_client/provider.hpp"
#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"
#include "infrastructure/llm_client/transfer.hpp"

#include "infrastructure/http/sse.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace corvo::llm_client {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// A setting that yields no number, or 0, leaves the member's default in place; a limit of 0 would
// otherwise end each wait at once.
ProviderCallTimeouts ProviderCallTimeouts::from_settings() {
    ProviderCallTimeouts t;
    if (auto ms = base::read_env(base::env::model_client_connect_timeout_ms).as_u32(); ms && *ms > 0)
        t.connect = std::chrono::milliseconds(*ms);
    if (auto ms = base::read_env(base::env::model_client_idle_timeout_ms).as_u32(); ms && *ms > 0)
        t.between_reads = std::chrono::milliseconds(*ms);
    if (auto ms = base::read_env(base::env::model_client_total_timeout_ms).as_u32(); ms && *ms > 0)
        t.total = std::chrono::milliseconds(*ms);
    return t;
}

// The base stream ignores the token; a stream that can be stopped has to override this.
void ChunkStream::stop_on(base::CancellationToken) {}

// The base version does not keep the time it is given: it waits for next() however long that takes
// and never says it timed out. ProviderEventStream overrides it with a real limit.
asio::awaitable<TimedChunk> ChunkStream::next_before(base::SteadyTime) {
    auto reading = next();
    auto item = co_await std::move(reading);
    co_return TimedChunk{false, std::move(item)};
}

namespace detail {

namespace {

// Each wait ends at the read's idle limit or the call's deadline, whichever comes first, or at
// once when the call's token fires: the exchange itself times its reader and is woken by the
// token, so a read that ends in time costs no timer and no race.
template <class T>
Waited<T> waited_of(base::Waited<std::expected<T, http::CurlFailure>> outcome, bool past_deadline) {
    using W = Waited<T>;
    // Two layers are folded here: the outer one says whether the wait ended in time, the inner one
    // whether the transport failed. A transport failure is still done, with the failure inside
    // value, so callers test outcome first and *value second.
    W out;
    if (outcome) out.value = std::move(*outcome);
    else out.outcome = outcome.error() == base::WaitEnd::timed_out ? W::Outcome::timed_out : W::Outcome::cancelled;
    // The flag passed in only says which limit was nearer before the wait began; it means
    // something only if the wait did time out.
    out.past_deadline = out.outcome == W::Outcome::timed_out && past_deadline;
    return out;
}

// Runs before each wait but registers the token only once. An exchange that already stops on a
// token, such as the child set by ProviderEventStream::stop_on, keeps that one.
void watch_token(http::CurlExchange& exchange, const std::optional<base::CancellationToken>& token) {
    if (token && !exchange.stops_on_token()) exchange.stop_on(*token);
}

// Gives the nearer of the two ends and tells which it was. With an idle limit of 30 s and a
// deadline 10 s away the wait gets 10 s and past_deadline is true; on a tie the deadline is named.
// The idle end is counted from now, so this must be called afresh for each wait.
base::SteadyTime limit_of(CallClock clock, bool& past_deadline) {
    const auto idle_end = std::chrono::steady_clock::now() + clock.idle;
    past_deadline = clock.deadline <= idle_end;
    return std::min(idle_end, clock.deadline);
}

}  // namespace

// The deadline is fixed here once and copied along with the clock; total is kept beside it for the
// text of past_deadline_text.
CallClock CallClock::start(const ProviderCallTimeouts& timeouts) {
    return CallClock{timeouts.between_reads, timeouts.total, std::chrono::steady_clock::now() + timeouts.total};
}

// The exchange is held by reference, so it must live until the wait is over.
asio::awaitable<Waited<http::ResponseHead>> head_within(http::CurlExchange& exchange, CallClock clock,
                                                        std::optional<base::CancellationToken> token) {
    watch_token(exchange, token);
    bool past_deadline = false;
    const auto limit = limit_of(clock, past_deadline);
    auto outcome = co_await exchange.head_before(limit);
    co_return waited_of(std::move(outcome), past_deadline);
}

asio::awaitable<Waited<std::string>> read_within(http::CurlExchange& exchange, CallClock clock,
                                                 std::optional<base::CancellationToken> token,
                                                 std::optional<base::SteadyTime> limit) {
    watch_token(exchange, token);
    bool past_deadline = false;
    const auto call_limit = limit_of(clock, past_deadline);
    // The reader's own limit wins only when it is strictly earlier; on a tie the call's limit is
    // the one reported.
    const bool own_first = limit && *limit < call_limit;
    auto outcome = co_await exchange.read_before(own_first ? *limit : call_limit);
    // The two flags exclude each other. With a reader's limit 2 s away and the call's 30 s away, a
    // time-out sets past_limit and leaves past_deadline false, so the stream can tell a reader
    // that stopped waiting from a provider that fell silent.
    auto waited = waited_of(std::move(outcome), past_deadline && !own_first);
    waited.past_limit = own_first && waited.outcome == Waited<std::string>::Outcome::timed_out;
    co_return waited;
}

std::string past_deadline_text(CallClock clock) {
    return fmt::format("the call took longer than {} ms", clock.total.count());
}

// A failed decryption gives an empty text rather than an error, so callers cannot tell it from an
// empty key.
std::string decrypt_or_empty(const LLMClient& client, const std::string& token) {
    auto plain = client.decrypt ? client.decrypt(token) : decrypt_string(token);
    return plain ? std::move(*plain) : std::string();
}

std::shared_ptr<http::CurlClient> http_client_of(const LLMClient& client) {
    return client.http ? client.http : http::plain_http_client().proxied;
}

// An empty callback is allowed; send_prepared relies on that.
void report(const MetricsCallback& callback, const telemetry::LLMClientMetricsParams& record) {
    if (callback) callback(record);
}

}  // namespace detail

namespace {

using detail::report;

// An event without a name is shown as "message", the default of server-sent events; handle gives
// the parser the same default.
std::string event_debug(const http::SseEvent& e) {
    return "Event { event: " + json::debug_quoted(e.event.empty() ? std::string_view("message") : e.event) +
           ", data: " + json::debug_quoted(e.data) + ", id: " + json::debug_quoted(e.id) + ", retry: " +
           (e.retry ? "Some(" + std::to_string(e.retry->count()) + "ms)" : std::string("None")) + " }";
}

// The provider's server-sent events as chunks: the first event reports success once, each event
// goes to the entry's parse-event operation, and with pass-back on the reply's reasoning is handed
// back as one extra chunk before the first chunk that carries a stop reason.
class ProviderEventStream final : public ChunkStream {
public:
    ProviderEventStream(std::unique_ptr<http::CurlExchange> exchange, telemetry::LLMClientMetricsParams metrics,
                        MetricsCallback callback, const ProviderEntry& entry, bool pass_back, std::string provider,
                        std::string model, detail::CallClock clock, std::size_t max_event_bytes,
                        std::optional<base::CancellationToken> token)
        : exchange_(std::move(exchange)), parser_(max_event_bytes, http::decoded_body_budget()), metrics_(std::move(metrics)),
          callback_(std::move(callback)), entry_(entry), pass_back_(pass_back), provider_(std::move(provider)),
          model_(std::move(model)), clock_(clock), token_(std::move(token)) {}

    // Shares next_until with next_before; without a limit only the call's clock and token can end
    // the wait.
    asio::awaitable<std::optional<ChunkItem>> next() override {
        auto reading = next_until(std::nullopt);
        TimedChunk read = co_await std::move(reading);
        co_return std::move(read.item);
    }

    bool times_reads() const override { return true; }

    void stop_on(base::CancellationToken token) override {
        // The exchange stops on one token: a child of the call's, which the reader's fires too.
        if (!own_token_) {
            // Only the first call makes the token and gives it to the exchange; later calls just
            // add a hook that fires the same token. The exchange may already be gone when the
            // stream has ended.
            own_token_ = token_ ? token_->child() : base::CancellationToken();
            token_ = own_token_;
            if (exchange_) exchange_->stop_on(*own_token_);
        }
        // The hook holds a token, not this stream, so firing it touches no member here. What
        // on_cancel returns is kept in stop_hooks_ for the stream's life.
        stop_hooks_.push_back(token.on_cancel([own = *own_token_] { own.cancel(); }));
    }

    asio::awaitable<TimedChunk> next_before(base::SteadyTime deadline) override { return next_until(deadline); }

private:
    // A read past `limit` ends the stream as a cancelled one does, and says it timed out; a limit
    // already passed ends the read before it takes anything, pending items included.
    asio::awaitable<TimedChunk> next_until(std::optional<base::SteadyTime> limit) {
        if (limit && *limit <= std::chrono::steady_clock::now()) {
            exchange_.reset();
            co_return TimedChunk{true, std::nullopt};
        }
        // Each pass takes from the first source that has something: queued failures, chunks of the
        // last event, events the parser can already give, then the network. Failures are queued
        // only after the chunks have run out, so looking at them first overtakes nothing. Cases
        // that queue something use continue, so the item goes out at the top of the loop.
        for (;;) {
            if (!pending_.empty()) {
                TimedChunk read{false, std::move(pending_.front())};
                pending_.pop_front();
                co_return read;
            }
            if (next_chunk_ < chunks_.size()) {
                TimedChunk read{false, std::move(chunks_[next_chunk_++])};
                co_return read;
            }
            if (parser_.next(event_)) {
                handle(event_);
                continue;
            }
            // Without an exchange the stream is over, and each further read gives the same empty
            // result. A failure that drops the exchange is therefore the last item a reader sees.
            if (!exchange_) co_return TimedChunk{};
            // Tested after the parser has no more events and before the next read, so an endless
            // line stops here instead of growing in memory.
            if (parser_.exceeded()) {
                exchange_.reset();
                fail(fmt::format("Transport error: an event stream line or event exceeds the limit of {} bytes",
                                 parser_.max_bytes()));
                continue;
            }
            auto got = co_await detail::read_within(*exchange_, clock_, token_, limit);
            using O = detail::Waited<std::string>::Outcome;
            // The reader's own limit is not a provider failure: no failure item is queued and
            // nothing is reported to the callback.
            if (got.past_limit) {
                exchange_.reset();
                co_return TimedChunk{true, std::nullopt};
            }
            // Cancelling ends the stream quietly, with neither a failure item nor a metrics
            // report.
            if (got.outcome == O::cancelled) {
                exchange_.reset();
                co_return TimedChunk{};
            }
            // Here the call's own clock ran out, so unlike the reader's limit it becomes a failure
            // item; the text names the total or the idle limit, whichever ended the wait.
            if (got.outcome == O::timed_out) {
                exchange_.reset();
                fail("Transport error: " + (got.past_deadline ? detail::past_deadline_text(clock_)
                                                              : fmt::format("no data within {} ms", clock_.idle.count())));
                continue;
            }
            if (!*got.value) {
                exchange_.reset();
                fail("Transport error: " + got.value->error().text);
                continue;
            }
            // An empty read is the end of the body. The exchange is dropped first, so the next
            // pass hands out the failure queued here or, without one, the plain end.
            if ((*got.value)->empty()) {
                exchange_.reset();
                // A body that ends inside an event was cut off, not finished.
                if (parser_.has_partial()) fail("Transport error: the event stream ended inside an event");
                continue;
            }
            parser_.feed(**got.value);
        }
    }

    // Works on a copy of metrics_, which keeps the shared record free of this status. A call may
    // report Success at its first event and Failed later. The text is moved into the queued item
    // last, after the record has copied it.
    void fail(std::string text) {
        auto record = metrics_;
        record.status = telemetry::DrelmEventStatus::Failed;
        record.error_msg = text;
        record.err_code = 992;
        report(callback_, record);
        pending_.push_back(std::unexpected(LLMClientError::custom_model_failure(std::move(text))));
    }

    // Turns one event into chunks_. next_until calls it only when the earlier chunks are used up,
    // since the list is replaced whole.
    void handle(const http::SseEvent& event) {
        if (!first_event_reported_) {
            first_event_reported_ = true;
            auto record = metrics_;
            record.status = telemetry::DrelmEventStatus::Success;
            report(callback_, record);
        }
        CORVO_LOG_DEBUG("EventData: {}", event_debug(event));
        if (!json::is_valid_utf8(event.data) || !json::is_valid_utf8(event.event)) {
            // The bad event is dropped before the entry's parser sees it. The exchange stays open,
            // so later events are still read after this failure.
            fail("UTF8 error: invalid utf-8 sequence in the event stream");
            return;
        }
        Chunks chunks = entry_.parse_event(event.event.empty() ? std::string_view("message") : event.event, event.data);
        if (pass_back_) {
            std::lock_guard lock(reasoning_m_);
            // Gathered before the search for a stop reason, so reasoning that arrives in the same
            // event as the stop, or in the stop chunk itself, is handed back too.
            for (const auto& c : chunks)
                if (c.reasoning_content && !c.reasoning_content->empty()) reasoning_ += *c.reasoning_content;
            auto stop = std::find_if(chunks.begin(), chunks.end(), [](const auto& c) { return !c.stop_reason.empty(); });
            if (stop != chunks.end()) {
                // Taking the text empties reasoning_, so a second stop reason in the same stream
                // does not hand the same reasoning back again.
                std::string taken = std::exchange(reasoning_, std::string());
                if (!taken.empty()) {
                    LLMClientResponse extra = chunk("message", model_);
                    extra.extra_info = LLMClientMessageExtraInfo{model_key(provider_, model_), 1, std::move(taken)};
                    // If earlier events brought "ab" and this one brings "c" and then the stop,
                    // the list becomes the "c" chunk, the extra chunk with "abc", and the stop.
                    // The insert makes the iterator invalid, so nothing may use stop afterwards.
                    chunks.insert(stop, std::move(extra));
                }
            }
        }
        // Read only once every earlier item is taken.
        chunks_ = std::move(chunks);
        next_chunk_ = 0;
    }

    std::unique_ptr<http::CurlExchange> exchange_;
    http::SseParser parser_;
    http::SseEvent event_;  // the last event read, its buffers reused by the next
    std::deque<ChunkItem> pending_;  // failures
    Chunks chunks_;                  // the chunks of the last event, handed out from next_chunk_
    std::size_t next_chunk_ = 0;
    telemetry::LLMClientMetricsParams metrics_;
    MetricsCallback callback_;
    // Held by reference: the provider entry must outlive the stream.
    const ProviderEntry& entry_;
    bool pass_back_;
    std::string provider_;
    std::string model_;
    detail::CallClock clock_;
    std::optional<base::CancellationToken> token_;
    std::optional<base::CancellationToken> own_token_;  // once a reader stops the stream on its token
    // Declared after exchange_ and the tokens, so the hooks are destroyed before them.
    std::vector<std::shared_ptr<void>> stop_hooks_;
    bool first_event_reported_ = false;
    std::mutex reasoning_m_;
    std::string reasoning_;
};

// An error body as text (its first bytes when it is long; the rest is not read); nothing when it
// cannot be read.
asio::awaitable<std::optional<std::string>> read_error_body(http::CurlExchange& exchange,
                                                            detail::CallClock clock,
                                                            std::optional<base::CancellationToken> token) {
    // A time-out, a cancelled token, a transport failure and a body that is not UTF-8 all come
    // back as nothing; the caller still has the status to report.
    http::ErrorBodyText body(http::BodyLimits::from_settings().error_body);
    // Once the kept part is full the rest would only be dropped: an endless body ends here.
    while (!body.cut()) {
        auto got = co_await detail::read_within(exchange, clock, token);
        if (got.outcome != detail::Waited<std::string>::Outcome::done || !*got.value) co_return std::nullopt;
        if ((*got.value)->empty()) break;
        body.add(**got.value);
    }
    std::string out = body.text();
    if (!json::is_valid_utf8(out)) co_return std::nullopt;
    co_return out;
}

std::string response_headers_debug(const http::ResponseHead& head) {
    http::HeaderMap headers;
    for (const auto& [name, value] : head.headers) headers.insert(name, value);
    return masked_headers_text(headers);
}

// Replaces every occurrence of each key (of 4 bytes or more) by "***": an endpoint may quote the
// key back in its error text ("Incorrect API key provided: ..."), which goes on to the log, the
// reply and the stored turn.
std::string without_keys(std::string text, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        // An empty key must be skipped: it would match at each position and the loop would never
        // end.
        if (key.size() < 4) continue;
        // The search goes on behind the three stars just written. In "bad sk-abcd!" the key
        // "sk-abcd" is found at 4, the text becomes "bad ***!" and the next search starts at 7.
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
            text.replace(at, key.size(), "***");
    }
    return text;
}

// One provider call on its way: the exchange past its response head, the call's clock and the
// metrics record the reply's reader goes on filling.
struct OpenedCall {
    // Owns the open exchange, so a call can only be moved; whoever reads the body takes the
    // exchange out of it.
    std::unique_ptr<http::CurlExchange> exchange;
    detail::CallClock clock;
    int status = 0;
    telemetry::LLMClientMetricsParams metrics;
};

// Sends the request and waits for the response head. A header that cannot be sent, a failed
// connection, no head in time and a cancelled token are code 997 and reported to the callback;
// with `fail_on_status` so is a status outside 2xx (its error body read, the keys masked).
asio::awaitable<std::expected<OpenedCall, LLMClientError>> open_call(LLMClient client, PreparedRequest request,
                                                                      MetricsCallback callback,
                                                                      std::vector<std::string> keys,
                                                                      bool fail_on_status,
                                                                      std::optional<base::CancellationToken> token) {
    CORVO_LOG_INFO("[LLM Client][Chat] provider: {}, request url: {}", json::debug_quoted(request.provider),
                   json::debug_quoted(request.url));
    OpenedCall call;
    call.metrics.http_url = request.url;
    call.metrics.http_method = "post";
    // Records and reports the error before wrapping it, so each failed return of open_call goes
    // through here. Failures after the head also carry the HTTP status.
    auto fail = [&](LLMClientError error) {
        call.metrics.error_msg = error.display();
        call.metrics.err_code = error.status_code();
        report(callback, call.metrics);
        return std::unexpected(std::move(error));
    };

    http::HeaderMap& headers = request.headers;
    if (auto bad = unsendable_header(headers)) {
        std::string text = "the request header " + json::debug_quoted(*bad) + " cannot be sent: its name or value is invalid";
        CORVO_LOG_ERROR("[LLM Client][Chat] Network Error sending request: {}", text);
        co_return fail(LLMClientError::coded_error(std::move(text), 997));
    }
    // A content type set by the provider's entry or by a prepared request is kept.
    if (!headers.contains("content-type")) headers.insert("content-type", "application/json");
    CORVO_LOG_DEBUG("[LLM Client][Chat] request headers: {}", masked_headers_text(headers));

    // Copied because request.url is moved away in the next statement while the log lines below
    // still need it. headers refers into request and is moved from there as well, so it must not
    // be read after that.
    const std::string url = request.url;
    http::CurlRequest sent{"POST", std::move(request.url), std::move(headers), std::move(request.body)};
    // Started before the exchange, so connecting counts towards the total; the body's reader goes
    // on with the same clock and gets only the time that is left.
    call.clock = detail::CallClock::start(client.timeouts);
    call.exchange = detail::http_client_of(client)->start(std::move(sent), http::TransferOptions{client.timeouts.connect});
    auto head = co_await detail::head_within(*call.exchange, call.clock, token);
    using O = detail::Waited<http::ResponseHead>::Outcome;
    if (head.outcome != O::done || !*head.value) {
        // The order of the cases matters: a passed deadline is also a time-out, so it is asked
        // first, and the last case may read value only because the wait is then known to be done.
        std::string text = head.outcome == O::cancelled ? std::string("the request was cancelled")
                           : head.past_deadline        ? detail::past_deadline_text(call.clock)
                           : head.outcome == O::timed_out
                               ? fmt::format("no response within {} ms", client.timeouts.between_reads.count())
                               : head.value->error().text;
        CORVO_LOG_ERROR("[LLM Client][Chat] Network Error sending request: reqwest::Error {{ kind: Request, url: {}, "
                        "source: {} }}",
                        json::debug_quoted(url), json::debug_quoted(text));
        co_return fail(LLMClientError::coded_error(std::move(text), 997));
    }
    const http::ResponseHead& response = **head.value;
    call.status = response.status;
    call.metrics.http_status = fmt::format("{:03}", response.status);
    if (fail_on_status && (response.status < 200 || response.status > 299)) {
        auto text = co_await read_error_body(*call.exchange, call.clock, token);
        // Masked before the text reaches the log, the metrics record and the returned error, all
        // of which are made from it below.
        if (text) text = without_keys(std::move(*text), keys);
        CORVO_LOG_ERROR("[LLM Client][Chat] Error sending request: url: {}, status: {}, text: {}",
                        json::debug_quoted(url), response.status,
                        json::debug_quoted(text ? *text : std::string("unknow error")));
        co_return fail(LLMClientError::failure(error_reply_text(response.status, text)));
    }
    CORVO_LOG_INFO("[LLMClient][Chat] response: url: {}, status: {}, headers: {}", json::debug_quoted(url),
                   response.status, response_headers_debug(response));
    co_return call;
}

// The opened call's body as the provider's server-sent events.
std::unique_ptr<ChunkStream> event_stream(OpenedCall call, MetricsCallback callback, const ProviderEntry& entry,
                                          bool pass_back, std::string provider, std::string model,
                                          std::optional<base::CancellationToken> token) {
    // The clock goes along unchanged, so the deadline set before sending also holds for the
    // stream. The parser's limit is the event_line setting.
    return std::make_unique<ProviderEventStream>(std::move(call.exchange), std::move(call.metrics), std::move(callback),
                                                 entry, pass_back, std::move(provider), std::move(model), call.clock,
                                                 http::BodyLimits::from_settings().event_line, std::move(token));
}

asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LLMClientError>> http_chat(
    LLMClient client, LLMClientRequest request, MetricsCallback callback,
    std::optional<base::CancellationToken> token) {
    const ProviderEntry& entry = get_provider(request.provider);
    // Refers into request, which must therefore not be moved from before the end of this
    // coroutine.
    const std::string& model = request.model.model;
    // With nothing said in the request, multimodal counts as on and the use of max completion
    // tokens as off.
    LLMClientRequestRaw body = entry.build_body(request, request.multimodal.value_or(true),
                                                request.use_max_completion_tokens.value_or(false));
    const std::string url = entry.chat_url(client.base_url, entry.chat_path.value_or(""), model, client.region);
    // Written before body is moved into the header context, so the text sent and the body seen by
    // the header builder come from the same value.
    std::string text = write_request_body(body);
    HeaderContext context;
    context.body = std::move(body);
    context.url = url;
    context.method = "POST";
    context.api_key = detail::decrypt_or_empty(client, client.ak);
    if (client.sk) context.secret_key = detail::decrypt_or_empty(client, *client.sk);
    context.region = client.region;
    context.session_token = client.session_token;
    context.auth_type = client.auth_type;
    // Taken before context is moved into the header builder. A missing secret key becomes an empty
    // entry, which without_keys skips.
    std::vector<std::string> keys{context.api_key, context.secret_key.value_or("")};
    PreparedRequest prepared{request.provider, url, entry.request_headers(std::move(context)), std::move(text)};
    // client is moved away here, so everything needed from it has to be read above. callback and
    // token are passed as copies because the stream takes them too.
    auto opened = co_await open_call(std::move(client), std::move(prepared), callback, std::move(keys), true, token);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const bool pass_back = pass_back_reasoning(request.model.extra_config);
    co_return event_stream(std::move(*opened), std::move(callback), entry, pass_back, request.provider, model,
                           std::move(token));
}

// Compares without regard to case by lowering the text only, so word must be given in lower case.
// at must not exceed the text's size, or the subtraction wraps. The cast to unsigned char is
// needed because tolower is undefined for negative values.
bool starts_with_word(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    return true;
}

// Tries only the positions of '<', so word has to begin with that character.
std::size_t find_word(std::string_view text, std::string_view word, std::size_t from = 0) {
    for (std::size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1))
        if (starts_with_word(text, at, word)) return at;
    return std::string_view::npos;
}

// An HTML page's title with its runs of white space as one space; nothing when the text is no page.
std::optional<std::string> html_title(std::string_view body) {
    const std::string_view text = util::trimmed_ascii_space(body);
    if (!starts_with_word(text, 0, "<!doctype html") && !starts_with_word(text, 0, "<html")) return std::nullopt;
    std::string title;
    const std::size_t open = find_word(text, "<title");
    // The search for '>' skips attributes of the title tag; an unclosed tag leaves begin at npos,
    // like a page without a title.
    const std::size_t begin = open == std::string_view::npos ? open : text.find('>', open);
    if (begin != std::string_view::npos) {
        const std::size_t end = find_word(text, "</title", begin);
        // With '>' at 12 and the closing tag at 25 the title is 25 - 12 - 1 = 12 characters long.
        // Without a closing tag the count is npos and the rest of the page is taken.
        for (char c : util::trimmed_ascii_space(text.substr(begin + 1, end == std::string_view::npos ? end : end - begin - 1))) {
            if (!util::is_ascii_space(c)) title += c;
            else if (!title.empty() && title.back() != ' ') title += ' ';
        }
    }
    // A page without a title gives an empty text, not nothing, so error_reply_text leaves the
    // message out instead of quoting the whole page.
    return title;
}

}  // namespace

// The most telling part of the body is used: the message of a JSON error member, then a page's
// title, then the trimmed body itself. A 502 page titled "Bad Gateway" gives "HTTP status 502: Bad
// Gateway", one without a title just "HTTP status 502".
std::string error_reply_text(int status, const std::optional<std::string>& body) {
    std::string text = fmt::format("HTTP status {}", status);
    std::string message;
    if (!body) message = "unknow error";
    else if (auto error = openai::error_member_message(*body)) message = std::move(*error);
    else if (auto title = html_title(*body)) message = std::move(*title);
    else message = std::string(util::trimmed_ascii_space(*body));
    if (!message.empty()) text += ": " + message;
    return text;
}

asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LLMClientError>> chat(
    LLMClient client, LLMClientRequest request, MetricsCallback metrics,
    std::optional<base::CancellationToken> token) {
    // Bedrock answers with a binary event stream, which the server-sent event parser cannot read,
    // so it has its own road.
    if (request.provider == "aws") {
        auto streamed = co_await bedrock_chat(client, std::move(request), std::move(metrics), std::move(token));
        co_return streamed;
    }
    auto streamed = co_await http_chat(client, std::move(request), std::move(metrics), std::move(token));
    co_return streamed;
}

asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LLMClientError>> chat_prepared(
    LLMClient client, PreparedRequest request, MetricsCallback metrics, std::optional<base::CancellationToken> token) {
    const ProviderEntry& entry = get_provider(request.provider);
    // The request's headers are already made; the key is decrypted here only so that it can be
    // masked in an error text. This and the copy of the provider name must come before client and
    // request are moved away.
    std::vector<std::string> keys{detail::decrypt_or_empty(client, client.ak)};
    std::string provider = request.provider;
    auto opened = co_await open_call(std::move(client), std::move(request), metrics, std::move(keys), true, token);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Without reasoning pass-back the stream needs no model name.
    co_return event_stream(std::move(*opened), std::move(metrics), entry, false, std::move(provider), std::string(),
                           std::move(token));
}

asio::awaitable<std::expected<WholeReply, LLMClientError>> send_prepared(
    LLMClient client, PreparedRequest request, std::optional<base::CancellationToken> token) {
    const std::vector<std::string> keys{detail::decrypt_or_empty(client, client.ak)};
    // The false lets a status outside 2xx come back as an ordinary reply, for the caller to judge.
    // The callback is empty, so no metrics are reported, and keys is passed as a copy because it
    // is needed again at the end.
    auto opened = co_await open_call(std::move(client), std::move(request), MetricsCallback(), keys, false, token);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    WholeReply reply;
    reply.status = opened->status;
    const std::size_t limit = http::BodyLimits::from_settings().json_body;
    for (;;) {
        auto got = co_await detail::read_within(*opened->exchange, opened->clock, token);
        using O = detail::Waited<std::string>::Outcome;
        if (got.outcome == O::cancelled) co_return std::unexpected(LLMClientError::coded_error("the request was cancelled", 997));
        if (got.outcome == O::timed_out)
            co_return std::unexpected(LLMClientError::coded_error(
                got.past_deadline ? detail::past_deadline_text(opened->clock)
                                  : fmt::format("no data within {} ms", opened->clock.idle.count()),
                997));
        if (!*got.value) co_return std::unexpected(LLMClientError::coded_error(got.value->error().text, 997));
        if ((*got.value)->empty()) break;
        // Tested before the append, so the body never grows past the limit. It holds for error
        // replies too, which fail here rather than being cut.
        if (reply.body.size() + (*got.value)->size() > limit)
            co_return std::unexpected(LLMClientError::coded_error(http::body_limit_text(limit), 997));
        reply.body += **got.value;
    }
    // Done on the complete body, since a key could be split between two reads. A 2xx body is
    // returned as it came.
    if (reply.status < 200 || reply.status > 299) reply.body = without_keys(std::move(reply.body), keys);
    co_return reply;
}

}  // namespace corvo::llm_client
