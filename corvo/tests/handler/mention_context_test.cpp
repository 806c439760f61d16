/*
 * Pins how a mention context and its element records are written to JSON and read back. Writing is
 * checked by comparing whole strings, so key names, key order and the choice between null and an
 * omitted key all matter. Reading is checked both from JSON text and from an already parsed value,
 * mostly through one helper that expects the same outcome from both. The last test joins the two
 * directions by filling a context, sending it through each road and comparing the records for
 * equality.
 */
#include "domain/records/chat/mention_context.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvo::chat {
namespace {

// Goes through the encoder and then the printer, so a comparison covers both the key layout of a
// record and the way its values are spelled.
std::string mention_text(const auto& v) { return json::to_text(json::encode(v)); }

// An unset member is written as null and keeps its position. A new, removed or moved member
// changes this string, so anything that stores or compares contexts as text is affected as well.
TEST(MentionContext, NothingSetWritesSixteenNulls) {
    EXPECT_EQ(mention_text(MentionContext{}),
              R"({"only_mention":null,"hash_workspace":null,"hash_folder":null,"hash_files":null,)"
              R"("hash_symbols":null,"hash_folders":null,"hash_docs":null,"hash_webs":null,"hash_web_elements":null,)"
              R"("hash_logs":null,"hash_figma":null,"hash_lint_error_flag":null,"hash_rule_files":null,)"
              R"("hash_problem_items":null,"hash_problem_files":null,"hash_slash_command":null})");
}

// Unset and empty are different states: the empty file list is written as [] and a flag set to
// false as false, while untouched members stay null. Setting a few members must not move the
// others.
TEST(MentionContext, EmptyListsStayArraysAndMembersKeepTheirPlace) {
    MentionContext m;
    m.only_mention = true;
    m.hash_files = std::vector<MentionHashFile>{};
    m.hash_lint_error_flag = false;
    m.hash_slash_command = std::vector<SlashCommandInfo>{{"review", SlashCommandType::builtin, std::nullopt}};
    EXPECT_EQ(mention_text(m),
              R"({"only_mention":true,"hash_workspace":null,"hash_folder":null,"hash_files":[],)"
              R"("hash_symbols":null,"hash_folders":null,"hash_docs":null,"hash_webs":null,"hash_web_elements":null,)"
              R"("hash_logs":null,"hash_figma":null,"hash_lint_error_flag":false,"hash_rule_files":null,)"
              R"("hash_problem_items":null,"hash_problem_files":null,)"
              R"("hash_slash_command":[{"name":"review","command_type":"builtin","full_content":null}]})");
}

TEST(MentionContext, ElementRecordsWriteTheirOwnKeys) {
    // This record leaves unset optionals out, unlike the records around it, which write null. The
    // first rule file therefore prints only type, name, filePath and hash_type, while the second
    // prints all seven keys, some in camelCase and some in snake_case.
    MentionHashRuleFile rule{"rule", "r1", "/w/.rules/a.md", std::nullopt, std::nullopt, std::nullopt, "file"};
    MentionHashRuleFile full_rule{"rule", "r2", "/w/b.md", "b.md", "project", "d", "folder"};
    MentionHashWebElement element{"div", "<div/>", {{"color", "red"}}, std::nullopt, std::nullopt, std::nullopt};
    MentionHashWebElement selected = element;
    // Set on a copy so that the original still shows a null selection. The optional range is
    // encoded directly below and prints as the bare range object, with no wrapper around it.
    selected.selection = EditorRange{1, 2, 3, 4};
    // Key spelling differs from record to record: log messages use logLevel, ranges use
    // startLineNumber, and problem items use start_line_number. The symbol kind is written as a
    // number, so Function gives 2, while the slash command type is written as a lower-case word.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {mention_text(MentionHashFile{"/a.cpp", std::nullopt}), R"({"file_path":"/a.cpp","scheme":null})"},
        {mention_text(MentionHashSymbol{"/a.cpp", "f", MentionSymbolKind::Function, 3, 9, "file"}),
         R"({"file_path":"/a.cpp","name":"f","symbol_kind":2,"start_line":3,"end_line":9,"scheme":"file"})"},
        {mention_text(MentionHashFolders{"/w/src", "src"}), R"({"folder_path":"/w/src","name":"src"})"},
        {mention_text(MentionHashDoc{std::nullopt, "https://d", "p", -5, "web", std::nullopt, std::nullopt}),
         R"({"tag":null,"entry_point":"https://d","prefix":"p","index_time":-5,"doc_type":"web","project_id":null,"relative_globs_to_load":null})"},
        {mention_text(MentionHashWeb{}), R"({"link":null,"key_word":null})"},
        {mention_text(element),
         R"({"tag_name":"div","outer_html":"<div/>","computed_style":{"color":"red"},"file_path":null,"relative_path":null,"selection":null})"},
        {mention_text(selected.selection),
         R"({"startLineNumber":1,"startColumn":2,"endLineNumber":3,"endColumn":4})"},
        {mention_text(MentionHashLog{"build", "terminal", {{"error", "boom"}}, std::nullopt}),
         R"({"title":"build","source":"terminal","messages":[{"logLevel":"error","message":"boom"}],"extra":null})"},
        {mention_text(MentionFigma{{{"/d.fig"}}}), R"({"file_list":[{"file_path":"/d.fig"}]})"},
        {mention_text(rule), R"({"type":"rule","name":"r1","filePath":"/w/.rules/a.md","hash_type":"file"})"},
        {mention_text(full_rule),
         R"({"type":"rule","name":"r2","filePath":"/w/b.md","relatePath":"b.md","scope":"project","description":"d","hash_type":"folder"})"},
        {mention_text(MentionHashProblemItem{"unused", 2, std::nullopt, "W1", "file:///a", std::nullopt, 1, 2, 3, 4}),
         R"({"message":"unused","severity":2,"source":null,"code":"W1","uri":"file:///a","relate_path":null,"start_line_number":1,"start_column":2,"end_line_number":3,"end_column":4})"},
        {mention_text(MentionHashProblemFile{"file:///a", "a", "a.cpp", 7}),
         R"({"uri":"file:///a","relate_path":"a","file_name":"a.cpp","problem_count":7})"},
        {mention_text(SlashCommandInfo{"s", SlashCommandType::skill, "body"}),
         R"({"name":"s","command_type":"skill","full_content":"body"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);

    // Fixes the order of the enumerators as well as their spelling: code 0 must print as "skill"
    // and code 3 as "action".
    const char* kinds[] = {"skill", "command", "builtin", "action"};
    for (int code = 0; code < 4; ++code)
        EXPECT_EQ(mention_text(static_cast<SlashCommandType>(code)), std::string("\"") + kinds[code] + "\"");
}

TEST(MentionContext, ReadsBackWhatItWrites) {
    // The keys are in the order the writer uses and unset members are spelled as it spells them,
    // so decoding and encoding must give back the identical string. The rule file has no
    // relatePath or description here, because writing them as null would break the match.
    const std::string written =
        R"({"only_mention":false,"hash_workspace":true,"hash_folder":null,"hash_files":[{"file_path":"/a","scheme":null}],)"
        R"("hash_symbols":null,"hash_folders":null,"hash_docs":null,"hash_webs":null,"hash_web_elements":null,)"
        R"("hash_logs":[{"title":"t","source":"s","messages":[{"logLevel":"warn","message":"m"}],"extra":{"k":"v"}}],)"
        R"("hash_figma":null,"hash_lint_error_flag":null,)"
        R"("hash_rule_files":[{"type":"rule","name":"n","filePath":"/f","scope":"user","hash_type":"file"}],)"
        R"("hash_problem_items":null,"hash_problem_files":null,)"
        R"("hash_slash_command":[{"name":"x","command_type":"action","full_content":null}]})";
    auto m = json::from_text<MentionContext>(written);
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(mention_text(*m), written);
    EXPECT_EQ((*m).hash_rule_files->at(0).scope, "user");
    // An absent key reads as an unset optional, not as an empty string.
    EXPECT_FALSE((*m).hash_rule_files->at(0).relate_path);

    // A key in the wrong spelling is not reported as such. It is ignored like any unknown key, and
    // the error then names the required key that was not found: file_path in a rule file leads to
    // a missing filePath.
    struct Bad {
        std::string input;
        std::string message;
    } bad[] = {
        {R"({"hash_slash_command":[{"name":"x","command_type":"macro"}]})",
         "unknown variant `macro`, expected one of `skill`, `command`, `builtin`, `action`"},
        {R"({"hash_rule_files":[{"type":"rule","name":"n","file_path":"/f","hash_type":"file"}]})",
         "missing field `filePath`"},
        {R"({"hash_logs":[{"title":"t","source":"s","messages":[{"level":"warn","message":"m"}]}]})",
         "missing field `logLevel`"},
    };
    for (const auto& b : bad) {
        auto r = json::from_text<MentionContext>(b.input);
        ASSERT_FALSE(r) << b.input;
        EXPECT_EQ(r.error().message, b.message);
    }
}

// Each case decodes from the JSON text and from its parsed value; `value_message` is the value
// road's text where it differs (a long array).
struct MentionDecodeCase {
    std::string input;
    std::string message;  // empty: accepted
    std::string value_message = {};
};

// Decodes one input twice, once straight from text and once from the parsed value, and expects
// both to be accepted or both to be refused. The input must be well-formed JSON even when a
// refusal is expected, since the parse is asserted first. An ASSERT failure leaves only this
// helper, so the caller's loop goes on to its next case.
template <class T>
void expect_decodes(const MentionDecodeCase& c) {
    auto from_text = json::from_text<T>(c.input);
    auto parsed = json::parse_strict(c.input, 128);
    ASSERT_TRUE(parsed) << c.input;
    auto from_value = json::from_value<T>(parsed->value);
    if (c.message.empty()) {
        // The streamed error() is evaluated only when the check fails, so it is not called on a
        // result that holds a value.
        EXPECT_TRUE(from_text) << c.input << ": " << from_text.error().message;
        EXPECT_TRUE(from_value) << c.input << ": " << from_value.error().message;
        return;
    }
    ASSERT_FALSE(from_text) << c.input;
    ASSERT_FALSE(from_value) << c.input;
    EXPECT_EQ(from_text.error().message, c.message) << c.input;
    // An empty value_message means that both roads must report the same text.
    EXPECT_EQ(from_value.error().message, c.value_message.empty() ? c.message : c.value_message) << c.input;
}

TEST(MentionContext, SymbolKindsFromAnyThirtyTwoBitIntegerAndLinesOfSixtyFourBits) {
    // Only 1 and 2 have a named kind here; 0 and the other listed integers become Unknown,
    // including both ends of the signed 32-bit range. The codes are strings so that they can be
    // pasted into the JSON below.
    struct Kind {
        const char* code;
        MentionSymbolKind kind;
    } kinds[] = {{"1", MentionSymbolKind::Class}, {"2", MentionSymbolKind::Function},
                 {"0", MentionSymbolKind::Unknown}, {"3", MentionSymbolKind::Unknown},
                 {"7", MentionSymbolKind::Unknown}, {"-5", MentionSymbolKind::Unknown},
                 {"2147483647", MentionSymbolKind::Unknown}, {"-2147483648", MentionSymbolKind::Unknown}};
    for (const auto& k : kinds) {
        // 5000000000 does not fit in 32 bits and 18446744073709551615 is the largest unsigned
        // 64-bit value, so a narrower line type or a detour through a double would change them.
        auto s = json::from_text<MentionHashSymbol>(std::string(R"({"file_path":"/a","name":"f","symbol_kind":)") +
                                                    k.code + R"(,"start_line":5000000000,"end_line":18446744073709551615})");
        ASSERT_TRUE(s) << k.code << ": " << s.error().message;
        EXPECT_EQ(s->symbol_kind, k.kind) << k.code;
        EXPECT_EQ(s->start_line, 5000000000u);
        EXPECT_EQ(s->end_line, 18446744073709551615u);
        // What is written reads back as itself: an unknown kind is written 0.
        auto again = json::from_value<MentionHashSymbol>(json::encode(*s));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *s);
    }
    // Debug text shows the kind by name, while the JSON form shows it as a number.
    EXPECT_EQ(json::debug_form(MentionHashSymbol{"/a", "f", MentionSymbolKind::Class, 1, 2, std::nullopt}),
              R"(MentionHashSymbol { file_path: "/a", name: "f", symbol_kind: Class, start_line: 1, end_line: 2, scheme: None })");

    // The prefix ends with a comma and leaves the object open, so each case supplies the remaining
    // keys and the closing brace.
    const std::string sym = R"({"file_path":"/a","name":"f",)";
    // An unknown kind is tolerated only if it is an integer within 32 bits: "1" and 1.0 have the
    // wrong type, and 2147483648 is one past the upper limit. When several keys are missing, the
    // first in field order is named, so an object with only start_line added reports symbol_kind
    // and not end_line.
    MentionDecodeCase cases[] = {
        {sym + R"("symbol_kind":"1","start_line":1,"end_line":2})", R"(invalid type: string "1", expected i32)"},
        {sym + R"("symbol_kind":1.0,"start_line":1,"end_line":2})", "invalid type: floating point `1.0`, expected i32"},
        {sym + R"("symbol_kind":2147483648,"start_line":1,"end_line":2})",
         "invalid value: integer `2147483648`, expected i32"},
        {sym + R"("symbol_kind":1,"start_line":-1,"end_line":2})", "invalid value: integer `-1`, expected u64"},
        {sym + R"("symbol_kind":1})", "missing field `start_line`"},
        {sym + R"("symbol_kind":1,"start_line":1})", "missing field `end_line`"},
        {sym + R"("start_line":1})", "missing field `symbol_kind`"},
    };
    for (const auto& c : cases) expect_decodes<MentionHashSymbol>(c);
}

TEST(MentionContext, DecodingRulesOfTheItemRecords) {
    // Left without its closing brace so that it can be completed for the accepted item, or cut
    // before end_column to build the case that lacks that last field. The unset optionals source,
    // code and relate_path are absent, which must not be an error.
    const std::string problem =
        R"({"message":"m","severity":4294967296,"uri":"file:///a","start_line_number":0,"start_column":0,)"
        R"("end_line_number":4294967297,"end_column":1)";
    auto item = json::from_text<MentionHashProblemItem>(problem + "}");
    ASSERT_TRUE(item) << item.error().message;
    // 4294967296 is 2 to the power 32, the first value a 32-bit field would lose; it would wrap to
    // 0.
    EXPECT_EQ(item->severity, 4294967296u);
    EXPECT_EQ(item->end_line_number, 4294967297u);
    auto file = json::from_text<MentionHashProblemFile>(R"({"uri":"u","file_name":"a","problem_count":4294967296})");
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(file->problem_count, 4294967296u);

    // Errors from nested records come out unchanged, without the path to the element that failed.
    // A bad value is reported as soon as it is met, so severity -1 is named even though uri and
    // other required keys are missing too. The index_time case is one past the signed 64-bit
    // maximum, and the last array has 15 nulls where 16 members are required. Variant names are
    // case-sensitive, so "Skill" is refused.
    struct {
        std::string input;
        std::string message;
    } contexts[] = {
        {R"({"hash_files":"a.cpp"})", R"(invalid type: string "a.cpp", expected a sequence)"},
        {R"({"hash_files":[{"scheme":"file"}]})", "missing field `file_path`"},
        {R"({"hash_files":[null]})", "invalid type: null, expected struct MentionHashFile"},
        {R"({"hash_files":[["/a"]]})", "invalid length 1, expected struct MentionHashFile with 2 elements"},
        {R"({"hash_problem_items":[null]})", "invalid type: null, expected struct MentionHashProblemItem"},
        {R"({"hash_slash_command":{"name":"x","command_type":"skill"}})",
         "invalid type: map, expected a sequence"},
        {R"({"hash_slash_command":[{"name":"x","command_type":"Skill"}]})",
         "unknown variant `Skill`, expected one of `skill`, `command`, `builtin`, `action`"},
        {R"({"hash_docs":[{"entry_point":"e","prefix":"p","doc_type":"d","index_time":9223372036854775808}]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"hash_problem_items":[{"message":"m","severity":-1}]})", "invalid value: integer `-1`, expected u64"},
        {R"({"hash_problem_items":[{"message":"m","severity":2.0}]})",
         "invalid type: floating point `2.0`, expected u64"},
        {R"({"hash_problem_items":[{"message":"m"}]})", "missing field `severity`"},
        {"{\"hash_problem_items\":[" + problem.substr(0, problem.rfind(",\"end_column\"")) + "}]}", "missing field `end_column`"},
        {R"({"hash_problem_files":[{"uri":"u","file_name":"a"}]})", "missing field `problem_count`"},
        {R"({"hash_logs":[{"title":"t","source":"s","messages":null}]})", "invalid type: null, expected a sequence"},
        {R"({"hash_logs":[{"title":"t","source":"s","messages":[],"extra":{"k":1}}]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"hash_web_elements":[{"tag_name":"a","outer_html":"<a/>"}]})", "missing field `computed_style`"},
        {R"({"hash_web_elements":[{"tag_name":"a","outer_html":"<a/>","computed_style":null}]})",
         "invalid type: null, expected a map"},
        {R"({"hash_web_elements":[{"tag_name":"a","outer_html":"<a/>","computed_style":{},"selection":[1]}]})",
         "invalid length 1, expected struct EditorRange with 4 elements"},
        {R"({"hash_figma":[{"file_list":["/d.fig"]}]})", R"(invalid type: string "/d.fig", expected struct MentionFigmaFile)"},
        {R"({"hash_figma":[[]]})", "invalid length 0, expected struct MentionFigma with 1 element"},
        {"[" + std::string("null,null,null,null,null,null,null,null,null,null,null,null,null,null,null") + "]",
         "invalid length 15, expected struct MentionContext with 16 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct MentionContext"},
    };
    // Built without a value_message, so the text road and the value road must agree word for word
    // on each of these.
    for (const auto& c : contexts) expect_decodes<MentionContext>({c.input, c.message});

    // Shows what the reader tolerates: arrays in place of objects, an empty object when all fields
    // are optional, unknown keys at the top level, and an explicit null for an optional such as
    // relatePath. Fields like doc_type and hash_type are free text and not checked against a list,
    // and index_time may be negative.
    MentionDecodeCase accepted[] = {
        {R"({"hash_files":[["/a",null]],"hash_webs":[{},{"link":null,"key_word":"k"}]})", ""},
        {R"({"hash_figma":[{"file_list":[]},{"file_list":[["/d.fig"]]}],"unknown":[{"x":1}],"also":null})", ""},
        {R"({"hash_docs":[{"entry_point":"e","prefix":"p","doc_type":"any","index_time":-1}]})", ""},
        {R"({"hash_web_elements":[{"tag_name":"a","outer_html":"<a/>","computed_style":{},"selection":null}]})", ""},
        {R"({"hash_problem_items":[["m",1,null,null,"u",null,0,0,0,0]],"hash_problem_files":[{"uri":"u","file_name":"a","problem_count":0}]})", ""},
        {R"({"hash_rule_files":[{"type":"t","name":"n","filePath":"/f","relatePath":null,"hash_type":"h"}]})", ""},
    };
    for (const auto& c : accepted) expect_decodes<MentionContext>(c);

    // An array that is too long is refused as well: the record has two fields and the third
    // element is the surplus. The wording differs from the message for an array that is too short.
    expect_decodes<MentionHashFile>({R"(["/a",null,"x"])", "invalid length 3, expected fewer elements in array"});
    // A repeated key is an error here and does not mean that the last value wins. This is checked
    // on the text road only.
    auto twice = json::from_text<MentionContext>(R"({"hash_files":[{"file_path":"/a","file_path":"/b"}]})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "duplicate field `file_path`");
}

// A mention context as an agent context stores it reads back equal, every field set.
TEST(MentionContext, EveryFieldSetReadsBackEqual) {
    MentionContext m;
    m.only_mention = false;
    m.hash_workspace = true;
    m.hash_folder = true;
    // Lists here mostly pair an entry whose optionals are set with one whose optionals are unset,
    // so that both states pass through the same round trip.
    m.hash_files = std::vector<MentionHashFile>{{"/a.cpp", "file"}, {"/b.cpp", std::nullopt}};
    // 1u << 31 is 2147483648, just above the signed 32-bit maximum, and ~0ull has all 64 bits set.
    // Both line numbers must come back without truncation or a change of sign. Unknown is used as
    // a kind because it also has a written form, 0.
    m.hash_symbols = std::vector<MentionHashSymbol>{{"/a.cpp", "A", MentionSymbolKind::Class, 1, 9, std::nullopt},
                                                    {"/a.cpp", "f", MentionSymbolKind::Unknown, 1u << 31, ~0ull, "x"}};
    m.hash_folders = std::vector<MentionHashFolders>{{"/w/src", "src"}};
    // The second entry mixes empty strings with unset optionals. An empty prefix must come back as
    // an empty string, while the unset tag and index_time must come back unset.
    m.hash_docs = std::vector<MentionHashDoc>{{"t", "https://d", "p", -1, "web", "p1", std::vector<std::string>{"*.md"}},
                                              {std::nullopt, "e", "", std::nullopt, "", std::nullopt, std::nullopt}};
    m.hash_webs = std::vector<MentionHashWeb>{{"https://x", std::nullopt}, {}};
    m.hash_web_elements = std::vector<MentionHashWebElement>{
        {"div", "<div/>", {{"color", "red"}, {"a", "b"}}, "/w/i.html", "i.html", EditorRange{1, 2, 3, 4}},
        {"p", "", {}, std::nullopt, std::nullopt, std::nullopt}};
    m.hash_logs = std::vector<MentionHashLog>{{"build", "terminal", {{"error", "boom"}}, std::map<std::string, std::string>{{"k", "v"}}},
                                              {"t", "s", {}, std::nullopt}};
    // The second entry has an empty file list, which must survive as an entry of its own and not
    // disappear.
    m.hash_figma = std::vector<MentionFigma>{{{{"/d.fig"}, {"/e.fig"}}}, {{}}};
    m.hash_lint_error_flag = false;
    // Both rule files leave the round trip equal although their JSON has different keys: the first
    // omits relatePath and description, and the reader turns the missing keys back into unset
    // optionals.
    m.hash_rule_files = std::vector<MentionHashRuleFile>{{"rule", "r1", "/f", std::nullopt, "project", std::nullopt, "file"},
                                                         {"rule", "r2", "/g", "g", "user", "d", "folder"}};
    m.hash_problem_items = std::vector<MentionHashProblemItem>{
        {"unused", 8, "ts", "W1", "file:///a", "a", 1, 2, 3, 4},
        {"", 0, std::nullopt, std::nullopt, "u", std::nullopt, 0, 0, ~0ull, 0}};
    m.hash_problem_files = std::vector<MentionHashProblemFile>{{"file:///a", std::nullopt, "a.cpp", 7}};
    m.hash_slash_command = std::vector<SlashCommandInfo>{{"s", SlashCommandType::skill, "body"},
                                                         {"b", SlashCommandType::action, std::nullopt}};
    const std::string written = mention_text(m);
    auto from_text = json::from_text<MentionContext>(written);
    ASSERT_TRUE(from_text) << from_text.error().message;
    EXPECT_EQ(*from_text, m);
    // Feeds the encoded value straight to the reader, so a difference here but not above points to
    // the value road and not to printing or parsing.
    auto from_value = json::from_value<MentionContext>(json::encode(m));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(*from_value, m);

    // With a single member set, the other members are written as null and must be read back as
    // unset, not as empty lists.
    MentionContext only_docs;
    only_docs.hash_docs = std::vector<MentionHashDoc>{{std::nullopt, "e", "p", 3, "d", std::nullopt, std::nullopt}};
    auto docs_back = json::from_text<MentionContext>(mention_text(only_docs));
    ASSERT_TRUE(docs_back);
    EXPECT_EQ(*docs_back, only_docs);
    // Guards the equality operator itself: if it ignored hash_docs, the checks above could pass
    // without that member being restored.
    EXPECT_NE(*docs_back, MentionContext{});
}

}  // namespace
}  // namespace corvo::chat
