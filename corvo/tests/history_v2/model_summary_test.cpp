// Summaries of saved turns with the model (a fake model service): written in the background,
// with the catalogue's model and texts or the built-in ones, and the texts they are made of.
#include "model_compaction_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_summary.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/prompt_assembly.hpp"
#include "domain/model/prompt_lookup.hpp"

namespace history_test {
namespace {

// A saved turn gets its summary from a background task: save_messages starts it, the wait lets it
// finish, and the row and the recorded request are then checked. One model call in total shows
// that add_turn did not ask for a summary.
TEST_F(ModelCompaction, SavedTurnsAreSummarizedInTheBackground) {
    add_turn("earlier", 100);
    auto earlier = stored();
    // The earlier turn gets its summary by hand, so the request for the next turn has a previous
    // summary to include. It appears in the prompt with a line break after it.
    ASSERT_TRUE(run(repo->add_summary(earlier[0].history_v2_id, "read the code")));
    answer("fixed the parser", 50, 5);
    SaveMessagesArgs args;
    args.message_id = message_id;
    args.message_ids = {message_id};
    args.user_message_id = "u";
    args.content_source = "model";
    args.messages = {message("assistant", "patched parse()")};
    ASSERT_TRUE(run(service->save_messages(context, nullptr, args)));
    // save_messages may return before the summary is written. Without this wait, the rows and the
    // recorded calls could be read too early.
    ASSERT_TRUE(wait_history_tasks_idle(std::chrono::seconds(10)));
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].summary, "fixed the parser");
    ASSERT_EQ(models->calls.size(), 1u);
    const auto& request = models->calls[0];
    ASSERT_EQ(request.messages.size(), 2u);
    const std::string prompt = join_text_parts(request.messages[1]);
    EXPECT_NE(prompt.find("read the code\n"), std::string::npos);
    EXPECT_NE(prompt.find("Assistant: patched parse()"), std::string::npos);
    EXPECT_EQ(request.usage, model::LLMCallFrom::summary);
}

// Each lookup result leads to the next: the usage summary gives "sum", "sum" gives "sum__v2", and
// both names form the key of the prompt texts. A name changed in one map breaks the chain. The
// write lock is held until the coroutine ends.
boost::asio::awaitable<void> fill_catalogue(model::SharedModelManager& manager, chat::AgentContext context) {
    auto locked = co_await manager.write();
    auto& maps = locked->maps;
    // The keys are made for the chat agent type only, so a job with another type, or with none,
    // finds no entry.
    const auto function = model::raw_chat_function_of_agent_type(AgentType::chat);
    maps.usage_configs[model::model_usage_key(context, function, model::ModelUsage::summary, true)] = {"sum"};
    maps.config_models[model::model_config_key(context, function, "sum", true)] = {"sum__v2"};
    maps.config_entries[model::model_config_key(context, function, "sum", true)] = model::ModelDisplayConfig{};
    const auto key = model::model_prompt_config_key(context, function, "sum", "sum__v2", true);
    model::ModelDetailInfo detail;
    detail.model_name = "sum__v2";
    maps.prompt_configs[key] = detail;
    maps.prompt_template_sets[key] = {{model::summary_scene_code,
                                       {{model::prompt_part::system, "catalogue system"},
                                        {model::prompt_part::user_input, "catalogue user {{conversations}}"}}}};
}

// Each case runs one summary job directly, so run() returns when the job is done and no wait for
// background tasks is needed. The catalogue is passed by pointer and has to outlive every job.
TEST_F(ModelCompaction, SummariesUseTheCataloguesModelAndTextsElseTheBuiltInOnes) {
    model::SharedModelManager catalogue;
    run(fill_catalogue(catalogue, context));
    struct Case {
        std::optional<AgentType> agent_type;
        std::string model_name;
        bool catalogue_texts;
    };
    for (const Case& c : {Case{AgentType::chat, "sum__v2", true}, Case{std::nullopt, "deepseek-V3", false},
                          Case{AgentType::builder, "deepseek-V3", false}}) {
        SCOPED_TRACE(c.model_name);
        // The fake is shared by the cases, so what it recorded is cleared each time. Otherwise
        // calls[0] would still be the request of the first case.
        models->calls.clear();
        models->model_names.clear();
        add_turn("turn", 100);
        answer("summary", 5, 1);
        SummaryJob job{context, repo, nullptr, models, no_query_limit, message_id, stored().back().history_v2_id, "u",
                       {message_id}, {message("assistant", "patched parse()")}, c.agent_type, &catalogue};
        run(summarize(std::move(job)));
        // Comparing the whole vector also proves that exactly one call was made, which makes
        // calls[0] below valid.
        ASSERT_EQ(models->model_names, std::vector<std::string>{c.model_name});
        const auto& request = models->calls[0];
        ASSERT_EQ(request.messages.size(), 2u);
        // Comparing two booleans checks both directions: the catalogue's text must be there in the
        // first case and must be absent in the others.
        EXPECT_EQ(join_text_parts(request.messages[0]) == "catalogue system", c.catalogue_texts);
        EXPECT_EQ(join_text_parts(request.messages[1]) == "catalogue user Assistant: patched parse()",
                  c.catalogue_texts);
    }
}

TEST(SummaryTexts, TranscriptPreviousSummariesAndCleanedContent) {
    LLMRawChatMessage calls = message("assistant", "a");
    calls.content.push_back(text_part("b"));
    // The tool call list is present but empty, and it is still printed, as "tool call:[]". The
    // parts "a" and "b" are joined without a separator, and the system text gets no label.
    calls.tool_calls = std::vector<LLMRawToolcallItem>{};
    EXPECT_EQ(messages_to_transcript({calls, message("system", "s"), message("tool", "t")}),
              (std::vector<std::string>{"Assistant: abtool call:[]", "s", "Tool: t"}));
    // Of 25 rows the last 20 are kept, which are rows 5 to 24. Row 24 has no summary but still
    // takes a place, as a bare line break.
    std::vector<HistoryV2Entity> rows(25, record("s", "m"));
    for (int i = 0; i < 25; ++i) rows[i].summary = std::to_string(i);
    rows[24].summary.reset();
    auto previous = collect_previous_summaries(rows, 20);
    ASSERT_EQ(previous.size(), 20u);
    EXPECT_EQ(previous.front(), "5\n");
    EXPECT_EQ(previous.back(), "\n");
    // The first part holds only a rules block and white space, including a wide U+3000 space, so
    // nothing is left and the part is dropped. The response tags in the second part are kept.
    auto cleaned = clean_user_message_content(
        {text_part(" <important_rules>\nx\n</important_rules>\u3000 "), text_part("<response>kept</response> ok")});
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0].text, "<response>kept</response> ok");
}

}  // namespace
}  // namespace history_test
