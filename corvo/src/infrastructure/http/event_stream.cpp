#include "infrastructure/http/event_stream.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/headers.hpp"
#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/http/url.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace corvo::http {

namespace asio = boost::asio;
namespace bj = boost::json;
using Kind = HTTPRequestError::Kind;
using Sender = base::AsyncQueue<SseStreamItem>::Sender;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

HTTPRequestError error_of(Kind kind, std::int32_t code, std::string message, std::int32_t status = 0) {
    HTTPRequestError e;
    e.kind = kind;
    e.code = code;
    e.status_code = status;
    e.message = std::move(message);
    return e;
}

bool is_internal(const HTTPClient& client) { return client.context.user_info.is_internal.value_or(false); }

std::int32_t network_code(const HTTPClient& client) { return is_internal(client) ? 996 : 997; }

bool is_client_network_error(const HTTPRequestError& e, bool internal) {
    return e.kind == Kind::dns_error || (e.kind == Kind::default_error && e.code == (internal ? 996 : 997)) ||
           (e.kind == Kind::proxy_connect && e.code == 980);
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Form encoding of a record's members: one parameter per member, absent ones left out.
std::expected<std::string, std::string> query_of(const bj::value& v) {
    if (v.is_null()) return std::string();
    if (!v.is_object()) return std::unexpected(std::string("unsupported value"));
    auto encode = [](std::string_view text) {
        std::string out;
        for (unsigned char c : text) {
            if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') out += static_cast<char>(c);
            else if (c == ' ') out += '+';
            else out += fmt::format("%{:02X}", c);
        }
        return out;
    };
    std::string query;
    for (const auto& member : v.get_object()) {
        const auto& value = member.value();
        std::string text;
        if (value.is_null()) continue;
        if (value.is_string()) text = std::string(value.get_string());
        else if (value.is_bool() || value.is_number()) text = bj::serialize(value);
        else return std::unexpected(std::string("unsupported value"));
        if (!query.empty()) query += '&';
        query += encode(member.key()) + "=" + encode(text);
    }
    return query;
}

// An error body: its first bytes as text, the rest read and dropped.
asio::awaitable<std::expected<std::string, std::string>> read_error_body(ResponseBody& body, std::size_t limit) {
    ErrorBodyText text(limit);
    for (;;) {
        auto bytes = co_await body.read();
        if (!bytes) co_return std::unexpected(bytes.error());
        if (bytes->empty()) co_return text.text();
        text.add(*bytes);
    }
}

std::string headers_debug(const std::vector<std::pair<std::string, std::string>>& headers) {
    HeaderMap map;
    for (const auto& [n, v] : headers) map.insert(n, v);
    return map.debug_text();
}

std::string optional_debug(const std::optional<std::string>& v) {
    return v ? "Some(" + bj::serialize(bj::string_view(*v)) + ")" : "None";
}

// What the loop reads of an event.
struct Decoded {
    enum class Kind { other, wait_in_queue, queue_begin, queue_end, queue_continue, error, final_event } kind =
        Kind::other;
    bool is_async = false;
    std::optional<std::string> queue_id;
    std::int32_t code = 0;
    std::string debug;  // of an error
};

Decoded decode_event(const SseEvent& e) {
    Decoded d;
    using K = Decoded::Kind;
    const std::string& name = e.event;
    if (name == "request_wait_in_queue") d.kind = K::wait_in_queue;
    else if (name == "queue_begin") d.kind = K::queue_begin;
    else if (name == "queue_end") d.kind = K::queue_end;
    else if (name == "queue_continue") d.kind = K::queue_continue;
    else if (name == "error") d.kind = K::error;
    else if (name == "done" || name == "turn_completion" || name == "workflow_finish") d.kind = K::final_event;
    else return d;
    if (d.kind == K::queue_end || d.kind == K::queue_continue || name == "turn_completion" || name == "workflow_finish")
        return d;
    boost::system::error_code ec;
    bj::value data = bj::parse(e.data, ec);
    const bj::object* o = !ec ? data.if_object() : nullptr;
    if (!o) {
        CORVO_LOG_ERROR("Failed to deserialize {} event: {}", name, ec ? ec.message() : "expected an object");
        if (d.kind == K::error) d.debug = "ErrorEvent { code: 0, message: \"\" }";
        return d;
    }
    auto text = [&](std::string_view key) -> std::optional<std::string> {
        auto it = o->find(key);
        if (it == o->end() || !it->value().is_string()) return std::nullopt;
        return std::string(it->value().get_string());
    };
    auto it = o->find("is_async");
    d.is_async = it != o->end() && it->value().is_bool() && it->value().get_bool();
    d.queue_id = text("queue_id");
    auto error_form = [&](std::int32_t code, std::string message) {
        d.kind = K::error;
        d.code = code;
        d.debug = fmt::format("ErrorEvent {{ code: {}, message: {} }}", code, bj::serialize(bj::string_view(message)));
    };
    if (name == "error") {
        auto c = o->find("code");
        std::int32_t code = 0;
        if (c != o->end() && c->value().is_int64()) code = static_cast<std::int32_t>(c->value().get_int64());
        error_form(code, text("message").value_or(""));
    } else if (name == "done") {
        auto reason = text("finish_reason").value_or("");
        if (reason == "length") error_form(987, "Exceeded output window");
        else if (reason == "sensitive_content") error_form(983, "Sensitive content detected in model response");
        else if (reason == "input_sensitive_content") error_form(979, "Sensitive content detected in user's request");
    }
    return d;
}

bool is_queue_status(const std::string& name) {
    return name == "request_wait_in_queue" || name == "queue_begin" || name == "queue_end";
}

std::shared_ptr<StreamTransport> stream_transport_of(const HTTPClient& client) {
    auto transport = client.transport ? client.transport : installed_stream_transport();
    return transport ? transport : plain_transport();
}

struct ReadOutcome {
    enum class Kind { event, end, failure, timeout, too_long } kind = Kind::end;
    SseEvent event;
    std::string failure;
};

asio::awaitable<std::expected<std::unique_ptr<ResponseBody>, HTTPRequestError>> open_attempt(
    std::shared_ptr<const HTTPClient> client, std::string method, std::string url, HeaderMap attempt_headers,
    bj::value body, bool seal_body, bool bypass_proxy, std::shared_ptr<const StreamRequestOptions> options,
    bool trace_header);

// SIMULATE_SSE_NO_EVENT, read once per stream: the number of events after which the first reply
// falls silent.
std::optional<std::uint64_t> simulated_no_event() {
    auto simulate = base::read_env_var(base::env::simulate_sse_no_event);
    if (!simulate) return std::nullopt;
    return base::env_u64(simulate).value_or(0);
}

// The next event of a response, timed out once `deadline` passes; without one, however long it
// takes, and the caller bounds the wait.
asio::awaitable<ReadOutcome> read_event(ResponseBody& body, SseParser& parser, std::uint64_t& event_count,
                                        std::uint32_t sse_retry_count, std::chrono::milliseconds gap,
                                        std::optional<std::uint64_t> simulate_no_event,
                                        std::optional<base::SteadyTime> deadline = std::nullopt) {
    ReadOutcome out;
    for (;;) {
        if (parser.next(out.event)) {
            out.kind = ReadOutcome::Kind::event;
            break;
        }
        if (parser.exceeded()) {
            out.kind = ReadOutcome::Kind::too_long;
            out.failure = fmt::format("event stream line or event exceeds the limit of {} bytes", parser.max_bytes());
            break;
        }
        std::expected<std::string, std::string> bytes;
        if (deadline) {
            auto waited = co_await body.read_before(*deadline);
            if (!waited) {
                out.kind = ReadOutcome::Kind::timeout;
                break;
            }
            bytes = std::move(*waited);
        } else {
            auto read = co_await body.read();
            bytes = std::move(read);
        }
        if (!bytes) {
            out.kind = ReadOutcome::Kind::failure;
            out.failure = bytes.error();
            break;
        }
        if (bytes->empty()) {
            out.kind = ReadOutcome::Kind::end;
            break;
        }
        parser.feed(*bytes);
    }
    if (simulate_no_event) {
        const std::uint64_t n = *simulate_no_event;
        CORVO_LOG_INFO("[HTTPClient/Stream] SIMULATE_SSE_NO_EVENT: {}, event_count: {}, sse_retry_count: {}", n,
                       event_count, sse_retry_count);
        if (n == event_count && sse_retry_count == 0) co_await pause(gap);
    }
    if (out.kind == ReadOutcome::Kind::event) ++event_count;
    co_return out;
}

asio::awaitable<ReadOutcome> read_event_within(ResponseBody& body, SseParser& parser, std::uint64_t& event_count,
                                               std::uint32_t sse_retry_count, std::chrono::milliseconds gap,
                                               std::optional<std::uint64_t> simulate_no_event,
                                               std::chrono::seconds limit) {
    // One read often carries several events: those already split come without a wait. The others
    // are read before a deadline, with no race of their own, unless a simulated gap is to be timed
    // out.
    if (!simulate_no_event) {
        std::optional<base::SteadyTime> deadline;
        if (!parser.has_event()) {
            if (limit <= limit.zero()) co_return ReadOutcome{ReadOutcome::Kind::timeout, {}, {}};
            deadline = std::chrono::steady_clock::now() + limit;
        }
        auto read = co_await read_event(body, parser, event_count, sse_retry_count, gap, std::nullopt, deadline);
        co_return read;
    }
    auto reading = read_event(body, parser, event_count, sse_retry_count, gap, simulate_no_event);
    auto outcome = co_await base::within(limit, std::move(reading));
    if (!outcome) co_return ReadOutcome{ReadOutcome::Kind::timeout, {}, {}};
    co_return std::move(*outcome);
}

asio::awaitable<void> fetch_stream_loop(std::shared_ptr<const HTTPClient> client_ptr, std::string method,
                                        std::string path, StreamBody body,
                                        std::shared_ptr<const StreamRequestOptions> options, Sender sender,
                                        bool trace_header) {
    const HTTPClient& client = *client_ptr;
    const StreamPacing& pacing = client.pacing;
    const bool internal = is_internal(client);
    const bool seal = options->seal_body.value_or(false);
    // The transport's thread wakes while the first attempt is prepared.
    stream_transport_of(client)->expect_open();

    std::string url = co_await build_request_url(client, path, false);
    HTTPTimeoutConfig timeouts = co_await get_timeout_config(client);
    const bool host_road = stream_transport_of(client)->road() == StreamRoad::host;
    const std::uint64_t max_retries = host_road ? timeouts.max_retry_count : 3;
    const auto retry_pause = host_road ? std::chrono::milliseconds(timeouts.retry_timeout) : pacing.retry_pause;
    const std::size_t event_line = BodyLimits::from_settings().event_line;
    const std::optional<std::uint64_t> simulate_no_event = simulated_no_event();
    const std::string request_id = base::uuid_v4();
    CORVO_LOG_INFO("[HTTPClient/Stream] Generated request_id: {}", request_id);

    std::uint32_t request_seq = 0;
    std::optional<std::string> last_event_id;
    std::uint32_t queue_retry_count = 0;
    std::uint32_t sse_retry_count = 0;
    std::uint64_t event_count = 0;
    bool is_in_queue = false;
    bool is_queue_continue = false;
    bool bypass_proxy = false;
    std::optional<std::string> queue_id;
    // Retries made since the stream entered its current queue state (host road).
    std::uint64_t queue_attempts = 0;
    // Reconnects the back end asked for since the caller last got an event other than a queue status.
    std::uint32_t queue_reconnects = 0;

    for (;;) {
        ++request_seq;
        CORVO_LOG_DEBUG(
            "[HTTPClient/Stream][RetryLoop] request_seq: {}, queue_id: {}, queue_retry_count: {}, url: {}, proxy: {}",
            request_seq, queue_id.value_or(""), queue_retry_count, url, bypass_proxy);
        HeaderMap headers = options->headers.value_or(HeaderMap{});
        headers.insert("X-Request-ID", request_id);
        headers.insert("X-Vemo-Request-ID", request_id);
        CORVO_LOG_INFO("[HTTPClient/Stream] Adding X-Request-ID/X-Vemo-Request-ID: {}", request_id);
        if (last_event_id && is_valid_header_value(*last_event_id)) {
            headers.insert("Last-Event-ID", *last_event_id);
            CORVO_LOG_INFO("[HTTPClient/Stream] Adding Last-Event-ID: {}", *last_event_id);
        }
        bj::value body_value = body.encode(request_seq, queue_id);
        auto attempt = co_await open_attempt(client_ptr, method, url, std::move(headers), std::move(body_value), seal,
                                             bypass_proxy, options, trace_header);
        if (!attempt) {
            HTTPRequestError e = std::move(attempt.error());
            std::string text = display_text(e);
            if (host_road) {
                if (e.kind == Kind::request || e.kind == Kind::internal_network_error ||
                    e.kind == Kind::network_disconnected_error) {
                    CORVO_LOG_ERROR("[HTTPClient/Stream][HTTP Server Error] {}, url: {}, error: {}",
                                    e.kind == Kind::request ? "Error" : "InternalNetworkError", url, text);
                    SseStreamItem failure = std::unexpected(std::move(e));
                    co_await sender.send(std::move(failure));
                    co_return;
                }
                if (e.kind == Kind::proxy_connect) bypass_proxy = true;
                if ((is_in_queue || is_queue_continue) && queue_attempts < max_retries) {
                    ++queue_attempts;
                    ++queue_retry_count;
                    CORVO_LOG_WARN("[HTTPClient/Stream][HTTP Error] request_seq {}, queue_retry_count: {}, error: {}",
                                   request_seq, queue_retry_count, text);
                    co_await pause(retry_pause);
                    continue;
                }
                if (queue_retry_count < max_retries) {
                    ++queue_retry_count;
                    co_await pause(retry_pause * queue_retry_count);
                    continue;
                }
                CORVO_LOG_ERROR("[HTTPClient/Stream][HTTP Error] request_seq {}, is_in_queue: {}, is_queue_continue: {}, "
                                "error: {}",
                                request_seq, is_in_queue, is_queue_continue, text);
                SseStreamItem failure = std::unexpected(std::move(e));
                co_await sender.send(std::move(failure));
                co_return;
            }
            if ((is_in_queue || is_queue_continue) && queue_retry_count < 3) {
                ++queue_retry_count;
                CORVO_LOG_WARN("[HTTPClient/Stream][HTTP Error] request_seq {}, queue_retry_count: {}, error: {}",
                               request_seq, queue_retry_count, text);
                co_await pause(pacing.retry_pause);
                continue;
            }
            CORVO_LOG_ERROR("[HTTPClient/Stream][HTTP Error] request_seq {}, is_in_queue: {}, is_queue_continue: {}, "
                            "error: {}",
                            request_seq, is_in_queue, is_queue_continue, text);
            if (e.kind == Kind::dns_error) {
                url = co_await build_request_url(client, path, true);
                CORVO_LOG_WARN("[HTTPClient/Stream][HTTP Error] DNS Error, url: {}, error: {}", url, text);
            }
            if (e.kind == Kind::proxy_connect) bypass_proxy = true;
            if (is_client_network_error(e, internal)) {
                CORVO_LOG_WARN("[HTTPClient/Stream] fetch_stream failed with client network error (attempt {}/3): {}",
                               queue_retry_count + 1, text);
                if (queue_retry_count < 3) {
                    ++queue_retry_count;
                    co_await pause(pacing.network_retry_step * queue_retry_count);
                    continue;
                }
            }
            SseStreamItem failure = std::unexpected(std::move(e));
            co_await sender.send(std::move(failure));
            co_return;
        }

        is_in_queue = false;
        is_queue_continue = false;
        queue_retry_count = 0;
        queue_attempts = 0;
        bool finished = false;
        std::unique_ptr<ResponseBody> reader = std::move(*attempt);
        SseParser parser(event_line, decoded_body_budget());
        enum class Next { end, attempt_after_pause, queue_reconnect } next = Next::end;
        for (;;) {
            const bool no_event_phase = timeouts.http_sse_no_event_timeout != 0 && sse_retry_count < max_retries;
            const std::uint64_t limit =
                no_event_phase ? timeouts.http_sse_no_event_timeout : timeouts.http_sse_stream_timeout;
            ReadOutcome outcome = co_await read_event_within(*reader, parser, event_count, sse_retry_count,
                                                             pacing.simulated_gap, simulate_no_event,
                                                             std::chrono::seconds(limit));
            std::optional<std::string> failure_text;
            if (finished && outcome.kind != ReadOutcome::Kind::event) {
                // The reply is complete: however its connection ends, nothing is missing.
                CORVO_LOG_INFO("EOF");
                break;
            }
            if (outcome.kind == ReadOutcome::Kind::timeout) {
                CORVO_LOG_ERROR("[HTTPClient/Stream][Timeout] stream.next() timeout after {}s, request_seq: {}", limit,
                                request_seq);
                auto f = error_of(Kind::default_error, 993,
                                  fmt::format("Stream read timeout after {}s", timeouts.http_sse_stream_timeout));
                if (!no_event_phase) {
                    SseStreamItem item = std::unexpected(std::move(f));
                    co_await sender.send(std::move(item));
                    break;
                }
                failure_text = display_text(f);
            } else if (outcome.kind == ReadOutcome::Kind::end && host_road && no_event_phase) {
                failure_text = "event return none";
            } else if (outcome.kind == ReadOutcome::Kind::end) {
                SseStreamItem item = std::unexpected(error_of(Kind::default_error, -1, "event return none"));
                co_await sender.send(std::move(item));
                break;
            } else if (outcome.kind == ReadOutcome::Kind::too_long) {
                // Not tried again: the same reply would only be refused again.
                CORVO_LOG_ERROR("[HTTPClient/Stream] request_seq {}: {}", request_seq, outcome.failure);
                SseStreamItem item = std::unexpected(error_of(Kind::default_error, 992, std::move(outcome.failure)));
                co_await sender.send(std::move(item));
                break;
            } else if (outcome.kind == ReadOutcome::Kind::failure) {
                failure_text = display_text(error_of(Kind::default_error, 992, outcome.failure));
            }
            if (failure_text) {
                const bool queue_retry_left =
                    host_road ? queue_attempts < max_retries : queue_retry_count < 3;
                if ((is_in_queue || is_queue_continue) && queue_retry_left) {
                    ++queue_attempts;
                    ++queue_retry_count;
                    CORVO_LOG_WARN("[HTTPClient/Stream][Network] warning request_seq {}, is_in_queue: {}, "
                                   "is_queue_continue: {}, queue_retry_count: {}, last_event_id: {}",
                                   request_seq, is_in_queue, is_queue_continue, queue_retry_count,
                                   optional_debug(last_event_id));
                    next = Next::attempt_after_pause;
                    break;
                }
                if (timeouts.http_sse_no_event_timeout != 0 && sse_retry_count < max_retries) {
                    ++sse_retry_count;
                    CORVO_LOG_WARN("[HTTPClient/Stream][Network] SSE retrying request_seq {}, is_in_queue: {}, "
                                   "is_queue_continue: {}, sse_retry_count: {}, last_event_id: {}",
                                   request_seq, is_in_queue, is_queue_continue, sse_retry_count,
                                   optional_debug(last_event_id));
                    if (!last_event_id) last_event_id = "0";
                    next = Next::attempt_after_pause;
                    break;
                }
                CORVO_LOG_ERROR("[HTTPClient/Stream][Network] error request_seq {}, is_in_queue: {}, is_queue_continue: "
                                "{}, queue_retry_count: {}, last_event_id: {}, error: {}",
                                request_seq, is_in_queue, is_queue_continue, queue_retry_count,
                                optional_debug(last_event_id), *failure_text);
                SseStreamItem item = std::unexpected(error_of(Kind::default_error, 992, *failure_text));
                co_await sender.send(std::move(item));
                break;
            }

            SseEvent event = std::move(outcome.event);
            if (!event.id.empty()) last_event_id = event.id;
            Decoded d = decode_event(event);
            using DK = Decoded::Kind;
            bool ends = false;
            // On the host road the queue states exclude one another, each counting its own retries.
            auto enter_queue = [&] {
                is_in_queue = true;
                if (host_road) is_queue_continue = false;
                queue_attempts = 0;
            };
            if (d.kind == DK::wait_in_queue) {
                if (d.is_async) enter_queue();
            } else if (d.kind == DK::queue_begin) {
                if (d.is_async) {
                    enter_queue();
                    queue_id = d.queue_id;
                }
            } else if (d.kind == DK::queue_end) {
                is_in_queue = false;
                if (host_road) is_queue_continue = false;
                queue_retry_count = 0;
            } else if (d.kind == DK::queue_continue) {
                if (host_road) is_in_queue = false;
                is_queue_continue = true;
                queue_retry_count = 0;
                queue_attempts = 0;
            } else if (d.kind == DK::error) {
                CORVO_LOG_ERROR("[HTTPClient/Stream][Error] is_queue_continue {}, error: {}", is_queue_continue, d.debug);
                if (d.code == 4053) {
                    if (host_road) {
                        is_in_queue = false;
                        queue_retry_count = 0;
                    }
                    is_queue_continue = true;
                    ++queue_retry_count;
                    queue_attempts = 1;
                    next = Next::queue_reconnect;
                    break;
                }
                ends = true;
            } else if (d.kind == DK::final_event && host_road) {
                // The host road reads on until the server closes the reply.
                CORVO_LOG_INFO("DONE");
                finished = true;
            } else if (d.kind == DK::final_event) {
                ends = true;
            }
            const bool reconnect =
                host_road ? d.kind == DK::queue_continue ||
                                (is_queue_continue && (d.kind == DK::other || (d.kind == DK::wait_in_queue && !d.is_async)))
                          : !ends && is_queue_continue;
            if (reconnect) {
                CORVO_LOG_INFO("[HTTPClient/Stream] queue continue, retry {} times, total queue_retry_count: {}",
                               request_seq, queue_retry_count);
                next = Next::queue_reconnect;
                break;
            }
            if (!is_queue_status(event.event)) queue_reconnects = 0;
            SseStreamItem item(std::move(event));
            co_await sender.send(std::move(item));
            if (ends) break;
        }
        reader.reset();
        if (next == Next::end) co_return;
        if (next == Next::attempt_after_pause) {
            co_await pause(retry_pause);
            continue;
        }
        // The back end asked to reconnect: paced, and not without end.
        if (queue_reconnects >= pacing.max_queue_reconnects) {
            CORVO_LOG_ERROR("[HTTPClient/Stream] queue continue: {} reconnects without progress, request_seq: {}",
                            queue_reconnects, request_seq);
            SseStreamItem item = std::unexpected(error_of(
                Kind::default_error, -1, fmt::format("queue continue limit of {} reconnects reached", queue_reconnects)));
            co_await sender.send(std::move(item));
            co_return;
        }
        auto wait = pacing.queue_reconnect_first * (1u << std::min<std::uint32_t>(queue_reconnects, 16));
        ++queue_reconnects;
        co_await pause(std::min(wait, pacing.queue_reconnect_max));
    }
}

// The loop, which `stop` (the caller's token or the stream's drop) ends at its next await through
// the task's cancellation slot, with a warning when the caller's token asked for it.
asio::awaitable<void> reader_task(std::shared_ptr<const HTTPClient> client, std::string method, std::string path,
                                  StreamBody body, std::shared_ptr<const StreamRequestOptions> options, Sender sender,
                                  base::CancellationToken stop, std::optional<base::CancellationToken> caller,
                                  bool trace_header) {
    auto announce = [&] {
        if (caller && caller->is_cancelled()) CORVO_LOG_WARN("stream cancelled by uri: {}", path);
    };
    if (stop.is_cancelled()) {
        announce();
        co_return;
    }
    std::string uri = path;
    auto loop = fetch_stream_loop(std::move(client), std::move(method), std::move(uri), std::move(body),
                                  std::move(options), std::move(sender), trace_header);
    std::optional<std::string> failure;
    try {
        co_await std::move(loop);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (stop.is_cancelled()) announce();
    // What the loop throws when the shutdown ends it is no failure.
    auto state = co_await asio::this_coro::cancellation_state;
    if (failure && !stop.is_cancelled() && state.cancelled() == asio::cancellation_type::none)
        CORVO_LOG_ERROR("[HTTPClient/Stream] reader task failed: {}", *failure);
}

asio::awaitable<void> traced(std::shared_ptr<base::Span> trace_span, asio::awaitable<void> work) {
    co_await base::in_trace(*trace_span, std::move(work));
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ResponseBody>, HTTPRequestError>> fetch_stream(
    HTTPClient client, std::string method, std::string url, HeaderMap attempt_headers, bj::value body,
    bool seal_body, bool bypass_proxy, std::shared_ptr<const StreamRequestOptions> options) {
    auto opened = co_await open_attempt(std::make_shared<const HTTPClient>(std::move(client)), std::move(method),
                                        std::move(url), std::move(attempt_headers), std::move(body), seal_body,
                                        bypass_proxy, std::move(options), true);
    co_return opened;
}

namespace {

asio::awaitable<std::expected<std::unique_ptr<ResponseBody>, HTTPRequestError>> open_attempt(
    std::shared_ptr<const HTTPClient> client_ptr, std::string method, std::string url, HeaderMap attempt_headers,
    bj::value body, bool seal_body, bool bypass_proxy, std::shared_ptr<const StreamRequestOptions> options,
    bool trace_header) {
    const HTTPClient& client = *client_ptr;
    const auto started = std::chrono::steady_clock::now();
    const auto started_wall = std::chrono::system_clock::now();
    HeaderMap headers = build_common_headers(client, trace_header);
    for (const auto& [name, value] : attempt_headers) headers.insert(name, value);
    HTTPTimeoutConfig timeouts = co_await get_timeout_config(client);

    std::optional<std::string> ready_body;
    if (seal_body) {
        if (!client.sealer)
            co_return std::unexpected(error_of(Kind::default_error, 1000000, "no body sealer is configured"));
        auto sealed = client.sealer->seal(bj::serialize(body));
        if (!sealed) co_return std::unexpected(error_of(Kind::default_error, 1000000, sealed.error()));
        std::string pin = hex(sealed->random);
        CORVO_LOG_DEBUG("random_bytes: {}", pin);
        headers.insert("Content-Type", "application/json");
        headers.insert("X-Request-Pin", pin);
        headers.insert("X-Requested-At", std::to_string(sealed->sealed_at));
        ready_body = std::move(sealed->text);
    }

    TransportRequest request;
    request.method = method;
    request.url = url;
    if (method == "GET") {
        if (!ready_body) {
            auto query = query_of(body);
            if (!query) co_return std::unexpected(error_of(Kind::default_error, network_code(client), query.error()));
            if (!query->empty()) request.url += (request.url.find('?') == std::string::npos ? "?" : "&") + *query;
        }
    } else if (ready_body) {
        request.body = std::move(ready_body);
    } else {
        request.body = bj::serialize(body);
        if (!headers.contains("Content-Type")) headers.insert("Content-Type", "application/json");
    }
    request.headers = std::move(headers);
    request.bypass_proxy = bypass_proxy;
    request.head_timeout = std::chrono::seconds(timeouts.http_response_header_timeout);

    base::Span span("fetch_stream");
    if (base::spans_observed()) {
        span.record("id", base::current_span_trace_id().value_or("default-http-span"));
        span.record("url", url);
    }

    auto transport = stream_transport_of(client);
    auto opened = co_await transport->open(std::move(request));
    if (!opened) {
        const auto& f = opened.error();
        switch (f.kind) {
            case TransportFailure::Kind::head_timeout:
                CORVO_LOG_ERROR("[HTTPClient] request client error: None");
                co_return std::unexpected(
                    error_of(Kind::default_error, is_internal(client) ? 994 : 995, "deadline has elapsed"));
            case TransportFailure::Kind::resolve_host:
                co_return std::unexpected(error_of(Kind::dns_error, network_code(client), f.text));
            case TransportFailure::Kind::proxy_connect:
                CORVO_LOG_WARN("[HTTPClient] request client proxy error: Some({})", f.text);
                co_return std::unexpected(error_of(Kind::proxy_connect, 980, f.text));
            case TransportFailure::Kind::other:
                break;
        }
        co_return std::unexpected(error_of(Kind::default_error, network_code(client), f.text));
    }
    TransportResponse& response = *opened;
    if (options && options->on_response_headers && *options->on_response_headers)
        (*options->on_response_headers)(response.headers);
    std::string log_id;
    for (const auto& [name, value] : response.headers)
        if (header_name_equal(name, "X-Qz-Logid") && is_valid_header_value(value)) log_id = value;
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    auto request_time =
        std::chrono::duration_cast<std::chrono::milliseconds>(started_wall.time_since_epoch()).count();
    CORVO_LOG_DEBUG("[HTTPClient/Stream] response_headers: {}", headers_debug(response.headers));
    CORVO_LOG_INFO("[HTTPClient/Stream] {} {}, Status: {}, LogID: {}, Latency: {}ms, Durations: HttpDurations {{ "
                   "request_time: Some({}), response_time: Some({}) }}",
                   method, url, response.status, log_id, latency.count(), request_time, latency.count());

    if (response.status >= 400 && response.status <= 599) {
        // On the host road a status of the `retryCode` list may be tried again.
        const bool may_retry = transport->road() == StreamRoad::host &&
                               std::ranges::find(timeouts.retry_http_code, response.status) != timeouts.retry_http_code.end();
        auto status_error = [&](std::int32_t code, std::string message) {
            return std::unexpected(
                error_of(may_retry ? Kind::request_can_retry : Kind::request, code, std::move(message), response.status));
        };
        // The error body gets as long as the stream's read time-out, not longer.
        auto reading = read_error_body(*response.body, BodyLimits::from_settings().error_body);
        auto outcome =
            co_await base::within(std::chrono::seconds(timeouts.http_sse_stream_timeout), std::move(reading));
        if (!outcome) co_return status_error(-1, "deadline has elapsed");
        auto& text = *outcome;
        if (!text) co_return status_error(-1, text.error());
        auto parsed = parse_http_error_response(*text);
        if (parsed) co_return status_error(parsed->code, parsed->message);
        CORVO_LOG_DEBUG("[HTTPClient] response json error: {}", parsed.error());
        co_return status_error(is_check_env_failed_error(response.status, *text), *text);
    }
    co_return std::move(response.body);
}

}  // namespace

SseEventStream::SseEventStream(Receiver rx, base::CancellationToken stop) : rx_(std::move(rx)), stop_(std::move(stop)) {}

SseEventStream::SseEventStream(SseEventStream&& o) noexcept
    : rx_(std::move(o.rx_)), stop_(std::exchange(o.stop_, std::nullopt)) {}

SseEventStream::~SseEventStream() {
    if (stop_) stop_->cancel();
}

asio::awaitable<std::optional<SseStreamItem>> SseEventStream::next() { return rx_.recv(); }

base::TaskSet& stream_tasks() {
    static auto* set = new base::TaskSet("[HTTPClient/Stream]");
    return *set;
}

SseEventStream spawn_event_stream(std::shared_ptr<const HTTPClient> client, std::string method, std::string path,
                                  StreamBody body, std::optional<StreamRequestOptions> options,
                                  std::optional<base::CancellationToken> token) {
    auto ex = base::task_runtime().executor();
    // The host road queues 100 items, the plain one 32.
    const std::size_t capacity = stream_transport_of(*client)->road() == StreamRoad::host ? 100 : 32;
    auto [tx, rx] = base::AsyncQueue<SseStreamItem>::make(ex, capacity);
    base::CancellationToken stop = token ? token->child() : base::CancellationToken();
    auto opts = std::make_shared<const StreamRequestOptions>(std::move(options).value_or(StreamRequestOptions{}));
    // The reader runs in a span of its own; the trace header goes out only when the caller had one.
    const bool trace_header = base::current_span_trace_id().has_value();
    auto span = std::make_shared<base::Span>("event_stream");
    auto task = reader_task(std::move(client), std::move(method), std::move(path), std::move(body), std::move(opts),
                            std::move(tx), stop, std::move(token), trace_header);
    // The stream owns the task through `stop`: dropping the stream ends it; so does the shutdown,
    // through the set. The task and its races take turns on one strand.
    stream_tasks().spawn(traced(std::move(span), std::move(task)), asio::make_strand(ex), stop);
    return SseEventStream(std::move(rx), std::move(stop));
}

SseEventStream fetch_stream_v2(const HTTPClient& client, std::string path, StreamBody body,
                               std::optional<StreamRequestOptions> options,
                               std::optional<base::CancellationToken> token) {
    CORVO_LOG_INFO("[HTTP/Stream] start fetch_stream_v2");
    return spawn_event_stream(std::make_shared<const HTTPClient>(client), "POST", std::move(path), std::move(body),
                              std::move(options), std::move(token));
}

}  // namespace corvo::http
