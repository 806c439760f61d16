// Records are written as brace lists with only the members a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The plan-step enrichment: the entry's content check and base variables, compact and non-v3
// turns, auto mode, the memory files by day, the wiki step against real git, and the mentioned
// files within the character budget.
#include "domain/context_enricher/context_enricher.hpp"
#include "domain/memory/topics_memory_lock.hpp"

#include "context_enricher/enricher_fakes.hpp"
#include "infrastructure/util/truncate.hpp"
#include "telemetry_bridge/log_capture.hpp"
#include "../support/scoped_env.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace corvo::context_enricher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fakes;
using test::FakeEntity;
using test::run;
using test::run_void;

// A temporary folder, removed with its contents.
struct TempDir {
    fs::path path;
    TempDir() {
        std::random_device rd;
        // Two random numbers keep test runs in parallel out of each other's folders. The enr-test
        // prefix matters as well: the masking case below searches for it in the returned paths.
        path = fs::temp_directory_path() / ("enr-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal, which a destructor
        // must not do.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

using corvo::test_support::ScopedEnv;

// Creates the parent folders and replaces an existing file. Binary mode keeps the bytes as given,
// and the temporary stream closes at the end of its statement, so the file is complete on return.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

int sh(const std::string& command) { return std::system(command.c_str()); }

// A builder_v3 turn that succeeds as it stands; each case changes only the fields it is about and
// then calls enrich(). The agent context starts without workspace folders, so cases that need them
// replace the plan's context.
struct Entry {
    Fakes fakes;
    std::shared_ptr<FakeEntity> entity = std::make_shared<FakeEntity>();
    PlanContext plan;
    PlanStepInput input;
    EnrichOptions options;

    Entry() {
        auto agent_context = std::make_shared<chat::AgentContext>();
        plan.agent_context = agent_context;
        // The plan and the argument in enrich() share this entity. Change its fields rather than
        // the pointer, or the two would differ.
        plan.chat_context_entity = entity;
        plan.chat_session_id = "session";
        plan.user_message_id = "msg-1";
        // The input holds the #Workspace placeholder, and agent_name has a value that a plan
        // variable can override.
        input.variables_map = {{"input", "hello #Workspace there"}, {"agent_name", "step"}};
        input.context.current_file = context::CodeCurrentEditor{"/w/a.txt", "one\ntwo\nthree", 2, {}, {}, {}, {}};
    }

    std::expected<CloudAgentRenderContext, ContentFilterError> enrich() {
        return run(enrich_render_context(fakes.services(), entity, plan, input, options));
    }
    // Parsing the text back keeps JSON types apart. Since at() throws for a missing key, a passing
    // is_null() check means the key was written with a null value.
    static boost::json::object variables(const CloudAgentRenderContext& r) {
        return boost::json::parse(r.variables).as_object();
    }
};

// Blocked ends the call with an error, Desensitized replaces the input, and a check that times out
// or breaks lets the turn go on.
TEST(EnrichRenderContext, ContentCheckOutcomes) {
    {
        Entry e;
        e.fakes.security->outcome = content_security::Blocked{"secrets", "a key"};
        bridge_test::LogCapture log;
        auto r = e.enrich();
        ASSERT_FALSE(r);
        ASSERT_TRUE(std::holds_alternative<ContentBlocked>(r.error()));
        EXPECT_EQ(std::get<ContentBlocked>(r.error()).rule_name, "secrets");
        EXPECT_EQ(std::get<ContentBlocked>(r.error()).detail, "a key");
        EXPECT_TRUE(log.contains("[ContextEnricher] content security blocked: rule=secrets, detail=a key"));
        // The check sees the texts before enrichment: the placeholder is not yet replaced and the
        // current file still has all three lines. Input and file are joined by one newline.
        EXPECT_EQ(e.fakes.security->checked, (std::vector<std::string>{"hello #Workspace there\none\ntwo\nthree"}));
        // No rendering took place, so a block ends the turn before the environment step.
        EXPECT_EQ(e.fakes.environment->rules_rendered, 0);
    }
    {
        Entry e;
        e.fakes.security->outcome = content_security::Desensitized{"pii", "hello ***"};
        auto r = e.enrich();
        ASSERT_TRUE(r);
        EXPECT_EQ(Entry::variables(*r).at("input"), "hello ***");
        // The render context keeps its texts.
        EXPECT_EQ(r->context.context.current_file->file_path, "/w/a.txt");
    }
    {
        Entry e;
        // Without an input variable there is nothing to replace: the masked text is not stored as
        // a new input, and the key comes out as null.
        e.input.variables_map.erase("input");
        e.fakes.security->outcome = content_security::Desensitized{"pii", "hello ***"};
        auto r = e.enrich();
        ASSERT_TRUE(r);
        EXPECT_TRUE(Entry::variables(*r).at("input").is_null());
    }
    for (content_security::Outcome outcome : {content_security::Outcome{content_security::Timeout{"slow"}},
                                              content_security::Outcome{content_security::Error{"broken"}}}) {
        Entry e;
        e.fakes.security->outcome = outcome;
        EXPECT_TRUE(e.enrich().has_value());
    }
    {
        Entry e;
        // Here the service is not asked at all, which differs from a check that passes.
        e.fakes.security->applies = false;
        EXPECT_TRUE(e.enrich().has_value());
        EXPECT_TRUE(e.fakes.security->checked.empty());
    }
}

TEST(EnrichRenderContext, V3TurnGetsItsVariablesAndPlanVariablesWin) {
    Entry e;
    auto agent_context = std::make_shared<chat::AgentContext>();
    agent_context->workspace_folders = std::vector<std::string>{"/w", "/v"};
    e.plan.agent_context = agent_context;
    // Both names collide on purpose. agent_name shows that the plan wins over the step's own
    // value, while date shows that a computed variable wins over the plan.
    e.plan.render_variables = std::make_shared<VariablesMap>(VariablesMap{{"agent_name", "plan"}, {"date", "old"}});
    auto current = std::make_shared<model::CustomModel>();
    current->display_model_name = "Model X";
    e.entity->current_model = current;
    e.fakes.core_memory->answer = std::optional<std::string>("remember");
    e.fakes.mb->config = branding::MbConfig{true, {""}, {{"Brand", "B"}}};

    auto r = e.enrich();
    ASSERT_TRUE(r);
    auto v = Entry::variables(*r);
    EXPECT_EQ(v.at("agent_name"), "plan");
    EXPECT_NE(v.at("date"), "old");
    EXPECT_EQ(v.at("powered_by"), "Model X");
    // The model has no smart selection, so the turn is not in auto mode and powered_by takes the
    // display name.
    EXPECT_TRUE(v.at("is_auto_mode").is_null());
    // The placeholder becomes every workspace folder in order, each in backticks and separated by
    // a space: /w and /v here.
    EXPECT_EQ(v.at("input"), "hello `/w` `/v` there");
    // The fake service has no workspace rules, and that gives an empty text rather than null.
    EXPECT_EQ(v.at("workspace_rule"), "");
    EXPECT_EQ(v.at("environment_context"), "rules");
    EXPECT_EQ(v.at("init_env_enabled"), "true");
    // A real JSON boolean, while init_env_enabled above stays the text the fake wrote. Readers of
    // the variables depend on this difference.
    EXPECT_EQ(v.at("core_memory_enabled"), true);
    EXPECT_EQ(v.at("core_memories"), "remember");
    EXPECT_EQ(v.at("mask_brand"), "._agent");
    EXPECT_TRUE(v.at("chat_memory_folder").is_null());  // chat memory is off
    // The current file was cut around its cursor line.
    EXPECT_EQ(r->context.context.current_file->content, "\ntwo");
}

TEST(EnrichRenderContext, CompactCommandAndNonV3Turns) {
    {
        Entry e;
        e.options.not_compact_command = false;
        // Gives the turn a mentioned file besides its current file, so the empty context below
        // shows that both were dropped and not merely absent.
        e.input.context.hash_files = {context::FileVariable{"/w/f", std::string("x"), {}, {}, "file", {}, {}}};
        auto r = e.enrich();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->context.context, Context{});
        EXPECT_FALSE(r->context.hash_folder_ls_paths);
        EXPECT_EQ(Entry::variables(*r).at("environment_context"), "rules");  // variables still enriched
    }
    for (auto type : {agent_v3::AgentType::chat, agent_v3::AgentType::inline_chat}) {
        Entry e;
        e.entity->type = type;
        // Chat memory is switched on so that its absence below comes from the agent type and not
        // from the option.
        e.options.enable_chat_memory_user_config = true;
        auto current = std::make_shared<model::CustomModel>();
        // Auto mode is found through these nested optional records; each one must exist before the
        // strategy can be set.
        current->persist_meta = model::PersistCustomModelMeta{};
        current->persist_meta->smart_selection = model::ModelSmartSelection{};
        current->persist_meta->smart_selection->strategy = model::SmartSelectionStrategy::automatic;
        current->display_model_name = "Auto";
        e.entity->current_model = current;
        auto r = e.enrich();
        ASSERT_TRUE(r);
        auto v = Entry::variables(*r);
        EXPECT_TRUE(v.at("environment_context").is_null());
        EXPECT_TRUE(v.at("enable_chat_memory_with_history").is_null());
        EXPECT_FALSE(r->chat_memory_context);
        // The date belongs to the base variables, which turns of these types get as well.
        EXPECT_FALSE(v.at("date").is_null());
        // Auto mode: the flag is set and the display name is not written.
        EXPECT_EQ(v.at("is_auto_mode"), true);
        EXPECT_TRUE(v.at("powered_by").is_null());
    }
}

TEST(EnrichRenderContext, CustomAgentWithTerminalTool) {
    Entry e;
    e.entity->type = agent_v3::AgentType::custom_v3;
    // The terminal tool comes second, so the search has to go past the first entry of the list.
    e.entity->definition = boost::json::parse(R"({"built_in_tool_list":[{"value":"edit"},{"value":"terminal"}]})");
    auto r = e.enrich();
    ASSERT_TRUE(r);
    EXPECT_EQ(Entry::variables(*r).at("enable_terminal_tool"), true);
}

TEST(MemoryFiles, TopicsOfTheLastSevenDaysAndTheYearBoundary) {
    // Counts back across the year: three days from 3 January reach 31 December, three more reach
    // the 28th. The next line does the same over the leap day of 2024.
    EXPECT_EQ(topics_day_name(std::chrono::year{2025} / 1 / 3, 6), "20241228");
    EXPECT_EQ(topics_day_name(std::chrono::year{2024} / 3 / 1, 1), "20240229");

    TempDir dir;
    // Points the data folder at the temporary one for this scope. It is declared after dir, so the
    // variable is restored before the folder is removed.
    ScopedEnv data("KESTO_USER_DATA_DIR", dir.path.string());
    const auto today = std::chrono::year{2025} / 1 / 3;
    const fs::path project = dir.path / "memory" / "projects" / "p1";
    test::FakeMemoryProjects projects;
    chat::AgentContext context;

    // Nothing on disk: no memory at all.
    EXPECT_FALSE(run(load_memory_files(context, {}, &projects, today)));

    projects.id = "p1";
    // The window is today and the six days before it, 20241228 to 20250103. This folder is one day
    // too old, so the result is still no memory.
    write_file(project / "20241227" / "topics.md", "seven days ago");
    EXPECT_FALSE(run(load_memory_files(context, {}, &projects, today)));
    write_file(project / "20241228" / "topics.md", "six days ago");
    auto six = run(load_memory_files(context, {}, &projects, today));
    ASSERT_TRUE(six && six->recent_topics);
    EXPECT_EQ(six->recent_topics->front().memory_content, "six days ago");
    EXPECT_GT(six->recent_topics->front().updated_at, 0);

    // Three days inside the window now have topics, yet the result holds a single entry, the
    // newest.
    write_file(project / "20250102" / "topics.md", "yesterday");
    write_file(project / "20250103" / "topics.md", "today");
    // The byte ff can't occur in valid UTF-8, so this file is left out as if it were missing. The
    // empty profile on the next line, by contrast, counts as present with empty content.
    write_file(project / "project_memory.md", "bad \xff utf-8");
    write_file(dir.path / "memory" / "user_profile.md", "");
    // The rule turns the enr-test part of the folder name into MASKED in the reported path, while
    // the files are still read from their real place.
    auto all = run(load_memory_files(context, {{"enr-test", "MASKED"}}, &projects, today));
    ASSERT_TRUE(all);
    ASSERT_EQ(all->recent_topics->size(), 1u);
    EXPECT_EQ(all->recent_topics->front().memory_content, "today");
    EXPECT_FALSE(all->project_memory);
    ASSERT_TRUE(all->user_profile);
    EXPECT_EQ(all->user_profile->memory_content, "");
    EXPECT_EQ(all->user_profile->memory_file_path.find("enr-test"), std::string::npos);
    EXPECT_NE(all->user_profile->memory_file_path.find("MASKED"), std::string::npos);
    // A missing part leaves its key out of the JSON instead of writing null.
    auto text = json::to_json_text(*all);
    EXPECT_EQ(text.find("project_memory"), std::string::npos);
}

// The reader must not return topics while a writer holds the lock. This thread plays the writer
// and changes the file before it lets go.
TEST(MemoryFiles, TopicsWaitForTheWriter) {
    TempDir dir;
    ScopedEnv data("KESTO_USER_DATA_DIR", dir.path.string());
    const auto today = std::chrono::year{2025} / 1 / 3;
    write_file(dir.path / "memory" / "projects" / "p1" / "20250103" / "topics.md", "old");
    test::FakeMemoryProjects projects;
    projects.id = "p1";
    chat::AgentContext context;
    // A named list, because the coroutine runs on after the statement that starts it; a reference
    // to a temporary would be dangling by then.
    const std::vector<branding::MbRule> no_rules;
    std::unique_lock writer(memory::topics_memory_lock());
    // Spawned by hand: run() would block this thread, which holds the lock the coroutine waits
    // for, and neither would get on.
    auto done = boost::asio::co_spawn(base::task_runtime().executor(),
                                      load_memory_files(context, no_rules, &projects, today), boost::asio::use_future);
    // A timeout is the wanted result. A reader that ignored the lock would normally be done by
    // now, with the old text.
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    // Written before the unlock, so a reader that waited properly can only find the new text.
    write_file(dir.path / "memory" / "projects" / "p1" / "20250103" / "topics.md", "new");
    writer.unlock();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    auto memory = done.get();
    ASSERT_TRUE(memory && memory->recent_topics);
    EXPECT_EQ(memory->recent_topics->front().memory_content, "new");
}

TEST(MemoryFiles, EmptyDataDirCountsAsUnset) {
    TempDir home;
    // Set but empty, which must lead to the home folder; taken literally, it would give a path
    // relative to the working directory.
    ScopedEnv data("KESTO_USER_DATA_DIR", "");
    ScopedEnv home_env("HOME", home.path.string());
    auto dir = chat_memory_base_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, home.path / "memory");
    auto project = project_chat_memory_dir("p");
    ASSERT_TRUE(project);
    EXPECT_EQ(*project, home.path / "memory" / "projects" / "p");
}

// Runs the wiki step alone, without the rest of the enrichment. The variables gather in the
// member, so use a new object for each run whose exact result is compared.
struct Wiki {
    Fakes fakes;
    PlanContext plan;
    VariablesMap variables;
    explicit Wiki(std::vector<std::string> folders) {
        auto context = std::make_shared<chat::AgentContext>();
        context->workspace_folders = std::move(folders);
        plan.agent_context = context;
        plan.chat_session_id = "s1";
    }
    void inject(WikiLimits limits = {}) {
        // The temporary services object lives until the full statement ends, and run_void returns
        // only once the coroutine is done, so the coroutine can use it throughout.
        run_void(inject_wiki_render_variables(variables, plan, fakes.services(), limits));
    }
};

TEST(WikiVariables, WithoutRepositoryOrCommitOnlyTheSessionAndMeta) {
    TempDir dir;
    {
        // The folder is not a repository, provided the system's temporary folder does not lie
        // inside one, since git also searches the parent folders.
        Wiki w({dir.path.string()});
        w.inject();
        // Comparing the whole map also proves that no commit, diff or repository key was added.
        EXPECT_EQ(w.variables, (VariablesMap{{"wiki_session_id", "s1"}, {"wiki_repo_meta_info", "{\"root\":\"r\"}"}}));
    }
    // A repository without a commit has no HEAD to resolve, so it gives no commit id either.
    ASSERT_EQ(sh("git -C '" + dir.path.string() + "' init -q"), 0);
    {
        Wiki w({dir.path.string()});
        // A failure here costs only its own key and a log line; the session id is still written.
        w.fakes.wiki->meta = std::unexpected(std::string("no meta"));
        bridge_test::LogCapture log;
        w.inject();
        EXPECT_EQ(w.variables, (VariablesMap{{"wiki_session_id", "s1"}}));
        EXPECT_TRUE(log.contains("[wiki] Failed to get repo meta for workspace " + dir.path.string() + ": no meta"));
    }
    // Without a folder the meta information is missing too, although the fake would supply it.
    Wiki none({});
    none.inject();
    EXPECT_EQ(none.variables, (VariablesMap{{"wiki_session_id", "s1"}}));
}

TEST(WikiVariables, CommitsDiffAndCachePath) {
    TempDir dir;
    TempDir data;
    ScopedEnv data_env("KESTO_USER_DATA_DIR", data.path.string());
    const std::string repo = dir.path.string();
    // The identity is passed on the command line so that commits work on a machine without a git
    // configuration. The trailing space lets a subcommand be appended directly.
    const std::string git = "git -C '" + repo + "' -c user.email=t@t -c user.name=t ";
    write_file(dir.path / "a.txt", "a");
    ASSERT_EQ(sh("git -C '" + repo + "' init -q && " + git + "add a.txt && " + git + "commit -qm one"), 0);
    // The space in the name checks that the list of changed files is not split at blanks. With the
    // edit to a.txt, the second commit has one added and one changed file.
    write_file(dir.path / "b c.txt", "b");
    write_file(dir.path / "a.txt", "a2");
    ASSERT_EQ(sh(git + "add -A && " + git + "commit -qm two"), 0);
    // A first run supplies the head commit, from which the wiki's older commit is then built.
    Wiki probe({repo});
    probe.inject();
    const std::string head = probe.variables.at("current_commit_id");
    EXPECT_EQ(head.size(), 40u);

    Wiki w({repo, "/elsewhere"});
    // There is no repository id, so wiki_repo_id must stay out. The commit is the parent of the
    // head, which makes the diff cover exactly the second commit.
    w.fakes.wiki->info = std::optional<WikiRepoInfo>(WikiRepoInfo{std::nullopt, head + "~1"});
    w.inject();
    EXPECT_FALSE(w.variables.contains("wiki_repo_id"));
    // Passed on as given, not resolved to a full hash.
    EXPECT_EQ(w.variables.at("wiki_commit_id"), head + "~1");
    EXPECT_EQ(w.variables.at("diff_file_list"), "[\"a.txt\",\"b c.txt\"]");
    const std::string patch = w.variables.at("diff_patch_path");
    EXPECT_EQ(fs::path(patch).parent_path(), data.path / "revavedu" / "revavedu_diff_cache");
    EXPECT_EQ(fs::path(patch).filename().string().size(), 16u);
    // The folder name depends on the repository path as text, so the helper gives the same path
    // again for the same input.
    EXPECT_EQ(revavedu_diff_cache_dir(data.path, repo).string(), patch);

    Wiki missing({repo});
    bridge_test::LogCapture log;
    // The fake's default answer is success without a value. That is logged, and no wiki commit is
    // written.
    missing.inject();
    EXPECT_TRUE(log.contains("[wiki] No wiki repo info found for workspace"));
    EXPECT_FALSE(missing.variables.contains("wiki_commit_id"));
}

TEST(WikiVariables, HangingGitCountsAsFailing) {
    TempDir dir;
    TempDir bin;
    // exec replaces the shell with sleep, so ending the started process also ends the sleep and
    // leaves no child behind.
    write_file(bin.path / "git", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(bin.path / "git", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The fake git comes first and is found before a real one; the rest of the path stays so that
    // sleep can be found.
    ScopedEnv path_env("PATH", bin.path.string() + ":" + (path ? path : ""));
    Wiki w({dir.path.string()});
    w.fakes.wiki->info = std::optional<WikiRepoInfo>(WikiRepoInfo{"r", "c"});
    const auto start = std::chrono::steady_clock::now();
    w.inject(WikiLimits{300ms});
    // The script sleeps for 30 seconds, so finishing within 20 shows that not even one git call
    // was waited out, with ample room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The wiki answer had both a repository id and a commit, yet neither appears: without a
    // current commit the step stops before using them.
    EXPECT_EQ(w.variables, (VariablesMap{{"wiki_session_id", "s1"}, {"wiki_repo_meta_info", "{\"root\":\"r\"}"}}));
}

TEST(ProcessHashFiles, BudgetStopsAtTheFirstFileOverTheItemLimit) {
    Fakes fakes;
    auto entity = std::make_shared<FakeEntity>();
    chat::AgentContext agent_context;
    agent_context.workspace_folders = std::vector<std::string>{"/w"};
    Context context;
    std::string many_lines;  // 60600 characters, within the byte limit of an excerpt
    for (int i = 0; i < 600; ++i) many_lines += std::string(100, 'x') + "\n";
    auto file = [](std::string path, std::optional<std::string> content) {
        return context::FileVariable{std::move(path), std::move(content), {}, {}, "file", {}, {}};
    };
    // One file for each path through the loop: no content, empty, small, over the item limit, and
    // a small one after that.
    context.hash_files = {file("/w/none", std::nullopt), file("/w/empty", std::string()),
                          file("/w/small", std::string("0123456789")), file("/w/big", many_lines),
                          file("/w/after", std::string("later"))};
    // A single item may have 50000 characters and the big file has 60600. The 99 does not appear
    // in the final used_chars, so the call starts its count anew.
    SnippetCharBudget budget{500000, 50000, 99};
    bridge_test::LogCapture log;
    run_void(process_hash_files(fakes.services(), entity, context, agent_context, budget));

    EXPECT_FALSE(context.hash_files[0].processed_content);
    // An empty file loses its content and carries the warning as processed content instead.
    EXPECT_FALSE(context.hash_files[1].content);
    EXPECT_EQ(*context.hash_files[1].processed_content,
              "<system-reminder>\nWarning: the file exists but is shorter than the provided offset (1). The file has "
              "0 lines.\n</system-reminder>");
    // Line number, arrow and text. That is 1 + 1 + 10 = 12 characters, the number added in the
    // last check.
    EXPECT_EQ(*context.hash_files[2].processed_content, "1\u21920123456789");
    EXPECT_TRUE(context.hash_files[3].content);
    EXPECT_FALSE(context.hash_files[3].processed_content);
    // These five characters would easily fit, but processing stops at the big file instead of
    // skipping it, so later files keep their raw text.
    EXPECT_EQ(*context.hash_files[4].content, "later");
    EXPECT_FALSE(context.hash_files[4].processed_content);
    // Counted in characters, not bytes: the arrow takes three bytes in UTF-8, which would make the
    // small file 14.
    EXPECT_EQ(budget.used_chars, util::count_chars(*context.hash_files[1].processed_content) + 12);
}

TEST(ProcessHashFiles, ClaimsOfRulesThatAreNotRecordedEndWithTheCall) {
    std::string many_lines;
    for (int i = 0; i < 600; ++i) many_lines += std::string(100, 'x') + "\n";
    // Over the item limit the call stops before recording; decoupled rules are never recorded.
    for (const bool decoupled : {false, true}) {
        SCOPED_TRACE(decoupled ? "decoupled" : "over the item limit");
        Fakes fakes;
        auto entity = std::make_shared<FakeEntity>();
        entity->decoupled = decoupled;
        chat::AgentContext agent_context;
        agent_context.chat_session_id = "s";
        agent_context.workspace_folders = std::vector<std::string>{"/w"};
        Context context;
        context.hash_files = {
            context::FileVariable{"/w/a.ts", decoupled ? std::string("text") : many_lines, {}, {}, "file", {}, {}}};
        fakes.ide->rules["/w/a.ts"] = {{"r.md", "rule", std::nullopt, "alwaysApply"}};
        SnippetCharBudget budget{500000, 50000, 99};
        run_void(process_hash_files(fakes.services(), entity, context, agent_context, budget));
        EXPECT_EQ(fakes.rules->service->asked, (std::vector<std::string>{"r.md"}));
        // The rule was asked for and granted but not recorded on either path, so its claim has to
        // be given back: the check below expects the path in released exactly once.
        EXPECT_TRUE(fakes.rules->service->recorded.empty());
        EXPECT_EQ(fakes.rules->service->released, (std::vector<std::string>{"r.md"}));
    }
}

TEST(ProcessHashFiles, DecoupledModeAttachesRules) {
    Fakes fakes;
    auto entity = std::make_shared<FakeEntity>();
    entity->decoupled = true;
    chat::AgentContext agent_context;
    Context context;
    context.hash_files = {context::FileVariable{"/x/a.ts", std::string("text"), {}, {}, "file", {}, {}}};
    // The second path differs from the first only by a leading space and is dropped as a
    // duplicate, so the first entry's content and type win. Two rules remain, in their original
    // order.
    fakes.ide->rules["/x/a.ts"] = {
        {"r.md", "rule", boost::json::object{{"globs", boost::json::array{"*.ts"}}, {"description", "d"}}, "alwaysApply"},
        {" r.md", "again", std::nullopt, "manual"},
        {"q.md", "ask", std::nullopt, "modelDecision"}};
    SnippetCharBudget budget;
    bridge_test::LogCapture log;
    run_void(process_hash_files(fakes.services(), entity, context, agent_context, budget));
    const auto& f = context.hash_files[0];
    // Decoupled mode keeps the raw text and puts the rules in a list of their own rather than in
    // processed content.
    EXPECT_EQ(*f.content, "text");
    EXPECT_FALSE(f.processed_content);
    ASSERT_TRUE(f.file_rules);
    ASSERT_EQ(f.file_rules->size(), 2u);
    // The globs array becomes plain text, and the rule type changes from alwaysApply to
    // AlwaysApply.
    EXPECT_EQ((*f.file_rules)[0], (FileRule{"r.md", "*.ts", "rule", "AlwaysApply", "d"}));
    EXPECT_EQ((*f.file_rules)[1].rule_type, "ModelDecision");
    // The context has no workspace folders. That is only logged; the rules are attached all the
    // same.
    EXPECT_TRUE(log.contains("No workspace folder found as parent of file_path: /x/a.ts"));
    EXPECT_TRUE(log.contains(
        "[process_hash_files] decouple file_rules for /x/a.ts: count=2, types=[\"AlwaysApply\", \"ModelDecision\"]"));
}

TEST(ContextEnrichment, FoldersRulesAndWholeWorkspace) {
    Entry e;
    auto agent_context = std::make_shared<chat::AgentContext>();
    agent_context->workspace_folders = std::vector<std::string>{"/w", "/v"};
    e.plan.agent_context = agent_context;
    // The input names no folder itself, so both folder paths in the result come from this flag and
    // the agent context.
    e.entity->workspace_mentioned = true;
    e.fakes.ide->folders["/w"] = {ide_command::ListItem{"/w/a", true}, ide_command::ListItem{"/w/d", false, true}};
    // One name of 50001 characters makes this listing too large. The folder stays in the result,
    // but with an empty listing.
    e.fakes.ide->folders["/v"] = {ide_command::ListItem{std::string(50001, 'v'), true}};
    // unknown.md is not in the service's cache and is silently dropped, so the four paths given
    // here and on the next line yield three rules.
    e.input.context.hash_rule_file_paths = std::vector<std::string>{"m.md", "unknown.md"};
    // The two spellings are treated differently: the entry marked Project comes out without a
    // name, the one marked project with it.
    e.input.context.updated_rule_files = std::vector<context::TextPair>{{"u.md", "Project"}, {"p.md", "project"}};
    auto& cached = e.fakes.rules->service->cached;
    cached["m.md"] = {"mentioned", std::nullopt};
    cached["u.md"] = {"updated", std::string("desc")};
    cached["p.md"] = {"project rule", std::nullopt};
    auto r = e.enrich();
    ASSERT_TRUE(r);
    const auto& enriched = r->context;
    EXPECT_EQ(*enriched.context.hash_folder_paths, (std::vector<std::string>{"/w", "/v"}));
    ASSERT_TRUE(enriched.hash_folder_ls_paths);
    ASSERT_EQ(enriched.hash_folder_ls_paths->size(), 2u);
    EXPECT_EQ((*enriched.hash_folder_ls_paths)[0].ls_path,
              (std::vector<LsPathItem>{{"/w/a", true}, {"/w/d", false}}));
    EXPECT_TRUE((*enriched.hash_folder_ls_paths)[1].ls_path.empty());  // its listing is over the item limit
    ASSERT_TRUE(enriched.hash_rules);
    ASSERT_EQ(enriched.hash_rules->size(), 3u);
    auto json = cloud_agent_render_context_json(*r);
    // Comparing the serialised text also fixes the order of the keys, as a Boost.JSON object keeps
    // them in insertion order.
    EXPECT_EQ(boost::json::serialize(json.at("hash_rules")),
              R"([{"name":"m.md","description":null,"content":"mentioned"},)"
              R"({"description":"desc","content":"updated","update_type":"Project"},)"
              R"({"name":"p.md","description":null,"content":"project rule","update_type":"project"}])");
    EXPECT_EQ(json.begin()->key(), "variables");
}

}  // namespace
}  // namespace corvo::context_enricher
