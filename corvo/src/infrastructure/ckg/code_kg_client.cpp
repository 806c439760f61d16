#include "infrastructure/ckg/code_kg_client.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <utility>

namespace corvo::ckg {

namespace asio = boost::asio;

namespace {

// What one call's stream brought back, before it is read as a response message.
struct RawReply {
    grpc::StatusCode code = grpc::StatusCode::OK;
    std::string message;
    std::size_t messages = 0;
    grpc::ByteBuffer first;
    std::multimap<std::string, std::string> metadata;
};

void merge(std::multimap<std::string, std::string>& out,
           const std::multimap<grpc::string_ref, grpc::string_ref>& from) {
    for (const auto& [k, v] : from) out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
}

// One unary call carried as a stream: writes the request, reads every message the server sends and
// the final status, then hands the outcome to `Handler` on the handler's executor.
template <class Handler>
class UnaryReactor final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
public:
    UnaryReactor(std::shared_ptr<grpc::ClientContext> context, grpc::ByteBuffer request, Handler handler)
        : context_(std::move(context)), request_(std::move(request)), handler_(std::move(handler)) {}

    void start(grpc::GenericStub& stub, const std::string& path) {
        stub.PrepareBidiStreamingCall(context_.get(), path, grpc::StubOptions(), this);
        StartWriteLast(&request_, grpc::WriteOptions());
        StartRead(&incoming_);
        StartCall();
    }

    void OnReadDone(bool ok) override {
        if (!ok) return;
        if (reply_.messages++ == 0) reply_.first = std::move(incoming_);
        incoming_.Clear();
        StartRead(&incoming_);
    }

    void OnDone(const grpc::Status& status) override {
        reply_.code = status.error_code();
        reply_.message = status.error_message();
        merge(reply_.metadata, context_->GetServerInitialMetadata());
        merge(reply_.metadata, context_->GetServerTrailingMetadata());
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex, [h = std::move(handler_), r = std::move(reply_)]() mutable { std::move(h)(std::move(r)); });
        delete this;
    }

private:
    std::shared_ptr<grpc::ClientContext> context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer incoming_;
    RawReply reply_;
    Handler handler_;
};

}  // namespace

struct CodeKgClient::Impl {
    explicit Impl(const std::string& target)
        : channel(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())), stub(channel) {}

    std::shared_ptr<grpc::Channel> channel;
    grpc::GenericStub stub;

    asio::awaitable<RawReply> send(std::string path, grpc::ByteBuffer request) {
        auto initiate = [this](auto handler, std::string path, grpc::ByteBuffer request) {
            auto context = std::make_shared<grpc::ClientContext>();
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) {
                slot.assign([context](asio::cancellation_type) { context->TryCancel(); });
            }
            using H = decltype(handler);
            auto* reactor = new UnaryReactor<H>(context, std::move(request), std::move(handler));
            reactor->start(stub, path);
        };
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(RawReply)>(std::move(initiate),
                                                                                    asio::use_awaitable,
                                                                                    std::move(path), std::move(request));
    }

    template <class Response>
    asio::awaitable<GrpcResult<Response>> unary(std::string method, const google::protobuf::Message& request) {
        grpc::ByteBuffer bytes;
        bool own = false;
        auto serialized = grpc::SerializationTraits<google::protobuf::Message>::Serialize(request, &bytes, &own);
        if (!serialized.ok()) {
            co_return std::unexpected(GrpcStatus{grpc_internal, serialized.error_message()});
        }
        std::string path = std::string(service_path_prefix) + std::string(method);
        RawReply raw = co_await send(std::move(path), std::move(bytes));
        if (raw.messages > 1) {
            CORVO_LOG_WARN("[CodeKG] {} more messages after the reply of {}", raw.messages - 1, method);
            co_return std::unexpected(GrpcStatus{grpc_internal, "Unexpected data from stream."});
        }
        if (raw.code != grpc::StatusCode::OK) {
            co_return std::unexpected(GrpcStatus{static_cast<int>(raw.code), std::move(raw.message)});
        }
        if (raw.messages == 0) co_return std::unexpected(GrpcStatus{grpc_internal, "Missing response message."});
        GrpcReply<Response> reply;
        auto parsed = grpc::SerializationTraits<google::protobuf::Message>::Deserialize(&raw.first, &reply.message);
        if (!parsed.ok()) co_return std::unexpected(GrpcStatus{static_cast<int>(parsed.error_code()), parsed.error_message()});
        reply.metadata = std::move(raw.metadata);
        co_return reply;
    }
};

CodeKgClient::CodeKgClient(const std::string& target) : impl_(std::make_shared<Impl>(target)) {}

CodeKgClient::~CodeKgClient() = default;

#define CORVO_CKG_DEFINE(member, method, Req, Resp)                                                      \
    asio::awaitable<GrpcResult<::protocol::Resp>> CodeKgClient::member(::protocol::Req request) const { \
        std::shared_ptr<Impl> impl = impl_;                                                              \
        co_return co_await impl->unary<::protocol::Resp>(#method, request);                              \
    }
CORVO_CKG_METHODS(CORVO_CKG_DEFINE)
#undef CORVO_CKG_DEFINE

}  // namespace corvo::ckg
