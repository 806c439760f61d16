#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/agent_v3/types/tool_call_model.hpp"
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

constexpr std::array<std::string_view, 7> state_names = {"PendingConfirmation", "Confirmed", "Skipped", "Streaming",
                                                         "Running",             "Completed", "Failed"};
constexpr std::array<std::string_view, 2> completion_names = {"Success", "PartialSuccess"};
constexpr std::array<std::string_view, 3> mode_names = {"auto", "none", "required"};

DecodeError unknown_variant(const DecodeContext& ctx, std::string_view name, std::span<const std::string_view> names) {
    return ctx.error("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

std::optional<agent_v3::ToolCallPhase> phase_named(std::string_view name) {
    for (std::size_t i = 0; i < 5; ++i)
        if (state_names[i] == name) return static_cast<agent_v3::ToolCallPhase>(i);
    return std::nullopt;
}

// A one-key object {name: body} as an externally tagged variant.
Result<const bj::key_value_pair*> single_entry(const bj::value& v, DecodeContext& ctx, std::string_view what) {
    const auto& o = v.get_object();
    if (o.size() != 1)
        return std::unexpected(ctx.error("invalid length " + std::to_string(o.size()) + ", expected " +
                                         std::string(what)));
    return &*o.begin();
}

Result<agent_v3::ToolCallCompletion> decode_completion(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_object() && !v.is_string())
        return std::unexpected(invalid_type(ctx, v, "enum ToolCallCompletion"));
    std::string_view name = v.is_string() ? std::string_view(v.get_string()) : std::string_view{};
    const bj::value* body = nullptr;
    if (v.is_object()) {
        auto entry = single_entry(v, ctx, "enum ToolCallCompletion with a single key");
        if (!entry) return std::unexpected(std::move(entry.error()));
        name = (*entry)->key();
        body = &(*entry)->value();
    }
    for (std::size_t i = 0; i < completion_names.size(); ++i) {
        if (completion_names[i] != name) continue;
        if (!body) return std::unexpected(ctx.error("invalid type: unit variant, expected newtype variant"));
        return agent_v3::ToolCallCompletion{static_cast<agent_v3::ToolCallCompletion::Kind>(i), *body};
    }
    return std::unexpected(unknown_variant(ctx, name, completion_names));
}

}  // namespace

Result<agent_v3::ToolCallState> Codec<agent_v3::ToolCallState>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) {
        std::string_view name = v.get_string();
        if (auto phase = phase_named(name)) return agent_v3::ToolCallState{*phase};
        if (name == "Completed")
            return std::unexpected(ctx.error("invalid type: unit variant, expected newtype variant"));
        if (name == "Failed") return std::unexpected(ctx.error("invalid type: unit variant, expected struct variant"));
        return std::unexpected(unknown_variant(ctx, name, state_names));
    }
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "enum ToolCallState"));
    auto entry = single_entry(v, ctx, "enum ToolCallState with a single key");
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::string_view name = (*entry)->key();
    const bj::value& body = (*entry)->value();
    ctx.push(name);
    Result<agent_v3::ToolCallState> out = std::unexpected(unknown_variant(ctx, name, state_names));
    if (auto phase = phase_named(name)) {
        if (body.is_null()) out = agent_v3::ToolCallState{*phase};
        else out = std::unexpected(invalid_type(ctx, body, "unit variant"));
    } else if (name == "Completed") {
        auto c = decode_completion(body, ctx);
        if (c) out = agent_v3::ToolCallState{std::move(*c)};
        else out = std::unexpected(std::move(c.error()));
    } else if (name == "Failed") {
        auto f = Codec<agent_v3::ToolCallFailure>::decode(body, ctx);
        if (f) out = agent_v3::ToolCallState{std::move(*f)};
        else out = std::unexpected(std::move(f.error()));
    }
    if (out) ctx.pop();
    return out;
}

bj::value Codec<agent_v3::ToolCallState>::encode(const agent_v3::ToolCallState& state) {
    if (const auto* phase = std::get_if<agent_v3::ToolCallPhase>(&state))
        return bj::value(state_names[static_cast<std::size_t>(*phase)]);
    bj::object o;
    if (const auto* done = std::get_if<agent_v3::ToolCallCompletion>(&state)) {
        bj::object inner;
        inner[completion_names[static_cast<std::size_t>(done->kind)]] = done->result;
        o["Completed"] = std::move(inner);
    } else {
        o["Failed"] = Codec<agent_v3::ToolCallFailure>::encode(std::get<agent_v3::ToolCallFailure>(state));
    }
    return o;
}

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
