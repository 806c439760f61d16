// The builtin skill tree, its rendering for an installation, and the sync with its switches.

#include "skill/skill_fixture.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include "domain/skill/builtin_skill_files.hpp"
#include "domain/skill/builtin_skill_sync.hpp"
#include "domain/skill/builtin_skill_tree.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>

namespace corvo::skill {
namespace {

namespace fs = std::filesystem;
using testing::FakeSwitches;
using testing::SkillDirs;
using testing::read_file;
using testing::run;
using testing::write_file;

void files_of(const EmbeddedSkillDir& dir, std::string_view root, std::vector<std::string>& out) {
    for (const auto& f : dir.files) out.push_back(f.path.substr(root.size() + 1));
    for (const auto& d : dir.dirs) files_of(d, root, out);
}

// Compares the embedded tree with a fixed list of folders and file counts, then renders each skill
// file in the three languages and parses the result, so a skill added, removed or left without a
// usable description shows up here.
TEST(BuiltinSkillTree, HoldsTheNineFoldersWithParsableSkillFiles) {
    const auto& tree = builtin_skills_tree();
    std::vector<std::string> roots;
    for (const auto& d : tree) roots.push_back(d.path);
    // The order counts as well as the names: tree[1] further down is taken to be the debugger.
    // "_shared" comes last because an underscore sorts after the capital V in byte order.
    EXPECT_EQ(roots, (std::vector<std::string>{"VEMO-code-review", "VEMO-debugger", "VEMO-generate-mini-app",
                                               "VEMO-insights", "VEMO-knowledges-init", "VEMO-knowledges-rebuild",
                                               "VEMO-knowledges-update", "VEMO-ui-code-design", "_shared"}));
    // Counts cover nested files too. A folder missing from this map makes at() throw, so a new
    // folder needs an entry here as well as in the list above.
    const std::map<std::string, std::size_t> file_counts = {
        {"VEMO-code-review", 1},        {"VEMO-debugger", 10},        {"VEMO-generate-mini-app", 5},
        {"VEMO-insights", 1},           {"VEMO-knowledges-init", 12}, {"VEMO-knowledges-rebuild", 5},
        {"VEMO-knowledges-update", 2},  {"VEMO-ui-code-design", 2},   {"_shared", 2}};
    for (const auto& d : tree) {
        std::vector<std::string> files;
        files_of(d, d.path, files);
        EXPECT_EQ(files.size(), file_counts.at(d.path)) << d.path;
        // This folder holds two knowledge references and no SKILL.md, so the checks below do not
        // apply to it. Its file count was still compared.
        if (d.path == "_shared") continue;
        // ASSERT rather than EXPECT, because the following lines read the front file as the skill
        // file.
        ASSERT_EQ(files.front(), "SKILL.md") << d.path;
        for (auto language : {SkillLanguage::English, SkillLanguage::Chinese, SkillLanguage::Japanese}) {
            // The text is localized before it is parsed, as the parser is meant to see the
            // rendered file and not the embedded one with its extra description keys.
            const std::string text = localize_skill_description(d.files.front().contents, language);
            auto parsed = skill_from_skill_md(text, d.path, true);
            ASSERT_TRUE(parsed) << d.path << ": " << parsed.error();
            EXPECT_EQ(parsed->name, d.path);
            EXPECT_FALSE(parsed->description.empty());
        }
        const bool knowledges = d.path.starts_with("VEMO-knowledges");
        EXPECT_NE(d.files.front().contents.find("description_zh:"), std::string_view::npos) << d.path;
        // Both sides are booleans: the Japanese key must be absent exactly when the folder is a
        // knowledges one. For "VEMO-debugger" that reads false == false, so the key has to be
        // there. The knowledges skills fall back to the plain description in Japanese.
        EXPECT_EQ(d.files.front().contents.find("description_ja:") == std::string_view::npos, knowledges) << d.path;
    }
    // The debugger's guides name the installed folder; the mini app's scripts are copied as they are.
    std::vector<std::string> debugger;
    // Index 1 is the debugger by the order checked at the top of the test.
    files_of(tree[1], tree[1].path, debugger);
    EXPECT_NE(std::ranges::find(debugger, "tools/debug-server/python/debug-server.py"), debugger.end());
}

TEST(BuiltinSkillFiles, LanguagesPlaceholdersAndDescriptions) {
    // Letter case is ignored, but the codes are matched whole and not by prefix: "zh-sg", and the
    // forms with an underscore, fall through to English, as does an empty code.
    const std::pair<const char*, SkillLanguage> languages[] = {
        {"ZH-TW", SkillLanguage::Chinese}, {"zh-HK", SkillLanguage::Chinese},  {"zh", SkillLanguage::Chinese},
        {"ja-JP", SkillLanguage::Japanese}, {"ja", SkillLanguage::Japanese},   {"zh-sg", SkillLanguage::English},
        {"ja_jp", SkillLanguage::English},  {"zh_CN", SkillLanguage::English}, {"", SkillLanguage::English}};
    for (const auto& [code, language] : languages) EXPECT_EQ(skill_language_for_ui(code), language) << code;

    // The app id is the last part of the data folder without its leading dot, so
    // "/home/u/.vemo-local" gives "vemo-local". A placeholder the function does not know stays in
    // the text as it is.
    EXPECT_EQ(replace_skill_placeholders("{{SKILL_DIR}}|{{PRODUCT_DATA_DIR}}|{{APP_ID}}|{{DOMAIN_PATH}}", "/b/s",
                                         "/home/u/.vemo-local"),
              "/b/s|/home/u/.vemo-local|vemo-local|{{DOMAIN_PATH}}");
    // An empty data folder leaves no name to derive, so the id becomes "unknown" while the
    // folder's own placeholder turns into nothing.
    EXPECT_EQ(replace_skill_placeholders("{{APP_ID}}|{{PRODUCT_DATA_DIR}}", "", ""), "unknown|");
    // Each placeholder is replaced in the result of the one before.
    EXPECT_EQ(replace_skill_placeholders("{{SKILL_DIR}}", "{{APP_ID}}", "/p/app"), "app");
    // The other way round nothing more happens: the skill folder's placeholder has had its turn
    // before the app id brings the same text in.
    EXPECT_EQ(replace_skill_placeholders("{{APP_ID}}", "", "{{SKILL_DIR}}"), "{{SKILL_DIR}}");
    // Extensions are given without their dot. They decide whether a file has its placeholders
    // replaced when it is installed or is copied untouched.
    EXPECT_TRUE(is_placeholder_file("md"));
    EXPECT_TRUE(is_placeholder_file("py"));
    EXPECT_FALSE(is_placeholder_file("js"));

    // The plain description and its variants are taken out, and the chosen one goes back as a
    // single "description" after the remaining keys. That is why version comes before it in the
    // results although the input has it last.
    const std::string md = "---\nname: x\ndescription: plain\ndescription_zh: 中文\ndescription_ja: 日本語\nversion: 1\n---\nbody";
    EXPECT_EQ(localize_skill_description(md, SkillLanguage::Japanese),
              "---\nname: x\nversion: 1\ndescription: 日本語\n---\nbody");
    EXPECT_EQ(localize_skill_description(md, SkillLanguage::English),
              "---\nname: x\nversion: 1\ndescription: plain\n---\nbody");
    // With no Japanese variant the plain description wins, not the Chinese one. The result has
    // bare line feeds throughout, in the body too.
    EXPECT_EQ(localize_skill_description("---\r\ndescription: a\r\ndescription_zh: b\r\n---\r\nx\r\n",
                                         SkillLanguage::Japanese),
              "---\ndescription: a\n---\nx\n");
    // The value is read and written anew, so quotes stay where a colon followed by a space would
    // break the YAML, and go where they are not needed, as in the next case.
    EXPECT_EQ(localize_skill_description("---\nname: x\ndescription: \"a: \\\"b\\\"\"\n---\n", SkillLanguage::English),
              "---\nname: x\ndescription: \"a: \\\"b\\\"\"\n---\n");
    EXPECT_EQ(localize_skill_description("---\ndescription: 'quoted'\n---\n", SkillLanguage::English),
              "---\ndescription: quoted\n---\n");
    // A missing description still produces the key, with an empty value.
    EXPECT_EQ(localize_skill_description("---\nname: x\n---\n", SkillLanguage::English),
              "---\nname: x\ndescription: \n---\n");
    // Text without front matter, or with one that is never closed, comes back unchanged; nothing
    // is appended to a block whose end is unknown.
    EXPECT_EQ(localize_skill_description("no frontmatter", SkillLanguage::Chinese), "no frontmatter");
    EXPECT_EQ(localize_skill_description("---\ndescription: a\n", SkillLanguage::Chinese), "---\ndescription: a\n");
}

// The reference points into the tree itself, so it relies on the tree outliving the call. An
// unknown name throws and fails the test instead of handing back some other folder.
const EmbeddedSkillDir& tree_dir(std::string_view name) {
    for (const auto& d : builtin_skills_tree())
        if (d.path == name) return d;
    throw std::runtime_error("no such builtin folder");
}

// Calls the single-folder step directly, without switches: first a fresh install, then the same
// input again, then another language over a folder the user has added to.
TEST_F(SkillDirs, OneSkillIsWrittenOnceAndRewrittenWhenItDiffers) {
    const fs::path builtin = data() / "builtin_skills";
    const auto& debugger = tree_dir("VEMO-debugger");
    bridge_test::LogCapture log;
    ASSERT_TRUE(sync_builtin_skill(debugger, builtin, "/p/.app", SkillLanguage::English));
    const fs::path installed = builtin / "VEMO-debugger";
    const std::string workflow = read_file(installed / "guides" / "workflow.md");
    // The skill folder's placeholder turns into the absolute path of the installed copy, so the
    // guide names a place that exists on this machine.
    EXPECT_NE(workflow.find(installed.string() + "/tools/debug-server"), std::string::npos);
    EXPECT_EQ(workflow.find("{{SKILL_DIR}}"), std::string::npos);
    EXPECT_NE(read_file(installed / "SKILL.md").find("description: Runtime debugging"), std::string::npos);

    // The same arguments render the same text, so the comparison with the files on disk ends in
    // the skip message.
    ASSERT_TRUE(sync_builtin_skill(debugger, builtin, "/p/.app", SkillLanguage::English));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Skill 'VEMO-debugger' is up-to-date, skipping"));

    // The language change below makes SKILL.md differ. The rewrite removes the whole folder first,
    // so a file the user put there goes with it.
    write_file(installed / "guides" / "mine.md", "added by the user");
    ASSERT_TRUE(sync_builtin_skill(debugger, builtin, "/p/.app", SkillLanguage::Chinese));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Skill 'VEMO-debugger' has changed (language=Chinese), rewriting"));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Removed skill 'VEMO-debugger' (content changed)"));
    EXPECT_FALSE(fs::exists(installed / "guides" / "mine.md"));
    EXPECT_NE(read_file(installed / "SKILL.md").find("description: 借助"), std::string::npos);

    // A script other than .md or .py is copied byte for byte.
    ASSERT_TRUE(sync_builtin_skill(tree_dir("VEMO-generate-mini-app"), builtin, "", SkillLanguage::English));
    // The indices rely on the order of the embedded tree: the folder's second subfolder and the
    // first file in it must be the script read from disk here.
    EXPECT_EQ(read_file(builtin / "VEMO-generate-mini-app" / "scripts" / "init-template.js"),
              std::string(tree_dir("VEMO-generate-mini-app").dirs[1].files[0].contents));
}

// The defaults describe an English user with an id. Tests change the language to alter the
// rendering, or blank the id to close the knowledges gate.
chat::AgentContext sync_context(std::string language = "en", std::string user = "u-1") {
    chat::AgentContext c;
    c.language = std::move(language);
    c.user_info.user_id = std::move(user);
    return c;
}

UserKnowledgesSwitch user_knowledges(bool on) {
    // The flag lives in the closure and not in the coroutine's own frame, so the switch object has
    // to outlive the awaitables it returns.
    return [on](chat::AgentContext, std::string) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        co_return on;
    };
}

// One sync object serves the three runs, because the configuration that a later run is compared
// with is remembered between them. Changes on disk alone do not bring about a new sync.
TEST_F(SkillDirs, TheSyncFollowsTheSwitchesAndSkipsAnUnchangedConfiguration) {
    const fs::path builtin = data() / "builtin_skills";
    auto switches = std::make_shared<FakeSwitches>();
    switches->set_all(true);
    BuiltinSkillSyncImpl sync(switches, user_knowledges(true));
    // A folder that is not in the builtin tree; the last check shows that neither writing nor
    // removing skills touches it.
    write_file(builtin / "handmade" / "SKILL.md", "mine");
    bridge_test::LogCapture log;
    run(sync.sync_builtin_skills(sync_context()));
    for (const auto& d : builtin_skills_tree()) EXPECT_TRUE(fs::exists(builtin / d.path)) << d.path;
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Knowledges skill gate resolved: ab_enabled=true, beta_enabled=true, "
                             "final_enabled=true"));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Completed syncing builtin skills (language=English)"));

    // The same switches and language: nothing is touched, even an edited file.
    write_file(builtin / "VEMO-insights" / "SKILL.md", "edited");
    // "EN" and "en" both resolve to English, and the resolved language is what gets compared, so
    // this run counts as unchanged.
    run(sync.sync_builtin_skills(sync_context("EN")));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Skills already synced with same config, skipping"));
    EXPECT_EQ(read_file(builtin / "VEMO-insights" / "SKILL.md"), "edited");

    // The insights switch fails to read and counts as off; the knowledges gate closes for a blank user.
    {
        // The switches are read on the runtime's threads, hence the lock. The block must end
        // before the next run, since get_skill_switch takes the same mutex and would otherwise
        // wait forever.
        std::lock_guard lock(switches->m);
        switches->values.erase(abtest::SkillSwitch::insights);
    }
    // An id of blanks only counts as empty. The knowledges switch itself is still on, so it is the
    // user's half of the gate that closes and removes those folders.
    run(sync.sync_builtin_skills(sync_context("en", "   ")));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Failed to get VEMO-insights AB config: "));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Empty user id, disable knowledges skills by default"));
    EXPECT_FALSE(fs::exists(builtin / "VEMO-insights"));
    EXPECT_FALSE(fs::exists(builtin / "VEMO-knowledges-init"));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Removed skill 'VEMO-insights' (AB disabled)"));
    // The shared references stay although the knowledges skills that go with them are gone.
    EXPECT_TRUE(fs::exists(builtin / "_shared" / "knowledges" / "references" / "git-mining.md"));
    EXPECT_TRUE(fs::exists(builtin / "handmade" / "SKILL.md"));
}

// Three runs with one configuration: the first fails and must not be remembered, the second does
// the work, and the third may skip.
TEST_F(SkillDirs, AFailedWriteRecordsNothingSoTheNextRunWritesAgain) {
    const fs::path builtin = data() / "builtin_skills";
    auto switches = std::make_shared<FakeSwitches>();
    // With the switches off the shared folder is still written, which makes it the one folder
    // whose write can fail here.
    switches->set_all(false);
    BuiltinSkillSyncImpl sync(switches, user_knowledges(false));
    // A file where the skill's folder belongs makes its write fail.
    write_file(builtin / "_shared", "in the way");
    bridge_test::LogCapture log;
    run(sync.sync_builtin_skills(sync_context()));
    EXPECT_TRUE(log.contains("[BuiltinSkillSync] Failed to sync skill '_shared': "));
    fs::remove(builtin / "_shared");
    run(sync.sync_builtin_skills(sync_context()));
    // Nothing but the obstacle changed since the failed run. A skip here would mean that the
    // failure had been recorded as a finished sync.
    EXPECT_EQ(log.count("Skills already synced with same config, skipping"), 0u);
    EXPECT_TRUE(fs::exists(builtin / "_shared" / "knowledges" / "references" / "knowledge-format.md"));
    run(sync.sync_builtin_skills(sync_context()));
    EXPECT_EQ(log.count("Skills already synced with same config, skipping"), 1u);
}

// Switches answered only after a second run has started: the runs must not interleave.
class GatedSwitches final : public abtest::BuiltinSkillAbTests {
public:
    // Runs that have read the debugger switch but not yet passed the insights one.
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    SwitchRead get_skill_switch(abtest::SkillSwitch which, chat::AgentContext, std::optional<std::uint64_t>) override {
        // The debugger read marks a run's entry and the insights read its exit, so the count
        // relies on the sync asking for the debugger first and for insights later.
        if (which == abtest::SkillSwitch::debugger) {
            const int now = ++inside;
            most_inside = std::max(most_inside.load(), now);
        }
        // The wait suspends the coroutine, which gives the other run its chance to get in if
        // nothing holds it back.
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
        if (which == abtest::SkillSwitch::insights) --inside;
        co_return abtest::SkillSwitchFlags{true, false};
    }
};

TEST_F(SkillDirs, OnlyOneSyncRunsAtATime) {
    auto switches = std::make_shared<GatedSwitches>();
    auto sync = std::make_shared<BuiltinSkillSyncImpl>(switches, user_knowledges(true));
    // The lambda's capture keeps the sync alive, and the coroutine reads it from the lambda, so
    // the lambda is a named variable that lasts until run() returns.
    auto both = [sync]() -> boost::asio::awaitable<int> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Deferred operations do not start until the group is awaited, so both begin together.
        // They share one executor and can interleave only where one suspends. The different
        // languages give them different configurations, so neither can pass as already synced.
        auto group = boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, sync->sync_builtin_skills(sync_context("en")), boost::asio::deferred),
            boost::asio::co_spawn(ex, sync->sync_builtin_skills(sync_context("zh")), boost::asio::deferred));
        co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
        co_return 0;
    };
    run(both());
    // Overlapping runs would both enter during the 20 ms waits and raise this to 2.
    EXPECT_EQ(switches->most_inside, 1);
    EXPECT_TRUE(fs::exists(data() / "builtin_skills" / "VEMO-debugger" / "SKILL.md"));
}

}  // namespace
}  // namespace corvo::skill
