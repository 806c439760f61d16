// corvo-host's network table over libzuka_net, driven by the library's own bridge: a request
// reaches the mock back end with the bridge's headers, its answer comes back through the
// callbacks, a response dropped early cancels the host's fetch (the back end sees it go), and a
// WebSocket connects, receives, sends and closes through the host.

#include "host_network.hpp"
#include "mock_backend.hpp"

#include "test_server.hpp"

#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/host_net.hpp"
#include "zuka/ipc/host_ws.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace zuka::net;
namespace http_test = corvo::http_test;

namespace {

const void* network_getter(const char* name) {
    static const auto* table = corvo::host::host_network_table(
        static_cast<const BP_ZukaNetTable*>(BP_GetInterface("BP_ZUKANET_CLIENT;1.0")));
    return std::string_view(name) == BB_ZUKANET_SERVER_NAME ? table : nullptr;
}

template <class T>
T run_net(asio::awaitable<T> a) {
    auto out = std::make_shared<std::optional<T>>();
    auto f = asio::co_spawn(
        corvo::base::task_runtime().io(),
        [](asio::awaitable<T> a, std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
            out->emplace(co_await std::move(a));
        }(std::move(a), out),
        asio::use_future);
    if (f.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no result within 60 s");
    f.get();
    return std::move(**out);
}

class HostNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() { zuka::ffi::set_host_getter(network_getter); }
    http_test::MockBackend backend;
};

TEST_F(HostNetwork, AFetchReachesTheBackEndAndItsAnswerComesBack) {
    backend.answer(404, R"({"code":7,"message":"missing"})");
    auto r = NetRequest::create("POST", backend.url() + "/api/x");
    push_header(r, "content-type", "application/json");
    r.body = R"({"q":1})";
    auto resp = run_net(send_async(std::move(r)));
    ASSERT_TRUE(resp) << resp.error().display();
    EXPECT_EQ(resp->status, 404);
    EXPECT_EQ(resp->buffered, R"({"code":7,"message":"missing"})");
    ASSERT_EQ(backend.requests().size(), 1u);
    const auto seen = backend.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/api/x");
    EXPECT_EQ(seen.body, R"({"q":1})");
    EXPECT_EQ(seen.header("x-request-id").value_or(""), resp->request_id);
}

TEST_F(HostNetwork, AFailedConnectPassesTheHostsCodeOn) {
    auto resp = run_net(send_async(NetRequest::create("GET", http_test::dead_url() + "/x")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().code_name(), "SYSTEM_ERROR");
    EXPECT_NE(resp.error().host_code, 0);
}

TEST_F(HostNetwork, ADroppedStreamCancelsTheFetch) {
    backend.script({http_test::Step{http_test::Step::Mode::respond, 200, {{"Content-Type", "text/event-stream"}},
                                    {{0ms, "event: a\ndata: 1\n\n", 1}}, http_test::Step::End::stall}});
    std::string id;
    {
        auto resp = run_net(send_streaming(NetRequest::create("GET", backend.url() + "/stream")));
        ASSERT_TRUE(resp) << resp.error().display();
        id = resp->request_id;
        NetBodyStream body(std::move(*resp));
        auto first = run_net(body.next());
        ASSERT_TRUE(first && *first);
        EXPECT_EQ(**first, "event: a\ndata: 1\n\n");
    }
    EXPECT_FALSE(registry_contains(id));
    EXPECT_EQ(backend.wait_for_disconnects(1), 1u);
}

TEST_F(HostNetwork, AWebSocketThroughTheHost) {
    zuka_net::test::TestServer server;
    server.ws_route("/tunnel/t1", zuka_net::test::WsScript{{"{\"hello\":1}"}, true, std::chrono::milliseconds(-1), false});
    WsConnectSettings settings{server.ws_url("/tunnel/t1"), std::string("jsonrpc-2.0"), {{"x-extra", "1"}}, 10s};
    auto conn = run_net(ws_connect(settings));
    ASSERT_TRUE(conn) << conn.error();
    auto pushed = run_net(conn->receive());
    ASSERT_TRUE(pushed && *pushed) << (pushed ? "ended" : pushed.error());
    EXPECT_TRUE((*pushed)->text);
    EXPECT_EQ((*pushed)->bytes, "{\"hello\":1}");
    ASSERT_TRUE(conn->send(WsFrame{true, "hi"}));
    auto echoed = run_net(conn->receive());
    ASSERT_TRUE(echoed && *echoed);
    EXPECT_EQ((*echoed)->bytes, "echo:hi");
    const std::string id = conn->id();
    EXPECT_TRUE(conn->close());
    EXPECT_FALSE(ws_registry_contains(id));
}

}  // namespace
