#pragma once
// The JSON-RPC methods offered on every host connection ("ping_test", "request",
// "request_stream"), their reply senders, and the cache that maps a session id to the client of
// the connection that last carried a call of that session.

#include "infrastructure/protocol/dispatcher.hpp"

#include "corvo/base/cancellation.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>

namespace corvo::towel {

using IpcClient = zuka::rpc::RpcClient;

struct ConnectionSessions {
    std::mutex m;
    std::set<std::string> ids;
    void add(const std::string& id);
};

// What the methods of one connection share.
struct ConnectionContext {
    std::shared_ptr<const protocol::RequestDispatcher> dispatcher;
    std::shared_ptr<ConnectionSessions> sessions = std::make_shared<ConnectionSessions>();
    base::CancellationToken token;
};

void register_session_client(const std::string& session_id, std::shared_ptr<IpcClient> client);
std::shared_ptr<IpcClient> session_client(const std::string& session_id);
// Removes the entry of the session only while it still points at `owner`.
void clear_session_client(const std::string& session_id, const IpcClient* owner);

// Registers the three methods; a failed registration is logged and skipped.
void register_methods(zuka::rpc::Methods& methods, std::shared_ptr<ConnectionContext> conn);

// The reply sender of one "request" call, shared by all its copies: the first reply goes to
// `deliver`; when the last copy is dropped without a reply, the "no response was sent" reply goes
// there instead. `deliver` returns false when the call no longer waits.
std::unique_ptr<protocol::ReplySender> make_ipc_sender(std::string channel_id, std::optional<std::string> session_id,
                                                      std::function<bool(zuka::rpc::Packet)> deliver);

// The reply sender of one "request_stream" call: each reply becomes the next data item of `stream`.
std::unique_ptr<protocol::ReplySender> make_ipc_stream_sender(std::string channel_id,
                                                             std::optional<std::string> session_id,
                                                             std::shared_ptr<zuka::rpc::StreamSender> stream);

// Reads a packet from the params of "request" and "request_stream": `[Packet]` or
// `{"packet": Packet}`.
std::expected<zuka::rpc::Packet, std::string> packet_from_params(const boost::json::value& params);

}  // namespace corvo::towel
