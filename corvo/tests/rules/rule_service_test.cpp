// The rule service of a project over a scripted IDE: what each load keeps, what it reports as
// updated, a failing scope, the on-demand paths, and the registry's first loads and eviction.

#include "domain/rules/rule_service.hpp"

#include "corvo/base/runtime.hpp"
#include "telemetry_bridge/log_capture.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>

namespace corvo::rules {
namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

// Blocks until the coroutine has its result. The tests rely on this: between two runs no load is
// going on, so they read and change the scripted answers without taking the mutex.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return corvo::test_support::run_on_own_strand(std::move(work));
}

// The IDE's answers per scope ("user", "project", "targets"), changed between loads by the test.
struct ScriptedIde {
    // Held for a whole call, so calls running at the same time cannot mix up the answers or the
    // log of questions.
    std::mutex mutex;
    // A scope without an entry answers with no rules; an entry holding an error makes the call for
    // that scope fail.
    std::map<std::string, std::expected<std::vector<bj::value>, std::string>> answers;
    std::vector<std::string> asked;  // scope, or "targets:<first path>"

    // The function keeps a pointer to this object, so the script must outlive the service or
    // registry built from it; the tests declare it first for that reason.
    RuleDetailsFetch fetch() {
        return [this](chat::AgentContext, std::string scope, std::optional<std::vector<std::string>> targets)
                   -> boost::asio::awaitable<std::expected<ide_command::GetRulesDetailsResponse, std::string>> {
            // The body has no co_await, so the lock is not carried over a suspension. Adding one
            // would keep the mutex held while the coroutine waits and might unlock it on another
            // thread.
            std::lock_guard lock(mutex);
            const std::string key = targets ? "targets" : scope;
            // front() needs at least one path, so an empty target list must not get here; the
            // service has to leave that call out.
            asked.push_back(targets ? "targets:" + targets->front() : scope);
            auto found = answers.find(key);
            if (found == answers.end()) co_return ide_command::GetRulesDetailsResponse{};
            if (!found->second) co_return std::unexpected(found->second.error());
            ide_command::GetRulesDetailsResponse reply{{}, true};
            for (const auto& v : *found->second) reply.rules.push_back(corvo::json::from_value<ide_command::RuleDetail>(v).value());
            co_return reply;
        };
    }
};

// Builds a rule as the IDE sends it. Modified time and metadata are left out when not given, which
// is not the same as null: the metadata text "null" yields a key that is present with a null
// value. Empty content becomes "body of " and the path, so the text of a rule tells which rule it
// came from.
bj::value detail(const std::string& path, const std::string& mode, std::optional<std::int64_t> modified = {},
                 const char* metadata = nullptr, const std::string& content = "") {
    bj::object o{{"filePath", path}, {"content", content.empty() ? "body of " + path : content}, {"mode", mode}};
    if (modified) o["modifiedTime"] = *modified;
    if (metadata) o["metadata"] = bj::parse(metadata);
    return o;
}

chat::AgentContext project(const std::string& id) {
    chat::AgentContext context;
    context.project_id = id;
    return context;
}

// Keeps the order of the rules, so comparing the result checks the order as well as the
// membership.
std::vector<std::string> paths(const std::vector<SharedRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r->path);
    return out;
}

// The paths of the project rules of one mode, in the IDE's order.
std::vector<std::string> paths_of(const RuleService& service, RuleApplyMode mode) {
    // A mode without rules and a mode missing from the map look the same in the result; a test
    // that cares about the difference has to check the size of the map itself.
    auto workspace = service.get_workspace_rules();
    auto found = workspace.find(mode);
    return found == workspace.end() ? std::vector<std::string>{} : paths(found->second);
}

TEST(RuleApplyMode, ExactTextsGiveTheirModeAnyOtherAlwaysApply) {
    // Case and spaces count: "Manual" and " manual" are not "manual" and fall back like an unknown
    // text.
    const std::vector<std::pair<std::string_view, RuleApplyMode>> cases = {
        {"alwaysApply", RuleApplyMode::always_apply},     {"applyToSpecificFiles", RuleApplyMode::apply_to_specific_files},
        {"manual", RuleApplyMode::manual},                {"modelDecision", RuleApplyMode::model_decision},
        {"Manual", RuleApplyMode::always_apply},          {"", RuleApplyMode::always_apply},
        {" manual", RuleApplyMode::always_apply},
    };
    for (const auto& [text, mode] : cases) EXPECT_EQ(rule_apply_mode_from_text(text), mode) << text;
    // The stored codes.
    EXPECT_EQ(static_cast<int>(RuleApplyMode::apply_to_specific_files), 1);
    // The numbers are fixed by these checks because they are stored: reordering the enumerators
    // would change the meaning of existing data without a compile error.
    EXPECT_EQ(static_cast<int>(RuleApplyMode::model_decision), 3);
}

TEST(RuleService, ALoadKeepsTheRulesByScopeAndModeInTheIdesOrder) {
    ScriptedIde ide;
    ide.answers["user"] = std::vector<bj::value>{detail("/u/b.md", "alwaysApply"), detail("/u/a.md", "bogus")};
    // /u/a.md appears here as well as among the user rules, with other content, to show how a path
    // present in both scopes is treated. Its mode "Manual" puts it under alwaysApply.
    ide.answers["project"] = std::vector<bj::value>{
        detail("/p/one.md", "alwaysApply", 1, R"({"description":"first","globs":["*.ts"]})"),
        detail("/p/files.md", "applyToSpecificFiles", 1, R"({"globs":["src/*.ts"]})"),
        detail("/p/two.md", "alwaysApply"), detail("/p/manual.md", "manual"),
        detail("/p/pick.md", "modelDecision"), detail("/u/a.md", "Manual", {}, nullptr, "project wins")};
    // No attachment store is given; loading and looking up rules do not need one.
    RuleServiceImpl index(ide.fetch(), nullptr);
    auto outcome = run(index.load_rules(project("p"), std::nullopt));
    // The first load reports nothing as updated, and asks no on-demand rules.
    EXPECT_TRUE(outcome.updated_rules.empty());
    EXPECT_TRUE(outcome.on_demand_rule_paths.empty());
    // One call for the user scope and one for the project scope. The missing target list adds no
    // third.
    EXPECT_EQ(ide.asked.size(), 2u);

    // /u/a.md stays in the global list although the project has the same path: the project's
    // version wins the lookup by path, not the place in the lists.
    EXPECT_EQ(paths(index.get_global_rules()), (std::vector<std::string>{"/u/b.md", "/u/a.md"}));
    EXPECT_EQ(paths_of(index, RuleApplyMode::always_apply),
              (std::vector<std::string>{"/p/one.md", "/p/two.md", "/u/a.md"}))
        << "an unknown or wrongly cased mode is alwaysApply";
    EXPECT_EQ(paths_of(index, RuleApplyMode::apply_to_specific_files), (std::vector<std::string>{"/p/files.md"}));
    EXPECT_EQ(paths_of(index, RuleApplyMode::model_decision), (std::vector<std::string>{"/p/pick.md"}));
    // Four modes are present: alwaysApply, applyToSpecificFiles, manual and modelDecision. The
    // manual one is seen here alone, through the count.
    EXPECT_EQ(index.get_workspace_rules().size(), 4u);

    auto one = index.get_rule_by_path("/p/one.md");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->description, "first");
    EXPECT_EQ(one->globs, (std::vector<std::string>{"*.ts"}));
    EXPECT_EQ(index.get_rule_by_path("/u/a.md")->content, "project wins");
    EXPECT_FALSE(index.get_rule_by_path("/nowhere.md"));

    auto [global, always] = index.get_rule_texts();
    // Texts are joined by a single newline with none at the end. Both lists use their own rules,
    // so /u/a.md contributes the user's text here and the project's text below.
    EXPECT_EQ(global, "body of /u/b.md\nbody of /u/a.md");
    EXPECT_EQ(always, "body of /p/one.md\nbody of /p/two.md\nproject wins");
}

TEST(RuleService, ALaterLoadReportsNewAndChangedRulesAndAFailedScopeIsEmptied) {
    ScriptedIde ide;
    // One user rule has a modified time and one has none, so the next load can show that a time
    // missing on both sides is no change.
    ide.answers["user"] = std::vector<bj::value>{detail("/u/kept.md", "alwaysApply", 5), detail("/u/none.md", "alwaysApply")};
    ide.answers["project"] = std::vector<bj::value>{detail("/p/a.md", "alwaysApply", 1), detail("/p/d.md", "modelDecision", 1)};
    RuleServiceImpl index(ide.fetch(), nullptr);
    (void)run(index.load_rules(project("p"), std::nullopt));

    ide.answers["user"] = std::vector<bj::value>{detail("/u/kept.md", "alwaysApply", 6), detail("/u/none.md", "alwaysApply"),
                                                 detail("/u/later.md", "alwaysApply", 1)};
    ide.answers["project"] = std::vector<bj::value>{detail("/p/a.md", "alwaysApply", 1), detail("/p/new.md", "alwaysApply"),
                                                    detail("/p/d.md", "modelDecision", 2)};
    auto outcome = run(index.load_rules(project("p"), std::nullopt));
    // Of the user rules, kept.md went from 5 to 6, later.md is new and none.md still has no time.
    // Of the project rules, new.md is new, a.md stayed at 1 and d.md went from 1 to 2 but is a
    // modelDecision rule. User rules come before project rules.
    EXPECT_EQ(outcome.updated_rules,
              (std::vector<UpdatedRule>{{"/u/kept.md", "user"}, {"/u/later.md", "user"}, {"/p/new.md", "project"}}))
        << "a changed modelDecision rule is not reported";

    // A modified time that appears counts as a change; the user call failing empties the global rules only.
    ide.answers["user"] = std::unexpected(std::string("IDE went away"));
    ide.answers["project"] = std::vector<bj::value>{detail("/p/a.md", "alwaysApply", 1), detail("/p/new.md", "alwaysApply", 3)};
    // Must exist before the load whose messages it is to catch.
    bridge_test::LogCapture log(spdlog::level::info);
    outcome = run(index.load_rules(project("p"), std::nullopt));
    // new.md went from no time to 3. d.md is gone from the answer, and a rule that disappears is
    // not reported.
    EXPECT_EQ(outcome.updated_rules, (std::vector<UpdatedRule>{{"/p/new.md", "project"}}));
    EXPECT_TRUE(index.get_global_rules().empty());
    EXPECT_TRUE(log.contains("[RuleService::load_rules] Failed to load user rules: IDE went away"));
    EXPECT_EQ(paths_of(index, RuleApplyMode::always_apply), (std::vector<std::string>{"/p/a.md", "/p/new.md"}));
    // The lookup by path has to follow the emptied list; otherwise a rule of the failed scope
    // could still be found.
    EXPECT_FALSE(index.get_rule_by_path("/u/kept.md"));
    EXPECT_TRUE(index.get_rule_by_path("/p/new.md"));
}

TEST(RuleService, MetadataThatCannotBeReadLeavesTheRuleWithoutIt) {
    ScriptedIde ide;
    // "42" is valid JSON but cannot be read as rule metadata, while "null" counts as having none.
    // The log therefore holds one complaint, about n.md.
    ide.answers["project"] = std::vector<bj::value>{detail("/p/n.md", "applyToSpecificFiles", {}, "42"),
                                                    detail("/p/x.md", "applyToSpecificFiles", {}, "null")};
    RuleServiceImpl index(ide.fetch(), nullptr);
    bridge_test::LogCapture log(spdlog::level::info);
    (void)run(index.load_rules(project("p"), std::nullopt));
    EXPECT_TRUE(log.contains("[RuleService::load_rules] Failed to parse workspace rule metadata for /p/n.md"));
    EXPECT_EQ(log.count("Failed to parse"), 1u);
    ASSERT_TRUE(index.get_rule_by_path("/p/n.md"));
    EXPECT_FALSE(index.get_rule_by_path("/p/n.md")->globs);
    // Both rules are still listed under their mode: bad metadata costs a rule its globs, not its
    // place.
    EXPECT_EQ(paths_of(index, RuleApplyMode::apply_to_specific_files).size(), 2u);
}

TEST(RuleService, OnDemandRulesOfTargetFilesLeaveOutModelDecisionAndBlankPaths) {
    ScriptedIde ide;
    // Four answers, two of which remain: the path of two spaces is blank and pick.md is
    // modelDecision. The path with a leading space is not blank and comes back untrimmed.
    ide.answers["targets"] = std::vector<bj::value>{detail("/p/ts.md", "applyToSpecificFiles"), detail("  ", "alwaysApply"),
                                                    detail("/p/pick.md", "modelDecision"), detail(" /p/all.md", "alwaysApply")};
    RuleServiceImpl index(ide.fetch(), nullptr);
    auto outcome = run(index.load_rules(project("p"), std::vector<std::string>{"/w/src/a.ts"}));
    EXPECT_EQ(outcome.on_demand_rule_paths, (std::vector<std::string>{"/p/ts.md", " /p/all.md"}));
    // A search instead of a fixed position, since the order of the three calls is not part of what
    // is checked.
    EXPECT_NE(std::find(ide.asked.begin(), ide.asked.end(), "targets:/w/src/a.ts"), ide.asked.end());
    // On-demand rules are not kept.
    EXPECT_FALSE(index.get_rule_by_path("/p/ts.md"));

    ide.asked.clear();
    ide.answers["targets"] = std::unexpected(std::string("no"));
    // An empty list is not the same value as nullopt but has the same effect; the scripted
    // "targets" error is not reached.
    outcome = run(index.load_rules(project("p"), std::vector<std::string>{}));
    EXPECT_TRUE(outcome.on_demand_rule_paths.empty());
    EXPECT_EQ(ide.asked.size(), 2u) << "an empty target list asks nothing";
}

TEST(RuleServiceRegistry, AProjectIsLoadedOnceOnFirstUseAndTheSixthEvictsTheLeastRecent) {
    ScriptedIde ide;
    ide.answers["project"] = std::vector<bj::value>{detail("/p/files.md", "applyToSpecificFiles")};
    RuleServiceRegistry registry(ide.fetch(), nullptr);
    auto first = run(registry.get_project_rule_service(project("p1")));
    auto again = run(registry.get_project_rule_service(project("p1")));
    // Compares pointers: both requests got the same service, not two with equal contents.
    EXPECT_EQ(first, again);
    EXPECT_EQ(ide.asked.size(), 2u) << "one load: user and project";
    EXPECT_TRUE(run(registry.has_file_specific_rules(project("p1"))));

    // Without a project id every request shares the service under the empty id.
    chat::AgentContext no_project;
    auto shared = run(registry.get_project_rule_service(no_project));
    EXPECT_EQ(shared, registry.rule_service(""));
    // The empty id brought its own first load, two more calls after those for p1.
    EXPECT_EQ(ide.asked.size(), 4u);
    // A lookup makes an empty service without loading it; the first use of it loads it all the same.
    auto looked_up = registry.rule_service("fresh");
    EXPECT_TRUE(paths_of(*looked_up, RuleApplyMode::apply_to_specific_files).empty());
    EXPECT_EQ(ide.asked.size(), 4u);
    // Asking about file rules counts as a first use and loads the project, unlike the plain lookup
    // above.
    EXPECT_TRUE(run(registry.has_file_specific_rules(project("fresh"))));
    EXPECT_EQ(ide.asked.size(), 6u);

    // p1 is used again, then four more projects: "" (used before p1's last use) leaves first.
    ide.answers["project"] = std::vector<bj::value>{detail("/p/always.md", "alwaysApply")};
    (void)run(registry.get_project_rule_service(project("p1")));
    // Five services are held at most. From least to most recently used there are "", "fresh" and
    // p1; p2 and p3 fill the five places, and p4 as the sixth pushes out "".
    for (const char* id : {"p2", "p3", "p4"}) (void)run(registry.get_project_rule_service(project(id)));
    // p4 was loaded after the scripted answer changed to an alwaysApply rule, so it has no file
    // rules; services loaded earlier keep what they got.
    EXPECT_FALSE(run(registry.has_file_specific_rules(project("p4"))));
    const auto asked_before = ide.asked.size();
    EXPECT_EQ(run(registry.get_project_rule_service(project("p1"))), first);
    EXPECT_EQ(ide.asked.size(), asked_before) << "p1 is still held";
    EXPECT_NE(run(registry.get_project_rule_service(no_project)), nullptr);
    // Two calls, user and project, show that the service for the empty id was created anew.
    EXPECT_EQ(ide.asked.size(), asked_before + 2) << "the evicted project loads afresh";
}

TEST(RuleGlobs, PatternsMatchWholePathsWithoutCrossingFolders) {
    struct Case {
        const char* glob;
        const char* path;
        bool matches;
    };
    const Case cases[] = {
        {"*.ts", "a/b/c.ts", true},         {"*.ts", "c.ts", true},
        {"*.ts", "/w/app/c.ts", true},      {" src/**/*.tsx ", "src/x/y.tsx", true},
        {" src/**/*.tsx ", "src/y.tsx", true}, {" src/**/*.tsx ", "lib/src/y.tsx", false},
        {"src/*.ts", "src/a.ts", true},     {"src/*.ts", "src/a/b.ts", false},
        {"*.TS", "a.ts", false},            {"src/?.ts", "src/a.ts", true},
        {"src/?.ts", "src/ab.ts", false},   {"*.{ts,tsx,}", "a.tsx", true},
        {"*.{ts,tsx,}", "a.", false},       {"[ab].md", "b.md", true},
        {"[!ab].md", "c.md", true},         {"[!ab].md", "a.md", false},
        {"docs/**", "docs/a/b.md", true},   {"\\*.md", "*.md", true},
        {"\\*.md", "a.md", false},        {"a+b(1).md", "x/a+b(1).md", true},
    };
    for (const auto& c : cases) {
        auto set = build_rule_glob_set({c.glob});
        ASSERT_TRUE(set) << c.glob;
        EXPECT_EQ(glob_set_matches(*set, c.path), c.matches) << c.glob << " on " << c.path;
    }
    EXPECT_EQ(normalize_rule_glob("  *.ts "), "**/*.ts");
    EXPECT_EQ(normalize_rule_glob(" src/**/*.tsx "), "src/**/*.tsx");
}

TEST(RuleGlobs, APatternThatDoesNotCompileIsLeftOutOfTheRulesSet) {
    ScriptedIde ide;
    // md.md has one broken and one good pattern, bad.md a broken one alone, and none.md an empty
    // list. The long brace patterns live in temporaries, which is enough because detail() parses
    // the text before the full expression ends.
    ide.answers["project"] = std::vector<bj::value>{
        detail("/p/md.md", "applyToSpecificFiles", {}, R"({"globs":["[abc","*.md"]})"),
        detail("/p/bad.md", "applyToSpecificFiles", {}, R"({"globs":["{a,b"]})"),
        detail("/p/none.md", "applyToSpecificFiles", {}, R"({"globs":[]})"),
        detail("/p/deep.md", "applyToSpecificFiles", {},
               (R"({"globs":[")" + std::string(100000, '{') + "a" + std::string(100000, '}') + R"("]})").c_str()),
        detail("/p/nested.md", "applyToSpecificFiles", {},
               (R"({"globs":["src/)" + std::string(1000, '{') + "a" + std::string(1000, '}') + R"(.md"]})").c_str()),
        detail("/p/always.md", "alwaysApply", {}, R"({"globs":["*.md"]})")};
    RuleServiceImpl index(ide.fetch(), nullptr);
    bridge_test::LogCapture log(spdlog::level::debug);
    (void)run(index.load_rules(project("p"), std::nullopt));
    EXPECT_TRUE(log.contains("[RuleEntity] Failed to build glob for pattern '**/[abc': unclosed character class"));
    EXPECT_TRUE(log.contains(R"([RuleEntity] Built GlobSet with 1 patterns: ["**/[abc", "**/*.md"])"));
    // always.md also has *.md among its globs but is missing here because of its mode.
    EXPECT_EQ(paths(index.get_rules_for_file("README.md")), (std::vector<std::string>{"/p/md.md"}))
        << "a rule without a glob set, or of another mode, matches no file";
    EXPECT_TRUE(index.get_rules_for_file("a.ts").empty());
    // With its single pattern refused, the rule has no set at all rather than an empty one, yet it
    // can still be found by its path.
    EXPECT_FALSE(index.get_rule_by_path("/p/bad.md")->glob_set);
    // Braces nested past what a call per level may take are refused; a thousand levels still match.
    EXPECT_FALSE(index.get_rule_by_path("/p/deep.md")->glob_set);
    EXPECT_TRUE(log.contains("alternatives nested too deeply"));
    // nested.md is src/ followed by "a" in a thousand pairs of braces and .md, which comes down to
    // src/a.md. md.md matches through *.md and was listed first.
    EXPECT_EQ(paths(index.get_rules_for_file("src/a.md")), (std::vector<std::string>{"/p/md.md", "/p/nested.md"}));
    EXPECT_EQ(index.get_rule_by_path("/p/always.md")->globs, (std::vector<std::string>{"*.md"}));
}

TEST(RuleGlobs, TheRulesOfAFileComeOnceEachInTheIdesOrder) {
    ScriptedIde ide;
    // Two of the rules have globs that overlap: src/a/b.ts fits both patterns of src.md and both
    // of ts.md, so a result built per pattern would name them twice.
    ide.answers["project"] = std::vector<bj::value>{
        detail("/p/src.md", "applyToSpecificFiles", {}, R"({"globs":["src/**","*.ts"]})"),
        detail("/p/md.md", "applyToSpecificFiles", {}, R"({"globs":["*.md"]})"),
        detail("/p/ts.md", "applyToSpecificFiles", {}, R"({"globs":["*.ts","**/*.ts"]})")};
    RuleServiceImpl index(ide.fetch(), nullptr);
    (void)run(index.load_rules(project("p"), std::nullopt));
    EXPECT_EQ(paths(index.get_rules_for_file("src/a/b.ts")), (std::vector<std::string>{"/p/src.md", "/p/ts.md"}));
    EXPECT_EQ(paths(index.get_rules_for_file("lib/b.ts")), (std::vector<std::string>{"/p/src.md", "/p/ts.md"}));
    EXPECT_EQ(paths(index.get_rules_for_file("src/README.md")), (std::vector<std::string>{"/p/src.md", "/p/md.md"}));
    EXPECT_TRUE(index.get_rules_for_file("lib/a.js").empty());

    // Every load makes new entities with new ids.
    const std::string first_id = index.get_rule_by_path("/p/md.md")->id;
    (void)run(index.load_rules(project("p"), std::nullopt));
    // The first id was copied before the second load, so the comparison does not depend on the old
    // entity still being there.
    const std::string second_id = index.get_rule_by_path("/p/md.md")->id;
    EXPECT_EQ(first_id.size(), 36u);
    // Together with the length of 36, this is the text form of a random (version 4) UUID, whose
    // version digit stands at index 14.
    EXPECT_EQ(first_id[14], '4');
    EXPECT_NE(first_id, second_id);
}

TEST(RuleService, AnExplicitLoadCountsAsTheFirstAndReportsChangedRules) {
    ScriptedIde ide;
    ide.answers["project"] = std::vector<bj::value>{detail("/p/ts.md", "applyToSpecificFiles", 1, R"({"globs":["src/*.ts"]})"),
                                                    detail("/p/all.md", "alwaysApply", 1)};
    auto registry = std::make_shared<RuleServiceRegistry>(ide.fetch(), nullptr);
    // Looking the service up creates it without a load, so the explicit load that follows is its
    // first.
    auto rules = registry->rule_service("p");
    auto first = run(rules->load_rules(project("p"), std::nullopt));
    EXPECT_TRUE(first.updated_rules.empty());
    EXPECT_EQ(paths(rules->get_rules_for_file("src/a.ts")), (std::vector<std::string>{"/p/ts.md"}));
    EXPECT_TRUE(rules->get_rules_for_file("lib/src/a.ts").empty());
    EXPECT_EQ(paths_of(*rules, RuleApplyMode::always_apply), (std::vector<std::string>{"/p/all.md"}));

    // The resolver's load counts as the service's first: the registry does not load it again.
    (void)run(registry->get_project_rule_service(project("p")));
    // Still the two calls of the explicit load. A second load here would also move the baseline
    // against which changes are reported.
    EXPECT_EQ(ide.asked.size(), 2u);

    ide.answers["project"] = std::vector<bj::value>{detail("/p/ts.md", "applyToSpecificFiles", 1, R"({"globs":["src/*.ts"]})"),
                                                    detail("/p/all.md", "alwaysApply", 2)};
    auto second = run(registry->rule_service("p")->load_rules(project("p"), std::vector<std::string>{"/w/src/a.ts"}));
    // all.md went from 1 to 2, while ts.md kept its time and is left out.
    EXPECT_EQ(second.updated_rules, (std::vector<UpdatedRule>{{"/p/all.md", "project"}}));
    // Two calls from the first load and three from the second: user, project and the target file.
    EXPECT_EQ(ide.asked.size(), 5u);
}

}  // namespace
}  // namespace corvo::rules
