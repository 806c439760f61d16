// Request data validation: the texts of every failure, for JSON text and for JSON values, and the
// decoding rules the records share.
#include "handler/chat/chat_args.hpp"
#include "handler/validate.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace vt {

struct VtInner {
    std::string b;
    std::optional<std::int32_t> n;
};
CORVO_JSON_RECORD(VtInner, (), (b, n))

enum class VtKind { Open, Closed };
BOOST_DESCRIBE_ENUM(VtKind, Open, Closed)

struct VtRecord {
    std::string a;
    VtInner inner;
    std::vector<VtInner> list;
    std::optional<VtKind> kind;
    std::optional<bj::value> any;
};
CORVO_JSON_RECORD(VtRecord, (), (a, inner, list, kind, any))

void corvo_validate_fields(const VtRecord& r, FieldErrors& errors) {
    check_length_min(errors, "a", r.a, 1);
    check_length_min(errors, "inner.b", r.inner.b, 1);
    for (std::size_t i = 0; i < r.list.size(); ++i)
        check_length_min(errors, "list[" + std::to_string(i) + "].b", r.list[i].b, 1);
}

struct VtStrict {
    std::string x;
    std::string y;
};
CORVO_JSON_RECORD(VtStrict, (), (x, y))
constexpr json::RecordOptions corvo_json_options(const VtStrict*) { return {.refuse_unknown = true}; }

}  // namespace vt

namespace {

const std::string invalid = "Validate data failed, invalid json: ";
const std::string rules = "Validating data failed: ";

template <class T>
std::string outcome(const bj::value& data) {
    auto r = validate_dto<T>(data);
    if (r) return "passed";
    EXPECT_EQ(r.error().code, 1010001);
    return r.error().message;
}

const std::string vt_ok = R"("a":"x","inner":{"b":"y"},"list":[])";

// `levels` nested containers counting the record's own object.
std::string vt_nested(std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 1; i < levels; ++i) {
        open += "[";
        close += "]";
    }
    return "{" + vt_ok + R"(,"any":)" + open + close + "}";
}

TEST(RequestValidation, TextAndValueFailures) {
    struct Case {
        bj::value data;
        std::string want;
    } cases[] = {
        {"", "Validate data failed, data is empty"},
        {"   ", invalid + "EOF while parsing a value at line 1 column 3"},
        {"{}", invalid + "missing field `a` at line 1 column 2"},
        {bj::object{}, invalid + "missing field `a`"},
        {nullptr, invalid + "invalid type: null, expected struct VtRecord"},
        {bj::value("{" + vt_ok + "}"), "passed"},
        {bj::value("{" + vt_ok + "} \n"), "passed"},
        {bj::value("{" + vt_ok + "}{}"), invalid + "trailing characters at line 1 column 38"},
        {bj::value(vt_nested(127)), "passed"},
        {bj::value(vt_nested(128)), invalid + "recursion limit exceeded at line 1 column 170"},
        // A record from an array of its members; a short one names the record and its size.
        {bj::value(R"(["x",["y",null],[],null,null])"), "passed"},
        {bj::value(R"(["x",["y",null],[]])"), invalid + "invalid length 3, expected struct VtRecord with 5 elements at line 1 column 19"},
        {bj::array{"x", bj::array{"y"}}, invalid + "invalid length 1, expected struct VtInner with 2 elements"},
        {bj::array{"x", bj::array{"y", nullptr}, bj::array{}, nullptr, nullptr, 1},
         invalid + "invalid length 6, expected fewer elements in array"},
        // Keys are matched exactly; a key twice fails; unknown keys are skipped, whatever they hold.
        {bj::value(R"({"A":"x","inner":{"b":"y"},"list":[]})"), invalid + "missing field `a`"},
        {bj::value("{" + vt_ok + R"(,"a":"z"})"), invalid + "duplicate field `a`"},
        {bj::value("{" + vt_ok + R"(,"future":{"deep":[[{"x":1}]]}})"), "passed"},
        // Enumerations by name, also as {"Name": null}.
        {bj::value("{" + vt_ok + R"(,"kind":"Closed"})"), "passed"},
        {bj::value("{" + vt_ok + R"(,"kind":{"Open":null}})"), "passed"},
        {bj::value("{" + vt_ok + R"(,"kind":"open"})"),
         invalid + "unknown variant `open`, expected `Open` or `Closed`"},
        {bj::value("{" + vt_ok + R"(,"kind":{"Open":null,"Closed":null}})"),
         invalid + "invalid value: map, expected map with a single key"},
        {bj::value(R"({"a":"x","inner":{"b":"y","n":2147483648},"list":[]})"),
         invalid + "invalid value: integer `2147483648`, expected i32"},
        {bj::value(R"({"a":"x","inner":{"b":"y","n":1.0},"list":[]})"),
         invalid + "invalid type: floating point `1.0`, expected i32"},
        // Field rules: every failing field, paths of nested records and of list elements.
        {bj::value(R"({"a":"","inner":{"b":""},"list":[{"b":"z"},{"b":""}]})"),
         rules + R"(a: Validation error: length [{"min": Number(1), "value": String("")}])" + "\n" +
             R"(inner.b: Validation error: length [{"min": Number(1), "value": String("")}])" + "\n" +
             R"(list[1].b: Validation error: length [{"min": Number(1), "value": String("")}])"},
    };
    // A decoding error from text ends with the place as " at line L column C".
    for (const auto& c : cases) {
        std::string got = outcome<vt::VtRecord>(c.data);
        if (c.data.is_string() && got != c.want && got.starts_with(c.want + " at line 1 column ")) got = c.want;
        EXPECT_EQ(got, c.want) << json::to_text(c.data);
    }
}

TEST(RequestValidation, TextPathRepairsSurrogateEscapesOnly) {
    struct Case {
        std::string escapes;  // the content of `a`, as JSON text
        std::string decoded;
    } cases[] = {
        {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
        {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        {R"(\uD800\u0041)", "\xEF\xBF\xBD" "A"},
        {R"(\uD800)", "\xEF\xBF\xBD"},
        {R"(\uD800x)", "\xEF\xBF\xBDx"},
        {R"(\uD800\\)", "\xEF\xBF\xBD\\"},
        {R"(\uDC00)", "\xEF\xBF\xBD"},
        {R"(\\uD800)", "\\uD800"},
        {R"(\\\uD800)", "\\\xEF\xBF\xBD"},
        {R"(\\)", "\\"},
    };
    for (const auto& c : cases) {
        auto r = validate_dto<vt::VtRecord>(bj::value(R"({"a":")" + c.escapes + R"(","inner":{"b":"y"},"list":[]})"));
        ASSERT_TRUE(r) << c.escapes << ": " << r.error().message;
        EXPECT_EQ(r->a, c.decoded) << c.escapes;
    }
    // Malformed escapes pass through to the parser; outside strings nothing is repaired; a JSON value
    // is decoded as it is.
    for (const char* bad : {R"({"a":"\uD80G"})", R"({"a":"\uD8"})", R"({"a":1} \uD800)"})
        EXPECT_TRUE(outcome<vt::VtRecord>(bj::value(bad)).starts_with(invalid)) << bad;
    auto value = validate_dto<vt::VtRecord>(bj::value{{"a", "\xEF\xBF\xBD"}, {"inner", {{"b", "y"}}}, {"list", bj::array{}}});
    ASSERT_TRUE(value);
    EXPECT_EQ(value->a, "\xEF\xBF\xBD");
}

TEST(RequestValidation, RecordRefusingUnknownKeysListsItsKeys) {
    EXPECT_EQ(outcome<vt::VtStrict>(bj::value(R"({"x":"1","z":2,"y":"2"})")),
              invalid + "unknown field `z`, expected `x` or `y` at line 1 column 23");
    EXPECT_EQ(outcome<vt::VtStrict>(bj::object{{"x", "1"}, {"y", "2"}, {"X", 0}}),
              invalid + "unknown field `X`, expected `x` or `y`");
    EXPECT_EQ(outcome<vt::VtStrict>(bj::object{{"x", "1"}, {"y", "2"}}), "passed");
}

}  // namespace
}  // namespace corvo::handler
