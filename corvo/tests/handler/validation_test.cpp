// Request data validation: the texts of every failure, for JSON text and for JSON values, and the
// decoding rules the records share.
#include "domain/apply/apply_service.hpp"
#include "domain/records/adapter/model_management_records.hpp"
#include "handler/agent_request_rules.hpp"
#include "handler/chat/chat_args.hpp"
#include "handler/validate.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace corvo::handler {
namespace vt {

// Nested record. Its decoding failures name the field relative to this record, as in "missing
// field `b`", while the field rules below use the full path `inner.b`.
struct VtInner {
    std::string b;
    // A signed 32-bit integer, so 2147483648, one above the maximum, is refused, and so is 1.0, as
    // a floating point number.
    std::optional<std::int32_t> n;
};
// The order of the members also fixes the array form: `["y",null]` sets b and n.
CORVO_JSON_RECORD(VtInner, (), (b, n))

enum class VtKind { Open, Closed };
// The enumerators described here supply the accepted names, and their order is that of the names
// in the error message.
BOOST_DESCRIBE_ENUM(VtKind, Open, Closed)

struct VtRecord {
    std::string a;
    VtInner inner;
    std::vector<VtInner> list;
    // May be left out of an object, but in the array form its place has to be filled, if only with
    // null.
    std::optional<VtKind> kind;
    // Takes whatever JSON it is given, which lets vt_nested put deep containers into it.
    std::optional<bj::value> any;
};
// Five members, hence the 5 in `expected struct VtRecord with 5 elements`. A member added here
// changes that text and the full-length arrays in the cases.
CORVO_JSON_RECORD(VtRecord, (), (a, inner, list, kind, any))

void corvo_validate_fields(const VtRecord& r, FieldErrors& errors) {
    // The checks add to `errors` and do not stop at the first one, so one message lists the
    // failing fields, a line for each, in the order of these calls.
    check_length_min(errors, "a", r.a, 1);
    // Paths are written out by hand, so a renamed member needs its path changed here too.
    check_length_min(errors, "inner.b", r.inner.b, 1);
    // The index counts from 0: for `[{"b":"z"},{"b":""}]` the second element fails as `list[1].b`.
    for (std::size_t i = 0; i < r.list.size(); ++i)
        check_length_min(errors, "list[" + std::to_string(i) + "].b", r.list[i].b, 1);
}

// Has the option below that refuses unknown keys, which VtRecord skips.
struct VtStrict {
    std::string x;
    std::string y;
};
// This order is also that of the names in the unknown-field message: `x` or `y`.
CORVO_JSON_RECORD(VtStrict, (), (x, y))
constexpr json::RecordOptions corvo_json_options(const VtStrict*) { return {.refuse_unknown = true}; }

// A run mode: JSON text gives its name only.
enum class VtMode { ask, run };
BOOST_DESCRIBE_ENUM(VtMode, ask, run)
constexpr json::EnumOptions corvo_json_enum_options(const VtMode*) { return {.name_only_from_text = true}; }

// Puts the name-only enumeration beside an ordinary one, so the tests can show the map form
// refused for `mode` and accepted for `kind` in JSON text.
struct VtModes {
    VtMode mode = VtMode::ask;
    std::optional<VtKind> kind;
};
CORVO_JSON_RECORD(VtModes, (), (mode, kind))

}  // namespace vt

namespace {

// Begins the message when the data could not be decoded into the record.
const std::string invalid = "Validate data failed, invalid json: ";
// Begins the message of the field rules, which need a decoded record and so run only after
// decoding has succeeded.
const std::string rules = "Validating data failed: ";

// Reduces a validation to one string: `passed`, or the error message. A JSON string is read as
// JSON text and other values are decoded as they are, so the caller picks the path by what it
// passes in.
template <class T>
std::string outcome(const bj::value& data) {
    auto r = validate_dto<T>(data);
    if (r) return "passed";
    // Checked here so that each failing case also verifies the code, which decoding failures and
    // rule failures share.
    EXPECT_EQ(r.error().code, 1010001);
    return r.error().message;
}

// Members without their braces, so cases can append more. The expected columns depend on its 35
// bytes: with both braces the object ends at column 37, and the extra `{}` of one case is reported
// at column 38.
const std::string vt_ok = R"("a":"x","inner":{"b":"y"},"list":[])";

// `levels` nested containers counting the record's own object.
std::string vt_nested(std::size_t levels) {
    // The loop starts at 1 because the object is the first level, so 127 levels take 126 brackets.
    // For 128 the brackets start at column 44, after the brace, the 35 bytes of vt_ok and the 7 of
    // `,"any":`. The 127th bracket then stands at column 170, the place the failure names.
    std::string open, close;
    for (std::size_t i = 1; i < levels; ++i) {
        open += "[";
        close += "]";
    }
    return "{" + vt_ok + R"(,"any":)" + open + close + "}";
}

// Text and value cases are mixed: a string is text to be parsed, while a braced object, an array
// or null is a value. Failures from values carry no place.
TEST(RequestValidation, TextAndValueFailures) {
    struct Case {
        bj::value data;
        // For text data the place at the end may be left out; a place that is given is compared
        // exactly.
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
        // Drops the place only when the rest of the message matches in full, and only for text. A
        // failure from a value that named a place would therefore still be reported as a mismatch.
        if (c.data.is_string() && got != c.want && got.starts_with(c.want + " at line 1 column ")) got = c.want;
        EXPECT_EQ(got, c.want) << json::to_text(c.data);
    }
}

// From text, each failure names where the reader stopped: past the failing value, key or record,
// at the opening bracket of a container of the wrong kind, at the first element too many (which the
// reader reports as trailing characters). Lines count from 1, columns are the bytes before the place.
TEST(RequestValidation, TextPlacesOfEachFailure) {
    // Columns can be counted in the short cases. In `{"a":"x","a":"z"}` the second key ends at
    // byte 12, the column of the duplicate. In `{"a":[1]` five bytes stand before the bracket, so
    // a list in place of a string is reported at column 5.
    struct Case {
        std::string text;
        std::string from_text;
        std::string from_value;  // the same failure from the parsed value (a JSON string is text again)
    } cases[] = {
        {"{\n  \"a\": \"x\",\n  \"inner\": {\"b\": \"y\"}\n}", "missing field `list` at line 4 column 1",
         "missing field `list`"},
        {"{\"a\":\"x\",\n\"inner\":{},\n\"list\":[]}", "missing field `b` at line 2 column 10", "missing field `b`"},
        {"{\"a\":\"x\",\n \"inner\":{\"b\":1}}", "invalid type: integer `1`, expected a string at line 2 column 15",
         "invalid type: integer `1`, expected a string"},
        {R"({"a":[1],"inner":{"b":"y"},"list":[]})", "invalid type: sequence, expected a string at line 1 column 5",
         "invalid type: sequence, expected a string"},
        {"{\"a\":\"x\",\"inner\":\n{\"b\":\"y\",\"n\":2147483648},\"list\":[]}",
         "invalid value: integer `2147483648`, expected i32 at line 2 column 23",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"a":"x","a":"z"})", "duplicate field `a` at line 1 column 12", ""},
        {R"("just")", "invalid type: string \"just\", expected struct VtRecord at line 1 column 6", ""},
        {"{" + vt_ok + R"(,"kind":"open"})", "unknown variant `open`, expected `Open` or `Closed` at line 1 column 50",
         "unknown variant `open`, expected `Open` or `Closed`"},
        {"{" + vt_ok + R"(,"kind":{"open":null}})",
         "unknown variant `open`, expected `Open` or `Closed` at line 1 column 51",
         "unknown variant `open`, expected `Open` or `Closed`"},
        {"{" + vt_ok + R"(,"kind":{"Open":1}})", "invalid type: integer `1`, expected unit at line 1 column 53",
         "invalid type: integer `1`, expected unit"},
        {"{" + vt_ok + R"(,"kind":{"Open":null,"Closed":null}})",
         "invalid value: map, expected map with a single key at line 1 column 56",
         "invalid value: map, expected map with a single key"},
        {R"(["x",["y",null],[]])", "invalid length 3, expected struct VtRecord with 5 elements at line 1 column 19",
         "invalid length 3, expected struct VtRecord with 5 elements"},
        {R"(["x",["y",null],[],null,null,1])", "trailing characters at line 1 column 30",
         "invalid length 6, expected fewer elements in array"},
        {"{\"a\":\"x\",\"inner\":[\"y\",null,\n  3],\"list\":[]}", "trailing characters at line 2 column 3",
         "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        // Wrapping the text in a value without parsing it keeps the text path; the second check
        // parses first and so takes the value path.
        EXPECT_EQ(outcome<vt::VtRecord>(bj::value(c.text)), invalid + c.from_text) << c.text;
        // Empty where the parsed value cannot fail in the same way. Boost.JSON keeps the last of
        // two equal keys, so the duplicate is gone after parsing, and a parsed JSON string would
        // be read as text once more.
        if (!c.from_value.empty()) {
            EXPECT_EQ(outcome<vt::VtRecord>(bj::parse(c.text)), invalid + c.from_value) << c.text;
        }
    }
}

// The option matters only for text: `{"run":null}` is refused there and accepted from a value. It
// also changes the text's wording, from "string or map" to "variant identifier". `kind` has no
// such option and takes the map form on both paths.
TEST(RequestValidation, ANameOnlyEnumerationRefusesTheMapFormFromText) {
    struct Case {
        std::string data;
        std::string from_text;   // "passed", or the message after the invalid-json prefix
        std::string from_value;
    } cases[] = {
        {R"({"mode":"run"})", "passed", "passed"},
        {R"({"mode":{"run":null}})", "invalid type: map, expected variant identifier at line 1 column 8", "passed"},
        {R"({"mode":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9",
         "invalid type: integer `1`, expected string or map"},
        {R"({"mode":"run","kind":{"Open":null}})", "passed", "passed"},
        {R"({"mode":"run","kind":7})", "invalid type: integer `7`, expected string or map at line 1 column 22",
         "invalid type: integer `7`, expected string or map"},
    };
    // Adds the common prefix to failures; `passed` stands for success and has none.
    auto shown = [](const std::string& message) { return message == "passed" ? message : invalid + message; };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome<vt::VtModes>(bj::value(c.data)), shown(c.from_text)) << c.data;
        EXPECT_EQ(outcome<vt::VtModes>(bj::parse(c.data)), shown(c.from_value)) << c.data;
    }
}

// The edit blocks of a fix request are pairs of two strings, read the same from text and value, bar
// the block with a third string, which text reports as trailing characters.
TEST(RequestValidation, EditBlocksArePairsOfTwoStrings) {
    // Puts the blocks into an otherwise complete request, so that a failure comes from them alone.
    // The part before the blocks is 71 bytes long, and the two columns expected below rest on
    // that.
    auto request = [](const std::string& blocks) {
        return R"({"user_message_id":"u","file_path":"f","code_before":"c","edit_blocks":)" + blocks +
               R"(,"edit_instruction":"i","custom_model":{"is_preset":false,"config_name":"c","use_remote_service":false}})";
    };
    // The second pair has an empty first string, which is accepted: no length rule applies to the
    // halves of a pair.
    auto ok = validate_dto<apply::FixSearchReplaceApiRequest>(bj::value(request(R"([["a","b"],["","c"]])")));
    ASSERT_TRUE(ok) << ok.error().message;
    // Has to hold before the second block is read by index.
    ASSERT_EQ(ok->edit_blocks.size(), 2u);
    EXPECT_EQ(ok->edit_blocks[1].old_str, "");
    EXPECT_EQ(ok->edit_blocks[1].new_str, "c");
    // Written back, the blocks are pairs again and not objects with member names.
    EXPECT_EQ(json::to_json_text(ok->edit_blocks), R"([["a","b"],["","c"]])");
    EXPECT_TRUE(validate_dto<apply::FixSearchReplaceApiRequest>(bj::value(request("[]"))));

    // The blocks begin at column 72. The third string of the second pair starts 20 bytes later, at
    // column 92, where the text reader finds one element too many. The value path knows the whole
    // length and names it, 3.
    const std::string three = request(R"([["a","b"],["a","b","c"]])");
    EXPECT_EQ(outcome<apply::FixSearchReplaceApiRequest>(bj::value(three)), invalid + "trailing characters at line 1 column 92");
    EXPECT_EQ(outcome<apply::FixSearchReplaceApiRequest>(bj::parse(three)),
              invalid + "invalid length 3, expected fewer elements in array");
    // The object names both halves of the pair correctly and is still refused, because only the
    // array form is read.
    const std::string object = request(R"([{"old_str":"a","new_str":"b"}])");
    EXPECT_EQ(outcome<apply::FixSearchReplaceApiRequest>(bj::parse(object)),
              invalid + "invalid type: map, expected a tuple of size 2");
    // Column 72 counts the bytes before the object: the 71 of the request's beginning and the
    // opening bracket of the list.
    EXPECT_EQ(outcome<apply::FixSearchReplaceApiRequest>(bj::value(object)),
              invalid + "invalid type: map, expected a tuple of size 2 at line 1 column 72");
}

TEST(RequestValidation, TextPathRepairsSurrogateEscapesOnly) {
    struct Case {
        // The number of backslashes decides. Two before `uD800` are an escaped backslash followed
        // by plain letters; three are an escaped backslash followed by a real escape, which is
        // then replaced.
        std::string escapes;  // the content of `a`, as JSON text
        // UTF-8 bytes. The literal is split before `A` because a hex escape in C++ takes in all
        // hex digits that follow, and `A` is one.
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
        // The escapes are passed on undecoded inside the text; parsing them here first would skip
        // the repair under test.
        auto r = validate_dto<vt::VtRecord>(bj::value(R"({"a":")" + c.escapes + R"(","inner":{"b":"y"},"list":[]})"));
        ASSERT_TRUE(r) << c.escapes << ": " << r.error().message;
        EXPECT_EQ(r->a, c.decoded) << c.escapes;
    }
    // Malformed escapes pass through to the parser; outside strings nothing is repaired; a JSON value
    // is decoded as it is.
    for (const char* bad : {R"({"a":"\uD80G"})", R"({"a":"\uD8"})", R"({"a":1} \uD800)"})
        EXPECT_TRUE(outcome<vt::VtRecord>(bj::value(bad)).starts_with(invalid)) << bad;
    // U+FFFD that is already in a value is an ordinary character and has to come back unchanged.
    auto value = validate_dto<vt::VtRecord>(bj::value{{"a", "\xEF\xBF\xBD"}, {"inner", {{"b", "y"}}}, {"list", bj::array{}}});
    ASSERT_TRUE(value);
    EXPECT_EQ(value->a, "\xEF\xBF\xBD");
}

// Known keys are listed in the order of the record and matched by exact case, from text and from
// values alike.
TEST(RequestValidation, RecordRefusingUnknownKeysListsItsKeys) {
    // Column 12 is the end of the key `z`, so the failure comes before its value and the later `y`
    // are read.
    EXPECT_EQ(outcome<vt::VtStrict>(bj::value(R"({"x":"1","z":2,"y":"2"})")),
              invalid + "unknown field `z`, expected `x` or `y` at line 1 column 12");
    // Both known keys are present, so `X` alone causes the failure.
    EXPECT_EQ(outcome<vt::VtStrict>(bj::object{{"x", "1"}, {"y", "2"}, {"X", 0}}),
              invalid + "unknown field `X`, expected `x` or `y`");
    EXPECT_EQ(outcome<vt::VtStrict>(bj::object{{"x", "1"}, {"y", "2"}}), "passed");
}


// ---- the chat's arguments ----

const std::string chat_required =
    R"("session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat")";

// `more` is empty or starts with a comma, since it follows the last required member directly.
std::string chat_with(const std::string& more) { return "{" + chat_required + more + "}"; }

// The same data as JSON text and as a JSON value give the same outcome, bar the place in the text.
std::string chat_outcome(const std::string& text) {
    std::string from_text = outcome<chat::ChatArgs>(bj::value(text));
    std::string from_value = outcome<chat::ChatArgs>(bj::parse(text));
    // Looks for the last occurrence, because a message can quote input that contains the same
    // words.
    const auto at = from_text.rfind(" at line ");
    // Without a place, as for `passed` and for rule failures, the whole strings are compared.
    EXPECT_EQ(at == std::string::npos ? from_text : from_text.substr(0, at), from_value) << text;
    // Returns the message of the value path, which is why the expected texts in the chat cases
    // carry no place.
    return from_value;
}

// One line of a rule failure. Several failing fields share a single prefix, and their lines are
// joined with a newline.
std::string empty_rule(const std::string& field) {
    return field + R"(: Validation error: length [{"min": Number(1), "value": String("")}])";
}

// Runs each case on both paths. The numeric cases sit at the limits: scene_location takes 255 and
// refuses 256, and context_window_size refuses 2147483648, one above the 32-bit maximum. For the
// optional fields tried here an explicit null passes like an absent one.
TEST(RequestValidation, ChatArgs) {
    // `unit_test_functions` is one record, so `[]` is read as that record with 0 of its 8 members.
    // In `[{"text":"fn"}]` the object is taken for the first member, the range, which explains the
    // complaint about `start`.
    struct Case {
        std::string data;
        std::string want;
    } cases[] = {
        {chat_with(""), "passed"},
        {chat_with(R"(,"message_id":null,"active_text_editor":null,"unit_test_functions":null)"), "passed"},
        {R"({"session_id":"","message_id":"","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})",
         rules + empty_rule("session_id") + "\n" + empty_rule("message_id")},
        // The three fields that once had defaults are required.
        {R"({"session_id":"s","message_content":[],"workspace_folders":[],"agent_type":"chat"})",
         invalid + "missing field `scene_location`"},
        {R"({"session_id":"s","message_content":[],"scene_location":0,"agent_type":"chat"})",
         invalid + "missing field `workspace_folders`"},
        {R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[]})",
         invalid + "missing field `agent_type`"},
        {R"({"session_id":"s","message_content":[],"scene_location":255,"workspace_folders":[],"agent_type":"chat"})", "passed"},
        {R"({"session_id":"s","message_content":[],"scene_location":256,"workspace_folders":[],"agent_type":"chat"})",
         invalid + "invalid value: integer `256`, expected u8"},
        {R"({"session_id":"s","message_content":"hi","scene_location":0,"workspace_folders":[],"agent_type":"chat"})",
         invalid + R"(invalid type: string "hi", expected a sequence)"},
        {chat_with(R"(,"context_window_size":2147483648)"), invalid + "invalid value: integer `2147483648`, expected i32"},
        // One function, not a list: an array is the array form of the one record.
        {chat_with(R"(,"unit_test_functions":{"range":{"start":{"line":0,"character":0},"end":{"line":1,"character":0},"is_empty":false,"is_single_line":false},"text":"fn","identifier":"f","node_type":"function","start_index":0,"end_index":3})"),
         "passed"},
        {chat_with(R"(,"unit_test_functions":[])"), invalid + "invalid length 0, expected struct IFunctionsRange with 8 elements"},
        {chat_with(R"(,"unit_test_functions":[{"text":"fn"}])"), invalid + "missing field `start`"},
        {chat_with(R"(,"ask_question_config":{"feature_available":true})"), invalid + "missing field `ide_enable`"},
        {chat_with(R"(,"code_language_environment":{})"), "passed"},
        {chat_with(R"(,"code_language_environment":{"python":{"env_name":"v"}})"), invalid + "missing field `env_path`"},
        {chat_with(R"(,"future_field":{"x":[1]})"), "passed"},
        {"[" + std::string(R"("s",null,[])") + "]", invalid + "invalid length 3, expected struct ChatArgs with 31 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_outcome(c.data), c.want) << c.data;

    // An unknown agent type lists the 31 names.
    const std::string unknown = chat_outcome(
        R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"x"})");
    // Compares the start of the list only; the count below covers its length.
    EXPECT_TRUE(unknown.starts_with(invalid + "unknown variant `x`, expected one of `custom`, `builder`, ")) << unknown;
    // Two backticks enclose each name, so the unknown `x` and the 31 known names give 64.
    EXPECT_EQ(std::count(unknown.begin(), unknown.end(), '`'), 2 * (1 + 31)) << unknown;

    // 127 levels of nesting, the arguments' object the first, pass; 128 do not.
    for (std::size_t levels : {127u, 128u}) {
        std::string open = R"({"future":)", close = "}";  // the mention context is the second level
        // Starts at 3 because the arguments' object and the mention context are the first two
        // levels: 127 levels take 125 brackets and 128 take 126.
        for (std::size_t i = 3; i <= levels; ++i) {
            open += "[";
            close = "]" + close;
        }
        const std::string text = chat_with(R"(,"mention_context":)" + open + "null" + close);
        // Takes the text path alone. chat_outcome would also call bj::parse, which with its
        // default options stops at 32 levels.
        const std::string got = outcome<chat::ChatArgs>(bj::value(text));
        // The failing column is left open here; the vt_nested case above checks one exactly.
        if (levels == 127) EXPECT_EQ(got, "passed");
        else EXPECT_TRUE(got.starts_with(invalid + "recursion limit exceeded at line 1 column ")) << got;
    }
}

// The editor's document needs its content under `text`. The form with `content` is refused here,
// although the workspace context in the next test takes it.
TEST(RequestValidation, ActiveEditorIsADocumentFromCommand) {
    const std::string position = R"({"line":0,"character":0})";
    const std::string range = R"({"start":)" + position + R"(,"end":)" + position + R"(,"is_empty":true,"is_single_line":true})";
    const std::string selection = R"({"start":)" + position + R"(,"end":)" + position + R"(,"active":)" + position +
                                  R"(,"anchor":)" + position + R"(,"is_empty":true,"text":"","is_single_line":true})";
    // Builds a complete editor in which the document, the indent and the presence of
    // expanded_range can be varied one at a time, so each failing case has a single cause.
    auto editor = [&](const std::string& document, const std::string& indent, bool with_expanded) {
        return R"(,"active_text_editor":{"document":)" + document + R"(,"file_indent_info":)" + indent +
               R"(,"language":{"language_id":"cpp"},"whole_range":)" + range + R"(,"selection":)" + selection +
               R"(,"visible_ranges":[],)" + (with_expanded ? R"("expanded_range":)" + range + "," : "") +
               R"("file_name":"a.cpp","is_empty_line":false})";
    };
    const std::string text_document =
        R"({"uri":"file:///a.cpp","language_id":"cpp","text":"int x;","version":1,"scheme":"file","is_dirty":false})";
    // The same data as the document above, but with the text under `content`.
    const std::string vs_document =
        R"({"uri":"file:///a.cpp","language_id":"cpp","version":1,"content":"int x;","is_dirty":false,"scheme":"file"})";
    const std::string indent = R"({"insert_spaces":true,"tab_size":4})";
    // The tab size is an unsigned 32-bit integer: 4294967296 is one above the maximum, and 2.0 is
    // refused although its value is whole. In the last case the array form hands the 1 to the
    // document, and decoding ends there.
    struct Case {
        std::string more;
        std::string want;
    } cases[] = {
        {editor(text_document, indent, true), "passed"},
        {editor(vs_document, indent, true), invalid + "missing field `text`"},
        {editor(text_document, indent, false), invalid + "missing field `expanded_range`"},
        {editor(text_document, R"({"insert_spaces":true,"tab_size":4294967296})", true),
         invalid + "invalid value: integer `4294967296`, expected u32"},
        {editor(text_document, R"({"insert_spaces":true,"tab_size":2.0})", true),
         invalid + "invalid type: floating point `2.0`, expected u32"},
        {editor(text_document, "[true]", true), invalid + "invalid length 1, expected struct FileIdentInfo with 2 elements"},
        {R"(,"active_text_editor":[1,2,3,4,5,6,7,8,9])", invalid + "invalid type: integer `1`, expected struct TextDocument"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_outcome(chat_with(c.more)), c.want) << c.more;

    // Decodes the accepted editor once more, because chat_outcome returns only a string and the
    // values are of interest here.
    auto args = validate_dto<chat::ChatArgs>(bj::parse(chat_with(editor(text_document, indent, true))));
    ASSERT_TRUE(args) << args.error().message;
    // The editor is optional, so its presence has to be established before it is read.
    ASSERT_TRUE(args->active_text_editor);
    EXPECT_EQ(args->active_text_editor->document.text, "int x;");
    EXPECT_EQ(args->active_text_editor->file_indent_info.tab_size, 4u);
    // The text above does not give a function_range, and the editor passed without it, so it stays
    // unset.
    EXPECT_FALSE(args->active_text_editor->function_range);
}

// Decodes directly and not through validate_dto, so the messages lack the invalid-json prefix. The
// function range may be absent or null, whereas the file name is required.
TEST(RequestValidation, WorkspaceContextRecords) {
    auto decode = [](const std::string& text) {
        auto r = json::from_text<context::WorkspaceContext>(text);
        return r ? std::string("passed") : r.error().message;
    };
    const std::string position = R"({"line":0,"character":0})";
    const std::string range = R"({"start":)" + position + R"(,"end":)" + position + R"(,"is_empty":true,"is_single_line":true})";
    const std::string selection = R"({"start":)" + position + R"(,"end":)" + position + R"(,"active":)" + position +
                                  R"(,"anchor":)" + position + R"(,"is_empty":true,"text":"","is_single_line":true})";
    // `document_tail` lands after expanded_range, inside the outer `document` object, and has to
    // start with a comma.
    auto workspace = [&](const std::string& document_tail) {
        return R"({"platform":"linux","env":"prod","document":{"document":{"uri":"u","language_id":"cpp","version":1,"content":"","is_dirty":false,"scheme":"file"},"file_indent_info":{"insert_spaces":false,"tab_size":8},"language":{"language_id":"cpp"},"whole_range":)" +
               range + R"(,"selection":)" + selection + R"(,"visible_ranges":[],"expanded_range":)" + range +
               document_tail + R"(},"workspace_folder":"/w","workspace_folders":["/w"]})";
    };
    EXPECT_EQ(decode(workspace(R"(,"file_name":"a","is_empty_line":true)")), "passed");
    EXPECT_EQ(decode(workspace(R"(,"function_range":null,"file_name":"a","is_empty_line":true)")), "passed");
    // The record is read from text, so the message goes on with a place; comparing the start
    // leaves that open.
    EXPECT_TRUE(decode(workspace(R"(,"is_empty_line":true)")).starts_with("missing field `file_name`"));
    // The text begins with `{"platform":"linux","env":`, which is 26 characters, so offset 26 and
    // length 6 cover `"prod"` with its quotes. The 5 then stands where a string is expected. A
    // change to that beginning of the text moves the offset.
    EXPECT_TRUE(decode(workspace(R"(,"file_name":"a","is_empty_line":true)").replace(26, 6, "5")).starts_with(
        "invalid type: integer `5`, expected a string"));
}

// ---- the model requests ----

template <class T>
std::string model_outcome(const std::string& text) {
    // Parses first, so the model cases run on the value path and their messages name no place.
    return outcome<T>(bj::parse(text));
}

// In these failures the offending value appears as `***`, while its kind, the expected type and
// the allowed names stay readable. Empty strings pass for the key, the provider and the model
// name. The array form needs its full length: four values are refused for a record of eight, and
// the same count of values followed by four nulls passes.
TEST(RequestValidation, ModelRequests) {
    using adapter::ModelAddRequest;
    using adapter::ModelConnectRequest;
    using adapter::ModelUpdateRequest;
    // Holds the outcome and not the input, because the cases use three request types and each one
    // needs its own call.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {model_outcome<ModelAddRequest>(R"({"ak":"","provider":"","model_name":"","is_custom":false})"), "passed"},
        {model_outcome<ModelAddRequest>(R"({"ak":"","provider":"","model_name":""})"), invalid + "missing field `is_custom`"},
        {model_outcome<ModelAddRequest>(R"({"ak":"","provider":"","model_name":"","is_custom":"true"})"),
         invalid + R"(invalid type: string "***", expected a boolean)"},
        {model_outcome<ModelAddRequest>(R"({"ak":"","provider":"","model_name":"","is_custom":true,"auth_type":-1})"),
         invalid + "invalid value: integer `***`, expected u64"},
        {model_outcome<ModelAddRequest>(R"(["a","p","m",true])"),
         invalid + "invalid length 4, expected struct ModelAddRequest with 8 elements"},
        {model_outcome<ModelAddRequest>(R"(["a","p","m",true,null,null,null,null])"), "passed"},
        {model_outcome<ModelConnectRequest>(R"({"model_name":"m","provider":"p","ak":"k"})"),
         invalid + "missing field `use_remote_service`"},
        {model_outcome<ModelConnectRequest>(R"({"use_remote_service":false,"model_name":"m","provider":"p","ak":"k","messages":[{"role":"user"}]})"),
         invalid + "missing field `content`"},
        {model_outcome<ModelConnectRequest>(R"([true,"m","p"])"),
         invalid + "invalid length 3, expected struct ModelConnectRequest with 10 elements"},
        {model_outcome<ModelUpdateRequest>(R"({"action":"Update","id":1})"),
         invalid + "unknown variant `***`, expected `update` or `delete`"},
        {model_outcome<ModelUpdateRequest>(R"({"action":{"delete":null},"id":1})"), "passed"},
        {model_outcome<ModelUpdateRequest>(R"({"action":"update"})"), invalid + "missing field `id`"},
        {model_outcome<ModelUpdateRequest>(R"(["update"])"),
         invalid + "invalid length 1, expected struct ModelUpdateRequest with 10 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// An id is a JSON integer or a string parsed as a signed 64-bit number, with an optional sign but
// no spaces or decimals. The message tells which form failed: the string "9223372036854775808" is
// too large, while the same number without quotes fits neither form and gets the untagged enum
// message.
TEST(RequestValidation, ModelIdIsAStringOrAnInteger) {
    struct Case {
        // A piece of JSON pasted into the request, so an id given as a string brings its own
        // quotes.
        const char* id;
        std::string want;  // the id, or the failure
    } cases[] = {
        {R"("42")", "42"},
        {R"("+42")", "42"},
        {"42", "42"},
        {R"("-7")", "-7"},
        {"-7", "-7"},
        {R"("-9223372036854775808")", "-9223372036854775808"},
        {R"("")", "cannot parse integer from empty string"},
        {R"(" 42")", "invalid digit found in string"},
        {R"("4.2")", "invalid digit found in string"},
        {R"("+")", "invalid digit found in string"},
        {R"("9223372036854775808")", "number too large to fit in target type"},
        {R"("-9223372036854775809")", "number too small to fit in target type"},
        {"42.0", "data did not match any variant of untagged enum StringOrInt"},
        {"9223372036854775808", "data did not match any variant of untagged enum StringOrInt"},
        {"true", "data did not match any variant of untagged enum StringOrInt"},
        {"null", "data did not match any variant of untagged enum StringOrInt"},
    };
    for (const auto& c : cases) {
        auto r = validate_dto<adapter::ModelUpdateRequest>(bj::parse(std::string(R"({"action":"delete","id":)") + c.id + "}"));
        // Both arguments choose by the same result: a success compares the id as decimal text, a
        // failure compares the prefixed message. A case that passes when it should fail compares
        // its number with the failure text, and so does not slip through.
        EXPECT_EQ(r ? std::to_string(r->id.value) : r.error().message, r ? c.want : invalid + c.want) << c.id;
    }
    // Written back, the id is a number, the action falls back to `update`, and unset members are
    // written as null instead of being left out.
    adapter::ModelUpdateRequest update;
    update.id = 7;
    EXPECT_EQ(json::to_json_text(update),
              R"({"action":"update","id":7,"ak":null,"provider":null,"model_name":null,"status":null,"auth_type":null,)"
              R"("region":null,"sk":null,"base_url":null})");
}

// A credential given in another member's place never shows in the error text.
TEST(RequestValidation, CredentialsOutOfPlaceAreMasked) {
    const std::string key = "sk-live-0123456789";
    // The array form assigns by position, so a left-out or shifted member puts a credential where
    // something else belongs. In the second entry it stands fourth, where ModelAddRequest expects
    // the boolean is_custom. The last entry is a bare string in place of the whole record.
    const std::string errors[] = {
        outcome<adapter::ModelAddRequest>(bj::parse(R"(["openai","gpt","SECRET",null,null,null,null,null])")),
        outcome<adapter::ModelAddRequest>(bj::value(R"(["openai","gpt","m","SECRET",null,null,null,null])")),
        outcome<adapter::ModelConnectRequest>(bj::parse(R"(["SECRET","m","p","k",null,null,null,null,null,null])")),
        outcome<adapter::ModelUpdateRequest>(bj::parse(R"(["SECRET",1,null,null,null,null,null,null,null,null])")),
        outcome<adapter::ModelUpdateRequest>(bj::parse(R"(["update",1,null,null,null,"SECRET",null,null,null,null])")),
        outcome<chat::ChatArgs>(bj::parse(chat_with(R"(,"custom_model":["p",false,"c",1,"m",null,null,null,"SECRET"])"))),
        outcome<adapter::ModelAddRequest>(bj::value(R"("SECRET")")),
    };
    for (std::string e : errors) {
        // Each request has to fail, since one that passed would have no message to search and
        // would prove nothing.
        EXPECT_TRUE(e.starts_with(invalid)) << e;
        EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
    }
}

// ---- the "agent" service's requests ----

TEST(RequestValidation, AgentRequests) {
    // The required members of a create request without braces, so cases can append more after a
    // comma.
    const std::string create = R"("name":"n","prompt":"p","built_in_tool_list":[],"mcp_list":[],"can_be_sub_agent":false)";
    // Returns a parsed value, so these failures name no place. The one case below that passes
    // text, `true`, does name one: column 4, the end of the word.
    auto with = [&](const std::string& more) { return bj::parse("{" + create + more + "}"); };
    // The shortest description that is accepted; `ten.substr(1)` has nine characters and is
    // refused.
    const std::string ten = "abcdefghij";
    // Agent types and tool names are checked while decoding, so a wrong one gives the invalid-json
    // prefix and lists the allowed names. The relation type is checked by a field rule after
    // decoding, so `move` and `Add` give the rule prefix and quote the value.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {outcome<agent::CreateOrUpdateAgentReq>(with("")), "passed"},
        {outcome<agent::CreateOrUpdateAgentReq>(bj::parse(R"({"name":"n","prompt":"p","built_in_tool_list":[],"mcp_list":[]})")),
         invalid + "missing field `can_be_sub_agent`"},
        {outcome<agent::CreateOrUpdateAgentReq>(with(R"(,"description":null,"extra":{"x":1})")), "passed"},
        {outcome<agent::CreateOrUpdateAgentReq>(with(R"(,"type":"Custom")")),
         invalid + "unknown variant `Custom`, expected one of `custom`, `builder`, `builder_with_mcp`, `chat`, "
                   "`inline_chat`, `reader`, `ui_builder`, `ui_builder_requirement`, `ui_builder_project_preparation`, "
                   "`ui_builder_coding`, `ui_builder_dev`, `vond_coder`, `search`, `builder_v3`, `builder_with_mcp_v3`, "
                   "`chat_v3`, `custom_v3`, `vond_builder`, `vond_builder_search`, `vond_builder_document`, "
                   "`vond_builder_project_preparation`, `vond_builder_dev`, `vond_builder_web_development`, "
                   "`refactor_scoper`, `refactor_finder`, `refactor_planner`, `refactor_incrementer`, `code_reviewer`, "
                   "`dsl_agent`, `code_review_summary`, `revavedu_update`"},
        {outcome<agent::CreateOrUpdateAgentReq>(bj::parse(R"({"name":"n","prompt":"p","built_in_tool_list":[{"value":"webSearch"}],"mcp_list":[],"can_be_sub_agent":false})")),
         invalid + "unknown variant `webSearch`, expected one of `readonly`, `edit`, `file_system`, `terminal`, "
                   "`preview`, `system`, `web_search`, `browser_use`, `un_grouped`"},
        {outcome<agent::CreateOrUpdateAgentReq>(bj::parse(R"({"name":"n","prompt":"p","built_in_tool_list":[[]],"mcp_list":[],"can_be_sub_agent":false})")),
         invalid + "invalid length 0, expected struct BuiltInToolItem with 1 element"},
        {outcome<agent::CreateOrUpdateAgentReq>(bj::parse(R"({"name":"n","prompt":"p","built_in_tool_list":[],"mcp_list":[{"name":"m","type_":"Greylist"}],"can_be_sub_agent":false})")),
         invalid + "unknown variant `Greylist`, expected `Whitelist` or `Blacklist`"},
        {outcome<agent::CreateOrUpdateAgentReq>(with(R"(,"enterprise_install":{"enterprise_agent_id":"a"})")),
         invalid + "missing field `enterprise_user_id`"},
        {outcome<agent::CreateOrUpdateAgentReq>(with(R"(,"enterprise_install":{"enterprise_user_id":"u","enterprise_version":2147483648})")),
         invalid + "invalid value: integer `2147483648`, expected i32"},
        {outcome<agent::CreateOrUpdateAgentReq>(bj::parse(R"(["n","p"])")),
         invalid + "invalid length 2, expected struct CreateOrUpdateAgentReq with 13 elements"},
        {outcome<agent::DeleteAgentReq>(bj::array{}), invalid + "invalid length 0, expected struct DeleteAgentReq with 1 element"},
        {outcome<agent::GetAgentListReq>(bj::object{}), "passed"},
        {outcome<agent::GetAgentListReq>(bj::parse(R"({"page":-1})")), invalid + "invalid value: integer `-1`, expected u64"},
        {outcome<agent::GetAgentListReq>(bj::parse(R"({"page":1.0})")), invalid + "invalid type: floating point `1.0`, expected u64"},
        {outcome<agent::EnterprisePublishReq>(bj::parse(R"({"name":"n","prompt":"p","sub_agent":["u","d"]})")), "passed"},
        {outcome<agent::EnterprisePublishReq>(bj::parse(R"({"name":"n","prompt":"p","sub_agent":[{"unique_name":"u"}]})")),
         invalid + "invalid type: map, expected a string"},
        {outcome<agent::EnterprisePublishReq>(bj::parse(R"({"name":"n","prompt":"p","sub_agent":{"unique_name":"u"}})")),
         invalid + "missing field `description`"},
        {outcome<agent::RemoveMcpServerReq>(bj::value("true")), invalid + "invalid type: boolean `true`, expected struct RemoveMcpServerReq at line 1 column 4"},
        {outcome<agent::UpdateMcpAgentRelationsReq>(bj::parse(R"(["m",[]])")),
         invalid + "invalid length 2, expected struct UpdateMcpAgentRelationsReq with 3 elements"},
        {outcome<agent::UpdateAgentMcpServersReq>(bj::parse(R"({"agent_id":"a"})")), invalid + "missing field `mcp_servers`"},
        {outcome<agent::TeamAgentListReq>(bj::parse(R"({"page_size":2147483648})")),
         invalid + "invalid value: integer `2147483648`, expected i32"},
        {outcome<agent::TeamAgentDetailsReq>(bj::parse("5")), invalid + "invalid type: integer `5`, expected struct TeamAgentDetailsReq"},
        // The two field rules.
        {outcome<agent::UpdateSubAgentRelationReq>(bj::parse(R"({"type":"add","parent_agent_id":"p","agent_id":"a"})")), "passed"},
        {outcome<agent::UpdateSubAgentRelationReq>(bj::parse(R"({"type":"remove","parent_agent_id":"p","agent_id":"a"})")), "passed"},
        {outcome<agent::UpdateSubAgentRelationReq>(bj::parse(R"({"type":"move","parent_agent_id":"p","agent_id":"a"})")),
         rules + R"(r#type: Validation error: invalid_relation_type [{"value": String("move")}])"},
        {outcome<agent::UpdateSubAgentRelationReq>(bj::parse(R"({"type":"Add","parent_agent_id":"p","agent_id":"a"})")),
         rules + R"(r#type: Validation error: invalid_relation_type [{"value": String("Add")}])"},
        {outcome<agent::CreateOrPolishAgentViaLLMRequest>(bj::object{{"user_input_description", ten.substr(1)}, {"can_be_sub_agent", false}}),
         rules + "user_input_description: user_input_description cannot in [10, 100000]"},
        {outcome<agent::CreateOrPolishAgentViaLLMRequest>(bj::object{{"user_input_description", ten}, {"can_be_sub_agent", false}}), "passed"},
        {outcome<agent::CreateOrPolishAgentViaLLMRequest>(bj::object{{"user_input_description", std::string(10000, 'x')}, {"can_be_sub_agent", true}}), "passed"},
        {outcome<agent::CreateOrPolishAgentViaLLMRequest>(bj::object{{"user_input_description", std::string(10001, 'x')}, {"can_be_sub_agent", true}}),
         rules + "user_input_description: user_input_description cannot in [10, 100000]"},
        {outcome<agent::CreateOrPolishAgentViaLLMRequest>(bj::object{{"user_input_description", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"}, {"can_be_sub_agent", false}}), "passed"},
    };
    // Only the two strings are at hand here, so a failure is traced by its expected text.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // One request with the less usual forms together: a tool as an object and as a one-element
    // array, a repeated member, and an enterprise section that gives only the user id.
    auto members = validate_dto<agent::CreateOrUpdateAgentReq>(bj::parse(
        R"({"name":"n","prompt":"p","built_in_tool_list":[{"value":"web_search"},["edit"]],"mcp_list":[],)"
        R"("can_be_sub_agent":false,"members":["a","b","a"],"type":"vond_coder","enterprise_install":{"enterprise_user_id":"u"}})"));
    ASSERT_TRUE(members) << members.error().message;
    ASSERT_TRUE(members->members);
    // The repeated `a` is dropped, and the first occurrences keep their order.
    EXPECT_EQ(members->members->ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(members->type, agent_v3::AgentType::vond_coder);
    // Has to hold before the two tools are read by index.
    ASSERT_EQ(members->built_in_tool_list.items.size(), 2u);
    EXPECT_EQ(members->built_in_tool_list.items[0].value, "web_search");
    // Comes from `["edit"]`, the array form of a record with one member, and ends up like the
    // object form before it.
    EXPECT_EQ(members->built_in_tool_list.items[1].value, "edit");
    ASSERT_TRUE(members->enterprise_install);
    // The enterprise section needs only its user id; the agent id and the version stay unset.
    EXPECT_FALSE(members->enterprise_install->enterprise_agent_id);
    EXPECT_FALSE(members->enterprise_install->enterprise_version);
}

// ---- saved agent context ----

TEST(RequestValidation, AgentContextDefaultsItsCallerAndRequiresItsStore) {
    // Decodes directly, so the messages have no validation prefix.
    auto decode = [](const char* text) {
        auto r = json::from_text<chat::AgentContext>(text);
        return r ? std::string("passed") : r.error().message;
    };
    // Three members are enough to read a context; the two lines below take away one of the
    // required ones each.
    EXPECT_EQ(decode(R"({"connect_session_id":"c","kv_store":{},"request_client_type":"ide"})"), "passed");
    EXPECT_EQ(decode(R"({"connect_session_id":"c","request_client_type":"ide"})"), "missing field `kv_store`");
    EXPECT_EQ(decode(R"({"connect_session_id":"c","kv_store":{}})"), "missing field `request_client_type`");
    // Names are matched by exact case. Only the start is compared, because a failure from text
    // goes on with its place.
    EXPECT_TRUE(decode(R"({"connect_session_id":"c","kv_store":{},"request_client_type":"IDE"})").starts_with(
        "unknown variant `IDE`, expected one of `ide`, `lite`, `web`"));

    auto context = json::from_text<chat::AgentContext>(R"({"connect_session_id":"c","kv_store":{"k":"v"},"request_client_type":"web"})");
    ASSERT_TRUE(context) << context.error().message;
    // The text gives no user info, which leaves the user id empty instead of failing the read.
    EXPECT_EQ(context->user_info.user_id, "");
    const bj::value written = json::encode(*context);
    // Unset members are written as null, so the full number of members shows even for a small
    // context. With 28 nulls among 32, four members hold a value. A member added to the context
    // changes these counts.
    EXPECT_EQ(written.as_object().size(), 32u);
    std::size_t nulls = 0;
    for (const auto& kv : written.as_object()) nulls += kv.value().is_null() ? 1 : 0;
    EXPECT_EQ(nulls, 28u);
    // What was written reads back to the same text.
    auto again = json::from_value<chat::AgentContext>(written);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(json::to_text(json::encode(*again)), json::to_text(written));
}

}  // namespace
}  // namespace corvo::handler
