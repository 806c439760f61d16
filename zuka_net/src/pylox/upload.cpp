// The upload data provider: the engine pulls a request body through it, one read at a time.
#include "pylox/detail.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>
#include <limits>

namespace zuka_net::pylox {
namespace {

BodyContext* context_of(Cronet_UploadDataProvider* self) {
    return static_cast<BodyContext*>(Cronet_UploadDataProvider_GetClientContext(self));
}

struct Cursor {
    std::uint8_t* data;
    std::size_t size;
    std::size_t filled = 0;
};

std::size_t copy_to_slice(BodyContext& ctx, Cursor& c) {
    const std::size_t avail = ctx.pending.size() - ctx.pending_off;
    const std::size_t n = std::min(avail, c.size - c.filled);
    if (n > 0) {
        std::memcpy(c.data + c.filled, ctx.pending.data() + ctx.pending_off, n);
        ctx.pending_off += n;
        c.filled += n;
        if (ctx.pending_off == ctx.pending.size()) {
            ctx.pending.clear();
            ctx.pending_off = 0;
        }
    }
    return n;
}

bool pending_empty(const BodyContext& ctx) { return ctx.pending_off >= ctx.pending.size(); }

void set_pending(BodyContext& ctx, Bytes chunk) {
    ctx.pending = std::move(chunk);
    ctx.pending_off = 0;
}

int64_t get_length(Cronet_UploadDataProvider* self) {
    PYLOX_ASSERT(self != nullptr);
    auto* ctx = context_of(self);
    const auto len = ctx->body.length();
    if (len && *len <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        ctx->chunked = false;
        return static_cast<std::int64_t>(*len);
    }
    ctx->chunked = true;
    return -1;
}

void close(Cronet_UploadDataProvider* self) {
    PYLOX_ASSERT(self != nullptr);
    delete context_of(self);
    Cronet_UploadDataProvider_Destroy(self);
}

boost::asio::awaitable<void> close_task(Cronet_UploadDataProvider* self) {
    close(self);
    co_return;
}

boost::asio::awaitable<void> cancel_wait(BodyContext* ctx) {
    auto got = co_await ctx->cancel.rx.recv();
    if (!got) PYLOX_UNWRAP_FAILED();
    ctx->cancel.canceled = std::move(*got);
}

// The next non-empty chunk, an error, or the end.
boost::asio::awaitable<Frame> next_data(BodyContext* ctx) {
    for (;;) {
        Frame f = co_await ctx->body.next();
        if (f.kind == Frame::Kind::data && f.data.empty()) continue;
        co_return f;
    }
}

void answer_end(Cronet_UploadDataSink* sink, std::size_t filled, bool chunked) {
    if (filled > 0) Cronet_UploadDataSink_OnReadSucceeded(sink, filled, chunked);
    else if (chunked) Cronet_UploadDataSink_OnReadSucceeded(sink, 0, true);
    else Cronet_UploadDataSink_OnReadError(sink, "unexpected eof");
}

// The frame the body gives without waiting (a held one first), empty chunks skipped.
bool take_ready(BodyContext& ctx, Frame& out) {
    if (ctx.held) {
        out = std::move(*ctx.held);
        ctx.held.reset();
        return true;
    }
    for (;;) {
        if (!ctx.body.try_next(out)) return false;
        if (out.kind != Frame::Kind::data || !out.data.empty()) return true;
    }
}

// Answers the read with `frame` after the bytes already in the cursor. A body of declared length
// fills the rest of the engine's buffer from the chunks already there; a chunked one sends one
// chunk a read, as its chunks go on the wire.
void answer(BodyContext& ctx, Cronet_UploadDataSink* sink, Cursor& cursor, Frame frame) {
    switch (frame.kind) {
    case Frame::Kind::data: {
        set_pending(ctx, std::move(frame.data));
        copy_to_slice(ctx, cursor);
        Frame more;
        while (!ctx.chunked && cursor.filled < cursor.size && take_ready(ctx, more)) {
            if (more.kind != Frame::Kind::data) {
                ctx.held = std::move(more);
                break;
            }
            set_pending(ctx, std::move(more.data));
            copy_to_slice(ctx, cursor);
        }
        Cronet_UploadDataSink_OnReadSucceeded(sink, cursor.filled, false);
        break;
    }
    case Frame::Kind::error: {
        std::string text;
        text.reserve(16);
        text = frame.error->display();
        Cronet_UploadDataSink_OnReadError(sink, text.c_str());
        break;
    }
    case Frame::Kind::timeout:  // not asked for: no deadline was given
    case Frame::Kind::end:
        answer_end(sink, cursor.filled, ctx.chunked);
        break;
    }
}

boost::asio::awaitable<void> read_task(Cronet_UploadDataProvider* self, Cronet_UploadDataSink* sink, Cursor cursor) {
    using namespace boost::asio::experimental::awaitable_operators;
    BodyContext* ctx = context_of(self);
    auto raced = co_await (cancel_wait(ctx) || next_data(ctx));
    if (raced.index() == 0) {
        close(self);
        co_return;
    }
    if (ctx->cancel.flag->load()) {
        close(self);
        co_return;
    }
    answer(*ctx, sink, cursor, std::get<1>(std::move(raced)));
}

void read(Cronet_UploadDataProvider* self, Cronet_UploadDataSink* sink, Cronet_Buffer* buffer) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(sink != nullptr);
    PYLOX_ASSERT(buffer != nullptr);
    auto* ctx = context_of(self);
    Cursor cursor{static_cast<std::uint8_t*>(Cronet_Buffer_GetData(buffer)),
                  static_cast<std::size_t>(Cronet_Buffer_GetSize(buffer))};
    PYLOX_ASSERT(cursor.size > 0);

    std::optional<RequestCanceled> ended;
    if (ctx->cancel.rx.try_recv(ended) == sync::TryRecv::item) {
        ctx->cancel.canceled = std::move(ended);
        ctx->tasks.spawn(close_task(self), ctx->runtime);
        return;
    }
    copy_to_slice(*ctx, cursor);
    if (!pending_empty(*ctx)) {
        Cronet_UploadDataSink_OnReadSucceeded(sink, cursor.filled, false);
        return;
    }
    if (auto* full = ctx->body.full_form()) {
        for (;;) {
            if (!full->chunk) {
                if (cursor.filled > 0 || ctx->chunked) Cronet_UploadDataSink_OnReadSucceeded(sink, cursor.filled, ctx->chunked);
                else Cronet_UploadDataSink_OnReadError(sink, "unexpected eof");
                return;
            }
            Bytes chunk = std::move(*full->chunk);
            full->chunk.reset();
            if (chunk.empty()) break;  // to the read task, which sees the end
            set_pending(*ctx, std::move(chunk));
            copy_to_slice(*ctx, cursor);
            Cronet_UploadDataSink_OnReadSucceeded(sink, cursor.filled, false);
            return;
        }
    }
    // A chunk, error or end already there is answered on the calling thread.
    if (Frame frame; take_ready(*ctx, frame)) {
        if (ctx->cancel.flag->load()) ctx->tasks.spawn(close_task(self), ctx->runtime);
        else answer(*ctx, sink, cursor, std::move(frame));
        return;
    }
    ctx->tasks.spawn(read_task(self, sink, cursor), ctx->runtime);
}

void rewind(Cronet_UploadDataProvider* self, Cronet_UploadDataSink* sink) {
    PYLOX_ASSERT(self != nullptr);
    PYLOX_ASSERT(sink != nullptr);
    Cronet_UploadDataSink_OnRewindError(sink, "does not support rewind");
}

}  // namespace

std::pair<Cronet_UploadDataProvider*, CancelHandle> create_upload_data_provider(Body body,
                                                                                 boost::asio::any_io_executor runtime,
                                                                                 CancelFlag flag,
                                                                                 std::shared_ptr<void> keep) {
    auto [tx, rx] = CancelChan::make(1);
    auto* ctx = new BodyContext{runtime, std::move(keep), std::move(body),
                                CancelState{std::move(flag), std::move(rx), std::nullopt}, {}, 0, std::nullopt, true};
    Cronet_UploadDataProvider* provider = Cronet_UploadDataProvider_CreateWith(&get_length, &read, &rewind, &close);
    Cronet_UploadDataProvider_SetClientContext(provider, ctx);
    return {provider, std::move(tx)};
}

void discard_upload_data_provider(Cronet_UploadDataProvider* provider) { close(provider); }

}  // namespace zuka_net::pylox
