// Reading a finished call's typed result back from its JSON value, and the image entries' form.

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace bj = boost::json;
namespace cj = corvo::json;
namespace ft = corvo::framework::tool;
using corvo::agent_v3::tools::CompactFakeResult;
using corvo::agent_v3::tools::GrepResult;
using corvo::agent_v3::tools::NotifyUserResult;

namespace {

// The decoded envelope's JSON text, or "error: <message>".
template <class Data>
std::string read(std::string_view text) {
    // bj::parse throws on malformed JSON, so the case texts must be valid JSON; what is tested is
    // the decoding after it.
    auto r = ft::deserialize_toolcall_result<Data>(bj::parse(text));
    if (!r) return "error: " + r.error();
    // Encoding the result again shows absent members as null and drops unknown ones, so one string
    // reveals what was kept.
    return cj::to_json_text(*r);
}

struct Case {
    std::string text;
    std::string expected;  // "" when the text decodes
};

// The tail of an encoded envelope whose four optional members are absent, including its closing
// brace.
constexpr const char* nothing_else = R"(,"render":null,"is_truncated":null,"interrupt":null,"images":null})";

// The head must stop right after the data value and leave the envelope open, since the tail closes
// it.
std::string ok(std::string head) { return head + nothing_else; }

}  // namespace

// The messages are compared word for word, so a change in wording or in the order of checks fails
// here.
TEST(DeserializeToolcallResult, EnvelopeMembersAndTheirMessages) {
    // The list in the message follows a fixed order of the statuses, so reordering them changes
    // the expected text.
    const std::string statuses = "one of `success`, `partial_success`, `failed`, `skipped`, `running`, `no_need_execute`";
    // A status may be a string or a map with a single key whose value is null. So {"failed":1}
    // fails on the 1, while {} and a map with two keys fail on their size. Member names are
    // matched exactly: "Status" counts as a missing `status`.
    const Case cases[] = {
        {R"({"status":"success","error_message":"","data":{}})", ""},
        {R"({"status":"success","data":{}})", "error: missing field `error_message`"},
        {R"({"status":"success","error_message":null,"data":{}})", "error: invalid type: null, expected a string"},
        {R"({"error_message":""})", "error: missing field `status`"},
        {R"({"status":"success","error_message":""})", "error: missing field `data`"},
        {R"({"status":"Success","error_message":"","data":{}})", "error: unknown variant `Success`, expected " + statuses},
        {R"({"status":{"failed":1},"error_message":"","data":{}})", "error: invalid type: integer `1`, expected unit"},
        {R"({"status":{},"error_message":"","data":{}})", "error: invalid value: map, expected map with a single key"},
        {R"({"status":{"a":null,"b":null},"error_message":"","data":{}})",
         "error: invalid value: map, expected map with a single key"},
        {R"({"status":2,"error_message":"","data":{}})", "error: invalid type: integer `2`, expected string or map"},
        {R"({"status":"success","error_message":"","data":null})",
         "error: invalid type: null, expected struct CompactFakeResult"},
        {R"({"status":"success","error_message":"","data":[1]})",
         "error: invalid length 1, expected fewer elements in array"},
        {R"({"status":"success","error_message":"","data":{},"render":"x"})",
         "error: invalid type: string \"x\", expected a sequence"},
        {R"({"status":"success","error_message":"","data":{},"is_truncated":"true"})",
         "error: invalid type: string \"true\", expected a boolean"},
        {R"({"Status":"success","error_message":"","data":{}})", "error: missing field `status`"},
        {R"({"status":"success","errorMessage":"","data":{}})", "error: missing field `error_message`"},
        {R"("success")", "error: invalid type: string \"success\", expected struct ToolcallResult"},
        // the first member that fails, in the object's order
        {R"({"is_truncated":1,"status":"nope"})", "error: invalid type: integer `1`, expected a boolean"},
        // positional form: exactly seven
        {R"(["running","",{},null,null,null,null])", ""},
        {R"(["running","",{},null,null,null])", "error: invalid length 6, expected struct ToolcallResult with 7 elements"},
        {R"(["running","",{},null,null,null,null,null])", "error: invalid length 8, expected fewer elements in array"},
        {R"([])", "error: invalid length 0, expected struct ToolcallResult with 7 elements"},
    };
    for (const auto& c : cases) {
        std::string got = read<CompactFakeResult>(c.text);
        if (c.expected.empty()) {
            // Checks just that decoding worked; the exact results of such inputs are compared
            // after the loop.
            EXPECT_EQ(got.rfind("error", 0), std::string::npos) << c.text << " -> " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.text;
        }
    }
    // Unknown members are ignored at both levels: neither "x" in the data nor "extra" in the
    // envelope is written back.
    EXPECT_EQ(read<CompactFakeResult>(R"({"status":"success","error_message":"","data":{"x":1},"extra":[]})"),
              ok(R"({"status":"success","error_message":"","data":{})"));
    // The map form of a status and an empty array for a record without members are both accepted,
    // and are written back as "failed" and {}.
    EXPECT_EQ(read<CompactFakeResult>(R"({"status":{"failed":null},"error_message":"e","data":[]})"),
              ok(R"({"status":"failed","error_message":"e","data":{})"));
    // The positional form is accepted for reading, but the result is written as an object with
    // named members.
    EXPECT_EQ(read<CompactFakeResult>(R"(["running","",{},null,null,null,null])"),
              ok(R"({"status":"running","error_message":"","data":{})"));
    // Render entries are kept as plain JSON of mixed types, and an explicit false for is_truncated
    // stays distinct from null.
    EXPECT_EQ(read<CompactFakeResult>(
                  R"({"status":"success","error_message":"","data":{},"render":["a",1,{"k":[true]}],"is_truncated":false})"),
              R"({"status":"success","error_message":"","data":{},"render":["a",1,{"k":[true]}],"is_truncated":false,"interrupt":null,"images":null})");
}

TEST(DeserializeToolcallResult, DataIsReadByTheToolsOwnRecord) {
    // Leaves the envelope open after "data":, so each text appended to it must end with one more
    // closing brace.
    const std::string head = R"({"status":"success","error_message":"","data":)";
    EXPECT_EQ(read<GrepResult>(head + R"({"content":"c","match_lines":0,"match_files":0,"match_occurrences":0}})"),
              "error: missing field `results`");
    // A null output_mode reads as absent, in contrast to `results`, whose absence is an error
    // above.
    auto grep = ft::deserialize_toolcall_result<GrepResult>(bj::parse(
        head + R"({"content":"c","results":[],"match_lines":1,"match_files":2,"match_occurrences":3,"output_mode":null}})"));
    ASSERT_TRUE(grep) << grep.error();
    EXPECT_EQ(grep->data.match_files, 2u);
    EXPECT_FALSE(grep->data.output_mode);

    // NotifyUser's record has no members: written {}, read from an object only.
    EXPECT_EQ(cj::to_json_text(ft::ToolcallResult<NotifyUserResult>{}), ok(head + "{}"));
    EXPECT_EQ(read<NotifyUserResult>(head + "{}}"), ok(head + "{}"));
    EXPECT_EQ(read<NotifyUserResult>(head + "null}"), "error: invalid type: null, expected struct NotifyUserResult");
    EXPECT_EQ(read<NotifyUserResult>(head + "[1]}"), "error: invalid length 1, expected fewer elements in array");
}

// Covers the list and its entries: null means no list, [] is an empty one, and an entry may be an
// object or an array of exactly four. Width and height span the full signed 64-bit range, so
// 9223372036854775807 is read and 9223372036854775808 is refused.
TEST(DeserializeToolcallResult, ImagesAreOptionalAndEachEntryStrict) {
    const Case cases[] = {
        {"null", "none"},
        {"[]", "[]"},
        {R"([{"url":"u","height":-1}])", R"([{"url":"u","detail":null,"width":null,"height":-1}])"},
        {R"([{"url":"u","detail":"auto","width":9223372036854775807,"height":-9223372036854775808,"x":0}])",
         R"([{"url":"u","detail":"auto","width":9223372036854775807,"height":-9223372036854775808}])"},
        {R"([["u",null,3,4]])", R"([{"url":"u","detail":null,"width":3,"height":4}])"},
        {R"([{"detail":"auto"}])", "error: missing field `url`"},
        {R"([{"url":"u","width":1.5}])", "error: invalid type: floating point `1.5`, expected i64"},
        {R"([{"url":"u","width":9223372036854775808}])",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"([["u",null,3]])", "error: invalid length 3, expected struct ToolcallResultImage with 4 elements"},
        {R"([["u",null,3,4,5]])", "error: invalid length 5, expected fewer elements in array"},
        {R"(["u"])", "error: invalid type: string \"u\", expected struct ToolcallResultImage"},
        {R"({"url":"u"})", "error: invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto r = ft::deserialize_toolcall_result_images(bj::parse(c.text));
        // Three outcomes are kept apart: a decoding error, no list, and a list. The first test
        // must come first, because *r is valid only on success.
        std::string got = !r ? "error: " + r.error() : !*r ? "none" : cj::to_json_text(**r);
        EXPECT_EQ(got, c.expected) << c.text;
    }
    // the same entries inside the envelope
    EXPECT_EQ(read<CompactFakeResult>(R"({"status":"success","error_message":"","data":{},"images":[{"detail":"x"}]})"),
              "error: missing field `url`");
}

TEST(ToolcallResultImage, WritesAnAbsentDetailAsNullAndStillReadsTheOldForm) {
    // 5,000,000,000 does not fit in 32 bits, so a narrower height would break this round of
    // writing.
    ft::ToolcallResultImage image{.url = "u", .detail = std::nullopt, .width = -2, .height = 5'000'000'000};
    EXPECT_EQ(cj::to_json_text(image), R"({"url":"u","detail":null,"width":-2,"height":5000000000})");
    // stored results wrote the detail as a text, "" when there was none
    auto old = cj::from_text<ft::ToolcallResultImage>(R"({"url":"u","detail":"","width":10,"height":20})");
    ASSERT_TRUE(old) << old.error().message;
    // The empty text is kept as a present value and not turned into an absent one, so code that
    // reads older results has to expect both forms.
    EXPECT_EQ(old->detail, std::optional<std::string>(""));
    EXPECT_EQ(old->width, 10);
}
