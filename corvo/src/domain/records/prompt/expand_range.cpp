#include "domain/records/prompt/expand_range.hpp"

#include <algorithm>
#include <utility>

namespace corvo::prompt {

namespace {

ide_model::Range make_range(ide_model::Position start, ide_model::Position end) {
    return {start, end, start == end, start.line == end.line};
}

}  // namespace

std::optional<parser::SyntaxNodeInfo> find_enclosing_function(const ide_model::VSTextDocument& document,
                                                              std::span<const parser::SyntaxNodeInfo> nodes,
                                                              std::uint64_t line, std::uint64_t character) {
    auto offset = document.offset_at(line, character);
    auto it = std::find_if(nodes.begin(), nodes.end(), [&](const auto& n) { return n.end_index >= offset; });
    if (it == nodes.end() || it->start_index > offset) return std::nullopt;
    return *it;
}

ExpandRangeToFunctionsRes expand_range_to_functions(const ide_model::VSTextDocument& document,
                                                    std::span<const parser::SyntaxNodeInfo> nodes,
                                                    const ide_model::Range& selection) {
    auto first = selection.start;
    auto last = selection.end;
    if (std::pair(last.line, last.character) < std::pair(first.line, first.character)) std::swap(first, last);
    auto s = document.offset_at(first.line, first.character);
    auto e = document.offset_at(last.line, last.character);
    if (e < s) std::swap(s, e);
    auto a = find_enclosing_function(document, nodes, first.line, first.character);
    auto b = find_enclosing_function(document, nodes, last.line, last.character);
    for (const auto* node : {a ? &*a : nullptr, b ? &*b : nullptr}) {
        if (!node) continue;
        s = std::min(s, node->start_index);
        e = std::max(e, node->end_index);
    }
    ExpandRangeToFunctionsRes out;
    for (const auto& node : nodes) {
        if (node.start_index < s || node.end_index > e) continue;
        IFunctionsRange item;
        item.range = make_range(document.position_at(node.start_index), document.position_at(node.end_index));
        item.uri = document.uri;
        item.version = document.version;
        item.text = document.get_text(item.range);
        item.identifier = node.identifier;
        item.node_type = node.node_type;
        item.start_index = node.start_index;
        item.end_index = node.end_index;
        out.select_functions.push_back(std::move(item));
    }
    out.range = make_range(document.position_at(s), document.position_at(e));
    out.content_length = e - s;
    return out;
}

}  // namespace corvo::prompt
