// The fetch exports: one request per ZukaNet_fetch, its callbacks from the runtime, streamed
// request bodies and cancellation tokens.
#include "core/config.hpp"
#include "core/engine.hpp"
#include "fetch/extensions.hpp"
#include "fetch/layers.hpp"
#include "ffi/guard.hpp"
#include "sync/chan.hpp"
#include "zuka_net/zuka_net.h"
#include "corvo/base/utf8.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <mutex>

using namespace zuka_net;
using zuka_net::ffi::error_text;

namespace {

constexpr const char* kHttpTarget = "zuka_net::ffi::capi::http";
constexpr std::uint32_t kReadBuffer = 8192;

// A token's shared object. A cancel wakes the request that has waited longest; with none waiting
// it is kept for the next request only while the token still has a request of its own: never used
// yet, or taken by a request that has not ended. A request takes a kept cancel at its next step
// (its start, its head, each chunk of its body), so one made from a callback ends it too.
struct TokenObject {
    sync::Notify notify;
    std::atomic<bool> used{false};
    std::atomic<int> pending{0};
};

struct FetchCallbacks {
    void* user_data;
    ZukaNetReadCallback read;
    ZukaNetHeadCallback on_response;
    ZukaNetDataCallback on_data;
    ZukaNetCompleteCallback on_complete;
    std::mutex m;
    bool completed = false;
    // The request's worker counts it until its completion: the next request may then go there.
    WorkerLease lease;

    template <class F>
    void call(F f) {
        std::lock_guard lock(m);
        if (completed) return;
        InHostCallback in_callback;
        f();
    }
    void complete(bool canceled, std::int32_t code, const std::optional<std::string>& message) {
        std::lock_guard lock(m);
        if (completed) return;
        std::string text = message.value_or("");
        if (text.find('\0') != std::string::npos) text.clear();
        ZukaNetFetchResult r{static_cast<std::uint8_t>(canceled ? 1 : 0), code, message ? text.c_str() : nullptr};
        InHostCallback in_callback;
        lease = WorkerLease();
        if (on_complete) on_complete(user_data, &r);
        completed = true;
    }
};

struct ReadReply {
    bool ok;
    std::uint32_t n;
    std::vector<std::uint8_t> buffer;
    std::string error;
};
using ReplyChan = sync::Chan<ReadReply>;

}  // namespace

struct ZukaNetReqBodyNotifier {
    std::vector<std::uint8_t> buffer;
    ReplyChan::Sender reply;
};

struct ZukaNetCancellationToken {
    std::shared_ptr<TokenObject> object;
};

namespace {

// The host's streamed request body: one read callback per chunk the layers below pull. A host
// that answers within its callback has its chunk taken at once (try_next); one that answers later
// is waited for, and a wait given up leaves the read asked, for the next pull to take.
class HostBody final : public ChunkStream {
public:
    HostBody(std::shared_ptr<FetchCallbacks> cbs, std::optional<std::uint64_t> declared)
        : cbs_(std::move(cbs)), declared_(declared) {}

    boost::asio::awaitable<Frame> next() override {
        if (done_ || (!asked_ && !ask())) co_return Frame::end();
        auto reply = co_await reply_.recv();
        co_return answered(std::move(reply));
    }

    bool try_next(Frame& out) override {
        if (done_ || (!asked_ && !ask())) {
            out = Frame::end();
            return true;
        }
        std::optional<ReadReply> reply;
        if (reply_.try_recv(reply) == sync::TryRecv::empty) return false;
        out = answered(std::move(reply));
        return true;
    }

private:
    // Hands the host its read; false, and the body ended, when there is nobody to ask.
    bool ask() {
        if (buffer_.empty()) buffer_.assign(kReadBuffer, 0);
        auto [tx, rx] = ReplyChan::make(1);
        auto notifier = std::make_unique<ZukaNetReqBodyNotifier>(std::move(buffer_), std::move(tx));
        {
            std::lock_guard lock(cbs_->m);
            if (!cbs_->completed && cbs_->read) {
                reply_ = std::move(rx);
                asked_ = true;
                InHostCallback in_callback;
                auto* given = notifier.release();
                cbs_->read(cbs_->user_data, given->buffer.data(), kReadBuffer, given);
                return true;
            }
        }
        done_ = true;
        return false;
    }

    // The frame of the host's answer to the read asked; a failure when the host's notifier went unanswered.
    Frame answered(std::optional<ReadReply> reply) {
        asked_ = false;
        reply_ = ReplyChan::Receiver();
        if (!reply) {
            done_ = true;
            return Frame::fail(Error::make<MessageError>("Failed to receive body data"));
        }
        if (!reply->ok) {
            done_ = true;
            return Frame::fail(Error::make<MessageError>(corvo::base::utf8::sanitize(reply->error)));
        }
        buffer_ = std::move(reply->buffer);
        if (reply->n > buffer_.size()) {
            done_ = true;
            return Frame::fail(Error::make<MessageError>("bytes read exceed the buffer"));
        }
        if (reply->n == 0) {
            done_ = true;
            return Frame::end();
        }
        sent_ += reply->n;
        if (declared_ && sent_ > *declared_) {
            // More bytes than the host announced: fail rather than cut or overrun the upload.
            done_ = true;
            return Frame::fail(Error::make<MessageError>("request body is longer than its declared size"));
        }
        return Frame::chunk(Bytes(reinterpret_cast<const char*>(buffer_.data()), reply->n));
    }

    std::shared_ptr<FetchCallbacks> cbs_;
    std::vector<std::uint8_t> buffer_;
    ReplyChan::Receiver reply_;
    std::optional<std::uint64_t> declared_;
    std::uint64_t sent_ = 0;
    bool asked_ = false;
    bool done_ = false;
};

// A request counts on its token until it ends, and stops counting before its completion reaches
// the host: a cancel still kept for it then goes with it, and one the host makes once it has the
// completion is not kept, so that neither ends a later request of the token.
struct TokenClaim {
    std::shared_ptr<TokenObject> token;
    void release() {
        if (token && token->pending.fetch_sub(1) == 1) (void)token->notify.try_take();
        token.reset();
    }
    ~TokenClaim() { release(); }
};

boost::asio::awaitable<void> fetch_task(Request req, std::shared_ptr<FetchCallbacks> cbs,
                                        std::shared_ptr<TokenObject> token) {
    using namespace boost::asio::experimental::awaitable_operators;
    TokenClaim claim{token};
    const auto cancelled = [&] { return token && token->notify.try_take(); };
    const auto complete = [&](bool canceled, std::int32_t code, const std::optional<std::string>& message) {
        claim.release();
        cbs->complete(canceled, code, message);
    };
    const auto end_cancelled = [&] { complete(true, 0, std::string("Request canceled by user")); };
    std::optional<Result<Response>> result;
    if (cancelled()) {
        // Cancelled before the request started: nothing of it goes down the layers. The request's
        // first steps run before its wait for the token does, and could reach the engine (an idle
        // kept-alive connection takes it at once).
    } else if (token) {
        auto work = fetch::request(std::move(req));
        auto wait = token->notify.notified();
        auto raced = co_await (std::move(work) || std::move(wait));
        if (raced.index() == 0) result = std::get<0>(std::move(raced));
    } else {
        result = co_await fetch::request(std::move(req));
    }
    if (!result) {
        end_cancelled();
        co_return;
    }
    if (!*result) {
        complete(false, classify(result->error()).code, "Request failed: " + result->error().display());
        co_return;
    }
    // The response's head, data and end go to the host's callbacks from this task's own frame.
    Response resp = std::move(**result);
    // The head's own texts are handed out: the response lives until the body is read.
    std::vector<ZukaNetHeader> headers;
    headers.reserve(resp.head.headers.size());
    for (const auto& e : resp.head.headers.entries())
        if (e.value.find('\0') == std::string::npos) headers.push_back({e.name.c_str(), e.value.c_str()});
    const auto* proto = resp.head.extensions.get<fetch::Protocol>();
    const char* protocol =
        proto && proto->name.find('\0') == std::string::npos ? proto->name.c_str() : "http/1.1";
    ZukaNetResponseHead head{resp.head.status, headers.data(), static_cast<std::int32_t>(headers.size()), protocol};
    if (cancelled()) {
        end_cancelled();
        co_return;
    }
    cbs->call([&] {
        if (cbs->on_response) cbs->on_response(cbs->user_data, &head);
    });
    for (;;) {
        // A cancel while the body streams ends the request too, also one made from a callback
        // or while the chunks keep coming without a wait.
        if (cancelled()) {
            end_cancelled();
            co_return;
        }
        Frame f;
        if (!resp.body.try_next(f)) {
            if (token) {
                auto raced = co_await (resp.body.next() || token->notify.notified());
                if (raced.index() == 1) {
                    end_cancelled();
                    co_return;
                }
                f = std::get<0>(std::move(raced));
            } else {
                f = co_await resp.body.next();
            }
        }
        if (f.kind == Frame::Kind::data) {
            cbs->call([&] {
                if (cbs->on_data)
                    cbs->on_data(cbs->user_data, reinterpret_cast<const std::uint8_t*>(f.data.data()),
                                 static_cast<std::uint32_t>(f.data.size()));
            });
            continue;
        }
        if (f.kind == Frame::Kind::error) {
            complete(false, classify(*f.error).code, "Error reading response body: " + f.error->display());
            co_return;
        }
        complete(false, 0, std::nullopt);
        co_return;
    }
}

char* fetch_impl(const ZukaNetFetchRequest* r) {
    if (!r) return error_text("request is null");
    std::shared_ptr<TokenObject> token;
    if (r->cancellation_token) token = r->cancellation_token->object;
    if (!r->method) return error_text("method is null");
    const std::string method(r->method);
    if (!corvo::base::utf8::is_valid(method)) return error_text("Invalid method string");
    if (!is_header_name(method)) return error_text("Invalid HTTP method");
    if (!r->url) return error_text("URL is null");
    const std::string url(r->url);
    if (!corvo::base::utf8::is_valid(url)) return error_text("Invalid URL string");
    auto uri = boost::urls::parse_uri(url);
    if (!uri) return error_text("Invalid URL format");

    std::vector<std::pair<std::string, std::string>> pairs;
    if (r->headers && r->header_count > 0) {
        for (std::uint32_t i = 0; i < r->header_count; ++i) {
            const auto& h = r->headers[i];
            if (!h.name) return error_text("Header name is null");
            if (!h.value) return error_text("Header value is null");
            const std::string name(h.name), value(h.value);
            if (!corvo::base::utf8::is_valid(name)) return error_text("Invalid header name");
            if (!corvo::base::utf8::is_valid(value)) return error_text("Invalid header value");
            if (!is_header_name(name)) return error_text("Invalid header name format");
            if (!is_header_value(value)) return error_text("Invalid header value format");
            pairs.emplace_back(name, value);
        }
    }
    auto cbs = std::make_shared<FetchCallbacks>();
    cbs->user_data = r->user_data;
    cbs->read = r->request_body;
    cbs->on_response = r->on_response;
    cbs->on_data = r->on_data;
    cbs->on_complete = r->on_complete;

    Request req;
    if (r->body_size != 0) {
        if (!r->request_body) return error_text("request_body is required");
        std::optional<std::uint64_t> len;
        if (r->body_size > 0) len = static_cast<std::uint64_t>(r->body_size);
        req.body = Body::wrap_stream(std::make_unique<HostBody>(cbs, len), len);
    }
    req.method = method;
    req.uri = *uri;
    req.version = Version::http11;
    for (auto& [n, v] : pairs) req.headers.set(n, std::move(v));
    if (r->follow_redirect == 0) req.extensions.insert(fetch::NoFollowRedirect{});

    auto worker = lease_worker();
    if (!worker) return error_text("Global runtime not initialized");
    if (token) {
        token->used.store(true);
        token->pending.fetch_add(1);
    }
    cbs->lease = std::move(worker->second);
    spawn_on(worker->first, fetch_task(std::move(req), std::move(cbs), std::move(token)), std::string(kHttpTarget), "fetch task");
    return nullptr;
}

}  // namespace

extern "C" {

char* ZukaNet_fetch(const ZukaNetFetchRequest* request) {
    return ffi::guard_text([&] { return fetch_impl(request); });
}

char* ZukaNet_ReqBodyNotifier_read_done(ZukaNetReqBodyNotifier* notifier, uint8_t success, uint32_t bytes_read,
                                        const char* error) {
    return ffi::guard_text([&]() -> char* {
        if (!notifier) return error_text("request body notifier is null");
        std::unique_ptr<ZukaNetReqBodyNotifier> owned(notifier);
        ReadReply reply;
        if (success) {
            reply = ReadReply{true, bytes_read, std::move(owned->buffer), {}};
        } else {
            reply = ReadReply{false, 0, {}, error ? std::string(error) : std::string("Unknown error")};
        }
        if (owned->reply.try_send(reply) != sync::TrySend::ok) return error_text("Failed to send result");
        return nullptr;
    });
}

ZukaNetCancellationToken* ZukaNet_CancellationToken_create(void) {
    try {
        return new ZukaNetCancellationToken{std::make_shared<TokenObject>()};
    } catch (...) {
        return nullptr;
    }
}

void ZukaNet_CancellationToken_cancel(ZukaNetCancellationToken* token) {
    ffi::guard_void(kHttpTarget, "CancellationToken_cancel", [&] {
        if (!token) return;
        auto& obj = *token->object;
        obj.notify.notify_one_if([&] { return !obj.used.load() || obj.pending.load() > 0; });
    });
}

void ZukaNet_CancellationToken_destroy(ZukaNetCancellationToken* token) {
    ffi::guard_void(kHttpTarget, "CancellationToken_destroy", [&] { delete token; });
}

}  // extern "C"
