#pragma once
// The IPC server core: one loop thread polls the host's connection functions, parses each
// incoming message into a JSON value (repairing broken surrogate escapes once) and queues it per
// connection, and writes outgoing values back through the host's send function. The JSON-RPC
// layer takes new connections with `accept`.

#include "corvo/base/queue.hpp"
#include "corvo/base/status.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

namespace zuka::ipc {

namespace bj = boost::json;
using corvo::base::IoError;
using corvo::base::IoErrorKind;

using Identity = std::array<std::uint8_t, 8>;
Identity identity_of(std::uint64_t conn_id);
std::uint64_t conn_id_of(const Identity& identity);
std::string identity_text(const Identity& identity);  // [7, 0, 0, 0, 0, 0, 0, 0]

// What a poll of a host function returns: nothing pending, a value, or an error text.
template <class T>
struct Poll {
    enum class Kind { nothing, value, error } kind = Kind::nothing;
    T value{};
    std::string error;

    static Poll nothing() { return {}; }
    static Poll of(T v) { return {Kind::value, std::move(v), {}}; }
    static Poll failed(std::string e) { return {Kind::error, {}, std::move(e)}; }
};

struct FfiConnection {
    std::uint64_t id = 0;
    std::function<Poll<std::string>()> try_recv;
};

using TryAcceptFn = std::function<Poll<FfiConnection>()>;
using SendFn = std::function<std::optional<std::string>(std::uint64_t conn_id, const std::string& bytes)>;

using IncomingQueue = corvo::base::MpscQueue<bj::value>;
using OutgoingQueue = corvo::base::MpscQueue<std::pair<std::vector<std::uint8_t>, bj::value>>;

struct AcceptedConnection {
    Identity identity{};
    std::shared_ptr<IncomingQueue::Receiver> incoming;
    OutgoingQueue::Sender outgoing;
};

class IpcServer {
public:
    static std::shared_ptr<IpcServer> create();
    ~IpcServer();

    // Starts the loop thread with the host's functions. Called once.
    void start(TryAcceptFn try_accept, SendFn send_fn);

    // Blocks until the next new connection.
    std::expected<AcceptedConnection, IoError> accept();

private:
    IpcServer();
    struct Event;
    struct Shared;
    std::mutex handle_mutex_;
    std::shared_ptr<Shared> shared_;
    std::optional<OutgoingQueue::Sender> outgoing_;
};

}  // namespace zuka::ipc
