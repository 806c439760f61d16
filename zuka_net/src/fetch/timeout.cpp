// Total and idle time-outs. The total deadline is fixed when the request enters and covers the
// whole exchange including the response body; the idle time-out bounds every gap between chunks
// of a streamed request body and of the response body.
#include "fetch/layers.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>

namespace zuka_net::fetch {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdle = std::chrono::seconds(30);

// A body bounded by an optional idle time-out and an optional total deadline; on expiry it yields
// Elapsed (and an idle expiry sets the request's timed-out flag, when there is one).
class TimeoutBody final : public ChunkStream {
public:
    TimeoutBody(Body inner, std::shared_ptr<std::atomic<bool>> flag, bool idle_on,
                std::optional<Clock::time_point> total)
        : inner_(std::move(inner)), flag_(std::move(flag)), idle_on_(idle_on), total_(total),
          idle_deadline_(Clock::now() + kIdle) {}

    boost::asio::awaitable<Frame> next() override { co_return co_await next(std::nullopt); }

    // The outer deadline (from a wrapper above) and this body's own bounds: whichever comes first.
    boost::asio::awaitable<Frame> next(Deadline outer) override {
        const auto now = Clock::now();
        if (total_ && now >= *total_) co_return Frame::fail(Error::make<Elapsed>());
        if (idle_on_ && now >= idle_deadline_) {
            if (flag_) flag_->store(true);
            co_return Frame::fail(Error::make<Elapsed>());
        }
        Deadline wake = outer;
        if (idle_on_ && (!wake || idle_deadline_ < *wake)) wake = idle_deadline_;
        if (total_ && (!wake || *total_ < *wake)) wake = total_;
        Frame f = co_await inner_.next(wake);
        if (f.kind == Frame::Kind::timeout) {
            const auto at = Clock::now();
            if (total_ && at >= *total_) co_return Frame::fail(Error::make<Elapsed>());
            if (idle_on_ && at >= idle_deadline_) {
                if (flag_) flag_->store(true);
                co_return Frame::fail(Error::make<Elapsed>());
            }
            co_return f;  // the outer deadline
        }
        if (idle_on_) idle_deadline_ = Clock::now() + kIdle;
        co_return f;
    }

    bool try_next(Frame& out) override {
        const auto now = Clock::now();
        if (total_ && now >= *total_) {
            out = Frame::fail(Error::make<Elapsed>());
            return true;
        }
        if (idle_on_ && now >= idle_deadline_) {
            if (flag_) flag_->store(true);
            out = Frame::fail(Error::make<Elapsed>());
            return true;
        }
        if (!inner_.try_next(out)) return false;
        if (idle_on_) idle_deadline_ = Clock::now() + kIdle;
        return true;
    }

private:
    Body inner_;
    std::shared_ptr<std::atomic<bool>> flag_;
    bool idle_on_;
    std::optional<Clock::time_point> total_;
    Clock::time_point idle_deadline_;
};

Body bounded(Body inner, std::shared_ptr<std::atomic<bool>> flag, bool idle_on,
             std::optional<Clock::time_point> total) {
    auto len = inner.exact_length();
    return Body::wrap_stream(std::make_unique<TimeoutBody>(std::move(inner), std::move(flag), idle_on, total), len);
}

}  // namespace

boost::asio::awaitable<Result<Response>> custom_timeout_layer(Request req, std::chrono::seconds default_total) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto total = take_request_timeout(req);
    const auto start = Clock::now();
    const auto duration = total ? std::chrono::seconds(static_cast<std::int64_t>(
                                      std::min<std::uint64_t>(*total, 100ull * 365 * 24 * 3600)))
                                : default_total;
    const auto deadline = start + duration;
    const bool idle_on = !req.headers.remove(kBypassDynamicTimeoutHeader).has_value();
    // Only a streamed request body can go idle.
    std::shared_ptr<std::atomic<bool>> flag;
    if (!req.body.is_full()) {
        flag = std::make_shared<std::atomic<bool>>(false);
        req.body = bounded(std::move(req.body), flag, idle_on, std::nullopt);
    }
    if (duration.count() == 0) co_return std::unexpected(Error::make<Elapsed>());

    // Below this layer a request waits only for its response head (and for the delays of composite
    // attempts); both give up at this deadline, which redirects and retries carry along.
    req.extensions.insert(TotalDeadline{deadline});
    // The network limit and request-id propagation share this frame.
    std::optional<Result<Response>> sent;
    if (auto refusal = network_limit_refusal()) {
        sent.emplace(std::unexpected(std::move(*refusal)));
    } else {
        const auto* rid = req.extensions.get<RequestId>();
        const std::string id = rid ? rid->value : std::string();
        auto r = co_await redirect_layer(std::move(req));
        if (r) propagate_request_id(id, *r);
        sent.emplace(std::move(r));
    }
    auto& r = *sent;
    if (!r && !r.error().as<Elapsed>() && Clock::now() >= deadline) co_return std::unexpected(Error::make<Elapsed>());
    if (!r) {
        if (flag && flag->load()) co_return std::unexpected(Error::make<Elapsed>());
        co_return std::move(r);
    }
    r->body = bounded(std::move(r->body), nullptr, idle_on, deadline);
    co_return std::move(r);
}

}  // namespace zuka_net::fetch
