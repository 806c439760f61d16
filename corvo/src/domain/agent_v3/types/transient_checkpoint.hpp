#pragma once
// The part of a v3 agent's checkpoint that stays in memory beside the stored one: the render cache
// and the generation task context (the hybrid checkpoint provider keeps it).

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/agent_v3/types/render_cache.hpp"

#include "corvo/base/json_codec.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvo::agent_v3 {

struct TransientCheckpoint {
    std::optional<RenderCache> render_cache;
    std::shared_ptr<const GenTaskContext> gen_task_context;
};
CORVO_JSON_RECORD(TransientCheckpoint, (), (render_cache, gen_task_context))
constexpr json::RecordOptions corvo_json_options(const TransientCheckpoint*) { return {.null_for_absent = true}; }

}  // namespace corvo::agent_v3

namespace corvo::json {

template <>
struct Codec<std::shared_ptr<const agent_v3::GenTaskContext>> {
    static Result<std::shared_ptr<const agent_v3::GenTaskContext>> decode(const bj::value& v, DecodeContext& ctx) {
        auto context = Codec<agent_v3::GenTaskContext>::decode(v, ctx);
        if (!context) return std::unexpected(std::move(context.error()));
        return std::make_shared<const agent_v3::GenTaskContext>(std::move(*context));
    }
    static bj::value encode(const std::shared_ptr<const agent_v3::GenTaskContext>& v) {
        return v ? Codec<agent_v3::GenTaskContext>::encode(*v) : bj::value(nullptr);
    }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::TransientCheckpoint);
