/*
 * Plays the IDE's side of the IPC connection inside the test process. The library receives a table
 * of host functions, and what it writes through them is queued by connection until a test takes
 * it; the tests' own messages go in through the library's table. The library side starts once,
 * with the first connect_session, which must come before a test expects commands on that
 * connection. After that a test takes a command with next_call and answers it under the same id.
 */
#include "ide_host.hpp"

#include "handler/router.hpp"
#include "infrastructure/towel/ipc.hpp"

#include "corvo/base/json_text.hpp"
#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/ffi.hpp"

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace ide_test {

namespace asio = boost::asio;

namespace {

// The host reports this handle when the server starts, and every later call into the library
// passes it back, so both sides must use the same value.
constexpr std::int64_t server_handle = 7;

// Messages from the library, one queue per connection. Library threads fill it while the test
// thread waits, so by_conn is touched only under the mutex.
struct Written {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::int64_t, std::deque<std::string>> by_conn;

    std::optional<bj::value> next(std::int64_t conn, std::chrono::milliseconds timeout) {
        std::unique_lock lock(m);
        // All connections share one condition variable, so a wake-up may be for another one; the
        // predicate checks this connection's queue again. Looking it up creates an empty queue if
        // there was none.
        if (!cv.wait_for(lock, timeout, [&] { return !by_conn[conn].empty(); })) return std::nullopt;
        std::string s = std::move(by_conn[conn].front());
        by_conn[conn].pop_front();
        return *corvo::json::parse_first_value(s);
    }
};

// Never destroyed: library threads may still write while the test process exits.
Written& written = *new Written();

std::int64_t host_start_server(const std::uint8_t*, std::size_t) { return server_handle; }
void host_write(std::int64_t conn, const std::uint8_t* data, std::size_t len) {
    {
        std::lock_guard lock(written.m);
        // Copies the bytes, so the queue does not depend on the caller's buffer after the call
        // returns.
        written.by_conn[conn].emplace_back(reinterpret_cast<const char*>(data), len);
    }
    written.cv.notify_all();
}
void host_shutdown(std::int64_t) {}
const BB_IpcServerTable host_server{host_start_server, host_write, host_shutdown};

// Offers the server table alone; a request for any other interface gets null.
const void* host_getter(const char* name) {
    if (std::string_view(name) == BB_IPC_SERVER_NAME) return &host_server;
    return nullptr;
}

const BP_IpcServerTable* lib_table() {
    return static_cast<const BP_IpcServerTable*>(BP_GetInterface("BP_IPC_SERVER;1.0"));
}

// Delivers text to the library as if the IDE had sent it on this connection.
void send(std::int64_t conn, const std::string& text) {
    lib_table()->on_message(server_handle, conn, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

void start_library_side() {
    static std::once_flag once;
    // One server serves all tests in the process. If the start throws, call_once does not count it
    // as done, and the next connection tries again.
    std::call_once(once, [] {
        // Installed before the server is created, so that the host's table can be found by then.
        zuka::ffi::set_host_getter(host_getter);
        zuka::ffi::init_frame(0);
        auto server = zuka::ffi::create_browser_server("corvo");
        if (!server) throw std::runtime_error("no IPC server");
        asio::co_spawn(corvo::base::task_runtime().io(),
                       corvo::towel::serve_ipc_connections(
                           *server, corvo::handler::make_dispatcher(std::make_shared<corvo::handler::HandlerContext>())),
                       asio::detached);
    });
}

}  // namespace

void connect_session(std::int64_t conn, const std::string& session) {
    start_library_side();
    lib_table()->on_connected(server_handle, conn);
    // The session goes into the text unescaped, in two places, so its name must need no JSON
    // escaping.
    std::string line =
        R"({"jsonrpc":"2.0","id":1,"method":"request","params":[{"packet_type":"request","channel_id":"c","session_id":")" +
        session +
        R"(","params":{"service":"healthcheck","method":"ping","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{"connect_session_id":")" +
        session + R"("}}}]})";
    send(conn, line);
    // Waiting here makes sure the request was handled before the test sends commands. It also
    // takes the reply off the queue, so that next_call finds a command first.
    auto reply = written.next(conn, 5000ms);
    ASSERT_TRUE(reply) << "the library did not answer the session's request";
}

std::optional<HostCall> next_call(std::int64_t conn, std::chrono::milliseconds timeout) {
    auto message = written.next(conn, timeout);
    if (!message) return std::nullopt;
    const auto& o = message->as_object();
    EXPECT_EQ(o.at("method").as_string(), "execute_command");
    HostCall call;
    // Kept as the JSON value it arrived as, so the answer repeats it unchanged whether it is a
    // number or a string.
    call.id = o.at("id");
    call.packet = o.at("params").as_array().at(0).as_object();
    call.request = call.packet.at("params").as_object();
    return call;
}

// Takes the full wait when the connection is silent. A message that does arrive is removed from
// the queue and lost to later calls.
bool nothing_written(std::int64_t conn, std::chrono::milliseconds wait) { return !written.next(conn, wait); }

void answer(std::int64_t conn, const bj::value& id, const bj::value& result) {
    send(conn, R"({"jsonrpc":"2.0","id":)" + corvo::json::to_text(id) + R"(,"result":)" + corvo::json::to_text(result) +
                   "}");
}

void answer_error(std::int64_t conn, const bj::value& id, int code, const std::string& message) {
    bj::object error{{"code", code}, {"message", message}};
    send(conn, R"({"jsonrpc":"2.0","id":)" + corvo::json::to_text(id) + R"(,"error":)" +
                   corvo::json::to_text(bj::value(error)) + "}");
}

void send_text(std::int64_t conn, const std::string& text) { send(conn, text); }

std::optional<bj::value> next_written(std::int64_t conn, std::chrono::milliseconds timeout) {
    return written.next(conn, timeout);
}

// The payload is stored as a string even when it holds JSON, so a reply is JSON text inside JSON.
// The status code is 0 even when an error is given, and with neither argument results is an empty
// object.
bj::value command_reply(std::optional<std::string> payload, std::optional<std::string> error) {
    bj::object results;
    if (payload) results["payload"] = *payload;
    if (error) results["error"] = *error;
    return bj::object{{"base_resp", bj::object{{"status_code", 0}}}, {"results", std::move(results)}};
}

corvo::chat::AgentContext context_of(const std::string& session) {
    corvo::chat::AgentContext context;
    context.connect_session_id = session;
    // The file read tests expect this id as chatSessionId in the command's arguments.
    context.chat_session_id = "chat-1";
    return context;
}

}  // namespace ide_test
