/*
 * Checks how records, enumerations and free-form JSON are read from text or from a parsed value,
 * written back, and reported on when reading fails. The types in codec_test set their options
 * through overloads chosen by pointer type, and the tests push small texts through reading and
 * writing to see each option at work. The layers underneath are tested directly as well: the
 * strict parser with its lists of repeated keys and wide integers, the compact writer, the length
 * count, the writer in pieces and the UTF-8 check. Error messages are compared word for word, so
 * rewording one breaks tests here.
 */
#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"
#include "corvo/base/json_text_pieces.hpp"
#include "corvo/base/json_text_size.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

namespace cj = corvo::json;
namespace bj = boost::json;

namespace codec_test {

enum class Kind { request, response };
BOOST_DESCRIBE_ENUM(Kind, request, response)

struct Inner {
    std::int32_t max_count = 0;
    std::string shell_type;
    std::optional<std::string> cwd;
};
CORVO_JSON_RECORD(Inner, (), (max_count, shell_type, cwd))
constexpr cj::RecordOptions corvo_json_options(const Inner*) { return {.naming = cj::Naming::camel_case}; }

// When the key is missing, tags keeps its initializer, {"default"}. The default covers a missing
// key only: "tags":null is still an error.
inline constexpr std::string_view outer_defaulted[] = {"tags"};
inline constexpr cj::Rename outer_renames[] = {{"login", "loginScope"}};

// The array form holds these eight members in this order, so adding or moving one changes the
// lengths and positions the error tests expect. An optional may be missing as a key, but in an
// array its place has to be filled, with null when there is no value.
struct Outer {
    Kind kind = Kind::request;
    std::string name;
    std::optional<bool> flag;
    std::uint64_t version = 0;
    std::vector<std::string> tags{"default"};
    std::optional<Inner> inner;
    std::optional<std::string> login;
    bj::value data;
};
CORVO_JSON_RECORD(Outer, (), (kind, name, flag, version, tags, inner, login, data))
constexpr cj::RecordOptions corvo_json_options(const Outer*) {
    return {.renames = outer_renames, .defaulted = outer_defaulted};
}

struct Single {
    std::string id;
};
CORVO_JSON_RECORD(Single, (), (id))

// Outer's members, but a short array names the first member it lacks that has no default.
struct AtField : Outer {};
CORVO_JSON_RECORD(AtField, (Outer), ())
constexpr cj::RecordOptions corvo_json_options(const AtField*) {
    // This option changes only the number in the error for a short array; the renames and defaults
    // have to stay the same as Outer's for the two to be comparable.
    return {.renames = outer_renames, .defaulted = outer_defaulted, .short_array_at_field = true};
}

// Facts shared by two holders, written flat in each.
struct Facts {
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> list;
};
CORVO_JSON_RECORD(Facts, (), (mode, list))

inline constexpr std::string_view facts_flattened[] = {"facts"};

struct NullHolder {
    std::string id;
    Facts facts;
    std::optional<std::string> token;
};
CORVO_JSON_RECORD(NullHolder, (), (id, facts, token))
constexpr cj::RecordOptions corvo_json_options(const NullHolder*) {
    // The holder's null_for_absent reaches into the flattened record: an absent mode is written as
    // "mode":null here, although Facts sets no such option. In SparseHolder, which does not set
    // it, the same absent member is left out.
    return {.null_for_absent = true, .flattened = facts_flattened};
}

struct SparseHolder {
    bool on = false;
    Facts facts;
};
CORVO_JSON_RECORD(SparseHolder, (), (on, facts))
constexpr cj::RecordOptions corvo_json_options(const SparseHolder*) { return {.flattened = facts_flattened}; }

// An enumeration that JSON text holds as its name only.
enum class Mode { ask, run };
BOOST_DESCRIBE_ENUM(Mode, ask, run)
constexpr cj::EnumOptions corvo_json_enum_options(const Mode*) { return {.name_only_from_text = true}; }

// One enumeration with the name-only option stands beside one without it, so a single text shows
// both behaviours.
struct ModeHolder {
    Mode mode = Mode::ask;
    Kind kind = Kind::request;
};
CORVO_JSON_RECORD(ModeHolder, (), (mode, kind))

inline constexpr std::string_view mode_flattened[] = {"modes"};
struct FlatModeHolder {
    std::string id;
    ModeHolder modes;
};
CORVO_JSON_RECORD(FlatModeHolder, (), (id, modes))
constexpr cj::RecordOptions corvo_json_options(const FlatModeHolder*) { return {.flattened = mode_flattened}; }

// Keys in PascalCase, one renamed beside them.
inline constexpr cj::Rename pascal_renames[] = {{"ide_name", "IDEName"}};
// The naming rule turns is_l4_repo_restricted into IsL4RepoRestricted. It would also give ide_name
// only one leading capital, so that key needs the rename, which wins over the rule.
struct PascalKeys {
    std::string config_name;
    std::optional<bool> is_l4_repo_restricted;
    std::optional<std::string> ide_name;
};
CORVO_JSON_RECORD(PascalKeys, (), (config_name, is_l4_repo_restricted, ide_name))
constexpr cj::RecordOptions corvo_json_options(const PascalKeys*) {
    return {.naming = cj::Naming::pascal_case, .renames = pascal_renames};
}

}  // namespace codec_test

using codec_test::Outer;

TEST(JsonCodec, PascalCaseNamingWritesAndReadsEachMemberUnderItsPascalKey) {
    using codec_test::PascalKeys;
    // The last key is the C++ name of the first member. It counts as an unknown key and is
    // ignored, so config_name stays "c" and does not become "no", nor is it a repeated field.
    auto r = cj::from_text<PascalKeys>(R"({"ConfigName":"c","IsL4RepoRestricted":true,"IDEName":"x","config_name":"no"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->config_name, "c");
    EXPECT_EQ(r->is_l4_repo_restricted, true);
    EXPECT_EQ(r->ide_name, "x");
    EXPECT_EQ(cj::to_json_text(*r), R"({"ConfigName":"c","IsL4RepoRestricted":true,"IDEName":"x"})");
    // Absent optionals are left out, but an empty text is still written, so a default record gives
    // one key and not an empty object.
    EXPECT_EQ(cj::to_json_text(PascalKeys{}), R"({"ConfigName":""})");
    // The error names the key as JSON spells it, not the C++ member.
    auto missing = cj::from_text<PascalKeys>(R"({"config_name":"c"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `ConfigName`");
}

TEST(JsonCodec, AnEnumerationReadsItsNameOrASingleKeyMapAsEachRoadAllows) {
    using codec_test::ModeHolder;
    struct Case {
        const char* data;
        const char* from_text;   // the outcome of the text, "ok" when it reads
        const char* from_value;  // the outcome of the same data parsed first
    };
    // The columns differ only where mode is given as something other than a text. Mode takes just
    // a name from text, so {"run":null} fails there with "invalid type: map", while the parsed
    // value accepts it. Kind has no such option and gives the same outcome on both roads. In the
    // map form the single key is the name and its value must be null, hence "expected unit" for
    // {"run":1}.
    const Case cases[] = {
        {R"({"mode":"run","kind":"response"})", "ok", "ok"},
        {R"({"mode":"run","kind":{"response":null}})", "ok", "ok"},
        {R"({"mode":{"run":null},"kind":"response"})", "invalid type: map, expected variant identifier", "ok"},
        {R"({"mode":1,"kind":"response"})", "invalid type: integer `1`, expected variant identifier",
         "invalid type: integer `1`, expected string or map"},
        {R"({"mode":"run","kind":1})", "invalid type: integer `1`, expected string or map",
         "invalid type: integer `1`, expected string or map"},
        {R"({"mode":"run","kind":null})", "invalid type: null, expected string or map",
         "invalid type: null, expected string or map"},
        {R"({"mode":"run","kind":{"response":null,"request":null}})",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {R"({"mode":{"walk":null},"kind":"response"})", "invalid type: map, expected variant identifier",
         "unknown variant `walk`, expected `ask` or `run`"},
        {R"({"mode":{"run":1},"kind":"response"})", "invalid type: map, expected variant identifier",
         "invalid type: integer `1`, expected unit"},
    };
    auto outcome = [](const cj::Result<ModeHolder>& r) {
        return r ? std::string("ok") : r.error().message;
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(cj::from_text<ModeHolder>(c.data)), c.from_text) << c.data;
        // The same text is parsed by Boost first, so from_value starts from a finished value and
        // the text reader has no part in the outcome.
        EXPECT_EQ(outcome(cj::from_value<ModeHolder>(bj::parse(c.data))), c.from_value) << c.data;
    }
    // A flattened member is read from its holder's object as a value, whatever the holder came from.
    auto flat = cj::from_text<codec_test::FlatModeHolder>(R"({"id":"a","mode":{"run":null},"kind":"response"})");
    ASSERT_TRUE(flat) << flat.error().message;
    EXPECT_EQ(flat->modes.mode, codec_test::Mode::run);
}

TEST(JsonCodec, AFlattenedRecordIsWrittenAndReadInItsHoldersObject) {
    using codec_test::NullHolder;
    using codec_test::SparseHolder;
    struct Case {
        std::string text;      // as written
        std::string readable;  // another form that reads back to the same value
    };
    NullHolder full{"a", {"m", std::vector<std::string>{"x"}}, "t"};
    NullHolder bare{"b", {}, std::nullopt};
    // An absent optional and a present but empty list must stay distinct: here mode disappears
    // from the text while list is written as [].
    SparseHolder sparse{true, {std::nullopt, std::vector<std::string>{}}};
    const std::vector<std::pair<std::string, std::string>> expected = {
        {cj::to_json_text(full), R"({"id":"a","mode":"m","list":["x"],"token":"t"})"},
        {cj::to_json_text(bare), R"({"id":"b","mode":null,"list":null,"token":null})"},
        {cj::to_json_text(sparse), R"({"on":true,"list":[]})"},
        {cj::encoded_text(full), R"({"id":"a","mode":"m","list":["x"],"token":"t"})"},
        {cj::encoded_text(bare), R"({"id":"b","mode":null,"list":null,"token":null})"},
        {cj::encoded_text(sparse), R"({"on":true,"list":[]})"},
        {std::to_string(cj::encoded_size(bare)), std::to_string(cj::to_json_text(bare).size())},
        {cj::debug_form(full), R"(NullHolder { id: "a", mode: Some("m"), list: Some(["x"]), token: *** })"},
    };
    for (const auto& [got, want] : expected) EXPECT_EQ(got, want);

    // Key order does not matter in the object form. In the array form the flattened members take
    // places of their own, so the record has four elements, id, mode, list and token, and no
    // nested array for facts.
    for (const std::string text : {R"({"token":"t","list":["x"],"id":"a","mode":"m"})", R"(["a","m",["x"],"t"])"}) {
        auto read = cj::from_text<NullHolder>(text);
        ASSERT_TRUE(read) << text << ": " << read.error().message;
        EXPECT_EQ(cj::to_json_text(*read), cj::to_json_text(full)) << text;
    }
    // The name of the flattened member is not a key. The "facts" object is ignored as unknown, so
    // mode is "m" from the outer object and not "z".
    auto partial = cj::from_text<SparseHolder>(R"({"on":false,"mode":"m","facts":{"mode":"z"}})");
    ASSERT_TRUE(partial) << partial.error().message;
    EXPECT_EQ(partial->facts.mode, "m");
    EXPECT_FALSE(partial->facts.list);

    auto wrong = cj::from_text<NullHolder>(R"({"id":"a","list":"x"})");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, R"(invalid type: string "x", expected a sequence)");
    // The path follows the JSON and not the C++ nesting, so it is /list without a step for facts.
    EXPECT_EQ(wrong.error().path, "/list");
    // Keys of the flattened record take part in the holder's check for repeated fields, though
    // they belong to another type.
    auto repeated = cj::from_text<NullHolder>(R"({"id":"a","mode":"m","mode":"n"})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `mode`");
}

TEST(JsonCodec, DecodesAndEncodesInDeclarationOrder) {
    // The keys come in another order than the members, and "extra" is unknown. Writing follows the
    // declaration, so kind comes first and data last, while the object inside data keeps its own
    // order, b before a. The version is the largest unsigned 64-bit number, which would lose
    // digits if it ever passed through a double.
    auto r = cj::from_text<Outer>(
        R"({"data":{"b":1,"a":2},"extra":[1,2],"name":"n","version":18446744073709551615,"kind":"response",)"
        R"("inner":{"maxCount":3,"shellType":"zsh"},"loginScope":"x"})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kind, codec_test::Kind::response);
    EXPECT_EQ(r->version, 18446744073709551615ull);
    EXPECT_EQ(r->tags, std::vector<std::string>{"default"});
    ASSERT_TRUE(r->inner);
    EXPECT_EQ(r->inner->max_count, 3);
    EXPECT_EQ(r->login, "x");
    EXPECT_EQ(cj::to_json_text(*r),
              R"({"kind":"response","name":"n","version":18446744073709551615,"tags":["default"],)"
              R"("inner":{"maxCount":3,"shellType":"zsh"},"loginScope":"x","data":{"b":1,"a":2}})");
}

TEST(JsonCodec, ErrorTexts) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Each text breaks one rule. A number of the right kind but out of range is an "invalid value"
    // (-1 for u64, or 2147483648, one above the largest i32), while a number of the wrong kind,
    // such as 1.5, is an "invalid type". Enumeration names are matched with their case. The array
    // of four fails although tags has a default, because the places after it are missing too; the
    // array of nine has one element more than the record has members.
    const Case cases[] = {
        {R"({"kind":"request","version":1,"data":null})", "missing field `name`"},
        {R"({"kind":"Request","name":"n","version":1,"data":null})",
         "unknown variant `Request`, expected `request` or `response`"},
        {R"({"kind":"request","name":5,"version":1,"data":null})", "invalid type: integer `5`, expected a string"},
        {R"({"kind":"request","name":"n","flag":"true","version":1,"data":null})",
         "invalid type: string \"true\", expected a boolean"},
        {R"({"kind":"request","name":"n","version":-1,"data":null})", "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"request","name":"n","version":1.5,"data":null})",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"kind":"request","name":"n","version":1,"tags":null,"data":null})",
         "invalid type: null, expected a sequence"},
        {R"({"kind":"request","name":"n","name":"m","version":1,"data":null})", "duplicate field `name`"},
        {R"({"kind":"request","name":"n","version":1,"data":null,"inner":{"maxCount":2147483648,"shellType":"a"}})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"kind":"request","name":"n","version":1,"data":null,"inner":5})",
         "invalid type: integer `5`, expected struct Inner"},
        {R"(["request","n",null,1])", "invalid length 4, expected struct Outer with 8 elements"},
        {R"(["request","n",null,1,[],null,null,null,9])", "invalid length 9, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto r = cj::from_text<Outer>(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
    }
}

TEST(JsonCodec, ShortArrayOfAOneMemberRecordNamesOneElement) {
    // A record with one member is the case where the message must say "element" and not
    // "elements".
    auto r = cj::from_text<codec_test::Single>("[]");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid length 0, expected struct Single with 1 element");
    auto ok = cj::from_text<codec_test::Single>(R"(["a"])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->id, "a");
}

// Members are counted from 0, so the two numbers agree whenever the first missing member has no
// default. With three elements that is version at place 3, and with seven it is data at place 7.
// They part only when the array stops just before a member that has a default.
TEST(JsonCodec, AShortArrayNamesTheCountFoundOrTheFirstMemberWithoutADefault) {
    struct Case {
        const char* text;
        const char* count_found;
        const char* at_field;
    } cases[] = {
        {"[]", "invalid length 0", "invalid length 0"},
        {R"(["request","n",null])", "invalid length 3", "invalid length 3"},
        // tags (4) takes its default; inner (5) is the first member without one.
        {R"(["request","n",null,1])", "invalid length 4", "invalid length 5"},
        {R"(["request","n",null,1,[],null,null])", "invalid length 7", "invalid length 7"},
    };
    for (const auto& c : cases) {
        auto plain = cj::from_text<Outer>(c.text);
        auto at = cj::from_text<codec_test::AtField>(c.text);
        ASSERT_FALSE(plain) << c.text;
        ASSERT_FALSE(at) << c.text;
        EXPECT_EQ(plain.error().message, std::string(c.count_found) + ", expected struct Outer with 8 elements");
        EXPECT_EQ(at.error().message, std::string(c.at_field) + ", expected struct AtField with 8 elements");
    }
    // With all eight places filled the option plays no part, and the array reads normally.
    auto whole = cj::from_text<codec_test::AtField>(R"(["request","n",null,1,[],null,null,{}])");
    ASSERT_TRUE(whole) << whole.error().message;
}

TEST(JsonCodec, RepeatedKeysOnlyMatterForRecordMembersOnTheTextPath) {
    // a repeated unknown key and a repeated key inside free-form data are fine
    auto r = cj::from_text<Outer>(R"({"kind":"request","name":"n","version":1,"x":1,"x":2,"data":{"k":1,"k":2}})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(cj::to_text(r->data), R"({"k":2})");
    // the value path never sees repeated keys: the later one counts
    auto v = cj::parse_first_value(R"({"kind":"request","name":"a","name":"b","version":1,"data":null})");
    ASSERT_TRUE(v);
    auto rv = cj::from_value<Outer>(*v);
    ASSERT_TRUE(rv);
    EXPECT_EQ(rv->name, "b");
    // a repeated member in a nested record is found at its own place
    auto nested = cj::from_text<Outer>(
        R"({"kind":"request","name":"n","version":1,"data":null,"inner":{"shellType":"a","shellType":"b","maxCount":1}})");
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().message, "duplicate field `shellType`");
}

TEST(JsonCodec, ArrayFormAndAbsentOptionals) {
    // The nulls at places 2, 5 and 6 stand for flag, inner and login. They become absent
    // optionals, and as Outer does not ask for nulls they vanish from the written object.
    auto r = cj::from_text<Outer>(R"(["response","n",null,7,["t"],null,null,{"z":1}])");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(r->flag);
    EXPECT_EQ(r->tags, std::vector<std::string>{"t"});
    EXPECT_EQ(cj::to_json_text(*r), R"({"kind":"response","name":"n","version":7,"tags":["t"],"data":{"z":1}})");
}

TEST(JsonCodec, StrictTextParse) {
    // The object alone would read well; the stray x after it is what makes the read fail.
    EXPECT_FALSE(cj::from_text<Outer>(R"({"kind":"request","name":"n","version":1,"data":null} x)"));
    // The 200 brackets are balanced, so the text is well-formed and only its depth can be refused.
    // The test looks for the words "recursion limit" and not the whole message.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = cj::from_text<Outer>(deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("recursion limit"), std::string::npos);
}

TEST(JsonText, CompactWriterKeepsOrderAndWritesPlainNumbers) {
    // This parser stops after the first value, so the word after the object does no harm, unlike
    // in from_text. 1500.0 keeps its ".0" so that it still reads back as a floating number, the
    // escaped é comes out as raw UTF-8, and the line break stays an escape.
    auto v = cj::parse_first_value(R"({ "b" : [1.5, 1500.0, 3, -2, 1e300, 1e-7, "\u00e9\n"], "a": {} } trailing)");
    ASSERT_TRUE(v);
    EXPECT_EQ(cj::to_text(*v), R"({"b":[1.5,1500.0,3,-2,1e300,1e-7,"é\n"],"a":{}})");
}

// The counted length is the written text's, whatever the value holds: escapes of every width,
// numbers in both forms, keys, nesting and empty containers.
TEST(JsonText, TextSizeIsTheLengthOfTheWrittenText) {
    for (const char* text : {R"(null)", R"(true)", R"(-12)", R"(18446744073709551615)", R"(1500.0)", R"(1e-7)",
                             R"(1e300)", R"("")", R"("a\"b\\c\n\r\t\b\f\u0001\u001f\u007f é")",
                             R"({"k\n":[1,{"":[]},"x"],"e":{}})", R"([[],[[]],{"a":null}])"}) {
        auto v = cj::parse_first_value(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(cj::text_size(*v), cj::to_text(*v).size()) << text;
    }
    // JSON has no form for NaN; the count of 4 is the length of the word null.
    EXPECT_EQ(cj::text_size(bj::value(std::nan(""))), 4u);
    // Each line break takes two bytes as an escape, so 100000 of them and the two quotes make
    // 200002.
    EXPECT_EQ(cj::text_size(bj::value(std::string(100000, '\n'))), 200002u);
}

// Handed on in pieces, the text is the written text's bytes in order, no piece longer than the
// piece size, whatever the piece size against the value's runs and escapes.
TEST(JsonText, TextInPiecesIsTheWrittenTextPieceByPiece) {
    std::string long_run(70000, 'a');
    // The step of 997 is odd, so i is even and odd in turn: a line break at 0, a quote at 997, a
    // line break at 1994. Each one grows to two bytes when written, which shifts where the later
    // pieces are cut.
    for (std::size_t i = 0; i < long_run.size(); i += 997) long_run[i] = i % 2 ? '"' : '\n';
    const bj::value long_value = bj::array{bj::value(long_run), bj::value(1.5), bj::object{{"k", long_run}}};
    for (const char* text : {R"(null)", R"(1e300)", R"("a\"b\\c\n\u0001 é")", R"({"k\n":[1,{"":[]},"x"],"e":{}})"}) {
        auto v = cj::parse_first_value(text);
        ASSERT_TRUE(v) << text;
        // A piece of one byte forces cuts inside escapes and inside the bytes of é, so a receiver
        // may not take a piece for valid UTF-8 by itself. Even 4096 is far shorter than the run of
        // 70000 characters.
        for (std::size_t piece : {1u, 2u, 7u, 4096u}) {
            std::string joined;
            std::size_t longest = 0;
            cj::TextPieces pieces(piece, [&](std::string_view p) {
                joined += p;
                longest = std::max(longest, p.size());
                EXPECT_FALSE(p.empty());
            });
            pieces.append("[");
            pieces.append_quoted("key\t");
            pieces.append_value(*v);
            pieces.append_value(long_value);
            // The last piece may be shorter than the piece size and still be held back, so the
            // joined text is compared only after finish.
            pieces.finish();
            EXPECT_EQ(joined, "[\"key\\t\"" + cj::to_text(*v) + cj::to_text(long_value)) << text << " " << piece;
            EXPECT_LE(longest, piece) << text;
        }
    }
}

TEST(JsonText, Utf8Lossy) {
    // One bad byte becomes one replacement character, EF BF BD. The two bytes of a sequence that
    // is cut short become a single one together, not one each.
    EXPECT_EQ(cj::utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(cj::utf8_lossy("\xe2\x82"), "\xEF\xBF\xBD");
    EXPECT_TRUE(cj::is_valid_utf8("h\xC3\xA9"));
    EXPECT_FALSE(cj::is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
}

// Long texts are looked through sixteen and eight bytes at a time: each character is written as
// it is alone, wherever it stands, and the text reads back the same.
TEST(JsonText, QuotingALongTextWritesEachCharacterAsAlone) {
    // Quotes the characters by themselves and takes off the two outer quotes, which leaves only
    // the escape to compare with.
    const auto alone = [](std::string_view c) {
        std::string q;
        cj::append_quoted(q, c);
        return q.substr(1, q.size() - 2);
    };
    // The filler is 40 plain characters, enough for sixteen-byte and eight-byte steps with a
    // remainder, and contains none of the special characters.
    const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    for (std::string_view special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", " ", "/", "\xC3\xA9", "\xE2\x80\xA8",
                                     "\"\\\t"}) {
        // The end is included, so the special text stands before, between and after the filler
        // characters, 41 places in all.
        for (std::size_t at = 0; at <= filler.size(); ++at) {
            std::string text = filler;
            text.insert(at, special);
            std::string expected = "\"";
            for (std::size_t i = 0; i < text.size();) {
                // At the inserted text the step takes all its bytes at once, otherwise a single
                // byte. This keeps the two bytes of é together, and lets the quote, backslash and
                // tab in a row be tested as one group.
                const std::size_t n = text.compare(i, special.size(), special) == 0 ? special.size() : 1;
                expected += alone(std::string_view(text).substr(i, n));
                i += n;
            }
            expected += '"';
            std::string quoted;
            cj::append_quoted(quoted, text);
            ASSERT_EQ(quoted, expected) << at;
            EXPECT_EQ(boost::json::parse(quoted).as_string(), text) << at;
        }
    }
}

// Long ASCII runs are checked a word at a time: a fault or a sequence is found wherever it stands.
TEST(JsonText, Utf8CheckFindsSequencesAtEveryOffsetOfALongText) {
    const std::string ascii(40, 'a');
    // The bound leaves room for the longest sequence used, four bytes, so at runs from 0 to 36.
    for (std::size_t at = 0; at + 4 <= ascii.size(); ++at) {
        // Replaces bytes and does not insert them, so the text stays 40 bytes long and only the
        // place of the sequence changes.
        const auto with = [&](std::string_view bytes) {
            std::string text = ascii;
            text.replace(at, bytes.size(), bytes);
            return text;
        };
        EXPECT_TRUE(cj::is_valid_utf8(with("\xE2\x82\xAC"))) << at;         // a whole sequence
        EXPECT_TRUE(cj::is_valid_utf8(with("\xF0\x9F\x98\x80"))) << at;
        EXPECT_FALSE(cj::is_valid_utf8(with("\xFF"))) << at;                 // never a UTF-8 byte
        // The literal is in two parts because a hex escape takes every hex digit that follows, and
        // the letter a is one. Written together it would be read as part of the escape.
        EXPECT_FALSE(cj::is_valid_utf8(with("\xE2\x82" "a"))) << at;            // cut short
        EXPECT_FALSE(cj::is_valid_utf8(with("\xC0\xAF"))) << at;             // overlong
        // Here the text ends right after the second byte, so the check must not read on for a
        // third.
        EXPECT_FALSE(cj::is_valid_utf8(ascii.substr(0, at) + "\xE2\x82")) << at;  // cut by the end
    }
}

TEST(JsonCodec, FloatsAreWrittenInTheirShortestForm) {
    // The float nearest 0.7 widened as it is would be written 0.699999988079071.
    EXPECT_EQ(corvo::json::to_text(corvo::json::encode(0.7f)), "0.7");
    for (float value : {0.1f, 0.25f, 3.14159f, 1e-8f, 123456.7f}) {
        auto written = corvo::json::to_text(corvo::json::encode(value));
        // Reading the text back has to give the very same float, so equality is exact. The length
        // bound below keeps out the long digits of a widened double.
        EXPECT_EQ(std::stof(written), value) << written;
        EXPECT_LE(written.size(), 12u) << written;
    }
    auto back = corvo::json::from_text<float>("0.25");
    ASSERT_TRUE(back);
    // 0.25 is exact in binary, so comparing with equality is sound.
    EXPECT_EQ(*back, 0.25f);
}

// Repeated keys are found per object at their own place, after nested objects and arrays close,
// and long or split keys are compared whole.
TEST(JsonCodec, StrictParseFindsRepeatedKeysAtTheirPlace) {
    const std::string long_key(40, 'q');
    auto parsed = cj::parse_strict(R"({"a":{"x":1,"y":{"z":1,"x":2}},"b":[{"k":1},{"k":1,"k\u0032":2,"k2":3}],")" + long_key +
                                   R"(":1,"c":{"a":1},")" + long_key + R"(":2,"a":3})",
                                   128);
    // The strict parser does not fail on repeated keys. It lists them beside the value in the
    // order found, and leaves it to the caller whether they matter.
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->duplicates.size(), 3u);
    EXPECT_EQ(parsed->duplicates[0].path, "/b/1");
    EXPECT_EQ(parsed->duplicates[0].key, "k2");
    EXPECT_EQ(parsed->duplicates[1].path, "");
    EXPECT_EQ(parsed->duplicates[1].key, long_key);
    EXPECT_EQ(parsed->duplicates[2].path, "");
    EXPECT_EQ(parsed->duplicates[2].key, "a");
    EXPECT_EQ(cj::to_text(parsed->value.at("b")), R"([{"k":1},{"k":1,"k2":3}])");
}

// Integers too wide for 64 bits keep their text beside the double the value holds, by pointer;
// a wide integer value is written as its digits by every writer.
TEST(JsonCodec, WideIntegersKeepTheirText) {
    auto parsed = cj::parse_strict(
        R"({"a":18446744073709551615,"b":[1,18446744073709551616,2.5,1e30],"c":{"d":-9223372036854775809}})", 128);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // Of the numbers in the text only two are listed. 18446744073709551615 still fits an unsigned
    // 64-bit integer, 18446744073709551616 is one too many, and -9223372036854775809 is one below
    // the smallest signed one. 2.5 and 1e30 are not written as integers, so they are doubles
    // without a kept text.
    ASSERT_EQ(parsed->wide_integers.size(), 2u);
    EXPECT_EQ(parsed->wide_integers[0].path, "/b/1");
    EXPECT_EQ(parsed->wide_integers[0].text, "18446744073709551616");
    EXPECT_EQ(parsed->wide_integers[1].path, "/c/d");
    EXPECT_EQ(parsed->wide_integers[1].text, "-9223372036854775809");
    EXPECT_TRUE(parsed->value.at("b").at(1).is_double());
    auto top = cj::parse_strict("340282366920938463463374607431768211455", 128);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->wide_integers.size(), 1u);
    // The path of the whole document is the empty text, as in a JSON pointer.
    EXPECT_EQ(top->wide_integers[0].path, "");

    const std::string digits = "340282366920938463463374607431768211455";
    // A short number such as -12 may be held this way too and is written bare. Under the key token
    // the masked text hides it like any other secret, as the quoted "***", while n keeps its
    // digits.
    bj::value holder = bj::object{{"n", cj::wide_integer_value(digits)}, {"token", cj::wide_integer_value("-12")}};
    EXPECT_EQ(cj::wide_integer_digits(holder.at("n")), digits);
    EXPECT_EQ(cj::to_text(holder), R"({"n":)" + digits + R"(,"token":-12})");
    EXPECT_EQ(cj::text_size(holder), cj::to_text(holder).size());
    EXPECT_EQ(cj::masked_text(holder), R"({"n":)" + digits + R"(,"token":"***"})");
    // Only digits are ever written bare: any other text is the object it is held in.
    for (const char* bad : {"", "-", "12a", "1.5", "\"x\""}) {
        bj::value odd = cj::wide_integer_value(bad);
        EXPECT_FALSE(cj::wide_integer_digits(odd)) << bad;
        EXPECT_TRUE(cj::to_text(odd).starts_with("{")) << bad;
    }
}

// Reading through a pool of its own gives what the plain read gives, error paths included, and the
// free JSON a record keeps lives in the default memory, not in the pool that is gone.
TEST(JsonCodec, PooledReadMatchesThePlainRead) {
    const char* texts[] = {
        R"({"data":{"b":[1,{"c":"x"}],"a":2},"name":"n","version":3,"kind":"response","inner":{"maxCount":3,"shellType":"zsh"}})",
        R"({"kind":"request","version":1,"data":null})",
        R"({"kind":"request","name":"n","name":"m","version":1,"data":null})",
        R"({"kind":"request","name":"n","version":1,"data":null,"inner":{"maxCount":"2","shellType":"a"}})",
        R"({"kind":"request","name":"n","version":1,"data":null,"inner":{"shellType":"a","shellType":"b","maxCount":1}})",
        R"(["request","n",null,1,["t"],null,null,{"z":[true,null]}])",
        R"({"kind":"request",)",
        R"({"kind":"request","name":"n","version":1,"data":null} x)",
    };
    for (const char* text : texts) {
        auto plain = cj::from_text<Outer>(text);
        auto pooled = cj::from_text_pooled<Outer>(text);
        // Both reads must succeed or fail together before anything else is compared, because the
        // lines below look at either the errors or the values of both.
        ASSERT_EQ(plain.has_value(), pooled.has_value()) << text;
        if (!plain) {
            EXPECT_EQ(pooled.error().message, plain.error().message) << text;
            EXPECT_EQ(pooled.error().path, plain.error().path) << text;
            continue;
        }
        EXPECT_EQ(cj::to_json_text(*pooled), cj::to_json_text(*plain)) << text;
        // A default-made storage_ptr stands for the default memory, so equal pointers show where
        // data really lives. Equal text alone would not.
        EXPECT_EQ(pooled->data.storage().get(), bj::storage_ptr().get()) << text;
    }
}

TEST(JsonText, StrictParseBuildsTheValueInTheGivenMemory) {
    auto pool = cj::text_pool(64);
    auto parsed = cj::parse_strict(R"({"a":[1,"two",{"b":null}],"c":"d"})", 128, pool);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->value.storage().get(), pool.get());
    // Nested values must take their memory from the same pool as the outer one, so the array
    // inside is checked as well.
    EXPECT_EQ(parsed->value.at("a").storage().get(), pool.get());
    EXPECT_EQ(cj::to_text(parsed->value), R"({"a":[1,"two",{"b":null}],"c":"d"})");
}

// The parses of a thread share their working buffers: one that failed deep inside objects with
// escaped keys leaves nothing behind for the next one.
TEST(JsonText, AStrictParseAfterAFailedOneStartsClean) {
    // The first text breaks off inside the second nested object, after the keys aA and cC were
    // read in escaped form. The second text uses the same keys plainly, so a key left over from
    // the failure would show up as a false repeat. Only cC, twice within x, is a true one.
    const std::string long_key(2000, 'k');
    ASSERT_FALSE(cj::parse_strict(R"({"a\u0041":{")" + long_key + R"(":{"c\u0043":1,"d":)", 128));
    auto parsed = cj::parse_strict(R"({"x":{"cC":1,"cC":2},"aA":1,"d":[{"d":1}]})", 128);
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->duplicates.size(), 1u);
    EXPECT_EQ(parsed->duplicates[0].path, "/x");
    EXPECT_EQ(parsed->duplicates[0].key, "cC");
    EXPECT_EQ(cj::to_text(parsed->value), R"({"x":{"cC":2},"aA":1,"d":[{"d":1}]})");
}

// More keys than key fingerprints, and keys alike in length and in their first and last eight
// bytes: only a key really repeated counts.
TEST(JsonText, StrictParseTellsLookAlikeKeysFromRepeatedOnes) {
    std::string text = "{";
    for (int i = 0; i < 600; ++i) text += "\"key-" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // These 26 keys are 17 bytes long and differ only in the ninth, so neither the length nor the
    // first and last eight bytes can tell them apart.
    for (char middle = 'a'; middle <= 'z'; ++middle)
        text += std::string("\"abcdefgh") + middle + "ijklmnop\":0,";
    text += R"("inner":{"abcdefghXijklmnop":1,"abcdefghYijklmnop":2}})";
    auto unique = cj::parse_strict(text, 128);
    ASSERT_TRUE(unique) << unique.error().message;
    EXPECT_TRUE(unique->duplicates.empty());
    // 600 numbered keys, 26 look-alike keys and "inner" make 627 members. A key wrongly taken for
    // a repeat would lower the count.
    EXPECT_EQ(unique->value.as_object().size(), 600u + 26u + 1u);

    // Overwrites the closing brace with a comma, which reopens the outer object so that two more
    // keys can follow.
    text.back() = ',';
    text += R"("key-599":1,"abcdefghqijklmnop":1})";
    auto repeated = cj::parse_strict(text, 128);
    ASSERT_TRUE(repeated) << repeated.error().message;
    ASSERT_EQ(repeated->duplicates.size(), 2u);
    // One repeat comes from the numbered keys and one from the look-alike keys, listed in the
    // order they stand in the text.
    EXPECT_EQ(repeated->duplicates[0].key, "key-599");
    EXPECT_EQ(repeated->duplicates[1].key, "abcdefghqijklmnop");
    EXPECT_EQ(repeated->duplicates[1].path, "");
}
