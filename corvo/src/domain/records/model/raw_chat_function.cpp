/*
 * Maps each RawChatFunction to its wire and log names through one table indexed by code, and reads
 * the code from JSON. Parsing a wire name searches the same table, so both directions stay in
 * agreement.
 */
#include "domain/records/model/raw_chat_function.hpp"

#include "infrastructure/protocol/int_code.hpp"

#include <array>

namespace corvo::model {

namespace {

struct Names {
    std::string_view wire;
    std::string_view log;
};

// Row order must follow the enum values, because a row's index is the code. The log name cannot be
// derived from the wire name: git_ai logs as "Git" and ui_builder_v2 as "UIBuilder".
constexpr std::array<Names, raw_chat_function_count> names = {{
    {"unknown", "Unknown"},
    {"chat", "Chat"},
    {"builder", "Builder"},
    {"git_ai", "Git"},
    {"inline_chat", "InlineChat"},
    {"ui_builder_v2", "UIBuilder"},
    {"vond_coder", "VondCoder"},
    {"vond_builder", "VondBuilder"},
    {"chat_v3", "ChatV3"},
    {"custom_agent_generation", "CustomAgentGeneration"},
    {"builder_v3", "BuilderV3"},
    {"utils", "Utils"},
    {"code_reviewer", "CodeReviewer"},
    {"refactor", "Refactor"},
    {"code_review_summary", "CodeReviewSummary"},
    {"system_diagnosis", "SystemDiagnosis"},
}};

}  // namespace

std::string_view raw_chat_function_wire_name(RawChatFunction f) { return names.at(static_cast<std::size_t>(f)).wire; }

std::string raw_chat_function_to_string(RawChatFunction f) { return std::string(raw_chat_function_wire_name(f)); }

// The index of the first matching row becomes the code, so "chat" gives 1. The text "unknown" is a
// valid name and yields code 0, not an error.
std::expected<RawChatFunction, std::string> parse_raw_chat_function(std::string_view text) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i].wire == text) return static_cast<RawChatFunction>(i);
    return std::unexpected("Invalid raw chat function: " + std::string(text));
}

std::string_view raw_chat_function_log_name(RawChatFunction f) { return names.at(static_cast<std::size_t>(f)).log; }

std::string corvo_json_debug(RawChatFunction f) { return std::string(raw_chat_function_log_name(f)); }

}  // namespace corvo::model

namespace corvo::json {

Result<model::RawChatFunction> Codec<model::RawChatFunction>::decode(const bj::value& v, DecodeContext& ctx) {
    auto code = Codec<std::uint8_t>::decode(v, ctx);
    if (!code) return std::unexpected(std::move(code.error()));
    // Checked before the cast, since a value such as 16 would fit the enum's byte but have no row
    // in the name table. The list of codes feeds the message and must grow together with
    // raw_chat_function_count.
    if (*code >= model::raw_chat_function_count) {
        static constexpr int codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        return std::unexpected(ctx.error(int_code_message(*code, codes)));
    }
    return static_cast<model::RawChatFunction>(*code);
}

}  // namespace corvo::json
