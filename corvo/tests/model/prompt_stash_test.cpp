#include "seal_helpers.hpp"

#include "domain/model/prompt_assembly.hpp"
#include "domain/model/prompt_stash.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "infrastructure/util/string_store.hpp"

#include "../http/support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace corvo::model {
namespace {

using model_test::sealed_prompt;
using model_test::seal_template;
using model_test::SealKeyGuard;

namespace bj = boost::json;

// A template's JSON text: kind null for none; items as (metadata, content).
std::string template_text(const std::string& key, std::optional<std::string> kind,
                          std::vector<std::pair<bj::object, std::string>> items, std::string label = "",
                          std::string version = "") {
    bj::object o{{"prompt_key", key}, {"prompt_version", version}, {"prompt_label", label}};
    o["metadata"] = kind ? bj::value(bj::object{{"name", *kind}}) : bj::value(nullptr);
    bj::array list;
    for (auto& [meta, content] : items) list.push_back(bj::object{{"metadata", meta}, {"content", content}});
    o["prompt_list"] = std::move(list);
    return json::to_text(o);
}

std::string decode_error(std::vector<ModelEcryptedPrompt> prompts, std::string pin = model_test::test_pin,
                         std::string time = "1700000000") {
    auto r = decode_prompt_stash(prompts, pin, time);
    return r ? std::string("decoded") : r.error().display();
}

TEST(PromptStash, OpensSealedTemplatesAndKeepsTheFirstOfAKey) {
    SealKeyGuard key;
    auto good = template_text("a.prompt_config.plan", "plan", {{{{"name", "system"}}, "S"}});
    std::vector<ModelEcryptedPrompt> prompts{
        sealed_prompt("k", good),
        // the same key, sealed with another key: never opened
        ModelEcryptedPrompt{"k", std::nullopt, std::nullopt,
                            seal_template("x", 1700000000, model_test::test_pin,
                                          "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")},
        sealed_prompt("null-metadata", template_text("n", std::nullopt, {})),
    };
    auto stash = decode_prompt_stash(prompts, model_test::test_pin, "1700000000");
    ASSERT_TRUE(stash) << stash.error().display();
    ASSERT_EQ(stash->size(), 2u);
    const auto& info = stash->at(PromptStashKey{"k", "", ""});
    EXPECT_EQ(info.prompt_key, "a.prompt_config.plan");
    EXPECT_EQ(info.kind(), PromptKeyType::plan);
    EXPECT_FALSE(stash->at(PromptStashKey{"null-metadata", "", ""}).kind());
    // Nothing to open: pin and time are never looked at.
    EXPECT_TRUE(decode_prompt_stash({}, "not hex", "not a number"));
}

TEST(PromptStash, ErrorTextsOfEachStep) {
    SealKeyGuard key;
    const std::string text = template_text("k", "plan", {});
    struct Case {
        std::string got;
        std::string want_prefix;
    } cases[] = {
        {decode_error({sealed_prompt("k", text)}), "decoded"},
        {decode_error({sealed_prompt("k", text, 17)}, model_test::test_pin, "+17"), "decoded"},
        {decode_error({sealed_prompt("k", text, 17)}, model_test::test_pin, "017"), "decoded"},
        {decode_error({{"k", std::nullopt, std::nullopt, "***"}}),
         "failed to process template ingredients: failed to parse recipe data: "},
        {decode_error({sealed_prompt("k", text)}, "01020304050607zz"),
         "failed to process template ingredients: failed to convert flavor info: "},
        {decode_error({sealed_prompt("k", text)}, "0102"), "failed to process template ingredients: failed to convert flavor info: "},
        {decode_error({sealed_prompt("k", text)}, model_test::test_pin, "17x"),
         "failed to process template ingredients: failed to parse timestamp: "},
        {decode_error({sealed_prompt("k", text)}, model_test::test_pin, "18446744073709551616"),
         "failed to process template ingredients: failed to parse timestamp: "},
        {decode_error({{"k", std::nullopt, std::nullopt, base::base64_encode(std::string(20, 'x'))}}),
         "failed to process template ingredients: failed to process ingredients: Invalid data length"},
        {decode_error({sealed_prompt("k", text)}, model_test::test_pin, "1700000001"),
         "failed to process template ingredients: failed to process ingredients: AES-GCM decryption failed: "},
        {decode_error({sealed_prompt("k", R"({"prompt_key":"k","prompt_version":"","prompt_label":""})")}),
         "failed to process template ingredients: failed to parse template data: missing field `prompt_list`"},
        {decode_error({sealed_prompt("k", text), sealed_prompt("bad", "not json")}),
         "failed to process template ingredients: failed to parse template data: "},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got.rfind(c.want_prefix, 0), 0u) << c.got;
}

TEST(PromptStash, MissingKeySettingFailsAsIngredients) {
    std::string text = template_text("k", "plan", {});
    std::vector<ModelEcryptedPrompt> prompts;
    {
        SealKeyGuard key;
        prompts.push_back(sealed_prompt("k", text));
    }
    ::unsetenv("CORVO_PAYLOAD_SEAL_KEY");
    EXPECT_EQ(decode_error(prompts),
              "failed to process template ingredients: failed to process ingredients: the payload-sealing key is not set");
}

TEST(PromptStash, PlainTemplatesOfARepositorySkipTheOpening) {
    std::vector<ModelEcryptedPrompt> prompts{{"k", "", "1", template_text("k", "tools", {})}};
    auto stash = decode_prompt_stash(prompts, "", "", PromptSetForm::plain);
    ASSERT_TRUE(stash) << stash.error().display();
    EXPECT_EQ(stash->at(PromptStashKey{"k", "", "1"}).kind(), PromptKeyType::tools);
    EXPECT_FALSE(decode_prompt_stash(prompts, "", ""));
}

// ---- per-model assembly ----

class PromptAssembly : public ::testing::Test {
protected:
    void add(const std::string& key, const std::string& text) {
        auto info = json::from_text<PromptTemplateInfo>(text);
        ASSERT_TRUE(info) << info.error().message;
        stash.emplace(PromptStashKey{key, "", ""}, std::move(*info));
    }
    std::vector<ModelPromptConfig> assemble(RawChatFunction function, std::vector<std::string> keys) {
        std::vector<ModelPromptConfig> refs;
        for (auto& k : keys) refs.push_back(ModelPromptConfig{k, std::nullopt, std::nullopt});
        return assemble_model_prompts(maps, stash, context, function, "cfg", "mdl", true, refs);
    }
    ModelPromptConfigKey key_of(RawChatFunction function) {
        return model_prompt_config_key(context, function, "cfg", "mdl", true);
    }
    const PromptTemplateSets& sets(RawChatFunction function = RawChatFunction::chat) {
        return maps.prompt_template_sets.at(key_of(function));
    }
    static std::vector<std::string> keys_of(const std::vector<ModelPromptConfig>& applied) {
        std::vector<std::string> out;
        for (const auto& a : applied) out.push_back(a.prompt_key);
        return out;
    }

    chat::AgentContext context = [] {
        chat::AgentContext c;
        c.user_info.user_id = "u1";
        return c;
    }();
    PromptStash stash;
    ModelMaps maps;
    http_test::LogCapture log;
};

TEST_F(PromptAssembly, MissingTemplateLeavesElevenEmptyScenes) {
    auto applied = assemble(RawChatFunction::chat, {"absent"});
    EXPECT_TRUE(applied.empty());
    EXPECT_NE(log.text().find("prompt config not found in stash: ModelPromptConfig { prompt_key: \"absent\""),
              std::string::npos);
    const auto& s = sets();
    EXPECT_EQ(s.size(), 11u);
    for (const auto& [scene, map] : s) EXPECT_TRUE(map.empty()) << int(scene);
    EXPECT_TRUE(maps.tool_descriptions.at(key_of(RawChatFunction::chat)).empty());
    EXPECT_TRUE(maps.model_extras_b.contains(key_of(RawChatFunction::chat)));
}

TEST_F(PromptAssembly, ClassicScenesByKeyOrKind) {
    add("by-key", template_text("x.prompt_config.plan", "summary", {{{{"name", "system"}}, "plan system"}}));
    add("own-kind", template_text("prompt_config.plan", "summary", {{{{"name", "system"}}, "summary system"}}));
    add("plan-v2", template_text("p", "plan_v2",
                                 {{{{"name", "system"}}, "v2 system"},
                                  {{{"name", "user_input"}}, "v2 input"},
                                  {{{"name", "response_yaml"}}, "a: 1\nb: [x, 'y']\n"},
                                  {{{"name", "response_yaml"}}, "a: [unclosed"}}));
    add("rewrite", template_text("q", "query_rewrite", {{{{"name", "system"}}, "rewrite"}}));
    add("misc", template_text("m", "misc", {}));
    auto applied = assemble(RawChatFunction::chat, {"by-key", "own-kind", "plan-v2", "rewrite", "misc"});
    EXPECT_EQ(keys_of(applied), (std::vector<std::string>{"by-key", "own-kind", "plan-v2", "rewrite", "misc"}));
    const auto& s = sets();
    EXPECT_EQ(s.at(0).at(prompt_part::system), "plan system");
    EXPECT_EQ(s.at(6).at(prompt_part::system), "summary system");
    EXPECT_EQ(s.at(1).at(prompt_part::system), "v2 system");
    EXPECT_EQ(s.at(1).at(prompt_part::response_yaml), R"({"a":1,"b":["x","y"]})");
    for (std::uint8_t scene : {8, 9, 10, 11, 12}) EXPECT_FALSE(s.at(scene).contains(prompt_part::system)) << int(scene);
    EXPECT_FALSE(s.at(8).contains(prompt_part::user_input));
    EXPECT_EQ(s.at(9).at(prompt_part::user_input), "v2 input");
    EXPECT_FALSE(s.contains(14));
    auto text = log.text();
    EXPECT_NE(text.find("parse response_yaml failed: "), std::string::npos);
    EXPECT_NE(text.find("unexpected prompt key type: m, "), std::string::npos);
}

TEST_F(PromptAssembly, RendererPiecesAgentsToolsAndFastApply) {
    std::string renderer;
    for (auto name : {"history_user_input", "history", "relevant_contexts_current_file", "relevant_contexts_workspace",
                      "relevant_contexts", "side_chat_rules", "snippet", "user_input", "user_input_str",
                      "assistant_response", "assistant_response_extra_code_change", "web_reference",
                      "relevant_web_search_contents", "custom_agent_prompt", "available_instructions", "response",
                      "relevant_context_documents", "document_snippet", "toolcall_result", "final_input"})
        renderer += std::string(name) + ": \"<" + name + ">\"\n";
    renderer += "log_message_snippet: logs\ncustom_user_rules: ~\n";
    add("renderer", template_text("r", "prompt_renderer", {{{{"name", "prompt_renderer"}}, renderer}}));
    add("bad-renderer", template_text("r2", "prompt_renderer", {{{{"name", "prompt_renderer"}}, "history: x\n"}}));
    add("agents", template_text("a", "agents",
                                {{{{"agent_type", "reader"}, {"prompt_type", "user_input"}}, "reader input"},
                                 {{{"agent_type", "chat"}, {"prompt_type", "user_input"}}, "ignored"},
                                 {{{"agent_type", "ui_builder"}, {"prompt_type", "system"}}, "ui system"},
                                 {{{"agent_type", "nobody"}, {"prompt_type", "response_schema"}}, "type: {{ 1 + 1 }}"}}));
    add("tools", template_text("t", "tools",
                               {{{{"toolname", "Read"}}, "description: read on {{ system_type }}\nparams: {a: 1}"},
                                {{{"toolname", "no_such_tool"}}, "description: d"},
                                {{{"toolname", "Glob"}}, "description: \"x {{ missing_var }}\""}}));
    add("fast", template_text("f", "fast_apply", {{{{"name", "system"}}, "fs"}, {{{"name", "user"}}, "fu"}}));
    auto applied = assemble(RawChatFunction::chat, {"renderer", "bad-renderer", "agents", "tools", "fast"});
    EXPECT_EQ(keys_of(applied), (std::vector<std::string>{"renderer", "agents", "tools", "fast"}));
    EXPECT_NE(log.text().find("build prompt template failed, prompt config: ModelPromptConfig { prompt_key: "
                              "\"bad-renderer\", prompt_label: None, prompt_version: None }, err: missing field "
                              "`history_user_input`"),
              std::string::npos);
    const auto& s = sets();
    const auto& scene0 = s.at(0);
    EXPECT_EQ(scene0.at(prompt_part::history), "<history>");
    EXPECT_EQ(scene0.at(prompt_part::final_input), "<final_input>");
    EXPECT_EQ(scene0.at(prompt_part::log_message_snippet), "logs");
    EXPECT_EQ(scene0.at(prompt_part::custom_user_rules), "");
    EXPECT_EQ(scene0.at(prompt_part::environment_contexts), "");
    EXPECT_FALSE(scene0.contains(prompt_part::browser_selection_snippet));
    EXPECT_FALSE(scene0.contains(prompt_part::user_input));  // the renderer's user_input is not stored
    EXPECT_FALSE(s.at(6).contains(prompt_part::history));    // the summary scene takes no renderer pieces
    EXPECT_EQ(s.at(8).at(prompt_part::user_input), "reader input");
    EXPECT_EQ(s.at(9).at(prompt_part::system), "ui system");
    EXPECT_EQ(json::to_text(maps.scene_entries.at(key_of(RawChatFunction::chat)).at(1)), R"({"type":2})");

    const auto& tools = maps.tool_descriptions.at(key_of(RawChatFunction::chat));
    ASSERT_TRUE(tools.contains(tool_name_code("Read")));
    EXPECT_EQ(tools.at(tool_name_code("Read")).description, "read on linux");
    EXPECT_EQ(json::to_text(*tools.at(tool_name_code("Read")).params), R"({"a":1})");
    EXPECT_EQ(tools.at(36).description, "d");
    EXPECT_FALSE(tools.contains(tool_name_code("Glob")));  // a failed render gives the empty text: no entry
    EXPECT_EQ(maps.model_extras_b.at(key_of(RawChatFunction::chat)), (FastApplyPrompt{"fs", "fu"}));
}

TEST_F(PromptAssembly, AgentTemplatePaths) {
    add("master", template_text("m", "master_agent",
                                {{{{"name", "system"}}, "sys"},
                                 {{{"name", "user"}}, "one\n---\ntwo"},
                                 {{{"name", "sub_agent_result"}}, "result"},
                                 {{{"name", "sub_agent_tool_prompt_info"}}, "name: t"}}));
    add("no-user", template_text("n", "search_agent", {{{{"name", "system"}}, "sys"}}));
    add("misc", template_text("x", "misc", {{{{"name", "misc"}}, "greet:\n  description: d\n  prompt: hello\n"}}));
    add("tools", template_text("t", "tools", {{{{"toolname", "Glob"}}, "description: \"x {{ missing_var }}\""}}));
    add("plan", template_text("p", "plan", {}));
    add("kindless", template_text("k", std::nullopt, {}));
    add("compact", template_text("c", "compact_prompt", {{{{"name", "system"}}, "cs"}, {{{"name", "user"}}, "cu"}}));
    add("custom", template_text("g", "custom_agent_generation",
                                {{{{"name", "system"}}, "gs"}, {{{"name", "user"}}, "a\n---\nb\n---\n"}}));

    auto coder = assemble(RawChatFunction::vond_coder, {"master", "no-user", "misc", "tools", "plan", "kindless"});
    EXPECT_EQ(keys_of(coder), (std::vector<std::string>{"master", "misc", "tools"}));
    const auto& prompts = maps.prompt_templates.at(key_of(RawChatFunction::vond_coder));
    const auto& master = prompts.agents.at(0);
    EXPECT_EQ(master.system, "sys");
    EXPECT_EQ(master.user, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(master.sub_agent_result, "result");
    EXPECT_EQ(json::to_text(*master.sub_agent_tool_prompt_info), R"({"name":"t"})");
    EXPECT_EQ(prompts.templates.at("greet"), "hello");
    // The agent path keeps the unrendered text of a tool that fails to render.
    EXPECT_EQ(maps.tool_descriptions.at(key_of(RawChatFunction::vond_coder)).at(tool_name_code("Glob")).description,
              "x {{ missing_var }}");
    auto text = log.text();
    EXPECT_NE(text.find("build vond coder prompt failed, prompt config: ModelPromptConfig { prompt_key: \"no-user\""),
              std::string::npos);
    EXPECT_NE(text.find("err: missing user for max"), std::string::npos);
    EXPECT_NE(text.find("err: invalid name"), std::string::npos);
    EXPECT_NE(text.find("err: missing type"), std::string::npos);

    auto builder = assemble(RawChatFunction::vond_builder, {"compact", "master", "misc"});
    EXPECT_EQ(keys_of(builder), (std::vector<std::string>{"compact", "master", "misc"}));
    const auto& b = maps.prompt_templates_builder.at(key_of(RawChatFunction::vond_builder));
    EXPECT_EQ(b.agents.at(5), (VondBuilderAgentPrompt{"cs", {"cu"}}));
    EXPECT_EQ(b.agents.at(0).user_templates, (std::vector<std::string>{"one", "two"}));

    auto generation = assemble(RawChatFunction::custom_agent_generation, {"custom", "master"});
    EXPECT_EQ(keys_of(generation), (std::vector<std::string>{"custom"}));
    EXPECT_EQ(maps.model_extras_a.at(key_of(RawChatFunction::custom_agent_generation)),
              (CustomAgentGenerationPrompt{"gs", {"a", "b", ""}}));
    EXPECT_NE(log.text().find("build custom agent generation prompt failed, err: invalid name"), std::string::npos);
}

// The built-in generation prompt is made once, from the two keyed texts, whoever asks first.
TEST(BuiltInPrompts, GenerationPromptIsMadeOnce) {
    std::vector<const CustomAgentGenerationPrompt*> seen(4);
    {
        std::vector<std::jthread> askers;
        for (auto& slot : seen) askers.emplace_back([&slot] { slot = &custom_agent_generation_prompt(); });
    }
    for (const auto* p : seen) EXPECT_EQ(p, &custom_agent_generation_prompt());
    const auto& prompt = custom_agent_generation_prompt();
    EXPECT_EQ(prompt.system, util::get_string("prompt_template_custom_agent_generation_base_prompt"));
    const auto user = util::get_string("prompt_template_custom_agent_generation_user_input");
    EXPECT_EQ(prompt.user, split_user_templates(user));
    EXPECT_GT(prompt.user.size(), 1u) << user;
}

TEST(PromptYaml, RendererRules) {
    std::string required;
    for (auto name : {"history_user_input", "history", "relevant_contexts_current_file", "relevant_contexts_workspace",
                      "relevant_contexts", "side_chat_rules", "snippet", "user_input", "user_input_str",
                      "assistant_response", "assistant_response_extra_code_change", "web_reference",
                      "relevant_web_search_contents", "custom_agent_prompt", "available_instructions", "response",
                      "relevant_context_documents", "document_snippet", "toolcall_result", "final_input"})
        required += std::string(name) + ": t\n";
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {required, ""},
        {required + "extra_key: {a: 1}\n", ""},
        {required + "snippet: again\n", "duplicate field `snippet`"},
        {"", "missing field `history_user_input`"},
        {"history_user_input: a\n", "missing field `history`"},
        {"- a\n", "expected struct PromptRenderer"},
        {required + "---\n" + required, "more than one document"},
    };
    for (const auto& c : cases) {
        auto r = decode_prompt_renderer(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().text();
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
        }
    }
    EXPECT_EQ(tool_name_code("Glob"), 50);
    EXPECT_EQ(tool_name_code("glob"), 36);
}

}  // namespace
}  // namespace corvo::model
