#pragma once
// Prompt sets: a kind and a list of templates, each with a small text map of metadata and its
// text. In the local prompt repository each set is a YAML document; the "misc" template of the
// vond builder and vond coder sets is itself a YAML map of named snippets. Decoding follows the
// YAML reader's record rules and gives the record or an error with its line and column. The set's
// kind and header are also what a catalogue template (`PromptTemplateInfo`) names in JSON.

#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::model {

// The nesting limit every prompt document is read with.
inline constexpr std::size_t prompt_yaml_max_depth = 128;

// The kind of a prompt set; the wire name is its YAML text, any other text reads as unknown.
enum class PromptKeyType : std::uint8_t {
    prompt_renderer,
    plan_v2,
    tools,
    summary,
    query_rewrite,
    plan,
    proposal,
    proposal_intent,
    agents,
    misc,
    vond_master_agent,
    vond_search_agent,
    vond_compact_prompt,
    vond_custom_sub_agent,
    vond_document_agent,
    vond_project_preparation_agent,
    vond_web_development_agent,
    custom_agent_generation,
    fast_apply,
    unknown,
};

// "prompt_renderer", ..., "master_agent", ..., "fast_apply"; "unknown" for unknown.
std::string_view prompt_key_type_wire_name(PromptKeyType type);
// The name used in messages: "PromptRenderer", "VondMasterAgent", ..., "Unknown".
std::string_view prompt_key_type_display_name(PromptKeyType type);
PromptKeyType prompt_key_type_from_wire_name(std::string_view text);

// In JSON the kind is its wire name; a text that is no wire name reads as unknown.
struct PromptTemplateMetadata {
    PromptKeyType name = PromptKeyType::unknown;
};
CORVO_JSON_RECORD(PromptTemplateMetadata, (), (name))

struct IACPromptTemplateItem {
    // "name" gives the template's role in its set ("system", "user", "misc", "prompt_renderer", ...).
    std::map<std::string, std::string> meta;
    std::string content;
};

// One prompt set document.
struct IACContent {
    PromptTemplateMetadata meta;
    std::vector<IACPromptTemplateItem> templates;
};

// A named prompt snippet of the vond builder's and of the vond coder's misc template.
struct VondBuilderMiscPromptInfo {
    std::string description;
    std::string prompt;
};
struct VondCoderMiscPromptInfo {
    std::string description;
    std::string prompt;
};

using PromptDocumentError = yaml::Error;

std::expected<IACContent, PromptDocumentError> decode_iac_content(std::string_view text);
std::expected<std::unordered_map<std::string, VondBuilderMiscPromptInfo>, PromptDocumentError>
decode_vond_builder_misc(std::string_view text);
std::expected<std::unordered_map<std::string, VondCoderMiscPromptInfo>, PromptDocumentError>
decode_vond_coder_misc(std::string_view text);

}  // namespace corvo::model

namespace corvo::json {

template <>
struct Codec<model::PromptKeyType> {
    static Result<model::PromptKeyType> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(model::PromptKeyType t) { return bj::value(model::prompt_key_type_wire_name(t)); }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::model::PromptTemplateMetadata);
