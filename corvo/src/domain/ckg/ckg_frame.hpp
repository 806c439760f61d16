#pragma once
// The frame every call of the code knowledge graph service runs in: the client taken under its lock
// (within 15 s, or waiting), the set-up check, the request, start, cost, reply and error lines under
// the operation's log name, the backend the client chose, and every failure turned into the
// `System` error 5000 with the status's text.

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/common/service_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvo::ckg {

// How an operation takes the client's read side.
enum class LockForm {
    deadline,  // within `client_lock_limit`, else the lock's time-out error
    wait,      // as long as a writer holds it
};

// How long an operation of the deadline form waits for the client's read side.
inline constexpr std::chrono::seconds client_lock_limit{15};

using HeldClient = CKGClientLock::ReadGuard;

// The read side of the process-wide client. The deadline form fails, after logging "[CKG] Failed to
// acquire read lock within 15s", with `System` 5000 "CKG client lock acquisition timed out after 15s".
boost::asio::awaitable<std::expected<HeldClient, common::ServiceError>> take_client(LockForm form);

// The error of every failed call: `System` with code 5000.
common::ServiceError frame_error(std::string message);

// `System { message: "...", code: 5000 }`, as the facade's error lines write an error.
std::string error_debug_form(const common::ServiceError& error);

enum class LineLevel { none, info, debug };

// The lines an operation writes, each "[CKG] " and its log name first.
struct FrameLines {
    std::string_view name;
    LineLevel request = LineLevel::none;  // "<name> req: <request>"
    bool start = false;                   // "<name> start", info
    bool cost = false;                    // "<name> cost: <elapsed>", info, whatever the outcome
    bool reply = false;                   // "<name> <reply>", info
    bool error = true;                    // "<name> request error <status>", error
    bool setup_check = true;              // `reinit_if_ckg_not_setup` before the call
};

namespace detail {
void log_request(const FrameLines& lines, const google::protobuf::Message& request);
void log_cost(const FrameLines& lines, std::chrono::steady_clock::time_point started);
void log_reply(const FrameLines& lines, const google::protobuf::Message& reply);
common::ServiceError failed(const FrameLines& lines, const GrpcStatus& status);
}  // namespace detail

// One call of `method` with the client the caller holds: the set-up check, then the call on the
// client's backend (JSON-RPC within `timeout`, gRPC within the same limit), with the lines of
// `lines`. A reply whose own code reports a failure is a success here.
template <class Reply, class Request, class GrpcCall>
boost::asio::awaitable<std::expected<Reply, common::ServiceError>> frame_call(
    CKGClient client, chat::AgentContext context, FrameLines lines, std::string method, Request request,
    JsonReplyReader read, GrpcCall grpc_call, CallTimeout timeout = {}) {
    auto rpc = json_rpc_of(client, context);
    if (lines.setup_check) co_await reinit_if_ckg_not_setup(client.grpc_client, std::move(context), rpc);
    detail::log_request(lines, request);
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await call_backend<Reply>(client.grpc_client, std::move(rpc), std::move(method),
                                              std::move(request), read, std::move(grpc_call), timeout);
    if (lines.cost) detail::log_cost(lines, started);
    if (!reply) co_return std::unexpected(detail::failed(lines, reply.error()));
    detail::log_reply(lines, *reply);
    co_return std::move(*reply);
}

}  // namespace corvo::ckg
