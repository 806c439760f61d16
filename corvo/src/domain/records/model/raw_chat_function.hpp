#pragma once
// The function a model call is made for, which is also the scene its catalogue is kept under.
// In JSON records it travels as its code; requests, cache rows and file paths use its wire name;
// logs print its log name.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvo::model {

enum class RawChatFunction : std::uint8_t {
    unknown = 0,
    chat = 1,
    builder = 2,
    git_ai = 3,
    inline_chat = 4,
    ui_builder_v2 = 5,
    vond_coder = 6,
    vond_builder = 7,
    chat_v3 = 8,
    custom_agent_generation = 9,
    builder_v3 = 10,
    utils = 11,
    code_reviewer = 12,
    refactor = 13,
    code_review_summary = 14,
    system_diagnosis = 15,
};
inline constexpr int raw_chat_function_count = 16;

// The scene of a model or agent call: the same sixteen codes and names.
using AgentScene = RawChatFunction;

std::string_view raw_chat_function_wire_name(RawChatFunction f);
std::string raw_chat_function_to_string(RawChatFunction f);
// Exact, case-sensitive; anything else fails with "Invalid raw chat function: " and the text.
std::expected<RawChatFunction, std::string> parse_raw_chat_function(std::string_view text);
std::string_view raw_chat_function_log_name(RawChatFunction f);

// The diagnostic form is the log name.
std::string corvo_json_debug(RawChatFunction f);

}  // namespace corvo::model

namespace corvo::json {

// The JSON form is the code: 0 to 15 read, 16 to 255 fail with the list of codes, anything
// beyond a byte fails as out of range.
template <>
struct Codec<model::RawChatFunction> {
    static Result<model::RawChatFunction> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::RawChatFunction f) { return bj::value(static_cast<std::uint64_t>(f)); }
};

}  // namespace corvo::json
