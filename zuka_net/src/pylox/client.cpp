#include "pylox/client.hpp"

#include "core/log.hpp"
#include "pylox/detail.hpp"

#include <ferrok/asio_loop_driver.hpp>

#include <boost/asio/post.hpp>
#include <boost/container/devector.hpp>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace zuka_net::pylox {
namespace {

void execute_fn(Cronet_Executor* self, Cronet_Runnable* runnable) {
    auto* ctx = static_cast<ExecutorContext*>(Cronet_Executor_GetClientContext(self));
    boost::asio::post(ctx->ioc, [runnable] {
        Cronet_Runnable_Run(runnable);
        Cronet_Runnable_Destroy(runnable);
    });
}

// A request's own executor. Its runnables run one at a time, in order, on the thread that hands
// them over (the engine's thread, or a task calling into the engine) unless another thread is
// already running this request's runnables: then that thread runs them next. A runnable handed
// over from inside a runnable waits for it to return. So the engine's callbacks reach the awaiting
// task with no thread between them.
struct RequestExecutor : std::enable_shared_from_this<RequestExecutor> {
    RequestExecutor();
    RequestExecutor(const RequestExecutor&) = delete;
    RequestExecutor& operator=(const RequestExecutor&) = delete;
    ~RequestExecutor() { Cronet_Executor_Destroy(executor); }
    Cronet_Executor* executor;
    std::mutex m;
    boost::container::devector<Cronet_Runnable*> queue;
    bool running = false;
};

void execute_serially(Cronet_Executor* self, Cronet_Runnable* runnable) {
    auto* ex = static_cast<RequestExecutor*>(Cronet_Executor_GetClientContext(self));
    {
        std::lock_guard lock(ex->m);
        ex->queue.push_back(runnable);
        if (ex->running) return;
        ex->running = true;
    }
    // A runnable may drop the request's last hold on the executor.
    auto keep = ex->shared_from_this();
    for (;;) {
        Cronet_Runnable* next = nullptr;
        {
            std::lock_guard lock(ex->m);
            if (ex->queue.empty()) {
                ex->running = false;
                return;
            }
            next = ex->queue.front();
            ex->queue.pop_front();
        }
        Cronet_Runnable_Run(next);
        Cronet_Runnable_Destroy(next);
    }
}

RequestExecutor::RequestExecutor() : executor(Cronet_Executor_CreateWith(&execute_serially)) {
    Cronet_Executor_SetClientContext(executor, this);
}

// The executor thread runs its runtime until the process ends.
std::expected<std::pair<Cronet_Executor*, ExecutorContext*>, Error> new_executor(const std::string& name) {
    auto* ctx = new ExecutorContext;
    try {
        ctx->thread = std::thread([ctx, name] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            ctx->ioc.run();
        });
    } catch (const std::system_error& e) {
        delete ctx;
        return std::unexpected(Error(Any{std::make_shared<const IoError>(e.what())}));
    }
    Cronet_Executor* ex = Cronet_Executor_CreateWith(&execute_fn);
    Cronet_Executor_SetClientContext(ex, ctx);
    return std::pair{ex, ctx};
}

std::mutex g_client_mutex;
std::atomic<const Client*> g_client{nullptr};

}  // namespace

Unstarted::~Unstarted() {
    if (cb_) {
        delete static_cast<RequestContext*>(Cronet_UrlRequestCallback_GetClientContext(cb_));
        Cronet_UrlRequestCallback_Destroy(cb_);
    }
    if (provider_) discard_upload_data_provider(provider_);
}

boost::asio::any_io_executor Client::runtime() const { return context->ioc.get_executor(); }

void Client::set_proxy(const std::string& text) const { Cronet_Engine_SetProxyConfig(engine, text.c_str()); }

void Client::trigger_get_domain(Cronet_PyloxParams* params) const { Cronet_Engine_TriggerGetDomain(engine, params); }

const char* Client::add_event_listener(const char* name, Cronet_EventListenerFunc callback) const {
    return Cronet_Engine_AddEventListener(engine, name, callback, executor);
}

std::expected<void, Error> GlobalClient::init(Cronet_EngineParams* params, const std::string& thread_name,
                                              std::vector<boost::asio::any_io_executor> network, int (*current)()) {
    if (g_client.load(std::memory_order_acquire)) return {};
    std::lock_guard lock(g_client_mutex);
    if (g_client.load(std::memory_order_acquire)) return {};
    Cronet_Engine* engine = Cronet_Engine_Create();
    Cronet_Engine_SetInitModeWithInject(engine, 0);
    std::unique_ptr<ferrok::AsioLoopDriver> driver;
    if (!network.empty()) {
        driver = std::make_unique<ferrok::AsioLoopDriver>(std::move(network), current);
        driver->attach(engine);
    }
    auto discard = [&] {
        if (driver) driver->detach();
        Cronet_Engine_Shutdown(engine);
        Cronet_Engine_Destroy(engine);
    };
    const Cronet_RESULT r = Cronet_Engine_StartWithParams(engine, params);
    if (r != 0) {
        discard();
        return std::unexpected(Error(Code{r}));
    }
    auto ex = new_executor(thread_name);
    if (!ex) {
        discard();
        return std::unexpected(ex.error());
    }
    // The engine and its driver live until the process ends.
    g_client.store(new Client{engine, ex->first, ex->second, driver.release()}, std::memory_order_release);
    return {};
}

bool GlobalClient::is_initialized() { return g_client.load(std::memory_order_acquire) != nullptr; }

const Client* GlobalClient::try_get() { return g_client.load(std::memory_order_acquire); }

const Client& GlobalClient::get() {
    const Client* c = try_get();
    if (!c) abort("Global client is not initialized", "", __FILE__, __LINE__);
    return *c;
}

const char* RequestLog::get() const { return Cronet_UrlRequest_GetRequestLog(req_->req); }

std::pair<LogReceipt, LogChan::Receiver> LogReceipt::pair() {
    auto [tx, rx] = LogChan::make(1);
    return {LogReceipt{std::move(tx)}, std::move(rx)};
}

SendFuture send_raw(const Client& client, boost::asio::any_io_executor strand, const char* url,
                    Cronet_UrlRequestParams* params, bool follow_redirect, Body body, std::optional<LogReceipt> log) {
    // The engine may post to the executor until the request is destroyed and its upload provider
    // closed; both keep it.
    auto executor = std::make_shared<RequestExecutor>();
    auto runtime = std::move(strand);
    const auto len = body.length();
    const bool has_upload = !(body.is_full() ? (!len || *len == 0) : (len && *len == 0));
    CancelFlag flag;
    std::optional<CancelHandle> cancel;
    Cronet_UploadDataProvider* provider = nullptr;
    if (has_upload) {
        flag = std::make_shared<std::atomic<bool>>(false);
        auto [p, handle] = create_upload_data_provider(std::move(body), runtime, flag, executor);
        provider = p;
        cancel = std::move(handle);
        Cronet_UrlRequestParams_upload_data_provider_set(params, provider);
    } else {
        Body dropped = std::move(body);
    }
    auto [tx, rx] = ResponseChan::make(1);
    auto req = std::make_shared<UrlRequestHandle>(Cronet_UrlRequest_Create(), executor);
    auto* ctx = new RequestContext{std::move(tx), std::move(cancel), runtime, std::move(log), req, std::nullopt,
                                   follow_redirect, nullptr};
    Cronet_UrlRequestCallback* callback = create_request_callback(ctx);
    const Cronet_RESULT r =
        Cronet_UrlRequest_InitWithParams(req->req, client.engine, url, params, callback, executor->executor);
    Cronet_UrlRequestParams_Destroy(params);
    Unstarted unstarted(callback, provider);
    if (r != 0) return SendFuture(SendFuture::InitFailed{Error(Code{r})});
    return SendFuture(SendFuture::NotStarted{std::move(req), std::move(rx), std::move(flag), std::move(unstarted)});
}

boost::asio::awaitable<std::optional<SendResult>> SendFuture::wait(
    SendFuture f, std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Out = std::optional<SendResult>;
    if (auto* failed = std::get_if<InitFailed>(&f.state_)) co_return Out(std::unexpected(failed->error));
    auto& ns = std::get<NotStarted>(f.state_);
    const Cronet_RESULT r = Cronet_UrlRequest_Start(ns.req->req);
    if (r != 0) co_return Out(std::unexpected(Error(Code{r})));
    ns.unstarted.disarm();  // from now on the engine ends the request through the callbacks
    std::optional<RequestStarted> started(RequestStarted(ns.req, ns.flag));
    std::optional<SendResult> item;
    if (deadline) {
        bool timed_out = false;
        item = co_await ns.rx.recv_until(*deadline, timed_out);
        if (timed_out) co_return std::nullopt;  // the guard cancels the request
    } else {
        item = co_await ns.rx.recv();
    }
    if (!item) co_return Out(std::unexpected(channel_closed()));
    if (!*item) co_return Out(std::unexpected(std::move(item->error())));
    EngineResponse resp = std::move(**item);
    if (auto* ch = resp.body.channel_form()) {
        ch->guard.reset();
        ch->guard = std::move(started);
    }
    // Otherwise the guard goes here and cancels the request (an unfollowed redirect).
    co_return Out(std::move(resp));
}

// Inner records.
namespace {

struct ListenHandler {
    InnerRequestChan::Sender requests;
    InnerEventLogChan::Sender event_logs;
};
std::atomic<ListenHandler*> g_handler{nullptr};

const char* reason(sync::TrySend r) { return r == sync::TrySend::full ? "channel full" : "channel closed"; }

void on_event_log_finished_info(Cronet_LogMonitorListener* self, Cronet_EventLog* info) {
    ListenHandler* h = g_handler.load(std::memory_order_acquire);
    if (!self || !info || !h) return;
    const char* type = Cronet_EventLog_log_type_get(info);
    const char* content = Cronet_EventLog_log_content_get(info);
    if (!type || !content) return;
    InnerEventLogInfo rec{type, content};
    const auto r = h->event_logs.try_send(rec);
    if (r != sync::TrySend::ok)
        log::event(log::Level::info, "pylox::inner_request", std::string("send inner event log info failed: ") + reason(r));
}

void on_inner_request_info(Cronet_LogMonitorListener* self, Cronet_InnerRequestFinishedInfo* info) {
    ListenHandler* h = g_handler.load(std::memory_order_acquire);
    if (!self || !info || !h) return;
    const char* url = Cronet_InnerRequestFinishedInfo_url_get(info);
    const bool succ = Cronet_InnerRequestFinishedInfo_succ_get(info);
    const std::int64_t cost = Cronet_InnerRequestFinishedInfo_duration_get(info);
    const char* log_text = Cronet_InnerRequestFinishedInfo_request_log_get(info);
    if (!url || !log_text) return;
    InnerRequestInfo rec{url, log_text, cost, succ};
    const auto r = h->requests.try_send(rec);
    if (r != sync::TrySend::ok)
        log::event(log::Level::info, "pylox::inner_request", std::string("send inner request info failed: ") + reason(r));
}

}  // namespace

std::expected<void, Error> init_inner_request_info_listener(const Client& client, InnerRequestChan::Sender requests,
                                                            InnerEventLogChan::Sender event_logs) {
    static std::mutex m;
    std::lock_guard lock(m);
    if (g_handler.load()) return std::unexpected(Error(Msg{"already inited"}));
    g_handler.store(new ListenHandler{std::move(requests), std::move(event_logs)}, std::memory_order_release);
    Cronet_LogMonitorListener* listener =
        Cronet_LogMonitorListener_CreateWith(&on_event_log_finished_info, &on_inner_request_info);
    Cronet_Engine_AddLogMonitorListener(client.engine, listener, client.executor);
    return {};
}

// Store region.
namespace {

std::atomic<StoreRegionFn> g_store_region_fn{nullptr};

void raw_on_store_region_changed(Cronet_StoreRegionListener*, const char* first, const char* second) {
    StoreRegionFn fn = g_store_region_fn.load(std::memory_order_acquire);
    if (!fn) return;
    const std::string_view a = first ? first : "";
    const std::string_view b = second ? second : "";
    fn(a.data(), a.size(), b.data(), b.size());
}

}  // namespace

void add_store_region_listener(StoreRegionFn fn) {
    StoreRegionFn expected = nullptr;
    g_store_region_fn.compare_exchange_strong(expected, fn);
    if (const Client* c = GlobalClient::try_get()) {
        Cronet_StoreRegionListener* l = Cronet_StoreRegionListener_CreateWith(&raw_on_store_region_changed);
        Cronet_Engine_AddStoreRegionListener(c->engine, l, c->executor);
    }
}

void update_store_region_config_from_response(const std::vector<std::pair<std::string, std::string>>& headers,
                                              const char* content) {
    const Client* c = GlobalClient::try_get();
    if (!c) return;
    Cronet_HeaderList* list = Cronet_HeaderList_Create();
    for (const auto& [name, value] : headers) {
        Cronet_HttpHeader* h = Cronet_HttpHeader_Create();
        Cronet_HttpHeader_name_set(h, name.c_str());
        Cronet_HttpHeader_value_set(h, value.c_str());
        Cronet_HeaderList_header_list_add(list, h);
        Cronet_HttpHeader_Destroy(h);
    }
    Cronet_Engine_UpdateStoreRegionConfigFromResponse(c->engine, list, content);
    Cronet_HeaderList_Destroy(list);
}

}  // namespace zuka_net::pylox
