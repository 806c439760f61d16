// Request ids and the trace events of each request.
#include "fetch/layers.hpp"

#include "core/log.hpp"
#include "core/span.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>

namespace zuka_net::fetch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTraceTarget = "zuka_net::fetch::layer::trace";

std::string body_field(const Body& b) {
    auto n = b.exact_length();
    return n ? std::to_string(*n) : std::string();
}

class TraceBody final : public ChunkStream {
public:
    TraceBody(Body inner, Clock::time_point start, log::SpanRef span)
        : inner_(std::move(inner)), start_(start), span_(std::move(span)) {}
    boost::asio::awaitable<Frame> next() override { co_return co_await next(std::nullopt); }
    boost::asio::awaitable<Frame> next(Deadline deadline) override {
        Frame f = co_await inner_.next(deadline);
        seen(f);
        co_return f;
    }
    bool try_next(Frame& out) override {
        if (!inner_.try_next(out)) return false;
        seen(out);
        return true;
    }

private:
    void seen(const Frame& f) {
        if (f.kind != Frame::Kind::data || !first_) return;
        first_ = false;
        const auto latency = Clock::now() - start_;
        if (latency > std::chrono::milliseconds(500)) {
            log::Entered in_span(span_.get());
            log::event(log::Level::info, kTraceTarget, "recv first body chunk slow",
                       {{"latency", format_latency(latency)}, {"chunk", std::to_string(f.data.size())}});
        }
    }

    Body inner_;
    Clock::time_point start_;
    log::SpanRef span_;
    bool first_ = true;
};

}  // namespace

std::string generate_request_id() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    std::string id;
    while (id.size() < 10) {
        const std::uint32_t v = rng();
        if ((v >> 27) == 0x1F) continue;  // top five bits all ones
        id += alphabet[v >> 26];
    }
    return id;
}

std::string format_latency(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    char buf[64];
    if (ns < 1000) std::snprintf(buf, sizeof buf, "%lldns", static_cast<long long>(ns));
    else if (ns < 1000000) std::snprintf(buf, sizeof buf, "%.3fµs", ns / 1e3);
    else if (ns < 1000000000) std::snprintf(buf, sizeof buf, "%.3fms", ns / 1e6);
    else std::snprintf(buf, sizeof buf, "%.3fs", ns / 1e9);
    return buf;
}

// The layers below, started only when awaited (below_trace itself does its checks when called).
boost::asio::awaitable<Result<Response>> below_trace_later(Request req, HttpClient& c) {
    co_return co_await below_trace(std::move(req), c);
}

// Runs the layers below in the span: every event they emit, on whatever thread, is in it.
boost::asio::awaitable<Result<Response>> below_trace_spawned(log::SpanRef span, Request req, HttpClient& c) {
    auto outer = co_await boost::asio::this_coro::executor;
    auto ex = log::in_span(std::move(outer), span);
    auto work = below_trace_later(std::move(req), c);
    auto spawned = boost::asio::co_spawn(std::move(ex), std::move(work), boost::asio::use_awaitable);
    co_return co_await std::move(spawned);
}

boost::asio::awaitable<Result<Response>> below_trace_in(log::SpanRef span, Request req, HttpClient& c) {
    if (!span) return below_trace(std::move(req), c);
    return below_trace_spawned(std::move(span), std::move(req), c);
}

boost::asio::awaitable<Result<Response>> trace_layer(Request req, HttpClient& c) {
    const auto start = Clock::now();
    // Nothing shows a span while no event can be written.
    log::SpanRef span = log::enabled() ? log::new_span("fetch", "apm", log::Level::debug) : nullptr;
    if (span) {
        log::Entered in_span(span.get());
        std::vector<log::Field> fields;
        if (req.uri.has_authority() && !req.uri.host().empty()) fields.push_back({"host", std::string(req.uri.host())});
        fields.push_back({"method", req.method});
        fields.push_back({"idempotent", req.extensions.contains<Idempotent>() ? "true" : "false"});
        fields.push_back({"follow_redirect", req.extensions.contains<NoFollowRedirect>() ? "false" : "true"});
        fields.push_back({"header", req.headers.debug()});
        if (auto b = body_field(req.body); !b.empty()) fields.push_back({"body", b});
        log::event(log::Level::info, kTraceTarget, "start request", std::move(fields));
    }
    auto r = co_await below_trace_in(span, std::move(req), c);
    log::Entered in_span(span.get());  // nothing below waits
    const auto latency = [&] { return format_latency(Clock::now() - start); };
    if (!r) {
        log::event(log::Level::warn, kTraceTarget, "response failed",
                   {{"classification", "Error: " + r.error().display()}, {"latency", latency()}});
        co_return r;
    }
    if (log::enabled()) {
        std::vector<log::Field> fields{{"status", std::to_string(r->head.status)}, {"header", r->head.headers.debug()}};
        if (auto b = body_field(r->body); !b.empty()) fields.push_back({"body", b});
        fields.push_back({"latency", latency()});
        log::event(log::Level::info, kTraceTarget, "response received", std::move(fields));
        if (r->head.status >= 500 && r->head.status <= 599)
            log::event(log::Level::warn, kTraceTarget, "response failed",
                       {{"classification", "Status code: " + std::to_string(r->head.status)}, {"latency", latency()}});
    }
    // Without a span no event can be written: the body stays as it is.
    if (span) {
        auto len = r->body.exact_length();
        r->body = Body::wrap_stream(std::make_unique<TraceBody>(std::move(r->body), start, std::move(span)), len);
    }
    co_return r;
}

}  // namespace zuka_net::fetch
