// Composite requests: several attempts at staggered times, the first response wins; when all fail,
// the error of the last one to fail is the result.
#include "fetch/layers.hpp"

#include "core/log.hpp"
#include "fetch/backend.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace zuka_net::fetch {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::pair<std::size_t, Result<Response>>;
using OutcomeChan = sync::Chan<Outcome>;
using Signals = std::vector<boost::asio::cancellation_signal>;

boost::asio::awaitable<void> run_attempt(std::size_t index, Clock::time_point start, Request req,
                                         OutcomeChan::Sender tx, std::shared_ptr<Signals> keep) {
    const auto* deadline = req.extensions.get<TotalDeadline>();
    Result<Response> r = std::unexpected(Error::make<Elapsed>());
    if (deadline && start >= deadline->at) {
        co_await sleep_until(deadline->at);
    } else {
        co_await sleep_until(start);
        r = co_await dynamic_backend(std::move(req));
    }
    Outcome o{index, std::move(r)};
    (void)tx.try_send(o);
    (void)keep;
}

// Stops the attempts still running when the race ends, however it ends.
struct StopRest {
    std::shared_ptr<Signals> signals;
    std::vector<bool>* done;
    ~StopRest() {
        for (std::size_t i = 0; i < signals->size(); ++i)
            if (!(*done)[i]) (*signals)[i].emit(boost::asio::cancellation_type::terminal);
    }
};

boost::asio::awaitable<Result<Response>> fetch_composite_request(std::vector<std::pair<Request, Clock::time_point>> attempts) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto signals = std::make_shared<Signals>(attempts.size());
    std::vector<bool> done(attempts.size(), false);
    auto [tx, rx] = OutcomeChan::make(OutcomeChan::unbounded);
    for (std::size_t i = 0; i < attempts.size(); ++i)
        boost::asio::co_spawn(ex, run_attempt(i, attempts[i].second, std::move(attempts[i].first), tx, signals),
                              boost::asio::bind_cancellation_slot((*signals)[i].slot(), boost::asio::detached));
    tx.reset();
    StopRest stop{signals, &done};
    std::size_t remaining = attempts.size();
    for (;;) {
        auto o = co_await rx.recv();
        if (!o) co_return std::unexpected(Error::make<MessageError>("composite attempts ended without a result"));
        done[o->first] = true;
        --remaining;
        if (o->second || remaining == 0) co_return std::move(o->second);
    }
}

}  // namespace

std::string debug(const std::vector<CompositeRequestConfig>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto& c = list[i];
        if (i) out += ", ";
        out += "CompositeRequestConfig { isolation: ";
        out += c.isolation ? "true" : "false";
        out += ", quic_bypass: ";
        out += c.quic_bypass ? "true" : "false";
        out += ", isolation_key: ";
        out += c.isolation_key ? "Some(" + quoted(*c.isolation_key) + ")" : std::string("None");
        out += ", delay_ms: " + std::to_string(c.delay_ms) + " }";
    }
    return out + "]";
}

boost::asio::awaitable<Result<Response>> composite_layer(Request req) {
    auto configs = req.extensions.remove<CompositeConfigs>();
    if (!configs) co_return co_await dynamic_backend(std::move(req));
    const auto* rid = req.extensions.get<RequestId>();
    log::event(log::Level::debug, "zuka_net::fetch::layer::composite",
               "composite connection, req_id: " + (rid ? rid->value : std::string()) + " config: " + debug(configs->list));
    const auto now = Clock::now();
    std::vector<std::pair<Request, Clock::time_point>> attempts;
    for (const auto& cfg : configs->list) {
        auto body = req.body.try_clone();
        if (!body) {
            log::event(log::Level::warn, "zuka_net::fetch::layer::composite",
                       "Failed to clone request for composite connection");
            continue;
        }
        Request attempt = clone_request(req);
        attempt.body = std::move(*body);
        if (cfg.isolation) attempt.extensions.insert(IsolationKey{cfg.isolation_key.value_or(kDefaultIsolationKey)});
        if (cfg.quic_bypass) attempt.extensions.insert(QuicBypass{});
        // A negative delay starts the attempt at once.
        attempts.emplace_back(std::move(attempt), now + std::chrono::milliseconds(std::max(0, cfg.delay_ms)));
    }
    if (attempts.empty()) co_return co_await dynamic_backend(std::move(req));
    co_return co_await fetch_composite_request(std::move(attempts));
}

}  // namespace zuka_net::fetch
