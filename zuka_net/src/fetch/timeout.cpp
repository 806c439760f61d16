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
// Elapsed (and an idle expiry sets the request's timed-out flag).
class TimeoutBody final : public ChunkStream {
public:
    TimeoutBody(Body inner, std::shared_ptr<std::atomic<bool>> flag, bool idle_on,
                std::optional<Clock::time_point> total)
        : inner_(std::move(inner)), flag_(std::move(flag)), idle_on_(idle_on), total_(total),
          idle_deadline_(Clock::now() + kIdle) {}

    boost::asio::awaitable<Frame> next() override {
        using namespace boost::asio::experimental::awaitable_operators;
        const auto now = Clock::now();
        if (total_ && now >= *total_) co_return Frame::fail(Error::make<Elapsed>());
        if (idle_on_ && now >= idle_deadline_) {
            flag_->store(true);
            co_return Frame::fail(Error::make<Elapsed>());
        }
        std::optional<Clock::time_point> wake;
        if (idle_on_) wake = idle_deadline_;
        if (total_ && (!wake || *total_ < *wake)) wake = total_;
        Frame f;
        if (wake) {
            auto read = inner_.next();
            auto timer = sleep_until(*wake);
            auto r = co_await (std::move(read) || std::move(timer));
            if (r.index() == 1) {
                if (total_ && Clock::now() >= *total_) co_return Frame::fail(Error::make<Elapsed>());
                flag_->store(true);
                co_return Frame::fail(Error::make<Elapsed>());
            }
            f = std::get<0>(std::move(r));
        } else {
            f = co_await inner_.next();
        }
        if (idle_on_) idle_deadline_ = Clock::now() + kIdle;
        co_return f;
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
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (!req.body.is_full()) req.body = bounded(std::move(req.body), flag, idle_on, std::nullopt);
    if (duration.count() == 0) co_return std::unexpected(Error::make<Elapsed>());

    auto work = limit_layer(std::move(req));
    auto timer = sleep_until(deadline);
    auto raced = co_await (std::move(work) || std::move(timer));
    if (raced.index() == 1) co_return std::unexpected(Error::make<Elapsed>());
    auto r = std::get<0>(std::move(raced));
    if (!r) {
        if (flag->load()) co_return std::unexpected(Error::make<Elapsed>());
        co_return r;
    }
    r->body = bounded(std::move(r->body), std::make_shared<std::atomic<bool>>(false), idle_on, deadline);
    co_return r;
}

}  // namespace zuka_net::fetch
