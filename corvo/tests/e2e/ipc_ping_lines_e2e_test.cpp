// The log lines of pipelined pings through corvo-host: each ping of a burst writes its four info
// lines, whole, however its lines are gathered into writes.
#include "e2e_support.hpp"
#include "handler_calls.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace corvo::e2e {
namespace {

std::string lines_ping(std::uint64_t id) {
    json::object packet{{"packet_type", "request"},
                        {"channel_id", "chan-1"},
                        {"params", request_envelope("healthcheck", "ping")}};
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "request"}, {"params", json::array{packet}}};
    return json::serialize(message);
}

TEST(IpcPingLinesE2E, EachPipelinedPingWritesItsFourInfoLinesWholeAndRepliesInOrder) {
    constexpr std::uint64_t burst = 3000;
    IpcHost host;
    ASSERT_NE(reply_of(host, 1, user_request("ide", "set_app_privacy_policy", json::object{{"mode", "on"}}))
                  .find("true"),
              std::string::npos);
    // Written in one go, faster than they are answered.
    std::string all = lines_ping(2);
    for (std::uint64_t id = 3; id < 2 + burst; ++id) all += "\n" + lines_ping(id);
    std::thread writer([&host, &all] { host.child().write_line(all); });
    std::uint64_t expected = 2;
    for (std::uint64_t got = 0; got < burst; ++got) {
        auto line = host.child().read_line(io_timeout);
        ASSERT_TRUE(line) << "replies: " << got;
        auto reply = parse(*line);
        ASSERT_TRUE(reply.is_object()) << *line;
        EXPECT_EQ(reply.at("id").to_number<std::uint64_t>(), expected++);
        EXPECT_EQ(json::serialize(reply.at("result").at("params")),
                  R"({"message":"success","code":0,"data":{"message":"pong"}})");
    }
    writer.join();
    EXPECT_EQ(host.finish(), 0);

    const std::vector<std::string_view> ping_lines{
        "info [RPC] process_ipc_request called!, channel_id: chan-1, trace_id: ",
        "info route: service:healthcheck, method:ping, connect_session_id:",
        "info [HealthcheckHandler] ping received, responding with pong",
        "info route end: response_size_bytes: Some("};
    std::vector<std::uint64_t> seen(ping_lines.size(), 0);
    std::istringstream err(host.child().stderr_text());
    std::string line;
    std::size_t torn = 0;
    while (std::getline(err, line)) {
        // Every line of the library starts with its time stamp: a line cut by another is torn.
        const bool stamped = line.size() > 28 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z';
        for (std::size_t i = 0; i < ping_lines.size(); ++i) {
            const auto at = line.find(ping_lines[i]);
            if (at == std::string::npos) continue;
            ++seen[i];
            if (!stamped || at != 28) ++torn;
        }
    }
    EXPECT_EQ(torn, 0u);
    // The privacy call's route ends with the same line as a ping's.
    const std::vector<std::uint64_t> expected_counts{burst, burst, burst, burst + 1};
    EXPECT_EQ(seen, expected_counts);
}

}  // namespace
}  // namespace corvo::e2e
