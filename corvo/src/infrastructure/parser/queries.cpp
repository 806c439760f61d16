// The language support of source parsing (grammars, query texts, node kinds), the source
// language table and the editor language ids.

#include "infrastructure/parser/language_support.hpp"
#include "infrastructure/parser/tree_sitter.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

extern "C" {
// The grammars are C libraries, so these names must match their exported symbols exactly. The C#
// symbol is spelled c_sharp, while the language name used below is "csharp".
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_rust(void);
}

namespace corvo::parser {
namespace {

// Both views point at string literals, so a value found in a table stays valid for the whole
// process.
struct Pair {
    std::string_view key;
    std::string_view value;
};

// Editor language ids other than the names of the languages themselves.
constexpr Pair language_ids[] = {
    {"javascriptreact", "javascript"},
    {"jsx", "javascript"},
    {"typescriptreact", "tsx"},
};

// In the function queries @function marks the whole node, @identifier its name and @body its body.
// Node and field names must exist in the linked grammar, since tree-sitter rejects the whole query
// over one unknown name. Here `f = lambda x: x` counts as a function too, with f as the name and
// the lambda as the body.
constexpr std::string_view python_functions = R"q([
  (function_definition
    name: (identifier) @identifier
    body: (block) @body) @function
  (assignment
    left: (identifier) @identifier
    right: (lambda) @body) @function
])q";

// Used for JavaScript, TypeScript and TSX alike, so a change must fit all three grammars. The `?`
// after a name lets a function without one match. The bare arrow_function alternatives take arrows
// with an expression body, such as `const f = x => x + 1`, and give no @body. In an object pair
// the whole function value is the @body.
constexpr std::string_view javascript_functions = R"q([
  (function_declaration
    name: (identifier)? @identifier
    body: (statement_block) @body) @function
  (generator_function_declaration
    name: (identifier)? @identifier
    body: (statement_block) @body) @function
  (lexical_declaration
    (variable_declarator
      name: (identifier) @identifier
      value: [
        (function_expression body: (statement_block) @body)
        (generator_function body: (statement_block) @body)
        (arrow_function body: (statement_block) @body)
        (arrow_function)
      ])) @function
  (method_definition
    name: (property_identifier)? @identifier
    body: (statement_block) @body) @function
  (pair
    key: (property_identifier)? @identifier
    value: [(function_expression) (arrow_function)] @body) @function
  (assignment_expression
    left: (member_expression property: (property_identifier) @identifier)
    right: [
      (function_expression body: (statement_block) @body)
      (arrow_function)
    ]) @function
])q";

// Method names are field_identifier nodes in Go, so methods need a pattern apart from functions.
// Both patterns require a body block.
constexpr std::string_view go_functions = R"q([
  (function_declaration
    name: (identifier) @identifier
    body: (block) @body) @function
  (method_declaration
    name: (field_identifier) @identifier
    body: (block) @body) @function
])q";

// Not every match has all captures: operators come without @identifier, delegates and properties
// without @body. Local functions have two patterns, one for `=>` bodies and one for blocks.
constexpr std::string_view csharp_functions = R"q([
  (constructor_declaration name: (identifier) @identifier body: (block) @body) @function
  (destructor_declaration name: (identifier) @identifier body: (block) @body) @function
  (method_declaration name: (identifier) @identifier body: (block) @body) @function
  (operator_declaration body: (block) @body) @function
  (local_function_statement name: (identifier) @identifier body: (arrow_expression_clause) @body) @function
  (local_function_statement name: (identifier) @identifier body: (block) @body) @function
  (delegate_declaration name: (identifier) @identifier) @function
  (property_declaration name: (identifier) @identifier) @function
])q";

// The wildcard stands for the declarator around the name. A free function's name is an identifier,
// a method defined inside its class has a field_identifier, hence the two patterns.
constexpr std::string_view cpp_functions = R"q([
  (function_definition (_ (identifier) @identifier) (compound_statement) @body) @function
  (function_definition (_ (field_identifier) @identifier) (compound_statement) @body) @function
])q";

// The second pattern goes one level deeper for functions that return a pointer, as in `int
// *f(void) { ... }`, where a pointer declarator wraps the function declarator. The third takes
// prototypes such as `int f(void);`, which have no @body.
constexpr std::string_view c_functions = R"q([
  (function_definition (_ (identifier) @identifier) (compound_statement) @body) @function
  (function_definition (_ (_ (identifier) @identifier)) (compound_statement) @body) @function
  (declaration (_ declarator: (identifier) @identifier)) @function
])q";

// Constructors have a body node of their own kind, constructor_body. Lambdas match only with a
// block body and have no @identifier.
constexpr std::string_view java_functions = R"q([
  (constructor_declaration name: (identifier) @identifier body: (constructor_body) @body) @function
  (method_declaration name: (identifier) @identifier body: (block) @body) @function
  (lambda_expression body: (block) @body) @function
])q";

// Methods in impl blocks are function_item nodes as well, so one pattern covers them and free
// functions.
constexpr std::string_view rust_functions = R"q([
  (function_item name: (identifier) @identifier body: (block) @body) @function
])q";

// The capture stands behind the list, so it applies to each alternative. For `const A = class {}`
// it marks the whole declaration, not just the class expression.
constexpr std::string_view javascript_classes = R"q([
  (class_declaration)
  (lexical_declaration (variable_declarator value: (class)))
] @class_declaration)q";

// An internal_module is the node of a `namespace X { ... }` block.
constexpr std::string_view typescript_classes = R"q([
  (class_declaration)
  (lexical_declaration (variable_declarator value: (class)))
  (abstract_class_declaration)
  (interface_declaration)
  (enum_declaration)
  (internal_module)
] @class_declaration)q";

constexpr std::string_view java_classes = R"q([
  (class_declaration)
  (annotation_type_declaration)
  (enum_declaration)
  (interface_declaration)
] @class_declaration)q";

constexpr std::string_view csharp_classes = R"q([
  (class_declaration)
  (interface_declaration)
  (record_declaration)
  (struct_declaration)
  (enum_declaration)
  (namespace_declaration)
] @class_declaration)q";

// A class inside a template declaration is still found, because its specifier is a node within the
// template's node.
constexpr std::string_view cpp_classes = R"q([
  (class_specifier)
  (enum_specifier)
  (struct_specifier)
  (union_specifier)
  (namespace_definition)
] @class_declaration)q";

// Impl blocks are not listed, so only the type or trait itself is reported.
constexpr std::string_view rust_classes = R"q([
  (enum_item)
  (struct_item)
  (trait_item)
] @class_declaration)q";

using Kinds = std::vector<std::string_view>;

// These vectors are filled during static initialization of this file. Code that runs in another
// file's static initializers must not ask for language support, as it could copy them while they
// are still empty.
const Kinds script_function_nodes{"function_declaration", "generator_function_declaration", "method_definition",
                                  "arrow_function"};
// The entries are parts of node kinds: "declaration" fits "lexical_declaration", for instance. The
// script list differs from the plain one only by export_statement.
const Kinds script_declarations{"definition", "declaration", "declarator", "export_statement"};
const Kinds plain_declarations{"definition", "declaration", "declarator"};

// The names of the source language table, in the order they are inserted, then the parser's own.
constexpr std::array<std::string_view, 11> language_names{"typescript", "tsx",    "javascript", "java",
                                                          "cpp",        "c",      "csharp",     "python",
                                                          "go",         "ruby",   "rust"};
// Covers the first ten names, so rust has to stay last. A new table language goes before it, with
// this count and the array size both raised by one.
constexpr std::span<const std::string_view> table_names(language_names.data(), 10);

// The array is taken by reference so that its length is deduced; the search is linear and the
// first matching key wins.
template <std::size_t N>
std::optional<std::string_view> find_in(const Pair (&table)[N], std::string_view key) {
    for (const auto& p : table)
        if (p.key == key) return p.value;
    return std::nullopt;
}

// What queries may be asked for under the editor id "typescriptreact" is the "tsx" language's.
std::string_view query_language(std::string_view language) {
    // Translates this single id. Others such as "jsx" pass through unchanged and find no support
    // unless resolve_language_id has mapped them first.
    return language == "typescriptreact" ? std::string_view("tsx") : language;
}

}  // namespace

std::optional<LanguageSupport> language_support_for_name(std::string_view name) {
    // The name list decides what is known; a name added there also needs a branch below, or the
    // last else returns nothing for it.
    const auto* known = std::find(language_names.begin(), language_names.end(), name);
    if (known == language_names.end()) return std::nullopt;
    LanguageSupport s;
    // Points into the static list rather than at the caller's text, so the entry's name outlives
    // the argument.
    s.name = *known;
    // The default for every language; typescript, javascript, cpp and ruby replace it in their
    // branches.
    s.declaration_patterns = plain_declarations;
    if (name == "typescript" || name == "tsx") {
        // The two share queries and node kinds but need different grammars, because only the tsx
        // grammar reads JSX.
        s.grammar = name == "tsx" ? tree_sitter_tsx() : tree_sitter_typescript();
        s.function_query = javascript_functions;
        s.class_query = typescript_classes;
        s.expression_statement_kinds = {"lexical_declaration", "expression_statement", "public_field_definition"};
        s.function_node_kinds = script_function_nodes;
        // For tsx the plain list stays, so export_statement is no declaration pattern there.
        if (name == "typescript") s.declaration_patterns = script_declarations;
    } else if (name == "javascript") {
        s.grammar = tree_sitter_javascript();
        s.function_query = javascript_functions;
        s.class_query = javascript_classes;
        s.expression_statement_kinds = {"call_expression", "expression_statement", "variable_declaration",
                                        "lexical_declaration"};
        s.function_node_kinds = script_function_nodes;
        s.declaration_patterns = script_declarations;
    } else if (name == "java") {
        s.grammar = tree_sitter_java();
        s.function_query = java_functions;
        s.class_query = java_classes;
        s.expression_statement_kinds = {"expression_statement", "local_variable_declaration", "field_declaration"};
        s.function_node_kinds = {"constructor_declaration", "method_declaration"};
    } else if (name == "cpp") {
        s.grammar = tree_sitter_cpp();
        s.function_query = cpp_functions;
        s.class_query = cpp_classes;
        s.expression_statement_kinds = {"field_declaration", "expression_statement", "declaration"};
        // Besides definitions, an enclosing namespace and a bare function declarator count as a
        // function around a selection.
        s.function_node_kinds = {"function_definition", "namespace_definition", "function_declarator"};
        s.declaration_patterns = {"definition", "declaration", "declarator", "class_specifier"};
    } else if (name == "c") {
        s.grammar = tree_sitter_c();
        s.function_query = c_functions;
        // Type definitions stand in for classes: `typedef struct { int x; } S;` is found, a plain
        // `struct S { int x; };` is not.
        s.class_query = "(type_definition) @class_declaration";
        // No function node kinds are set for C, so is_function_node answers false for every C
        // node.
        s.expression_statement_kinds = {"field_declaration", "expression_statement", "declaration"};
    } else if (name == "csharp") {
        s.grammar = tree_sitter_c_sharp();
        s.function_query = csharp_functions;
        s.class_query = csharp_classes;
        s.expression_statement_kinds = {"field_declaration", "expression_statement"};
        s.function_node_kinds = {"constructor_declaration", "destructor_declaration", "method_declaration"};
    } else if (name == "python") {
        s.grammar = tree_sitter_python();
        s.function_query = python_functions;
        s.class_query = "(class_definition) @class_declaration";
        s.expression_statement_kinds = {"expression_statement"};
        s.function_node_kinds = {"function_definition"};
    } else if (name == "go") {
        s.grammar = tree_sitter_go();
        s.function_query = go_functions;
        // Unlike the other class queries, this one also captures the type's name, as
        // @type_identifier.
        s.class_query = "(type_declaration (type_spec name: (type_identifier) @type_identifier)) @class_declaration";
        s.expression_statement_kinds = {"short_var_declaration", "call_expression"};
        s.function_node_kinds = {"function_declaration", "method_declaration"};
    } else if (name == "ruby") {
        s.grammar = tree_sitter_ruby();
        s.class_query = "(class) @class_declaration";
        s.expression_statement_kinds = {"call", "assignment"};
        s.function_node_kinds = {"method"};
        // Ruby's node kinds are short words such as "method" and "class", which the default
        // patterns would not fit.
        s.declaration_patterns = {"module", "class", "method", "assignment"};
    } else if (name == "rust") {
        s.grammar = tree_sitter_rust();
        s.function_query = rust_functions;
        s.class_query = rust_classes;
        s.function_node_kinds = {"function_item"};
    } else {
        return std::nullopt;
    }
    return s;
}

const LanguageSupport* source_language(std::string_view name) {
    // Built once, on the first call; C++ makes that initialization thread-safe. The vector is
    // never freed or changed afterwards, so the pointers handed out stay valid for the whole
    // process.
    static const auto* table = [] {
        auto* built = new std::vector<LanguageSupport>();
        built->reserve(table_names.size());
        // The result is dereferenced unchecked, so each name in the table must have a branch in
        // language_support_for_name.
        for (auto language : table_names) built->push_back(*language_support_for_name(language));
        return built;
    }();
    for (const auto& entry : *table)
        if (entry.name == name) return &entry;
    return nullptr;
}

std::span<const std::string_view> source_language_names() { return table_names; }

const LanguageSupport* parser_language(std::string_view name) {
    if (const auto* entry = source_language(name)) return entry;
    // Kept apart from the table, so source_language("rust") stays null while the parser can still
    // read rust. It is built at the first name the table does not have, whatever that name is.
    static const LanguageSupport rust = *language_support_for_name("rust");
    return name == rust.name ? &rust : nullptr;
}

// Aliases are tried first: "jsx" becomes "javascript" and "typescriptreact" becomes "tsx". A name
// the parser knows, such as "go", comes back unchanged, and anything else is an error with the id
// in its text.
std::expected<std::string, std::string> resolve_language_id(std::string_view language_id) {
    if (auto canonical = find_in(language_ids, language_id)) return std::string(*canonical);
    if (parser_language(language_id)) return std::string(language_id);
    return std::unexpected("Unrecognized language: " + std::string(language_id));
}

// Expects a resolved name: "javascript" gives a grammar, its alias "jsx" gives null.
const TSLanguage* grammar_for_canonical(std::string_view canonical) {
    const auto* language = parser_language(canonical);
    return language ? language->grammar : nullptr;
}

std::optional<std::string_view> function_query(std::string_view language_id) {
    const auto* language = parser_language(query_language(language_id));
    // An empty result has two meanings: the language is unknown, or it has no function query, as
    // with ruby.
    return language ? language->function_query : std::nullopt;
}

std::optional<std::string_view> class_query(std::string_view language) {
    const auto* support = parser_language(query_language(language));
    if (!support) return std::nullopt;
    return support->class_query;
}

std::optional<std::vector<std::string_view>> expression_statement_kinds(std::string_view language) {
    const auto* support = parser_language(query_language(language));
    // Nothing means an unknown language, whereas a known language without such kinds gives an
    // empty list.
    if (!support) return std::nullopt;
    return support->expression_statement_kinds;
}

// Builds the query from the language's node kinds and caches it under the resolved name, so "jsx"
// and "javascript" share one entry. An unknown id gives an empty string and leaves the cache
// untouched.
std::string expression_statement_query(std::string_view language_id) {
    auto canonical = resolve_language_id(language_id);
    if (!canonical) return {};
    static std::mutex m;
    static auto* built = new std::map<std::string, std::string, std::less<>>();
    // Held through lookup, building and insertion, so each query is built once and the map is
    // never read during a change. The text is returned by value, so callers need no lock.
    std::lock_guard lock(m);
    if (auto it = built->find(*canonical); it != built->end()) return it->second;
    auto kinds = expression_statement_kinds(*canonical);
    if (!kinds) return {};
    std::string joined;
    for (auto kind : *kinds) {
        if (!joined.empty()) joined += '\n';
        // Each kind becomes a node pattern on its own line: for go, (short_var_declaration) and
        // then (call_expression).
        joined += "(" + std::string(kind) + ")";
    }
    // The brackets make the patterns alternatives, and the one capture behind them applies to
    // whichever matches.
    std::string query = "[\n    " + joined + "\n    ]  @expression_statement";
    built->emplace(*canonical, query);
    return query;
}

bool is_function_node(std::string_view canonical, std::string_view kind) {
    const auto* language = parser_language(canonical);
    if (!language) return false;
    // Kinds are compared whole, not by parts: for go "method_declaration" is true, but
    // "declaration" is false.
    for (auto k : language->function_node_kinds)
        if (k == kind) return true;
    return false;
}

}  // namespace corvo::parser
