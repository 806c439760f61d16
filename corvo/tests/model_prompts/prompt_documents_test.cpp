// Prompt documents from YAML: the reader (one document, nesting bound, aliases, positions) and the
// prompt set, misc snippet and prompt renderer records with their field rules and error texts.
#include "domain/model/prompt_renderer.hpp"
#include "domain/model/prompt_set_documents.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvo::model {
namespace {

// Feeds YAML text to the reader and to the decoders for prompt sets, misc snippets and the prompt
// renderer, and compares nodes, records and exact error texts. The reader tests look at the node
// tree, its kinds and its one-based marks. The decoder tests then check which keys are required,
// which may repeat and which are skipped. Error positions are part of the contract, so moving a
// line or an indent in a sample changes the expected numbers.
std::string nested_sequences(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlReader, NestingIsBoundedAt128LevelsAliasesIncluded) {
    EXPECT_TRUE(yaml::parse_document(nested_sequences(128)));
    auto deep = yaml::parse_document(nested_sequences(129));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // The mark points at the first bracket beyond the limit, which is the 129th character of the
    // only line.
    EXPECT_EQ(deep.error().mark.line, 1u);
    EXPECT_EQ(deep.error().mark.column, 129u);
    // A very deep text stops at the limit instead of exhausting the stack.
    EXPECT_FALSE(yaml::parse_document(nested_sequences(100000)));

    // An alias counts with the depth of what it stands for.
    std::string anchored = "a: &x " + nested_sequences(100) + "\nb: " + nested_sequences(27) ;
    // The text ends in 27 closing brackets, so inserting 27 characters before the end puts the
    // alias inside the innermost sequence.
    anchored.insert(anchored.size() - 27, "*x");
    EXPECT_TRUE(yaml::parse_document(anchored));  // 1 + 27 + 100 = 128
    std::string over = "a: &x " + nested_sequences(100) + "\nb: " + nested_sequences(28);
    over.insert(over.size() - 28, "*x");
    auto aliased = yaml::parse_document(over);
    ASSERT_FALSE(aliased);
    // On the second line "b: " takes 3 columns and the opening brackets 28, so the alias stands at
    // column 32. The depth would be 1 + 28 + 100 = 129, and the error is placed at the alias, not
    // at the anchor.
    EXPECT_EQ(aliased.error().text(), "recursion limit exceeded at line 2 column 32");
    // An alias inside its own anchor never ends.
    EXPECT_FALSE(yaml::parse_document("a: &x [1, *x]"));
}

TEST(YamlReader, DocumentsAndPositions) {
    auto two = yaml::parse_document("a: 1\n---\nb: 2\n");
    ASSERT_FALSE(two);
    // The error points at the separator line that opens the second document.
    EXPECT_EQ(two.error().mark.line, 2u);
    auto broken = yaml::parse_document("a: [1, 2\nb: 3\n");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text().find(" at line "), std::string::npos);

    auto empty = yaml::parse_document("");
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->kind, yaml::Node::Kind::empty);
    auto comments = yaml::parse_document("# nothing here\n");
    ASSERT_TRUE(comments);
    EXPECT_EQ((*comments)->kind, yaml::Node::Kind::empty);

    // An empty value and an explicit null differ, also when the next key is spelt like null.
    auto doc = yaml::parse_document("a:\nnull: 1\nb: null\nc: ~\nd: 'null'\ne:\n");
    // The entries stay in document order and their keys are nodes too, so the bare null key has
    // kind null, while the quoted 'null' value is an ordinary scalar.
    ASSERT_TRUE(doc);
    const auto& e = (*doc)->entries;
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].second->kind, yaml::Node::Kind::empty);
    EXPECT_EQ(e[1].first->kind, yaml::Node::Kind::null);
    EXPECT_EQ(e[2].second->kind, yaml::Node::Kind::null);
    EXPECT_EQ(e[3].second->kind, yaml::Node::Kind::null);
    EXPECT_EQ(e[4].second->kind, yaml::Node::Kind::scalar);
    EXPECT_EQ(e[5].second->kind, yaml::Node::Kind::empty);
    EXPECT_EQ(e[2].second->mark.line, 3u);
    // In "b: null" the value follows the key, the colon and a space, hence column 4.
    EXPECT_EQ(e[2].second->mark.column, 4u);
}

// The first template's content is a block scalar, which keeps its quotes and braces as plain text.
// The second repeats a metadata key and carries an unknown key with nested values, so the decoder
// has to pass over a whole subtree.
constexpr const char* renderer_set = R"(meta:
  name: prompt_renderer
templates:
  - meta:
      name: prompt_renderer
      lang: en
    content: |
      history: "{{ history }}"
  - meta: {name: misc, name: other}
    content: x
    extra: [1, 2, {ignored: true}]
)";

TEST(IacContent, DecodesSetsWithTheirTemplates) {
    auto set = decode_iac_content(renderer_set);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->meta.name, PromptKeyType::prompt_renderer);
    ASSERT_EQ(set->templates.size(), 2u);
    EXPECT_EQ(set->templates[0].meta.at("name"), "prompt_renderer");
    EXPECT_EQ(set->templates[0].meta.at("lang"), "en");
    // The block scalar loses its indentation but keeps one final newline.
    EXPECT_EQ(set->templates[0].content, "history: \"{{ history }}\"\n");
    // A repeated metadata key keeps the later value; an unknown key is skipped.
    EXPECT_EQ(set->templates[1].meta.at("name"), "other");

    // The alias repeats the anchored template, so a single written item decodes into two.
    auto anchors = decode_iac_content("meta: &m {name: tools}\ntemplates:\n  - &t {meta: {name: a}, content: b}\n  - *t\n");
    ASSERT_TRUE(anchors) << anchors.error().text();
    EXPECT_EQ(anchors->meta.name, PromptKeyType::tools);
    EXPECT_EQ(anchors->templates.size(), 2u);
}

TEST(IacContent, KindsByWireName) {
    struct Case {
        const char* wire;
        PromptKeyType type;
        const char* display;
    };
    // The names in the text leave out the vond prefix that the enumerators carry, and they are
    // matched with case: "Fast_apply" becomes unknown. An unknown name is accepted and is no
    // decoding error.
    const Case cases[] = {
        {"prompt_renderer", PromptKeyType::prompt_renderer, "PromptRenderer"},
        {"master_agent", PromptKeyType::vond_master_agent, "VondMasterAgent"},
        {"web_development_agent", PromptKeyType::vond_web_development_agent, "VondWebDevelopmentAgent"},
        {"custom_agent_generation", PromptKeyType::custom_agent_generation, "CustomAgentGeneration"},
        {"fast_apply", PromptKeyType::fast_apply, "FastApply"},
        {"Fast_apply", PromptKeyType::unknown, "Unknown"},
        {"something_else", PromptKeyType::unknown, "Unknown"},
    };
    for (const auto& c : cases) {
        auto set = decode_iac_content(std::string("meta:\n  name: ") + c.wire + "\ntemplates: []\n");
        ASSERT_TRUE(set) << c.wire;
        EXPECT_EQ(set->meta.name, c.type) << c.wire;
        EXPECT_EQ(prompt_key_type_display_name(set->meta.name), c.display);
    }
}

TEST(IacContent, ErrorsNameTheFieldAndThePosition) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        // An empty templates value is an empty list, not an error.
        {"meta: {name: plan}\ntemplates:\n", nullptr},
        {"meta: {name: plan}\nmeta: {name: plan}\ntemplates: []\n", "duplicate field `meta` at line 2 column 1"},
        {"other: 1\n", "missing field `meta` at line 1 column 1"},
        {"meta: {name: plan}\n", "missing field `templates` at line 1 column 1"},
        {"meta:\ntemplates: []\n", "missing field `name` at line 2 column 1"},
        {"meta: null\ntemplates: []\n", "invalid type: unit value, expected struct PromptTemplateMetadata at line 1 column 7"},
        {"meta: {name: plan}\ntemplates:\n  - meta: {name: a}\n", "missing field `content` at line 3 column 5"},
        {"meta: {name: plan}\ntemplates:\n  - [a]\n", "invalid type: sequence, expected struct IACPromptTemplateItem at line 3 column 5"},
        {"- meta\n", "invalid type: sequence, expected struct IACContent at line 1 column 1"},
        {"just text\n", "invalid type: string \"just text\", expected struct IACContent at line 1 column 1"},
        {"", "missing field `meta` at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto set = decode_iac_content(c.text);
        // A null error text marks the case that must decode, and its template list must come out
        // empty.
        if (!c.error) {
            ASSERT_TRUE(set) << c.text << ": " << set.error().text();
            EXPECT_TRUE(set->templates.empty());
            continue;
        }
        ASSERT_FALSE(set) << c.text;
        EXPECT_EQ(set.error().text(), c.error) << c.text;
    }
}

TEST(MiscSnippets, LaterEntryWinsAndRecordsAreChecked) {
    // Snippet names are map keys and not record fields, so a repeat is no duplicate error: three
    // entries give two snippets.
    auto misc = decode_vond_coder_misc(
        "system_reminder_current_file:\n  description: first\n  prompt: a\n"
        "context_code_mention_snippet:\n  description: d\n  prompt: |\n    {{ code }}\n"
        "system_reminder_current_file:\n  description: second\n  prompt: b\n");
    ASSERT_TRUE(misc) << misc.error().text();
    ASSERT_EQ(misc->size(), 2u);
    EXPECT_EQ(misc->at("system_reminder_current_file").description, "second");
    EXPECT_EQ(misc->at("context_code_mention_snippet").prompt, "{{ code }}\n");

    auto missing = decode_vond_builder_misc("snippet:\n  prompt: p\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "missing field `description` at line 2 column 3");
    auto wrong = decode_vond_builder_misc("snippet: [1]\n");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "invalid type: sequence, expected struct VondBuilderMiscPromptInfo");
    auto empty = decode_vond_coder_misc("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

std::string renderer_document(std::initializer_list<const char*> skip = {}, const char* extra = "") {
    static constexpr const char* required[] = {
        "history_user_input", "history", "relevant_contexts_current_file", "relevant_contexts_workspace",
        "relevant_contexts", "side_chat_rules", "snippet", "user_input", "user_input_str", "assistant_response",
        "assistant_response_extra_code_change", "web_reference", "relevant_web_search_contents",
        "custom_agent_prompt", "available_instructions", "response", "relevant_context_documents",
        "document_snippet", "toolcall_result", "final_input"};
    std::string out;
    for (const char* name : required) {
        bool skipped = false;
        for (const char* s : skip) skipped = skipped || std::string_view(s) == name;
        // The quotes are needed: a bare value starting with {{ would be read as a YAML flow
        // mapping and not as a string.
        if (!skipped) out += std::string(name) + ": \"{{ " + name + " }}\"\n";
    }
    return out + extra;
}

TEST(PromptRendererDocument, RequiredAndOptionalSections) {
    auto plain = decode_prompt_renderer(renderer_document());
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_EQ(plain->final_input, "{{ final_input }}");
    EXPECT_FALSE(plain->user_files_changes);
    EXPECT_FALSE(plain->lint_error_mention_snippet);

    auto optional = decode_prompt_renderer(
        renderer_document({}, "custom_user_rules: null\nlog_message_snippet:\nenvironment_contexts: env\nnot_a_section: [x]\n"));
    ASSERT_TRUE(optional) << optional.error().text();
    // An optional section given as null or left empty counts as absent, and the unknown key with a
    // list value is skipped.
    EXPECT_FALSE(optional->custom_user_rules);
    EXPECT_FALSE(optional->log_message_snippet);
    EXPECT_EQ(optional->environment_contexts, "env");

    struct Case {
        std::string text;
        const char* message;
    };
    // With several sections missing, the first in the record's order is named, so "history" wins
    // over "final_input". The last case shows that a repeated key is refused before its value's
    // type is looked at.
    const Case cases[] = {
        {renderer_document({"history", "final_input"}), "missing field `history`"},
        {renderer_document({}, "snippet: again\n"), "duplicate field `snippet`"},
        {renderer_document({}, "user_files_changes: a\nuser_files_changes: b\n"), "duplicate field `user_files_changes`"},
        {"", "missing field `history_user_input`"},
        {"null", "invalid type: unit value, expected struct PromptRenderer"},
        {renderer_document({}, "toolcall_result_extra: x\nhistory: [list]\n"), "duplicate field `history`"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_prompt_renderer(c.text);
        ASSERT_FALSE(decoded) << c.text;
        EXPECT_EQ(decoded.error().message, c.message) << c.text;
    }
    auto wrong_type = decode_prompt_renderer(renderer_document({"snippet"}, "snippet: {a: b}\n"));
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message, "invalid type: map, expected a string");
    EXPECT_EQ(wrong_type.error().mark.line, 20u);
}

}  // namespace
}  // namespace corvo::model
