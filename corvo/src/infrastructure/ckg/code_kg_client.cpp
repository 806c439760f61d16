#include "infrastructure/ckg/code_kg_client.hpp"

#include "infrastructure/ckg/grpc_transport_api.h"

#include "corvo/base/log.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvo::ckg {

namespace asio = boost::asio;

namespace {

// Status codes of a call the transport could not make or that was given up.
constexpr int grpc_cancelled = 1;
constexpr int grpc_unavailable = 14;
constexpr const char* module_name = "libcorvo_ckg_grpc.so";

struct Transport {
    const CorvoCkgTransport* api = nullptr;
    std::string error;
};

// The module sits beside the library, or in ../lib beside a program that has the client built in.
Transport load_transport() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&load_transport), &info) == 0 || !info.dli_fname)
        return {nullptr, "cannot find where the library was loaded from"};
    const std::filesystem::path here = std::filesystem::path(info.dli_fname).parent_path();
    std::string errors;
    for (const auto& path : {here / module_name, here.parent_path() / "lib" / module_name}) {
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = ::dlerror();
            errors += std::string(errors.empty() ? "" : "; ") + (e ? e : path.string());
            continue;
        }
        using Entry = const CorvoCkgTransport* (*)();
        auto entry = reinterpret_cast<Entry>(::dlsym(handle, "corvo_ckg_transport"));
        if (entry) return {entry(), {}};
        errors += std::string(errors.empty() ? "" : "; ") + path.string() + " has no transport";
    }
    return {nullptr, errors};
}

// Loaded once, on the first client, and kept for the process.
const Transport& transport() {
    static const Transport loaded = [] {
        Transport t = load_transport();
        if (!t.api) CORVO_LOG_ERROR("[CodeKG] the gRPC transport could not be loaded: {}", t.error);
        return t;
    }();
    return loaded;
}

// What one call's stream brought back, before it is read as a response message.
struct RawReply {
    int code = 0;
    std::string message;
    std::size_t messages = 0;
    std::string first;
    std::multimap<std::string, std::string> metadata;
};

// The caller's hold on a started call: cancelling needs it, and it goes with the last holder.
struct CallHold {
    CallHold(const CorvoCkgTransport* a, void* c, std::shared_ptr<std::atomic<bool>> e)
        : api(a), call(c), ended(std::move(e)) {}
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;
    ~CallHold() { api->release(call); }
    const CorvoCkgTransport* api;
    void* call;
    std::shared_ptr<std::atomic<bool>> ended;  // set once the call's reply is in
};

// A started call for one who may cancel it before it is there: a cancellation that comes first is
// kept and applied once the call is started.
struct CallRef {
    std::atomic<std::shared_ptr<CallHold>> call;
    std::atomic<bool> cancelled{false};

    void cancel() {
        cancelled.store(true);
        if (auto hold = call.load(); hold && !hold->ended->load()) hold->api->cancel(hold->call);
    }
    void started(std::shared_ptr<CallHold> hold) {
        call.store(std::move(hold));
        if (cancelled.load()) cancel();
    }
};

// A call's limit: a timer on the caller's executor that cancels the call when it passes before
// the reply is in; the reply then reads as the deadline's status.
struct LimitTimer {
    LimitTimer(const asio::any_io_executor& ex, std::chrono::milliseconds limit) : timer(ex, limit) {}
    asio::steady_timer timer;
    CallRef call;
    std::atomic<bool> passed{false};
};

// One call's handler and what its reply needs. The reply is handed on only once the call's start
// has returned: a reply that comes first, on the transport's thread, waits for it, so the caller
// never goes on (and may end the client) while the start still runs.
template <class Handler>
struct Pending {
    Pending(Handler h, std::shared_ptr<std::atomic<bool>> e, std::shared_ptr<LimitTimer> l)
        : handler(std::move(h)), ended(std::move(e)), limit(std::move(l)) {}
    Handler handler;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<LimitTimer> limit;
    std::mutex m;
    bool started = false;
    std::optional<RawReply> early;

    // The transport's user pointer: a hold on the call's state, taken back by `done`.
    static void* hold(const std::shared_ptr<Pending>& self) { return new std::shared_ptr<Pending>(self); }

    static void done(void* user, const CorvoCkgReply* reply) {
        std::shared_ptr<Pending> self = std::move(*std::unique_ptr<std::shared_ptr<Pending>>(
            static_cast<std::shared_ptr<Pending>*>(user)));
        self->ended->store(true);
        RawReply out;
        out.code = reply->code;
        out.message.assign(reply->message, reply->message_len);
        out.messages = reply->messages;
        out.first.assign(reply->first, reply->first_len);
        for (std::size_t i = 0; i < reply->metadata_len; ++i) {
            const CorvoCkgPair& p = reply->metadata[i];
            out.metadata.emplace(std::string(p.key, p.key_len), std::string(p.value, p.value_len));
        }
        {
            std::lock_guard lock(self->m);
            if (!self->started) {
                self->early = std::move(out);
                return;
            }
        }
        self->deliver(std::move(out));
    }

    // The start has returned: a reply already in goes on now.
    void start_returned() {
        std::optional<RawReply> reply;
        {
            std::lock_guard lock(m);
            started = true;
            reply.swap(early);
        }
        if (reply) deliver(std::move(*reply));
    }

    void deliver(RawReply out) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), r = std::move(out), limit = std::move(limit)]() mutable {
            if (limit) {
                limit->timer.cancel();
                if (limit->passed.load()) {
                    const GrpcStatus late = deadline_exceeded_status();
                    r = RawReply{late.code, late.message, 0, {}, {}};
                }
            }
            std::move(h)(std::move(r));
        });
    }
};

}  // namespace

struct CodeKgClient::Impl {
    Impl(const std::string& target, const CorvoCkgTransport* transport) : api(transport) {
        if (api) channel = api->open(target.c_str());
    }
    ~Impl() {
        if (api && channel) api->close(channel);
    }

    const CorvoCkgTransport* api;
    void* channel = nullptr;
    // The calls started and not yet released, for `give_up`.
    std::mutex calls_mutex;
    bool given_up = false;
    std::list<std::shared_ptr<CallHold>> calls;

    void give_up() {
        std::lock_guard lock(calls_mutex);
        given_up = true;
        for (const auto& hold : calls)
            if (!hold->ended->load()) hold->api->cancel(hold->call);
        calls.clear();
    }

    template <class Handler>
    static void fail_now(Handler handler, int code, std::string message) {
        RawReply failed;
        failed.code = code;
        failed.message = std::move(message);
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), r = std::move(failed)]() mutable { std::move(h)(std::move(r)); });
    }

    asio::awaitable<RawReply> send(std::string path, std::string request, CallLimit limit) {
        auto initiate = [this](auto handler, std::string path, std::string request, CallLimit limit) {
            if (!api || !channel)
                return fail_now(std::move(handler), grpc_unavailable,
                                "the gRPC transport could not be loaded: " + transport().error);
            if (limit && limit->count() <= 0) {
                const GrpcStatus late = deadline_exceeded_status();
                return fail_now(std::move(handler), late.code, late.message);
            }
            std::unique_lock lock(calls_mutex);
            if (given_up) {
                lock.unlock();
                return fail_now(std::move(handler), grpc_cancelled, "Transport given up.");
            }
            // The slot is the caller's: it is assigned here, before the call can end and the caller
            // go on with it on another thread; a cancellation that comes before the call is there to
            // cancel is kept for it.
            auto slot = asio::get_associated_cancellation_slot(handler);
            std::shared_ptr<CallRef> by_caller;
            if (slot.is_connected()) {
                by_caller = std::make_shared<CallRef>();
                slot.assign([by_caller](asio::cancellation_type) { by_caller->cancel(); });
            }
            std::shared_ptr<LimitTimer> timer;
            if (limit) {
                timer = std::make_shared<LimitTimer>(asio::get_associated_executor(handler), *limit);
                timer->timer.async_wait([timer](const boost::system::error_code& ec) {
                    if (ec) return;
                    timer->passed.store(true);
                    timer->call.cancel();
                });
            }
            using P = Pending<decltype(handler)>;
            auto ended = std::make_shared<std::atomic<bool>>(false);
            auto pending = std::make_shared<P>(std::move(handler), ended, timer);
            // The transport holds the pending call from here until `P::done` takes its hold back.
            auto hold = std::make_shared<CallHold>(
                api, api->start(channel, path.c_str(), request.data(), request.size(), &P::done, P::hold(pending)),
                ended);
            std::erase_if(calls, [](const std::shared_ptr<CallHold>& h) { return h->ended->load(); });
            calls.push_back(hold);
            lock.unlock();
            if (timer) timer->call.started(hold);
            if (by_caller) by_caller->started(hold);
            pending->start_returned();
        };
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(RawReply)>(
            std::move(initiate), asio::use_awaitable, std::move(path), std::move(request), limit);
    }

    template <class Response>
    asio::awaitable<GrpcResult<Response>> unary(std::string method, const google::protobuf::Message& request,
                                                CallLimit limit) {
        std::string bytes;
        if (!request.SerializeToString(&bytes))
            co_return std::unexpected(GrpcStatus{grpc_internal, "Failed to serialize the request."});
        std::string path = std::string(service_path_prefix) + std::string(method);
        RawReply raw = co_await send(std::move(path), std::move(bytes), limit);
        if (raw.messages > 1) {
            CORVO_LOG_WARN("[CodeKG] {} more messages after the reply of {}", raw.messages - 1, method);
            co_return std::unexpected(GrpcStatus{grpc_internal, "Unexpected data from stream."});
        }
        if (raw.code != 0) co_return std::unexpected(GrpcStatus{raw.code, std::move(raw.message)});
        if (raw.messages == 0) co_return std::unexpected(GrpcStatus{grpc_internal, "Missing response message."});
        GrpcReply<Response> reply;
        if (!reply.message.ParseFromString(raw.first))
            co_return std::unexpected(GrpcStatus{grpc_internal, "Failed to parse the response message."});
        reply.metadata = std::move(raw.metadata);
        co_return reply;
    }
};

GrpcStatus deadline_exceeded_status() { return GrpcStatus{4, "Deadline Exceeded"}; }

CodeKgClient::CodeKgClient(const std::string& target) : impl_(std::make_shared<Impl>(target, transport().api)) {}
CodeKgClient::CodeKgClient(const std::string& target, const CorvoCkgTransport& transport)
    : impl_(std::make_shared<Impl>(target, &transport)) {}

CodeKgClient::~CodeKgClient() = default;

void CodeKgClient::give_up() const { impl_->give_up(); }

#define CORVO_CKG_DEFINE(member, method, Req, Resp)                                                     \
    asio::awaitable<GrpcResult<::protocol::Resp>> CodeKgClient::member(::protocol::Req request,         \
                                                                       CallLimit limit) const {         \
        std::shared_ptr<Impl> impl = impl_;                                                             \
        co_return co_await impl->unary<::protocol::Resp>(#method, request, limit);                      \
    }
CORVO_CKG_METHODS(CORVO_CKG_DEFINE)
#undef CORVO_CKG_DEFINE

}  // namespace corvo::ckg
