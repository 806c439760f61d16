#include "framework/core/tool_call_state.hpp"

#include <boost/json/serialize.hpp>

#include <array>
#include <span>

namespace corvo::framework::core {

namespace {

constexpr std::array<std::string_view, 7> state_names = {"PendingConfirmation", "Confirmed", "Skipped", "Streaming",
                                                         "Running",             "Completed", "Failed"};
constexpr std::array<std::string_view, 2> completion_names = {"Success", "PartialSuccess"};

}  // namespace

std::string tool_call_state_text(const ToolCallState& state) {
    if (const auto* phase = std::get_if<ToolCallPhase>(&state))
        return std::string(state_names[static_cast<std::size_t>(*phase)]);
    if (const auto* done = std::get_if<ToolCallCompletion>(&state))
        return "Completed(" + std::string(completion_names[static_cast<std::size_t>(done->kind)]) + "(" +
               boost::json::serialize(done->result) + "))";
    const auto& failed = std::get<ToolCallFailure>(state);
    std::string out = "Failed { error_message: " + boost::json::serialize(boost::json::value(failed.error_message)) +
                      ", failed_result: ";
    out += failed.failed_result ? "Some(" + boost::json::serialize(*failed.failed_result) + ")" : "None";
    return out + " }";
}

}  // namespace corvo::framework::core

namespace corvo::json {

namespace {

namespace fc = framework::core;

DecodeError unknown_variant(const DecodeContext& ctx, std::string_view name, std::span<const std::string_view> names) {
    return ctx.error("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
}

std::optional<fc::ToolCallPhase> phase_named(std::string_view name) {
    for (std::size_t i = 0; i < 5; ++i)
        if (fc::state_names[i] == name) return static_cast<fc::ToolCallPhase>(i);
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

Result<fc::ToolCallCompletion> decode_completion(const bj::value& v, DecodeContext& ctx) {
    if (!v.is_object() && !v.is_string()) return std::unexpected(invalid_type(ctx, v, "enum ToolCallCompletion"));
    std::string_view name = v.is_string() ? std::string_view(v.get_string()) : std::string_view{};
    const bj::value* body = nullptr;
    if (v.is_object()) {
        auto entry = single_entry(v, ctx, "enum ToolCallCompletion with a single key");
        if (!entry) return std::unexpected(std::move(entry.error()));
        name = (*entry)->key();
        body = &(*entry)->value();
    }
    for (std::size_t i = 0; i < fc::completion_names.size(); ++i) {
        if (fc::completion_names[i] != name) continue;
        if (!body) return std::unexpected(ctx.error("invalid type: unit variant, expected newtype variant"));
        return fc::ToolCallCompletion{static_cast<fc::ToolCallCompletion::Kind>(i), *body};
    }
    return std::unexpected(unknown_variant(ctx, name, fc::completion_names));
}

}  // namespace

Result<fc::ToolCallState> Codec<fc::ToolCallState>::decode(const bj::value& v, DecodeContext& ctx) {
    if (v.is_string()) {
        std::string_view name = v.get_string();
        if (auto phase = phase_named(name)) return fc::ToolCallState{*phase};
        if (name == "Completed")
            return std::unexpected(ctx.error("invalid type: unit variant, expected newtype variant"));
        if (name == "Failed") return std::unexpected(ctx.error("invalid type: unit variant, expected struct variant"));
        return std::unexpected(unknown_variant(ctx, name, fc::state_names));
    }
    if (!v.is_object()) return std::unexpected(invalid_type(ctx, v, "enum ToolCallState"));
    auto entry = single_entry(v, ctx, "enum ToolCallState with a single key");
    if (!entry) return std::unexpected(std::move(entry.error()));
    std::string_view name = (*entry)->key();
    const bj::value& body = (*entry)->value();
    ctx.push(name);
    Result<fc::ToolCallState> out = std::unexpected(unknown_variant(ctx, name, fc::state_names));
    if (auto phase = phase_named(name)) {
        if (body.is_null()) out = fc::ToolCallState{*phase};
        else out = std::unexpected(invalid_type(ctx, body, "unit variant"));
    } else if (name == "Completed") {
        auto c = decode_completion(body, ctx);
        if (c) out = fc::ToolCallState{std::move(*c)};
        else out = std::unexpected(std::move(c.error()));
    } else if (name == "Failed") {
        auto f = Codec<fc::ToolCallFailure>::decode(body, ctx);
        if (f) out = fc::ToolCallState{std::move(*f)};
        else out = std::unexpected(std::move(f.error()));
    }
    if (out) ctx.pop();
    return out;
}

bj::value Codec<fc::ToolCallState>::encode(const fc::ToolCallState& state) {
    if (const auto* phase = std::get_if<fc::ToolCallPhase>(&state))
        return bj::value(fc::state_names[static_cast<std::size_t>(*phase)]);
    bj::object o;
    if (const auto* done = std::get_if<fc::ToolCallCompletion>(&state)) {
        bj::object inner;
        inner[fc::completion_names[static_cast<std::size_t>(done->kind)]] = done->result;
        o["Completed"] = std::move(inner);
    } else {
        o["Failed"] = Codec<fc::ToolCallFailure>::encode(std::get<fc::ToolCallFailure>(state));
    }
    return o;
}

}  // namespace corvo::json
