// A burst of pipelined requests through corvo-host's standard streams.
#include "e2e_support.hpp"
#include "handler_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <set>
#include <thread>

namespace corvo::e2e {
namespace {

// Pings written back to back, faster than they are answered, are each answered once with the
// pong, and what the burst took is given back: once the library says it has returned free memory,
// the resident size is within 2 MiB of what it was before the burst.
TEST(IpcBurstE2E, PipelinedPingsAreEachAnsweredOnceAndTheirMemoryIsGivenBack) {
    constexpr std::size_t burst = 10000;
    constexpr std::size_t held_at_most = 2 * 1024 * 1024;
    IpcHost host;
    // The IDE tells its privacy mode first: until it does, every ping's monitoring event goes to the
    // collector, whose backlog of a burst's events is not the burst's own memory.
    ASSERT_NE(reply_of(host, 1, user_request("ide", "set_app_privacy_policy", json::object{{"mode", "on"}}))
                  .find("true"),
              std::string::npos);
    std::uint64_t id = 1;
    // Warm: the threads that answer one at a time have run.
    for (int i = 0; i < 50; ++i) {
        auto reply = host.call(ping_line(++id, "chan-1"));
        ASSERT_TRUE(reply.contains("result")) << json::serialize(reply);
    }
    const auto pid = host.child().pid();
    const auto before = status_bytes(pid, "VmRSS:");

    const std::uint64_t first = id + 1;
    std::thread writer([&host, first] {
        for (std::uint64_t i = 0; i < burst; ++i)
            if (!host.send(ping_line(first + i, "chan-1"))) return;
    });
    std::set<std::uint64_t> answered;
    std::size_t wrong = 0;
    for (std::size_t got = 0; got < burst; ++got) {
        auto line = host.child().read_line(io_timeout);
        if (!line) break;
        auto reply = parse(*line);
        const auto* o = reply.if_object();
        if (!o || !o->contains("id") || !o->contains("result") ||
            json::serialize(o->at("result").at("params")) !=
                R"({"message":"success","code":0,"data":{"message":"pong"}})") {
            ++wrong;
            continue;
        }
        answered.insert(o->at("id").to_number<std::uint64_t>());
    }
    writer.join();
    EXPECT_EQ(wrong, 0u);
    ASSERT_EQ(answered.size(), burst);
    EXPECT_EQ(*answered.begin(), first);
    EXPECT_EQ(*answered.rbegin(), first + burst - 1);

    const std::string_view given_back = "[memory] returned free memory to the system";
    ASSERT_TRUE(host.child().wait_for_stderr(given_back, io_timeout));
    auto after = status_bytes(pid, "VmRSS:");
    // A give-back logged while the burst was still being written (its writer fell behind) comes
    // before the burst's own: wait for the next one.
    const auto logged = [&] {
        const std::string text = host.child().stderr_text();
        std::size_t n = 0;
        for (auto at = text.find(given_back); at != std::string::npos; at = text.find(given_back, at + 1)) ++n;
        return n;
    };
    for (std::size_t seen = logged(); after > before + held_at_most && seen < 50 &&
                                      host.child().wait_for_stderr(given_back, std::chrono::seconds(2), seen + 1);
         ++seen)
        after = status_bytes(pid, "VmRSS:");
    std::cout << "resident before the burst " << before / 1024 << " KiB, after " << after / 1024 << " KiB\n";
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LE(after, before + held_at_most);
#endif
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
