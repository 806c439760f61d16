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

std::string_view terminal_command_status_name(TerminalCommandStatus status) {
    switch (status) {
        case TerminalCommandStatus::Init: return "Init";
        case TerminalCommandStatus::Running: return "Running";
        case TerminalCommandStatus::Exited: return "Exited";
        case TerminalCommandStatus::RunningSkipped: return "RunningSkipped";
        case TerminalCommandStatus::CommandIdNotFound: return "CommandIdNotFound";
    }
    return "Init";
}

std::string_view abtest_key_text(ABTestKey key) {
    static constexpr std::array<std::string_view, 8> texts = {
        "shallow_memento",       "core_memory",          "vemo_code_review_skill",       "vemo_debugger_skill",
        "vemo_ui_code_design",   "vemo_generate_mini_app_skill", "vemo_knowledges_skill", "vemo_insights_skill",
    };
    return texts[static_cast<std::size_t>(key)];
}

}  // namespace corvo::ide_command

namespace corvo::json {

Result<ide_command::ViewFileResult> Codec<ide_command::ViewFileResult>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) return ide_command::ViewFileResult{std::string(v.get_string())};
    // the detailed answer's own error is not the one reported
    DecodeError mismatch = ctx.error("data did not match any variant of untagged enum ViewFileResult");
    auto detailed = Codec<ide_command::ViewFileV2Result>::decode(v, ctx);
    if (!detailed) return std::unexpected(std::move(mismatch));
    return ide_command::ViewFileResult{std::move(*detailed)};
}

bj::value Codec<ide_command::ViewFileResult>::encode(const ide_command::ViewFileResult& r) {
    if (const auto* text = std::get_if<std::string>(&r.form)) return bj::value(*text);
    return Codec<ide_command::ViewFileV2Result>::encode(std::get<ide_command::ViewFileV2Result>(r.form));
}

}  // namespace corvo::json
