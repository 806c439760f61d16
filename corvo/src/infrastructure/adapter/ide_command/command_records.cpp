#include "infrastructure/adapter/ide_command/command_records.hpp"

namespace corvo::ide_command {

std::string_view privacy_mode_log_text(AppPrivacyMode mode) {
    switch (mode) {
        case AppPrivacyMode::on: return "On";
        case AppPrivacyMode::off: return "Off";
        case AppPrivacyMode::unknown: return "Unknown";
    }
    return "Unknown";
}

std::string_view abtest_key_text(ABTestKey key) {
    static constexpr std::array<std::string_view, 8> texts = {
        "shallow_memento",       "core_memory",          "vemo_code_review_skill",       "vemo_debugger_skill",
        "vemo_ui_code_design",   "vemo_generate_mini_app_skill", "vemo_knowledges_skill", "vemo_insights_skill",
    };
    return texts[static_cast<std::size_t>(key)];
}

}  // namespace corvo::ide_command
