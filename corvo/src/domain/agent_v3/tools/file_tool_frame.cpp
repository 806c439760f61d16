/*
 * Holds the small helpers that file tools call around their real work: choosing a prompt scene,
 * resolving a path, obtaining the environment and counting lines. Where the environment reports a
 * failure as plain text, the helpers wrap it in a ToolError, so a tool can return it as it stands.
 */
#include "domain/agent_v3/tools/file_tool_frame.hpp"

#include "framework/core/error.hpp"

#include <boost/json/serialize.hpp>

#include <array>

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;

AgentScene agent_scene_of(std::uint8_t agent_type) {
    using S = AgentScene;
    // Agent type codes 3 to 29.
    static constexpr std::array<S, 27> table = {
        S::chat,          S::inline_chat,   S::builder,       S::ui_builder_v2, S::ui_builder_v2, S::ui_builder_v2,
        S::ui_builder_v2, S::ui_builder_v2, S::vond_coder,    S::vond_coder,    S::builder_v3,    S::builder_v3,
        S::chat_v3,       S::builder_v3,    S::vond_builder,  S::vond_builder,  S::vond_builder,  S::builder,
        S::vond_builder,  S::vond_builder,  S::refactor,      S::refactor,      S::refactor,      S::refactor,
        S::code_reviewer, S::builder,       S::code_review_summary,
    };
    // This test must come before the subtraction: a code of 2 would give index -1, far outside the
    // table. Code 3 reads entry 0 (chat), code 15 entry 12 (chat_v3) and code 29 the last, entry
    // 26.
    if (agent_type < 3 || agent_type > 29) return S::builder;
    return table[agent_type - 3];
}

framework::tool::ToolError params_missing(std::string_view tool, const boost::json::value& schema) {
    return framework::tool::ToolError{
        te::InvalidParam{std::string(tool), boost::json::serialize(schema), "Params is missing"}};
}

boost::asio::awaitable<std::expected<std::string, framework::tool::ToolError>> resolve_cfs_path(
    ApplyPatchEnvironment& env, std::string path) {
    const bool gate = co_await env.virtual_paths_enabled();
    // Capturing env by reference works because the resolution is awaited here, while the caller
    // keeps env alive.
    auto real = co_await ckg::resolve_cfs_path(std::move(path), gate, [&env](std::string uri) {
        return env.resolve_virtual_path(std::move(uri));
    });
    if (!real) co_return std::unexpected(framework::tool::ToolError{te::RawError{std::move(real.error())}});
    co_return std::move(*real);
}

std::expected<std::shared_ptr<FileToolEnvironment>, framework::tool::ToolError> file_environment_of(
    const FileToolEnvironmentFactory& factory, const framework::tool::ToolContext& context) {
    auto env = factory(context);
    if (!env) return std::unexpected(framework::tool::ToolError{te::RawError{std::move(env.error())}});
    return std::move(*env);
}

std::size_t count_text_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::size_t n = 0;
    for (char c : text)
        if (c == '\n') ++n;
    // Text after the last line feed counts as one more line: "a\nb" and "a\nb\n" both give 2, and
    // "\n" gives 1. The early return for empty text also keeps back() from being called on
    // nothing.
    return text.back() == '\n' ? n : n + 1;
}

}  // namespace corvo::agent_v3::tools
