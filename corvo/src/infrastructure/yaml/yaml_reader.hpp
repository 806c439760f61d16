#pragma once
// The YAML reader: one document of text into a tree of mappings, sequences and scalars, with
// anchors and aliases followed, nesting bounded by the caller, and every error carrying the line
// and column it was found at. Records are decoded from the tree by field name with one rule set:
// keys match field names exactly, unknown keys are skipped with their values, a repeated field
// fails at once, and after the mapping the first required field never given fails.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::yaml {

// 1-based position in the text.
struct Mark {
    std::size_t line = 1;
    std::size_t column = 1;
};

struct Error {
    std::string message;
    Mark mark;

    // "<message> at line <L> column <C>"
    std::string text() const;
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
    enum class Kind {
        empty,  // nothing where a value may stand (a key without value, an empty document)
        null,   // an explicit null: null, Null, NULL or ~
        scalar,
        sequence,
        mapping,
    };
    Kind kind = Kind::empty;
    Mark mark;
    std::string text;                                  // scalar
    std::vector<NodePtr> items;                        // sequence
    std::vector<std::pair<NodePtr, NodePtr>> entries;  // mapping, in document order, repeats kept
};

inline constexpr std::size_t default_max_depth = 128;

// The single document of `text`; an empty text is an empty document. A second document, nesting
// (aliases expanded) deeper than `max_depth` ("recursion limit exceeded") and syntax errors fail.
std::expected<NodePtr, Error> parse_document(std::string_view text, std::size_t max_depth = default_max_depth);

// "invalid type: <what the node is>, expected <expected>"
Error invalid_type(const Node& node, std::string_view expected);

// A scalar's text; an empty value is the empty text; anything else fails as an invalid type.
std::expected<std::string, Error> read_text(const Node& node);
// Nothing for an empty value or null, else the text.
std::expected<std::optional<std::string>, Error> read_optional_text(const Node& node);

struct Field {
    std::string_view name;
    bool required = true;
};

// Decodes a record's fields from `node` with the rule set above. An empty value counts as an empty
// mapping; any other kind but a mapping fails as an invalid type naming `expected` (for example
// "struct IACContent"). `on_field` decodes the value of field number i.
using FieldReader = std::function<std::expected<void, Error>(std::size_t index, const Node& value)>;
std::expected<void, Error> read_record(const Node& node, std::string_view expected, std::span<const Field> fields,
                                       const FieldReader& on_field);

// The entries of a mapping (an empty value has none); any other kind fails naming `expected`.
std::expected<std::span<const std::pair<NodePtr, NodePtr>>, Error> read_mapping(const Node& node,
                                                                                std::string_view expected);

// The items of a sequence (an empty value has none); any other kind fails naming `expected`.
std::expected<std::span<const NodePtr>, Error> read_sequence(const Node& node, std::string_view expected);

}  // namespace corvo::yaml
