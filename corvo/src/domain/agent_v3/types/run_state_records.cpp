#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"

#include <array>

namespace corvo::agent_v3 {

std::expected<boost::json::value, std::string> serialize_user_state(const framework::DynData& state) {
    return framework::serialize_dyn<UserState>(state);
}

std::expected<boost::json::value, std::string> serialize_run_task_config(const framework::DynData& config) {
    return framework::serialize_dyn<V2RunTaskConfig>(config);
}

}  // namespace corvo::agent_v3

namespace corvo::json {

namespace {

constexpr std::array<std::string_view, 3> mode_names = {"auto", "none", "required"};

DecodeError unknown_variant(const DecodeContext& ctx, std::string_view name, std::span<const std::string_view> names) {
    return ctx.error("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

}  // namespace

Result<agent_v3::ToolChoiceMode> Codec<agent_v3::ToolChoiceMode>::decode(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_string()) return std::unexpected(invalid_type(ctx, v, "variant identifier"));
    std::string_view name = v.get_string();
    for (std::size_t i = 0; i < mode_names.size(); ++i)
        if (mode_names[i] == name) return static_cast<agent_v3::ToolChoiceMode>(i);
    return std::unexpected(unknown_variant(ctx, name, mode_names));
}

bj::value Codec<agent_v3::ToolChoiceMode>::encode(agent_v3::ToolChoiceMode mode) {
    return bj::value(mode_names[static_cast<std::size_t>(mode)]);
}

Result<agent_v3::ToolChoice> Codec<agent_v3::ToolChoice>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) {
        auto mode = Codec<agent_v3::ToolChoiceMode>::decode(v, ctx);
        if (!mode) return std::unexpected(std::move(mode.error()));
        return agent_v3::ToolChoice{*mode};
    }
    if (v.is_object()) {
        auto full = Codec<agent_v3::ToolChoiceFullMode>::decode(v, ctx);
        if (!full) return std::unexpected(std::move(full.error()));
        return agent_v3::ToolChoice{std::move(*full)};
    }
    return std::unexpected(invalid_type(ctx, v, "a tool choice mode or object"));
}

bj::value Codec<agent_v3::ToolChoice>::encode(const agent_v3::ToolChoice& choice) {
    if (const auto* mode = std::get_if<agent_v3::ToolChoiceMode>(&choice))
        return Codec<agent_v3::ToolChoiceMode>::encode(*mode);
    return Codec<agent_v3::ToolChoiceFullMode>::encode(std::get<agent_v3::ToolChoiceFullMode>(choice));
}

}  // namespace corvo::json
