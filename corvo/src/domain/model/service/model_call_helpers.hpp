#pragma once
// Small pure functions of the model service's calls: the message list adapted to the selected
// model, template-variable readers, the prompt context with short lists, and the figures and
// identifiers of a raw chat request.

#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/records/model/custom_model.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::model {

using RawChatMessage = history_v2::LLMRawChatMessage;
// The name-to-text map of a prompt's variables.
using TemplateVariables = std::map<std::string, std::string>;

inline constexpr std::string_view images_not_supported_text =
    "(User have send some images, but you are not able to proceed them)";

// Blank text parts go; for a model that cannot read images (`multimodal` present and false) a user
// message keeps only its non-blank text parts, and one left empty gets images_not_supported_text;
// an assistant message left without parts gets one empty text part. Order is kept and texts are
// not trimmed.
std::vector<RawChatMessage> adapt_messages_to_model(std::vector<RawChatMessage> messages, const CustomModel& model);

// True exactly when the map holds `name` with the text "true".
bool is_variable_true(const TemplateVariables& variables, std::string_view name);

// The pieces between commas, each trimmed; empty pieces stay ("" gives one empty piece).
std::vector<std::string> split_comma_list(std::string_view text);

// A copy of the prompt context whose every list keeps at most its first 10 entries.
inline constexpr std::size_t context_list_limit = 10;
boost::json::value limit_context_lists(const boost::json::value& context);

// The trimmed text inside the first element <tag ...>...</tag> (the shortest enclosed text, line
// ends included, attributes allowed); nothing when there is none. The tag name matches literally.
std::optional<std::string> extract_tag_text(std::string_view text, std::string_view tag);

// The text with Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view text);

// The local token estimate of a text: per code point 10 above U+007F, 2 for tab, line feed, form
// feed, carriage return and space, 3 otherwise; the sum divided by 10 rounded up, plus 8.
std::int32_t estimate_text_tokens(std::string_view text);
// The sum of estimate_text_tokens over every text part of every message.
std::uint32_t estimate_prompt_tokens(const std::vector<RawChatMessage>& messages);

// The part after the last "//" (the whole text without one).
std::string last_double_slash_segment(std::string_view text);

// The model's max-mode state: the stored smart-selection strategy (0 manual, 1 auto, 2 max); else
// 2 for a name ending in "__max"; else 0 with persisted meta and 3 without.
std::uint8_t model_max_mode(const CustomModel& model);
// The stored smart-selection strategy as its code, when the model has one.
std::optional<std::uint8_t> smart_selection_mode(const CustomModel& model);

// 16 lower-case hex digits of one random 64-bit value.
std::string random_span_hex();

}  // namespace corvo::model
