/*
 * Starts the engine client once and carries its reports to the host's callbacks. init_engine()
 * creates the client, applies a fixed proxy and connects the engine's inner records, which travel
 * through channels to drain tasks on the runtime. The callbacks sit in atomics that are filled
 * once, and a report reads the pointer each time, so one stored late still gets later reports. The
 * configuration must be installed before init_engine(), and the runtime built too: without it the
 * worker list is empty and the drain tasks are dropped.
 */
#include "core/engine.hpp"

#include "core/log.hpp"

#include "corvo/base/utf8.hpp"

#include <atomic>
#include <mutex>

namespace zuka_net {
namespace {

std::atomic<ZukaNetReportCallback> g_report{nullptr};
std::atomic<ZukaNetNetworkLimitCallback> g_network_limit{nullptr};
std::mutex g_init_engine_mutex;
std::atomic<bool> g_engine_started{false};

// Receiver and handler are parameters by value, so they live in the coroutine frame as long as the
// loop. The loop ends when recv() gives nothing. An exception from the handler ends it as well,
// and the wrapper in spawn() logs it.
boost::asio::awaitable<void> drain_requests(pylox::InnerRequestChan::Receiver rx,
                                            std::function<void(pylox::InnerRequestInfo)> handler) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        handler(std::move(*item));
    }
}

boost::asio::awaitable<void> drain_event_logs(pylox::InnerEventLogChan::Receiver rx,
                                              std::function<void(pylox::InnerEventLogInfo)> handler) {
    for (;;) {
        auto item = co_await rx.recv();
        if (!item) co_return;
        handler(std::move(*item));
    }
}

std::string outcome_text(const pylox::Outcome& o) {
    if (const auto* s = std::get_if<std::uint16_t>(&o)) return "Ok(" + std::to_string(*s) + ")";
    return "Err(" + std::get<pylox::Error>(o).debug() + ")";
}

}  // namespace

void store_report_callback(ZukaNetReportCallback cb) {
    ZukaNetReportCallback expected = nullptr;
    // The exchange succeeds only from null, so a later callback is ignored, and a null argument
    // never uses up the slot.
    if (cb) g_report.compare_exchange_strong(expected, cb);
}

void store_network_limit_callback(ZukaNetNetworkLimitCallback cb) {
    ZukaNetNetworkLimitCallback expected = nullptr;
    if (cb) g_network_limit.compare_exchange_strong(expected, cb);
}

void pylox_report_wrapper(const Request& head, const pylox::Outcome& outcome, const pylox::RequestLog& rlog) {
    const char* text = rlog.get();
    // Without log text there is neither a log line nor a host callback.
    if (!text) return;
    const std::string* rid = head.headers.get("x-request-id");
    // An id with other characters is logged as empty rather than passed on.
    const std::string req_id = rid && is_visible_ascii(*rid) ? *rid : std::string();
    log::event(log::Level::info, "zuka_net::ffi::capi", "[rlog]",
               {{"req_id", quoted(req_id)},
                {"ret", outcome_text(outcome)},
                {"request_log", quoted(corvo::base::utf8::sanitize(text))}});
    ZukaNetReportCallback cb = g_report.load();
    if (!cb) return;
    std::string url(head.uri.buffer());
    // The host gets a C string, which an embedded NUL would cut short; such a URL is sent as empty
    // instead of as a misleading prefix.
    if (url.find('\0') != std::string::npos) url.clear();
    // Stays 0 for an engine error that is neither a Code nor a Failed; a status such as 404 is
    // passed as it is.
    std::int32_t code = 0;
    if (const auto* s = std::get_if<std::uint16_t>(&outcome)) {
        code = *s;
    } else {
        const auto& e = std::get<pylox::Error>(outcome).value();
        if (const auto* c = std::get_if<pylox::Code>(&e)) code = c->code;
        else if (const auto* f = std::get_if<pylox::Failed>(&e)) code = static_cast<std::int32_t>(f->code);
    }
    // `url` is a local copy, so its pointer is good only during the call; a host that needs the
    // text later must copy it. The host receives the raw log text, while the log line above has
    // the sanitized one.
    cb(url.c_str(), code, text);
}

std::optional<std::string> network_limit_check_wrapper() {
    ZukaNetNetworkLimitCallback cb = g_network_limit.load();
    if (!cb) return std::nullopt;
    // Sized to the largest value the one-byte length can hold, so `n` never reaches past the
    // buffer.
    std::uint8_t buffer[255] = {};
    const std::uint8_t n = cb(buffer);
    if (n == 0) return std::nullopt;
    std::string_view reason(reinterpret_cast<const char*>(buffer), n);
    const std::size_t valid_up_to = corvo::base::utf8::valid_prefix(reason);
    if (valid_up_to == reason.size()) return std::string(reason);
    // Still a reason, so the network stays limited when the host's text is malformed: if the first
    // bad byte follows 4 valid ones, the text names index 4.
    return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(valid_up_to);
}

void inner_request_handler(pylox::InnerRequestInfo info) {
    log::event(log::Level::info, "zuka_net::ffi::capi", "inner request info",
               {{"url", quoted(info.url)},
                {"succ", info.succ ? "true" : "false"},
                {"cost", std::to_string(info.cost)},
                {"request_log", quoted(info.request_log)}});
    if (ZukaNetReportCallback cb = g_report.load())
        cb(info.url.c_str(), info.succ ? 200 : 0, info.request_log.c_str());
}

void inner_event_log_handler(pylox::InnerEventLogInfo info) {
    log::event(log::Level::info, "zuka_net::ffi::capi", "inner event log info",
               {{"log_type", quoted(info.log_type)}, {"event_log_content", quoted(info.log_content)}});
}

void init_inner_log(const Config& cfg) {
    if (!cfg.inner_request_handler && !cfg.inner_event_log_handler) return;
    // Both channels are made even when just one handler is set, because the listener takes both
    // senders.
    auto [req_tx, req_rx] = pylox::InnerRequestChan::make(64);
    auto [ev_tx, ev_rx] = pylox::InnerEventLogChan::make(64);
    // A failure here is only logged and does not stop init_engine().
    auto r = pylox::init_inner_request_info_listener(pylox::GlobalClient::get(), std::move(req_tx), std::move(ev_tx));
    if (!r)
        log::event(log::Level::warn, "zuka_net", "init inner_request info listener failed: " + r.error().debug());
    // The handler is copied into the task, which therefore does not depend on `cfg` staying alive.
    if (cfg.inner_request_handler) spawn(drain_requests(std::move(req_rx), cfg.inner_request_handler));
    if (cfg.inner_event_log_handler) spawn(drain_event_logs(std::move(ev_rx), cfg.inner_event_log_handler));
    // A queue without a handler is closed here, when its receiver goes.
}

std::expected<void, Error> init_engine() {
    if (g_engine_started.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(g_init_engine_mutex);
    // A second caller that waited on the mutex finds the work done and does not start the engine
    // again.
    if (g_engine_started.load(std::memory_order_acquire)) return {};
    const Config* cfg = config();
    if (!cfg) return std::unexpected(Error::make<NotReady>());
    if (!pylox::GlobalClient::is_initialized()) {
        // current_worker() indexes the same order as the list from runtime_workers(), so the two
        // must be changed together.
        auto r = pylox::GlobalClient::init(cfg->engine_params, "pylox", runtime_workers(), &current_worker);
        // Returns with the started flag still unset, so the next caller tries again.
        if (!r) return std::unexpected(pylox::boxed(r.error()));
        // Three results: an error when the proxy cannot be converted, a text for a fixed proxy,
        // and an empty optional for other modes, for which set_proxy() is not called.
        auto proxy = cfg->with_proxy([](const ProxyMode& m) -> std::expected<std::optional<std::string>, std::string> {
            if (const auto* s = std::get_if<ProxyScheme>(&m)) {
                auto t = s->to_pylox_cstr();
                if (!t) return std::unexpected(t.error());
                return std::optional<std::string>(*t);
            }
            return std::optional<std::string>();
        });
        if (!proxy) return std::unexpected(Error::make<MessageError>(proxy.error()));
        if (*proxy) pylox::GlobalClient::get().set_proxy(**proxy);
        init_inner_log(*cfg);
    }
    // Set last, and with release order, so a caller on the lock-free path at the top sees the
    // finished setup.
    g_engine_started.store(true, std::memory_order_release);
    return {};
}

}  // namespace zuka_net
