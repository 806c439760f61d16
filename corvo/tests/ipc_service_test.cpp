// The host bridge, the server core and the per-connection service together, with a host played
// in-process through the C tables.

#include "handler/router.hpp"
#include "infrastructure/towel/ipc.hpp"
#include "infrastructure/towel/out.hpp"
#include "infrastructure/towel/rpc.hpp"
#include "infrastructure/protocol/text_reply_sender.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "zuka/ipc/endpoints.hpp"
#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/server_core.hpp"
#include "zuka/ipc/text_repair.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// What the library wrote to each connection.
struct Written {
    std::mutex m;
    std::condition_variable cv;
    std::map<std::int64_t, std::deque<std::string>> by_conn;
    std::vector<std::int64_t> shutdowns;

    std::optional<std::string> next_text(std::int64_t conn, std::chrono::milliseconds timeout = 3000ms) {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, timeout, [&] { return !by_conn[conn].empty(); })) return std::nullopt;
        std::string s = std::move(by_conn[conn].front());
        by_conn[conn].pop_front();
        return s;
    }
    std::optional<bj::value> next(std::int64_t conn, std::chrono::milliseconds timeout = 3000ms) {
        auto s = next_text(conn, timeout);
        if (!s) return std::nullopt;
        return *corvo::json::parse_first_value(*s);
    }
};

// Never destroyed: library threads may still write while the test process exits.
Written& written = *new Written();

std::int64_t host_start_server(const std::uint8_t*, std::size_t) { return 7; }
void host_write(std::int64_t conn, const std::uint8_t* data, std::size_t len) {
    {
        std::lock_guard lock(written.m);
        written.by_conn[conn].emplace_back(reinterpret_cast<const char*>(data), len);
    }
    written.cv.notify_all();
}
void host_shutdown(std::int64_t server) {
    std::lock_guard lock(written.m);
    written.shutdowns.push_back(server);
}

const BB_IpcServerTable host_server{host_start_server, host_write, host_shutdown};

// The host's client side: one server named "chan"; what the library writes is kept per handle.
struct ClientSide {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> writes;
    std::vector<std::int64_t> disconnects;
};
ClientSide& client_side = *new ClientSide();

std::int64_t host_connect(const std::uint8_t* name, std::size_t len) {
    return std::string_view(reinterpret_cast<const char*>(name), len) == "chan" ? 4294967296LL : -1;
}
void host_client_write(std::int64_t, const std::uint8_t* data, std::size_t len) {
    std::lock_guard lock(client_side.m);
    client_side.writes.emplace_back(reinterpret_cast<const char*>(data), len);
    client_side.cv.notify_all();
}
void host_disconnect(std::int64_t handle) {
    std::lock_guard lock(client_side.m);
    client_side.disconnects.push_back(handle);
    client_side.cv.notify_all();
}
const BB_IpcClientTable host_client{host_connect, host_client_write, host_disconnect};

const void* host_getter(const char* name) {
    if (std::string_view(name) == BB_IPC_SERVER_NAME) return &host_server;
    if (std::string_view(name) == BB_IPC_CLIENT_NAME) return &host_client;
    return nullptr;
}

const BP_IpcServerTable* lib_table() { return static_cast<const BP_IpcServerTable*>(BP_GetInterface("BP_IPC_SERVER;1.0")); }

void send(std::int64_t conn, const std::string& text) {
    lib_table()->on_message(7, conn, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::string request_line(int id, const std::string& session) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"request","params":[{"packet_type":"request","channel_id":"c","session_id":")" + session +
           R"(","params":{"service":"healthcheck","method":"ping","data":null,"user_info":{"name":"n","token":"t","user_id":"u","scope":"s"},"client_info":{"connect_session_id":")" +
           session + R"("}}}]})";
}

bj::value call_host(const std::string& session, const std::string& payload) {
    auto fut = asio::co_spawn(corvo::base::task_runtime().io(),
                              corvo::towel::zuka_ipc_send("chan", session, payload), asio::use_future);
    if (fut.wait_for(5s) != std::future_status::ready) return bj::value("timeout");
    return fut.get();
}

std::string ping_reply(int id, const std::string& session) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"result":{"packet_type":"response","channel_id":"c","session_id":")" + session +
           R"(","params":{"message":"success","code":0,"data":{"message":"pong"}}}})";
}

// Every worker of the task runtime, held until release() (or the end of the scope).
class OccupiedWorkers {
public:
    OccupiedWorkers() {
        const std::size_t workers = std::max<std::size_t>(2, corvo::base::usable_cpus());
        auto released = released_.get_future().share();
        auto started = started_;
        for (std::size_t i = 0; i < workers; ++i)
            asio::post(corvo::base::task_runtime().io(), [started, released] {
                started->fetch_add(1);
                released.wait();
            });
        for (auto until = std::chrono::steady_clock::now() + 10s;
             started_->load() < workers && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        all_ = started_->load() == workers;
        // Past the burst gap of an answer given on the host's thread before.
        std::this_thread::sleep_for(1ms);
    }
    ~OccupiedWorkers() { release(); }
    bool all() const { return all_; }
    void release() {
        if (!done_) released_.set_value();
        done_ = true;
    }

private:
    std::promise<void> released_;
    std::shared_ptr<std::atomic<std::size_t>> started_ = std::make_shared<std::atomic<std::size_t>>(0);
    bool all_ = false;
    bool done_ = false;
};

class IpcService : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        zuka::ffi::set_host_getter(host_getter);
        zuka::ffi::init_frame(0);
        auto server = zuka::ffi::create_browser_server("corvo");
        ASSERT_TRUE(server);
        asio::co_spawn(corvo::base::task_runtime().io(),
                       corvo::towel::serve_ipc_connections(
                           *server, corvo::handler::make_dispatcher(std::make_shared<corvo::handler::HandlerContext>())),
                       asio::detached);
    }

    static void connect(std::int64_t conn) { lib_table()->on_connected(7, conn); }

    // A request of `session` on `conn`, answered; registers the connection's client for it.
    static void register_session(std::int64_t conn, const std::string& session) {
        send(conn, request_line(1, session));
        auto reply = written.next(conn);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->at("result").at("params").at("code").to_number<int>(), 0);
    }

    // Pings until one is answered before the host's call returns: the connection's reader then waits
    // for the next message, with nothing before it.
    static bool answered_within_the_call(std::int64_t conn, const std::string& session) {
        for (int i = 0; i < 500; ++i) {
            std::this_thread::sleep_for(2ms);
            send(conn, request_line(100 + i, session));
            if (written.next_text(conn, 0ms)) return true;
            if (!written.next_text(conn)) return false;
        }
        return false;
    }
};

}  // namespace

TEST_F(IpcService, ExecuteCommandRoundTripThroughTheSessionsConnection) {
    connect(11);
    register_session(11, "s11");

    std::string payload = R"({"packet_type":"request","channel_id":"x","session_id":"s11","params":{"command_id":"k"}})";
    auto fut = asio::co_spawn(corvo::base::task_runtime().io(), corvo::towel::zuka_ipc_send("chan", "s11", payload),
                              asio::use_future);
    auto call = written.next(11);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->at("method").as_string(), "execute_command");
    EXPECT_EQ(corvo::json::to_text(call->at("params")), "[" + payload + "]");
    std::string id = corvo::json::to_text(call->at("id"));
    send(11, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"b":1,"a":{"z":null}}})");
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(corvo::json::to_text(fut.get()), R"({"b":1,"a":{"z":null}})");

    // the host answers with an error of its own
    auto fut2 = asio::co_spawn(corvo::base::task_runtime().io(), corvo::towel::zuka_ipc_send("chan", "s11", "null"),
                               asio::use_future);
    auto call2 = written.next(11);
    ASSERT_TRUE(call2);
    EXPECT_EQ(corvo::json::to_text(call2->at("params")), "[null]");
    send(11, R"({"jsonrpc":"2.0","id":)" + corvo::json::to_text(call2->at("id")) +
                 R"(,"error":{"code":-3,"message":"nope"}})");
    ASSERT_EQ(fut2.wait_for(3s), std::future_status::ready);
    auto err = fut2.get();
    EXPECT_EQ(err.at("code").to_number<int>(), -32001);
    EXPECT_EQ(err.at("message").as_string(), "zuka_ipc_send error");
    EXPECT_EQ(err.at("detail").as_string(), R"(client.request error: Call(ErrorObject { code: -3, message: "nope", data: None }))");
}

TEST_F(IpcService, SendFailuresComeBackAsTheErrorObject) {
    struct Case {
        const char* session;
        const char* payload;
        const char* detail_prefix;
    };
    const Case cases[] = {
        {"nobody", R"({"a":1})", "no cached client for session_id"},
        {"nobody", "", "empty data"},
        {"nobody", "{", "EOF while parsing"},
    };
    for (const auto& c : cases) {
        auto r = call_host(c.session, c.payload);
        ASSERT_TRUE(r.is_object()) << c.payload;
        EXPECT_EQ(corvo::json::to_text(r).rfind(R"({"code":-32001,"message":"zuka_ipc_send error","detail":)", 0), 0u);
        EXPECT_EQ(std::string(r.at("detail").as_string()).rfind(c.detail_prefix, 0), 0u) << r.at("detail").as_string();
    }
}

TEST_F(IpcService, AClosingConnectionLeavesSessionsANewerConnectionTookOver) {
    connect(21);
    connect(22);
    register_session(21, "shared");
    register_session(22, "shared");
    register_session(21, "only21");
    lib_table()->on_disconnected(7, 21);
    std::this_thread::sleep_for(200ms);

    // "shared" still reaches connection 22, which registered it last
    auto fut = asio::co_spawn(corvo::base::task_runtime().io(), corvo::towel::zuka_ipc_send("chan", "shared", "1"),
                              asio::use_future);
    auto call = written.next(22);
    ASSERT_TRUE(call);
    send(22, R"({"jsonrpc":"2.0","id":)" + corvo::json::to_text(call->at("id")) + R"(,"result":"ok"})");
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(corvo::json::to_text(fut.get()), R"("ok")");

    // the closed connection's own session is forgotten
    EXPECT_EQ(call_host("only21", "1").at("detail").as_string(), "no cached client for session_id");
}

TEST_F(IpcService, DamagedInputIsDroppedAndTheConnectionGoesOn) {
    connect(31);
    send(31, "not json at all");
    send(31, std::string(5000, '[') + std::string(5000, ']'));
    send(31, R"({"jsonrpc":"2.0","id":5,"method":"ping_test","params":[{"channel_id":"a\uD83D","packet_type":"request","params":1}]})");
    auto r = written.next(31);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("id").to_number<int>(), 5);
    EXPECT_EQ(r->at("result").at("channel_id").as_string(), "a\xEF\xBF\xBD");
}

// "[RPC] process_ipc_request" logs the trace id of its span; the route, the handler and the spans
// under it keep that id until the reply.
TEST_F(IpcService, ARequestKeepsOneTraceFromArrivalToReply) {
    corvo::base::set_span_recording(true);
    connect(51);
    send(51, request_line(1, "s51"));
    auto reply = written.next(51);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("result").at("params").at("code").to_number<int>(), 0);
    // the spans are recorded as they end, which may be just after the reply is written
    const std::set<std::string> request_spans{"process_ipc_request", "route", "router", "ping"};
    std::map<std::string, corvo::base::RecordedSpan> found;
    for (auto until = std::chrono::steady_clock::now() + 5s;
         found.size() < request_spans.size() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(5ms)) {
        for (auto& sp : corvo::base::recorded_spans())
            if (request_spans.contains(sp.name)) found.insert_or_assign(sp.name, std::move(sp));
    }
    corvo::base::set_span_recording(false);
    ASSERT_EQ(found.size(), request_spans.size());
    const auto& trace_id = found.at("process_ipc_request").trace_id;
    EXPECT_EQ(found.at("process_ipc_request").fields.at("trace_id"), trace_id);
    for (const auto& [name, sp] : found) EXPECT_EQ(sp.trace_id, trace_id) << name;
}

TEST_F(IpcService, AReusedConnectionIdIsServedAsANewConnection) {
    connect(41);
    lib_table()->on_disconnected(7, 41);
    std::this_thread::sleep_for(100ms);
    connect(41);
    send(41, request_line(9, "s41"));
    auto r = written.next(41);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->at("id").to_number<int>(), 9);
}

// The host's thread answers a health ping inside its call, with the bytes of the reply as the
// queue's road writes them, even while every worker of the runtime is taken.
TEST_F(IpcService, AHealthPingIsAnsweredInsideTheHostsCallWhileEveryWorkerIsBusy) {
    connect(61);
    register_session(61, "s61");
    ASSERT_TRUE(answered_within_the_call(61, "s61"));
    OccupiedWorkers busy;
    ASSERT_TRUE(busy.all());
    send(61, request_line(7, "s61"));
    EXPECT_EQ(written.next_text(61, 0ms), ping_reply(7, "s61"));
    // the call's spans were the thread's own only while it ran
    EXPECT_EQ(corvo::base::current_span_ids(), nullptr);
}

// A message the reader has not read yet keeps a later ping behind it: the ping is not answered on
// the host's thread, and both are answered once the workers are free.
TEST_F(IpcService, APingBehindAnUnreadMessageWaitsItsTurn) {
    connect(62);
    register_session(62, "s62");
    ASSERT_TRUE(answered_within_the_call(62, "s62"));
    OccupiedWorkers busy;
    ASSERT_TRUE(busy.all());
    send(62, R"({"jsonrpc":"2.0","id":5,"method":"ping_test","params":[{"channel_id":"a","packet_type":"request","params":1}]})");
    send(62, request_line(6, "s62"));
    EXPECT_FALSE(written.next_text(62, 0ms));
    busy.release();
    std::set<int> ids;
    for (int i = 0; i < 2; ++i) {
        auto r = written.next(62);
        ASSERT_TRUE(r);
        ids.insert(r->at("id").to_number<int>());
    }
    EXPECT_EQ(ids, (std::set<int>{5, 6}));
}

// A reply to the library's own call is handed to its client inside the host's call, so nothing
// waits for a worker to read it: a ping right behind it is still answered on the host's thread, and
// the call gets the reply once a worker is free to resume it.
TEST_F(IpcService, AReplyToTheLibrarysCallIsTakenInsideTheHostsCall) {
    connect(63);
    register_session(63, "s63");
    ASSERT_TRUE(answered_within_the_call(63, "s63"));
    std::string payload = R"({"packet_type":"request","channel_id":"x","session_id":"s63","params":{"command_id":"k"}})";
    auto fut = asio::co_spawn(corvo::base::task_runtime().io(), corvo::towel::zuka_ipc_send("chan", "s63", payload),
                              asio::use_future);
    auto call = written.next(63);
    ASSERT_TRUE(call);
    OccupiedWorkers busy;
    ASSERT_TRUE(busy.all());
    send(63, R"({"jsonrpc":"2.0","id":)" + corvo::json::to_text(call->at("id")) + R"(,"result":{"r":[1,"x"]}})");
    std::this_thread::sleep_for(1ms);  // past the burst gap
    send(63, request_line(8, "s63"));
    EXPECT_EQ(written.next_text(63, 0ms), ping_reply(8, "s63"));
    busy.release();
    ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(corvo::json::to_text(fut.get()), R"({"r":[1,"x"]})");
}

namespace {

std::vector<std::string> run_sender_script(const std::function<asio::awaitable<void>(std::unique_ptr<corvo::handler::ReplySender>)>& script) {
    auto delivered = std::make_shared<std::vector<std::string>>();
    auto m = std::make_shared<std::mutex>();
    std::function<bool(std::string)> deliver = [delivered, m](std::string text) {
        auto packet = corvo::json::from_text<zuka::rpc::Packet>(text);
        std::lock_guard lock(*m);
        delivered->push_back(packet ? corvo::json::to_text(packet->params) : "not a packet: " + text);
        return true;
    };
    auto sender = corvo::towel::make_ipc_sender("c", std::nullopt, std::move(deliver));
    auto fut = asio::co_spawn(corvo::base::task_runtime().io(), script(std::move(sender)), asio::use_future);
    fut.get();
    return *delivered;
}

}  // namespace

TEST(IpcSender, OnlyTheFirstReplyOrTheLastDropCounts) {
    // two replies: only the first is delivered
    auto twice = run_sender_script([](std::unique_ptr<corvo::handler::ReplySender> s) -> asio::awaitable<void> {
        bj::value a(1), b(2);
        auto first = co_await s->send(std::move(a));
        auto second = co_await s->send(std::move(b));
        EXPECT_TRUE(first && second && *second > 0);
    });
    EXPECT_EQ(twice, std::vector<std::string>{"1"});

    // a dropped copy does not answer while another copy may still do so
    auto clone_dropped = run_sender_script([](std::unique_ptr<corvo::handler::ReplySender> s) -> asio::awaitable<void> {
        { auto copy = s->clone_box(); }
        bj::value a(3);
        co_await s->send(std::move(a));
    });
    EXPECT_EQ(clone_dropped, std::vector<std::string>{"3"});

    // nobody answers: the last drop sends the "no response" reply
    auto silent = run_sender_script([](std::unique_ptr<corvo::handler::ReplySender> s) -> asio::awaitable<void> {
        auto copy = s->clone_box();
        s.reset();
        co_return;
    });
    EXPECT_EQ(silent, std::vector<std::string>{R"({"code":1000000,"message":"Internal error: no response was sent"})"});
}

// A reply of the shape of a message page: texts to escape, numbers of every kind, nesting.
bj::value page_like_reply() {
    bj::array messages;
    for (int i = 0; i < 20; ++i) {
        messages.push_back(bj::object{
            {"message_id", "m-" + std::to_string(i)},
            {"content", bj::object{{"content", "line \"" + std::to_string(i) + "\"\n\ttab \\ \u00e9\u2028\U0001F600"},
                                   {"reasoning_content", nullptr}}},
            {"message_index", i},
            {"created_at", std::int64_t{1700000000} + i},
            {"cost", bj::array{1.5, 2.0, -0.0, 1e300, 0.1, 5e-324}},
            {"big", std::numeric_limits<std::uint64_t>::max()},
            {"negative", -5},
            {"flags", bj::object{{"revertible", i % 2 == 0}, {"empty_list", bj::array{}}, {"empty", bj::object{}}}},
            {"control", std::string("\x01\x1f", 2)},
        });
    }
    return bj::object{{"message", "success"},
                      {"code", 0},
                      {"data", bj::object{{"messages", std::move(messages)}, {"next_page_token", nullptr}, {"total_count", 20}}}};
}

// The reply is written once: the sender delivers the packet's text as the codec writes the
// packet, for a reply given as a value and for one given as its text alike, and reports that
// text's length; the JSON-RPC response holds the text as it stands, the bytes the value gives, and
// reads back as what it says.
TEST(IpcReplyText, ThePacketAndTheResponseReachTheWireAsTheyWereWritten) {
    const bj::value reply = page_like_reply();
    for (auto session : {std::optional<std::string>("conn-1"), std::optional<std::string>()}) {
        const zuka::rpc::Packet packet{zuka::rpc::PacketType::response, "c\"1", session, reply};
        const std::string codec_text = corvo::json::to_json_text(packet);
        for (bool as_text : {false, true}) {
            std::string delivered;
            std::function<bool(std::string)> deliver = [&delivered](std::string text) {
                delivered = std::move(text);
                return true;
            };
            auto sender = corvo::towel::make_ipc_sender("c\"1", session, std::move(deliver));
            auto* texts = dynamic_cast<corvo::protocol::TextReplySender*>(sender.get());
            ASSERT_NE(texts, nullptr);
            std::size_t reported = 0;
            asio::co_spawn(corvo::base::task_runtime().io(),
                           [&]() -> asio::awaitable<void> {
                               std::expected<std::size_t, std::string> sent;
                               if (as_text) sent = co_await texts->send_text(corvo::json::to_text(reply));
                               else sent = co_await sender->send(reply);
                               if (sent) reported = *sent;
                           }(),
                           asio::use_future)
                .get();
            EXPECT_EQ(delivered, codec_text) << as_text;
            EXPECT_EQ(reported, codec_text.size()) << as_text;
        }

        const std::string response =
            zuka::rpc::write_method_response(bj::value(42), zuka::rpc::ResultText{codec_text}, 1u << 30).text;
        EXPECT_EQ(response, zuka::rpc::write_method_response(bj::value(42), corvo::json::encode(packet), 1u << 30).text);
        auto read_back = zuka::ipc::parse_json_with_repair_text(response);
        ASSERT_TRUE(read_back);
        EXPECT_EQ(corvo::json::to_text(*read_back), response);
        // The size bound holds for a written text as for a value.
        EXPECT_EQ(zuka::rpc::write_method_response(bj::value(42), zuka::rpc::ResultText{codec_text}, 100).error_code,
                  zuka::rpc::too_big_code);
    }
}

// The head of a reply packet is written by hand; it reads as the codec writes the packet for ids
// that need escapes.
TEST(IpcReplyText, TheHeadOfAReplyIsTheCodecsForAnyIds) {
    const std::string tricky[] = {"", "c", std::string("a\"b\\c\n\x01\x1f\0", 9), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "</script>"};
    for (const auto& channel : tricky) {
        for (const auto& session : tricky) {
            for (bool with_session : {false, true}) {
                const std::optional<std::string> sid = with_session ? std::optional<std::string>(session) : std::nullopt;
                const bj::value reply = bj::object{{"code", 0}};
                const std::string codec_text =
                    corvo::json::to_json_text(zuka::rpc::Packet{zuka::rpc::PacketType::response, channel, sid, reply});
                std::string delivered;
                std::function<bool(std::string)> deliver = [&delivered](std::string text) {
                    delivered = std::move(text);
                    return true;
                };
                auto sender = corvo::towel::make_ipc_sender(channel, sid, std::move(deliver));
                asio::co_spawn(corvo::base::task_runtime().io(), sender->send(reply), asio::use_future).get();
                EXPECT_EQ(delivered, codec_text);
            }
        }
    }
}

TEST_F(IpcService, ClientConnectionsToTheHost) {
    EXPECT_EQ(zuka::ffi::create_browser_client("nope").error(), "failed to connect to server 'nope'");
    auto handle = zuka::ffi::create_browser_client("chan");
    ASSERT_TRUE(handle);
    auto receiver = std::make_shared<zuka::ipc::ClientConnectionReceiver>(handle->events);
    auto sender = std::make_unique<zuka::ipc::ClientConnectionSender>(handle->outgoing, handle->shutdown);
    handle->outgoing.reset();

    ASSERT_TRUE(sender->send("hello"));
    {
        std::unique_lock lock(client_side.m);
        ASSERT_TRUE(client_side.cv.wait_for(lock, 2s, [] { return !client_side.writes.empty(); }));
        EXPECT_EQ(client_side.writes.front(), "hello");
    }

    auto client_table = static_cast<const BP_IpcClientTable*>(BP_GetInterface("BP_IPC_CLIENT;1.0"));
    std::string from_host = std::string("w") + char(0xff) + "z";
    client_table->on_message(4294967296LL, reinterpret_cast<const std::uint8_t*>(from_host.data()), from_host.size());
    auto receive = [receiver]() -> asio::awaitable<std::string> {
        auto r = co_await receiver->receive();
        co_return r ? *r : "error: " + r.error().message;
    };
    auto got = asio::co_spawn(corvo::base::task_runtime().io(), receive(), asio::use_future);
    EXPECT_EQ(got.get(), "w\xEF\xBF\xBDz");

    // dropping the last sender ends the connection: the host is told once, and the receiver learns it
    sender.reset();
    {
        std::unique_lock lock(client_side.m);
        ASSERT_TRUE(client_side.cv.wait_for(lock, 2s, [] { return !client_side.disconnects.empty(); }));
        EXPECT_EQ(client_side.disconnects, std::vector<std::int64_t>{4294967296LL});
    }
    auto after = asio::co_spawn(corvo::base::task_runtime().io(), receive(), asio::use_future);
    EXPECT_EQ(after.get(), "error: disconnected");
}

namespace {

asio::awaitable<std::optional<std::string>> stream_one_reply(std::unique_ptr<corvo::handler::ReplySender> sender,
                                                             bj::value reply,
                                                             corvo::base::AsyncQueue<std::string>::Receiver frames) {
    co_await sender->send(std::move(reply));
    co_return co_await frames.recv();
}

}  // namespace

TEST(IpcStreamSender, AReplyFrameCarriesThePacketAsTheCodecWritesIt) {
    struct Case {
        std::string channel;
        std::optional<std::string> session;
    };
    const Case cases[] = {{"c-1", std::nullopt}, {"c\"2\\\n", "s\u00e9\t"}};
    for (const auto& c : cases) {
        auto ex = corvo::base::task_runtime().executor();
        auto [tx, rx] = corvo::base::AsyncQueue<std::string>::make(ex, 4);
        auto stream = zuka::rpc::create_stream(ex, zuka::rpc::queue_sink(std::move(tx)));
        const std::string id = stream->id();
        auto sender = corvo::towel::make_ipc_stream_sender(c.channel, c.session, stream);
        bj::value reply = bj::object{{"event", "text_message"}, {"payload", bj::object{{"content", "a\"b\u2028"}}}};
        const std::string packet = corvo::json::to_json_text(
            zuka::rpc::Packet{zuka::rpc::PacketType::response, c.channel, c.session, reply});
        auto frame = asio::co_spawn(ex, stream_one_reply(std::move(sender), reply, std::move(rx)), asio::use_future).get();
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, R"({"jsonrpc":"2.0","method":"rpc.stream.)" + id + R"(","params":{"data":)" + packet +
                              R"(},"meta":{"stream":true,"streamId":")" + id + R"(","chunkIndex":0}})");
    }
}

namespace {

asio::awaitable<std::optional<std::string>> stream_one_text(std::unique_ptr<corvo::handler::ReplySender> sender,
                                                            std::vector<std::string> pieces,
                                                            corvo::base::AsyncQueue<std::string>::Receiver frames) {
    auto* texts = dynamic_cast<corvo::protocol::TextReplySender*>(sender.get());
    if (!texts) co_return std::nullopt;
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    auto sending = texts->send_text_pieces(views);
    co_await std::move(sending);
    co_return co_await frames.recv();
}

}  // namespace

// A reply given as its text in pieces makes the frame its value makes.
TEST(IpcStreamSender, AReplyInPiecesMakesTheFrameOfItsValue) {
    const bj::value reply = bj::parse(R"({"status":"success","code":0,"data":{"event":"plan_item","payload":{"thought":"a\"b\u00e9\n"}}})");
    const std::string text = corvo::json::to_text(reply);
    const std::vector<std::vector<std::string>> splits = {
        {text}, {text.substr(0, 10), "", text.substr(10, 30), text.substr(40)}};
    for (const auto& pieces : splits) {
        auto ex = corvo::base::task_runtime().executor();
        auto frame_of = [&](bool as_text) {
            auto [tx, rx] = corvo::base::AsyncQueue<std::string>::make(ex, 4);
            auto stream = zuka::rpc::create_stream(ex, zuka::rpc::queue_sink(std::move(tx)));
            auto sender = corvo::towel::make_ipc_stream_sender("c-1", "s-1", stream);
            auto frame = as_text ? asio::co_spawn(ex, stream_one_text(std::move(sender), pieces, std::move(rx)),
                                                  asio::use_future).get()
                                 : asio::co_spawn(ex, stream_one_reply(std::move(sender), reply, std::move(rx)),
                                                  asio::use_future).get();
            // Each stream has an id of its own.
            if (frame) {
                const std::string id = stream->id();
                for (auto at = frame->find(id); at != std::string::npos; at = frame->find(id)) frame->replace(at, id.size(), "ID");
            }
            return frame;
        };
        const auto from_value = frame_of(false);
        ASSERT_TRUE(from_value);
        EXPECT_EQ(frame_of(true), from_value) << pieces.size();
    }
}

// A server that was never bound fails every accept at once: serving ends instead of spinning.
TEST(IpcServing, AServerNeverBoundEndsTheServingLoop) {
    auto server = zuka::ipc::IpcServer::create();
    auto served = asio::co_spawn(corvo::base::task_runtime().io(),
                                 corvo::towel::serve_ipc_connections(
                                     server, corvo::handler::make_dispatcher(std::make_shared<corvo::handler::HandlerContext>())),
                                 asio::use_future);
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

// After a burst, a connection that goes on answering one message at a time waits once for quiet,
// not once per message; the memory goes back once, after the last work has ended.
TEST(ConnectionActivity, AfterABurstOneQuietWaitServesEveryLaterMessageAndTheGiveBackComesOnce) {
    asio::io_context io;
    int given_back = 0;
    auto activity = std::make_shared<corvo::towel::ConnectionActivity>(io.get_executor(), [&] { ++given_back; });
    {
        std::vector<std::shared_ptr<void>> burst;
        for (std::size_t i = 0; i < corvo::towel::ConnectionActivity::burst_size; ++i) burst.push_back(activity->hold());
    }
    // One message at a time: each goes idle at its end.
    for (int i = 0; i < 1000; ++i) (void)activity->hold();
    const std::size_t handlers = io.run();
    EXPECT_LE(handlers, 3u);
    EXPECT_EQ(given_back, 1);

    // Work still running when the wait ends: the give-back waits for its end.
    {
        std::vector<std::shared_ptr<void>> burst;
        for (std::size_t i = 0; i < corvo::towel::ConnectionActivity::burst_size; ++i) burst.push_back(activity->hold());
    }
    auto running = activity->hold();
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(given_back, 1);
    running.reset();
    io.restart();
    io.run();
    EXPECT_EQ(given_back, 2);
}

// A packet taken out of a call's params keeps its params in the memory they were parsed into, in
// both forms of the params; a packet that fails to decode leaves the params as they were.
TEST(IpcPackets, TakenParamsKeepTheMemoryTheyWereParsedInto) {
    const std::string packet = R"({"packet_type":"request","channel_id":"c","params":{"service":"s","data":[1]}})";
    for (const std::string& params : {"[" + packet + "]", R"({"packet":)" + packet + "}"}) {
        bj::monotonic_resource pool;
        auto value = corvo::json::parse_first_value(params, 64, bj::storage_ptr(&pool));
        ASSERT_TRUE(value);
        auto p = corvo::towel::packet_from_params(std::move(*value));
        ASSERT_TRUE(p) << p.error();
        EXPECT_EQ(p->channel_id, "c");
        EXPECT_EQ(p->params.storage().get(), &pool) << params;
        EXPECT_EQ(corvo::json::to_text(p->params), R"({"service":"s","data":[1]})");
    }
    bj::monotonic_resource pool;
    auto value = corvo::json::parse_first_value(R"([{"packet_type":"request","params":{"service":"s"}}])", 64,
                                                bj::storage_ptr(&pool));
    ASSERT_TRUE(value);
    EXPECT_FALSE(corvo::towel::packet_from_params(std::move(*value)));
    EXPECT_EQ(corvo::json::to_text(*value), R"([{"packet_type":"request","params":{"service":"s"}}])");
}
