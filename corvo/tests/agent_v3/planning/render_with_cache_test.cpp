// A planning step's prompt: the cache key, when the state's render cache is read and written, the
// plan-mode marker of a cached render input, the render context entries, and the compaction prompt.

#include "agent_v3/planning/render_fakes.hpp"

#include "dal/helpers.hpp"
#include "domain/agent_v3/agents/subagent/planning/render/render_with_cache.hpp"
#include "domain/prompt/render_input.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::planning_test;
using namespace corvo::agent_v3::subagent::planning;
using agent_v3::RenderResult;
using agent_v3::UserState;
using dal_test::run;

// Each expected key is a literal, so a change in how parts are fed to the hash fails here, even if
// writer and reader of the cache still agree with each other.
TEST(RenderCacheKeyTest, SipHashOneThreeOfEachPartAndASeparator) {
    // Values from an independent SipHash-1-3 (zero keys) over the parts, each followed by 0xFF.
    struct Case {
        std::vector<std::string> parts;
        std::uint64_t key;
    };
    // Order and part boundaries both count. Swapping "Read, Edit" to "Edit, Read" gives another
    // key, and {"agent"} differs from {"agent", ""} because the empty second part still adds its
    // 0xFF. The 20-character part makes 21 bytes with its separator: two full 8-byte words and a
    // tail of five.
    const std::vector<Case> cases = {
        {{""}, 3476900567878811119ull},
        {{"agent"}, 8865205149599192872ull},
        {{"agent", "Read, Edit"}, 17790630897228489887ull},
        {{"agent", "Edit, Read"}, 15645587286667737696ull},
        {{"agent", ""}, 4477478143162076911ull},
        {{"builder_v3", "Read, Write, RunCommand, TodoWrite, finish"}, 4433992808358892682ull},
        {{"\xc3\xa4\xe4\xb8\xad", "x"}, 14970905419686604392ull},
        {{std::string(20, 'a')}, 11250581043994056159ull},
    };
    for (const auto& c : cases) EXPECT_EQ(render_cache_key_of(c.parts), c.key) << ::testing::PrintToString(c.parts);

    // The tool names join with ", "; no tools leaves the second part out (not empty).
    EXPECT_EQ(render_cache_key_parts("agent", tool_map({"Read", "Edit"})),
              (std::vector<std::string>{"agent", "Read, Edit"}));
    // Leaving the part out is not the same as passing an empty one: by the table above, {"agent"}
    // hashes to 8865205149599192872 and {"agent", ""} to 4477478143162076911.
    EXPECT_EQ(render_cache_key_parts("agent", tool_map({})), (std::vector<std::string>{"agent"}));
    EXPECT_EQ(render_cache_key_parts("agent", tool_map({"Read"})), (std::vector<std::string>{"agent", "Read"}));
}

// Fixture whose state outlives each render call, so the cache and the first-render flag set by one
// call are what the next one sees. The fake formatter in the world counts real renders, which is
// how the tests tell a hit from a miss.
class RenderWithCacheTest : public ::testing::Test {
protected:
    // Baseline answer of the formatter. Tests overwrite single fields of it between renders, and
    // an entry stored earlier must not follow those changes.
    void SetUp() override {
        world.formatter->result.system_prompt = "system";
        world.formatter->result.final_input = "final";
        world.formatter->result.total_token_limit = 100;
    }
    // Runs the coroutine to its end against the fixture's state, which it may modify. The tool map
    // is built anew on each call, so a hit has to come from the tool names and not from a shared
    // pointer.
    std::expected<RenderResult, framework::core::AgentError> render(const std::vector<std::string>& tools) {
        return run(render_with_cache(world.view(), shared_tools(tools), state));
    }
    // The name here has to equal the agent name that the world's view carries; with another name
    // the lookups in these tests would miss the entries that render() stores.
    std::uint64_t key_of(const std::vector<std::string>& tools) {
        return render_cache_key_of(render_cache_key_parts("agent-7", tool_map(tools)));
    }
    // Turns on the setting that makes a hit refresh the plan-mode marker instead of logging that
    // it skips this. The model is held as a pointer to const, so a new one is built and swapped
    // in; call this before the first render.
    void collect_raw_prompt_input() {
        model::CustomModel m;
        m.extra_config.emplace();
        m.extra_config->collect_raw_prompt_input = true;
        world.chat->model = std::make_shared<const model::CustomModel>(std::move(m));
    }

    World world;
    // Starts without a cache and with the first-render flag unset; a test that needs a clean run
    // assigns a new UserState.
    UserState state;
};

// Three renders over one state: the first ignores the seeded entry and renders, the second is
// served from the cache, the third misses. The formatter's render count therefore goes 1, 1, 2.
TEST_F(RenderWithCacheTest, FirstStepRendersAndStoresThenTheSameToolsHit) {
    // A cache that already holds the key is not read before the run's first render.
    RenderResult stale;
    stale.system_prompt = "stale";
    // The seeded key is exactly the one the first render will compute, so only the unset
    // has_render_user_prompt can keep "stale" from being returned.
    state.render_cache = agent_v3::make_render_cache({{key_of({"Read", "Edit"}), stale}});

    bridge_test::LogCapture log(spdlog::level::info);
    auto first = render({"Read", "Edit"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->system_prompt, "system");
    EXPECT_TRUE(state.has_render_user_prompt);
    EXPECT_EQ(world.formatter->renders.size(), 1u);
    // Storing replaces the value under an existing key; if the older value were kept, every later
    // step would be served "stale".
    EXPECT_EQ((*state.render_cache)->get(key_of({"Read", "Edit"}))->system_prompt, "system");
    EXPECT_TRUE(log.contains("render_with_cache: cache_miss, set has_render_user_prompt=true"));
    EXPECT_TRUE(log.contains("render_with_cache: cache_render_result stored, cache_key=" +
                             std::to_string(key_of({"Read", "Edit"}))));

    bridge_test::LogCapture hit_log(spdlog::level::info);
    // From here the two sources can be told apart: "system" can only come from the cache and
    // "changed" only from a new render.
    world.formatter->result.system_prompt = "changed";
    auto second = render({"Read", "Edit"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->system_prompt, "system");
    EXPECT_EQ(world.formatter->renders.size(), 1u);
    // Compares the whole captured log, so an extra info line on a hit fails too. The skip line
    // appears because the fixture's model does not ask for the raw prompt input.
    EXPECT_EQ(hit_log.lines(), (std::vector<std::string>{
                                   "info render_with_cache: cache_hit, model skip collect_raw_prompt_input\n",
                                   "info render_with_cache: return cached_result for cache_key=" +
                                       std::to_string(key_of({"Read", "Edit"})) + "\n"}));

    // Another tool set (or order) misses, renders and keeps both entries.
    auto finish_only = render({"Edit", "Read"});
    ASSERT_TRUE(finish_only);
    EXPECT_EQ(finish_only->system_prompt, "changed");
    EXPECT_EQ(world.formatter->renders.size(), 2u);
    // One entry for "Read, Edit" and one for "Edit, Read": the names are not sorted before
    // hashing, so the same tools in another order take a second render.
    EXPECT_EQ((*state.render_cache)->size(), 2u);
}

// The rendered user input stays in the cache (a saved run keeps it) and reaches no caller, on a
// miss or a hit; the rest of the result is the same in both.
TEST_F(RenderWithCacheTest, TheUserInputIsKeptInTheCacheOnly) {
    // 1 << 20 is 1,048,576 characters, so handing this field to each caller would mean copying a
    // megabyte per step.
    world.formatter->result.user_input = std::string(1 << 20, 'u');
    auto first = render({"Read"});
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->user_input);
    EXPECT_EQ(first->final_input, "final");
    const auto stored = (*state.render_cache)->get(key_of({"Read"}));
    // The lookup can come back empty, and the field is optional as well; both are asserted before
    // the dereference below.
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->user_input);
    EXPECT_EQ(*stored->user_input, std::string(1 << 20, 'u'));

    auto hit = render({"Read"});
    ASSERT_TRUE(hit);
    EXPECT_EQ(world.formatter->renders.size(), 1u);
    EXPECT_FALSE(hit->user_input);
    EXPECT_EQ(hit->final_input, "final");
    EXPECT_EQ(hit->system_prompt, "system");
    // The entry was fetched before the hit, so equality shows that the hit cleared user_input on
    // its own copy. Clearing it in the entry would lose the text for a saved run.
    EXPECT_EQ((*state.render_cache)->get(key_of({"Read"})), stored) << "a hit leaves the entry as it was";
}

TEST_F(RenderWithCacheTest, CopiesOfTheStateShareTheCacheTheFirstRenderCreates) {
    ASSERT_TRUE(render({"Read"}));
    // The copy has to be taken after the first render: before it the state holds no cache, so
    // there would be nothing to share.
    UserState copy = state;
    auto hit = run(render_with_cache(world.view(), shared_tools({"Read"}), copy));
    ASSERT_TRUE(hit);
    EXPECT_EQ(world.formatter->renders.size(), 1u);
    ASSERT_TRUE(render({"Edit"}));
    // The miss for "Edit" went through the original state, yet the copy sees two entries, so both
    // hold the same cache object and not two equal ones.
    EXPECT_EQ((*copy.render_cache)->size(), 2u);
}

// The plan mode can change between steps while the tools stay the same. It is not part of the key,
// so a hit has to bring the marker in the returned trace up to date itself.
TEST_F(RenderWithCacheTest, AHitWithRawPromptInputRefreshesThePlanModeMarkerOfTheCopyOnly) {
    collect_raw_prompt_input();
    prompt::RenderInput input;
    // The stored trace already carries the marker. A hit with plan mode off must therefore remove
    // it; a formatter result without it would let a hit that does nothing pass.
    input.variables["plan_mode_triggered"] = "true";
    input.variables["other"] = "kept";
    world.formatter->result.trace_render_input = prompt::serialize_render_input(input);
    ASSERT_TRUE(render({"Read"}));
    // A copy by value, not a handle to the entry, so a later change inside the cache would show up
    // in the comparison at the end of each pass.
    const RenderResult stored = *(*state.render_cache)->get(key_of({"Read"}));

    struct Case {
        bool plan_mode;
        bool marked;
    };
    // Off, on, off again: each hit starts from the same stored trace, so the marker is removed,
    // present, then removed once more, and no pass may leave its result behind for the next.
    for (const Case c : {Case{false, false}, Case{true, true}, Case{false, false}}) {
        state.plan_mode = c.plan_mode;
        bridge_test::LogCapture log(spdlog::level::info);
        auto hit = render({"Read"});
        ASSERT_TRUE(hit && hit->trace_render_input);
        // Reads the trace back through its JSON text, which also shows that the updated value is
        // still a valid render input.
        auto read = prompt::parse_render_input(json::to_json_text(*hit->trace_render_input));
        ASSERT_TRUE(read);
        EXPECT_EQ(read->variables.contains("plan_mode_triggered"), c.marked) << c.plan_mode;
        if (c.marked) {
            EXPECT_EQ(read->variables.at("plan_mode_triggered"), "true");
        }
        // Only the marker is touched; other variables of the render input must survive the
        // rewrite.
        EXPECT_EQ(read->variables.at("other"), "kept");
        EXPECT_TRUE(log.contains(std::string("render_with_cache: cache_hit, plan_mode_triggered=") +
                                 (c.plan_mode ? "true" : "false") + ", trace_render_input_updated=true"));
        EXPECT_EQ(*(*state.render_cache)->get(key_of({"Read"})), stored);
    }
}

// With nothing to put the marker into, the refresh is skipped and the hit still succeeds. An
// unreadable trace must not turn a usable cached prompt into an error.
TEST_F(RenderWithCacheTest, AHitWithoutOrWithAnUnreadableRenderInputReturnsTheStoredCopy) {
    collect_raw_prompt_input();
    struct Case {
        std::optional<boost::json::value> trace;
    };
    for (const Case& c : {Case{std::nullopt}, Case{boost::json::value("not a render input")}}) {
        // Both cases use the same tools and so the same key. Without a fresh state the second case
        // would hit the first one's entry, and its own trace would not be stored.
        state = UserState();
        world.formatter->result.trace_render_input = c.trace;
        ASSERT_TRUE(render({"Read"}));
        // Set only after the render, so that a working refresh would have had a marker to add; the
        // unchanged trace then shows that none took place.
        state.plan_mode = true;
        bridge_test::LogCapture log(spdlog::level::info);
        auto hit = render({"Read"});
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->trace_render_input, c.trace);
        // A single line is expected: neither the skip note, as the model does ask for the raw
        // input, nor the plan_mode_triggered line, as nothing was updated.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"info render_with_cache: return cached_result for cache_key=" +
                                                         std::to_string(key_of({"Read"})) + "\n"}));
    }
}

TEST_F(RenderWithCacheTest, FailuresAreReturnedAsPromptProviderErrorsAndStoreNothing) {
    world.formatter->error = PromptProviderError(framework::core::prompt_provider_error::RenderFail{"template broke"});
    auto failed = render({"Read"});
    ASSERT_FALSE(failed);
    ASSERT_TRUE(std::holds_alternative<framework::core::agent_error::PromptProviderError>(failed.error()));
    // The flag is set before the formatter answers and is not rolled back on failure. A retry
    // therefore does look for a cache, and must cope with there being none.
    EXPECT_TRUE(state.has_render_user_prompt);
    EXPECT_FALSE(state.render_cache);

    world.formatter->error.reset();
    ASSERT_TRUE(render({"Read"}));
    // The failed call counts as a render too: one failure plus one retry makes two, so the error
    // itself was not cached.
    EXPECT_EQ(world.formatter->renders.size(), 2u);

    // A provider without a v3 formatter.
    auto view = std::make_shared<SubAgentRunView>(*world.view());
    // Changes a copy of the view, so the world's own view keeps its v3 formatter. This run needs
    // its own state as well: the fixture's now holds an entry for "Read" and would hit before a
    // formatter is needed.
    view->prompt_provider = std::make_shared<PlainPromptProvider>();
    UserState fresh;
    auto plain = run(render_with_cache(view, shared_tools({"Read"}), fresh));
    ASSERT_FALSE(plain);
    // The expected text comes from the same error type, so the test fixes the inner message and
    // not the wording that text() puts around it.
    EXPECT_EQ(std::get<framework::core::agent_error::PromptProviderError>(plain.error()).value.text(),
              framework::core::PromptProviderError(
                  framework::core::prompt_provider_error::RenderFail{"No default prompt formatter registered"})
                  .text());
    EXPECT_FALSE(fresh.render_cache);
}

TEST_F(RenderWithCacheTest, TheRenderContextCarriesTheRunsSettingsAndState) {
    struct Case {
        std::string label;
        bool skip_render_user_prompt;
        bool should_finished;
        bool sub_agent;
        std::vector<std::string> files;
        bool render_user_prompt;
        bool has_prd;
    };
    // The user prompt is rendered only when neither skipping nor finishing is set. A PRD document
    // is a path with the .vemo/documents/ folder in it, at any depth, that ends in ".md". So
    // "p/.vemo/documents/spec.md" and ".vemo/documents/x/y.md" count, while "docs/spec.md",
    // "spec.MD", "spec.md.txt" and the folder ".vemo/document" do not.
    const std::vector<Case> cases = {
        {"plain", false, false, false, {}, true, false},
        {"skipped", true, false, true, {"p/.vemo/documents/spec.md"}, false, true},
        {"finished", false, true, false, {"docs/spec.md", ".vemo/documents/spec.MD"}, false, false},
        {"prd", false, false, true, {"a.txt", ".vemo/documents/x/y.md"}, true, true},
        {"prefix only", false, false, false, {".vemo/documents/spec.md.txt", ".vemo/document/a.md"}, true, false},
    };
    for (const auto& c : cases) {
        // A new world and state per case keep the render count at one and rule out a hit from the
        // case before, as the tools are the same in all of them.
        World w;
        w.config.skip_render_user_prompt = c.skip_render_user_prompt;
        w.config.enable_native_function_call = true;
        w.config.user_message_simplify = c.sub_agent;
        // A parent agent type is what makes the role 1; without one it stays 0. The same case flag
        // also drives plan mode and message simplification, so these are checked together and not
        // apart.
        if (c.sub_agent) w.config.parent_agent_type = agent_v3::AgentType::builder_v3;
        for (const auto& path : c.files) {
            context::FileVariable file;
            file.file_path = path;
            w.config.gen_task_context.render_context.hash_files.push_back(file);
        }
        UserState s;
        s.should_finished = c.should_finished;
        s.plan_mode = c.sub_agent;
        s.ckg_variables = std::vector<boost::json::value>{boost::json::value("ckg")};
        s.image_info = agent_v3::ImageInfo{"a picture", "ocr text"};
        ASSERT_TRUE(run(render_with_cache(w.view(), shared_tools({"Read", "finish"}), s))) << c.label;
        ASSERT_EQ(w.formatter->renders.size(), 1u);
        const auto& seen = w.formatter->renders.front();
        EXPECT_EQ(seen.option.agent_run_id, "run-1");
        EXPECT_EQ(seen.option.render_user_prompt, c.render_user_prompt) << c.label;
        EXPECT_TRUE(seen.option.native_function_call);
        EXPECT_FALSE(seen.option.parallel_tool_calling);
        EXPECT_EQ(seen.option.user_message_simplify, c.sub_agent);
        EXPECT_EQ(seen.role.value, c.sub_agent ? 1 : 0) << c.label;
        EXPECT_EQ(seen.plan_mode.value, c.sub_agent ? 1 : 0);
        EXPECT_EQ(seen.has_prd_documents, c.has_prd) << c.label;
        EXPECT_EQ(seen.instruction.text, "look at the build");
        EXPECT_EQ(seen.plan_task_id, "run-1");
        EXPECT_EQ(seen.tool_names, (std::vector<std::string>{"Read", "finish"}));
        EXPECT_EQ(seen.code_context.variables, s.ckg_variables);
        ASSERT_TRUE(seen.image_info);
        EXPECT_EQ(seen.image_info->ocr, "ocr text");
        EXPECT_TRUE(seen.has_chat_context);
    }
}

TEST(CompactionPromptTest, TheInstructionFollowsTheCommandPrefix) {
    struct Case {
        std::string query;
        std::optional<std::string> instruction;
    };
    // The prefix counts only at the very start and in exact case; a leading space is enough to
    // give nullopt. What follows needs no space and is trimmed, including the ideographic space
    // U+3000 (bytes e3 80 80). A bare command gives an empty string, which differs from nullopt:
    // the command was there, without an instruction.
    const std::vector<Case> cases = {
        {"`command:compact`  keep the API notes \n", "keep the API notes"},
        {"`command:compact`", ""},
        {"`command:compact`keep", "keep"},
        {"please `command:compact` now", std::nullopt},
        {"`Command:compact` x", std::nullopt},
        {" `command:compact` x", std::nullopt},
        {"`command:compact`\xe3\x80\x80x\xe3\x80\x80", "x"},
    };
    for (const auto& c : cases) EXPECT_EQ(compaction_instruction(c.query, compact_command_prefix), c.instruction) << c.query;
}

TEST(CompactionPromptTest, AsksTheHistoryProviderForTheRunOrGivesNothingWithoutOne) {
    struct Case {
        std::string run_id;
        std::array<std::uint8_t, 2> gates;
        CompactionStrategy strategy;
        std::uint8_t scope_flag;
        std::uint8_t scope_kind;
        bool use_run_config;
    };
    // Only the separate-model strategy leaves use_run_config false; the other two set it. The
    // scope values vary with the run and its gates, which is why each row sets both on its own
    // world.
    const std::vector<Case> cases = {
        {"run-1", {0, 0}, CompactionStrategy::compact_with_separate_model, 1, 0, false},
        {"sub", {2, 1}, CompactionStrategy::compact_with_chat_model, 0, 4, true},
        {"sub", {1, 3}, CompactionStrategy::micro_compact_only, 0, 3, true},
    };
    for (const auto& c : cases) {
        World w;
        w.agent_run_id = c.run_id;
        w.prefill_gates = c.gates;
        auto messages = run(build_compaction_prompt("`command:compact` keep it short ", std::string(compact_command_prefix),
                                                    w.view(), c.strategy));
        ASSERT_TRUE(messages);
        EXPECT_EQ(messages->size(), 1u);
        // The fake records calls by name; the pointer is asserted first because a prompt built
        // without asking the provider would leave nothing to find.
        const auto* call = w.history->find("render_compress_prompt");
        ASSERT_TRUE(call);
        EXPECT_EQ(call->instruction, "keep it short");
        EXPECT_EQ(call->use_run_config, c.use_run_config);
        EXPECT_EQ(call->request.agent_name, "agent-7");
        EXPECT_EQ(call->request.scope_flag, c.scope_flag) << c.run_id;
        EXPECT_EQ(call->request.scope_kind, c.scope_kind);
        EXPECT_FALSE(call->request.token_limit);
        EXPECT_EQ(call->request.tool_box, (std::vector<std::string>{"Read", "Edit", "finish"}));
    }

    // No history provider is a success with an empty list, not an error, so a caller has to check
    // for emptiness apart from failure.
    World without;
    without.with_history = false;
    auto none = run(build_compaction_prompt("`command:compact`", std::string(compact_command_prefix), without.view(),
                                            CompactionStrategy::compact_with_chat_model));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // The query "x" lacks the command prefix and still reaches the run lookup, so a missing
    // instruction does not end the build early. The lookup's failure comes back as an internal
    // error with its cause in the text.
    World broken;
    broken.agent_run_id = "broken";
    auto lookup = run(build_compaction_prompt("x", std::string(compact_command_prefix), broken.view(),
                                              CompactionStrategy::compact_with_chat_model));
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().text(), framework::core::AgentError::internal("Failed to get agent run by id: db gone").text());

    // Here the lookup works and the provider fails. Its error keeps its own HistoryError
    // alternative, so callers can tell it from the internal error of a failed lookup.
    World failing;
    failing.history->compress_error = framework::core::HistoryError(framework::core::history_error::StorageError{"disk"});
    auto failed = run(build_compaction_prompt("x", std::string(compact_command_prefix), failing.view(),
                                              CompactionStrategy::compact_with_chat_model));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<framework::core::agent_error::HistoryError>(failed.error()));
}

}  // namespace
