/*
 * Watches one running request from a coroutine beside it. Spawning creates a state shared by the
 * coroutine and the returned receiver; the coroutine sleeps for the threshold, looks up the
 * endpoints in parallel and, if no lookup succeeds in time, puts an error into the state's slot,
 * where receive() picks it up. If one succeeds, the coroutine ends without touching the slot and
 * receive() goes on waiting. Destroying the receiver marks it dead, closes the slot and cancels
 * the timer on the strand.
 */
#include "infrastructure/net_timeout/request_watchdog.hpp"

#include "ai_config/source.hpp"
#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netdb.h>

#include <atomic>

namespace corvo::net_timeout {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code, http::HTTPRequestError)>;
using Results = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Held by shared pointer on both sides, so either may end first. The strand must be declared
// before the timer, which is built from it. With room for one error, the slot accepts it even when
// nobody is receiving yet.
struct WatchdogReceiver::State {
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand), slot(ex, 1) {}
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;  // touched on the strand only
    Slot slot;
    std::atomic<bool> receiver_alive{true};
};

std::vector<std::string> WatchdogNetwork::endpoints() {
    auto config = ai_config::get_boot_config();
    return {config.agent.misc.ide_cn, config.agent.misc.ide_us};
}

asio::awaitable<bool> WatchdogNetwork::resolves(std::string address) {
    auto lookup = [address = std::move(address)] {
        // Splits at the last colon: "name:443" gives host "name" and port "443", while "name"
        // alone keeps the whole text as host with port 80.
        std::size_t colon = address.rfind(':');
        std::string host = address.substr(0, colon);
        std::string port = colon == std::string::npos ? "80" : address.substr(colon + 1);
        // An endpoint without a value arrives here as ":80" and counts as a failed lookup.
        if (host.empty()) return false;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
        if (found) ::freeaddrinfo(found);
        return rc == 0;
    };
    auto ok = co_await base::run_blocking(std::move(lookup));
    // A blocking run that yields no value counts as not resolved.
    co_return ok.value_or(false);
}

namespace {

// Takes its shared pointers by value, because a lookup can outlast the check that started it; a
// result sent after the channel is closed is simply refused.
asio::awaitable<void> resolve_into(std::shared_ptr<WatchdogNetwork> network, std::string address,
                                   std::shared_ptr<Results> results) {
    bool ok = co_await network->resolves(std::move(address));
    results->try_send(boost::system::error_code{}, ok);
}

// True as soon as one address resolves; false when all have failed.
asio::awaitable<bool> first_success(std::shared_ptr<Results> results, std::size_t count) {
    // The count must match the lookups started. With two, false then true gives true, false twice
    // gives false, and a count of zero gives false at once.
    for (std::size_t i = 0; i < count; ++i) {
        auto [ec, ok] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
        if (ok) co_return true;
    }
    co_return false;
}

asio::awaitable<bool> network_reachable(std::shared_ptr<WatchdogNetwork> network, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> endpoints = network->endpoints();
    // One place for each lookup, so try_send finds room even when the receiver has stopped after
    // the first success.
    auto results = std::make_shared<Results>(executor, endpoints.size());
    for (auto& endpoint : endpoints)
        watchdog_tasks().spawn(resolve_into(network, endpoint + ":80", results), base::own_strand(executor));
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    auto success = first_success(results, endpoints.size());
    auto waited = co_await base::within(limit, std::move(success));
    results->close();
    // An empty result means that the limit passed, which counts as unreachable just as failed
    // lookups do.
    co_return waited && *waited;
}

asio::awaitable<void> watch_long_request(std::shared_ptr<WatchdogReceiver::State> state, std::string label,
                                         std::chrono::steady_clock::time_point start, std::uint64_t threshold_secs,
                                         std::shared_ptr<WatchdogNetwork> network, std::chrono::milliseconds limit) {
    state->timer.expires_after(std::chrono::seconds(threshold_secs));
    auto [waited] = co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The flag is needed beside the error code: the timer may already have expired when the cancel
    // reaches the strand, and the wait then ends without an error.
    if (waited || !state->receiver_alive) co_return;  // the request has finished, or the set was cancelled
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    CORVO_LOG_WARN("[{}] Request has been running for {}ms", label, elapsed_ms);
    bool reachable = co_await network_reachable(network, limit);
    if (reachable) co_return;
    http::HTTPRequestError error;
    error.kind = http::HTTPRequestError::Kind::default_error;  // the client's kind for code 996
    error.code = network_timeout_code;
    error.message = std::string(network_timeout_message);
    state->slot.try_send(boost::system::error_code{}, std::move(error));  // dropped when the receiver is gone
}

}  // namespace

WatchdogReceiver::~WatchdogReceiver() {
    // A moved-from receiver has no state and must leave the watchdog alone.
    if (!state_) return;
    state_->receiver_alive = false;
    state_->slot.close();
    // Posted because the timer may be touched on its strand only; the captured pointer keeps the
    // state alive until the cancel has run.
    asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

asio::awaitable<http::HTTPRequestError> WatchdogReceiver::receive() {
    auto [ec, error] = co_await state_->slot.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
        // Closed without an error: wait like an unanswered slot until the caller stops waiting.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        // Ends only by cancellation, which throws here, so the empty error below is not returned
        // for a closed slot.
        co_await forever.async_wait(asio::use_awaitable);
    }
    co_return error;
}

base::TaskSet& watchdog_tasks() {
    // Never deleted, so the set still exists for tasks that end during static destruction.
    static auto* set = new base::TaskSet("[RequestWatchdog]");
    return *set;
}

std::optional<WatchdogReceiver> spawn_request_watchdog(std::optional<bool> enabled, std::uint64_t threshold_secs,
                                                       std::string label, std::shared_ptr<WatchdogNetwork> network,
                                                       std::chrono::milliseconds check_limit) {
    if (enabled != true) return std::nullopt;
    if (!network) network = std::make_shared<WatchdogNetwork>();
    auto state = std::make_shared<WatchdogReceiver::State>(base::task_runtime().executor());
    const auto start = std::chrono::steady_clock::now();
    // Running the coroutine on the state's strand keeps its timer calls in order with the cancel
    // posted by the destructor.
    watchdog_tasks().spawn(
        watch_long_request(state, std::move(label), start, threshold_secs, std::move(network), check_limit),
        state->strand);
    return WatchdogReceiver(state);
}

}  // namespace corvo::net_timeout
