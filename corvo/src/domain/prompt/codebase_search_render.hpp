#pragma once
// The variables a codebase search found, rendered as the workspace section of the search's prompt
// templates within a token budget: the best (last) variables and each one's first lines are the
// last to go.

#include "domain/prompt/prompt_node.hpp"
#include "domain/records/context/prompt_variable_records.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace corvo::prompt {

inline constexpr std::string_view multi_content_render_target = "claude35_multi_content";

// The rendered messages, each a list of content parts (as text parts for the multi-content
// target, else one part holding the message's text); an error with a displayable text.
// `workspace_path` names the searched workspace in the section; `counter` is the local one when
// absent.
std::expected<std::vector<std::vector<context::Multimedia>>, std::string> render_codebase_search_variables(
    const std::vector<context::Variable>& variables, std::string_view target, std::string workspace_path,
    std::int64_t budget, std::shared_ptr<const TokenCounter> counter = nullptr);

}  // namespace corvo::prompt
