// The Skill tool over a real workspace: its definition, a listing, one skill, and the refusals.

#include "skill/skill_fixture.hpp"

#include "domain/agent_v3/tools/skill_tool.hpp"
#include "domain/agent_v3/tools/tool_catalogue.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/skill/skill_loader.hpp"

namespace corvo::agent_v3::tools {
namespace {

using skill::testing::FakeIde;
using skill::testing::SkillDirs;
using skill::testing::run;
using skill::testing::skill_md;
using skill::testing::write_file;

// Exercises the Skill tool end to end: tests on this fixture write skill, command and config files
// to disk, describe the caller in a ToolContext, and compare the exact text or refusal that comes
// back. The context is the tool's sole view of the caller, so workspace folders and mentioned
// skills reach it through context_for. Failures are flattened to plain strings by error_of. The
// last test leaves the fixture aside and builds the tool through the catalogue instead.
class SkillToolTest : public SkillDirs {
protected:
    // Declared before tool because members are initialised in declaration order and tool's
    // initialiser reads it. The pointer is shared, so a test can still change the IDE's answers
    // after the tool is built.
    std::shared_ptr<FakeIde> ide = std::make_shared<FakeIde>();
    SkillTool tool{RemoteToolDefinitions(), skill::SkillListingServices{ide, nullptr, {}}};

    // A missing folder list and an empty one are different inputs: std::nullopt makes a call fail
    // with "No workspace folder", while an empty vector still gets a listing in the definition.
    framework::tool::ToolContext context_for(std::optional<std::vector<std::string>> folders,
                                             std::vector<std::string> mentioned = {}) {
        V2RunTaskConfig config;
        config.gen_task_context.agent_context.workspace_folders = std::move(folders);
        if (!mentioned.empty()) {
            chat::MentionContext mentions;
            // The list is optional, so it must be created before push_back goes through it.
            mentions.hash_slash_command.emplace();
            for (auto& m : mentioned) mentions.hash_slash_command->push_back(chat::SlashCommandInfo{m, {}, {}});
            config.gen_task_context.agent_context.mention_context = std::move(mentions);
        }
        framework::tool::ToolContext context;
        context.extensions->set_global<V2RunTaskConfig>(std::move(config));
        return context;
    }
    // Success gives "no error", because reading error() of a result that holds a value is
    // undefined; a comparison then fails with readable text.
    std::string error_of(const std::expected<SkillOutput, framework::tool::ToolError>& r) {
        if (r) return "no error";
        // A raw error is returned as its bare value; other kinds fall back to text().
        const auto* raw = std::get_if<framework::core::tool_error::RawError>(&static_cast<const framework::core::tool_error::Variant&>(r.error()));
        return raw ? raw->value : r.error().text();
    }
};

TEST_F(SkillToolTest, GivesOneSkillsPathAndDetailsOrTheListing) {
    write_file(ws("a") / ".vemo" / "skills" / "deploy" / "SKILL.md", skill_md("deploy", "Deploys"));
    // The front matter has no name, so the command is found as "ship" from its file name.
    write_file(ws("a") / ".vemo" / "commands" / "ship.md", "---\ndescription: Ships\n---\nship it");
    const auto ctx = context_for(std::vector{ws_text("a")});

    auto deploy = run(tool.call(ctx, SkillParams{"deploy"}));
    ASSERT_TRUE(deploy) << error_of(deploy);
    // A skill's path is its folder, not the SKILL.md inside it; a command's path, checked below,
    // is the file itself.
    EXPECT_EQ(deploy->data.skill_path, (ws("a") / ".vemo/skills/deploy").string());
    EXPECT_EQ(deploy->data.skill_type, "skill");
    EXPECT_EQ(deploy->data.skill_detail, "# deploy\n\n**Description:** Deploys\n\n**Details:** Body of deploy");
    auto text = run(tool.format_result(ctx, SkillParams{"deploy"}, *deploy));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->as_string(), "**Skill Path:** " + (ws("a") / ".vemo/skills/deploy").string() + "\n\n" +
                                     deploy->data.skill_detail);

    auto ship = run(tool.call(ctx, SkillParams{"ship"}));
    ASSERT_TRUE(ship) << error_of(ship);
    EXPECT_EQ(ship->data.skill_type, "command");
    EXPECT_EQ(ship->data.skill_path, (ws("a") / ".vemo/commands/ship.md").string());

    // No file was written for this one: it is built in, which is why its path is empty.
    auto creator = run(tool.call(ctx, SkillParams{"skill-creator"}));
    ASSERT_TRUE(creator);
    EXPECT_EQ(creator->data.skill_path, "");

    auto listing = run(tool.call(ctx, std::nullopt));
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->data.skill_path, "");
    EXPECT_EQ(listing->data.skill_type, "");
    // Three are counted from two files on disk: deploy, ship and the built-in skill-creator.
    EXPECT_TRUE(listing->data.skill_detail.starts_with("Found 3 skill(s):\n\n1. **deploy**\n")) << listing->data.skill_detail;
}

TEST_F(SkillToolTest, RefusesInTheOrderOfItsChecks) {
    write_file(ws("a") / ".vemo" / "skills" / "pdf" / "SKILL.md", skill_md("pdf"));
    write_file(ws("a") / ".vemo" / "skills" / "manual" / "SKILL.md",
               skill_md("manual", "only on request", "disable-model-invocation: true\n"));
    write_file(data() / "skills" / "off" / "SKILL.md", skill_md("off"));
    write_file(data() / "skill-config.json", R"({"disabledSkills": ["off"]})");
    const auto ctx = context_for(std::vector{ws_text("a")});

    // The skill pdf exists in the workspace, so the refusal comes from the missing folder list
    // alone.
    EXPECT_EQ(error_of(run(tool.call(context_for(std::nullopt), SkillParams{"pdf"}))), "No workspace folder");
    // Names match by case. The suggestions also leave out off and manual, which the model may not
    // run.
    EXPECT_EQ(error_of(run(tool.call(ctx, SkillParams{"PDF"}))),
              "Skill 'PDF' not found. Available skills: pdf, skill-creator");
    EXPECT_EQ(error_of(run(tool.call(ctx, SkillParams{"off"}))), "Skill 'off' is disabled by global config.");
    // Mentioning a skill does not override the global config.
    EXPECT_EQ(error_of(run(tool.call(context_for(std::vector{ws_text("a")}, {"off"}), SkillParams{"off"}))),
              "Skill 'off' is disabled by global config.");
    EXPECT_EQ(error_of(run(tool.call(ctx, SkillParams{"manual"}))), "Skill 'manual' is disabled for model invocation.");
    // A mention does lift disable-model-invocation: the same call without one was refused just
    // above.
    EXPECT_TRUE(run(tool.call(context_for(std::vector{ws_text("a")}, {"manual"}), SkillParams{"manual"})));
    // A mention lists a disabled skill without letting it run.
    EXPECT_EQ(error_of(run(tool.call(context_for(std::vector{ws_text("a")}, {"off"}), SkillParams{"nope"}))),
              "Skill 'nope' not found. Available skills: off, pdf, skill-creator");
}

TEST_F(SkillToolTest, TheLocalDefinitionListsTheOfferedSkills) {
    ide->agents = false;
    {
        // No folder list: no skills, the plain description.
        auto defs = run(tool.definitions(context_for(std::nullopt)));
        ASSERT_EQ(defs.size(), 1u);
        EXPECT_EQ(defs[0].description, skill_tool_description);
        // The length is pinned as well as the text, so an edit to the description must update this
        // number; the preamble's size below works the same way.
        EXPECT_EQ(defs[0].description.size(), 224u);
        EXPECT_EQ(defs[0].name, "Skill");
    }
    EXPECT_EQ(skill_tool_preamble().size(), 1252u);
    write_file(data() / "skills" / "off" / "SKILL.md", skill_md("off"));
    // Disabling the built-in skill too leaves nothing to offer, so the closing tag follows the
    // preamble directly.
    write_file(data() / "skill-config.json", R"({"disabledSkills": ["off", "skill-creator"]})");
    auto defs = run(tool.definitions(context_for(std::vector<std::string>{})));
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].description, std::string(skill_tool_preamble()) + "</available_skills>");
    write_file(ws("a") / ".vemo" / "skills" / "pdf" / "SKILL.md", skill_md("pdf", "Reads PDFs"));
    defs = run(tool.definitions(context_for(std::vector{ws_text("a")})));
    EXPECT_EQ(defs[0].description, std::string(skill_tool_preamble()) +
                                       "<skill>\n<name>\npdf\n</name>\n<description>\nReads PDFs\n</description>\n"
                                       "</skill>\n</available_skills>");
    // Compared as text, so key order matters. There is no "required" entry, in line with calls
    // that pass no parameters to get the listing.
    EXPECT_EQ(json::to_text(defs[0].parameters),
              R"({"type":"object","properties":{"name":{"type":"string","description":"The skill name (no arguments). E.g., \"pdf\" or \"xlsx\""}},"additionalProperties":false})");
}

TEST_F(SkillToolTest, ARemoteDefinitionIsRenderedWithTheSkillsAndOnlyTheFirstIsOffered) {
    write_file(ws("a") / ".vemo" / "skills" / "pdf" / "SKILL.md", skill_md("pdf", "Reads PDFs"));
    std::vector<std::string> templates;
    // Captures templates by reference, so assigning to it changes the next answer without
    // rebuilding the tool.
    RemoteToolDefinitions remote = [&templates](framework::tool::ToolContext, std::string name)
        -> boost::asio::awaitable<std::optional<std::vector<framework::tool::ToolDeclaration>>> {
        std::vector<framework::tool::ToolDeclaration> out;
        for (const auto& t : templates)
            out.push_back(framework::tool::ToolDeclaration{name, t, std::nullopt, framework::tool::tag::Plain{}, nullptr});
        co_return out;
    };
    SkillTool remote_tool(remote, skill::SkillListingServices{ide, nullptr, {}});
    const auto ctx = context_for(std::vector{ws_text("a")});
    // Each rendered skill block ends in a newline, so "end" lands on its own line. The second
    // template is dropped.
    templates = {"Skills:\n{{ skills }}end", "second"};
    auto defs = run(remote_tool.definitions(ctx));
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0].description,
              "Skills:\n<skill>\n<name>\npdf\n</name>\n<description>\nReads PDFs\n</description>\n</skill>\n"
              "<skill>\n<name>\nskill-creator\n</name>\n<description>\n" +
                  skill::builtin_skill_list()[0].description + "\n</description>\n</skill>\nend");
    // A template that does not parse is offered unrendered instead of failing the call.
    templates = {"broken {% if %}"};
    EXPECT_EQ(run(remote_tool.definitions(ctx))[0].description, "broken {% if %}");
    // An empty remote answer falls back to the local description.
    templates = {};
    EXPECT_TRUE(run(remote_tool.definitions(ctx))[0].description.starts_with("Execute a skill within the main conversation\n"));
}

TEST(SkillToolCatalogue, CreatesTheToolWithoutServices) {
    const auto* item = find_v3_tool(toolcall::ToolName::Skill);
    ASSERT_TRUE(item);
    // An empty input must be enough to create the tool, so creation cannot depend on services
    // being present.
    auto made = item->create(ToolCreationInput{});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)->name(), "Skill");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
