#include "corvo/base/log.hpp"
#include "corvo/base/encoding.hpp"
#include "corvo/base/json_compare.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <regex>

using namespace corvo::base;

TEST(Redaction, MasksSecretMembersEvenInBrokenJson) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"({"user_info":{"name":"n","token":"abc\"def","user_id":"u"}})",
         R"({"user_info":{"name":"n","token":"***","user_id":"u"}})"},
        {R"({"refreshToken" : "r1", "ak":"k", "sk":"s", "max_tokens": 5, "Authorization":"Bearer x"})",
         R"({"refreshToken" : "***", "ak":"***", "sk":"***", "max_tokens": 5, "Authorization":"***"})"},
        {R"({"token":"unterminated)", R"({"token":"***")"},
        {R"(["token","value"])", R"(["token","value"])"},
        // any type, any depth; a null stays, and so do counts of model tokens
        {R"({"token":12345,"a":{"sk":true,"b":[{"api_key":{"k":"v","x":["}"]}}]},"password":null,"max_token":3})",
         R"({"token":"***","a":{"sk":"***","b":[{"api_key":"***"}]},"password":null,"max_token":3})"},
        {R"({"headers": {"Cookie": ["a", "b"], "Authorization" : "Bearer z"}, "n": 1})",
         R"({"headers": {"Cookie": "***", "Authorization" : "***"}, "n": 1})"},
        {R"({"ak":{"cut":"off)", R"({"ak":"***")"},
        {R"({"sk":,"x":1})", R"({"sk":,"x":1})"},
        // JSON text inside a string value: masked inside, whether whole or cut off
        {R"({"args":["{\"token\":\"t\",\"n\":1}"],"p":"{\"a\":1}"})",
         R"({"args":["{\"token\":\"***\",\"n\":1}"],"p":"{\"a\":1}"})"},
        {R"({"payload":"{\"data\":{\"apiKey\":\"k\",\"x\":\"cut)", R"({"payload":"{\"data\":{\"apiKey\":\"***\",\"x\":\"cut")"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// Both agree with boost::json's == where order and kinds do not matter; only the text form minds
// member order and number kinds.
TEST(JsonCompare, EqualValuesAsBoostTellsAndSameTextFormInOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
        bool same_text;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[1,{"c":null}]})", R"({"a":1,"b":[1,{"c":null}]})", true, true},
        {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true, false},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":2,"x":1}})", true, false},
        {R"([1,2])", R"([2,1])", false, false},
        {R"({"a":1})", R"({"a":1,"b":1})", false, false},
        {R"({"a":1})", R"({"b":1})", false, false},
        {R"(1)", R"(1.0)", false, false},
        {R"("x")", R"("y")", false, false},
        {R"([])", R"({})", false, false},
    };
    for (const auto& c : cases) {
        const auto a = boost::json::parse(c.a), b = boost::json::parse(c.b);
        EXPECT_EQ(corvo::json::equal_values(a, b), c.equal) << c.a << " " << c.b;
        EXPECT_EQ(corvo::json::equal_values(a, b), a == b) << c.a << " " << c.b;
        EXPECT_EQ(corvo::json::same_text_form(a, b), c.same_text) << c.a << " " << c.b;
    }
    // numbers of different kinds: equal by value, not of one text form
    const boost::json::value i = std::int64_t{7}, u = std::uint64_t{7};
    EXPECT_TRUE(corvo::json::equal_values(i, u));
    EXPECT_EQ(corvo::json::equal_values(i, u), i == u);
    EXPECT_FALSE(corvo::json::same_text_form(i, u));
}

TEST(Random, FormsOfIdsAndBase64) {
    EXPECT_TRUE(std::regex_match(uuid_v4(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(random_hex(16), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode(std::string("\0\xff\xfe", 3)), "AP/+");
}

TEST(Encoding, HexBothWays) {
    EXPECT_EQ(to_hex(std::string_view("\x00\x0a\xff", 3)), "000aff");
    EXPECT_EQ(to_hex(std::string_view()), "");
    struct Case {
        std::string_view hex;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"0aFf", std::string("\x0a\xff")},
        {"abc", std::nullopt},   // odd count
        {"zz", std::nullopt},    // not a digit
        {" 00", std::nullopt},   // no blanks
        {"00 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(from_hex(c.hex), c.bytes) << c.hex;
}

TEST(Trace, ChildSpansShareTheTraceId) {
    EXPECT_FALSE(current_span_trace_id());
    EXPECT_EQ(current_span_id().error(), "no active span");
    Span outer("outer");
    Span::Enter e(outer);
    Span inner("inner");
    EXPECT_EQ(inner.trace_id(), outer.trace_id());
    EXPECT_EQ(inner.span_id().size(), 16u);
    EXPECT_NE(inner.span_id(), outer.span_id());
    // the current span's own id, 16 lower-case hex digits (leading zeros kept)
    EXPECT_EQ(current_span_trace_id().value(), outer.trace_id());
    EXPECT_EQ(current_span_id().value(), outer.span_id());
    {
        Span::Enter e2(inner);
        EXPECT_EQ(current_span_id().value(), inner.span_id());
    }
    EXPECT_EQ(current_span_id().value(), outer.span_id());
    EXPECT_EQ(outer.trace_id().size(), 32u);
}

// Work that enters a span and stops at an await leaves the span current on the thread that ran it,
// unless that thread keeps its own current span around the run.
TEST(Trace, AKeptCurrentSpanOutlivesWorkThatStoppedHalfWay) {
    Span outer("outer");
    Span::Enter e(outer);
    boost::asio::io_context io;
    boost::asio::steady_timer never(io, std::chrono::hours(1));
    Span stopped("stopped");
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            Span::Enter within(stopped);
            co_await never.async_wait(boost::asio::use_awaitable);
        },
        boost::asio::detached);
    {
        KeepCurrentSpan keep;
        io.run_for(std::chrono::milliseconds(10));
        EXPECT_EQ(current_span_id().value(), stopped.span_id());
    }
    EXPECT_EQ(current_span_id().value(), outer.span_id());
}
