// Pipelined pings through corvo-host's standard streams, with other calls among them.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvo::e2e {
namespace {

std::string ping_test_line(std::uint64_t id) {
    json::object packet{{"packet_type", "request"}, {"channel_id", "chan-t"}, {"params", nullptr}};
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping_test"}, {"params", json::array{packet}}};
    return json::serialize(message);
}

// Pings sent back to back are answered in the order sent; a call of another method among them is
// answered after every ping sent before it, and the pings after it go on in their order.
TEST(IpcPipelinedE2E, PingRepliesKeepTheirOrderAroundOtherCalls) {
    constexpr std::uint64_t count = 4000;
    constexpr std::uint64_t other_every = 400;
    IpcHost host;
    ASSERT_TRUE(host.call(ping_line(1, "chan-p")).contains("result"));

    const std::uint64_t first = 2;
    std::thread writer([&host] {
        for (std::uint64_t id = first; id < first + count; ++id)
            if (!host.send(id % other_every == 0 ? ping_test_line(id) : ping_line(id, "chan-p"))) return;
    });
    std::uint64_t last_ping = 0;
    std::size_t pings = 0, others = 0, out_of_order = 0, other_too_early = 0, wrong = 0;
    for (std::uint64_t got = 0; got < count; ++got) {
        auto line = host.child().read_line(io_timeout);
        if (!line) break;
        auto reply = parse(*line);
        const auto* o = reply.if_object();
        if (!o || !o->contains("id") || !o->contains("result")) {
            ++wrong;
            continue;
        }
        const auto id = o->at("id").to_number<std::uint64_t>();
        if (id % other_every == 0) {
            ++others;
            // Every ping sent before it has been answered.
            if (last_ping < id - 1) ++other_too_early;
            continue;
        }
        if (json::serialize(o->at("result").at("params")) !=
            R"({"message":"success","code":0,"data":{"message":"pong"}})") {
            ++wrong;
            continue;
        }
        ++pings;
        if (id <= last_ping) ++out_of_order;
        last_ping = id;
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(others, count / other_every);
    EXPECT_EQ(pings, count - count / other_every);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(other_too_early, 0u);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
