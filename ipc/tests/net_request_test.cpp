/*
 * Checks how a network request is built, wiped after preparation, and split from its streaming
 * response. A request collects headers in two parallel lists, then gives up its body to a prepared
 * form that clears itself. A response's cancellation follows its guard, so the last test depends
 * on scopes ending in order.
 */
#include "zuka/ipc/net_request.hpp"

#include <gtest/gtest.h>

using namespace zuka::net;

TEST(NetRequest, HeadersKeepOrderAndRefuseNul) {
    // The explicit length 4 carries the embedded NUL into the call; create drops that byte and
    // keeps what follows, giving "GET", whereas add_header fails on a NUL.
    auto r = NetRequest::create(std::string_view("GE\0T", 4), "http://x");
    EXPECT_EQ(r.method, "GET");
    EXPECT_TRUE(r.header_keys.empty());
    EXPECT_FALSE(r.body);
    ASSERT_TRUE(add_header(r, "a", "1"));
    ASSERT_TRUE(add_header(r, "b", "2"));
    EXPECT_EQ(r.header_keys, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.header_values, (std::vector<std::string>{"1", "2"}));
    auto bad = add_header(r, std::string_view("k\0", 2), "v");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid header: key contains NUL");
    NetRequest r2 = NetRequest::create("GET", "u");
    EXPECT_EQ(add_header(r2, "k", std::string_view("v\0", 2)).error().display(), "invalid header: value contains NUL");
}

TEST(NetRequest, ErrorTexts) {
    EXPECT_EQ((NetError{NetError::Kind::interface_unavailable, ""}.display()), "interface unavailable");
    EXPECT_EQ((NetError{NetError::Kind::completed_before_start, ""}.display()), "completed before start");
    EXPECT_EQ((NetError{NetError::Kind::other, "boom"}.display()), "boom");
}

TEST(NetRequest, PreparedBodyIsWipedOnRelease) {
    NetRequest r = NetRequest::create("POST", "u");
    r.body = std::vector<std::uint8_t>{1, 2, 3, 4};
    auto p = PreparedRequest::from(std::move(r), "id");
    // Pointer and size are taken before the wipe, because the emptied vector would report size 0
    // and the loop would check nothing.
    const std::uint8_t* storage = p.body.data();
    std::size_t n = p.body.size();
    p.wipe_prepared_request();
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(storage[i], 0);  // the vector keeps its storage
    EXPECT_TRUE(p.body.empty());
    EXPECT_TRUE(p.headers.empty());
}

TEST(NetRequest, TakingTheResponsePartsMovesTheCancellation) {
    std::vector<std::string> cancelled;
    auto [tx, rx] = NetEventQueue::make();
    StreamingResponse resp{"head", std::move(rx), RequestGuard("r1", [&](const std::string& id) { cancelled.push_back(id); })};
    {
        auto [buffer, events, guard] = take_response_parts(resp);
        EXPECT_EQ(buffer, "head");
        ASSERT_TRUE(guard);
        // Sent after the split, so it arrives only if the moved receiver is still joined to this
        // sender.
        tx.send(NetEvent{});
        std::optional<NetEvent> ev;
        EXPECT_EQ(events.try_recv(ev), corvo::base::RecvStatus::item);
        { StreamingResponse left = std::move(resp); }
        EXPECT_TRUE(cancelled.empty());  // releasing what is left cancels nothing
    }
    // The guard ended with the block above, and exactly one entry shows the cancellation ran once.
    EXPECT_EQ(cancelled, std::vector<std::string>{"r1"});
}
