// The relay tunnel's client end against a relay played by the test: the JSON-RPC reading rules,
// the tunnel URL, and the answers to pings, cancels and model requests that fail upstream.
#include "infrastructure/adapter/custom_model_proxy_client/default_handler.hpp"
#include "infrastructure/adapter/custom_model_proxy_client/init_custom_model_proxy_client.hpp"
#include "infrastructure/adapter/net_bridge_http_client/net_bridge_http_client.hpp"
#include "infrastructure/relay_tunnel/proxy_handler.hpp"
#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/relay_socket.hpp"
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"
#include "mock_backend.hpp"
#include "self_signed.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/socket.h>
#include <mutex>
#include <thread>

namespace corvo::relay {
namespace {

namespace bj = boost::json;
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

using corvo::test_support::run;

TEST(RelayMessages, RequestsAreReadByTheJsonRpcRules) {
    struct Case {
        const char* text;
        bool decodes;
        std::optional<std::string> id;
        const char* params;
    };
    // A null id reads the same as an absent one, and unknown members are ignored. A numeric id is
    // refused, as is a request without params, method or jsonrpc. In the array row the params text
    // keeps its inner spaces and the 1.0, but not the space around the object.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"a","method":"rpc.ping","params":{"timestamp":1}})", true, "a", R"({"timestamp":1})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"sse.cancel","params":{}})", true, std::nullopt, "{}"},
        {R"({"jsonrpc":"2.0","method":"rpc.close","params":{},"extra":[1]})", true, std::nullopt, "{}"},
        {R"(["2.0","b","rpc.ping", {"timestamp" : 1.0} ])", true, "b", R"({"timestamp" : 1.0})"},
        {R"({"jsonrpc":"2.0","id":7,"method":"rpc.ping","params":{}})", false, std::nullopt, ""},
        {R"({"jsonrpc":"2.0","id":"c","method":"rpc.ping"})", false, std::nullopt, ""},
        {R"({"jsonrpc":"2.0","id":"c","params":{}})", false, std::nullopt, ""},
        {R"({"id":"c","method":"rpc.ping","params":{}})", false, std::nullopt, ""},
        {"not json", false, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_message(c.text);
        // For a refused row the two checks below do not run, so its id and params columns are just
        // fillers.
        ASSERT_EQ(decoded.has_value(), c.decodes);
        if (decoded) {
            EXPECT_EQ(decoded->message.id, c.id);
            EXPECT_EQ(decoded->params_text, c.params);
        }
    }
    EXPECT_EQ(build_tunnel_ws_url("ws://relay//", "t1"), "ws://relay/tunnel/t1?http_fallback=true");
    EXPECT_EQ(build_tunnel_ws_url("wss://relay", "t1"), "wss://relay/tunnel/t1?http_fallback=true");
}

// The relay's side of one tunnel connection, read and written from the test's thread; over TLS
// with its certificate for a TlsRelay.
template <bool Tls>
class BasicRelay {
public:
    using Next = std::conditional_t<Tls, asio::ssl::stream<asio::ip::tcp::socket>, asio::ip::tcp::socket>;

    // Port 0 lets the system choose a free port. The acceptor is already listening when the
    // constructor returns, so url() can be used at once, before anybody has connected.
    explicit BasicRelay(const http_test::SelfSigned& certificate = {})
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        if constexpr (Tls) {
            tls_.use_certificate_chain(asio::buffer(certificate.cert));
            tls_.use_private_key(asio::buffer(certificate.key), asio::ssl::context::pem);
        }
        // Accepting runs on its own thread because the test's thread is busy building the tunnel,
        // and that needs the handshake answered. It starts in the constructor's body, when ws_
        // already exists and can be assigned from the other thread.
        accepted_ = std::async(std::launch::async, [this] {
            asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket);
            timeval limit{20, 0};
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            if constexpr (Tls) {
                ws_ = std::make_unique<websocket::stream<Next>>(std::move(socket), tls_);
                // The TLS handshake has to be complete before the WebSocket upgrade is read. It
                // throws when the client turns the certificate down, and the future carries that
                // exception to the test's thread.
                ws_->next_layer().handshake(asio::ssl::stream_base::server);
            } else {
                ws_ = std::make_unique<websocket::stream<Next>>(std::move(socket));
            }
            // The decorator adds the subprotocol to the upgrade response, so it must be set before
            // accept() writes that response.
            ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
                r.set(boost::beast::http::field::sec_websocket_protocol, "jsonrpc-2.0");
            }));
            ws_->accept();
        });
    }
    std::string url() const {
        return (Tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port());
    }
    // Waits for the handshake and rethrows its failure. Call it once, before any reading or
    // writing: ws_ is set on the other thread, and a second get() on the same future is not
    // allowed.
    void connected() { accepted_.get(); }
    // The relay's end of a connection that did not come about.
    std::string failed() {
        try {
            // Takes the future's result just as connected() does, so a test uses one of the two
            // and not both. An empty string means that the handshake went through.
            accepted_.get();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    void tell(const bj::object& request) {
        ws_->text(true);
        ws_->write(asio::buffer(bj::serialize(request)));
    }
    // Sends a request and reads the client's next message.
    bj::object ask(bj::object request) {
        // What is read next is returned whether or not it answers this request; ids are not
        // matched. A caller must have read earlier messages, or be ready for them to come first.
        tell(request);
        boost::beast::flat_buffer buffer;
        ws_->read(buffer);
        return bj::parse(boost::beast::buffers_to_string(buffer.data())).as_object();
    }
    // The client's next message.
    bj::object next() {
        boost::beast::flat_buffer buffer;
        ws_->read(buffer);
        return bj::parse(boost::beast::buffers_to_string(buffer.data())).as_object();
    }
    // The relay ends the connection, as a relay going away does.
    void close() { ws_->close(websocket::close_code::going_away); }
    // True when the client's close frame came, normal closure.
    bool closed() {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec;
        // The error code form is used because a close frame is reported as an error here. A
        // message still unread makes the read succeed and the result false, so closed() also
        // proves that the client sent nothing more before closing.
        ws_->read(buffer, ec);
        return ec && ws_->reason().code == websocket::close_code::normal;
    }

private:
    asio::io_context io_;
    // The TLS stream in ws_ refers to this context and its socket to io_, so both are declared
    // before ws_ and outlive it.
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_;
    std::future<void> accepted_;
    std::unique_ptr<websocket::stream<Next>> ws_;
};
using Relay = BasicRelay<false>;
using TlsRelay = BasicRelay<true>;

// The base URL is left empty; a test sets it to its own relay, and without one the build is
// refused.
RelayTunnelConfig relay_config() {
    RelayTunnelConfig config;
    config.handler = std::make_shared<custom_model_proxy_client::DefaultHandler>(base::task_runtime().executor());
    return config;
}

bj::object request(const char* id, const char* method, bj::object params) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// A notification written with its params moved in reads as the one written from a copy.
TEST(RelayMessages, ANotificationWithItsParamsMovedInIsWrittenTheSame) {
    // Both with and without an id, since the id decides whether a member is written in front of
    // the method.
    for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("n1")}) {
        JsonRpcMessage m;
        m.id = id;
        m.method = "sse.delta";
        m.params = bj::object{{"stream_id", "s"}, {"seq", 3}, {"payload", {{"a", bj::array{1, "x", nullptr}}}}};
        // The copy has to be written first, because the next line gives up the message's contents.
        const std::string copied = message_text(OutgoingMessage(m));
        EXPECT_EQ(message_text(std::move(m)), copied);
    }
}

TEST(RelayTunnel, AnswersPingsCancelsAndModelRequestsThatFailUpstream) {
    http_test::MockBackend upstream;
    upstream.route([](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        // The path alone decides the status, so any request that reaches the backend at another
        // path is answered with 503.
        if (r.target == "/missing") return http_test::json_reply(404, R"({"error":"nope"})");
        return http_test::json_reply(503, "busy");
    });
    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.headers = {{"x-ide-token", "tok"}};
    // No retries, so a failed connection would fail the build at once instead of going through the
    // backoff.
    config.max_retry_attempts = 0;
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    // The build has succeeded, so the relay's side is finished or about to be; waiting here also
    // makes the WebSocket usable from this thread.
    relay.connected();
    std::shared_ptr<RelayTunnel> tunnel = *built;
    EXPECT_EQ(tunnel->tunnel_id().size(), 36u);
    EXPECT_TRUE(run(tunnel->is_healthy()));

    auto pong = relay.ask(request("p1", "rpc.ping", {{"timestamp", 5}, {"meta", {{"k", "v"}}}}));
    EXPECT_EQ(pong.at("id"), "p1");
    EXPECT_EQ(pong.at("result").at("timestamp"), 5);
    EXPECT_EQ(pong.at("result").at("status"), "pong");
    EXPECT_EQ(pong.at("result").at("meta").at("k"), "v");
    // The value comes from the clock, so just its type is checked, while the timestamp and the
    // meta of the request must come back unchanged.
    EXPECT_TRUE(pong.at("result").at("server_timestamp").is_int64());

    // Cancelling an unknown stream is answered as an error that names the id, so the relay can
    // tell which cancel it belongs to.
    auto cancel = relay.ask(request("c1", "sse.cancel", {{"target_id", "stream_x"}}));
    EXPECT_EQ(cancel.at("error").at("code"), -32602);
    EXPECT_EQ(cancel.at("error").at("message"), "Stream not found");
    EXPECT_EQ(cancel.at("error").at("data").at("stream_id"), "stream_x");

    asio::io_context io;
    // Binding and closing again yields a port where a connection is refused: the number was free a
    // moment ago and nobody listens on it now.
    asio::ip::tcp::acceptor gone(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "http://127.0.0.1:" + std::to_string(gone.local_endpoint().port()) + "/v1";
    gone.close();
    struct Case {
        std::string url;
        const char* method;
        int status;  // 0: no upstream status
        std::int64_t code;
        const char* message;
        const char* origin;
        bool retryable;
    };
    // An upstream's own error status is mapped by its class: 404 gives -32400 and cannot be
    // retried, 503 gives -32500 and can. A request that gets no upstream answer has the status 500
    // and the code -33000, whether the connection was refused, the scheme is not served or the
    // method is HEAD. The lower-case "post" must work like "POST".
    const Case cases[] = {
        {upstream.url() + "/missing", "post", 404, -32400, "404 Not Found", "client", false},
        {upstream.url() + "/busy", "POST", 503, -32500, "503 Service Unavailable", "downstream", true},
        {refused, "POST", 500, -33000, "Proxy handler error", "proxy_handler", false},
        {"file:///etc/passwd", "GET", 500, -33000, "Proxy handler error", "proxy_handler", false},
        {"gopher://127.0.0.1/", "GET", 500, -33000, "Proxy handler error", "proxy_handler", false},
        {upstream.url() + "/head", "HEAD", 500, -33000, "Proxy handler error", "proxy_handler", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.method);
        bj::object http{{"url", c.url}, {"method", c.method}, {"headers", bj::object()}, {"body", {{"a", 1}}}};
        // The id is the same in each round. That works because a failed open leaves no stream
        // behind and the answer is read before the next request goes out.
        auto failed = relay.ask(request("o1", "sse.open", {{"payload", {{"http", std::move(http)}}}}));
        EXPECT_EQ(failed.at("id"), "o1");
        EXPECT_EQ(failed.at("error").at("code"), c.code);
        EXPECT_EQ(failed.at("error").at("message"), c.message);
        const auto& data = failed.at("error").at("data");
        EXPECT_EQ(data.at("http_status"), c.status);
        EXPECT_EQ(data.at("origin"), c.origin);
        EXPECT_EQ(data.at("retryable"), c.retryable);
        // The upstream's body is passed on only when there was an upstream answer to take it from.
        if (c.code != -33000) {
            EXPECT_TRUE(data.at("body").is_string());
        }
    }
    // Two requests for six cases: the HEAD case names a live upstream, so this count shows that it
    // was refused before being sent.
    ASSERT_EQ(upstream.requests().size(), 2u);
    EXPECT_EQ(upstream.requests()[0].body, R"({"a":1})");
    // Params that do not decode open nothing and are not answered: the next answer is the ping's.
    relay.tell(request("o2", "sse.open", {{"payload", bj::object()}}));
    // Had the bad open been answered, that answer would be read here in place of the pong and the
    // id would differ.
    EXPECT_EQ(relay.ask(request("p2", "rpc.ping", {{"timestamp", 6}})).at("id"), "p2");

    EXPECT_TRUE(run(tunnel->shutdown()));
    // Every earlier message has been read by now, so the next thing to arrive must be the close
    // frame.
    EXPECT_TRUE(relay.closed());
    EXPECT_FALSE(run(tunnel->is_healthy()));
    // A second shutdown is reported as an error rather than as success, so a caller that may shut
    // down twice has to expect it.
    auto again = run(tunnel->shutdown());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Tunnel closed");
}

// A stream whose upstream stalls: its pieces so far are relayed, and a cancel from the relay ends
// it with the client's error and is answered.
TEST(RelayTunnel, ACancelledStreamEndsWithTheClientsError) {
    http_test::MockBackend upstream;
    // The step sends one event and then leaves the response open, so the stream can end only
    // through the cancel.
    http_test::Step stalled = http_test::sse({"data: {\"n\":1}\n\n"}, http_test::Step::End::stall);
    upstream.script({stalled});
    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    bj::object http{{"url", upstream.url() + "/v1/chat"}, {"method", "POST"}, {"headers", bj::object()}};
    auto opened = relay.ask(request("o1", "sse.open", {{"payload", {{"http", std::move(http)}}}, {"meta", {{"m", "1"}}}}));
    // The stream id read next exists only in a successful answer, so the test stops here and shows
    // the whole answer otherwise.
    ASSERT_EQ(opened.at("result").at("status"), "opened") << bj::serialize(opened);
    const std::string stream_id(opened.at("result").at("stream_id").as_string());
    // The delta is read before the cancel goes out, so that the count in the final message is
    // known to be 1.
    auto delta = relay.next();
    EXPECT_EQ(delta.at("method"), "sse.delta");
    EXPECT_EQ(delta.at("params").at("payload").at("n"), 1);
    EXPECT_EQ(delta.at("params").at("meta").at("m"), "1");

    // The answer to the cancel and the stream's closing error may come in either order. The answer
    // alone has an id, and the two are told apart by that.
    auto first = relay.ask(request("c1", "sse.cancel", {{"target_id", stream_id}}));
    auto second = relay.next();
    const bj::object& answer = first.contains("id") ? first : second;
    const bj::object& error = first.contains("id") ? second : first;
    EXPECT_EQ(answer.at("result").at("cancelled"), true);
    EXPECT_EQ(answer.at("result").at("target_id"), stream_id.c_str());
    EXPECT_EQ(error.at("method"), "sse.error");
    EXPECT_EQ(error.at("params").at("code"), -32800);
    const std::string message(error.at("params").at("message").as_string());
    EXPECT_TRUE(message.starts_with("Stream cancelled by server after processing 1 messages in ")) << message;
    EXPECT_NE(message.find(" (avg_rate: "), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(" msg/sec)")) << message;
    // The whole object is compared, so an extra member such as a retry delay would fail this.
    EXPECT_EQ(error.at("params").at("data").at("error"), (bj::object{{"origin", "server_cancellation"}, {"retryable", false}}));
    // The metadata given at the open is kept next to the idempotency key that the cancellation
    // adds.
    EXPECT_EQ(error.at("params").at("meta").at("m"), "1");
    const std::string key(error.at("params").at("meta").at("idempotency_key").as_string());
    // The stream id is part of the key, so cancellations of two streams cannot share one.
    EXPECT_TRUE(key.starts_with("cancel_" + stream_id + "_")) << key;
    EXPECT_TRUE(run((*built)->shutdown()));
}

// Pings the tunnel counts but cannot answer (no id) widen the gap to its pongs: once it reaches
// the limit, the next ping is judged stale, goes unanswered and the tunnel leaves the connection.
TEST(RelayTunnel, UnansweredPingsMakeTheHeartbeatStaleAndTheTunnelReconnects) {
    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    // The relay accepts a single connection, so the handshake of the tunnel's reconnect gets no
    // answer. The short timeout keeps that attempt, and with it the test, brief.
    config.connect_timeout = std::chrono::milliseconds(300);
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    // A first answered ping shows that the connection is healthy and starts the count of pings and
    // pongs level.
    EXPECT_EQ(relay.ask(request("p0", "rpc.ping", {{"timestamp", 1}})).at("id"), "p0");
    // After these three the tunnel has counted four pings against one pong, a gap of 3.
    for (int i = 0; i < 3; ++i)
        relay.tell({{"jsonrpc", "2.0"}, {"method", "rpc.ping"}, {"params", {{"timestamp", 2}}}});
    // Sent with tell() and not ask(), since no pong is expected.
    relay.tell(request("p1", "rpc.ping", {{"timestamp", 3}}));
    // A pong to p1 would be read here first and make this false, so the check covers both the
    // silence and the close.
    EXPECT_TRUE(relay.closed());
    // The result is not checked, because the tunnel has already left its connection and may be
    // anywhere in its reconnect.
    run((*built)->shutdown());
}

// The relay's "rpc.close" is not answered: the tunnel leaves the connection and reconnects.
TEST(RelayTunnel, TheRelaysCloseRequestEndsTheConnection) {
    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    // Bounds the reconnect as well, which this relay does not answer because it accepts one
    // connection.
    config.connect_timeout = std::chrono::milliseconds(300);
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    relay.tell(request("x1", "rpc.close", {{"reason", "maintenance"}, {"timestamp", 1}}));
    // The request has an id and still gets no answer; one would be read in place of the close
    // frame and fail this.
    EXPECT_TRUE(relay.closed());
    run((*built)->shutdown());
}

// A model request whose upstream has not answered yet holds up nothing: pings are answered, the
// state is known, and the shutdown cancels the request and ends within its time, with no answer
// to the open left for the relay.
TEST(RelayTunnel, AModelRequestNotYetAnsweredHoldsUpNothing) {
    struct Hanging final : ProxyHandler {
        // The handler runs on the runtime's threads while the test's thread asks for the token, so
        // access to it is locked.
        std::mutex m;
        std::optional<base::CancellationToken> seen;
        asio::awaitable<std::expected<std::unique_ptr<ItemSource>, TunnelError>> handle_request(
            StreamRequestContext context) override {
            {
                // The inner block releases the lock before the coroutine suspends. Held across the
                // wait, it would block token() for as long as the request hangs, and the coroutine
                // might resume on another thread than the one that locked.
                std::lock_guard lock(m);
                seen = context.token;
            }
            // An hour is far beyond the test's length, so in practice this returns because the
            // token was cancelled.
            co_await base::sleep_unless_cancelled(std::chrono::hours(1), context.token);
            co_return std::unexpected(TunnelError::of(TunnelError::Kind::Cancelled));
        }
        // A copy is returned, so the caller can go on using the token without the lock.
        std::optional<base::CancellationToken> token() {
            std::lock_guard lock(m);
            return seen;
        }
    };
    auto handler = std::make_shared<Hanging>();
    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.handler = handler;
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    // The address is not contacted, because the handler above does not look at it.
    bj::object http{{"url", "http://127.0.0.1:9/v1"}, {"method", "POST"}, {"headers", bj::object()}};
    relay.tell(request("o1", "sse.open", {{"payload", {{"http", std::move(http)}}}}));
    // Waits for the handler to be entered, for at most 2000 times 5 ms, about 10 s. Going on
    // earlier could test a tunnel that has not yet begun the request.
    for (int i = 0; i < 2000 && !handler->token(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(handler->token());
    // The pong must be the first message to arrive although the open was sent before it.
    EXPECT_EQ(relay.ask(request("p1", "rpc.ping", {{"timestamp", 1}})).at("id"), "p1");
    EXPECT_EQ(run((*built)->state()), ConnectionState::Connected);
    EXPECT_TRUE(run((*built)->shutdown()));
    // The shutdown has to cancel the request's own token; otherwise the handler would sleep on
    // after the tunnel is gone.
    EXPECT_TRUE(handler->token()->is_cancelled());
    // This is also the proof that no answer to o1 was sent: it would have been read before the
    // close frame.
    EXPECT_TRUE(relay.closed());
    EXPECT_EQ(run((*built)->state()), ConnectionState::Disconnected);
}

// A stream that has been idle longer than the idle timeout is ended by the sweep: the relay is
// told it was cancelled, and the id is unknown afterwards.
TEST(RelayTunnel, TheSweepEndsAStreamIdleTooLong) {
    http_test::MockBackend upstream;
    upstream.script({http_test::sse({"data: {\"n\":1}\n\n"}, http_test::Step::End::stall)});
    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    // With a sweep every 100 ms and a limit of 300 ms, the stream ends roughly 300 to 400 ms after
    // its last activity. The interval has to be well below the limit for the end to come that
    // promptly.
    config.stream_idle_timeout = std::chrono::milliseconds(300);
    config.stream_cleanup_interval = std::chrono::milliseconds(100);
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    bj::object http{{"url", upstream.url() + "/v1/chat"}, {"method", "POST"}, {"headers", bj::object()}};
    auto opened = relay.ask(request("o1", "sse.open", {{"payload", {{"http", std::move(http)}}}}));
    ASSERT_EQ(opened.at("result").at("status"), "opened") << bj::serialize(opened);
    const std::string stream_id(opened.at("result").at("stream_id").as_string());
    EXPECT_EQ(relay.next().at("method"), "sse.delta");
    // No cancel was sent, so this error can come only from the sweep, though it has the same code
    // as a cancellation by the relay.
    auto swept = relay.next();
    EXPECT_EQ(swept.at("method"), "sse.error");
    EXPECT_EQ(swept.at("params").at("stream_id"), stream_id.c_str());
    EXPECT_EQ(swept.at("params").at("code"), -32800);
    // The sweep must also forget the stream, not just stop it: the cancel is refused as for an id
    // that never existed.
    auto cancel = relay.ask(request("c1", "sse.cancel", {{"target_id", stream_id}}));
    EXPECT_EQ(cancel.at("error").at("code"), -32602);
    EXPECT_TRUE(run((*built)->shutdown()));
}

// A relay that stops reading while a long answer streams: the stream waits at the tunnel's bound,
// the handle's commands are answered meanwhile, and once the relay reads again every event
// arrives, in order, with one end.
TEST(RelayTunnel, AStreamWaitsAtTheBoundWhileCommandsGoOn) {
    constexpr int events = 3000;
    std::vector<std::string> body;
    // With 4000 bytes of filler an event is a little over 4 kB, so 3000 of them make about 12 MB.
    // That is far more than the queue may hold, which forces the stream to wait.
    const std::string filler(4000, 'x');
    // The numbers start at 1, so they can be compared directly with the count of deltas received
    // so far.
    for (int i = 1; i <= events; ++i) body.push_back("data: {\"n\":" + std::to_string(i) + ",\"f\":\"" + filler + "\"}\n\n");
    body.push_back("data: [DONE]\n\n");
    http_test::MockBackend upstream;
    upstream.script({http_test::sse(body)});
    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    // 64u << 10 is 65536 bytes, room for about sixteen of these events.
    config.max_queued_bytes = 64u << 10;
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    bj::object http{{"url", upstream.url() + "/v1/chat"}, {"method", "POST"}, {"headers", bj::object()}};
    auto opened = relay.ask(request("o1", "sse.open", {{"payload", {{"http", std::move(http)}}}}));
    ASSERT_EQ(opened.at("result").at("status"), "opened") << bj::serialize(opened);
    // Nothing is read from the relay's socket during this time, so the connection's buffers and
    // then the tunnel's queue can fill up.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Started as a future and not through run(), so that a tunnel held up by the waiting stream
    // shows as a timeout after 10 s instead of blocking the test.
    auto asking = asio::co_spawn(base::task_runtime().executor(), (*built)->state(), asio::use_future);
    ASSERT_EQ(asking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(asking.get(), ConnectionState::Connected);
    int deltas = 0;
    while (true) {
        auto message = relay.next();
        if (message.at("method") == "sse.end") break;
        ASSERT_EQ(message.at("method"), "sse.delta") << bj::serialize(message);
        ++deltas;
        // The count goes up before the comparison, so the n-th delta must carry n. A lost,
        // repeated or reordered event stops the test at the first place it shows.
        ASSERT_EQ(message.at("params").at("payload").at("n"), deltas);
    }
    EXPECT_EQ(deltas, events);
    EXPECT_TRUE(run((*built)->shutdown()));
}

// The relay's WebSocket goes away with the fallback on: the tunnel polls the relay over HTTP at
// once, streams the answer back through SubmitMessage (the sixth delta flushing the six), and a
// request offered again, its answer's submit taken for lost, gets the first answer again instead
// of a second model call.
TEST(RelayTunnel, WithoutItsWebSocketTheTunnelServesTheRelayOverHttp) {
    std::string body;
    // The six events and the end mark are joined into one piece, so they reach the tunnel
    // together.
    for (int i = 1; i <= 6; ++i) body += "data: {\"n\":" + std::to_string(i) + "}\n\n";
    body += "data: [DONE]\n\n";
    http_test::MockBackend upstream;
    upstream.script({http_test::sse({body})});

    http_test::MockBackend relay_http;
    // Atomic because the backend's handler counts on its own thread while the test's thread reads
    // it in the wait below.
    std::atomic<int> polls{0};
    // The route holds a reference to this string, which is filled in further down. That has to
    // happen before the tunnel is built, since polls may start once the tunnel runs.
    std::string open_request;
    relay_http.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.method == "GET" && r.target.ends_with("/pending")) {
            // The same request in the first three polls.
            if (++polls > 3) return http_test::json_reply(200, R"({"requests":[]})");
            return http_test::json_reply(200, R"({"requests":[{"id":"r1","method":"sse.open","params":)" + open_request +
                                                  R"(,"status":"pending","created_at":1}]})");
        }
        // Submits are accepted with an empty list of results, so no message is refused and sent
        // again for that reason.
        if (r.method == "POST" && r.target.ends_with("/messages")) return http_test::json_reply(200, R"({"results":[]})");
        return http_test::json_reply(404, "{}");
    });
    open_request = bj::serialize(bj::object{
        {"payload", {{"http", {{"url", upstream.url() + "/v1/chat"}, {"method", "POST"}, {"headers", bj::object()}}}}}});

    Relay relay;
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    // The relay takes no second WebSocket connection, so this limits how long the reconnect after
    // its close waits for a handshake.
    config.connect_timeout = std::chrono::milliseconds(300);
    config.http_fallback = HttpFallbackConfig{};
    config.http_fallback->enabled = true;
    config.http_fallback->base_url = relay_http.url();
    config.http_fallback->poll_interval_ms = 100;
    // A minute is longer than the test waits, so a batch of deltas cannot have been sent by the
    // timer; the number of queued messages must have done it.
    config.http_fallback->flush_interval_ms = 60000;
    config.http_client_factory = std::make_shared<net_bridge_http_client::NetBridgeHttpClientFactory>();
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    // From here on requests can reach the tunnel only through polling.
    relay.close();

    // Reads the recorded requests anew on each call and keeps one array for each POST, so the
    // boundaries between batches stay visible.
    auto submitted = [&] {
        std::vector<bj::array> batches;
        for (const auto& r : relay_http.requests())
            if (r.method == "POST") batches.push_back(bj::parse(r.body).at("messages").as_array());
        return batches;
    };
    // Waits up to about 10 s for the fourth poll, which means all three offers were handed out,
    // and for three batches: the answer, the deltas and the end.
    for (int i = 0; i < 1000 && (polls < 4 || submitted().size() < 3); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto requests = relay_http.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/custom_model/tunnel/" + (*built)->tunnel_id() + "/pending");
    // Three offers of the same request have led to one model call; this is the point of
    // remembering the answer.
    EXPECT_EQ(upstream.requests().size(), 1u);

    // The open's answer (alone, being urgent), then the six deltas in one batch, then the end; the
    // answer once more for each poll that offered the request again after it.
    const auto batches = submitted();
    // The least that can have been sent. Repeated answers may add more batches, so the exact
    // number is not fixed.
    ASSERT_GE(batches.size(), 3u);
    std::string stream_id;
    int answers = 0;
    std::vector<std::int64_t> deltas;
    bool ended = false;
    for (const auto& batch : batches) {
        // Set when the batch holds a delta; its size is then checked after the loop over its
        // messages.
        bool six = false;
        for (const auto& m : batch) {
            const auto& message = m.as_object();
            if (message.contains("id")) {
                EXPECT_EQ(message.at("id"), "r1");
                EXPECT_EQ(message.at("result").at("status"), "opened");
                const std::string id(message.at("result").at("stream_id").as_string());
                // A repeated answer must name the stream opened first. A different id would mean
                // that the request was run again.
                if (!stream_id.empty()) {
                    EXPECT_EQ(id, stream_id);
                }
                stream_id = id;
                ++answers;
            } else if (message.at("method") == "sse.delta") {
                deltas.push_back(message.at("params").at("payload").at("n").as_int64());
                six = true;
            } else if (message.at("method") == "sse.end") {
                ended = true;
            }
        }
        if (six) {
            // Exactly six messages in a batch with deltas: they are not split up, and neither the
            // answer nor the end is mixed in.
            EXPECT_EQ(batch.size(), 6u);
        }
    }
    // Order and completeness in one check, and no repeats: an answer given again must not send its
    // deltas again.
    EXPECT_EQ(deltas, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(ended);
    // The first answer and at least one repeat. How many repeats there are depends on how the
    // polls fall, so no upper limit is checked.
    EXPECT_GE(answers, 2);
    // Being served over HTTP counts as connected although the WebSocket is gone.
    EXPECT_EQ(run((*built)->state()), ConnectionState::Connected);
    EXPECT_TRUE(run((*built)->shutdown()));
}

// Over TLS the relay's certificate is checked against the system's trust (here SSL_CERT_FILE, read
// when the first TLS tunnel is built): a trusted relay carries the tunnel both ways and takes its
// close frame; a relay whose certificate nothing vouches for fails the build.
TEST(RelayTunnel, OverTlsATrustedRelayCarriesTheTunnelAndAnUntrustedOneFailsIt) {
    const http_test::SelfSigned trusted = http_test::self_signed_localhost();
    // The process id is in the name so that test processes running side by side do not overwrite
    // each other's file.
    const auto ca_file = std::filesystem::temp_directory_path() / ("corvo-relay-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the variable points to it.
    std::ofstream(ca_file) << trusted.cert;
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);

    {
        // The certificate is self-signed, so the relay's own certificate is also the one that has
        // to be in the trust file.
        TlsRelay relay(trusted);
        RelayTunnelConfig config = relay_config();
        config.base_url = relay.url();
        config.max_retry_attempts = 0;
        auto built = run(build_relay_tunnel(config));
        ASSERT_TRUE(built) << built.error();
        relay.connected();
        auto pong = relay.ask(request("p1", "rpc.ping", {{"timestamp", 9}}));
        EXPECT_EQ(pong.at("id"), "p1");
        EXPECT_EQ(pong.at("result").at("status"), "pong");
        EXPECT_TRUE(run((*built)->shutdown()));
        // The close frame has to get through the TLS layer before the connection is dropped;
        // otherwise the relay would see a broken stream and not a normal closure.
        EXPECT_TRUE(relay.closed());
    }
    {
        // A second, newly made certificate that is not in the trust file. Apart from that the
        // relay is set up like the first one.
        TlsRelay stranger(http_test::self_signed_localhost());
        RelayTunnelConfig config = relay_config();
        config.base_url = stranger.url();
        config.max_retry_attempts = 0;
        auto built = run(build_relay_tunnel(config));
        ASSERT_FALSE(built);
        EXPECT_TRUE(built.error().starts_with("WebSocket error: ")) << built.error();
        // Waits for the relay's thread to finish and checks that its handshake failed too, so the
        // refusal came before a WebSocket was set up.
        EXPECT_NE(stranger.failed(), "");
    }
    ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(ca_file);
}

TEST(RelayTunnel, ARelayThatCannotBeReachedFailsTheBuild) {
    asio::io_context io;
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    // Read before the acceptor is closed, because a closed one has no local endpoint to ask.
    const auto port = closed.local_endpoint().port();
    closed.close();
    RelayTunnelConfig config = relay_config();
    config.base_url = "ws://127.0.0.1:" + std::to_string(port);
    // One retry, after a first delay cut to 10 ms, so the retry path is taken without slowing the
    // test.
    config.max_retry_attempts = 1;
    config.initial_retry_delay = std::chrono::milliseconds(10);
    auto built = run(build_relay_tunnel(config));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().starts_with("WebSocket error: ")) << built.error();
    // The rest of the configuration stays as it was, so the different error below is due to the
    // empty URL alone.
    config.base_url.clear();
    auto unset = run(build_relay_tunnel(config));
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), "Invalid configuration: Either base URL or full URL is required in WebSocketConnectionConfig");
}

// A configuration no tunnel can run on is refused before any connection is tried.
TEST(RelayTunnel, TheBuildRefusesAMissingHandlerOrURLAndZeroPeriods) {
    using Change = void (*)(RelayTunnelConfig&);
    struct Case {
        // A plain function pointer is enough, since none of the lambdas in the table captures
        // anything.
        Change change;
        const char* error;
    };
    // The first row breaks two things at once and so fixes the order of the checks: the handler
    // comes before the URL. The heartbeat's limit is 2 rather than 1, so the row uses 1, the
    // largest value refused. The last two rows show that a client type without a built-in
    // connector and an empty connector pointer are refused with different texts.
    const Case cases[] = {
        {[](RelayTunnelConfig& c) { c.handler = nullptr; c.base_url.clear(); }, "Proxy handler is required"},
        {[](RelayTunnelConfig& c) { c.base_url.clear(); },
         "Either base URL or full URL is required in WebSocketConnectionConfig"},
        {[](RelayTunnelConfig& c) { c.connect_timeout = {}; }, "connect_timeout must be positive"},
        {[](RelayTunnelConfig& c) { c.heartbeat.heartbeat_interval_ms = 1; }, "heartbeat_interval_ms must be at least 2"},
        {[](RelayTunnelConfig& c) { c.stream_cleanup_interval = {}; }, "stream_cleanup_interval must be positive"},
        {[](RelayTunnelConfig& c) { c.stream_task_timeout = {}; }, "stream_task_timeout must be positive"},
        {[](RelayTunnelConfig& c) { c.http_fallback.emplace().poll_interval_ms = 0; },
         "poll_interval_ms must be positive"},
        {[](RelayTunnelConfig& c) { c.http_fallback.emplace().flush_interval_ms = 0; },
         "flush_interval_ms must be positive"},
        {[](RelayTunnelConfig& c) { c.client = WebSocketClientType::Pylox; },
         "No built-in WebSocket client of type Pylox; give its connector"},
        {[](RelayTunnelConfig& c) { c.client = std::shared_ptr<WebSocketConnector>(); }, "WebSocket connector is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        RelayTunnelConfig config = relay_config();
        config.base_url = "ws://127.0.0.1:9";  // nothing listens: a refused check would try it
        // Applied after the URL is set, so the rows that clear the URL are not undone.
        c.change(config);
        auto built = run(build_relay_tunnel(config));
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), std::string("Invalid configuration: ") + c.error);
    }
    // Without heartbeat supervision its interval is not read.
    RelayTunnelConfig quiet = relay_config();
    quiet.base_url = "ws://127.0.0.1:9";
    quiet.max_retry_attempts = 0;
    quiet.heartbeat.heartbeat_enabled = false;
    quiet.heartbeat.heartbeat_interval_ms = 0;
    auto built = run(build_relay_tunnel(quiet));
    ASSERT_FALSE(built);
    // The prefix tells the two failures apart: a WebSocket error means that the configuration was
    // accepted and a connection was tried.
    EXPECT_TRUE(built.error().starts_with("WebSocket error: ")) << built.error();
}

// A connector of the embedding code opens every connection of the tunnel, which then counts as
// going over the host network when the connector says so.
class NativeThroughConnector final : public WebSocketConnector {
public:
    asio::awaitable<SocketResult> connect(RelayTunnelConfig config, std::string url) override {
        // Noted before the URL is moved from two lines below.
        urls.push_back(url);
        // The configuration arrives with this connector as its client, so the built-in client is
        // chosen before it is handed on.
        config.client = WebSocketClientType::Native;
        auto opening = open_relay_socket(std::move(config), std::move(url), co_await asio::this_coro::executor);
        // An awaitable can be moved but not copied, so the named one has to be moved into the
        // co_await.
        co_return co_await std::move(opening);
    }
    bool uses_host_network() const override { return true; }
    std::vector<std::string> urls;
};

TEST(RelayTunnel, AGivenConnectorOpensTheConnectionAndMarksTheHostNetwork) {
    EXPECT_EQ(debug_text(WebSocketClientType::Native), "Native");
    EXPECT_EQ(debug_text(WebSocketClientType::Pylox), "Pylox");
    {
        Relay relay;
        RelayTunnelConfig config = relay_config();
        config.base_url = relay.url();
        config.max_retry_attempts = 0;
        auto built = run(build_relay_tunnel(config));
        ASSERT_TRUE(built) << built.error();
        relay.connected();
        // The built-in client does not count as using the host network; this is the baseline for
        // the connector below.
        EXPECT_FALSE((*built)->uses_host_network());
        EXPECT_TRUE(run((*built)->shutdown()));
    }
    Relay relay;
    auto connector = std::make_shared<NativeThroughConnector>();
    RelayTunnelConfig config = relay_config();
    config.base_url = relay.url();
    config.max_retry_attempts = 0;
    config.client = connector;
    auto built = run(build_relay_tunnel(config));
    ASSERT_TRUE(built) << built.error();
    relay.connected();
    EXPECT_TRUE((*built)->uses_host_network());
    // One connection without retries means one call. The test stops on another count, because the
    // first entry is read next.
    ASSERT_EQ(connector->urls.size(), 1u);
    // The connector receives the finished tunnel URL, with the path and tunnel id already added,
    // and does not have to build it.
    EXPECT_EQ(connector->urls[0], build_tunnel_ws_url(relay.url(), (*built)->tunnel_id()));
    EXPECT_TRUE(run((*built)->shutdown()));
}

// The agent library's tunnel for a user: its headers, its fallback settings, and the code 5000 of
// its failures.
TEST(CustomModelProxyClientInit, HeadersFallbackSettingsAndFailures) {
    using custom_model_proxy_client::fallback_settings;
    // Two names differ only in case, and the last value contains bytes outside ASCII ("caf"
    // followed by an encoded é).
    const std::vector<std::pair<std::string, std::string>> given = {
        {"X-IDE-Token", "first"}, {"Accept", "text/plain"}, {"x-ide-token", "second"}, {"X-Name", "caf\xc3\xa9"}};
    const auto headers = custom_model_proxy_client::tunnel_headers(given);
    // Names are put in lower case, and the later of two equal names wins but keeps the place of
    // the first, so "second" stands ahead of accept. The header with the non-ASCII value is
    // dropped and does not fail the call.
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{{"x-ide-token", "second"}, {"accept", "text/plain"}}));

    // Without a configuration the fallback is off, yet its other settings are filled in, together
    // with the base URL and headers given.
    const auto defaults = fallback_settings(std::nullopt, "https://relay", headers);
    EXPECT_EQ(defaults.base_url, "https://relay");
    EXPECT_EQ(defaults.headers, headers);
    EXPECT_FALSE(defaults.enabled);
    EXPECT_EQ(defaults.poll_interval_ms, 1000u);
    EXPECT_EQ(defaults.flush_interval_ms, 3000u);
    EXPECT_EQ(defaults.flush_count_threshold, 5u);
    EXPECT_EQ(defaults.max_send_retries, 5u);
    // A configuration that names only some settings reads zero for the others: a zero interval
    // takes the default, the counts stand as given.
    dynamic_config::CustomModelFallbackConfig partial;
    partial.enabled = true;
    partial.max_send_retries = 2;
    // The intervals were left at zero and take the defaults 1000 and 3000, since a zero period
    // would be refused by the tunnel's build. The count threshold stays 0, which does not mean the
    // default 5.
    const auto read = fallback_settings(partial, "https://relay", {});
    EXPECT_TRUE(read.enabled);
    EXPECT_EQ(read.poll_interval_ms, 1000u);
    EXPECT_EQ(read.flush_interval_ms, 3000u);
    EXPECT_EQ(read.flush_count_threshold, 0u);
    EXPECT_EQ(read.max_send_retries, 2u);
    // Nonzero intervals are taken as given, without being raised to the defaults.
    partial.poll_interval_ms = 250;
    partial.flush_interval_ms = 700;
    EXPECT_EQ(fallback_settings(partial, "", {}).poll_interval_ms, 250u);
    EXPECT_EQ(fallback_settings(partial, "", {}).flush_interval_ms, 700u);

    custom_model_proxy_client::ProxyClientInitRequest request;
    // Only the user is set, so the call must end at the missing host, before any tunnel is built.
    request.user_id = "u1";
    auto unset = run(custom_model_proxy_client::init_custom_model_proxy_client(request));
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error().code, 5000);
    EXPECT_EQ(unset.error().message, "Custom model proxy WS host not configured");
}

}  // namespace
}  // namespace corvo::relay
