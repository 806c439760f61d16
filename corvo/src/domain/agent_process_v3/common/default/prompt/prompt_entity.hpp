#pragma once
// A turn's prompt entity: the render context, the user's input and query parts, and the template
// variables, with the steps that fill the variables shared by every turn.

#include "domain/agent_process_v3/common/default/prompt/prompt_services.hpp"
#include "domain/agent_v3/types/prompt_inputs.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_process_v3 {

using agent_v3::UserQueryPart;

struct PromptEntity {
    std::shared_ptr<const context::Context> render_context;
    base::SharedValue<std::string> user_input;  // the first text part of the query
    std::vector<UserQueryPart> user_query;
    std::optional<std::vector<std::string>> mentioned_folders;
    PromptVariables variables;
};

std::string bool_text(bool value);

// The longest cursor line kept whole; longer lines end in "[... N chars omitted ...]".
inline constexpr std::size_t cursor_line_max_chars = 2000;

// The entity with the variables every turn has: text_to_image_url, system_type, date,
// blacklist_commands, the current file and cursor line, auto mode or powered_by, the terminals,
// is_init_command.
PromptEntity fill_common_prompt_variables(const agent_v3::PromptPlanContext& plan);
// The same with the plan's query handed over (the plan's own `user_query` is not read).
PromptEntity fill_common_prompt_variables(const agent_v3::PromptPlanContext& plan,
                                          std::vector<agent_v3::UserQueryPart> user_query);

// core_memory_enabled and core_memories when the service renders core memories; a failure is
// logged and changes nothing.
boost::asio::awaitable<void> with_core_memory_enabled_flag(PromptEntity* entity, agent_v3::PromptPlanContext plan,
                                                           std::shared_ptr<context_enricher::CoreMemoryService> service,
                                                           std::uint8_t agent_role);

// The cursor line's text as the prompt shows it.
std::string cap_cursor_line(std::string_view line);

}  // namespace corvo::agent_process_v3
