#pragma once
// What source parsing knows of one language (its grammar, queries and node kinds), and the source
// language table: the ten languages offered under their names, built once on first use and shared
// for the life of the process. The parser reads one language more (rust) beside the table.

#include <tree_sitter/api.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace corvo::parser {

struct LanguageSupport {
    std::string_view name;
    const TSLanguage* grammar = nullptr;
    // Without a function query no functions of the language are listed.
    std::optional<std::string_view> function_query;
    std::string_view class_query;
    std::vector<std::string_view> expression_statement_kinds;
    // The node kinds that count as a function around an editor selection.
    std::vector<std::string_view> function_node_kinds;
    // Parts of node kinds that make a node a declaration candidate around a selection.
    std::vector<std::string_view> declaration_patterns;
};

// The support the parser builds for a language name: the table's ten and rust; nothing for any
// other name.
std::optional<LanguageSupport> language_support_for_name(std::string_view name);

// The source language table's entry for a name, or null: "typescript", "tsx", "javascript",
// "java", "cpp", "c", "csharp", "python", "go", "ruby" (in the table's order).
const LanguageSupport* source_language(std::string_view name);
std::span<const std::string_view> source_language_names();

// A language the parser reads: the table's entry, else the parser's own (rust); null otherwise.
const LanguageSupport* parser_language(std::string_view name);

}  // namespace corvo::parser
