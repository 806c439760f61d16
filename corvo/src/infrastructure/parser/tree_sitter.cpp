/*
 * Parses source text with tree-sitter and reports functions, classes and the function under a
 * selection, turning tree-sitter's byte offsets into character offsets. Two paths share
 * grammar_for_language_id: parse_source_query and class_declarations run a compiled query over a
 * fresh tree, while ParsedSource flattens the whole tree into an array that find_selected_function
 * searches level by level. Compiled queries live in one process-wide map behind a mutex. Nodes and
 * borrowed text are only usable while their tree and source string live, so each path keeps both
 * until its results are copied out.
 */
#include "infrastructure/parser/tree_sitter.hpp"

#include "infrastructure/parser/language_support.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

namespace corvo::parser {
namespace {

using base::utf8::is_continuation;

// Character offsets of byte offsets in one text. An all-ASCII text maps bytes to themselves;
// otherwise a checkpoint every 64 bytes keeps each conversion to a short count, so a walk that
// converts every node of a large file stays linear.
class CharIndex {
public:
    // Checkpoint k holds the number of characters that start before byte k * 64. A 130-byte text
    // therefore gets three checkpoints, for bytes 0, 64 and 128.
    explicit CharIndex(std::string_view code) : code_(code) {
        std::size_t chars = 0;
        for (std::size_t i = 0; i < code.size(); ++i) {
            // Stored before byte i is counted, so the checkpoint leaves that byte out and count()
            // can start on it.
            if (i % step == 0) checkpoints_.push_back(chars);
            const auto c = static_cast<unsigned char>(code[i]);
            if (c >= 0x80) ascii_ = false;
            if (!is_continuation(c)) ++chars;
        }
        // Byte and character offsets are the same in this case, so at() answers from ascii_ and
        // needs no table.
        if (ascii_) checkpoints_.clear();
    }
    std::size_t at(std::size_t byte) const {
        // Offsets past the end are clamped and give the character count of the whole text.
        byte = std::min(byte, code_.size());
        if (ascii_) return byte;
        std::size_t block = byte / step;
        // Reached when the text length is a multiple of 64 and the end is asked for. With 128
        // bytes there are checkpoints for 0 and 64 only, so at(128) computes block 2 and counts on
        // from byte 64 instead.
        if (block >= checkpoints_.size()) return checkpoints_.empty() ? 0 : count(checkpoints_.back(), (checkpoints_.size() - 1) * step, byte);
        return count(checkpoints_[block], block * step, byte);
    }

private:
    static constexpr std::size_t step = 64;
    // Adds to `chars` the characters whose first byte lies in [from, to). An offset inside a
    // multi-byte character counts that character already: for a two-byte character at the start,
    // at(1) is 1.
    std::size_t count(std::size_t chars, std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i)
            if (!is_continuation(static_cast<unsigned char>(code_[i]))) ++chars;
        return chars;
    }
    // A view, so the text must outlive the index and stay where it is.
    std::string_view code_;
    std::vector<std::size_t> checkpoints_;
    bool ascii_ = true;
};

// The children of nodes, named and anonymous, in order. One tree cursor walks each node's
// children in a single pass, where indexing them one by one costs time in the child's position.
class Children {
public:
    // The cursor is a C handle owned by this object. Copying is deleted because two copies would
    // free the same cursor.
    explicit Children(TSNode root) : cursor_(ts_tree_cursor_new(root)) {}
    ~Children() { ts_tree_cursor_delete(&cursor_); }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    // Calls `visit` with each child until it returns false. The one cursor is reset on every call,
    // so `visit` must not call each() on the same object: that would move the cursor under the
    // running loop.
    template <class Visit>
    void each(TSNode node, Visit&& visit) {
        ts_tree_cursor_reset(&cursor_, node);
        if (!ts_tree_cursor_goto_first_child(&cursor_)) return;
        do {
            if (!visit(ts_tree_cursor_current_node(&cursor_))) return;
        } while (ts_tree_cursor_goto_next_sibling(&cursor_));
    }

private:
    TSTreeCursor cursor_;
};

struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct QueryDeleter {
    void operator()(TSQuery* q) const { ts_query_delete(q); }
};
struct CursorDeleter {
    void operator()(TSQueryCursor* c) const { ts_query_cursor_delete(c); }
};

// The result is a view into `code`, which must be the text the tree was parsed from. Offsets that
// do not fit the text give an empty view rather than an exception from substr.
std::string_view node_text(TSNode node, std::string_view code) {
    std::uint32_t start = ts_node_start_byte(node);
    std::uint32_t end = ts_node_end_byte(node);
    if (start > code.size() || end > code.size() || end < start) return {};
    return code.substr(start, end - start);
}

std::string_view trim(std::string_view s) {
    // Only ASCII blanks count. Every byte of a multi-byte UTF-8 character is 0x80 or above, so
    // trimming cannot cut one in half.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Drops the occurrences of `part` from left to right without overlap and copies what stands
// between them: "f() {}" without "{}" is "f() ".
std::string remove_all(std::string_view text, std::string_view part) {
    // An empty part is found at every position without moving `pos` on, so the loop below would
    // never end.
    if (part.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = text.find(part, pos);
        if (at == std::string_view::npos) break;
        out.append(text.substr(pos, at - pos));
        pos = at + part.size();
    }
    out.append(text.substr(pos));
    return out;
}

const char* query_error_name(TSQueryError e) {
    switch (e) {
        case TSQueryErrorSyntax: return "Syntax";
        case TSQueryErrorNodeType: return "NodeType";
        case TSQueryErrorField: return "Field";
        case TSQueryErrorCapture: return "Capture";
        case TSQueryErrorStructure: return "Structure";
        case TSQueryErrorLanguage: return "Language";
        default: return "None";
    }
}

// A substring test, so "identifier" also matches "type_identifier" and "declarator" matches
// "function_declarator".
bool contains(std::string_view kind, std::string_view part) { return kind.find(part) != std::string_view::npos; }

}  // namespace

void PrintTo(const SelectionMatch& m, std::ostream* os) {
    *os << "{" << m.kind << ", " << m.identifier << ", " << m.node_kind << ", " << m.start_index << ", " << m.end_index
        << ", " << (m.multiple_function_definitions ? "true" : "false") << "}";
}

// Scans from the start on every call, which suits a single conversion; loops over many nodes use
// CharIndex instead.
std::size_t char_index_at(std::string_view code, std::size_t byte_offset) {
    byte_offset = std::min(byte_offset, code.size());
    std::size_t chars = 0;
    for (std::size_t i = 0; i < byte_offset; ++i)
        if (!is_continuation(static_cast<unsigned char>(code[i]))) ++chars;
    return chars;
}

// The lock is held through the compilation, so two threads asking for the same new query do not
// both compile it. The returned pointer stays owned by the map; callers must not delete it.
const TSQuery* compiled_query(const TSLanguage* grammar, std::string_view query_text) {
    // Compiling a query costs far more than parsing a small file with it.
    static std::mutex mutex;
    // The key holds its own copy of the query text because the caller's view may not last. Entries
    // are not removed, which is what keeps handed-out pointers valid.
    static std::map<std::pair<const TSLanguage*, std::string>, std::unique_ptr<TSQuery, QueryDeleter>> compiled;
    std::lock_guard lock(mutex);
    auto key = std::pair(grammar, std::string(query_text));
    if (auto known = compiled.find(key); known != compiled.end()) return known->second.get();
    std::uint32_t error_offset = 0;
    TSQueryError error_type = TSQueryErrorNone;
    std::unique_ptr<TSQuery, QueryDeleter> query(ts_query_new(
        grammar, query_text.data(), static_cast<std::uint32_t>(query_text.size()), &error_offset, &error_type));
    if (!query)
        CORVO_LOG_ERROR("Failed to compile query: {}, error: QueryError {{ offset: {}, kind: {} }}", query_text,
                        error_offset, query_error_name(error_type));
    // A failed compilation is stored too, as a null entry. The next lookup finds it and returns
    // null without compiling or logging again.
    return compiled.emplace(std::move(key), std::move(query)).first->second.get();
}

// The parser is freed on return while the tree lives on with the caller. The tree holds offsets,
// not the text, so the caller has to keep the code to read any node's text.
std::optional<SyntaxTree> grammar_for_language_id(std::string_view language_id, std::string_view code) {
    auto canonical = resolve_language_id(language_id);
    if (!canonical) return std::nullopt;
    const TSLanguage* grammar = grammar_for_canonical(*canonical);
    if (!grammar) return std::nullopt;
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    // Setting the language fails when the grammar was generated for an ABI version that the linked
    // tree-sitter library does not accept.
    if (!parser || !ts_parser_set_language(parser.get(), grammar)) return std::nullopt;
    TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, code.data(), static_cast<std::uint32_t>(code.size()));
    if (!tree) return std::nullopt;
    return SyntaxTree(tree);
}

namespace {

// The tree is owned here, while the query is borrowed from the map in compiled_query.
struct TreeAndQuery {
    SyntaxTree tree;
    const TSQuery* query = nullptr;
};

// The code's tree and the query compiled for its grammar; each failure logged.
std::optional<TreeAndQuery> parse_for_query(std::string_view language_id, std::string_view code,
                                            std::string_view query_text) {
    auto tree = grammar_for_language_id(language_id, code);
    if (!tree) {
        CORVO_LOG_ERROR("Failed to parse code, language_id: {}, code: {}", language_id, code);
        return std::nullopt;
    }
    // The grammar is taken from the tree itself, so the query always matches the tree it will run
    // on.
    const TSQuery* query = compiled_query(ts_tree_language(tree->get()), query_text);
    if (!query) return std::nullopt;
    return TreeAndQuery{std::move(*tree), query};
}

}  // namespace

// Each match of the function query becomes one record, filled from the captures by name. If a name
// is captured more than once in a match, the last capture wins.
std::vector<SyntaxNodeInfo> parse_source_query(std::string_view language_id, std::string_view code) {
    auto query_text = function_query(language_id);
    if (!query_text || query_text->empty()) return {};
    auto parsed = parse_for_query(language_id, code, *query_text);
    if (!parsed) return {};
    // References into `parsed`, which must live to the end of the loop because the captured nodes
    // point into its tree.
    auto& [tree, query] = *parsed;
    std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
    ts_query_cursor_exec(cursor.get(), query, ts_tree_root_node(tree.get()));
    CharIndex chars(code);
    std::vector<SyntaxNodeInfo> out;
    TSQueryMatch match;
    while (ts_query_cursor_next_match(cursor.get(), &match)) {
        std::optional<TSNode> function;
        std::optional<TSNode> body;
        std::string_view function_text, identifier, receiver_type, result_type;
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            const TSQueryCapture& capture = match.captures[i];
            std::uint32_t length = 0;
            const char* name_data = ts_query_capture_name_for_id(query, capture.index, &length);
            std::string_view name(name_data, length);
            if (name == "function") {
                function = capture.node;
                function_text = node_text(capture.node, code);
            } else if (name == "body") {
                body = capture.node;
            } else if (name == "identifier") {
                identifier = node_text(capture.node, code);
            } else if (name == "receiver_type") {
                receiver_type = node_text(capture.node, code);
            } else if (name == "result_type") {
                result_type = node_text(capture.node, code);
            }
        }
        // Without a function capture there is no range to report, so the match is dropped.
        if (!function) continue;
        std::string_view body_text = body ? node_text(*body, code) : std::string_view();
        // The signature is the function's text with its body cut out and the ends trimmed: "int
        // f() { return 1; }" with the body "{ return 1; }" leaves "int f()". With no body
        // captured, the whole text is the signature.
        std::string signature(trim(remove_all(function_text, body_text)));
        SyntaxNodeInfo info;
        info.text = std::string(function_text);
        info.identifier = std::string(identifier);
        info.start_index = chars.at(ts_node_start_byte(*function));
        info.end_index = chars.at(ts_node_end_byte(*function));
        info.start_line = ts_node_start_point(*function).row;
        info.end_line = ts_node_end_point(*function).row;
        // These two optionals are always set here; a missing capture shows as an empty string, not
        // as an absent value.
        info.receiver_type = std::string(receiver_type);
        info.result_type = std::string(result_type);
        // The signature's end is derived from its own length in characters: a function at 10 with
        // the signature "int f()" gives the range 10 to 17.
        std::uint64_t signature_chars = char_index_at(signature, signature.size());
        info.signature_node = SyntaxSignatureNodeInfo{info.start_index, info.start_index + signature_chars, signature};
        // Moved only now, since signature_node above takes a copy of the same string.
        info.signature = std::move(signature);
        out.push_back(std::move(info));
    }
    return out;
}

namespace {

// Whole kinds are compared here, unlike the substring test in contains().
bool is_name_kind(std::string_view kind) {
    return kind == "type_identifier" || kind == "identifier" || kind == "constant" || kind == "namespace_identifier";
}

// The declaration's name: a child of a name kind, or the first such grandchild of another child.
std::string declaration_name(TSNode node, std::string_view code) {
    // A name whose bytes are not valid UTF-8 becomes empty, and the search still stops at that
    // node.
    auto text_of = [&](TSNode n) {
        std::string_view text = node_text(n, code);
        return base::utf8::is_valid(text) ? std::string(text) : std::string();
    };
    const std::uint32_t count = ts_node_child_count(node);
    for (std::uint32_t i = 0; i < count; ++i) {
        TSNode child = ts_node_child(node, i);
        std::string_view kind = ts_node_type(child);
        // A decorator can hold an identifier of its own, which would otherwise be taken for the
        // name of the class it decorates.
        if (kind == "decorator") continue;
        if (is_name_kind(kind)) return text_of(child);
        // Each child's own children are checked before the next child, so a name nested in an
        // early child wins over a direct name child that follows it.
        const std::uint32_t grandchildren = ts_node_child_count(child);
        for (std::uint32_t j = 0; j < grandchildren; ++j) {
            TSNode grandchild = ts_node_child(child, j);
            if (is_name_kind(ts_node_type(grandchild))) return text_of(grandchild);
        }
    }
    return {};
}

}  // namespace

// An empty vector means the code was parsed and nothing matched, which callers can tell from the
// absent result of a failure.
std::optional<std::vector<SyntaxNodeInfo>> class_declarations(std::string_view language_id, std::string_view code) {
    auto query_text = class_query(language_id);
    if (!query_text || query_text->empty()) return std::nullopt;
    auto parsed = parse_for_query(language_id, code, *query_text);
    if (!parsed) return std::nullopt;
    auto& [tree, query] = *parsed;
    std::unique_ptr<TSQueryCursor, CursorDeleter> cursor(ts_query_cursor_new());
    ts_query_cursor_exec(cursor.get(), query, ts_tree_root_node(tree.get()));
    CharIndex chars(code);
    std::vector<SyntaxNodeInfo> out;
    TSQueryMatch match;
    while (ts_query_cursor_next_match(cursor.get(), &match)) {
        for (std::uint16_t i = 0; i < match.capture_count; ++i) {
            const TSQueryCapture& capture = match.captures[i];
            std::uint32_t length = 0;
            const char* name = ts_query_capture_name_for_id(query, capture.index, &length);
            // Records are made per capture, so one match can add several; other captures in the
            // query are ignored.
            if (std::string_view(name, length) != "class_declaration") continue;
            SyntaxNodeInfo info;
            info.identifier = declaration_name(capture.node, code);
            info.node_type = ts_node_type(capture.node);
            info.start_index = chars.at(ts_node_start_byte(capture.node));
            info.end_index = chars.at(ts_node_end_byte(capture.node));
            info.start_line = ts_node_start_point(capture.node).row;
            info.end_line = ts_node_end_point(capture.node).row;
            out.push_back(std::move(info));
        }
    }
    return out;
}

// Lays the tree out breadth first, using the node vector itself as the queue. The nodes point into
// tree_, so they are valid as long as the source is.
std::shared_ptr<const ParsedSource> ParsedSource::parse(std::string_view language_id, std::string code) {
    auto canonical = resolve_language_id(language_id);
    if (!canonical) return nullptr;
    auto tree = grammar_for_language_id(*canonical, code);
    if (!tree) return nullptr;
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<ParsedSource> source(new ParsedSource());
    source->canonical_ = std::move(*canonical);
    source->code_ = std::move(code);
    source->tree_ = std::move(*tree);
    // Built over the stored copy, since `code` has been moved from by now.
    CharIndex chars(source->code_);
    auto& nodes = source->nodes_;
    // The two zeros are first_child and child_count, filled in once the loop below reaches the
    // node.
    auto node_of = [&](TSNode n) {
        return Node{n, static_cast<std::uint32_t>(chars.at(ts_node_start_byte(n))),
                    static_cast<std::uint32_t>(chars.at(ts_node_end_byte(n))), 0, 0, ts_node_symbol(n)};
    };
    Children children(ts_tree_root_node(source->tree_.get()));
    nodes.push_back(node_of(ts_tree_root_node(source->tree_.get())));
    // The size is read again on each pass because the body appends to the vector. A root with
    // three children gets first_child 1 and child_count 3, and the children of node 1 then start
    // at index 4.
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // A copy, because appending the children may reallocate the vector and leave a reference
        // into it dangling.
        const TSNode parent = nodes[i].node;
        const auto first = static_cast<std::uint32_t>(nodes.size());
        children.each(parent, [&](TSNode child) {
            nodes.push_back(node_of(child));
            return true;
        });
        nodes[i].first_child = first;
        nodes[i].child_count = static_cast<std::uint32_t>(nodes.size()) - first;
    }
    return source;
}

// Entries are compared by canonical name and full text, so two ids of one language share an entry.
// The lock is not held while parsing, so a slow parse does not block other callers, though two
// that miss on the same text may each parse it.
std::shared_ptr<const ParsedSource> ParsedSourceCache::get(std::string_view language_id, std::string_view code) {
    auto canonical = resolve_language_id(language_id);
    if (!canonical) return nullptr;
    {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->canonical() != *canonical || (*it)->code() != code) continue;
            auto found = *it;
            // Moves the hit to the front and shifts those before it back by one: a hit on C in A,
            // B, C gives C, A, B. `found` is copied first because `it` refers to another entry
            // afterwards.
            std::rotate(entries_.begin(), it, it + 1);
            return found;
        }
    }
    auto parsed = ParsedSource::parse(*canonical, std::string(code));
    // With capacity 0 nothing is stored; the trimming below starts from one kept entry and would
    // hold on to it.
    if (!parsed || capacity_ == 0) return parsed;
    std::lock_guard lock(mutex_);
    entries_.insert(entries_.begin(), parsed);
    // The newest entry is kept whatever its size and is not charged to the budget. With a budget
    // of 4 MiB and entries of 5, 3 and 2 MiB, the second fits at 3, the third brings the sum to 5,
    // and two are kept. Dropped sources live on for callers that still share them.
    std::size_t kept = 1;
    for (std::size_t text = 0; kept < entries_.size() && kept < capacity_; ++kept) {
        text += entries_[kept]->code().size();
        if (text > text_budget_) break;
    }
    entries_.resize(kept);
    return parsed;
}

std::optional<SelectionMatch> find_selected_function(std::string_view language_id, std::string_view code,
                                                     std::size_t selection_start, std::size_t selection_end) {
    // Checked before parsing, so a request that cannot succeed does not pay for a tree.
    if (!resolve_language_id(language_id) || selection_start == selection_end) return std::nullopt;
    auto source = ParsedSource::parse(language_id, std::string(code));
    if (!source) return std::nullopt;
    return find_selected_function(*source, selection_start, selection_end);
}

// Walks down through the nodes that overlap the selection, scores the declarations among them,
// picks the best one that is a function, and then looks for its name.
std::optional<SelectionMatch> find_selected_function(const ParsedSource& source, std::size_t selection_start,
                                                     std::size_t selection_end) {
    if (selection_start == selection_end) return std::nullopt;
    // Held until return, since node kinds and children are read from the tree right to the end.
    std::lock_guard reading(source.reading());
    const std::string& canonical = source.canonical();
    const std::string_view code = source.code();
    const auto& nodes = source.nodes();
    const auto* language = parser_language(canonical);
    if (!language) return std::nullopt;
    const auto& patterns = language->declaration_patterns;
    // Signed, so the differences below can go negative instead of wrapping. A selection whose end
    // precedes its start overlaps nothing and yields no match.
    const auto sel_start = static_cast<std::int64_t>(selection_start);
    const auto sel_end = static_cast<std::int64_t>(selection_end);
    const std::int64_t sel_length = sel_end - sel_start;

    struct Candidate {
        std::uint32_t index;
        double score;
    };
    std::vector<Candidate> candidates;
    // Whether a node kind is a declaration, decided once per grammar symbol.
    const TSLanguage* grammar = ts_tree_language(source.tree());
    // One entry per symbol: -1 is undecided, 0 is no and 1 is yes.
    std::vector<std::int8_t> declaration(ts_language_symbol_count(grammar), -1);
    auto is_declaration = [&](const ParsedSource::Node& n) {
        // Tree-sitter's error node has a symbol beyond the grammar's own count, so the table grows
        // when needed.
        if (n.symbol >= declaration.size()) declaration.resize(n.symbol + 1, -1);
        auto& known = declaration[n.symbol];
        if (known < 0) {
            std::string_view kind = ts_node_type(n.node);
            known = std::any_of(patterns.begin(), patterns.end(), [&](std::string_view p) { return contains(kind, p); });
        }
        return known == 1;
    };
    // Level by level, the nodes overlapping the selection, most overlap first (ties in the order
    // their parents had).
    struct Kept {
        std::uint32_t index;
        std::int64_t overlap;
    };
    auto more_overlap = [](const Kept& a, const Kept& b) { return a.overlap > b.overlap; };
    std::vector<Kept> kept;
    std::vector<std::uint32_t> level{0};
    std::vector<std::uint32_t> next;
    // Children are queued only for nodes that were kept. A child lies within its parent, so
    // subtrees outside the selection are skipped whole.
    while (!level.empty()) {
        kept.clear();
        for (std::uint32_t index : level) {
            const auto& n = nodes[index];
            // A node that merely touches the selection has an overlap of 0 and is dropped. That
            // also excludes empty nodes, so the division below never has a zero divisor.
            std::int64_t overlap = std::min<std::int64_t>(n.end, sel_end) - std::max<std::int64_t>(n.start, sel_start);
            if (overlap > 0) kept.push_back({index, overlap});
        }
        if (kept.empty()) break;
        // The order of this level decides the order of the next one and of the candidates, so ties
        // must keep their places: hence the stable sort.
        if (kept.size() > 1 && !std::is_sorted(kept.begin(), kept.end(), more_overlap))
            std::stable_sort(kept.begin(), kept.end(), more_overlap);
        next.clear();
        for (const Kept& k : kept) {
            const auto& n = nodes[k.index];
            // Selected characters inside the node count for it, those outside against it, divided
            // by the node's length, so tighter nodes score higher. For the selection 20 to 30, a
            // node 10 to 50 gets 10 / 40 = 0.25 and a node 15 to 35 gets 10 / 20 = 0.5. A node 10
            // to 25 covers half of it and gets 0.
            double score = static_cast<double>(k.overlap - (sel_length - k.overlap)) /
                           static_cast<double>(static_cast<std::int64_t>(n.end) - static_cast<std::int64_t>(n.start));
            if (is_declaration(n)) candidates.push_back({k.index, score});
            for (std::uint32_t c = 0; c < n.child_count; ++c) next.push_back(n.first_child + c);
        }
        std::swap(level, next);
    }
    if (candidates.empty()) return std::nullopt;

    // Stays true only if there are several candidates and all of them are of kind
    // "function_definition"; a single other declaration, such as an enclosing class, clears it.
    bool multiple = candidates.size() > 1;
    std::optional<Candidate> chosen;
    for (const Candidate& c : candidates) {
        std::string_view kind = ts_node_type(nodes[c.index].node);
        CORVO_LOG_DEBUG("node kind = {}", kind);
        if (kind != "function_definition") multiple = false;
        if (is_function_node(canonical, kind)) {
            CORVO_LOG_DEBUG("TreeSitter::is_function_node = {}", kind);
            // On equal scores the later candidate wins. Candidates are in level order, so that
            // favours the deeper node when two cover the same range.
            if (!chosen || c.score >= chosen->score) chosen = c;
        }
    }
    if (!chosen) return std::nullopt;

    Children children(ts_tree_root_node(source.tree()));
    const auto& chosen_node = nodes[chosen->index];
    TSNode node = chosen_node.node;
    std::string_view kind = ts_node_type(node);
    CORVO_LOG_INFO("find_identifier_nodes: {}", kind);
    std::string identifier;
    if (contains(kind, "identifier")) {
        identifier = node_text(node, code);
    } else {
        // The first direct child with an identifier kind gives the name; returning false ends the
        // walk there.
        bool found = false;
        children.each(node, [&](TSNode child) {
            if (!contains(ts_node_type(child), "identifier")) return true;
            identifier = node_text(child, code);
            found = true;
            return false;
        });
        // In these languages the name may sit one level further down: in C++ `int f() {}` the
        // identifier is a child of the function_declarator, not of the function_definition.
        const bool declarator_search = canonical == "javascript" || canonical == "typescript" ||
                                       canonical == "cpp" || canonical == "java";
        if (!found && declarator_search) {
            // The children are collected first because the nested each() below resets the shared
            // cursor, which would break an outer walk still in progress.
            std::vector<TSNode> direct;
            children.each(node, [&](TSNode child) {
                direct.push_back(child);
                return true;
            });
            for (TSNode child : direct) {
                std::string_view child_kind = ts_node_type(child);
                CORVO_LOG_INFO("find_identifier_nodes child: {}", child_kind);
                if (!contains(child_kind, "declarator")) continue;
                children.each(child, [&](TSNode nested) {
                    CORVO_LOG_INFO("find_identifier_nodes child nested: {}", ts_node_type(nested));
                    if (!contains(ts_node_type(nested), "identifier")) return true;
                    identifier = node_text(nested, code);
                    found = true;
                    return false;
                });
                if (found) break;
            }
        }
    }
    // A match is returned even when no name was found; the identifier is then empty.
    SelectionMatch out;
    out.identifier = std::move(identifier);
    out.node_kind = std::string(kind);
    out.start_index = chosen_node.start;
    out.end_index = chosen_node.end;
    out.multiple_function_definitions = multiple;
    return out;
}

}  // namespace corvo::parser
