#pragma once
// The system-side sections of a prompt: the base prompt message (product, model, platform,
// language and tool-call conventions) and the response message (answer format and signals). Each
// builder adds a message node under the caller's node; rendering happens later.

#include "domain/prompt/prompt_node.hpp"
#include "domain/prompt/render_input.hpp"
#include "domain/prompt/template_wrapper.hpp"

#include <optional>
#include <string>

namespace corvo::prompt {

// Which sections a render builds; absent options build every section.
struct PromptSectionRenderOptions {
    bool system = true;
    bool relevant_contexts = true;
    bool user_input = true;
    bool history = true;
    bool response = true;
    bool final_input = true;
    bool rules = true;
    bool session_context = true;
};

// What the section builders read of their renderer.
struct SectionRenderer {
    std::string model_name;
    std::optional<PromptSectionRenderOptions> options;
    const PromptTemplateWrapper& templates;
};

void construct_base_prompt(const SectionRenderer& renderer, const RenderInput& input, const NodePtr& parent,
                           bool use_inline_chat_prompt, const std::string& intent,
                           const std::optional<std::string>& combined_rules_response);

void construct_response(const SectionRenderer& renderer, const RenderInput& input, const NodePtr& parent,
                        PromptRole role);

}  // namespace corvo::prompt
