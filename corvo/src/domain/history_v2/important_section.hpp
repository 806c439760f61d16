#pragma once
// The rules of the user's request that must outlive a summary: the newest important section before
// a checkpoint, its terminal list refreshed, rendered as one text.

#include "domain/records/chat/agent_context.hpp"
#include "domain/stores/history_v2/history_v2_entity.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::history_v2 {

// The template values of a terminal list: has_terminal_info, max_terminals_count (5 when the IDE
// sets no maximum), available_terminals_count, available_terminals (one line per terminal, or a
// sentence when there is none, inside one <available_terminal> block), terminal_shell_type.
std::map<std::string, std::string> terminal_info_variables(const std::string& default_shell_type,
                                                           const std::vector<protocol::TerminalInfoItem>& terminals,
                                                           std::optional<std::int32_t> max_terminal_count);

// Nothing when a record at or after `index` has its own section, or no record before it has one.
std::optional<std::string> get_important_user_message_prompt_section(const chat::AgentContext& context,
                                                                     const std::vector<HistoryV2Entity>& records,
                                                                     std::size_t index);

}  // namespace corvo::history_v2
