/*
 * Compares two ways of writing a record: straight to text, and by building a JSON value first and
 * writing that. The value path is the measure, so encoded_text must match to_json_text, and
 * serialized_text must match Boost's own serializer, byte for byte. Everything gathers many kinds
 * of member and most of the options in one record; filled gives it awkward values, and the tests
 * vary copies of it. Some results are also fixed as text, because two writers that are wrong in
 * the same way would still agree.
 */
#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_tagged.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <map>

namespace cj = corvo::json;
namespace bj = boost::json;

namespace record_text_test {

enum class Tone { calm, loud_voice };
BOOST_DESCRIBE_ENUM(Tone, calm, loud_voice)

struct Leaf {
    std::int32_t max_count = 0;
    std::optional<std::string> cwd;
};
CORVO_JSON_RECORD(Leaf, (), (max_count, cwd))
constexpr cj::RecordOptions corvo_json_options(const Leaf*) { return {.naming = cj::Naming::camel_case}; }

// A record with a wire form of its own: written as its codec writes it.
struct Own {
    std::string text;
};
CORVO_JSON_RECORD(Own, (), (text))

// An enumeration whose variants carry data: none, a payload, a record.
struct Dot {
    CORVO_TAG(Dot)
};
struct Label {
    std::string value;
    CORVO_TAG(Label)
};
struct Box {
    std::int32_t width = 0;
    std::optional<std::string> name;
    CORVO_TAG(Box)
};
CORVO_JSON_RECORD(Box, (), (width, name))
using ShapeVariant = std::variant<Dot, Label, Box>;
struct Shape : ShapeVariant {
    using variant_type = ShapeVariant;
    using variant_type::variant_type;
};

inline constexpr cj::Rename renames[] = {{"login", "loginScope"}};
inline constexpr std::string_view skipped[] = {"cache"};
inline constexpr std::string_view left_out[] = {"hint"};
// Both a list and a text are named here, since each has its own sense of empty.
inline constexpr std::string_view left_out_empty[] = {"tags", "note"};

struct Base {
    std::string base_id;
};
CORVO_JSON_RECORD(Base, (), (base_id))

struct Everything : Base {
    Tone tone = Tone::calm;
    std::string name;
    std::optional<bool> flag;
    bool on = false;
    std::int8_t tiny = 0;
    std::int64_t low = 0;
    std::uint64_t high = 0;
    double ratio = 0;
    float part = 0;
    std::vector<std::string> tags;
    std::string note;
    std::optional<Leaf> leaf;
    std::vector<Leaf> leaves;
    std::optional<std::vector<std::optional<std::int32_t>>> holes;
    std::map<std::string, std::int32_t> counts;
    std::optional<std::string> login;
    std::optional<std::string> hint;
    std::string cache;
    Own own;
    bj::value data;
    bj::object extra;
    std::optional<bj::value> maybe;
    std::vector<Shape> shapes;
};
CORVO_JSON_RECORD(Everything, (Base),
                  (tone, name, flag, on, tiny, low, high, ratio, part, tags, note, leaf, leaves, holes, counts, login,
                   hint, cache, own, data, extra, maybe, shapes))
constexpr cj::RecordOptions corvo_json_options(const Everything*) {
    return {.null_for_absent = true,
            .renames = renames,
            .skipped = skipped,
            .left_out_when_absent = left_out,
            .left_out_when_empty = left_out_empty};
}

struct Empty {};
CORVO_JSON_RECORD(Empty, (), ())

// Optionals left out when absent around one text: any of them may be the first member written.
struct Sparse {
    std::optional<std::string> a;
    std::optional<std::int32_t> b;
    std::string c;
    std::optional<bool> d;
};
CORVO_JSON_RECORD(Sparse, (), (a, b, c, d))

}  // namespace record_text_test

template <>
struct corvo::json::Codec<record_text_test::Own> {
    // Gives an array where the record would give an object: an Own holding "mine" becomes
    // ["own","mine"].
    static bj::value encode(const record_text_test::Own& v) { return bj::array{"own", v.text}; }
};

namespace {

using record_text_test::Everything;

Everything filled() {
    Everything e;
    e.base_id = "b";
    e.tone = record_text_test::Tone::loud_voice;
    // Mixes characters that need escapes, control bytes at both ends of their range, and
    // characters of two, three and four UTF-8 bytes.
    e.name = "quote \" back \\ nl \n ctl \x01 \x1f del \x7f \u00e9\u2028\U0001F600";
    e.flag = false;
    e.on = true;
    e.tiny = -128;
    e.low = std::numeric_limits<std::int64_t>::min();
    e.high = std::numeric_limits<std::uint64_t>::max();
    e.ratio = 0.1;
    e.part = 0.7f;
    e.tags = {"a", ""};
    e.note = "n";
    e.leaf = record_text_test::Leaf{3, "/tmp"};
    e.leaves = {{1, std::nullopt}, {-2, "x"}};
    e.holes = std::vector<std::optional<std::int32_t>>{1, std::nullopt, -3};
    // The map sorts its keys, so a is written before z whatever the order here.
    e.counts = {{"z", 1}, {"a", 2}};
    e.login = "scope";
    e.hint = "h";
    e.cache = "never written";
    e.own = {"mine"};
    // The doubles are edge cases of number writing: negative zero, a very large one and 5e-324,
    // the smallest above zero.
    e.data = bj::object{{"b", 1}, {"a", bj::array{1.5, -0.0, 1e300, 5e-324, nullptr, true}}, {"s", "\u00e9"}};
    e.extra = bj::object{{"k", "v"}};
    // A present value that is null, unlike the absent one in the cases that reset it. Both end up
    // as null in the text.
    e.maybe = bj::value(nullptr);
    e.shapes = {record_text_test::Dot{}, record_text_test::Label{"\"\u00e9\n"},
                record_text_test::Box{2, std::nullopt}, record_text_test::Box{-1, "n"}};
    return e;
}

TEST(JsonRecordText, WritesTheBytesOfTheValuePath) {
    // The first case stays as made, so all defaults and absent members are covered too.
    std::vector<Everything> cases(4);
    cases[1] = filled();
    cases[2] = filled();
    cases[2].ratio = -1e-7;
    cases[2].part = 3.0f;
    cases[2].leaf = record_text_test::Leaf{};
    cases[2].holes = std::vector<std::optional<std::int32_t>>{};
    cases[2].maybe.reset();
    cases[2].data = bj::array{};
    // The length is given because the text contains a zero byte; without it the string would end
    // after "nul".
    cases[3].name = std::string("nul\0inside", 10);
    cases[3].tiny = 127;
    cases[3].low = -1;
    for (const auto& c : cases) EXPECT_EQ(cj::encoded_text(c), cj::to_json_text(c)) << cj::to_json_text(c);
    EXPECT_EQ(cj::encoded_text(cases), cj::to_json_text(cases));
    EXPECT_EQ(cj::encoded_text(record_text_test::Empty{}), "{}");
    EXPECT_EQ(cj::encoded_text(std::optional<Everything>{}), "null");
    EXPECT_EQ(cj::encoded_text(std::vector<Everything>{}), "[]");
}

// The serializer's bytes, for bodies sent where they always were written by it: its own number
// form (1E-1, -0E0) and the escapes of every byte of a text.
TEST(JsonRecordText, SerializedTextIsTheSerializersBytes) {
    std::vector<Everything> cases(3);
    cases[1] = filled();
    std::string every_byte;
    // Bytes from 128 up do not form valid UTF-8 in this order, so this also checks that both
    // writers treat broken text alike.
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    cases[2] = filled();
    cases[2].name = every_byte;
    // In a raw literal the backslashes are real characters. They must be escaped again and not be
    // taken for ready-made escapes.
    cases[2].tags = {every_byte, R"(\u00e9 \ud83d)"};
    cases[2].data = bj::object{{every_byte, bj::array{0.0, -1e-7, 3.0, 1e21, 123456789.0, -2.5e-300}}};
    // 1 shifted by 63 is one above the largest signed 64-bit integer, so it has to be written as
    // unsigned.
    cases[2].extra = bj::object{{"n", std::numeric_limits<std::int64_t>::max()}, {"u", std::uint64_t(1) << 63}};
    for (const auto& c : cases) EXPECT_EQ(cj::serialized_text(c), bj::serialize(cj::encode(c))) << cj::to_json_text(c);
    EXPECT_EQ(cj::serialized_text(cases), bj::serialize(cj::encode(cases)));
    EXPECT_EQ(cj::serialized_text(record_text_test::Empty{}), "{}");
    EXPECT_EQ(cj::serialized_text(std::optional<Everything>{}), "null");
    EXPECT_NE(cj::serialized_text(cases[1]).find(R"("ratio":1E-1)"), std::string::npos);
}

TEST(JsonRecordText, TheFirstMemberWrittenHasNoCommaBeforeIt) {
    // Each bit of the mask switches one optional on: 1 for a, 2 for b, 4 for d. Mask 5, for
    // example, writes a, c and d, and the eight values cover all combinations.
    for (int mask = 0; mask < 8; ++mask) {
        record_text_test::Sparse v;
        if (mask & 1) v.a = "x";
        if (mask & 2) v.b = 2;
        if (mask & 4) v.d = true;
        EXPECT_EQ(cj::encoded_text(v), cj::to_json_text(v)) << mask;
    }
    EXPECT_EQ(cj::encoded_text(record_text_test::Sparse{}), R"({"c":""})");
}

TEST(JsonRecordText, KeepsTheOptionsOfTheRecord) {
    Everything e;
    const std::string text = cj::encoded_text(e);
    // absent optionals as null, but the one left out when absent; empty texts and lists left out
    // where the record says so; the skipped member never; renamed keys; base members first
    EXPECT_EQ(text.find(R"("hint")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("tags")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("note")"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("cache")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("loginScope":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("own":["own",""])"), std::string::npos) << text;
    // Searching backwards from position 0 can match only at the start, so this checks how the text
    // begins.
    EXPECT_EQ(text.rfind(R"({"base_id":"","tone":"calm","name":"","flag":null,)", 0), 0u) << text;
    // A nested record follows its own options: Leaf writes maxCount in camel case and leaves out
    // the absent cwd, although the record around it writes absent members as null.
    e.leaf = record_text_test::Leaf{7, std::nullopt};
    EXPECT_NE(cj::encoded_text(e).find(R"("leaf":{"maxCount":7})"), std::string::npos);
}

}  // namespace
