/*
 * Decodes the YAML text of a prompt renderer into its record. Two tables pair section names with
 * members, and both are joined at compile time into one field list for the record reader. The
 * reader reports each value with its index in that list, and the index alone decides how the value
 * is read and which member receives it. The first error ends the decoding and the partly filled
 * record is dropped.
 */
#include "domain/model/prompt_renderer.hpp"

#include <array>

namespace corvo::model {
namespace {

using yaml::Error;
using yaml::Field;
using yaml::Node;

using Required = std::string PromptRenderer::*;
using Optional = std::optional<std::string> PromptRenderer::*;

// A new required section needs a member, a row here, and larger sizes both here and in the joined
// list. A size above the number of rows would still compile, leaving a row with an empty name and
// a null member pointer.
constexpr std::array<std::pair<std::string_view, Required>, 20> required_sections = {{
    {"history_user_input", &PromptRenderer::history_user_input},
    {"history", &PromptRenderer::history},
    {"relevant_contexts_current_file", &PromptRenderer::relevant_contexts_current_file},
    {"relevant_contexts_workspace", &PromptRenderer::relevant_contexts_workspace},
    {"relevant_contexts", &PromptRenderer::relevant_contexts},
    {"side_chat_rules", &PromptRenderer::side_chat_rules},
    {"snippet", &PromptRenderer::snippet},
    {"user_input", &PromptRenderer::user_input},
    {"user_input_str", &PromptRenderer::user_input_str},
    {"assistant_response", &PromptRenderer::assistant_response},
    {"assistant_response_extra_code_change", &PromptRenderer::assistant_response_extra_code_change},
    {"web_reference", &PromptRenderer::web_reference},
    {"relevant_web_search_contents", &PromptRenderer::relevant_web_search_contents},
    {"custom_agent_prompt", &PromptRenderer::custom_agent_prompt},
    {"available_instructions", &PromptRenderer::available_instructions},
    {"response", &PromptRenderer::response},
    {"relevant_context_documents", &PromptRenderer::relevant_context_documents},
    {"document_snippet", &PromptRenderer::document_snippet},
    {"toolcall_result", &PromptRenderer::toolcall_result},
    {"final_input", &PromptRenderer::final_input},
}};

// These rows follow the required ones in the joined list, so their index there is shifted by 20:
// index 22 is row 2, "browser_selection_snippet".
constexpr std::array<std::pair<std::string_view, Optional>, 7> optional_sections = {{
    {"user_files_changes", &PromptRenderer::user_files_changes},
    {"modified_file_changes", &PromptRenderer::modified_file_changes},
    {"browser_selection_snippet", &PromptRenderer::browser_selection_snippet},
    {"log_message_snippet", &PromptRenderer::log_message_snippet},
    {"environment_contexts", &PromptRenderer::environment_contexts},
    {"custom_user_rules", &PromptRenderer::custom_user_rules},
    {"lint_error_mention_snippet", &PromptRenderer::lint_error_mention_snippet},
}};

// The size must equal the sum of both tables, 20 + 7 = 27. Too small a size fails to compile,
// since the out-of-range write happens in a constant expression; too large a size leaves unnamed
// fields at the end.
constexpr auto fields = [] {
    std::array<Field, 27> out{};
    for (std::size_t i = 0; i < required_sections.size(); ++i) out[i] = {required_sections[i].first, true};
    for (std::size_t i = 0; i < optional_sections.size(); ++i)
        out[required_sections.size() + i] = {optional_sections[i].first, false};
    return out;
}();

}  // namespace

std::expected<PromptRenderer, PromptDocumentError> decode_prompt_renderer(std::string_view text) {
    // The parsed document has to stay alive until the record is read, because the callback works
    // on its nodes.
    auto root = yaml::parse_document(text, prompt_yaml_max_depth);
    if (!root) return std::unexpected(root.error());
    PromptRenderer out;
    auto read = yaml::read_record(**root, "struct PromptRenderer", fields,
                                  [&](std::size_t index, const Node& value) -> std::expected<void, Error> {
                                      // Relies on the required sections coming first in the list:
                                      // indexes 0 to 19 go here, and 20 to 26 go to the optional
                                      // table.
                                      if (index < required_sections.size()) {
                                          auto section = yaml::read_text(value);
                                          if (!section) return std::unexpected(section.error());
                                          out.*required_sections[index].second = std::move(*section);
                                          return {};
                                      }
                                      auto section = yaml::read_optional_text(value);
                                      if (!section) return std::unexpected(section.error());
                                      // The whole optional is assigned, so a section without text
                                      // is stored as absent rather than as an empty string.
                                      out.*optional_sections[index - required_sections.size()].second =
                                          std::move(*section);
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error());
    return out;
}

}  // namespace corvo::model
