/*
 * Decodes the YAML documents of a prompt set into records and translates prompt key types to and
 * from their names. The public decoders parse the text under a shared depth limit and pass the
 * root node to small readers, one per record or map, which call each other down the tree. Each
 * reader returns either its finished value or the first error, which is passed up unchanged, so a
 * single bad node fails the whole document. An unfamiliar key type name is the exception: it
 * decodes to the unknown type.
 */
#include "domain/model/prompt_set_documents.hpp"

#include <array>
#include <utility>

namespace corvo::model {
namespace {

using yaml::Error;
using yaml::Field;
using yaml::Node;

struct KeyTypeNames {
    std::string_view wire;
    std::string_view display;
};

// A row's position is the numeric value of its enumerator, since the functions below cast between
// the two. "tools" in row 2 therefore stands for the enumerator with value 2. Rows must keep the
// order of the enum, and "unknown" must stay last because the name search leaves out the final
// row.
constexpr std::array<KeyTypeNames, 20> key_type_names = {{
    {"prompt_renderer", "PromptRenderer"},
    {"plan_v2", "PlanV2"},
    {"tools", "Tools"},
    {"summary", "Summary"},
    {"query_rewrite", "QueryRewrite"},
    {"plan", "Plan"},
    {"proposal", "Proposal"},
    {"proposal_intent", "ProposalIntent"},
    {"agents", "Agents"},
    {"misc", "Misc"},
    {"master_agent", "VondMasterAgent"},
    {"search_agent", "VondSearchAgent"},
    {"compact_prompt", "VondCompactPrompt"},
    {"custom_sub_agent", "VondCustomSubAgent"},
    {"document_agent", "VondDocumentAgent"},
    {"project_preparation_agent", "VondProjectPreparationAgent"},
    {"web_development_agent", "VondWebDevelopmentAgent"},
    {"custom_agent_generation", "CustomAgentGeneration"},
    {"fast_apply", "FastApply"},
    {"unknown", "Unknown"},
}};

// A name that is not in the table, or an empty node, gives the unknown type, so a document with a
// newer type still decodes. Only a node of another kind, such as a sequence or mapping, is an
// error.
std::expected<PromptKeyType, Error> read_key_type(const Node& node) {
    if (node.kind == Node::Kind::scalar) return prompt_key_type_from_wire_name(node.text);
    if (node.kind == Node::Kind::empty) return PromptKeyType::unknown;
    return std::unexpected(yaml::invalid_type(node, "variant identifier"));
}

std::expected<PromptTemplateMetadata, Error> read_metadata(const Node& node) {
    // With a single field the callback can ignore its index; a second field would have to bring a
    // branch on it.
    static constexpr Field fields[] = {{"name"}};
    PromptTemplateMetadata out;
    auto read = yaml::read_record(node, "struct PromptTemplateMetadata", fields,
                                  [&](std::size_t, const Node& value) -> std::expected<void, Error> {
                                      auto type = read_key_type(value);
                                      if (!type) return std::unexpected(type.error());
                                      out.name = *type;
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error());
    return out;
}

// Both keys and values must read as text, and one that does not fails the whole map.
std::expected<std::map<std::string, std::string>, Error> read_text_map(const Node& node) {
    auto entries = yaml::read_mapping(node, "a map");
    if (!entries) return std::unexpected(entries.error());
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : *entries) {
        auto k = yaml::read_text(*key);
        if (!k) return std::unexpected(k.error());
        auto v = yaml::read_text(*value);
        if (!v) return std::unexpected(v.error());
        // Should two entries read as the same key, the later value replaces the earlier one.
        out.insert_or_assign(std::move(*k), std::move(*v));
    }
    return out;
}

std::expected<IACPromptTemplateItem, Error> read_template_item(const Node& node) {
    // The order matters: the callback knows the fields only by index, so 0 must stay "meta" and 1
    // "content".
    static constexpr Field fields[] = {{"meta"}, {"content"}};
    IACPromptTemplateItem out;
    auto read = yaml::read_record(node, "struct IACPromptTemplateItem", fields,
                                  [&](std::size_t index, const Node& value) -> std::expected<void, Error> {
                                      if (index == 0) {
                                          auto meta = read_text_map(value);
                                          if (!meta) return std::unexpected(meta.error());
                                          out.meta = std::move(*meta);
                                      } else {
                                          auto content = yaml::read_text(value);
                                          if (!content) return std::unexpected(content.error());
                                          out.content = std::move(*content);
                                      }
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error());
    return out;
}

std::expected<IACContent, Error> read_iac_content(const Node& node) {
    static constexpr Field fields[] = {{"meta"}, {"templates"}};
    IACContent out;
    auto read = yaml::read_record(node, "struct IACContent", fields,
                                  [&](std::size_t index, const Node& value) -> std::expected<void, Error> {
                                      // Index 0 is "meta" and returns early; what follows handles
                                      // "templates", the only other field.
                                      if (index == 0) {
                                          auto meta = read_metadata(value);
                                          if (!meta) return std::unexpected(meta.error());
                                          out.meta = *meta;
                                          return {};
                                      }
                                      auto items = yaml::read_sequence(value, "a sequence");
                                      if (!items) return std::unexpected(items.error());
                                      // Items are appended in document order. One item that cannot
                                      // be decoded ends the loop with its error, and the items
                                      // already read are lost with the record.
                                      for (const auto& item : *items) {
                                          auto decoded = read_template_item(*item);
                                          if (!decoded) return std::unexpected(decoded.error());
                                          out.templates.push_back(std::move(*decoded));
                                      }
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error());
    return out;
}

// Both snippet records have the same two required texts.
template <class Info>
std::expected<Info, Error> read_misc_info(const Node& node, std::string_view expected) {
    // The callback sends index 0 to the description and everything else to the prompt, so swapping
    // these names would swap the two texts without any error.
    static constexpr Field fields[] = {{"description"}, {"prompt"}};
    Info out;
    auto read = yaml::read_record(node, expected, fields,
                                  [&](std::size_t index, const Node& value) -> std::expected<void, Error> {
                                      auto text = yaml::read_text(value);
                                      if (!text) return std::unexpected(text.error());
                                      (index == 0 ? out.description : out.prompt) = std::move(*text);
                                      return {};
                                  });
    if (!read) return std::unexpected(read.error());
    return out;
}

// Reads a mapping from snippet name to record. The type parameter chooses the record to fill,
// while the name passed along is only handed to the record reader, so each caller has to keep the
// two in step.
template <class Info>
std::expected<std::unordered_map<std::string, Info>, Error> decode_misc(std::string_view text,
                                                                       std::string_view expected) {
    auto root = yaml::parse_document(text, prompt_yaml_max_depth);
    if (!root) return std::unexpected(root.error());
    auto entries = yaml::read_mapping(**root, "a map");
    if (!entries) return std::unexpected(entries.error());
    std::unordered_map<std::string, Info> out;
    for (const auto& [key, value] : *entries) {
        auto name = yaml::read_text(*key);
        if (!name) return std::unexpected(name.error());
        auto info = read_misc_info<Info>(*value, expected);
        if (!info) return std::unexpected(info.error());
        // A repeated name keeps its last record. The result is unordered, so the order of the
        // document is not kept.
        out.insert_or_assign(std::move(*name), std::move(*info));
    }
    return out;
}

}  // namespace

// The value is used as an index without a check, so it must be one of the enumerators that has a
// row in the table.
std::string_view prompt_key_type_wire_name(PromptKeyType type) {
    return key_type_names[static_cast<std::size_t>(type)].wire;
}

std::string_view prompt_key_type_display_name(PromptKeyType type) {
    return key_type_names[static_cast<std::size_t>(type)].display;
}

PromptKeyType prompt_key_type_from_wire_name(std::string_view text) {
    // Stops one row early: with 20 rows the index runs from 0 to 18. The text "unknown" is thus
    // never matched and reaches the final return, which gives the same type. The comparison is
    // exact, so a difference in letter case also ends there.
    for (std::size_t i = 0; i + 1 < key_type_names.size(); ++i)
        if (key_type_names[i].wire == text) return static_cast<PromptKeyType>(i);
    return PromptKeyType::unknown;
}

std::expected<IACContent, PromptDocumentError> decode_iac_content(std::string_view text) {
    // Kept in a local because the readers work on nodes owned by the parsed document; what they
    // return holds its own texts.
    auto root = yaml::parse_document(text, prompt_yaml_max_depth);
    if (!root) return std::unexpected(root.error());
    return read_iac_content(**root);
}

// Shares its decoding with the coder variant below; only the record type and the name given for it
// differ.
std::expected<std::unordered_map<std::string, VondBuilderMiscPromptInfo>, PromptDocumentError>
decode_vond_builder_misc(std::string_view text) {
    return decode_misc<VondBuilderMiscPromptInfo>(text, "struct VondBuilderMiscPromptInfo");
}

std::expected<std::unordered_map<std::string, VondCoderMiscPromptInfo>, PromptDocumentError>
decode_vond_coder_misc(std::string_view text) {
    return decode_misc<VondCoderMiscPromptInfo>(text, "struct VondCoderMiscPromptInfo");
}

}  // namespace corvo::model
