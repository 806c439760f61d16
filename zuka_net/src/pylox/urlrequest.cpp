// The six callbacks of one engine URL request: the response head goes to the waiter, the body
// through a one-chunk channel, the end to the upload provider and the log receipt.
#include "pylox/detail.hpp"
#include "pylox/http.hpp"


#include <charconv>

namespace zuka_net::pylox {
namespace {

constexpr std::uint64_t kMaxBuffer = 0x4000;

RequestContext* context_of(Cronet_UrlRequestCallback* self) {
    return static_cast<RequestContext*>(Cronet_UrlRequestCallback_GetClientContext(self));
}

std::optional<std::uint64_t> content_length(const ResponseHead& head) {
    const std::string* v = head.headers.get("content-length");
    if (!v || v->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
    return n;
}

void issue_read(RequestContext& ctx, const Sender& tx, Cronet_UrlRequest* request) {
    const Cronet_RESULT r = Cronet_UrlRequest_Read(request, ctx.buffer.get());
    if (r < 0) tx.send_error(Error(Code{r}), ctx.runtime);
}

boost::asio::awaitable<void> deliver_later(Sender tx, UrlRequestRef req, BufferRef buffer, Bytes chunk) {
    auto back = co_await tx.send_data(std::move(chunk));
    if (back) {
        // The body is gone: stop the engine.
        Cronet_UrlRequest_Cancel(req->req);
    }
    const Cronet_RESULT r = Cronet_UrlRequest_Read(req->req, buffer.get());
    if (r < 0) {
        Error e(Code{r});  // named: see the note on co_await temporaries in sync/chan.hpp
        co_await just_send_error(std::move(tx), std::move(e));
    }
}

void end_request(Cronet_UrlRequestCallback* self, RequestContext* ctx, std::optional<Outcome> outcome) {
    if (ctx->cancel) {
        std::optional<RequestCanceled> item(RequestCanceled{ctx->request});
        RequestCanceled msg{ctx->request};
        (void)ctx->cancel->try_send(msg);
    }
    if (ctx->log && outcome) {
        LogItem item{std::move(*outcome), RequestLog(ctx->request)};
        (void)ctx->log->tx.try_send(item);
    }
    // A response sender still here closes: the waiter sees "channel closed". The body sender
    // closes: the body ends after what is queued.
    delete ctx;
    Cronet_UrlRequestCallback_Destroy(self);
}

void on_redirect_received(Cronet_UrlRequestCallback* self, Cronet_UrlRequest* request, Cronet_UrlResponseInfo* info,
                          const char*) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(request != nullptr);
    PYLOX_ASSERT(info != nullptr);
    auto* ctx = context_of(self);
    if (ctx->follow_redirect) {
        Cronet_UrlRequest_FollowRedirect(request);
        return;
    }
    if (!ctx->response_tx) PYLOX_UNWRAP_FAILED();
    auto tx = std::move(*ctx->response_tx);
    ctx->response_tx.reset();
    SendResult result(EngineResponse{response_head(info), Body::full(std::nullopt)});
    (void)tx.try_send(result);
}

void on_response_started(Cronet_UrlRequestCallback* self, Cronet_UrlRequest* request, Cronet_UrlResponseInfo* info) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(request != nullptr);
    PYLOX_ASSERT(info != nullptr);
    auto* ctx = context_of(self);
    ResponseHead head = response_head(info);
    const auto declared = content_length(head);
    const std::uint64_t size = declared ? std::min(*declared, kMaxBuffer) : kMaxBuffer;
    auto [tx, body] = Body::channel(declared);
    if (!ctx->response_tx) PYLOX_UNWRAP_FAILED();
    auto response_tx = std::move(*ctx->response_tx);
    ctx->response_tx.reset();
    if (!ctx->body_tx) ctx->body_tx = tx;
    SendResult result(EngineResponse{std::move(head), std::move(body)});
    if (response_tx.try_send(result) != sync::TrySend::ok) return;  // the waiter is gone
    Cronet_Buffer* buffer = Cronet_Buffer_Create();
    Cronet_Buffer_InitWithAlloc(buffer, size);
    ctx->buffer = BufferRef(buffer, &Cronet_Buffer_Destroy);
    issue_read(*ctx, *ctx->body_tx, request);
}

void on_read_completed(Cronet_UrlRequestCallback* self, Cronet_UrlRequest* request, Cronet_UrlResponseInfo*,
                       Cronet_Buffer* buffer, uint64_t bytes_read) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(request != nullptr);
    PYLOX_ASSERT(buffer != nullptr);
    auto* ctx = context_of(self);
    if (!ctx->body_tx) PYLOX_UNWRAP_FAILED();
    Sender tx = *ctx->body_tx;
    BodyItem item(Bytes(static_cast<const char*>(Cronet_Buffer_GetData(buffer)), bytes_read));
    switch (tx.try_send(item)) {
    case sync::TrySend::ok:
    case sync::TrySend::closed:
        issue_read(*ctx, tx, request);
        break;
    case sync::TrySend::full:
        pending_sends().spawn(deliver_later(std::move(tx), ctx->request, ctx->buffer, std::get<Bytes>(std::move(item))),
                              ctx->runtime);
        break;
    }
}

void on_succeeded(Cronet_UrlRequestCallback* self, Cronet_UrlRequest*, Cronet_UrlResponseInfo* info) {
    PYLOX_ASSERT(self != nullptr);
    auto* ctx = context_of(self);
    std::optional<Outcome> outcome;
    if (ctx->log) {
        PYLOX_ASSERT(info != nullptr);
        outcome = Outcome(static_cast<std::uint16_t>(Cronet_UrlResponseInfo_http_status_code_get(info)));
    }
    end_request(self, ctx, std::move(outcome));
}

void on_failed(Cronet_UrlRequestCallback* self, Cronet_UrlRequest*, Cronet_UrlResponseInfo*, Cronet_Error* error) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(error != nullptr);
    auto* ctx = context_of(self);
    const auto code = static_cast<std::uint32_t>(Cronet_Error_error_code_get(error));
    const std::int32_t internal = Cronet_Error_internal_error_code_get(error);
    std::optional<std::string> msg;
    if (code == 0) {
        const char* m = Cronet_Error_message_get(error);
        msg = m ? std::string(m) : std::string();
    }
    Failed failed{code, internal, msg};
    if (ctx->response_tx) {
        auto tx = std::move(*ctx->response_tx);
        ctx->response_tx.reset();
        SendResult result = std::unexpected(Error(failed));
        (void)tx.try_send(result);
    } else {
        if (!ctx->body_tx) PYLOX_UNWRAP_FAILED();
        Sender tx = std::move(*ctx->body_tx);
        ctx->body_tx.reset();
        tx.send_error(Error(failed), ctx->runtime);
    }
    end_request(self, ctx, ctx->log ? std::optional<Outcome>(Outcome(Error(failed))) : std::nullopt);
}

void on_canceled(Cronet_UrlRequestCallback* self, Cronet_UrlRequest*, Cronet_UrlResponseInfo*) {
    PYLOX_ASSERT(self != nullptr);
    auto* ctx = context_of(self);
    end_request(self, ctx, ctx->log ? std::optional<Outcome>(Outcome(Error(Msg{"request canceled"}))) : std::nullopt);
}

}  // namespace

Cronet_UrlRequestCallback* create_request_callback(RequestContext* context) {
    Cronet_UrlRequestCallback* cb = Cronet_UrlRequestCallback_CreateWith(
        &on_redirect_received, &on_response_started, &on_read_completed, &on_succeeded, &on_failed, &on_canceled);
    Cronet_UrlRequestCallback_SetClientContext(cb, context);
    return cb;
}

}  // namespace zuka_net::pylox
