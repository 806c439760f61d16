#pragma once
// One call of the code knowledge graph service on the backend the client chose: JSON-RPC over the
// host IPC ("ckg." and the method name, the request as the one element of the params) when the
// client prefers it and has a connection for it, gRPC otherwise.

#include "domain/ckg/ckg_client.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace corvo::ckg {

// How long a call may take: the client's standard limit (60 s), one of its own, or none; a call
// without a limit ends when the health check gives its transport up.
class CallTimeout {
public:
    CallTimeout() = default;
    static CallTimeout custom(std::chrono::milliseconds limit) { return CallTimeout(Kind::custom, limit); }
    static CallTimeout unbounded() { return CallTimeout(Kind::unbounded, {}); }
    // The limit in force now (the standard one is `client_timings().call_limit`); none when unbounded.
    std::optional<std::chrono::milliseconds> limit() const;

private:
    enum class Kind { standard, custom, unbounded };
    CallTimeout(Kind kind, std::chrono::milliseconds limit) : kind_(kind), custom_(limit) {}
    Kind kind_ = Kind::standard;
    std::chrono::milliseconds custom_{0};
};

// A duration written compactly with its unit: "60s", "10s", "1.5s", "250ms".
std::string compact_duration(std::chrono::milliseconds d);

// The JSON-RPC client when the client prefers it and has one; none for gRPC (which fails at once
// without a gRPC client).
std::shared_ptr<zuka::rpc::RpcClient> json_rpc_of(const CKGClient& client, const chat::AgentContext& context);

// The request as the JSON-RPC body writes it: every field in declaration order, an absent nested
// record as null, enumerations as numbers, the analytics app id as a number.
boost::json::object json_rpc_body(const google::protobuf::Message& request);

// A JSON-RPC result's reader, which may take parts of it; its failure is the text that follows
// "jsonrpc error: ".
using ResultReader = std::function<std::expected<void, std::string>(boost::json::value&)>;

// A result read into the gRPC reply the callers use: strictly as its method's reply record first
// (required keys, JSON types, the array form), then as that record writes it.
using JsonReplyReader = std::expected<void, std::string> (*)(const boost::json::value&, google::protobuf::Message&);

// A reply record, as its record writes it, into the gRPC reply: unknown keys skipped, a record's
// "error" taken as its message where the gRPC reply keeps only a text; null leaves the reply empty.
std::expected<void, std::string> fill_reply(boost::json::value checked, google::protobuf::Message& reply);

template <class Record>
std::expected<Record, std::string> read_reply_record(const boost::json::value& result) {
    json::DecodeContext ctx;
    auto read = json::decode<Record>(result, ctx);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
}

template <class Record>
std::expected<void, std::string> read_reply_as(const boost::json::value& result, google::protobuf::Message& reply) {
    auto read = read_reply_record<Record>(result);
    if (!read) return std::unexpected(std::move(read.error()));
    return fill_reply(json::encode(*read), reply);
}
template <class Record>
inline constexpr JsonReplyReader reply_as = &read_reply_as<Record>;

// "ckg.<method>" with the body as its one parameter (no parameters without one), its result given
// to `read` (not read without one). A failure is status 4 with "jsonrpc call ckg.<method>
// timeout (<limit>)" or status 2 with "jsonrpc error: ...", each reported as
// "kesto_corvo_ckg_jrpc_call_failed".
boost::asio::awaitable<std::expected<void, GrpcStatus>> json_rpc_exchange(
    std::shared_ptr<zuka::rpc::RpcClient> rpc, std::string method, std::optional<boost::json::object> body,
    ResultReader read, CallTimeout timeout = {});

// The status of a gRPC call that outlived its limit.
GrpcStatus grpc_deadline_exceeded();

// One call of `method`: over `rpc` when given, else through `grpc_call` (the client, the request
// and the limit) on the gRPC client (none: status 14 "grpc client not initialized"), within the
// same limit on either road.
template <class Reply, class Request, class GrpcCall>
boost::asio::awaitable<std::expected<Reply, GrpcStatus>> call_backend(std::shared_ptr<const CodeKgClient> grpc,
                                                                      std::shared_ptr<zuka::rpc::RpcClient> rpc,
                                                                      std::string method, Request request,
                                                                      JsonReplyReader read, GrpcCall grpc_call,
                                                                      CallTimeout timeout = {}) {
    if (rpc) {
        auto body = json_rpc_body(request);
        auto reply = std::make_shared<Reply>();
        ResultReader into_reply = [read, reply](const boost::json::value& result) { return read(result, *reply); };
        auto done = co_await json_rpc_exchange(std::move(rpc), std::move(method), std::move(body),
                                               std::move(into_reply), timeout);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*reply);
    }
    if (!grpc) {
        GrpcStatus missing{14, "grpc client not initialized"};
        co_return std::unexpected(std::move(missing));
    }
    auto answered = co_await grpc_call(*grpc, std::move(request), timeout.limit());
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return std::move(answered->message);
}

}  // namespace corvo::ckg
