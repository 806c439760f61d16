#pragma once
// SEARCH/REPLACE blocks: the edit plan grammar, their resolution against a file text (exact, then
// with adapted line ends, then through the text searcher), their location without applying them,
// and the small helpers the apply flows share.

#include "domain/apply/apply_error.hpp"
#include "domain/apply/replaceable_block.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/json/array.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::apply {

using EditBlocks = std::vector<SearchReplaceFixResponseItem>;
// The new text, or one error text per failed block, in block order.
using Resolution = std::expected<std::string, std::vector<std::string>>;

inline constexpr std::string_view full_text_write_error =
    "there can only be one full text write operation in search plan";

// The blocks of an edit plan in plan order, or InvalidData ("edit_plan", code 400).
std::expected<EditBlocks, ApplyError> parse_search_replace_blocks(std::string plan);

Resolution edit_resolver(const chat::AgentContext& context, EditBlocks blocks, std::string content);

// Blocks whose SEARCH text is an exact excerpt of the working text at their turn, or the errors.
std::expected<EditBlocks, std::vector<std::string>> find_replaceable_blocks(const chat::AgentContext& context,
                                                                            EditBlocks blocks,
                                                                            std::string code_before);

boost::json::array blocks_to_prompt_json(const EditBlocks& blocks);
EditBlocks not_changed_blocks(const EditBlocks& blocks);
std::string not_found_error_text(std::string_view old_str);
std::vector<std::string> not_found_error_texts(const EditBlocks& blocks);
// The new text, or System with the error texts joined by ",".
std::expected<std::string, ApplyError> resolution_to_apply_result(Resolution resolution);
std::string crlf_expand(std::string_view text);
std::string replace_first(std::string text, std::string_view pattern, std::string_view replacement);

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator);
// Lines separated by line feeds; a final line feed starts no further line; "" has none.
std::size_t count_lines(std::string_view text);

}  // namespace corvo::apply
