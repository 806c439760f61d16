#pragma once
// Pure rules of a turn of the client-rendered loop: the sections of a rendered user prompt kept
// beside it in the history, and the guard against a model repeating the same call.

#include "domain/records/history_v2/raw_chat_message.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::plan {

// The user's message content: a text, or an image (no text).
struct UserContentItem {
    bool is_image = false;
    std::string text;
};

struct UserPromptSections {
    std::optional<std::string> user_text;
    std::optional<std::string> important_rules_section;
    std::optional<std::string> response_section;
    std::optional<std::string> parent_agent_instruction;
    bool operator==(const UserPromptSections&) const = default;
};

// Every shortest non-overlapping "<tag>...</tag>" of the text (across lines), tags included.
std::vector<std::string> extract_tag(std::string_view text, std::string_view tag);

UserPromptSections extract_important_user_message_sections(const std::vector<UserContentItem>& user_content,
                                                           const std::vector<history_v2::LLMRawMultiContent>& parts,
                                                           bool native_function_calling);

// Parameters compared as the guard compares them: same kind, equal texts and flags; numbers equal
// only as two non-negative integers, two negative integers or two floating-point numbers of equal
// value; arrays element by element, objects by key whatever their member order.
bool same_params(const boost::json::value& a, const boost::json::value& b);

struct DispatchedCall {
    std::string name;
    boost::json::value params;
};

struct DuplicateGuardSettings {
    bool configured = false;  // a model configuration is present
    std::optional<std::uint64_t> max_duplicated_tool_calls;
    bool stop = false;
    bool reminder = false;
};

struct DuplicateGuardVerdict {
    std::optional<std::string> reminder;
    std::optional<std::uint64_t> stop_threshold;  // set: the turn stops
};

DuplicateGuardVerdict check_duplicate_calls(const DuplicateGuardSettings& settings,
                                            const std::vector<DispatchedCall>& dispatched, std::string_view name,
                                            const boost::json::value& params);

}  // namespace corvo::plan
