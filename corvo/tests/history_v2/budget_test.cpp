// Raw-form normalisation of a new turn, new records, the extra-info reserve, the summarized
// checkpoint and the summary text.
#include "storage_fixture.hpp"

#include "domain/history_v2/history_budget.hpp"
#include "domain/history_v2/important_section.hpp"

#include <boost/json/parse.hpp>

namespace history_test {
namespace {

TEST(NormalizeRaw, RewritesTheTwoRawShapesOnly) {
    auto lone = [](std::string text) { return std::vector{message("assistant", std::move(text))}; };
    auto finish = normalize_raw_messages(lone(R"({"toolcall":{"thought":"t","name":"finish","params":{"summary":"all done"}}})"));
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(join_text_parts(finish[0]), "all done");
    EXPECT_EQ(finish[0].tool_calls, (std::vector<LLMRawToolcallItem>{{0, "", "", {"finish", ""}}}));

    for (std::string unchanged : {R"({"toolcall":{"thought":"t","name":"read","params":{"summary":"x"}}})",
                                  R"({"toolcall":{"thought":"t","name":"finish","params":{}}})", "plain text"})
        EXPECT_EQ(normalize_raw_messages(lone(unchanged)), lone(unchanged)) << unchanged;

    std::vector<LLMRawChatMessage> pair{message("assistant", R"({"toolcall":{"thought":"look","name":"read","params":{"p":1}}})"),
                                        message("user", "file body")};
    pair[1].name = "dropped";
    auto native = normalize_raw_messages(pair);
    ASSERT_EQ(native.size(), 2u);
    const auto& call = native[0].tool_calls->at(0);
    EXPECT_EQ(call.id.size(), 36u);
    EXPECT_EQ(call.type, "function");
    EXPECT_EQ(call.function_call.arguments, R"({"p":1})");
    EXPECT_EQ(join_text_parts(native[0]), "look");
    EXPECT_EQ(native[1].role, "tool");
    EXPECT_EQ(native[1].tool_call_id, call.id);
    EXPECT_FALSE(native[1].name);
    EXPECT_EQ(join_text_parts(native[1]), "file body");

    pair[1].role = "tool";
    EXPECT_EQ(normalize_raw_messages(pair), pair);
    pair.push_back(message("user", "third"));
    EXPECT_EQ(normalize_raw_messages(pair), pair);
}

TEST(NewRecord, ClearsCacheMarksAndGetsAFreshId) {
    NewHistoryRecord in;
    in.session_id = "s";
    in.message_id = "m";
    in.messages = {message("user", "hi")};
    in.messages[0].content[0].cache_control = LLMCacheControl{};
    in.token_usage = 9;
    in.content_source = "user_input";
    auto a = build_history_record(in);
    auto b = build_history_record(in);
    EXPECT_NE(a.history_v2_id, b.history_v2_id);
    EXPECT_EQ(a.history_v2_id.size(), 36u);
    EXPECT_FALSE(a.messages.raw_messages[0].content[0].cache_control);
    EXPECT_EQ(a.token_usage, 9);
    EXPECT_EQ(a.created_at, 0);
    EXPECT_FALSE(a.agent_run_id);
}

HistoryV2Entity with_info(std::string message_id, std::string model, std::uint32_t tokens, std::uint64_t expire = 0,
                          bool reset = false) {
    HistoryV2Entity r = record("s", std::move(message_id));
    r.messages.raw_messages[0].extra_info = LLMRawExtraInfo{"m", std::move(model), 0, "", tokens, expire, reset};
    return r;
}

TEST(ExtraInfoReserve, WalksTheCurrentMessageWhileTheContextIsValid) {
    const std::uint64_t now = 1'000'000;
    std::vector<HistoryV2Entity> records{with_info("cur", "gpt", 100), with_info("old", "gpt", 50),
                                         with_info("cur", "gpt", 7), with_info("cur", "gpt", 5)};
    auto r = reserve_extra_info_tokens(records, "cur", "gpt", now);
    EXPECT_EQ(r.checkpoint, 0u);
    EXPECT_EQ(r.reserved_tokens, 112u);

    records[2].messages.raw_messages[0].extra_info->expire_time = now;  // expired: not counted
    r = reserve_extra_info_tokens(records, "cur", "gpt", now);
    EXPECT_EQ(r.checkpoint, 3u);
    EXPECT_EQ(r.reserved_tokens, 5u);

    records[2].messages.raw_messages[0].extra_info->expire_time = 0;
    records[2].messages.raw_messages[0].extra_info->context_reset = true;  // counted, then the walk ends
    r = reserve_extra_info_tokens(records, "cur", "gpt", now);
    EXPECT_EQ(r.checkpoint, 2u);
    EXPECT_EQ(r.reserved_tokens, 12u);

    EXPECT_EQ(reserve_extra_info_tokens(records, "cur", "other-model", now).checkpoint, 4u);
    strip_extra_info_before(records, 2);
    EXPECT_FALSE(records[0].messages.raw_messages[0].extra_info);
    EXPECT_TRUE(records[2].messages.raw_messages[0].extra_info);
}

TEST(SummarizedCheckpoint, KeepsTheNewestWithinTheLimits) {
    std::vector<HistoryV2Entity> six(6, record("s", "m"));
    for (auto& r : six) r.token_usage = 3000;
    EXPECT_EQ(choose_summarized_checkpoint(six, 8000, 4, true), 4u);
    EXPECT_EQ(choose_summarized_checkpoint(six, 8000, 0, true), 5u);
    EXPECT_EQ(choose_summarized_checkpoint(six, 100000, 4, true), 1u);
    six.back().token_usage = 50000;  // the newest stays even over the limit
    EXPECT_EQ(choose_summarized_checkpoint(six, 8000, 4, true), 5u);
    EXPECT_EQ(choose_summarized_checkpoint({}, 8000, 4, true), 0u);

    EXPECT_EQ(stored_summarized_checkpoint(six), 0u);
    six[1].summarized_above = true;
    six[3].summarized_above = true;
    EXPECT_EQ(stored_summarized_checkpoint(six), 3u);
}

TEST(SummaryText, TakesTheNewestLinesThatFit) {
    std::vector<HistoryV2Entity> records(4, record("s", "m"));
    records[0].summary = "first";
    records[1].messages.bottom_line_tool_call_summary = "bottom line";
    records[2].summary = std::string(200, 'x');
    records[3].summary = "after the checkpoint";
    EXPECT_EQ(build_summary_text(records, 3, 1000),
              "Summary of the conversation so far:\nfirst\n\nbottom line\n\n" + std::string(200, 'x') + "\n\n");
    // The long newest line does not fit: nothing older is tried either.
    EXPECT_EQ(build_summary_text(records, 3, 60), "Summary of the conversation so far:\n");
    // Header 19, "bottom line" 12, "first" 10.
    EXPECT_EQ(build_summary_text(records, 2, 41), "Summary of the conversation so far:\nfirst\n\nbottom line\n\n");
    EXPECT_EQ(build_summary_text(records, 2, 40), "Summary of the conversation so far:\nbottom line\n\n");
}

TEST(ImportantSection, TheNewestSectionBeforeTheIndexWithFreshTerminals) {
    std::vector<HistoryV2Entity> records(8, record("s", "m"));
    records[2].messages.important_user_message_prompt_section = ImportantUserMessagePromptSection{"old ask", {}, {}, {}};
    records[5].messages.important_user_message_prompt_section = ImportantUserMessagePromptSection{
        "fix the build",
        "keep tests green\n<terminal_information>\nstale list\n</terminal_information>",
        "answer briefly",
        std::nullopt};
    chat::AgentContext context;
    auto text = get_important_user_message_prompt_section(context, records, 7);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("fix the build"), std::string::npos);
    EXPECT_NE(text->find("answer briefly"), std::string::npos);
    EXPECT_NE(text->find("stale list"), std::string::npos);  // no terminal information: rules as stored
    EXPECT_EQ(text->find("old ask"), std::string::npos);
    EXPECT_FALSE(get_important_user_message_prompt_section(context, records, 5));
    EXPECT_FALSE(get_important_user_message_prompt_section(context, records, 2));

    protocol::TerminalInfo info;
    info.default_shell_type = "zsh";
    info.max_terminal_count = 4;
    info.available_terminals = std::vector<protocol::TerminalInfoItem>{{1, "idle", {}, {}, "/a", "zsh"},
                                                                        {2, "idle", {}, {}, "/old", "zsh"}};
    context.terminal_info = info;
    context.kv_store->values["latest_available_terminals"] =
        boost::json::parse(R"([{"terminalId":2,"status":"busy","cwd":"/new","shellType":"zsh"},)"
                           R"({"terminalId":3,"status":"idle","cwd":"/c","shellType":"zsh"}])");
    auto fresh_text = get_important_user_message_prompt_section(context, records, 7).value();
    EXPECT_EQ(fresh_text.find("stale list"), std::string::npos);
    EXPECT_NE(fresh_text.find("The maximum number of terminals is 4, and 3 have been created:"), std::string::npos);
    EXPECT_NE(fresh_text.find("<available_terminal>\n- terminal_id: 1, shell_type: zsh, idle: true, cwd: /a\n"
                              "- terminal_id: 2, shell_type: zsh, idle: true, cwd: /new\n"
                              "- terminal_id: 3, shell_type: zsh, idle: true, cwd: /c\n</available_terminal>"),
              std::string::npos)
        << fresh_text;
    EXPECT_EQ(fresh_text.find("/old"), std::string::npos);
}

TEST(ImportantSection, TerminalValuesListEachTerminalOnItsLine) {
    using Item = protocol::TerminalInfoItem;
    const std::string none = "No available terminals. Running command will automatically create a new terminal.";
    struct Row {
        const char* what;
        std::vector<Item> terminals;
        std::optional<std::int32_t> max;
        std::string max_text, listed;
    };
    const std::vector<Row> rows{
        {"nothing set", {}, std::nullopt, "5", none},
        {"a maximum of 0", {}, 0, "0", none},
        {"a negative maximum", {}, -2, "-2", none},
        {"running with command and id", {{7, "Running", "npm test", "c-1", "/w", "bash"}}, 3, "3",
         "- terminal_id: 7, shell_type: bash, idle: false, cwd: /w, command: npm test, command_id: c-1"},
        {"running without an id", {{7, "Running", "ls", {}, "/w", "bash"}}, std::nullopt, "5",
         "- terminal_id: 7, shell_type: bash, idle: false, cwd: /w, command: ls"},
        {"running without a command", {{7, "Running", {}, "c-1", "/w", "bash"}}, std::nullopt, "5",
         "- terminal_id: 7, shell_type: bash, idle: false, cwd: /w"},
        {"lower-case running is idle", {{7, "running", "ls", "c-1", "/w", "bash"}, {8, "", {}, {}, "/v", "zsh"}},
         std::nullopt, "5",
         "- terminal_id: 7, shell_type: bash, idle: true, cwd: /w\n- terminal_id: 8, shell_type: zsh, idle: true, cwd: /v"},
    };
    for (const auto& row : rows) {
        auto values = terminal_info_variables("fish", row.terminals, row.max);
        EXPECT_EQ(values.size(), 5u) << row.what;
        EXPECT_EQ(values.at("has_terminal_info"), "true") << row.what;
        EXPECT_EQ(values.at("max_terminals_count"), row.max_text) << row.what;
        EXPECT_EQ(values.at("available_terminals_count"), std::to_string(row.terminals.size())) << row.what;
        EXPECT_EQ(values.at("available_terminals"), "<available_terminal>\n" + row.listed + "\n</available_terminal>")
            << row.what;
        EXPECT_EQ(values.at("terminal_shell_type"), "fish") << row.what;
    }
}

}  // namespace
}  // namespace history_test
