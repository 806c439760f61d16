/*
 * Turns a stream item into one line of text, testing for the error state first and then trying the
 * event kinds in turn; the vector overload applies this in order, so text n belongs to item n.
 */
#pragma once
// Short text forms of stream items, so that tests compare whole streams as lists of texts.

#include "framework/llm/llm.hpp"

#include "corvo/base/json_text.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace corvo::language_models_test {

namespace llm = framework::llm;

// No usage gives an empty text, so callers append the result unconditionally; counts 3, 4 and 7
// give " u=3/4/7".
inline std::string usage_text(const std::optional<llm::LLMUsage>& u) {
    if (!u) return "";
    return fmt::format(" u={}/{}/{}", u->prompt_tokens, u->completion_tokens, u->total_tokens);
}

// "Text(abc)", "Text(Reasoning: r|r)", "ToolCall(id,name,{args},index)", "Finish", "Error(text)";
// usage follows as " u=p/c/t".
inline std::string describe(const llm::LLMStreamItem& item) {
    namespace ev = llm::llm_stream_event;
    // Must come first: dereferencing an item that holds an error is undefined.
    if (!item) return "Error(" + item.error().text() + ")";
    if (const auto* t = std::get_if<ev::Text>(&*item))
        return "Text(" + t->content.str() + (t->reasoning ? "|" + *t->reasoning : "") + ")" + usage_text(t->usage);
    if (const auto* c = std::get_if<ev::ToolCall>(&*item))
        return fmt::format("ToolCall({},{},{},{})", c->tool_call.id, c->tool_call.function.name,
                           json::to_text(c->tool_call.function.arguments), c->tool_call.index) +
               usage_text(c->usage);
    if (const auto* f = std::get_if<ev::Finish>(&*item)) return "Finish" + usage_text(f->usage);
    // An event kind not tried above lands here, and its usage is left out.
    return "FeeUsage";
}

inline std::vector<std::string> describe(const std::vector<llm::LLMStreamItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(describe(i));
    return out;
}

}  // namespace corvo::language_models_test
