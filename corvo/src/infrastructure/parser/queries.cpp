// The language tables and query texts of source parsing.

#include "infrastructure/parser/tree_sitter.hpp"

#include <map>
#include <mutex>
#include <utility>

extern "C" {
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

struct Pair {
    std::string_view key;
    std::string_view value;
};

constexpr Pair language_ids[] = {
    {"python", "python"},         {"javascript", "javascript"}, {"javascriptreact", "javascript"},
    {"jsx", "javascript"},        {"typescript", "typescript"}, {"typescriptreact", "tsx"},
    {"tsx", "tsx"},               {"go", "go"},                 {"ruby", "ruby"},
    {"csharp", "csharp"},         {"cpp", "cpp"},               {"java", "java"},
    {"c", "c"},                   {"rust", "rust"},
};

constexpr std::string_view python_functions = R"q([
  (function_definition
    name: (identifier) @identifier
    body: (block) @body) @function
  (assignment
    left: (identifier) @identifier
    right: (lambda) @body) @function
])q";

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

constexpr std::string_view go_functions = R"q([
  (function_declaration
    name: (identifier) @identifier
    body: (block) @body) @function
  (method_declaration
    name: (field_identifier) @identifier
    body: (block) @body) @function
])q";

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

constexpr std::string_view cpp_functions = R"q([
  (function_definition (_ (identifier) @identifier) (compound_statement) @body) @function
  (function_definition (_ (field_identifier) @identifier) (compound_statement) @body) @function
])q";

constexpr std::string_view c_functions = R"q([
  (function_definition (_ (identifier) @identifier) (compound_statement) @body) @function
  (function_definition (_ (_ (identifier) @identifier)) (compound_statement) @body) @function
  (declaration (_ declarator: (identifier) @identifier)) @function
])q";

constexpr std::string_view java_functions = R"q([
  (constructor_declaration name: (identifier) @identifier body: (constructor_body) @body) @function
  (method_declaration name: (identifier) @identifier body: (block) @body) @function
  (lambda_expression body: (block) @body) @function
])q";

constexpr std::string_view rust_functions = R"q([
  (function_item name: (identifier) @identifier body: (block) @body) @function
])q";

constexpr Pair function_queries[] = {
    {"python", python_functions},         {"javascript", javascript_functions}, {"typescript", javascript_functions},
    {"tsx", javascript_functions},        {"typescriptreact", javascript_functions},
    {"go", go_functions},                 {"csharp", csharp_functions},         {"cpp", cpp_functions},
    {"c", c_functions},                   {"java", java_functions},             {"rust", rust_functions},
};

constexpr std::string_view javascript_classes = R"q([
  (class_declaration)
  (lexical_declaration (variable_declarator value: (class)))
] @class_declaration)q";

constexpr std::string_view typescript_classes = R"q([
  (class_declaration)
  (lexical_declaration (variable_declarator value: (class)))
  (abstract_class_declaration)
  (interface_declaration)
  (enum_declaration)
  (internal_module)
] @class_declaration)q";

constexpr Pair class_queries[] = {
    {"javascript", javascript_classes},
    {"typescript", typescript_classes},
    {"tsx", typescript_classes},
    {"typescriptreact", typescript_classes},
    {"java", R"q([
  (class_declaration)
  (annotation_type_declaration)
  (enum_declaration)
  (interface_declaration)
] @class_declaration)q"},
    {"csharp", R"q([
  (class_declaration)
  (interface_declaration)
  (record_declaration)
  (struct_declaration)
  (enum_declaration)
  (namespace_declaration)
] @class_declaration)q"},
    {"python", "(class_definition) @class_declaration"},
    {"cpp", R"q([
  (class_specifier)
  (enum_specifier)
  (struct_specifier)
  (union_specifier)
  (namespace_definition)
] @class_declaration)q"},
    {"c", "(type_definition) @class_declaration"},
    {"rust", R"q([
  (enum_item)
  (struct_item)
  (trait_item)
] @class_declaration)q"},
    {"ruby", "(class) @class_declaration"},
    {"go", "(type_declaration (type_spec name: (type_identifier) @type_identifier)) @class_declaration"},
};

struct Kinds {
    std::string_view language;
    std::vector<std::string_view> kinds;
};

const std::vector<Kinds>& expression_kinds() {
    static const auto* table = new std::vector<Kinds>{
        {"typescript", {"lexical_declaration", "expression_statement", "public_field_definition"}},
        {"tsx", {"lexical_declaration", "expression_statement", "public_field_definition"}},
        {"typescriptreact", {"lexical_declaration", "expression_statement", "public_field_definition"}},
        {"javascript", {"call_expression", "expression_statement", "variable_declaration", "lexical_declaration"}},
        {"java", {"expression_statement", "local_variable_declaration", "field_declaration"}},
        {"cpp", {"field_declaration", "expression_statement", "declaration"}},
        {"c", {"field_declaration", "expression_statement", "declaration"}},
        {"csharp", {"field_declaration", "expression_statement"}},
        {"python", {"expression_statement"}},
        {"go", {"short_var_declaration", "call_expression"}},
        {"ruby", {"call", "assignment"}},
        {"rust", {}},
    };
    return *table;
}

template <std::size_t N>
std::optional<std::string_view> find_in(const Pair (&table)[N], std::string_view key) {
    for (const auto& p : table)
        if (p.key == key) return p.value;
    return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> resolve_language_id(std::string_view language_id) {
    if (auto canonical = find_in(language_ids, language_id)) return std::string(*canonical);
    for (const auto& p : language_ids)
        if (p.value == language_id) return std::string(language_id);
    return std::unexpected("Unrecognized language: " + std::string(language_id));
}

const TSLanguage* grammar_for_canonical(std::string_view canonical) {
    if (canonical == "python") return tree_sitter_python();
    if (canonical == "javascript") return tree_sitter_javascript();
    if (canonical == "typescript") return tree_sitter_typescript();
    if (canonical == "tsx") return tree_sitter_tsx();
    if (canonical == "go") return tree_sitter_go();
    if (canonical == "ruby") return tree_sitter_ruby();
    if (canonical == "csharp") return tree_sitter_c_sharp();
    if (canonical == "cpp") return tree_sitter_cpp();
    if (canonical == "java") return tree_sitter_java();
    if (canonical == "c") return tree_sitter_c();
    if (canonical == "rust") return tree_sitter_rust();
    return nullptr;
}

std::optional<std::string_view> function_query(std::string_view language_id) {
    return find_in(function_queries, language_id);
}

std::optional<std::string_view> class_query(std::string_view language) { return find_in(class_queries, language); }

std::optional<std::vector<std::string_view>> expression_statement_kinds(std::string_view language) {
    for (const auto& k : expression_kinds())
        if (k.language == language) return k.kinds;
    return std::nullopt;
}

std::string expression_statement_query(std::string_view language_id) {
    auto canonical = resolve_language_id(language_id);
    if (!canonical) return {};
    static std::mutex m;
    static auto* built = new std::map<std::string, std::string, std::less<>>();
    std::lock_guard lock(m);
    if (auto it = built->find(*canonical); it != built->end()) return it->second;
    auto kinds = expression_statement_kinds(*canonical);
    if (!kinds) return {};
    std::string joined;
    for (auto kind : *kinds) {
        if (!joined.empty()) joined += '\n';
        joined += "(" + std::string(kind) + ")";
    }
    std::string query = "[\n    " + joined + "\n    ]  @expression_statement";
    built->emplace(*canonical, query);
    return query;
}

bool is_function_node(std::string_view canonical, std::string_view kind) {
    static const std::map<std::string_view, std::vector<std::string_view>> kinds = {
        {"typescript", {"function_declaration", "generator_function_declaration", "method_definition", "arrow_function"}},
        {"tsx", {"function_declaration", "generator_function_declaration", "method_definition", "arrow_function"}},
        {"javascript", {"function_declaration", "generator_function_declaration", "method_definition", "arrow_function"}},
        {"java", {"constructor_declaration", "method_declaration"}},
        {"cpp", {"function_definition", "namespace_definition", "function_declarator"}},
        {"csharp", {"constructor_declaration", "destructor_declaration", "method_declaration"}},
        {"python", {"function_definition"}},
        {"go", {"function_declaration", "method_declaration"}},
        {"ruby", {"method"}},
        {"rust", {"function_item"}},
    };
    auto it = kinds.find(canonical);
    if (it == kinds.end()) return false;
    for (auto k : it->second)
        if (k == kind) return true;
    return false;
}

}  // namespace corvo::parser
