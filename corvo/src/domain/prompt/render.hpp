#pragma once
// Rendering a prompt node tree within a token budget: isolates are rendered first within their own
// budgets, then a binary search over the tree's distinct priorities finds the lowest threshold
// whose count fits, and the tree is rendered at that threshold. Nodes below the threshold are
// dropped; a run of dropped children of a group leaves one "...\n" marker.

#include "domain/prompt/prompt_node.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace corvo::prompt {

struct TreeRenderResult {
    NodeRenderOutput output;
    std::int32_t threshold = 0;
};

// A negative budget fits nothing: the tree is then rendered at its highest priority.
std::expected<TreeRenderResult, std::string> render_prompt_tree(const NodePtr& root, const TokenCounter& counter,
                                                                std::int64_t budget);

std::expected<void, std::string> hydrate_isolates(const NodePtr& node, const TokenCounter& counter);
std::expected<std::uint64_t, std::string> count_token_with_priority(const NodePtr& root, const TokenCounter& counter,
                                                                    std::int32_t threshold);
std::expected<NodeRenderOutput, std::string> render_with_priority(const NodePtr& node, std::int32_t threshold,
                                                                  std::uint32_t index);
// The message nodes of a rendered tree at or above the threshold, in tree order.
std::vector<MessageRecord> collect_messages(const NodePtr& node, std::int32_t threshold);

// The distinct effective priorities reachable from the root, ascending.
std::vector<std::int32_t> priority_levels(const NodePtr& root);

}  // namespace corvo::prompt
