#pragma once
// Internals of the libferrok stand-in: the objects behind the C handles, the call trace and the
// fault switches.

#include "ferrok/ferrok.h"

#include <boost/json/object.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ferrok {

// The connections an engine keeps open for later requests once their transfers are done.
constexpr long kKeptConnections = 8;

// One JSON line per engine call when FERROK_TRACE names a file.
bool tracing();
void trace(const char* fn, boost::json::object args = {});
// Pointer identity in the trace, so that lines about one object can be matched.
std::string id_of(const void* p);

struct Faults {
    int start_refusals = 0;  // -1: always
    bool resolve_failure = false;
    std::string resolve_failure_host;  // empty: every host
};
Faults& faults();

// A runnable's work, called once. A callable up to 64 bytes (the engine's callbacks carry a few
// pointers) lives inside it, so posting one allocates only the runnable; larger ones are boxed.
class Task {
public:
    Task() = default;
    template <class F, class D = std::decay_t<F>, class = std::enable_if_t<!std::is_same_v<D, Task>>>
    Task(F&& f) : ops_(&kOps<D>) {  // NOLINT: a callable converts to a task
        if constexpr (kInline<D>) ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
        else ::new (static_cast<void*>(buf_)) D*(new D(std::forward<F>(f)));
    }
    Task(Task&& o) noexcept : ops_(std::exchange(o.ops_, nullptr)) {
        if (ops_) ops_->move(buf_, o.buf_);
    }
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            reset();
            ops_ = std::exchange(o.ops_, nullptr);
            if (ops_) ops_->move(buf_, o.buf_);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }

private:
    static constexpr std::size_t kSize = 64;
    template <class D>
    static constexpr bool kInline = sizeof(D) <= kSize && alignof(D) <= alignof(std::max_align_t) &&
                                    std::is_nothrow_move_constructible_v<D>;
    struct Ops {
        void (*call)(std::byte* p);
        void (*move)(std::byte* dst, std::byte* src) noexcept;  // and destroys the source
        void (*destroy)(std::byte* p) noexcept;
    };
    template <class D>
    static D* object(std::byte* p) {
        if constexpr (kInline<D>) return std::launder(reinterpret_cast<D*>(p));
        else return *std::launder(reinterpret_cast<D**>(p));
    }
    template <class D>
    static constexpr Ops kOps{
        [](std::byte* p) { (*object<D>(p))(); },
        [](std::byte* dst, std::byte* src) noexcept {
            if constexpr (kInline<D>) {
                D* from = object<D>(src);
                ::new (static_cast<void*>(dst)) D(std::move(*from));
                from->~D();
            } else {
                ::new (static_cast<void*>(dst)) D*(object<D>(src));
            }
        },
        [](std::byte* p) noexcept {
            if constexpr (kInline<D>) object<D>(p)->~D();
            else delete object<D>(p);
        },
    };
    void reset() {
        if (ops_) ops_->destroy(buf_);
        ops_ = nullptr;
    }

    const Ops* ops_ = nullptr;
    alignas(std::max_align_t) std::byte buf_[kSize];
};

// Posts work to a caller's executor as a runnable.
void post(Cronet_Executor* executor, Task fn);

inline std::string text(const char* s) { return s ? std::string(s) : std::string(); }

struct HeaderPair {
    std::string name;
    std::string value;
};

}  // namespace ferrok

struct Cronet_Executor {
    Cronet_Executor_ExecuteFunc execute;
    Cronet_ClientContext context = nullptr;
};

struct Cronet_Runnable {
    ferrok::Task fn;
};

struct Cronet_Buffer {
    std::vector<std::uint8_t> data;
};

struct Cronet_HttpHeader {
    std::string name;
    std::string value;
};

struct Cronet_HeaderList {
    std::vector<ferrok::HeaderPair> headers;
};

struct Cronet_Query {
    std::string name;
    std::string value;
};

struct Cronet_AuthCredentials {
    std::string username;
    std::string password;
};

struct Cronet_OpaqueData {
    std::vector<std::uint8_t> data;
};

struct Cronet_PyloxParams {
    boost::json::object values;
    std::vector<ferrok::HeaderPair> gorv_headers;
    std::vector<ferrok::HeaderPair> gorv_queries;
};

struct Cronet_EngineParams {
    bool enable_http2 = true;
    bool enable_brotli = false;
    bool enable_quic = false;
    std::string storage_path;
    std::string user_agent;
    bool nqe = false;
    bool verbose = false;
    bool bypass_plexsdk = false;
    bool opaque_store = false;
    std::size_t opaque_entries = 0;
    std::string experimental_options;
    std::string store_idc_rule_json;
    std::optional<boost::json::object> pylox;  // copied at pylox_params_set
};

struct Cronet_UploadDataProvider;

struct Cronet_UrlRequestParams {
    std::string method = "GET";
    std::vector<ferrok::HeaderPair> headers;
    Cronet_UploadDataProvider* provider = nullptr;
    std::optional<std::int32_t> load_flags;
    std::optional<Cronet_AuthCredentials> credentials;
    std::int32_t connect_timeout = 0;
    std::int32_t read_timeout = 0;
    std::int32_t write_timeout = 0;
    std::int32_t request_timeout = 0;
};

struct Cronet_UrlRequestCallback {
    Cronet_UrlRequestCallback_OnRedirectReceivedFunc on_redirect;
    Cronet_UrlRequestCallback_OnResponseStartedFunc on_started;
    Cronet_UrlRequestCallback_OnReadCompletedFunc on_read;
    Cronet_UrlRequestCallback_OnSucceededFunc on_succeeded;
    Cronet_UrlRequestCallback_OnFailedFunc on_failed;
    Cronet_UrlRequestCallback_OnCanceledFunc on_canceled;
    Cronet_ClientContext context = nullptr;
};

struct Cronet_UrlResponseInfo {
    std::int32_t status = 0;
    std::string protocol;
    std::vector<Cronet_HttpHeader> headers;  // complete before the info is handed out
};

struct Cronet_Error {
    std::int32_t code = 0;
    std::int32_t internal = 0;
    std::string message;
};

struct Cronet_StoreRegionListener {
    Cronet_StoreRegionListener_OnChangedFunc fn;
};

struct Cronet_LogMonitorListener {
    Cronet_LogMonitorListener_OnEventLogFunc on_event_log;
    Cronet_LogMonitorListener_OnInnerRequestFunc on_inner;
};

struct Cronet_EventLog {
    std::string type;
    std::string content;
};

struct Cronet_InnerRequestFinishedInfo {
    std::string url;
    bool succ = false;
    std::int64_t duration = 0;
    std::string request_log;
};

namespace ferrok {

class HttpLoop;

// Who watches the engine's sockets and timer (Ferrok_Engine_SetLoopDriver).
struct LoopDriver {
    Ferrok_WatchFunc watch = nullptr;
    Ferrok_TimerFunc timer = nullptr;
    void* context = nullptr;
};

struct EngineState {
    std::mutex m;
    bool started = false;
    std::string proxy;  // "http=h:p;https=h:p~BYPASS~list" or empty
    Cronet_EngineParams params;
    std::vector<std::pair<Cronet_StoreRegionListener*, Cronet_Executor*>> store_region_listeners;
    std::vector<std::pair<Cronet_LogMonitorListener*, Cronet_Executor*>> log_monitors;
    struct EventListener {
        std::string name;
        Cronet_EventListenerFunc fn;
        Cronet_Executor* executor;
    };
    std::vector<EventListener> event_listeners;
    std::vector<std::unique_ptr<std::string>> registrations;  // texts handed out, kept for the engine's life
    LoopDriver driver;         // none: the HTTP loop runs on a thread of its own
    HttpLoop* http = nullptr;  // owned; lives until the engine is shut down
};

}  // namespace ferrok

struct Cronet_Engine {
    ferrok::EngineState state;
};
