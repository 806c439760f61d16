/*
 * Checks how source text becomes function records: language ids resolve to a grammar and a query,
 * the query is compiled once and shared, and its matches become names, signatures and positions.
 * Further tests take a selection to the function around it and keep parsed sources in a small
 * cache. Positions are counted in characters, while the strings hold UTF-8 bytes, so tests that
 * search in code convert their offsets first. Several checks compare pointers, because sharing one
 * table entry, query or parsed source is part of the expected behaviour.
 */
#include "infrastructure/parser/language_support.hpp"
#include "infrastructure/parser/tree_sitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvo::parser {
namespace {

struct FunctionCase {
    const char* language_id;
    const char* code;
    const char* identifier;  // of the first function found
    const char* signature;
};

TEST(SourceParsing, FunctionsOfEachLanguage) {
    // A signature is the declaration without its body. For the arrow function the body is cut out
    // of the middle, which leaves "=> ;" with the closing semicolon. A C# property counts as a
    // function and keeps its accessors.
    const FunctionCase cases[] = {
        {"python", "def add(a, b):\n    \"\"\"Sum.\"\"\"\n    return a + b\n", "add", "def add(a, b):"},
        {"javascript", "function greet(name) {\n  return 'hi ' + name;\n}\n", "greet", "function greet(name)"},
        {"typescript", "const sum = (a: number, b: number): number => {\n  return a + b;\n};\n", "sum",
         "const sum = (a: number, b: number): number => ;"},
        {"typescriptreact", "function App(): JSX.Element {\n  return <div/>;\n}\n", "App", "function App(): JSX.Element"},
        {"tsx", "class A {\n  run(x: number) {\n    return x;\n  }\n}\n", "run", "run(x: number)"},
        {"go", "package main\n\nfunc (s *S) Run(n int) error {\n\treturn nil\n}\n", "Run", "func (s *S) Run(n int) error"},
        {"csharp", "class C {\n  public int Size { get; set; }\n}\n", "Size", "public int Size { get; set; }"},
        {"cpp", "int main(int argc, char** argv) {\n  return 0;\n}\n", "main", "int main(int argc, char** argv)"},
        {"c", "static int twice(int x) {\n  return 2 * x;\n}\n", "twice", "static int twice(int x)"},
        {"java", "class A {\n  A(int x) { }\n}\n", "A", "A(int x)"},
        {"rust", "fn parse(s: &str) -> Option<u32> {\n    s.parse().ok()\n}\n", "parse", "fn parse(s: &str) -> Option<u32>"},
    };
    for (const auto& c : cases) {
        auto found = parse_source_query(c.language_id, c.code);
        ASSERT_FALSE(found.empty()) << c.language_id;
        EXPECT_EQ(found[0].identifier, c.identifier) << c.language_id;
        EXPECT_EQ(found[0].signature, c.signature) << c.language_id;
        // The signature is held twice, in the record and in its signature node, and both must
        // agree.
        EXPECT_EQ(found[0].signature_node->signature, c.signature) << c.language_id;
        EXPECT_EQ(found[0].receiver_type, "") << c.language_id;
        EXPECT_EQ(found[0].node_type, "") << c.language_id;
    }
}

// An id can have a grammar and still yield no functions. Both "jsx" and "javascriptreact" resolve
// to "javascript" and have a grammar, yet give no records, though the same kind of code under
// "javascript" does. "golang" is not an alias of "go", so it fails at the first step.
TEST(SourceParsing, LanguagesWithoutFunctionQueryAndUnknownIds) {
    EXPECT_EQ(resolve_language_id("jsx"), "javascript");
    EXPECT_EQ(resolve_language_id("javascriptreact"), "javascript");
    EXPECT_EQ(resolve_language_id("tsx"), "tsx");
    EXPECT_EQ(resolve_language_id("golang").error(), "Unrecognized language: golang");
    EXPECT_TRUE(grammar_for_language_id("jsx", "function f() {}"));
    EXPECT_TRUE(parse_source_query("jsx", "function f() {}").empty());
    EXPECT_TRUE(parse_source_query("javascriptreact", "function f() {}").empty());
    EXPECT_TRUE(grammar_for_language_id("ruby", "def f\nend\n"));
    EXPECT_TRUE(parse_source_query("ruby", "def f\nend\n").empty());
    EXPECT_FALSE(grammar_for_language_id("golang", "package main"));
    EXPECT_TRUE(parse_source_query("golang", "package main").empty());
}

TEST(SourceParsing, PositionsCountCharactersAndRows) {
    // The two accented letters take two bytes each and the last character of the comment three, so
    // byte and character offsets drift apart by 1 + 1 + 2 = 4 before the function starts.
    const std::string code = "# \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\n\ndef f():\n    pass\n";
    auto found = parse_source_query("python", code);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].start_index, 9u);  // 13 bytes, 9 characters before "def"
    // 17 characters: 8 for the first line, 1 for its line break, 4 spaces and "pass". The final
    // line break is not part of the function.
    EXPECT_EQ(found[0].end_index, 9u + 17u);
    // Rows count from zero: the comment is row 0, the blank line row 1, and the function covers
    // rows 2 and 3.
    EXPECT_EQ(found[0].start_line, 2u);
    EXPECT_EQ(found[0].end_line, 3u);
    EXPECT_EQ(found[0].signature_node->end_index, 9u + 8u);  // "def f():"
    // The first four bytes are "#", a space and one two-byte letter, which makes three characters.
    EXPECT_EQ(char_index_at(code, 4), 3u);
}

// A query that does not fit its grammar yields no compiled query, which in a parse could pass for
// code without functions. Compiling each text directly here makes such a mistake visible.
TEST(SourceParsing, EveryQueryCompilesForItsGrammar) {
    for (const char* language : {"python", "javascript", "typescript", "tsx", "go", "ruby", "csharp", "cpp", "java", "c", "rust"}) {
        const TSLanguage* grammar = grammar_for_canonical(language);
        ASSERT_NE(grammar, nullptr) << language;
        auto compiles = [&](std::string_view text) {
            std::uint32_t offset = 0;
            TSQueryError error = TSQueryErrorNone;
            TSQuery* q = ts_query_new(grammar, text.data(), static_cast<std::uint32_t>(text.size()), &offset, &error);
            // The caller owns what ts_query_new returns, and it returns null on a bad query, so
            // only a successful one is deleted.
            if (q) ts_query_delete(q);
            return q != nullptr;
        };
        // Some languages have no function or class query; those are passed over here and do not
        // fail.
        if (auto f = function_query(language)) {
            EXPECT_TRUE(compiles(*f)) << language << " functions";
        }
        if (auto c = class_query(language)) {
            EXPECT_TRUE(compiles(*c)) << language << " classes";
        }
        if (std::string_view(language) != "rust") {
            EXPECT_TRUE(compiles(expression_statement_query(language))) << language;
        }
    }
    EXPECT_EQ(expression_statement_query("go"), "[\n    (short_var_declaration)\n(call_expression)\n    ]  @expression_statement");
    EXPECT_EQ(expression_statement_query("typescriptreact"), expression_statement_query("typescript"));
    EXPECT_EQ(expression_statement_query("golang"), "");
}

// A query is compiled once for its grammar and then shared, also by parses on several threads at
// once; a text that does not compile gives nothing each time.
TEST(SourceParsing, CompiledQueriesAreSharedAcrossThreads) {
    const TSLanguage* python = grammar_for_canonical("python");
    const TSLanguage* go = grammar_for_canonical("go");
    const std::string_view text = "(identifier) @name";
    // The key is the grammar together with the content of the text: a copy of the text at another
    // address finds the same query, while another grammar gets its own.
    const TSQuery* first = compiled_query(python, text);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(compiled_query(python, std::string(text)), first);
    EXPECT_NE(compiled_query(go, text), first);
    EXPECT_EQ(compiled_query(python, "(no_such_node) @x"), nullptr);
    EXPECT_EQ(compiled_query(python, "(no_such_node) @x"), nullptr);

    const std::pair<const char*, std::string> sources[] = {
        {"python", "def a():\n    pass\n\ndef b(x):\n    return x\n"},
        {"go", "package main\n\nfunc A() {}\nfunc B(n int) int { return n }\n"},
        {"rust", "fn a() {}\nfn b(x: u32) -> u32 { x }\n"},
        {"java", "class K {\n  void a() {}\n  int b(int x) { return x; }\n}\n"},
    };
    auto names = [](const std::vector<SyntaxNodeInfo>& found) {
        std::vector<std::string> out;
        for (const auto& f : found) out.push_back(f.identifier);
        return out;
    };
    std::vector<std::vector<std::string>> expected;
    for (const auto& [language, code] : sources) expected.push_back(names(parse_source_query(language, code)));
    // Each sample holds two functions. Without this check, a parser that found nothing would match
    // an equally empty expectation in the threads below.
    for (const auto& e : expected) ASSERT_EQ(e.size(), 2u);
    // One counter per thread, so no two threads write the same element and no lock is needed. The
    // samples and expected names are only read once the threads start.
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Eight threads with 50 rounds over 4 samples make 1600 parses that use the same few
            // compiled queries at once.
            for (int round = 0; round < 50; ++round)
                for (std::size_t i = 0; i < std::size(sources); ++i)
                    if (names(parse_source_query(sources[i].first, sources[i].second)) != expected[i]) ++mismatches[t];
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// The table holds the ten names in order, each with what the per-language constructor builds;
// the parser reads rust beside it, and nothing else.
TEST(SourceLanguageTable, TenNamesBuiltOnceAndRustBesideIt) {
    const std::vector<std::string_view> names(source_language_names().begin(), source_language_names().end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"typescript", "tsx", "javascript", "java", "cpp", "c", "csharp",
                                                    "python", "go", "ruby"}));
    // Both threads may be the first to ask for this entry. Each writes to its own slot, and equal
    // pointers show that they got one shared entry.
    std::vector<const LanguageSupport*> seen(2);
    std::thread first([&] { seen[0] = source_language("go"); });
    std::thread second([&] { seen[1] = source_language("go"); });
    first.join();
    second.join();
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
    for (auto name : names) {
        const LanguageSupport* entry = source_language(name);
        // This builds a separate object, so it is compared with the table's entry field by field;
        // parser_language must return the very same entry.
        auto built = language_support_for_name(std::string(name));
        ASSERT_TRUE(entry && built) << name;
        EXPECT_EQ(entry->name, name);
        EXPECT_EQ(entry->grammar, built->grammar) << name;
        EXPECT_EQ(entry->function_query, built->function_query) << name;
        EXPECT_EQ(entry->class_query, built->class_query) << name;
        EXPECT_EQ(parser_language(name), entry) << name;
        EXPECT_EQ(grammar_for_canonical(name), entry->grammar) << name;
    }
    EXPECT_EQ(source_language("tsx")->grammar, grammar_for_canonical(*resolve_language_id("typescriptreact")));
    // Lookup is by exact name: it does not fold case or resolve ids, so "typescriptreact" is
    // refused here although resolve_language_id maps it to a known language. For rust,
    // parser_language has to be asked instead.
    for (const char* outside : {"kotlin", "rust", "typescriptreact", "TypeScript", ""})
        EXPECT_EQ(source_language(outside), nullptr) << outside;
    EXPECT_FALSE(language_support_for_name("kotlin"));
    ASSERT_NE(parser_language("rust"), nullptr);
    EXPECT_EQ(parser_language("rust")->grammar, grammar_for_canonical("rust"));
    EXPECT_EQ(parser_language("kotlin"), nullptr);
    // Ruby is in the table with a grammar but without a function query, which is why parsing it
    // gives no records.
    EXPECT_FALSE(source_language("ruby")->function_query);
}

TEST(FunctionUnderSelection, Cases) {
    struct Case {
        const char* name;
        const char* language_id;
        std::string code;
        std::string selected;  // the selection is the first occurrence of this text
        std::optional<SelectionMatch> expected;
    };
    const std::string py_two = "def a():\n    x = 1\n\ndef b():\n    y = 2\n";
    const std::string py_class = "class K:\n    def m(self):\n        return 1\n";
    const std::string cpp = "int compute(int v) {\n  return v * 2;\n}\n";
    const std::string js_arrow = "const f = () => {\n  return 1;\n};\n";
    const std::string py_unicode = "# \xC3\xA9\xC3\xA9\ndef g():\n    return '\xE6\x97\xA5'\n";
    const std::string go = "package p\n\nfunc Run() {\n\tx := 1\n}\n";
    // The numbers are start and end in characters, the end exclusive. In the row with two
    // functions the selection covers 5 characters of the first and 14 of the second, and the
    // second is expected, at 20 to 38. In these rows the last field is true just where the
    // selection reaches into both functions.
    const Case cases[] = {
        {"empty selection", "python", py_two, "", std::nullopt},
        {"c has no function kinds", "c", "int f(void) {\n  return 0;\n}\n", "return 0", std::nullopt},
        {"arrow function is never chosen", "javascript", js_arrow, "return 1", std::nullopt},
        {"two python functions", "python", py_two, "x = 1\n\ndef b():\n    y", SelectionMatch{"matchingSelection", "b", "function_definition", 20, 38, true}},
        {"method inside a class", "python", py_class, "return 1", SelectionMatch{"matchingSelection", "m", "function_definition", 13, 42, false}},
        {"cpp name through the declarator", "cpp", cpp, "v * 2", SelectionMatch{"matchingSelection", "compute", "function_definition", 0, 38, false}},
        {"go function", "go", go, "x := 1", SelectionMatch{"matchingSelection", "Run", "function_declaration", 11, 33, false}},
        {"offsets count characters", "python", py_unicode, "return", SelectionMatch{"matchingSelection", "g", "function_definition", 5, 28, false}},
        // Both functions score alike: the later one in walking order wins.
        {"tie over the whole file", "python", py_two, py_two, SelectionMatch{"matchingSelection", "b", "function_definition", 20, 38, true}},
    };
    auto chars_before = [](const std::string& code, std::size_t bytes) { return char_index_at(code, bytes); };
    for (const auto& c : cases) {
        std::size_t at = c.code.find(c.selected);
        ASSERT_NE(at, std::string::npos) << c.name;
        // The search returns a byte offset, but the function under test takes characters. In the
        // row with accented letters "return" begins at byte 20, which is character 18.
        std::size_t start = chars_before(c.code, at);
        std::size_t end = chars_before(c.code, at + c.selected.size());
        EXPECT_EQ(find_selected_function(c.language_id, c.code, start, end), c.expected) << c.name;
        // The overload that takes an already parsed source must give the same answer as the one
        // that parses the text itself.
        if (auto source = ParsedSource::parse(c.language_id, c.code)) {
            EXPECT_EQ(find_selected_function(*source, start, end), c.expected) << c.name;
        }
    }
    EXPECT_EQ(find_selected_function("golang", go, 0, 5), std::nullopt);
    EXPECT_TRUE(is_function_node("rust", "function_item"));
    // The kinds are listed per language: the same node kind counts as a function in the C++ row
    // above but not for C.
    EXPECT_FALSE(is_function_node("c", "function_definition"));
}

TEST(ParsedSourceCache, ParsesEachTextOnceWhileItIsKept) {
    ParsedSourceCache cache(2);
    const std::string a = "def a():\n    return 1\n";
    const std::string b = "def b():\n    return 2\n";
    const std::string c = "def c():\n    return 3\n";
    auto first = cache.get("python", a);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code(), a);
    // A copy of the text finds the same object, so entries are matched by content and not by
    // address.
    EXPECT_EQ(cache.get("python", std::string(a)), first);
    // The language is part of the key; an edit of one byte is another text.
    EXPECT_NE(cache.get("ruby", a), first);
    std::string edited = a;
    // Index 4 is the function's name, right after "def ", so the edited text defines "z" and has
    // the same length as before.
    edited[4] = 'z';
    auto changed = cache.get("python", edited);
    ASSERT_TRUE(changed);
    EXPECT_NE(changed, first);
    EXPECT_EQ(find_selected_function(*changed, 0, edited.size())->identifier, "z");
    // Two entries: the least recently asked goes first.
    ParsedSourceCache two(2);
    auto pa = two.get("python", a);
    auto pb = two.get("python", b);
    // Asking for the first text again makes it the more recent one, so the third text pushes out
    // the second. The first is then still the same object and the second is parsed anew.
    EXPECT_EQ(two.get("python", a), pa);
    two.get("python", c);
    EXPECT_EQ(two.get("python", a), pa);
    EXPECT_NE(two.get("python", b), pb);
    EXPECT_EQ(two.get("golang", a), nullptr);
    // Beyond the newest source, older ones are kept only within the text budget.
    ParsedSourceCache budget(4, a.size() + b.size() - 1);
    auto ka = budget.get("python", a);
    auto kb = budget.get("python", b);
    budget.get("python", c);
    EXPECT_EQ(budget.get("python", b), kb);
    EXPECT_NE(budget.get("python", a), ka);
    // With a budget of zero the newest source is still kept, so repeated requests for one text
    // share a parse until another text replaces it.
    ParsedSourceCache none(4, 0);
    auto only = none.get("python", a);
    EXPECT_EQ(none.get("python", a), only);
    none.get("python", b);
    EXPECT_NE(none.get("python", a), only);
}


// The text form is compared exactly, so the order of the fields and the way unset ones print are
// both fixed. Unset optional fields show as None, while plain numbers show their default 0.
TEST(SourceParsing, SyntaxNodeRecordsListTheirFieldsInOrder) {
    SyntaxNodeInfo node;
    node.text = "def f():";
    node.identifier = "f";
    node.node_type = "function_definition";
    node.end_index = 8;
    EXPECT_EQ(json::debug_form(node),
              R"(SyntaxNodeInfo { uri: None, version: None, text: "def f():", identifier: "f", )"
              R"(node_type: "function_definition", start_index: 0, end_index: 8, start_line: 0, end_line: 0, )"
              R"(start_column: 0, end_column: 0, receiver_type: None, result_type: None, signature: None, )"
              R"(signature_node: None })");
    EXPECT_EQ(json::debug_form(SyntaxSignatureNodeInfo{2, 9, std::nullopt}),
              "SyntaxSignatureNodeInfo { start_index: 2, end_index: 9, signature: None }");
    // The largest unsigned 64-bit value, which a signed conversion would print as a negative
    // number.
    node.version = 18446744073709551615u;
    EXPECT_NE(json::debug_form(node).find("version: Some(18446744073709551615)"), std::string::npos);
}

}  // namespace
}  // namespace corvo::parser
