#include "infrastructure/telemetry/drelm_collector.hpp"

#include "infrastructure/http/plain_client.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/telemetry/drelm_sender.hpp"
#include "infrastructure/telemetry/monitoring_senders.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace corvo::telemetry {
namespace {

namespace asio = boost::asio;
using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

std::string duration_debug(std::chrono::nanoseconds d) {
    using namespace std::chrono;
    auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    return fmt::format("{}ns", ns);
}

}  // namespace

std::string collector_config_debug(const CollectorConfig& c) {
    return fmt::format("CollectorConfig {{ max_events: {}, max_wait_duration: {} }}", c.max_events,
                       duration_debug(c.max_wait_duration));
}

bool should_flush(const CollectorState& state, const CollectorConfig& config, std::chrono::steady_clock::time_point now) {
    if (state.events.size() >= config.max_events) return true;
    if (!state.last_event_time) return false;
    return now - *state.last_event_time >= config.max_wait_duration;
}

std::string_view drelm_region_code(std::string_view edition) { return edition == "tamsin" ? "sg" : "cn"; }

std::string drelm_region_code() {
    // The edition of the running application: its product provider, as the request records read it.
    return std::string(drelm_region_code(base::env_or(base::env::product_provider, "tamsin")));
}

std::expected<http::HeaderMap, std::string> build_drelm_headers(std::string_view domain, std::string_view origin) {
    if (!http::is_valid_header_value(domain)) return std::unexpected(std::string("failed to parse header value"));
    http::HeaderMap h;
    h.insert("authority", std::string(domain));
    h.insert("accept", "*/*");
    h.insert("accept-language", "zh-CN");
    h.insert("content-type", "application/json");
    h.insert("origin", std::string(origin));
    h.insert("sec-ch-ua", R"("Not.A/Brand";v="8", "Chromium";v="114")");
    h.insert("sec-ch-ua-mobile", "?0");
    h.insert("sec-fetch-dest", R"("macOS")");
    h.insert("sec-fetch-mode", R"("cors")");
    h.insert("sec-fetch-site", R"("cross-site")");
    h.insert("user-agent",
             "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
             "code-oss-dev/1.84.1 Chrome/114.0.5735.289 Electron/25.9.2 Safari/537.36");
    return h;
}

std::shared_ptr<DrelmBatchSender> web_batch_sender() { return make_web_batch_sender(); }

void log_refused_batch(std::size_t count, std::string_view failure) {
    CORVO_LOG_DEBUG("Sending batch of {} events", count);
    CORVO_LOG_ERROR("Failed to send drelm batch: {}", failure);
}

struct DrelmCollector::Impl {
    Impl(asio::any_io_executor ex, CollectorConfig c, std::shared_ptr<DrelmBatchSender> s)
        : config(c), sender(std::move(s)), wake(ex, 1) {}
    CollectorConfig config;
    std::shared_ptr<DrelmBatchSender> sender;
    mutable std::mutex m;
    CollectorState state;
    bool stopped = false;
    // The task waits with no time set: only then must the first record of an empty buffer wake it.
    // A task that waits for a time wakes then by itself and finds the later deadline.
    bool waits_untimed = false;
    Wake wake;  // one slot: an append while the task is busy is remembered

    void notify() { wake.try_send(boost::system::error_code{}); }

    // Under m: the first max_events records (at least one) of a buffer that holds some.
    std::vector<boost::json::object> take_batch() {
        auto& events = state.events;
        const std::size_t n = std::min(events.size(), std::max<std::size_t>(config.max_events, 1));
        std::vector<boost::json::object> taken;
        taken.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            taken.push_back(std::move(events.front()));
            events.pop_front();
        }
        if (events.empty()) state.last_event_time.reset();
        return taken;
    }

    // A full buffer that the sender refuses now: a batch of it ends here, and true. False when it
    // has to be sent.
    bool drop_refused() {
        const auto failure = sender->refusal();
        if (!failure) return false;
        std::vector<boost::json::object> taken;
        {
            std::lock_guard lock(m);
            // the task may have taken it meanwhile, and logs it itself
            if (stopped || state.events.size() < config.max_events) return true;
            taken = take_batch();
        }
        log_refused_batch(taken.size(), *failure);
        return true;
    }
};

namespace {

asio::awaitable<void> wait_for_wake(DrelmCollector::Impl& impl) {
    boost::system::error_code ec;
    co_await impl.wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> collector_task(std::shared_ptr<DrelmCollector::Impl> impl) {
    for (;;) {
        std::vector<boost::json::object> taken;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        {
            std::lock_guard lock(impl->m);
            if (impl->stopped) co_return;
            impl->waits_untimed = false;
            if (should_flush(impl->state, impl->config)) {
                // a batch holds at most max_events; what is left goes in the next rounds
                if (!impl->state.events.empty()) taken = impl->take_batch();
            } else if (impl->state.last_event_time) {
                deadline = *impl->state.last_event_time +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(impl->config.max_wait_duration);
            } else {
                impl->waits_untimed = true;
            }
        }
        if (!taken.empty()) {
            co_await impl->sender->send(std::move(taken));
            continue;
        }
        if (deadline) {
            (void)co_await base::before(*deadline, wait_for_wake(*impl));
        } else {
            co_await wait_for_wake(*impl);
        }
    }
}

}  // namespace

std::shared_ptr<DrelmCollector> DrelmCollector::start(CollectorConfig config, std::shared_ptr<DrelmBatchSender> sender,
                                                      asio::any_io_executor ex) {
    auto impl = std::make_shared<Impl>(ex, config, std::move(sender));
    std::shared_ptr<DrelmCollector> c(new DrelmCollector(config, impl));
    // Owned by the collector: stop() (or its destruction) ends it.
    spawn_background(collector_task(impl), ex);
    return c;
}

DrelmCollector::~DrelmCollector() { stop(); }

void DrelmCollector::append(boost::json::object event) {
    // The name of a wire record sits in its payload; a bare record carries it at the top.
    const auto* name = event.if_contains("name");
    if (!name) {
        if (const auto* payload = event.if_contains("payload"); payload && payload->is_object())
            name = payload->as_object().if_contains("name");
    }
    std::string_view n = name && name->is_string() ? std::string_view(name->get_string()) : std::string_view();
    if (!telemetry_event_allowed(n)) return;
    bool filled = false;  // this record fills the buffer
    bool wake = false;
    {
        std::lock_guard lock(impl_->m);
        if (impl_->stopped) return;
        auto& events = impl_->state.events;
        events.push_back(std::move(event));
        impl_->state.last_event_time = std::chrono::steady_clock::now();
        // The task has work only when the buffer is full, or when it has begun to fill while the
        // task waits with no time set; a task waiting for an older deadline finds the later one
        // then and waits on.
        filled = events.size() == impl_->config.max_events;
        wake = events.size() >= impl_->config.max_events || (events.size() == 1 && impl_->waits_untimed);
    }
    if (filled && impl_->drop_refused()) return;
    if (wake) impl_->notify();
}

std::size_t DrelmCollector::buffered() const {
    std::lock_guard lock(impl_->m);
    return impl_->state.events.size();
}

void DrelmCollector::stop() {
    {
        std::lock_guard lock(impl_->m);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->notify();
}

std::shared_ptr<DrelmCollector> init_global_drelm_collector(std::shared_ptr<DrelmBatchSender> sender) {
    CORVO_LOG_INFO("Initializing global DrelmCollector with default config");
    CollectorConfig config;
    auto c = DrelmCollector::start(config, std::move(sender), base::task_runtime().executor());
    CORVO_LOG_INFO("DrelmCollector started with config: {}", collector_config_debug(config));
    return c;
}

std::shared_ptr<DrelmCollector> global_web_drelm_collector() {
    static auto* c = new std::shared_ptr<DrelmCollector>(init_global_drelm_collector(web_batch_sender()));
    return *c;
}

std::shared_ptr<DrelmCollector> global_metrova_drelm_collector() {
    static auto* c = new std::shared_ptr<DrelmCollector>(init_global_drelm_collector(make_metrova_batch_sender()));
    return *c;
}

}  // namespace corvo::telemetry
