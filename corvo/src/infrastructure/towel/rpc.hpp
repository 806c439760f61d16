#pragma once
// The JSON-RPC methods offered on every host connection ("ping_test", "request",
// "request_stream"), their reply senders, and the cache that maps a session id to the client of
// the connection that last carried a call of that session.

#include "infrastructure/protocol/dispatcher.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/task_set.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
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

// The work of one connection in flight: its calls, waiting or running, and the streams they
// started. Once it has all ended after a burst (32 at once, or 32 messages read in a row with more
// waiting) or after a long message (1 MiB), the freed memory goes back to the system.
class ConnectionActivity : public std::enable_shared_from_this<ConnectionActivity> {
public:
    static constexpr std::size_t burst_size = 32;
    static constexpr std::size_t long_message = 1024 * 1024;

    // Waits on the task runtime and gives back through base::return_free_memory.
    ConnectionActivity();
    // `give_back` is called on `ex` once the connection has stayed idle.
    ConnectionActivity(boost::asio::any_io_executor ex, std::function<void()> give_back);

    // Counts as in flight until the last copy is dropped; `message_bytes`: what the work read.
    std::shared_ptr<void> hold(std::size_t message_bytes = 0);
    std::size_t running() const { return running_.load(); }
    // The reader has read a burst of messages in a row, each with more waiting behind it; the
    // burst counts once what is in flight has ended.
    void burst_ended() { burst_seen_.store(true); }

private:
    void ended();
    // Gives memory back once the connection has stayed idle a moment: a burst whose writer falls
    // behind goes idle many times before its end, and the memory of its later part counts too.
    // One wait at a time: work that comes and ends during a wait makes that wait start again
    // when it is over, so a connection answering one message after another arms no timer each.
    void give_back_when_quiet();

    boost::asio::any_io_executor ex_;
    std::function<void()> give_back_;
    std::atomic<std::size_t> running_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::uint64_t> holds_{0};
    std::atomic<bool> long_seen_{false};
    std::atomic<bool> burst_seen_{false};
    std::atomic<bool> give_back_due_{false};
    std::atomic<bool> waiting_{false};
};

// What the methods of one connection share.
struct ConnectionContext {
    std::shared_ptr<const protocol::RequestDispatcher> dispatcher;
    std::shared_ptr<ConnectionSessions> sessions = std::make_shared<ConnectionSessions>();
    base::CancellationToken token;
    std::shared_ptr<ConnectionActivity> activity = std::make_shared<ConnectionActivity>();
};

// The set every task of the host connections belongs to: a connection's service, its reading and
// dispatching tasks, each call and stream. BP_Shutdown cancels and awaits it.
base::TaskSet& connection_tasks();

void register_session_client(const std::string& session_id, std::shared_ptr<IpcClient> client);
std::shared_ptr<IpcClient> session_client(const std::string& session_id);
// Removes the entry of the session only while it still points at `owner`.
void clear_session_client(const std::string& session_id, const IpcClient* owner);

// Registers the three methods; a failed registration is logged and skipped.
void register_methods(zuka::rpc::Methods& methods, std::shared_ptr<ConnectionContext> conn);

// The reply sender of one "request" call, shared by all its copies: the first reply goes to
// `deliver`, as the text of its reply packet; when the last copy is dropped without a reply, the
// "no response was sent" reply goes there instead. `deliver` returns false when the call no
// longer waits.
std::unique_ptr<protocol::ReplySender> make_ipc_sender(std::string channel_id, std::optional<std::string> session_id,
                                                      std::function<bool(std::string)> deliver);

// The reply sender of one "request_stream" call: each reply becomes the next data item of `stream`.
std::unique_ptr<protocol::ReplySender> make_ipc_stream_sender(std::string channel_id,
                                                             std::optional<std::string> session_id,
                                                             std::shared_ptr<zuka::rpc::StreamSender> stream);

// Reads a packet from the params of "request" and "request_stream": `[Packet]` or
// `{"packet": Packet}`.
std::expected<zuka::rpc::Packet, std::string> packet_from_params(const boost::json::value& params);
// The same, with the packet's params moved out of `params` rather than copied.
std::expected<zuka::rpc::Packet, std::string> packet_from_params(boost::json::value&& params);

}  // namespace corvo::towel
