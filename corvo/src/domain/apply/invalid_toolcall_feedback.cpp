/*
 * Turns the tool call errors that a model can correct into text for it, and hands every other kind
 * back unchanged as the error.
 */
#include "domain/apply/invalid_toolcall_feedback.hpp"

#include "domain/apply/text_searcher.hpp"
#include "domain/toolcall/tools/command_tools.hpp"

namespace corvo::apply {

namespace te = framework::core::tool_error;

std::expected<std::string, framework::core::ToolError> invalid_toolcall_feedback(framework::core::ToolError error) {
    if (auto* invalid = std::get_if<te::InvalidParam>(&error)) {
        // A message of nothing but white space would tell the model nothing, so the fixed JSON
        // text replaces it.
        if (trim_unicode(invalid->message).empty()) return std::string(toolcall::json_feedback_text);
        return std::move(invalid->message);
    }
    if (auto* missing = std::get_if<te::ToolNotFound>(&error)) return toolcall::not_found_feedback_text(missing->value);
    if (std::holds_alternative<te::ToolNameEmpty>(error)) return std::string(toolcall::empty_name_feedback_text);
    return std::unexpected(std::move(error));
}

}  // namespace corvo::apply
