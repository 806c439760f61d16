// The tool-call cache of a step and the answer the processed stream gives.
#include "stream_processor_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace stream_processor_test {

// ---- the tool-call cache ----

TEST(StreamToolCallCache, RegistersCallsAndTakesOverThePlaceholder) {
    World w;
    auto ctx = w.context();
    // A call that is already cached comes back as it is.
    auto first = run(sp::get_or_create_entry(ctx, tool_call("a", "Read", "{}")));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->model_toolcall_id, "a");
    // Same id with other arguments: the lookup goes by id alone, so the record made first comes
    // back.
    auto again = run(sp::get_or_create_entry(ctx, tool_call("a", "Read", R"({"x":1})")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    // Still 1 after two lookups, so the second was answered from the cache without asking the
    // repository.
    EXPECT_EQ(w.repository->builds, 1);
    EXPECT_EQ(ctx->current_entry->current_key(), "a");

    // A call after a named entry in the slot makes an entry of its own.
    auto second = run(sp::get_or_create_entry(ctx, tool_call("b", "Read", "{}")));
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    EXPECT_EQ(ctx->tool_call_cache->size(), 2u);
    EXPECT_EQ(ctx->current_entry->current_key(), "b");

    // Text, then a call: the call's model keeps the placeholder's id and thought, under its own id.
    World v;
    auto text_first = v.context();
    run(sp::handle_text(text_first, CompactionKind::NotCompacted, std::nullopt, cl::ReplyText("Let me read")));
    // Copied now, because the call below moves the slot on to "c" and the old key could no longer
    // be read from it.
    const std::string placeholder = *text_first->current_entry->current_key();
    auto taken = run(sp::get_or_create_entry(text_first, tool_call("c", "Read", "{}")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, placeholder);
    EXPECT_EQ(taken->thought, "Let me read");
    EXPECT_EQ(taken->model_toolcall_id, "c");
    EXPECT_EQ(taken->name, "Read");
    // The entry moved from the placeholder's key to "c": the old key is gone and the size stays 1,
    // so the text does not end up as a plan item of its own beside the call.
    EXPECT_FALSE(text_first->tool_call_cache->contains(placeholder));
    EXPECT_EQ(text_first->tool_call_cache->size(), 1u);
    EXPECT_EQ(text_first->current_entry->current_key(), "c");
}

TEST(StreamToolCallCache, AFailedCreationLeavesThePlaceholder) {
    World w;
    // Only "c" fails, and only when its record is built; the text before it needs no build and
    // still gets its placeholder.
    w.repository->failing_builds = {"c"};
    auto ctx = w.context();
    run(sp::handle_text(ctx, CompactionKind::NotCompacted, std::nullopt, cl::ReplyText("thinking")));
    const std::string placeholder = *ctx->current_entry->current_key();
    auto failed = run(sp::get_or_create_entry(ctx, tool_call("c", "Read", "{}")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Corvo error: " + agent_v3::tool_call_not_found("c").text());
    // The takeover must not remove the placeholder until the new record exists; otherwise a failed
    // build would lose the text streamed so far.
    EXPECT_TRUE(ctx->tool_call_cache->contains(placeholder));
    EXPECT_EQ(ctx->current_entry->current_key(), placeholder);

    // Asks for a key that was not cached, which must give an error and not an empty model.
    auto missing = sp::fetch_created_entry(ctx->tool_call_cache, "zz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Internal error: ToolCall zz not found in cache after creation");
    // The conversion wraps the whole text, its "Internal error:" prefix included, as the message
    // of an internal AgentError.
    EXPECT_EQ(sp::to_agent_error(missing.error()).text(),
              AgentError::internal("Internal error: ToolCall zz not found in cache after creation").text());
}


// ---- the answer ----

TEST(ProcessLlmStream, APlainTextAnswerGetsItsEndingCall) {
    struct Case {
        const char* name;
        CompactionKind kind;
        bool called_agent;
        std::string tool;
        std::string args;
    };
    // A parent agent turns "finish" into "agent_finish" only when nothing is compacted; the
    // visible compaction has one too and still gives CompactFake. Only the manual kind sets
    // is_finish, and only the hidden kind empties the summary and sets hide.
    const std::vector<Case> cases = {
        {"top-level", CompactionKind::NotCompacted, false, "finish", R"({"summary":"Done."})"},
        {"called agent", CompactionKind::NotCompacted, true, "agent_finish", R"({"summary":"Done."})"},
        {"manual compaction", CompactionKind::Manual, false, "CompactFake",
         R"({"summary":"Done.","is_finish":true,"hide":null})"},
        {"visible compaction", CompactionKind::AutoVisible, true, "CompactFake",
         R"({"summary":"Done.","is_finish":false,"hide":null})"},
        {"hidden compaction", CompactionKind::AutoHidden, false, "CompactFake",
         R"({"summary":"","is_finish":false,"hide":true})"},
    };
    for (const auto& c : cases) {
        World w;
        // The parent type is what marks the run as a called agent here; it is set before the
        // context is made from the config.
        if (c.called_agent) w.run_config->parent_agent_type = agent_v3::AgentType::builder;
        auto ctx = w.context();
        // The same reasoning comes with the text and again with the finish. The update below must
        // carry "r" and not "rr", so a later value must not be appended to the earlier one.
        auto r = process(w, ctx, {text("Done.", std::string("r")), finish(std::string("r"))}, c.kind);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->generation, "Done.") << c.name;
        ASSERT_TRUE(r->tool_calls) << c.name;
        ASSERT_EQ(r->tool_calls->size(), 1u) << c.name;
        const auto& made = (*r->tool_calls)[0];
        EXPECT_EQ(made.function.name, c.tool) << c.name;
        EXPECT_EQ(args_text(made), c.args) << c.name;
        // The id is generated during the run, so the test can check its length but not its value.
        EXPECT_EQ(made.id.size(), 36u) << c.name;
        EXPECT_EQ(made.index, 0u);
        // The text's placeholder became the call's plan item; the update names the run.
        auto updates = w.updates();
        // One update for the text and one for the ending call; the finish event adds none. Equal
        // ids let the second replace the first for whoever shows them.
        ASSERT_EQ(updates.size(), 2u) << c.name;
        EXPECT_EQ(updates[1].id, updates[0].id) << c.name;
        EXPECT_EQ(updates[1].name, c.tool) << c.name;
        EXPECT_EQ(updates[1].agent_run_id, "run-1") << c.name;
        EXPECT_EQ(updates[1].sub_agent_call_description, "look around") << c.name;
        EXPECT_EQ(updates[1].reasoning_content, "r") << c.name;
        // For the other kinds hide must be absent, which is not the same as false.
        EXPECT_EQ(updates[1].hide, c.kind == CompactionKind::AutoHidden ? std::optional<bool>(true) : std::nullopt);
        // The ending call is stored once under its own id, and the placeholder leaves no record
        // behind.
        EXPECT_EQ(w.repository->saved, (std::vector<std::string>{made.id})) << c.name;
    }
}

TEST(ProcessLlmStream, OnlyPlainTextAnswersGetACall) {
    struct Case {
        const char* name;
        std::vector<cl::LLMStreamItem> items;
        std::size_t calls;  // in the answer
        std::string first_call;
    };
    std::vector<Case> cases;
    // The answer already has a call, so no ending call is added: one call, and it is the "Read".
    cases.push_back({"text and a call", {text("Reading"), call("a", "{}"), finish()}, 1, "Read"});
    cases.push_back({"empty answer", {finish()}, 0, ""});
    // Three spaces count as an answer; the text is not trimmed before the choice is made.
    cases.push_back({"blank text is still text", {text("   "), finish()}, 1, "finish"});
    // An error item from the model does not make the result an error: the response still comes
    // back, but the half text gets no ending call.
    cases.push_back({"a model error", {text("half"), std::unexpected(framework::core::LLMError(framework::core::llm_error::OtherError{"cut"}))}, 0, ""});
    for (auto& c : cases) {
        World w;
        auto ctx = w.context();
        auto r = process(w, ctx, std::move(c.items));
        ASSERT_TRUE(r) << c.name;
        // An absent list and an empty one both count as zero calls.
        EXPECT_EQ(r->tool_calls ? r->tool_calls->size() : 0u, c.calls) << c.name;
        if (c.calls) {
            EXPECT_EQ((*r->tool_calls)[0].function.name, c.first_call) << c.name;
        }
    }
}

TEST(ProcessLlmStream, StoresEachModelOnceAndMarksMemories) {
    World w;
    w.memory->hits = {{"first", 2}, {"second", 3}};
    auto ctx = w.context();
    // "a" comes twice with growing arguments and must give one call and one save. The text before
    // it becomes its thought, while "b" has only reasoning.
    auto r = process(w, ctx,
                     {text("  first  "), call("a", "{}"), call("a", R"({"p":1})"), call("b", "{}", 1, std::string(" why ")),
                      finish()});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->tool_calls->size(), 2u);
    std::vector<std::string> saved = w.repository->saved;
    // Sorted so that the test does not depend on the order in which the two records are stored.
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"a", "b"}));
    // Thought and reasoning trimmed, one line break between; "b" has the text that followed "a".
    ASSERT_EQ(w.memory->calls.size(), 2u);
    // Keyed by plan item id, so the order of the memory calls does not matter. That id is the
    // model's own id, not the call id "a" or "b", hence the lookup through the cache entries.
    std::map<std::string, std::string> texts;
    for (const auto& [id, text] : w.memory->calls) texts[id] = text;
    auto models = ctx->tool_call_cache->entries();
    EXPECT_EQ(texts[models.at("a").id], "first\n");
    EXPECT_EQ(texts[models.at("b").id], "\nwhy");

    // A second pass asks the memory again and does not skip items already marked. "first" gives 2
    // and the text of "b" has no entry in hits, so the sum is 2.
    const std::uint64_t again = run(sp::try_hit_memories(ctx));
    EXPECT_EQ(again, 2u);
}

TEST(ProcessLlmStream, MemoryHitsSurviveAFailingItem) {
    World w;
    auto ctx = w.context();
    // With an empty cache there is nothing to mark, and the memory service is not called at all.
    EXPECT_EQ(run(sp::try_hit_memories(ctx)), 0u);
    EXPECT_TRUE(w.memory->calls.empty());

    ASSERT_TRUE(run(sp::get_or_create_entry(ctx, tool_call("a", "Read", "{}"))));
    ASSERT_TRUE(run(sp::get_or_create_entry(ctx, tool_call("b", "Read", "{}"))));
    auto models = ctx->tool_call_cache->entries();
    // A call registered directly has no thought, so one is put into the cached model to give "b" a
    // text that hits can match.
    ctx->tool_call_cache->update("b", [](ToolCallModel& m) { m.thought = "second"; });
    // The fake fails by plan item id, so the id has to be read from the cached model of "a".
    w.memory->failing = {models.at("a").id};
    w.memory->hits = {{"second", 4}};
    // "a" fails and adds nothing, "b" adds 4: an error on one item neither stops the others nor
    // spoils the sum.
    EXPECT_EQ(run(sp::try_hit_memories(ctx)), 4u);
    ASSERT_EQ(w.memory->calls.size(), 2u);
    EXPECT_EQ(w.memory->calls[0].second, "\n");  // neither thought nor reasoning
}

TEST(ProcessLlmStream, FailuresAfterTheStream) {
    {
        // A call that cannot be registered ends the stream with its error; what streamed before
        // is still marked and stored.
        World w;
        w.repository->failing_builds = {"b"};
        auto ctx = w.context();
        auto r = process(w, ctx, {text("go"), call("a", "{}"), call("b", "{}", 1), text("more"), finish()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  AgentError::internal("Corvo error: " + agent_v3::tool_call_not_found("b").text()).text());
        // One plan item only: "go" was taken over by "a", "b" got no entry, and "more" was not
        // read into a new one.
        EXPECT_EQ(w.memory->calls.size(), 1u);
        EXPECT_EQ(w.repository->saved, (std::vector<std::string>{"a"}));
    }
    {
        // A store that fails ends the loop with its error.
        World w;
        // The record is built and cached as usual; only storing it fails, so this error comes from
        // a later stage than the one above.
        w.repository->failing_save = "a";
        auto ctx = w.context();
        auto r = process(w, ctx, {call("a", "{}"), finish()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  AgentError::internal("Corvo error: " + agent_v3::tool_call_not_found("a").text()).text());
    }
    {
        // The plain-text answer's call that cannot be registered: its error, after the memory hits.
        World w;
        // The ending call's id is generated, so it cannot be named in failing_builds; every build
        // has to fail instead.
        w.repository->fail_all_builds = true;
        auto ctx = w.context();
        auto r = process(w, ctx, {text("Done."), finish()});
        ASSERT_FALSE(r);
        // Only the prefix is compared, since the rest of the message holds the generated id.
        EXPECT_TRUE(r.error().text().find("Corvo error: ") != std::string::npos) << r.error().text();
        // The text's placeholder was marked although its ending call failed, and it must not be
        // stored as a record.
        EXPECT_EQ(w.memory->calls.size(), 1u);
        EXPECT_TRUE(w.repository->saved.empty());
    }
}

TEST(ProcessLlmStream, CarriesTheUsage) {
    World w;
    auto ctx = w.context();
    cl::LLMUsage usage;
    usage.prompt_tokens = 10;
    usage.completion_tokens = 5;
    usage.total_tokens = 15;
    // The usage and the reasoning come only with the finish event, after a call and without any
    // text, and must still reach the response.
    auto r = process(w, ctx, {call("a", "{}"), ev::Finish{std::string("deep"), usage}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->usage);
    EXPECT_EQ(r->usage->prompt_tokens, 10u);
    EXPECT_EQ(r->usage->completion_tokens, 5u);
    EXPECT_EQ(r->usage->total_tokens, 15u);
    // A total that the model did not report stays unset; it is not filled in from prompt_tokens.
    EXPECT_FALSE(r->usage->prompt_tokens_total);
    EXPECT_EQ(r->reasoning_content, "deep");
    EXPECT_FALSE(r->extra);
}

}  // namespace stream_processor_test
