#include "json_file.hpp"
#include "message_outline.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using corvo::host::MessageOutline;
using corvo::host::outline_message;
using corvo::host::outline_of;

std::string shown(const std::optional<boost::json::value>& v) {
    return v ? boost::json::serialize(*v) : std::string("none");
}

std::string shown(const MessageOutline& o) {
    return "object " + std::to_string(o.is_object) + ", id " + shown(o.id) + ", method " + shown(o.method) +
           ", result " + std::to_string(o.has_result) + ", error " + std::to_string(o.has_error) + ", stream " +
           shown(o.stream_id) + ", done " + shown(o.done);
}

struct OutlineCase {
    const char* name;
    std::string text;
    bool read_in_outline;  // false: only the whole parse can tell
};

void PrintTo(const OutlineCase& c, std::ostream* out) { *out << c.name; }

class OutlineCases : public testing::TestWithParam<OutlineCase> {};

// The outline read from the text is the outline of the value the whole parse builds.
TEST_P(OutlineCases, MatchesTheWholeParse) {
    const auto& c = GetParam();
    auto outline = outline_message(c.text);
    ASSERT_EQ(outline.has_value(), c.read_in_outline) << (outline ? shown(*outline) : "none");
    auto parsed = corvo::host::parse_message(c.text);
    if (!outline) return;
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(shown(*outline), shown(outline_of(*parsed)));
    EXPECT_TRUE(*outline == outline_of(*parsed));
}

// A message read into memory of its own is the message the default read gives, or the same
// failure; the value keeps its memory once the caller lets go of it.
TEST_P(OutlineCases, ReadsTheSameIntoGivenMemory) {
    const auto& c = GetParam();
    auto plain = corvo::host::parse_message(c.text);
    auto storage = boost::json::make_shared_resource<boost::json::monotonic_resource>(64);
    auto given = corvo::host::parse_message(c.text, storage);
    storage = {};
    ASSERT_EQ(given.has_value(), plain.has_value()) << (given ? shown(*given) : given.error());
    if (!plain) {
        EXPECT_EQ(given.error(), plain.error());
        return;
    }
    EXPECT_EQ(shown(*given), shown(*plain));
    EXPECT_TRUE(*given == *plain);
}

const std::string big_reply = [] {
    std::string messages;
    for (int i = 0; i < 50; ++i) {
        if (i) messages += ',';
        messages += R"({"id":"m)" + std::to_string(i) + R"(","content":{"text":"a\"b\\c\u00e9","parts":[1,2.5,null,true]},"streamId":"inner","done":true})";
    }
    return R"({"jsonrpc":"2.0","id":42,"result":{"params":{"code":0,"data":{"messages":[)" + messages + "]}}}}";
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, OutlineCases,
    testing::Values(
        OutlineCase{"reply", R"({"jsonrpc":"2.0","id":1,"result":{"params":{"code":0}}})", true},
        OutlineCase{"big_reply_with_inner_look_alikes", big_reply, true},
        OutlineCase{"string_id", R"({"jsonrpc":"2.0","id":"c-7","error":{"code":-32601,"message":"x"}})", true},
        OutlineCase{"null_and_number_ids", R"({"id":null,"result":[{"streamId":"no"}]})", true},
        OutlineCase{"large_and_fraction_ids", R"({"id":18446744073709551615,"result":1.5e3})", true},
        OutlineCase{"stream_opened", R"({"id":3,"result":{"a":{"streamId":"deep"},"streamId":"s7"}})", true},
        OutlineCase{"numeric_stream_id", R"({"id":3,"result":{"streamId":12}})", true},
        OutlineCase{"stream_end", R"({"method":"rpc.stream.s7","params":{"done":false},"meta":{"stream":true,"done":true}})", true},
        OutlineCase{"meta_not_an_object", R"({"method":"rpc.stream.s7","meta":[{"done":true}]})", true},
        OutlineCase{"done_a_container", R"({"method":"rpc.stream.s7","meta":{"done":{"x":1}}})", true},
        OutlineCase{"method_a_container", R"({"method":{"name":"execute_command"},"id":1})", true},
        OutlineCase{"command", R"({"jsonrpc":"2.0","id":9,"method":"execute_command","params":[{"command":"x"}]})", true},
        OutlineCase{"escaped_key_and_value", R"({"\u0069d":"a\nb","\u006dethod":"rpc.stream.\u0073"})", true},
        OutlineCase{"repeated_keys_last_wins", R"({"id":1,"result":{"streamId":"a"},"id":2,"result":{"x":1},"meta":{"done":true},"meta":1})", true},
        OutlineCase{"repeated_inner_keys", R"({"id":1,"result":{"streamId":"a","streamId":"b"},"method":"m","meta":{"done":true,"done":false}})", true},
        OutlineCase{"not_an_object", R"([{"id":1,"result":{}}])", true},
        OutlineCase{"scalar", R"("text")", true},
        OutlineCase{"first_value_only", R"({"id":1,"result":{}} {"id":2})", true},
        OutlineCase{"whitespace_and_line_ends", "{\r\n \"id\" : 1 ,\n \"result\" : { \"streamId\" : \"s\" } }\n", true},
        OutlineCase{"object_id_needs_the_value", R"({"id":{"a":[1]},"result":{}})", false},
        OutlineCase{"array_stream_id_needs_the_value", R"({"id":1,"result":{"streamId":["a"]}})", false},
        OutlineCase{"lone_surrogate_is_repaired_by_the_whole_parse", R"({"id":1,"result":{"text":"\ud800"}})", false},
        OutlineCase{"invalid_utf8", "{\"id\":1,\"result\":\"\xff\"}", false},
        OutlineCase{"not_json", "id 1", false},
        OutlineCase{"cut_short", R"({"id":1,"result":{"streamId":"s")", false},
        OutlineCase{"empty", "", false},
        OutlineCase{"string_result_and_error", R"({"id":5,"result":"ok","error":"no"})", true},
        OutlineCase{"numbers", R"({"id":-0,"result":[0,-1,12.5,-0.25,123456789012345678,1E2,2e-3,1.0e+9,1234567890123456789012]})", true},
        OutlineCase{"fraction_and_exponent_ids", R"({"id":0.1,"method":1e2,"result":{"streamId":-2.5E-1}})", true},
        OutlineCase{"long_id", R"({"id":-9223372036854775808,"result":{}})", true},
        OutlineCase{"literals", R"({"id":true,"result":{"streamId":false},"meta":{"done":null},"x":[true,false,null]})", true},
        OutlineCase{"empty_containers", R"({"a":{},"b":[],"c":[[],{}],"id":{},"result":{"streamId":[]}})", false},
        OutlineCase{"empty_members", R"({"a":{},"b":[],"c":[[],{},[[]]],"id":"e","result":{"x":{}}})", true},
        OutlineCase{"escapes_outside_the_outline", R"({"id":1,"result":{"t":"\"\\\/\b\f\n\r\t\u00e9\uFFFF","\u0041":"x"}})", true},
        OutlineCase{"surrogate_pair", R"({"id":1,"result":{"t":"\ud83d\ude00"}})", true},
        OutlineCase{"lone_trailing_surrogate", R"({"id":1,"result":{"t":"\udc00"}})", false},
        OutlineCase{"escaped_inner_key_of_result", R"({"id":1,"result":{"stream\u0049d":"s"}})", true},
        OutlineCase{"utf8_text", "{\"id\":\"\xc3\xa9\xe4\xb8\xad\",\"result\":{\"t\":\"\xf0\x9f\x98\x80\x7f \xef\xbf\xbf\xf4\x8f\xbf\xbf\"}}", true},
        OutlineCase{"overlong_utf8", "{\"id\":1,\"result\":\"\xc0\x80\"}", false},
        OutlineCase{"utf8_surrogate", "{\"id\":1,\"result\":\"\xed\xa0\x80\"}", false},
        OutlineCase{"utf8_past_the_last_code_point", "{\"id\":1,\"result\":\"\xf4\x90\x80\x80\"}", false},
        OutlineCase{"utf8_cut_short", "{\"id\":1,\"result\":\"\xe4\xb8\"}", false},
        OutlineCase{"control_character", "{\"id\":1,\"result\":\"a\x01b\"}", false},
        OutlineCase{"bad_escape", R"({"id":1,"result":"\x"})", false},
        OutlineCase{"bad_numbers", R"({"id":1,"result":[01]})", false},
        OutlineCase{"bare_minus", R"({"id":1,"result":-})", false},
        OutlineCase{"trailing_comma", R"({"id":1,"result":[1,2,]})", false},
        OutlineCase{"missing_colon", R"({"id" 1})", false},
        OutlineCase{"unclosed_array", R"({"id":1,"result":[1,2})", false},
        OutlineCase{"bad_literal", R"({"id":1,"result":nul})", false},
        OutlineCase{"too_deep", "{\"id\":1,\"result\":" + std::string(1100, '[') + std::string(1100, ']') + "}", false},
        OutlineCase{"deep_enough", "{\"id\":1,\"result\":" + std::string(1000, '[') + std::string(1000, ']') + "}", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes changed at random in a reply: whenever an outline is read, the whole parse accepts the text
// and gives the same outline.
TEST(MessageOutline, AChangedReplyGivesTheOutlineOfItsWholeParseOrNone) {
    const std::string base = R"({"jsonrpc":"2.0","id":7,"result":{"streamId":"s1","t":"a\u00e9\n)"
                             "\xc3\xa9\xe4\xb8\xad"
                             R"(","n":[-1,2.5,0,true,null]},"meta":{"done":false}})";
    const std::string bytes = "{}[]\":,\\u0-.e1 \n\x01\x80\xc3\xed\xf4ntf";
    std::mt19937 random(35);
    int read = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = base;
        for (int edits = 1 + round % 3; edits > 0; --edits) {
            const auto at = random() % text.size();
            const char c = bytes[random() % bytes.size()];
            switch (random() % 3) {
                case 0: text[at] = c; break;
                case 1: text.insert(at, 1, c); break;
                default: text.erase(at, 1); break;
            }
        }
        auto outline = outline_message(text);
        if (!outline) continue;
        ++read;
        auto parsed = corvo::host::parse_message(text);
        ASSERT_TRUE(parsed) << text;
        ASSERT_EQ(shown(*outline), shown(outline_of(*parsed))) << text;
    }
    EXPECT_GT(read, 100);
}

TEST(MessageOutline, KeepsOnlyTheOutline) {
    auto outline = outline_message(big_reply);
    ASSERT_TRUE(outline);
    MessageOutline expected;
    expected.is_object = true;
    expected.id = 42;
    expected.has_result = true;
    EXPECT_EQ(shown(*outline), shown(expected));
}

}  // namespace
