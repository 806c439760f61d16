// The library's IPC front door, driven through corvo-host's standard streams.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <regex>
#include <set>

namespace corvo::e2e {
namespace {

// Drives a host process with JSON-RPC lines on its standard streams and checks what comes back for
// plain calls, streamed calls, damaged or repaired lines and messages around the size limit. Small
// builders wrap a service envelope in a packet and the packet in a message; a test sends that to
// its own host and compares the answer, often as serialized text, so member order and left-out
// members count too. Where a test calls finish, it does so after its last answer and expects 0. No
// process is shared between tests, so ids can start over in each.
json::object rpc(json::value id, std::string method, std::optional<json::value> params) {
    json::object message{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", std::move(method)}};
    if (params) message["params"] = std::move(*params);
    return message;
}

// An empty session leaves the session_id member out altogether instead of writing null, which lets
// a test check that the reply has no such member either.
json::object packet(json::value params, std::optional<std::string> session = "sess-1", std::string channel = "chan-1") {
    json::object p{{"packet_type", "request"}, {"channel_id", std::move(channel)}};
    if (session) p["session_id"] = *session;
    p["params"] = std::move(params);
    return p;
}

std::string text(const json::value& value) { return json::serialize(value); }

// Gives text even when there is no error, so a comparison that fails shows the whole response
// instead of throwing.
std::string error_of(const json::object& response) {
    const auto* error = response.if_contains("error");
    return error ? text(*error) : "no error in " + text(response);
}

// Compared as text, so the order of the members is part of the expectation: message, code, data.
constexpr const char* pong =
    R"({"message":"success","code":0,"data":{"message":"pong"}})";

TEST(IpcE2E, PingTestEchoesTheCanonicalPacket) {
    struct Case {
        const char* params;
        const char* result;
    };
    // The expected texts fix one member order, packet_type, channel_id, session_id, params,
    // whatever order came in. The third case shows that null is treated in two ways: a null
    // session_id vanishes from the echo, while null params stay.
    const Case cases[] = {
        // reordered members and an unknown one, in the object form
        {R"({"packet":{"session_id":"s1","channel_id":"c1","extra":1,"packet_type":"request","params":{"a":1}}})",
         R"({"packet_type":"request","channel_id":"c1","session_id":"s1","params":{"a":1}})"},
        // the array form; other members beside "packet" are ignored
        {R"([{"params":[1,"x"],"packet_type":"request","channel_id":"c2"}])",
         R"({"packet_type":"request","channel_id":"c2","params":[1,"x"]})"},
        {R"({"packet":{"packet_type":"response","session_id":null,"channel_id":"c3","params":null},"other":2})",
         R"({"packet_type":"response","channel_id":"c3","params":null})"},
        // a packet written as an array in member order
        {R"({"packet":["request","c4","s4",{"x":1}]})",
         R"({"packet_type":"request","channel_id":"c4","session_id":"s4","params":{"x":1}})"},
        // only the first element of an array counts
        {R"([{"packet_type":"request","channel_id":"c5","params":1},{"bad":true}])",
         R"({"packet_type":"request","channel_id":"c5","params":1})"},
    };
    IpcHost host;
    int id = 0;
    for (const auto& c : cases) {
        auto response = host.call(rpc(++id, "ping_test", parse(c.params)));
        // Stops the test here because at("result") below would throw on an error response and hide
        // its text.
        ASSERT_TRUE(response.contains("result")) << c.params << " -> " << text(response);
        EXPECT_EQ(text(response.at("result")), c.result) << c.params;
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, PingTestRefusesMissingOrBrokenPackets) {
    struct Case {
        const char* params;  // nullptr: no params member
        const char* data;    // expected data text, or a fragment of it when `exact` is false
        bool exact;
    };
    // An empty array and a missing params member give the same data text. The packet type is
    // matched by case, so "Response" is refused and named in the text. The array form of a packet
    // needs all four elements, although the object form may leave the session out.
    const Case cases[] = {
        {"[]", "No more params", true},
        {nullptr, "No more params", true},
        {R"([{"channel_id":"c","params":1}])", "packet_type", false},
        {R"([{"packet_type":"Response","channel_id":"c","params":1}])", "Response", false},
        {R"([{"packet_type":"request","params":1}])", "channel_id", false},
        {R"([{"packet_type":"request","channel_id":"c"}])", "params", false},
        {R"({"packet":["request","c","s"]})", "struct Packet with 4 elements", false},
    };
    IpcHost host;
    int id = 0;
    for (const auto& c : cases) {
        // Stays empty for the nullptr case, which makes rpc leave the member out. Parsing "null"
        // instead would send params as null, a different input.
        std::optional<json::value> params;
        if (c.params) params = parse(c.params);
        auto response = host.call(rpc(++id, "ping_test", params));
        const auto* error = response.if_contains("error");
        ASSERT_TRUE(error && error->is_object()) << (c.params ? c.params : "(none)") << " -> " << text(response);
        EXPECT_EQ(error->at("code"), -32602);
        EXPECT_EQ(error->at("message"), "Invalid params");
        ASSERT_TRUE(error->as_object().contains("data") && error->at("data").is_string()) << text(*error);
        std::string data(error->at("data").as_string());
        if (c.exact)
            EXPECT_EQ(data, c.data);
        else
            EXPECT_NE(data.find(c.data), std::string::npos) << data;
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, RequestAnswersWithAReplyPacket) {
    auto ping = request_envelope("healthcheck", "ping");
    auto unknown = request_envelope("no-such-service", "x");
    struct Case {
        std::string name;
        json::value params;
        std::string result;
    };
    // The reply packet repeats the channel and, if there was one, the session of the request.
    // Failures of the service layer arrive as a JSON-RPC result with a code inside params, not as
    // a JSON-RPC error. The two failure shapes differ: an unknown service puts message first and
    // adds a null data, an undecodable request puts code first and has no data.
    const std::vector<Case> cases{
        {"array form", json::array{packet(ping)},
         std::string(R"({"packet_type":"response","channel_id":"chan-1","session_id":"sess-1","params":)") + pong + "}"},
        {"object form", json::object{{"packet", packet(ping, std::nullopt, "chan-2")}},
         std::string(R"({"packet_type":"response","channel_id":"chan-2","params":)") + pong + "}"},
        {"unknown service", json::array{packet(unknown, "sess-3", "chan-3")},
         R"({"packet_type":"response","channel_id":"chan-3","session_id":"sess-3","params":)"
         R"({"message":"unknown service: no-such-service","code":1010003,"data":null}})"},
        {"params not a request", json::array{packet(json::object{{"a", 1}}, "sess-4", "chan-4")},
         R"({"packet_type":"response","channel_id":"chan-4","session_id":"sess-4","params":)"
         R"({"code":1000000,"message":"parse request error"}})"},
        {"params null", json::array{packet(nullptr, std::nullopt, "chan-5")},
         R"({"packet_type":"response","channel_id":"chan-5","params":{"code":1000000,"message":"parse request error"}})"},
    };
    IpcHost host;
    int id = 0;
    for (const auto& c : cases) {
        auto response = host.call(rpc(++id, "request", c.params));
        ASSERT_TRUE(response.contains("result")) << c.name << ": " << text(response);
        EXPECT_EQ(text(response.at("result")), c.result) << c.name;
    }
    // a string id comes back as a string
    auto response = host.call(rpc("id-text", "request", json::array{packet(ping)}));
    EXPECT_EQ(response.at("id"), "id-text");
    EXPECT_TRUE(response.contains("result")) << text(response);
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, IpcDecodingKeepsTheLastOfARepeatedMember) {
    IpcHost host;
    auto ping = json::serialize(request_envelope("healthcheck", "ping"));
    // the same member twice: the line is read as a JSON value first, the later value wins
    auto envelope = R"({"service":"nope",)" + ping.substr(1);
    // Built as raw text because a json::object cannot hold the same key twice. The envelope above
    // drops the opening brace of the serialized ping with substr(1), so its members follow
    // "service":"nope" inside one object. A pong therefore proves that the later service name was
    // used.
    auto line = R"({"jsonrpc":"2.0","id":1,"method":"request","params":[{"packet_type":"request","channel_id":"c","params":)" +
                envelope + "}]}";
    auto response = host.call(line);
    ASSERT_TRUE(response.contains("result")) << text(response);
    EXPECT_EQ(text(response.at("result").at("params")), pong);
}

TEST(IpcE2E, RequestAndRequestStreamRefuseParamsThatAreNotOnePacket) {
    auto p = packet(request_envelope("healthcheck", "ping"));
    // Stricter than ping_test, which ignores elements after the first: here two packets in the
    // array are refused. The bare packet fails because the object form needs its packet under a
    // "packet" member.
    const std::vector<std::pair<std::string, std::optional<json::value>>> cases{
        {"two packets", json::array{p, p}},
        {"empty array", json::array{}},
        {"no params", std::nullopt},
        {"not a packet", json::array{json::object{{"channel_id", "c"}}}},
        {"a bare packet", p},
    };
    IpcHost host;
    int id = 0;
    // Shared by all calls of both methods and searched at the end for stream lines. The extra
    // ping_test after the loop makes the test read on past the last refusal, so a stream
    // notification that came late could still be caught.
    std::vector<std::string> passed;
    for (const char* method : {"request", "request_stream"}) {
        for (const auto& [name, params] : cases) {
            auto response = host.call(rpc(++id, method, params), &passed);
            const auto* error = response.if_contains("error");
            ASSERT_TRUE(error) << method << " " << name << ": " << text(response);
            EXPECT_EQ(error->at("code"), -32602) << method << " " << name;
            EXPECT_EQ(error->at("message"), "Invalid params") << method << " " << name;
        }
    }
    // a refused stream call starts no stream
    host.call(rpc(++id, "ping_test", json::array{packet(1)}), &passed);
    for (const auto& line : passed) EXPECT_EQ(line.find("rpc.stream."), std::string::npos) << line;
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, RequestStreamDeliversTheReplyAsChunksThenTheEndMarker) {
    // Accepts lowercase hex only, with the version digit 4 and a variant digit of 8, 9, a or b.
    static const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    struct Case {
        std::string name;
        json::value params;
        std::string item;  // the data of the only data chunk
    };
    const std::vector<Case> cases{
        {"array form", json::array{packet(request_envelope("healthcheck", "ping"))},
         std::string(R"({"packet_type":"response","channel_id":"chan-1","session_id":"sess-1","params":)") + pong + "}"},
        {"object form", json::object{{"packet", packet(request_envelope("healthcheck", "ping"), std::nullopt, "c2")}},
         std::string(R"({"packet_type":"response","channel_id":"c2","params":)") + pong + "}"},
        {"unknown service", json::array{packet(request_envelope("elsewhere", "x"), std::nullopt, "c3")},
         R"({"packet_type":"response","channel_id":"c3","params":{"message":"unknown service: elsewhere","code":1010003,"data":null}})"},
        // a request that cannot be decoded still gets a stream, with one error item
        {"params not a request", json::array{packet(json::array{1, 2}, "s4", "c4")},
         R"({"packet_type":"response","channel_id":"c4","session_id":"s4","params":{"code":1000000,"message":"parse request error"}})"},
    };
    IpcHost host;
    int id = 0;
    // Lives outside the loop so that an id repeated by a later call of the same host is noticed:
    // insert then reports false in second.
    std::set<std::string> ids;
    for (const auto& c : cases) {
        auto run = host.call_stream(rpc(++id, "request_stream", c.params));
        ASSERT_TRUE(run.response.contains("result")) << c.name << ": " << text(run.response);
        const auto& result = run.response.at("result").as_object();
        // The answer to the call carries nothing but the stream id; the reply packet itself
        // travels only in the notifications checked below.
        ASSERT_EQ(result.size(), 1u) << text(result);
        std::string stream_id(result.at("streamId").as_string());
        EXPECT_TRUE(std::regex_match(stream_id, uuid_v4)) << stream_id;
        EXPECT_TRUE(ids.insert(stream_id).second) << "stream id used twice: " << stream_id;

        // One data chunk and one end marker, also for an unknown service or a request that cannot
        // be decoded. The marker takes the next index, 1, with null data and "done":true, and the
        // data chunk has no done member at all.
        ASSERT_EQ(run.notifications.size(), 2u) << c.name;
        const auto method = "rpc.stream." + stream_id;
        EXPECT_EQ(text(run.notifications[0]),
                  R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"data":)" + c.item +
                      R"(},"meta":{"stream":true,"streamId":")" + stream_id + R"(","chunkIndex":0}})")
            << c.name;
        EXPECT_EQ(text(run.notifications[1]),
                  R"({"jsonrpc":"2.0","method":")" + method + R"(","params":{"data":null},"meta":{"stream":true,"streamId":")" +
                      stream_id + R"(","chunkIndex":1,"done":true}})")
            << c.name;
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, ConcurrentStreamsGetTheirOwnIdsAndKeepTheirChunksApart) {
    IpcHost host;
    const int count = 8;
    // All eight calls are written before anything is read, so the host may have several streams
    // open at once and mix their lines. The call id doubles as the channel number: id 3 uses
    // chan-3.
    for (int i = 0; i < count; ++i) {
        auto p = packet(request_envelope("healthcheck", "ping"), std::nullopt, "chan-" + std::to_string(i));
        ASSERT_TRUE(host.send(text(rpc(i, "request_stream", json::array{p}))));
    }
    // Lines are only sorted here and compared after the loop. Keying the chunks by stream id means
    // that it does not matter whether a chunk is read before or after the response that names its
    // stream.
    std::map<std::string, std::string> channel_of;  // stream id -> channel of the call
    std::map<std::string, std::vector<json::object>> chunks;
    int ended = 0;
    // Both conditions are needed, since the last end marker and the last response can come in
    // either order. A stream that never ends makes read_line run out of time, and the assertion
    // then reports how many did end.
    while (ended < count || channel_of.size() < count) {
        auto line = host.child().read_line(io_timeout);
        ASSERT_TRUE(line) << "only " << ended << " streams ended\n" << host.child().stderr_text();
        auto message = parse(*line).as_object();
        if (auto* result = message.if_contains("result")) {
            auto index = message.at("id").as_int64();
            channel_of[std::string(result->at("streamId").as_string())] = "chan-" + std::to_string(index);
            continue;
        }
        std::string stream_id(message.at("meta").at("streamId").as_string());
        EXPECT_EQ(message.at("method"), json::value("rpc.stream." + stream_id));
        chunks[stream_id].push_back(message);
        if (message.at("meta").as_object().contains("done")) ++ended;
    }
    ASSERT_EQ(channel_of.size(), static_cast<size_t>(count));
    for (const auto& [stream_id, channel] : channel_of) {
        // operator[] makes an empty list for a stream without chunks, so the size check fails with
        // the stream id instead of a lookup throwing.
        const auto& mine = chunks[stream_id];
        ASSERT_EQ(mine.size(), 2u) << stream_id;
        // Each stream counts its own chunks from 0; a counter shared between streams would break
        // this as soon as two ran in one host.
        for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(mine[i].at("meta").at("chunkIndex"), i);
        EXPECT_EQ(mine[0].at("params").at("data").at("channel_id"), json::value(channel));
        EXPECT_EQ(mine[1].at("params").at("data"), nullptr);
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, UnknownMethodIsMethodNotFound) {
    IpcHost host;
    // Method names must match exactly, in case and in length. The packet is valid, so the name is
    // the only thing to refuse, and the text comparison shows that this error has no data member.
    for (const char* method : {"nope", "Ping_test", "request_streams"}) {
        auto response = host.call(rpc(7, method, json::array{packet(1)}));
        EXPECT_EQ(error_of(response), R"({"code":-32601,"message":"Method not found"})") << method;
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, BrokenSurrogateEscapesAreRepairedAndAnswered) {
    struct Case {
        const char* channel_json;  // the channel id as JSON string text, quotes included
        const char* channel;       // the echoed channel id, as UTF-8
    };
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. Some expected strings are
    // split in two, as in "\xBD" "b", because a hex escape takes in every hex digit after it and
    // would swallow the b or A.
    const Case cases[] = {
        {R"("\ud83d")", "\xEF\xBF\xBD"},                       // high half before the closing quote
        {R"("a\ude00b")", "a\xEF\xBF\xBD" "b"},                // lone low half
        {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},             // high half before another escape
        {R"("\ud83d\ude00\udc00")", "\xF0\x9F\x98\x80\xEF\xBF\xBD"},  // a pair stays, the stray half does not
        {R"("\\ud83d")", "\\ud83d"},                           // an escaped backslash starts no escape
        // an invalid byte is only replaced when a broken escape forces the repair
        {"\"x\xFFy\\ud800\"", "x\xEF\xBF\xBDy\xEF\xBF\xBD"},
    };
    IpcHost host;
    int id = 0;
    for (const auto& c : cases) {
        // Assembled by hand so that the escapes reach the host exactly as listed. The same text
        // goes in as channel id and as params, which checks the repair in two places of one line.
        auto line = std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(++id) +
                    R"(,"method":"ping_test","params":[{"packet_type":"request","channel_id":)" + c.channel_json +
                    R"(,"params":)" + c.channel_json + "}]}";
        auto response = host.call(line, id);
        ASSERT_TRUE(response.contains("result")) << line << " -> " << text(response);
        EXPECT_EQ(response.at("result").at("channel_id"), json::value(c.channel)) << c.channel_json;
        EXPECT_EQ(response.at("result").at("params"), json::value(c.channel)) << c.channel_json;
    }
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, EndOfInputWaitsForTheAnswerToARepairedLine) {
    // a user the boot record does not name is answered only after the boot wait, long after the input ended
    auto envelope = request_envelope("privacy_mode", "no_such_method");
    // Changed after the envelope is built, so the rest of the request stays an ordinary one and
    // only the user is unknown.
    envelope["user_info"].as_object()["user_id"] = "someone-else";
    auto line = text(rpc(41, "request", json::array{packet(envelope, std::nullopt, "CHANNEL")}));
    line.replace(line.find(R"("CHANNEL")"), 9, R"("c\ud800")");
    TempDir dir;
    // Started directly because the test has to close the input itself and choose the drain time.
    // The host may drain for 30 s and the test waits 40 s for its exit, so a host that gives up
    // can still say so on stderr before the test does.
    test::ChildProcess child(test::SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = {"--lib", CORVO_LIB_PATH, "--data-dir", (dir.path() / "data").string(), "--drain-timeout-ms", "30000"},
        .unset_env = {"VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN", "HOST0", "PORT0"},
    });
    ASSERT_TRUE(child.write_line(line));
    child.close_stdin();
    EXPECT_EQ(child.wait_exit(40s), 0);
    auto lines = child.read_remaining_lines(1s);
    // Other lines may be among the output, so it looks for one that has a result and id 41. An
    // error with that id would not count.
    bool answered = std::ranges::any_of(lines, [](const std::string& out) {
        auto reply = parse(out);
        return reply.is_object() && reply.as_object().contains("result") && reply.at("id") == 41;
    });
    EXPECT_TRUE(answered) << child.stderr_text();
    EXPECT_EQ(child.stderr_text().find("gave up waiting"), std::string::npos);
}

TEST(IpcE2E, DamagedLinesAreDroppedAndTheNextLineIsAnswered) {
    // 10,000 and 400,000 bytes of brackets that do match: what is tried here is nesting depth, not
    // broken syntax.
    const std::string deep_arrays = std::string(5000, '[') + std::string(5000, ']');
    const std::string very_deep = std::string(200000, '[') + std::string(200000, ']');
    struct Case {
        std::string name;
        std::string line;
    };
    const std::vector<Case> cases{
        {"not JSON", "{bad json"},
        {"invalid UTF-8 byte", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping_test\",\"params\":[\"\xFF\"]}"},
        // not damaged, but nothing to answer either
        {"a batch of calls", R"([{"jsonrpc":"2.0","id":1,"method":"ping_test","params":[{"packet_type":"request","channel_id":"b","params":1}]}])"},
        {"a notification", R"({"jsonrpc":"2.0","method":"ping_test","params":[{"packet_type":"request","channel_id":"n","params":1}]})"},
        {"cut short", R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":[)"},
        {"bad escape beside a lone half", R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":["\ud83d\uGGGG"]})"},
        {"5000 nested arrays", R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":)" + deep_arrays + "}"},
        {"200000 nested arrays", R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":)" + very_deep + "}"},
        {"200000 open objects", R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":)" + [] {
             // Each round adds five characters and opens one more object that is never closed,
             // giving a million bytes that are both deeply nested and cut short.
             std::string s;
             for (int i = 0; i < 200000; ++i) s += R"({"a":)";
             return s;
         }()},
    };
    IpcHost host;
    // Probe ids start at 101, while the damaged lines use id 1 or none. An answer to a damaged
    // line would thus be read in place of the probe's and fail the id check; the case name echoed
    // in params ties the answer to its case as well.
    int id = 100;
    for (const auto& c : cases) {
        ASSERT_TRUE(host.send(c.line)) << c.name;
        auto probe = rpc(++id, "ping_test", json::array{packet(json::string(c.name))});
        ASSERT_TRUE(host.send(text(probe))) << c.name;
        // nothing is written for the damaged line: the next line out is the probe's answer
        auto line = host.child().read_line(io_timeout);
        ASSERT_TRUE(line) << c.name << "\nstderr:\n" << host.child().stderr_text();
        auto response = parse(*line);
        EXPECT_EQ(response.at("id"), id) << c.name << ": " << *line;
        EXPECT_EQ(response.at("result").at("params"), json::value(c.name)) << *line;
    }
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e

namespace corvo::e2e {
namespace {

// A "request" line of exactly `size` bytes (or the shortest one, when `size` is smaller).
std::string request_line_of_size(const json::value& id, std::size_t size, const char* method = "request") {
    auto envelope = request_envelope("healthcheck", "ping");
    envelope["data"] = "";
    // The letter a needs no escaping, so each one makes the serialized line exactly one byte
    // longer.
    auto line = [&](std::size_t pad) {
        envelope["data"] = std::string(pad, 'a');
        return text(rpc(id, method, json::array{packet(envelope)}));
    };
    // Measured with the actual id and method, so a longer id is made up for by less padding. If
    // the bare line had 300 bytes, a size of 4097 would get 3797 letters. Without the comparison,
    // a size below the bare length would wrap around to a huge unsigned count.
    const std::size_t bare = line(0).size();
    return line(size > bare ? size - bare : 0);
}

// The data text quotes the limit, not the size of the message that broke it.
std::string oversized_error(std::size_t bound) {
    return R"({"code":-32007,"message":"Request is too big","data":"Exceeded max limit of )" + std::to_string(bound) +
           R"("})";
}

TEST(IpcE2E, AMessageOverTheBoundIsAnsweredWithAnErrorAndTheConnectionGoesOn) {
    constexpr std::size_t bound = 4096;
    IpcHost host({{"CORVO_IPC_MAX_MESSAGE_BYTES", std::to_string(bound)}});
    auto ping = json::array{packet(request_envelope("healthcheck", "ping"))};
    struct Case {
        std::string name;
        std::string line;
        json::value id;  // of the answer
        bool refused;
    };
    // Renames the id member to one of equal length, so the line stays at 4097 bytes and is still
    // refused for its size. With no id to be found, the answer carries null.
    std::string no_id = request_line_of_size(1, bound + 1);
    no_id.replace(no_id.find(R"("id":1,)"), 7, R"("xx":1,)");
    const std::vector<Case> cases{
        {"one byte over", request_line_of_size(1, bound + 1), 1, true},
        {"at the bound", request_line_of_size(2, bound), 2, false},
        {"a text id", request_line_of_size("big", 10 * bound), "big", true},
        {"a stream call", request_line_of_size(4, bound + 100, "request_stream"), 4, true},
        {"no id", no_id, nullptr, true},
    };
    int id = 100;
    for (const auto& c : cases) {
        // Proves that the padding hit 4096 exactly; a shorter line would be accepted too and say
        // nothing about the edge. The limit itself is allowed, one byte more is not.
        if (c.name == "at the bound") {
            ASSERT_EQ(c.line.size(), bound);
        }
        auto response = host.call(c.line, c.id);
        if (c.refused) {
            EXPECT_EQ(error_of(response), oversized_error(bound)) << c.name;
        } else {
            ASSERT_TRUE(response.contains("result")) << c.name << ": " << text(response);
            EXPECT_EQ(text(response.at("result").at("params")), pong) << c.name;
        }
        // the connection goes on
        auto next = host.call(rpc(++id, "request", ping));
        ASSERT_TRUE(next.contains("result")) << c.name << ": " << text(next);
        EXPECT_EQ(text(next.at("result").at("params")), pong) << c.name;
    }
    // Four of the five cases are refused, and the log is expected to show this line for each of
    // them.
    EXPECT_TRUE(host.child().wait_for_stderr("refused: over the bound of 4096 bytes", io_timeout, 4));
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, TheDefaultBoundIs64MiB) {
    constexpr std::size_t bound = 64 * 1024 * 1024;
    IpcHost host;
    // No limit is passed to this host, so the built-in one applies: 67108864 bytes, and the line
    // has 67108865.
    auto response = host.call(request_line_of_size(1, bound + 1), 1);
    EXPECT_EQ(error_of(response), oversized_error(bound));
    auto next = host.call(rpc(2, "request", json::array{packet(request_envelope("healthcheck", "ping"))}));
    ASSERT_TRUE(next.contains("result")) << text(next);
    EXPECT_EQ(host.finish(), 0);
}

TEST(IpcE2E, ALongMessagePeaksWithinFourTimesItsSizeAndItsMemoryIsGivenBack) {
    // 48 MiB stays below the default limit of 64 MiB, so the message is processed and not refused.
    constexpr std::size_t size = 48 * 1024 * 1024;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks resident in its quarantine (256 MiB by default).
    constexpr std::size_t quarantine = 256 * 1024 * 1024;
#else
    // Added to both limits below; zero keeps them tight in an ordinary build.
    constexpr std::size_t quarantine = 0;
#endif
    IpcHost host;
    auto ping = request_envelope("healthcheck", "ping");
    // A first small call, so that memory the host sets up on first use is already in the starting
    // figure and is not blamed on the long message.
    auto first = host.call(rpc(1, "request", json::array{packet(ping)}));
    ASSERT_TRUE(first.contains("result")) << text(first);
    const auto pid = host.child().pid();
    // VmRSS is the memory resident now, VmHWM the highest it has been. Writing 5 to clear_refs
    // resets that peak to the present value, so start-up does not count. The temporary stream
    // closes at the end of its statement, which gets the write out before the long call begins.
    const auto before = status_bytes(pid, "VmRSS:");
    // The peak counts from here.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    auto response = host.call(request_line_of_size(2, size), 2);
    ASSERT_TRUE(response.contains("result")) << error_of(response);
    EXPECT_EQ(text(response.at("result").at("params")), pong);
    const auto peak = status_bytes(pid, "VmHWM:");
    // The memory is given back separately from the answer, so the second reading has to wait for
    // this log line; taken earlier, it could still include the message buffers.
    ASSERT_TRUE(host.child().wait_for_stderr("[memory] returned free memory to the system", io_timeout));
    const auto after = status_bytes(pid, "VmRSS:");
    const auto mib = [](std::size_t bytes) { return std::to_string(bytes / (1024 * 1024)) + " MiB"; };
    std::cout << "resident before " << mib(before) << ", peak " << mib(peak) << ", after " << mib(after)
              << " for a message of " << mib(size) << "\n";
    // For 48 MiB this allows 192 MiB above the start at the peak, and the next check allows 12 MiB
    // once the memory is returned.
    EXPECT_LE(peak, before + 4 * size + quarantine) << mib(peak);
    EXPECT_LE(after, before + size / 4 + quarantine) << mib(after);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
