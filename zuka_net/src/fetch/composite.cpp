// Composite requests: several attempts at staggered times, the first response wins (of attempts
// that finish together, the one earlier in the list); when all fail, the error of the last one
// taken is the result.
#include "fetch/layers.hpp"

#include "core/log.hpp"
#include "fetch/backend.hpp"

#include "corvo/base/task_set.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace zuka_net::fetch {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = std::pair<std::size_t, Result<Response>>;
using OutcomeChan = sync::Chan<Outcome>;
boost::asio::awaitable<void> run_attempt(std::size_t index, Clock::time_point start, Request req, Backend backend,
                                         OutcomeChan::Sender tx) {
    const auto* deadline = req.extensions.get<TotalDeadline>();
    Result<Response> r = std::unexpected(Error::make<Elapsed>());
    if (deadline && start >= deadline->at) {
        co_await sleep_until(deadline->at);
    } else {
        co_await sleep_until(start);
        r = co_await backend(std::move(req));
    }
    Outcome o{index, std::move(r)};
    (void)tx.try_send(o);
}

// Races the attempts. Whenever the race looks, it takes the first finished attempt in the current
// list; taking one moves the last attempt of the list into its place. A response wins; an error
// counts only when no attempt is left.
boost::asio::awaitable<Result<Response>> fetch_composite_request(std::vector<std::pair<Request, Clock::time_point>> attempts,
                                                                 Backend backend) {
    auto ex = co_await boost::asio::this_coro::executor;
    const std::size_t n = attempts.size();
    auto [tx, rx] = OutcomeChan::make(OutcomeChan::unbounded);
    // The race owns its attempts: those still running when it ends, however it ends, are stopped.
    corvo::base::TaskSet running("[zuka_net composite]");
    for (std::size_t i = 0; i < n; ++i)
        running.spawn(run_attempt(i, attempts[i].second, std::move(attempts[i].first), backend, tx), ex);
    tx.reset();
    std::vector<std::size_t> list(n);
    for (std::size_t i = 0; i < n; ++i) list[i] = i;
    std::vector<std::optional<Result<Response>>> finished(n);
    for (;;) {
        auto first = co_await rx.recv();
        if (!first) co_return std::unexpected(Error::make<MessageError>("composite attempts ended without a result"));
        finished[first->first].emplace(std::move(first->second));
        // Attempts that finished at the same moment are all in by now.
        std::optional<Outcome> more;
        while (rx.try_recv(more) == sync::TryRecv::item) {
            finished[more->first].emplace(std::move(more->second));
            more.reset();
        }
        for (;;) {
            auto at = std::find_if(list.begin(), list.end(), [&](std::size_t i) { return finished[i].has_value(); });
            if (at == list.end()) break;
            const std::size_t index = *at;
            *at = list.back();
            list.pop_back();
            Result<Response> r = std::move(*finished[index]);
            if (r || list.empty()) co_return r;
        }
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
    if (!req.extensions.contains<CompositeConfigs>()) return dynamic_backend(std::move(req));
    return composite_layer(std::move(req), Backend(&dynamic_backend));
}

boost::asio::awaitable<Result<Response>> composite_layer(Request req, Backend backend) {
    auto configs = req.extensions.remove<CompositeConfigs>();
    if (!configs) co_return co_await backend(std::move(req));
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
    if (attempts.empty()) co_return co_await backend(std::move(req));
    co_return co_await fetch_composite_request(std::move(attempts), std::move(backend));
}

}  // namespace zuka_net::fetch
