#pragma once
// The IDE played in-process through the host's C tables: the library's real IPC road (host
// bridge, server core, JSON-RPC, session cache) carries every command, and a test reads each
// "execute_command" the library writes and answers it as it likes: late, never, out of order,
// with an error object or a scripted result.

#include "domain/records/chat/agent_context.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>

namespace ide_test {

namespace bj = boost::json;
using namespace std::chrono_literals;

struct HostCall {
    bj::value id;           // the JSON-RPC id to answer
    bj::object packet;      // params[0]
    bj::object request;     // the packet's params: the command request
};

// Connects `conn` and registers `session` on it (through a "request" call the library answers).
void connect_session(std::int64_t conn, const std::string& session);
// The next "execute_command" the library wrote on `conn`; nothing within `timeout`.
std::optional<HostCall> next_call(std::int64_t conn, std::chrono::milliseconds timeout = 5000ms);
// Whether the library wrote nothing more on `conn` within `wait`.
bool nothing_written(std::int64_t conn, std::chrono::milliseconds wait);
void answer(std::int64_t conn, const bj::value& id, const bj::value& result);
void answer_error(std::int64_t conn, const bj::value& id, int code, const std::string& message);
// Writes one message from the IDE on `conn`, and the next message the library wrote there, whatever
// it is (nothing within `timeout`).
void send_text(std::int64_t conn, const std::string& text);
std::optional<bj::value> next_written(std::int64_t conn, std::chrono::milliseconds timeout);
// The IDE's reply record: a status and the results it is given.
bj::value command_reply(std::optional<std::string> payload, std::optional<std::string> error = std::nullopt);

corvo::chat::AgentContext context_of(const std::string& session);

template <class T>
T run(boost::asio::awaitable<T> work, std::chrono::milliseconds limit = 10000ms) {
    auto fut = boost::asio::co_spawn(corvo::base::own_strand(corvo::base::task_runtime().executor()), std::move(work), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the call did not end");
    return fut.get();
}

template <class T>
std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(corvo::base::own_strand(corvo::base::task_runtime().executor()), std::move(work), boost::asio::use_future);
}

}  // namespace ide_test
