// The relay tunnel's wire records: how they are written, the reading rules and texts of the
// relay's params, the exact bytes of a model request's body, and the tunnel's error texts.
#include "infrastructure/relay_tunnel/relay_records.hpp"
#include "infrastructure/relay_tunnel/tunnel_error.hpp"

#include "corvo/base/duration_text.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvo::relay {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Whole strings are compared, so member order, the lack of spaces and the leaving out of absent
// members are all fixed here; reordering the fields of a record breaks these expectations.
TEST(RelayRecords, OutgoingMessagesAreCompactInDeclarationOrderWithoutAbsentMembers) {
    JsonRpcMessage end;
    end.method = "sse.end";
    // The three empty optionals vanish from the text instead of appearing as null, while last_seq
    // 0 is still written, because zero is a value and not an absence.
    end.params = json::encode(SseEndParams{"s", 0, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(message_text(end), R"({"jsonrpc":"2.0","method":"sse.end","params":{"stream_id":"s","last_seq":0}})");

    // An empty data object and an absent optional are told apart: the first is written as {}, the
    // second leaves no member behind.
    SseErrorParams bare{"s", -32500, "m", {}, std::nullopt};
    EXPECT_EQ(json::to_json_text(bare), R"({"stream_id":"s","code":-32500,"message":"m","data":{}})");
    // The payload keeps the order it was parsed in, z before a, so a forwarded event is not sorted
    // on its way out.
    EXPECT_EQ(json::to_json_text(SseDeltaParams{"s", 2, "message", bj::parse(R"({"z":1,"a":2})"), Meta{{"k", "v"}}}),
              R"({"stream_id":"s","seq":2,"event":"message","payload":{"z":1,"a":2},"meta":{"k":"v"}})");

    JsonRpcResponse pong;
    pong.id = "p";
    pong.result = json::encode(RpcPingResult{5, 7, "pong", std::nullopt});
    EXPECT_EQ(message_text(pong), R"({"jsonrpc":"2.0","id":"p","result":{"timestamp":5,"server_timestamp":7,"status":"pong"}})");
    // The argument holds messages that are already JSON texts. They are joined as they stand, so
    // they appear as objects inside the array and not as quoted strings.
    EXPECT_EQ(submit_message_body({"{\"a\":1}", "{\"b\":2}"}), R"({"messages":[{"a":1},{"b":2}]})");
    // With nothing to submit the body still carries an empty array, not a missing member.
    EXPECT_EQ(submit_message_body({}), R"({"messages":[]})");
}

TEST(RelayRecords, SystemErrorNotificationsByCriticality) {
    // The last argument, 1700, ends up in four places: the stream id, the idempotency key, the
    // session id and the trace id. The key is built from the first argument as well, giving
    // command_handling_error_1700.
    auto soft = system_error_params("command_handling_error", "m", false, 1700);
    EXPECT_EQ(json::to_json_text(soft),
              R"({"stream_id":"system_error_1700","code":-32000,"message":"m","data":{"error":{"origin":"tunnel_system","retryable":true,"retry_after_ms":5000}},)"
              R"("meta":{"idempotency_key":"command_handling_error_1700","session_id":"tunnel_system_1700","trace_id":"system_error_1700"}})");
    // With the critical flag set the code changes from -32000 to -32603 and retryable turns false.
    // Here retry_after_ms is written as null, unlike the optional members elsewhere that are left
    // out.
    auto hard = system_error_params("x", "m", true, 9);
    EXPECT_EQ(hard.code, -32603);
    EXPECT_EQ(json::to_json_text(hard.data), R"({"error":{"origin":"tunnel_system","retryable":false,"retry_after_ms":null}})");
}

// The params of the relay's requests, object or array form, with the decoder's own texts.
TEST(RelayRecords, ParamsAreReadByTheRecordRules) {
    struct Case {
        const char* method;
        const char* params;
        const char* error;  // "" when it decodes
    };
    // The table sets the limits of the lenient reading. Unknown members are ignored, and a ping
    // takes a negative timestamp where a close refuses it. A reason may be absent but not null.
    // The array form is stricter than the object form: {"target_id":"s"} decodes, yet ["s"] is
    // refused, and the length named in that text is 2, not the one element sent.
    const Case cases[] = {
        {"sse.open", R"({"payload":{"http":{"url":"u","method":"POST","headers":{}}}})", ""},
        {"sse.open", R"({"payload":{"http":{"url":"u","method":"POST","headers":{},"query":null,"body":null}},"meta":null})", ""},
        {"sse.open", R"({"payload":{"http":{"url":"u","method":"POST"}}})", "missing field `headers`"},
        {"sse.open", R"({"payload":{"http":{"url":"u","method":"POST","headers":{"a":1}}}})", "invalid type: integer `1`, expected a string"},
        {"sse.open", R"({"payload":{"http":{"url":"u","method":"POST","headers":{}}},"meta":{"k":null}})", "invalid type: null, expected a string"},
        {"sse.open", R"("x")", "invalid type: string \"x\", expected struct SseOpenParams"},
        {"rpc.ping", R"({"timestamp":-1})", ""},
        {"rpc.ping", R"([5,{"k":"v"}])", ""},
        {"rpc.ping", R"({"timestamp":1.5})", "invalid type: floating point `1.5`, expected i64"},
        {"rpc.ping", R"(null)", "invalid type: null, expected struct RpcPingParams"},
        {"rpc.close", R"({"timestamp":1})", ""},
        {"rpc.close", R"({"timestamp":-1})", "invalid value: integer `-1`, expected u64"},
        {"rpc.close", R"({"reason":null,"timestamp":1})", "invalid type: null, expected a string"},
        {"sse.cancel", R"({"target_id":"s","ignored":{"any":[1]}})", ""},
        {"sse.cancel", R"(["s","r",null])", ""},
        {"sse.cancel", R"(["s"])", "invalid length 2, expected struct SseCancelParams with 3 elements"},
        {"sse.cancel", R"(["s","r",null,4])", "invalid length 4, expected fewer elements in array"},
        {"sse.cancel", R"({"reason":"r"})", "missing field `target_id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const bj::value params = bj::parse(c.params);
        // It stays empty when decoding succeeds, so the one comparison at the end of the loop
        // covers both the accepted and the refused rows.
        std::string error;
        const std::string method = c.method;
        if (method == "sse.open") {
            // This decoder also needs the params as text, because a request body is handed on in
            // its original bytes, which the parsed value no longer holds. The other three decoders
            // work from the value alone.
            auto d = decode_sse_open_params(params, c.params);
            if (!d) error = d.error();
        } else if (method == "rpc.ping") {
            auto d = decode_ping_params(params);
            if (!d) error = d.error();
        } else if (method == "rpc.close") {
            auto d = decode_close_params(params);
            if (!d) error = d.error();
        } else {
            // Any method not named above ends up here, so a row for a new method needs its own
            // branch or it is read as a cancel.
            auto d = decode_sse_cancel_params(params);
            if (!d) error = d.error();
        }
        EXPECT_EQ(error, c.error);
    }
    // An absent reason becomes an empty string while an absent meta stays empty as an optional, so
    // a caller cannot tell a missing reason from an empty one.
    auto cancel = decode_sse_cancel_params(bj::parse(R"({"target_id":"s"})"));
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->reason, "");
    EXPECT_FALSE(cancel->meta);
}

// A body keeps the bytes the relay sent, whatever form the params came in.
TEST(RelayRecords, AModelRequestBodyIsTheBytesReceived) {
    struct Case {
        const char* message;
        // Empty means that the request must come out without a body, which is what a null body
        // gives.
        std::optional<std::string> body;
    };
    // The first body would not survive parsing and writing again: 1.0 could lose its fraction,
    // 1e400 is beyond a double, and the space before "s" would go. The escaped quote followed by a
    // brace inside the string would also mislead a search that merely counts braces. The other
    // rows reach the body by position in an array, and through a message that is itself an array
    // with body ahead of url.
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","id":"1","method":"sse.open","params":{"payload":{"http":{"url":"u","method":"POST","headers":{},"body":{"t":1.0,"big":1e400, "s":"a\"}b"}}}}})",
         R"({"t":1.0,"big":1e400, "s":"a\"}b"})"},
        {R"({"jsonrpc":"2.0","id":"1","method":"sse.open","params":{"payload":{"http":["u","POST",{},null,"text"]}}})",
         R"("text")"},
        {R"(["2.0","1","sse.open",[{"http":{"body":[1.50,2],"url":"u","method":"POST","headers":{"x":"y"}}},{"m":"n"}]])",
         "[1.50,2]"},
        {R"({"jsonrpc":"2.0","id":"1","method":"sse.open","params":{"payload":{"http":{"url":"u","method":"POST","headers":{},"body":null}}}})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto received = decode_message(c.message);
        ASSERT_TRUE(received) << received.error();
        // The parsed params and their text must come from the same message, since the body is
        // taken from the text and the rest from the value.
        auto params = decode_sse_open_params(received->message.params, received->params_text);
        ASSERT_TRUE(params) << params.error();
        if (c.body) {
            ASSERT_TRUE(params->payload.http.body);
            EXPECT_EQ(params->payload.http.body->text, *c.body);
        } else {
            EXPECT_FALSE(params->payload.http.body);
        }
    }
}

TEST(RelayRecords, GetPendingAnswersAndTheirParamsBytes) {
    // The first request is in object form, the second in array form with the members id, method,
    // params, status, created_at and sent_at in that order. Nulls in the third and sixth places
    // must read as absent.
    const std::string text =
        R"({"requests":[{"id":"1","method":"sse.open","params":{"payload":{"http":{"url":"u","method":"POST","headers":{},"body":{"n":1.0}}}},"status":"p","created_at":1},)"
        R"(["2","sse.cancel",null,"p",2,null]],"error":""})";
    auto pending = decode_get_pending(text);
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_EQ(pending->response.requests.size(), 2u);
    // The two lists run in parallel: params_texts[i] belongs to requests[i]. The second request
    // has no params and still takes up an entry, otherwise later texts would shift to the wrong
    // request.
    ASSERT_EQ(pending->params_texts.size(), 2u);
    auto open = decode_sse_open_params(*pending->response.requests[0].params, pending->params_texts[0]);
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(open->payload.http.body->text, R"({"n":1.0})");
    EXPECT_FALSE(pending->response.requests[1].params);
    EXPECT_FALSE(pending->response.requests[1].sent_at);

    // The request also lacks params and sent_at, but the complaint names created_at, since those
    // two may be absent.
    auto missing = decode_get_pending(R"({"requests":[{"id":"1","method":"m","status":"p"}]})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `created_at`");
    auto submitted = json::from_text<SubmitMessageResponse>(R"({"results":[],"error":""})");
    ASSERT_TRUE(submitted);
    EXPECT_TRUE(submitted->results.empty());
}

TEST(RelayRecords, TheDiagnosticFormOfAModelRequestShowsHeaderNamesOnly) {
    HttpRequest r{"https://m/v1", "POST", {{"authorization", "Bearer sk-1"}, {"x-a", "b"}}, std::nullopt, JsonText{"{}"}};
    const std::string shown = http_request_debug(r);
    // The header's name has to be in the text and its value must not, so that a bearer token does
    // not reach whatever the diagnostic text is written to.
    EXPECT_EQ(shown.find("sk-1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\"authorization\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("query: None"), std::string::npos) << shown;
}

TEST(TunnelErrors, DisplayTexts) {
    using K = TunnelError::Kind;
    using W = RelayWebSocketError::Kind;
    struct Case {
        TunnelError error;
        const char* text;
    };
    // A kind with a detail puts it after its fixed text, which is why the UTF-8 row shows the same
    // words twice: once for the kind and once for the detail given. For an HTTP response the
    // status and reason are shown, but the body is left out of the text.
    const Case cases[] = {
        {TunnelError::of_websocket({W::connection_refused}), "WebSocket error: Connection refused"},
        {TunnelError::of_websocket({W::invalid_utf8, "Invalid UTF-8 encoding"}),
         "WebSocket error: Invalid UTF-8 encoding: Invalid UTF-8 encoding"},
        {TunnelError::of(K::Json, "x"), "JSON serialization error: x"},
        {TunnelError::of(K::ConnectionTimeout), "Connection timeout"},
        {TunnelError::of(K::InvalidMessage, "x"), "Invalid message format: x"},
        {TunnelError::of(K::StreamNotFound, "x"), "Stream not found: x"},
        {TunnelError::of(K::RequestTimeout, "x"), "Request timeout for id: x"},
        {TunnelError::of(K::TunnelClosed), "Tunnel closed"},
        {TunnelError::of(K::UnsupportedClient, "x"), "Unsupported WebSocket client: x"},
        {TunnelError::of(K::NotConnected), "Not connected"},
        {TunnelError::of(K::ReconnectionDisabled), "Reconnection disabled"},
        {TunnelError::of(K::ReconnectionTimeout), "Reconnection timeout"},
        {TunnelError::of(K::Cancelled), "Operation cancelled"},
        {TunnelError::of(K::TaskJoin, "x"), "Task join error: x"},
        {TunnelError::of(K::InvalidConfig, "x"), "Invalid configuration: x"},
        {TunnelError::of(K::StreamEnded), "Stream ended"},
        {TunnelError::http_response(502, "Bad", "secret body"), "HTTP response error: 502 Bad"},
        {TunnelError::of(K::ServerClose, "x"), "Server requested close: x"},
        {TunnelError::stale_heartbeat(95s), "Stale heartbeat detected: last ping was 95s ago"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

TEST(DurationText, LargestUnitWithoutTrailingZeros) {
    struct Case {
        std::chrono::nanoseconds d;
        const char* text;
    };
    // The unit is the largest one that gives at least 1, with the rest as a fraction: 12034 ns is
    // 12.034 µs, and 1500 ms is 1.5s rather than 1500ms. The fraction goes down to a single
    // nanosecond, as 1.000000001s shows. A negative duration is shown as 0ns.
    const Case cases[] = {
        {3s, "3s"},           {1500ms, "1.5s"},         {22500ms, "22.5s"},     {250ms, "250ms"},
        {95200ms, "95.2s"},   {12034ns, "12.034\u00b5s"}, {80ns, "80ns"},         {0ns, "0ns"},
        {-5ns, "0ns"},        {1000000001ns, "1.000000001s"}, {1001us, "1.001ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::duration_text(c.d), c.text);
}

}  // namespace
}  // namespace corvo::relay
