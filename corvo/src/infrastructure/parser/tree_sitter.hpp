#pragma once
// Source parsing with tree-sitter: the editor language ids, the grammars of the eleven supported
// languages, the function, class and expression-statement queries, the functions of a file as
// records, and the search for the function under the editor selection. Offsets handed to and from
// the IDE count Unicode characters; rows are zero-based lines.

#include "corvo/base/json_codec.hpp"

#include <tree_sitter/api.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::parser {

struct SyntaxSignatureNodeInfo {
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;
    std::optional<std::string> signature;
};
CORVO_JSON_RECORD(SyntaxSignatureNodeInfo, (), (start_index, end_index, signature))

struct SyntaxNodeInfo {
    std::optional<std::string> uri;
    std::optional<std::uint64_t> version;
    std::string text;
    std::string identifier;
    std::string node_type;
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;
    std::uint64_t start_line = 0;
    std::uint64_t end_line = 0;
    std::uint64_t start_column = 0;
    std::uint64_t end_column = 0;
    std::optional<std::string> receiver_type;
    std::optional<std::string> result_type;
    std::optional<std::string> signature;
    std::optional<SyntaxSignatureNodeInfo> signature_node;
};
CORVO_JSON_RECORD(SyntaxNodeInfo, (),
                  (uri, version, text, identifier, node_type, start_index, end_index, start_line, end_line,
                   start_column, end_column, receiver_type, result_type, signature, signature_node))

struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using SyntaxTree = std::unique_ptr<TSTree, TreeDeleter>;

// The canonical language name of an editor id ("typescriptreact" gives "tsx"); canonical names map
// to themselves. Unknown: "Unrecognized language: <id>".
std::expected<std::string, std::string> resolve_language_id(std::string_view language_id);

// The grammar of a canonical name, or null.
const TSLanguage* grammar_for_canonical(std::string_view canonical);

// Parses the code with the grammar of the language id; nothing for an unknown id or no tree.
std::optional<SyntaxTree> grammar_for_language_id(std::string_view language_id, std::string_view code);

// The query compiled for the grammar: once a process for each grammar and query text, and shared
// (a compiled query is only read; each caller runs it with a cursor of its own). Null when the text
// does not compile, which is logged once.
const TSQuery* compiled_query(const TSLanguage* grammar, std::string_view query_text);

// The function query of a language id as given (not resolved); nothing when it has none.
std::optional<std::string_view> function_query(std::string_view language_id);
// The class query of a canonical name or "typescriptreact"; nothing when it has none.
std::optional<std::string_view> class_query(std::string_view language);
// The expression-statement node kinds of a canonical name or "typescriptreact".
std::optional<std::vector<std::string_view>> expression_statement_kinds(std::string_view language);
// The expression-statement query of a language id, built once; the empty text for an unknown id.
std::string expression_statement_query(std::string_view language_id);

// The functions of the file, in match order; empty on every failure (logged).
std::vector<SyntaxNodeInfo> parse_source_query(std::string_view language_id, std::string_view code);

// The class-like declarations of the file by the class query of the language id (looked up as
// given), in match order: kind, name, character offsets and rows. The name is the first child, or
// else the first grandchild, of a name kind, decorators skipped. Nothing without a class query, and
// on a parse or query failure (logged).
std::optional<std::vector<SyntaxNodeInfo>> class_declarations(std::string_view language_id, std::string_view code);

// The number of characters of `code` before the byte offset.
std::size_t char_index_at(std::string_view code, std::size_t byte_offset);

// Whether the language (canonical name) counts the node kind as a function.
bool is_function_node(std::string_view canonical, std::string_view kind);

struct SelectionMatch {
    std::string kind = "matchingSelection";
    std::string identifier;
    std::string node_kind;
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;
    bool multiple_function_definitions = false;

    friend bool operator==(const SelectionMatch&, const SelectionMatch&) = default;
};
// For test output.
void PrintTo(const SelectionMatch& m, std::ostream* os);
CORVO_JSON_RECORD(SelectionMatch, (),
                  (kind, identifier, node_kind, start_index, end_index, multiple_function_definitions))

// The function the selection (character offsets) lies in, scored by how well each declaration
// node covers it; nothing for an unknown id, an empty selection or no function candidate.
std::optional<SelectionMatch> find_selected_function(std::string_view language_id, std::string_view code,
                                                     std::size_t selection_start, std::size_t selection_end);

// A source parsed once for repeated questions: its text, its tree, and the tree's nodes laid out
// level by level (a node's children side by side) with their character offsets. Read-only once
// made; a tree-sitter tree is not to be read by two threads at once, so searches take turns.
class ParsedSource {
public:
    // Nothing for an unknown language id or when no tree comes out.
    static std::shared_ptr<const ParsedSource> parse(std::string_view language_id, std::string code);

    const std::string& canonical() const { return canonical_; }
    const std::string& code() const { return code_; }
    TSTree* tree() const { return tree_.get(); }
    // Held while the tree is read.
    std::mutex& reading() const { return reading_; }

    struct Node {
        TSNode node;
        std::uint32_t start = 0;  // characters
        std::uint32_t end = 0;
        std::uint32_t first_child = 0;
        std::uint32_t child_count = 0;
        TSSymbol symbol = 0;
    };
    // The root first; the children of a node are [first_child, first_child + child_count).
    const std::vector<Node>& nodes() const { return nodes_; }

private:
    ParsedSource() = default;
    std::string canonical_;
    std::string code_;
    SyntaxTree tree_;
    std::vector<Node> nodes_;
    mutable std::mutex reading_;
};

// The sources of the last few texts parsed through it, most recent first: asking again about the
// same text in the same language does not parse it again. It keeps at most `capacity` sources and,
// beyond the most recent one, at most `text_budget` bytes of text (a source's nodes take several
// times its text).
class ParsedSourceCache {
public:
    explicit ParsedSourceCache(std::size_t capacity = 4, std::size_t text_budget = 4u << 20)
        : capacity_(capacity), text_budget_(text_budget) {}
    // Nothing when the text cannot be parsed in the language.
    std::shared_ptr<const ParsedSource> get(std::string_view language_id, std::string_view code);

private:
    std::mutex mutex_;
    std::size_t capacity_;
    std::size_t text_budget_;
    std::vector<std::shared_ptr<const ParsedSource>> entries_;
};

// find_selected_function over a parsed source.
std::optional<SelectionMatch> find_selected_function(const ParsedSource& source, std::size_t selection_start,
                                                     std::size_t selection_end);

}  // namespace corvo::parser

CORVO_JSON_RECORD_EXTERN(corvo::parser::SyntaxSignatureNodeInfo);
CORVO_JSON_RECORD_EXTERN(corvo::parser::SyntaxNodeInfo);
CORVO_JSON_RECORD_EXTERN(corvo::parser::SelectionMatch);
