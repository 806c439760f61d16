#pragma once
// The engine client: the process-wide engine, its executor thread "pylox" (listeners and
// WebSocket clients), single engine calls, and send_raw, which turns one prepared request into an
// engine URL request whose callbacks hand their results straight to the awaiting task.

#include "core/http.hpp"
#include "pylox/body.hpp"
#include "pylox/error.hpp"
#include "sync/chan.hpp"

#include <ferrok/ferrok.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ferrok {
class AsioLoopDriver;
}

namespace zuka_net::pylox {

struct ExecutorContext;

struct Client {
    Cronet_Engine* engine;
    Cronet_Executor* executor;
    ExecutorContext* context;
    // Where the engine's HTTP transfers run, when not on a thread of the engine's own.
    ferrok::AsioLoopDriver* network = nullptr;

    // The executor's single-thread runtime, where the binding runs its own tasks.
    boost::asio::any_io_executor runtime() const;
    void set_proxy(const std::string& text) const;
    void trigger_get_domain(Cronet_PyloxParams* params) const;
    const char* add_event_listener(const char* name, Cronet_EventListenerFunc callback) const;
};

class GlobalClient {
public:
    // Succeeds at once when a client exists; otherwise creates and starts the engine and the
    // executor thread. With `network` contexts, the engine's HTTP transfers run there (a socket is
    // waited for on the context of the thread that starts using it, as `current` names it, and the
    // request callbacks start from those threads) instead of on a thread of the engine's own. A
    // failure leaves no engine behind and stores nothing.
    static std::expected<void, Error> init(Cronet_EngineParams* params, const std::string& thread_name,
                                           std::vector<boost::asio::any_io_executor> network = {},
                                           int (*current)() = nullptr);
    static bool is_initialized();
    static const Client* try_get();
    static const Client& get();
};

struct EngineResponse {
    ResponseHead head;
    Body body;
};
using SendResult = std::expected<EngineResponse, Error>;

// The request log of one finished request; keeps the engine request alive.
class RequestLog {
public:
    explicit RequestLog(UrlRequestRef r) : req_(std::move(r)) {}
    // The engine's log text, or null.
    const char* get() const;

private:
    UrlRequestRef req_;
};

using Outcome = std::variant<std::uint16_t, Error>;
using LogItem = std::pair<Outcome, RequestLog>;
using LogChan = sync::Chan<LogItem>;

struct LogReceipt {
    LogChan::Sender tx;
    static std::pair<LogReceipt, LogChan::Receiver> pair();
};

using ResponseChan = sync::Chan<SendResult>;

// Releases what was made for a request that the engine never started (its callback with the
// context, and the upload provider): the engine calls neither then.
class Unstarted {
public:
    Unstarted(Cronet_UrlRequestCallback* cb, Cronet_UploadDataProvider* provider) : cb_(cb), provider_(provider) {}
    Unstarted(Unstarted&& o) noexcept
        : cb_(std::exchange(o.cb_, nullptr)), provider_(std::exchange(o.provider_, nullptr)) {}
    Unstarted(const Unstarted&) = delete;
    ~Unstarted();
    void disarm() { cb_ = nullptr, provider_ = nullptr; }

private:
    Cronet_UrlRequestCallback* cb_;
    Cronet_UploadDataProvider* provider_;
};

class SendFuture {
public:
    struct NotStarted {
        UrlRequestRef req;
        ResponseChan::Receiver rx;
        CancelFlag flag;
        Unstarted unstarted;
    };
    struct InitFailed {
        Error error;
    };
    explicit SendFuture(std::variant<NotStarted, InitFailed> s) : state_(std::move(s)) {}
    SendFuture(SendFuture&&) noexcept = default;

    // Starts the request and waits for its response head; nothing when the deadline passes first.
    // Abandoning the wait (deadline or cancellation) cancels the engine request; dropping the
    // future unawaited neither starts nor cancels it.
    static boost::asio::awaitable<std::optional<SendResult>> wait(
        SendFuture f, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

private:
    std::variant<NotStarted, InitFailed> state_;
};

// `params` is consumed (destroyed before returning on every path); `url` is borrowed. The
// request's engine callbacks run on the engine's thread or the caller's, one at a time; the
// tasks they start run on `strand`, the awaiting task's own.
SendFuture send_raw(const Client& client, boost::asio::any_io_executor strand, const char* url,
                    Cronet_UrlRequestParams* params, bool follow_redirect, Body body, std::optional<LogReceipt> log);

// Records of the requests and event logs the engine makes on its own behalf.
struct InnerRequestInfo {
    std::string url;
    std::string request_log;
    std::int64_t cost = 0;
    bool succ = false;
};
struct InnerEventLogInfo {
    std::string log_type;
    std::string log_content;
};
using InnerRequestChan = sync::Chan<InnerRequestInfo>;
using InnerEventLogChan = sync::Chan<InnerEventLogInfo>;

// Once per process; later calls fail with "already inited".
std::expected<void, Error> init_inner_request_info_listener(const Client& client, InnerRequestChan::Sender requests,
                                                            InnerEventLogChan::Sender event_logs);

// Store region: the function receives both texts with their lengths.
using StoreRegionFn = void (*)(const char* first, std::size_t first_len, const char* second, std::size_t second_len);
void add_store_region_listener(StoreRegionFn fn);
void update_store_region_config_from_response(const std::vector<std::pair<std::string, std::string>>& headers,
                                              const char* content);

}  // namespace zuka_net::pylox
