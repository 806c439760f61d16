// The vond builder's prompt stack: the provider and its one formatter, the renderer over the vond
// builder templates (the model's first, the built-in ones after; the builder's snippet set; the
// context items ending without the recorded-call templates), the formatter's variables (agent
// name, product documents, first message, parent instruction, plan mode) and the roles that take
// this provider.

#include "prompt_world.hpp"
#include "role_fakes.hpp"

#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_provider.hpp"
#include "domain/agent_process_v3/vond/vond_builder/prompt/prompt_renderer.hpp"
#include "domain/agent_process_v3/vond/vond_roles.hpp"
#include "domain/records/plan/plan_files.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_process_v3 {
namespace {

namespace fp = framework::prompt;
namespace wf = agent_v3::workflow;
using test::run;
using test::texts;
using VondBuilderPromptTexts = std::vector<std::string>;
using BT = VondBuilderPromptType;

// A builder turn whose model carries the builder templates the test gives (snippets blank unless
// given).
struct BuilderWorld : test::PromptWorld {
    model::VondBuilderPrompts builder;
    agent_v3::PromptPlanContext plan;
    // The turn loop hands 0 for the agent the user talks to and 1 for a sub-agent.
    agent_v3::AgentRole role = agent_v3::AgentRole::ui_builder_main;
    agent_v3::PromptRenderOption option{"run-1", true};
    bool plan_mode = false;
    std::string instruction;
    std::optional<agent_v3::ProductDocumentInput> document;

    BuilderWorld() {
        chat->type = AgentType::vond_builder;
        for (std::size_t i = 0; i < model::vond_builder_snippet_kind_count; ++i)
            builder.templates[std::string(
                model::vond_builder_snippet_kind_name(static_cast<model::VondBuilderSnippetKind>(i)))] = "";
        set_builder(BT::master_agent, "MASTER", {"{{ user_input }}"});
        plan.agent_context = agent_context;
        plan.chat_context = chat;
        plan.user_message_id = "msg-1";
        plan.history_message_ids = {"h1"};
        plan.user_query = {UserQueryPart{"text", "build it", "", 0, 0}};
    }
    void set_builder(BT type, std::string system, std::vector<std::string> user) {
        builder.agents[static_cast<std::uint8_t>(type)] = model::make_vond_builder_agent_prompt(std::move(system), "");
        builder.agents[static_cast<std::uint8_t>(type)].user_templates = std::move(user);
    }
    void publish_builder() {
        auto guard = manager->try_write();
        const auto key = model::model_prompt_config_key(*agent_context, model::RawChatFunction::vond_builder,
                                                        model->config_name, model->model_name, model->is_preset);
        (**guard).maps.prompt_templates_builder[key] = builder;
    }
    VondBuilderPromptRenderer builder_renderer(BT type = BT::master_agent) {
        publish_builder();
        return VondBuilderPromptRenderer(chat, *agent_context, model, type, 4, renderer_services());
    }
    fp::PromptInputs inputs() const {
        fp::PromptInputs in;
        in.set(plan);
        in.set(chat::SharedChatContextEntity(chat));
        in.set(agent_v3::CodeContextData{});
        in.set(agent_v3::SubAgentInstruction{instruction});
        in.set(role);
        in.set(option);
        in.set(agent_v3::PlanModeContext{plan_mode});
        if (document) in.set(*document);
        return in;
    }
    fp::FormatResult format() {
        publish_builder();
        FormatterServices services;
        services.history = history;
        services.model_manager = manager;
        services.variables_hook = hook;
        return run(VondBuilderPromptFormatter(std::move(services)).format_checked(inputs()));
    }

    struct Hook final : RenderVariablesHook {
        std::vector<std::string> calls;
        boost::asio::awaitable<void> add_variables(chat::AgentContext, chat::SharedCustomModel,
                                                   PromptVariables* variables) override {
            calls.push_back("model");
            (*variables)["hook_model"] = "1";
            co_return;
        }
        boost::asio::awaitable<void> add_chat_variables(chat::SharedChatContextEntity,
                                                        PromptVariables* variables) override {
            calls.push_back("chat");
            (*variables)["hook_chat"] = "1";
            co_return;
        }
    };
    std::shared_ptr<Hook> hook = std::make_shared<Hook>();
};

std::shared_ptr<PromptEntity> vond_builder_prompt_entity_with(std::string user_input, context::Context ctx = {}) {
    auto e = std::make_shared<PromptEntity>();
    e->user_input = std::move(user_input);
    e->render_context = std::make_shared<context::Context>(std::move(ctx));
    return e;
}

// The user message's first part (the template's; the user's own query follows it).
std::string user_text(const fp::FormattedPrompt& prompt) { return prompt.user_text.substr(0, prompt.user_text.find("\n\n")); }
std::string system_text(const fp::FormattedPrompt& prompt) { return framework::message_text(prompt.system_prompt); }

TEST(VondBuilderPromptProvider, HandsOutItsFormatterAndOffersNoTemplateOrSubAgentResult) {
    auto provider = make_vond_builder_prompt_provider(FormatterServices());
    auto first = run(provider->get_default_formatter());
    auto second = run(provider->get_default_formatter());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_NE(dynamic_cast<const VondBuilderPromptFormatter*>(first->get()), nullptr);
    auto tmpl = run(provider->get_prompt_template("x"));
    ASSERT_FALSE(tmpl);
    EXPECT_NE(tmpl.error().text().find("get_prompt_template not implemented for VondBuilderPromptProvider"),
              std::string::npos);
    auto result = run((*first)->render_sub_agent_result(fp::PromptInputs()));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find("Not implemented"), std::string::npos);

    VondBuilderPromptProvider empty({});
    for (int i = 0; i < 2; ++i) {
        auto none = run(empty.get_default_formatter());
        ASSERT_FALSE(none);
        EXPECT_NE(none.error().text().find("No default prompt formatter registered"), std::string::npos);
    }
}

TEST(VondBuilderRenderer, PromptTypeFollowsTheAgentType) {
    const std::pair<AgentType, BT> cases[] = {
        {AgentType::vond_builder, BT::master_agent},
        {AgentType::vond_builder_dev, BT::master_agent},
        {AgentType::vond_builder_search, BT::search_agent},
        {AgentType::vond_builder_document, BT::document_agent},
        {AgentType::vond_builder_project_preparation, BT::project_preparation_agent},
        {AgentType::vond_builder_web_development, BT::web_development_agent},
        {AgentType::search, BT::master_agent},
    };
    for (const auto& [type, expected] : cases)
        EXPECT_EQ(vond_builder_prompt_type(type), expected) << static_cast<int>(type);
}

TEST(VondBuilderRenderer, TheModelsBuilderTemplateWinsOverTheBuiltInOne) {
    BuilderWorld w;
    // No entry for the document agent: the built-in builder text.
    auto local = run(w.builder_renderer(BT::document_agent).load_prompt_type_template());
    ASSERT_TRUE(local);
    EXPECT_EQ(local->base_prompt, model::vond_builder_base_prompt(model::VondBuilderAgentKind::document_agent));
    EXPECT_FALSE(local->sub_agent_result);

    w.set_builder(BT::document_agent, "DOC {{ system_type }}", {"U"});
    auto e = vond_builder_prompt_entity_with("x");
    e->variables["system_type"] = "macos";
    auto system = run(w.builder_renderer(BT::document_agent).render_system_prompt(e));
    ASSERT_TRUE(system) << system.error();
    EXPECT_EQ(texts(system->parts), VondBuilderPromptTexts{"DOC macos"});

    // The vond coder table of the same model is not read.
    w.set_agent(PromptType::search_agent, "CODER", {"c"});
    w.publish();
    auto coder_free = run(w.builder_renderer(BT::search_agent).load_prompt_type_template());
    ASSERT_TRUE(coder_free);
    EXPECT_EQ(coder_free->base_prompt, model::vond_builder_base_prompt(model::VondBuilderAgentKind::search_agent));

    w.set_builder(BT::master_agent, "{{ missing }}", {"u"});
    auto failed = run(w.builder_renderer().render_system_prompt(e));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("error render system prompt: ")) << failed.error();
}

TEST(VondBuilderRenderer, EveryBuiltInTemplateRendersForEachPromptType) {
    BuilderWorld w;
    w.builder = {};  // the built-in texts only
    auto e = vond_builder_prompt_entity_with("please help");
    e->user_query = {UserQueryPart{"text", "please help", "", 0, 0}};
    e->variables = {{"system_type", "macos"}, {"workspace_folder", "/w"}, {"is_first_message_in_session", "true"},
                    {"agent_name", "Builder"}, {"has_prd_documents", "false"}};
    for (std::uint8_t t = 0; t < model::vond_builder_agent_kind_count; ++t) {
        const auto type = static_cast<BT>(t);
        auto r = w.builder_renderer(type);
        auto system = run(r.render_system_prompt(e));
        ASSERT_TRUE(system) << prompt_type_display(type) << ": " << system.error();
        auto user = run(r.render_user_input(std::nullopt, e));
        ASSERT_TRUE(user) << prompt_type_display(type) << ": " << user.error();
        std::string all;
        for (const auto& p : user->parts) all += p.text;
        // The user's text once: from the query parts after the templates.
        const auto first = all.find("please help");
        EXPECT_NE(first, std::string::npos) << prompt_type_display(type);
        EXPECT_EQ(all.find("please help", first + 1), std::string::npos) << prompt_type_display(type) << ": " << all;
    }
}

TEST(VondBuilderRenderer, PlacesTheBuildersSnippetsOnly) {
    BuilderWorld w;
    w.builder.templates["system_reminder_session_initialized"] = "first";
    // A reminder the builder's set does not have stays out even when its table holds a text.
    w.builder.templates["system_reminder_plan_mode_approved"] = "approved";
    w.set_builder(BT::search_agent, "S",
                  {"{{ user_input }}|{{ system_reminder_session_initialized }}"
                   "{% if system_reminder_plan_mode_approved is defined %}|approved{% endif %}"});
    auto user = run(w.builder_renderer(BT::search_agent).render_user_input(std::nullopt, vond_builder_prompt_entity_with("hi")));
    ASSERT_TRUE(user) << user.error();
    EXPECT_EQ(texts(user->parts), VondBuilderPromptTexts{"hi|first"});

    w.set_builder(BT::search_agent, "S", {"   "});
    auto empty = run(w.builder_renderer(BT::search_agent).render_user_input(std::nullopt, vond_builder_prompt_entity_with("hi")));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "error render user input: hi");
}

// The built-in list texts take the items the renderer hands them: attached web pages and documents
// reach the master's message with their content.
TEST(VondBuilderRenderer, TheBuiltInListTextsShowTheAttachedWebPagesAndDocuments) {
    context::Context ctx;
    web_search::SearchReference page;
    page.link = "https://example.com/guide";
    page.title = "Guide";
    page.content = "Use the stable channel.";
    ctx.search_reference_data.emplace().references.push_back(page);
    context::ExternalDocument doc;
    doc.title = "Team handbook";
    doc.content = "Releases go out on Fridays.";
    ctx.document_contexts.push_back(doc);

    BuilderWorld w;
    w.builder = {};  // the built-in texts only
    auto user = run(w.builder_renderer(BT::master_agent).render_user_input(std::nullopt, vond_builder_prompt_entity_with("x", ctx)));
    ASSERT_TRUE(user) << user.error();
    std::string all;
    for (const auto& p : user->parts) all += p.text;
    EXPECT_NE(all.find("<web_page title=\"Guide\" url=\"https://example.com/guide\">\nUse the stable channel.\n</web_page>"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("<document title=\"Team handbook\">\nReleases go out on Fridays.\n</document>"), std::string::npos)
        << all;
}

TEST(VondBuilderRenderer, OnlyTheMastersPromptTypeRendersContextItems) {
    context::Context ctx;
    context::CodeVariable code;
    code.file_path = "/w/a.cpp";
    code.start_line = 1;
    code.end_line = 2;
    code.content = "int a;";
    ctx.selected_code_snippets.push_back(code);
    context::FilesChangesContext changes;
    changes.update_files_summary.push_back({"/w/a.cpp", std::nullopt});
    ctx.file_changes_context = changes;

    const std::pair<BT, VondBuilderPromptTexts> cases[] = {
        {BT::master_agent, VondBuilderPromptTexts{"<int a;>", "[modified /w/a.cpp (no diff available)]", "u"}},
        {BT::web_development_agent, VondBuilderPromptTexts{"u"}},
        {BT::document_agent, VondBuilderPromptTexts{"u"}},
    };
    for (const auto& [type, parts] : cases) {
        BuilderWorld w;
        w.set_builder(type, "S", {"u"});
        w.builder.templates["context_code_mention_snippet"] = "<{{ content }}>";
        w.builder.templates["context_code_mention_file_changes"] = "[{{ content }}]";
        w.builder.templates["context_code_mention_file_changes_content"] =
            "{% for f in file_changes %}{{ f.status }} {{ f.file_path_abs }} {{ f.file_content_snippet }}{% endfor %}";
        w.builder.templates["context_code_mention_tool_calling_snippet"] = "call";
        w.builder.templates["context_code_mention_tool_calling_result_snippet"] = "result";
        auto user = run(w.builder_renderer(type).render_user_input(std::nullopt, vond_builder_prompt_entity_with("x", ctx)));
        ASSERT_TRUE(user) << user.error();
        EXPECT_EQ(texts(user->parts), parts) << prompt_type_display(type);
    }
}

TEST(VondBuilderFormatter, SetsTheBuildersVariables) {
    BuilderWorld w;
    w.set_builder(BT::master_agent, "SYS",
                  {"{{ user_input }}|{{ agent_name }}|{{ has_prd_documents }}"
                   "{% if is_first_message_in_session is defined %}|first{% endif %}"
                   "{% if enable_padding_line_number is defined %}|pad{% endif %}"
                   "{% if apply_patch_tool_name is defined %}|patch{% endif %}"
                   "{% if parent_agent_instruction is defined %}|parent={{ parent_agent_instruction }}{% endif %}"
                   "{% if hook_model is defined and hook_chat is defined %}|hooks{% endif %}"});
    auto out = w.format();
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(system_text(*out), "SYS");
    // Not the first message: the history is not asked (its answer would say so).
    EXPECT_EQ(user_text(*out), "build it|Builder|false|hooks");
    EXPECT_EQ(w.hook->calls, (VondBuilderPromptTexts{"model", "chat"}));
    ASSERT_EQ(w.history->saved.size(), 1u);
    EXPECT_EQ(w.history->saved[0].content_source, "user_input");

    BuilderWorld asked;
    asked.history->first = true;
    auto still_not_first = asked.format();
    ASSERT_TRUE(still_not_first);
    EXPECT_EQ(user_text(*still_not_first).find("|first"), std::string::npos);
}

TEST(VondBuilderFormatter, FirstMessageParentInstructionAndProductDocumentTable) {
    struct Case {
        agent_v3::AgentRole role;
        bool history_empty;
        bool has_document_reference;
        std::string expected;
    };
    const Case cases[] = {
        {agent_v3::AgentRole::ui_builder_main, true, false, "build it|false|first"},
        {agent_v3::AgentRole::ui_builder_sub, false, false, "build it|false|first|parent=do X"},
        {agent_v3::AgentRole::ui_builder_main, false, true, "build it PRD|true"},
    };
    for (const auto& c : cases) {
        BuilderWorld w;
        w.set_builder(BT::master_agent, "SYS",
                      {"{{ user_input }}|{{ has_prd_documents }}"
                       "{% if is_first_message_in_session is defined %}|first{% endif %}"
                       "{% if parent_agent_instruction is defined %}|parent={{ parent_agent_instruction }}{% endif %}"});
        w.role = c.role;
        w.instruction = "do X";
        if (c.history_empty) w.plan.history_message_ids.clear();
        if (c.has_document_reference) w.document = agent_v3::ProductDocumentInput{"/w/.vemo/documents/p.md", " PRD", true};
        auto out = w.format();
        ASSERT_TRUE(out) << out.error().text();
        EXPECT_EQ(user_text(*out), c.expected);
    }
}

TEST(VondBuilderFormatter, APlanLeftOutsidePlanModeIsMarkedNotForgotten) {
    BuilderWorld w;
    w.chat->session = "builder-plan-session";
    auto& plans = plan::plan_file_registry();
    plans.record("builder-plan-session", "/w/.vemo/plan.md");
    ASSERT_TRUE(w.format());
    EXPECT_EQ(plans.path_for_session("builder-plan-session"), "/w/.vemo/plan.md");
    EXPECT_TRUE(plans.is_clearable("builder-plan-session"));
    plans.remove("builder-plan-session");

    w.plan_mode = true;
    w.set_builder(BT::master_agent, "SYS", {"{% if plan_mode_triggered is defined %}plan{% endif %}"});
    auto out = w.format();
    ASSERT_TRUE(out);
    EXPECT_EQ(user_text(*out), "plan");
}

TEST(VondBuilderFormatter, TheRendererFailureCarriesItsPrefix) {
    BuilderWorld w;
    w.set_builder(BT::master_agent, "{{ broken", {"u"});
    auto out = w.format();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().find("Render error: error render system prompt: ") != std::string::npos)
        << out.error().text();
}

TEST(VondBuilderRoles, TheBuilderRolesTakeTheBuilderProviderAndTheCoderRolesTheDefaultOne) {
    const std::pair<VondRoleKind, bool> cases[] = {
        {VondRoleKind::builder_master, true},  {VondRoleKind::builder_dev, true},
        {VondRoleKind::web_development, true}, {VondRoleKind::document, true},
        {VondRoleKind::project_preparation, true}, {VondRoleKind::coder_master, false},
        {VondRoleKind::search, false},
    };
    wf::FactoryServices services;
    for (const auto& [kind, builder] : cases) {
        RoleDeps deps;
        deps.services = std::make_shared<framework::TypeRegistry>();
        auto role = make_vond_role(kind, std::move(deps));
        ASSERT_TRUE(role) << role.error().text();
        auto provider = (*role)->prompt_provider(nullptr, services, false);
        ASSERT_TRUE(provider);
        EXPECT_EQ(dynamic_cast<VondBuilderPromptProvider*>(provider.get()) != nullptr, builder) << static_cast<int>(kind);
        EXPECT_EQ(dynamic_cast<DefaultV3PromptProvider*>(provider.get()) != nullptr, !builder) << static_cast<int>(kind);
    }
}

}  // namespace
}  // namespace corvo::agent_process_v3
