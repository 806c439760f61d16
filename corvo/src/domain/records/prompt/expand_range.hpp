#pragma once
// Widening an editor selection to cover every function in which it starts or ends, and listing the
// syntax nodes that lie wholly inside the widened range. Offsets count characters.

#include "infrastructure/ide_model/text_document.hpp"
#include "infrastructure/parser/tree_sitter.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvo::prompt {

struct IFunctionsRange {
    ide_model::Range range;
    std::optional<std::string> uri;
    std::optional<std::uint64_t> version;
    std::string text;
    std::string identifier;
    std::string node_type;
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;
};
CORVO_JSON_RECORD(IFunctionsRange, (), (range, uri, version, text, identifier, node_type, start_index, end_index))
constexpr json::RecordOptions corvo_json_options(const IFunctionsRange*) { return {.null_for_absent = true}; }

struct ExpandRangeToFunctionsRes {
    ide_model::Range range;
    std::uint64_t content_length = 0;
    std::vector<IFunctionsRange> select_functions;
};
CORVO_JSON_RECORD(ExpandRangeToFunctionsRes, (), (range, content_length, select_functions))

// The first node (in list order) whose end is at or after the position, when it starts at or
// before it.
std::optional<parser::SyntaxNodeInfo> find_enclosing_function(const ide_model::VSTextDocument& document,
                                                              std::span<const parser::SyntaxNodeInfo> nodes,
                                                              std::uint64_t line, std::uint64_t character);

// A reversed selection is taken in order (its ends swapped) first. The document must have its
// line offsets.
ExpandRangeToFunctionsRes expand_range_to_functions(const ide_model::VSTextDocument& document,
                                                    std::span<const parser::SyntaxNodeInfo> nodes,
                                                    const ide_model::Range& selection);

}  // namespace corvo::prompt

CORVO_JSON_RECORD_EXTERN(corvo::prompt::IFunctionsRange);
CORVO_JSON_RECORD_EXTERN(corvo::prompt::ExpandRangeToFunctionsRes);
