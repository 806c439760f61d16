#include "telemetry_events/support.hpp"

#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include <boost/json/parse.hpp>

namespace corvo::telemetry_test {
namespace {

namespace bj = boost::json;
using namespace corvo::telemetry;

struct CategoryCase {
    const char* what;
    bj::value payload;
    const char* categories;  // the exact object, keys in wire order
};

std::vector<CategoryCase> category_cases() {
    LLMClientMetricsParams client;
    client.http_url = "https://m.example/v1";
    client.http_method = "post";
    client.request_type = LLMClientRequestType::chat;
    client.status = DrelmEventStatus::Failed;
    client.err_code = 7;
    client.error_msg = "refused";

    AgentToolRunCommandResultDrelmParams command;
    command.command = "ls";
    command.status = "Exited";
    command.exit_code = command_exit_code(std::nullopt);

    PlanFirstTokenDrelmEventParams first;
    first.plan.task_id = "t";
    first.plan.native_function_call = flag_text(true);
    first.has_empty_response_before_first_token = flag_text(true);

    CkgRetrievalDrelmEventParams retrieval;
    retrieval.ckg_action_code = CkgActionCode::emptyEntityDB;
    retrieval.err_msg = "entity db is empty";
    retrieval.scene = CkgRetrievalScene::default_;

    return {
        {"command call that succeeded", drelm_json(CommandMetricsParams{std::nullopt, DrelmEventStatus::Success, "open"}),
         R"({"status":"Success","command":"open","execution_type":"corvo_server"})"},
        {"database backup", drelm_json(DbDrelmEventParams{"", DrelmEventStatus::Success, "backup", "m"}),
         R"({"error":"","status":"Success","stage":"backup","customMachineId":"m"})"},
        {"stream abandoned by the server",
         drelm_json(LLMStreamDrelmEventParams{LLMStreamStatus::server_aborted, -1, "d", "chat", "m", "", "1"}),
         R"({"status":"server_aborted","code":"-1","domain":"d","from":"chat","model_name":"m","chat_session_id":"",
             "native_function_call":"1"})"},
        {"custom model request without response", drelm_json(client),
         R"({"name":"kesto_ai_custom_model_request","http_url":"https://m.example/v1","http_method":"post",
             "http_status":"","err_code":"7","request_type":"chat","status":"Failed","error_msg":"refused"})"},
        {"failed model sync", drelm_json(ModelSyncEventPayload{"chat", true, false, "boom"}),
         R"({"function":"chat","need_prompt":"true","success":"false","server_error":"boom"})"},
        {"successful parse", bj::value(model_parse_payload(RawChatFunction::chat_v3, std::nullopt)),
         R"({"function":"chat_v3","success":"true"})"},
        {"cache save", drelm_json(ModelDbCacheSaveParams{RawChatFunction::builder, ModelDbCacheSaveStatus::success, {}}),
         R"({"function":"builder","status":"success"})"},
        {"first token flattened", drelm_json(first),
         R"({"error":"","task_id":"t","model_name":"","agent_type":"","parent_agent_type":"","parent_model_name":"",
             "current_turn":"","toolcall_count":"","toolcall_names":"","native_function_call":"1",
             "service_strategy":"","has_wait_in_queue":"0","has_empty_response_before_first_token":"1"})"},
        {"plan run", drelm_json(PlanAllDrelmEventParams{"t", 3, "m", 1, ShallowMementoType::disabled_by_user}),
         R"({"task_id":"t","turn_num":"3","model_name":"m","failed_turn_num":"1",
             "shallow_memento_type":"disabled_by_user"})"},
        {"command outside the sandbox", drelm_json(command),
         R"({"chat_model":"","session_id":"","message_id":"","agent_type":"","command":"ls","args":"null",
             "exit_code":"-1","safe_rm_alias_hit":"false","status":"Exited","blocking":"false",
             "now_run_mode":"unknown","hit_restricted_sandbox":"false","hit_restricted_type":"none",
             "last_hit_restricted_type":"","has_sandbox_json":"false","has_network_control":"false",
             "shell_execute_strategy":""})"},
        {"unsupported sandbox", drelm_json(SandboxSupportCheckParams{"false", "not_supported", std::nullopt}),
         R"({"supported":"false","check_type":"not_supported"})"},
        {"custom tool-call event", drelm_json(DrelmToolcallCustomEventParams{}),
         R"({"name":"runcommandinstallpowershell"})"},
        {"snapshot update", drelm_json(SnapshotUpdateDrelmEventParams{"p", "s", "m", "", 0, "v2"}),
         R"({"project_id":"p","chat_session_id":"s","message_id":"m","toolcall_id":"","over_size_file_num":"0",
             "version":"v2"})"},
        {"history load", drelm_json(DrelmLoadMessagePayload{"m", "a,b", DrelmHistoryStatus::Failed, true, ""}),
         R"({"model":"m","message_ids":"a,b","status":"Failed","use_fallback_load":"true","err_msg":""})"},
        {"retrieval without agent type", drelm_json(retrieval),
         R"({"status":"Success","err_msg":"entity db is empty","ckg_action_code":"emptyEntityDB",
             "ks_action_code":"noExecute","scene":"default"})"},
        {"web search timeout",
         drelm_json(DrelmEventBasePayloadParams{DrelmEventStatus::Failed, std::to_string(web_search_timeout_code),
                                                std::nullopt, "tool_call_web_search"}),
         R"({"status":"Failed","errorCode":"10000001","extra":"tool_call_web_search"})"},
        {"prefetch", drelm_json(PrefetchRemoteEventPayload{false, 0}), R"({"success":"false","size":"0"})"},
        {"knowledge-graph time-out", drelm_json(ckg_jrpc_timeout("ping", "3s")),
         R"x({"method":"ping","error_type":"timeout","error_msg":"jsonrpc call ping timeout (3s)"})x"},
    };
}

TEST(DrelmRecords, PayloadsBecomeTheCategoriesOfTheirTables) {
    for (const auto& c : category_cases()) {
        auto categories = drelm_categories(c.payload);
        EXPECT_EQ(json::to_text(categories), json::to_text(bj::parse(c.categories))) << c.what;
    }
}

TEST(DrelmRecords, MetricsKeepTheirTypesAndAbsentOnesStayNull) {
    EXPECT_EQ(json::to_text(drelm_json(HandlerMetrics{})), R"({"response_size_bytes":null})");
    PlanFinalTokenDrelmMetrics final_token;
    final_token.token_output_rate = plan_token_output_rate(120, 0, 0);
    EXPECT_EQ(drelm_json(final_token).at("token_output_rate"), bj::value(0.0));
    EXPECT_DOUBLE_EQ(plan_token_output_rate(120, 30, 10), 3.0);
    EXPECT_EQ(json::to_text(drelm_json(DbDrelmEventMetrics{5})), R"({"dbSize":5})");
}

TEST(DrelmRecords, ResponseSizeParsesOnlyASignedDecimal32BitInteger) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    for (const auto& c : {Case{"120", 120}, Case{"+7", 7}, Case{"-7", -7}, Case{"+", std::nullopt},
                          Case{"-", std::nullopt}, Case{"", std::nullopt}, Case{"12a", std::nullopt},
                          Case{" 1", std::nullopt}, Case{"+-1", std::nullopt}, Case{"2147483647", 2147483647},
                          Case{"2147483648", std::nullopt}})
        EXPECT_EQ(parse_response_size(c.text), c.value) << c.text;
    DrelmEvent event;
    EXPECT_FALSE(handler_metrics_of(event).response_size_bytes);
    set_drelm_event_extra(event, "response_size_bytes", std::uint64_t{42});
    EXPECT_EQ(handler_metrics_of(event).response_size_bytes, 42);
}

TEST(DrelmRecords, HelpersDeriveTheReportedFigures) {
    EXPECT_EQ(estimate_tokens("{}"), 1u);
    EXPECT_EQ(estimate_tokens(""), 0u);
    EXPECT_EQ(estimate_tokens(std::string(33, 'x')), 10u);
    PlanToolTokenUsageMetrics usage;
    add_tool_result_tokens(usage, std::nullopt, bj::object{});
    EXPECT_EQ(usage.total_token, 1u);

    std::vector<std::uint64_t> calls{100, 101, 102};
    EXPECT_EQ(max_and_average(calls).max, 102u);
    EXPECT_EQ(max_and_average(calls).average, 101u);
    std::vector<std::uint64_t> two{1, 2};
    EXPECT_EQ(max_and_average(two).average, 1u);
    EXPECT_EQ(max_and_average({}).max, 0u);

    PlanDrelmEventParams plan;
    std::vector<std::string> names{"read_file", "run_command"};
    set_plan_toolcalls(plan, names);
    EXPECT_EQ(plan.toolcall_count, "2");
    EXPECT_EQ(plan.toolcall_names, "read_file|run_command");
    set_plan_toolcalls(plan, {});
    EXPECT_EQ(plan.toolcall_count, "0");
    EXPECT_EQ(plan.toolcall_names, "");

    EXPECT_EQ(custom_agent_prompt_limit("tarnel_m8-pro", std::nullopt), 3000u);
    EXPECT_EQ(custom_agent_prompt_limit("tarnel_m8-pro", 29999), 3000u);
    EXPECT_EQ(custom_agent_prompt_limit("tarnel_m8-pro", 30000), 10000u);
    EXPECT_EQ(custom_agent_prompt_limit("other", std::nullopt, 10, 20), 20u);

    EXPECT_EQ(command_exit_code(std::int64_t{1} << 40), -1);
    EXPECT_EQ(command_exit_code(3), 3);
    EXPECT_EQ(sandbox_failure_text(5), "process_crashed");
    EXPECT_FALSE(sandbox_failure_text(1));
    EXPECT_EQ(manual_confirm_reason_text(std::nullopt), "unknown");
    EXPECT_EQ(manual_confirm_reason_text(19), "un_handle_toolcall");
    EXPECT_EQ(join_commands(std::vector<std::string>{"ls", "rm"}), "ls,rm");
    EXPECT_EQ(ckg_error_code_text(103), "INVALID_TOKEN");
    EXPECT_EQ(ckg_error_code_text(7), "7");
    EXPECT_EQ(ckg_empty_action_code("entity db is empty"), CkgActionCode::emptyEntityDB);
    EXPECT_EQ(ckg_empty_action_code("anything"), CkgActionCode::narrowCondition);
    EXPECT_EQ(ckg_no_reference_code(R"({"get_file_err_num":0})"), CkgActionCode::noReferenceButNoErrFile);
    EXPECT_EQ(capped_chars(std::uint64_t{1} << 40), 2147483647);
    std::vector<std::string> missing{"a", "b"};
    EXPECT_EQ(custom_tool_not_found_payload("m", missing).at("not_found_tools"), "a,b");
    EXPECT_EQ(shell_execute_strategy_of(bj::parse(R"({"shell_execute_strategy": 3})").as_object()), "");
    EXPECT_EQ(shell_execute_strategy_of(bj::parse(R"({"shell_execute_strategy": "pty"})").as_object()), "pty");
}

TEST(DrelmRecords, CrawlerFiguresKeepTheirNamesAndNumbers) {
    EXPECT_EQ(json::to_text(drelm_json(DrelmEventCrawlerContentMetrics{3, 6100, 2033, 1, 5220, 1740})),
              R"({"content_item_count":3,"total_content_length":6100,"avg_content_length":2033,"truncated_count":1,)"
              R"("truncated_content_length":5220,"avg_truncated_content_length":1740})");
    EXPECT_EQ(json::to_text(drelm_json(DrelmEventCrawlerContentMetrics{})),
              R"({"content_item_count":0,"total_content_length":0,"avg_content_length":0,"truncated_count":0,)"
              R"("truncated_content_length":0,"avg_truncated_content_length":0})");
}

class ReporterTest : public CapturingTest {};

TEST_F(ReporterTest, FallbackMappingPicksTheNameAndSuffixByAgentType) {
    struct Case {
        const char* agent;
        std::optional<std::string> display;
        const char* real;
    };
    for (const auto& c : {Case{"chat", std::nullopt, "cfg__v2"}, Case{"chat_v3", std::nullopt, "cfg__dev"},
                          Case{"refactor_finder", std::nullopt, "model__dev"},
                          Case{"refactor_finder", "shown", "shown__dev"}})
        EXPECT_EQ(fallback_model_name(context_with_scope("pellix"), c.agent, "cfg", "model", c.display), c.real)
            << c.agent;
    auto last = sent().back();
    EXPECT_EQ(last.name(), "kesto_corvo_model_fallback");
    EXPECT_EQ(json::to_text(last.categories()),
              R"({"agent_type":"refactor_finder","config_name":"shown","original_model_name":"model","real_model_name":"shown__dev"})");
}

TEST_F(ReporterTest, StreamReporterSendsTheFirstTokenOnceAndOneOutcome) {
    auto make = [&] {
        return LLMStreamReporter(DrelmEvent(), context_with_scope("pellix"), "d", "chat", "m", std::nullopt, false);
    };
    {
        auto r = make();
        r.on_output();
        r.on_output();
        r.on_end();
    }
    {
        auto r = make();
        r.on_usage(LLMTokens{1, 2, 3, 0, 0, 0});
        r.on_done();
    }
    { auto r = make(); }
    std::vector<std::string> seen;
    for (const auto& e : sent())
        seen.push_back(e.name() + ":" +
                       (e.categories().contains("status") ? std::string(e.categories().at("status").as_string()) : ""));
    EXPECT_EQ(seen, (std::vector<std::string>{"kesto_corvo_model_llm_stream_first_token:",
                                              "kesto_corvo_model_llm_stream:server_aborted",
                                              "kesto_corvo_model_llm_stream:success",
                                              "kesto_corvo_model_llm_stream:client_aborted"}));
    auto events = sent();
    EXPECT_EQ(events[2].metrics().at("total_tokens"), 3);
    EXPECT_EQ(events[3].categories().at("code"), "-1");
    EXPECT_EQ(events[3].categories().at("chat_session_id"), "");
}

std::uint64_t fake_wall_ms = 0;
std::uint64_t fake_wall() { return fake_wall_ms; }

TEST_F(ReporterTest, PlanTurnSendsFirstTokenAtTheFirstPieceWithTextAndFinalTokenWhenDone) {
    PlanDrelmEventParams params;
    params.native_function_call = flag_text(true);
    auto ctx = context_with_scope("pellix");
    PlanTurnTelemetry turn(&fake_wall);
    turn.before_send();
    fake_wall_ms = 1000;
    turn.on_stream_open();
    turn.on_queue_start();
    fake_wall_ms = 1040;
    turn.on_queue_end();
    fake_wall_ms = 1100;
    turn.on_piece(false, ctx, params);  // tool-call parts only: an empty piece
    fake_wall_ms = 1130;
    turn.on_piece(false, ctx, params);
    EXPECT_TRUE(sent().empty());
    fake_wall_ms = 1200;
    turn.on_piece(true, ctx, params, 12, 1);
    fake_wall_ms = 1500;
    turn.on_piece(true, ctx, params);
    turn.on_usage(0, 0);
    fake_wall_ms = 1600;
    turn.on_done(ctx, params, 0);

    auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name(), "kesto_corvo_task_plan_first_token");
    EXPECT_EQ(events[0].categories().at("has_wait_in_queue"), "1");
    EXPECT_EQ(events[0].categories().at("has_empty_response_before_first_token"), "1");
    EXPECT_EQ(json::to_text(events[0].metrics()).substr(0, json::to_text(events[0].metrics()).find(",\"cost_time\"")),
              R"({"queue_wait_duration":40,"empty_response_duration":100,"has_wait_in_queue":1,)"
              R"("has_empty_response_before_first_token":1,"messages_text_length":12,"images_count":1)");
    EXPECT_EQ(events[1].name(), "kesto_corvo_task_plan_final_token");
    EXPECT_EQ(events[1].metrics().at("final_output_duration"), 300);
    EXPECT_EQ(events[1].metrics().at("done_duration"), 400);
    EXPECT_EQ(events[1].metrics().at("token_output_rate"), bj::value(0.0));
    EXPECT_EQ(events[1].metrics().at("tool_calls_count"), 0);  // native calling, no calls

    // A reply without any piece of text: no first token, durations 0; without native calling the
    // count is 1.
    params.native_function_call = flag_text(false);
    turn.before_send();
    turn.on_stream_open();
    turn.on_piece(false, ctx, params);
    turn.on_done(ctx, params, 0);
    events = sent();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].name(), "kesto_corvo_task_plan_final_token");
    EXPECT_EQ(events[2].metrics().at("done_duration"), 0);
    EXPECT_EQ(events[2].metrics().at("final_output_duration"), 0);
    EXPECT_EQ(events[2].metrics().at("tool_calls_count"), 1);
}

TEST_F(ReporterTest, PlanRunSendsTheMaxModeEventOnlyForAMaxModeRun) {
    std::vector<std::uint64_t> totals{100, 101, 102};
    PlanRunFigures figures{.task_id = "t", .model_name = "m", .turns = (std::uint64_t{1} << 32) + 2,
                           .failed_turns = 1, .total_tokens = totals, .prompt_tokens = {}};
    report_plan_all_events(DrelmEvent(), context_with_scope("pellix"), figures);
    figures.max_mode = true;
    report_plan_all_events(DrelmEvent(), context_with_scope("pellix"), figures);
    auto events = sent();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].metrics().at("turns"), 2);  // low 32 bits
    EXPECT_EQ(events[0].categories().at("turn_num"), "4294967298");
    EXPECT_EQ(events[2].name(), "kesto_corvo_max_mode_plan_all");
    EXPECT_EQ(events[2].metrics().at("max_total_tokens"), 102);
    EXPECT_EQ(events[2].metrics().at("avg_total_tokens"), 101);
    EXPECT_EQ(events[2].metrics().at("max_prompt_tokens"), 0);
    EXPECT_FALSE(events[2].categories().contains("shallow_memento_type"));
}

TEST_F(ReporterTest, PlanRunSummaryReportsTheCountersAsTheyStandWhenDropped) {
    {
        PlanRunSummary run(context_with_scope("pellix"), "t", "m", ShallowMementoType::enabled, true);
        run.counters()->turns += 3;
        run.counters()->failed_turns += 1;
        run.add_usage(90, 10);
        run.add_usage(100, 1);
        PlanRunSummary moved(std::move(run));  // only the owner reports
    }
    {
        PlanRunSummary cancelled(context_with_scope("pellix"), "t2", "m", ShallowMementoType::none, false);
        cancelled.counters()->turns += 1;
        cancelled.add_usage(5, 5);
    }
    auto events = sent();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].categories().at("turn_num"), "3");
    EXPECT_EQ(events[0].categories().at("shallow_memento_type"), "enabled");
    EXPECT_EQ(events[1].name(), "kesto_corvo_max_mode_plan_all");
    EXPECT_EQ(events[1].metrics().at("max_total_tokens"), 101);
    EXPECT_EQ(events[1].metrics().at("avg_total_tokens"), 100);
    EXPECT_EQ(events[1].metrics().at("max_prompt_tokens"), 100);
    EXPECT_EQ(events[1].metrics().at("avg_prompt_tokens"), 95);
    EXPECT_EQ(events[2].name(), "kesto_corvo_task_plan_all");
    EXPECT_EQ(events[2].categories().at("task_id"), "t2");
}

TEST_F(ReporterTest, DropReportersSendOnEveryExitWithTheFiguresSoFar) {
    {
        auto dup = make_dup_toolcall_report(context_with_scope("pellix"), {"u", "chat", "m"});
        dup.metrics().num_dup_toolcall = 1;  // not a repeat: nothing leaves
    }
    {
        auto dup = make_dup_toolcall_report(context_with_scope("pellix"), {"u", "chat", "m"});
        dup.metrics().num_dup_toolcall = 2;
    }
    {
        ReadImageEventReporter image(context_with_scope("pellix"));
        image.metrics().compressed_size_bytes = 10;  // cancelled while uploading
    }
    {
        ChatMessageRevertReport revert(context_with_scope("pellix"), "msg", "s");
        revert.set_message_reverted();
    }
    {
        std::vector<std::string> ids{"a", "b"};
        auto load = make_load_message_report(context_with_scope("pellix"), "m", ids);
        load.metrics().token_count_prev = 9;
    }
    {
        ChatMessageMigrationReport migration(context_with_scope("pellix"), "s");
        migration.set_skipped("bad row");
        ChatMessageMigrationReport moved(std::move(migration));
    }
    auto events = sent();
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].name(), "kesto_corvo_dup_toolcall");
    EXPECT_EQ(events[0].metrics().at("num_dup_toolcall"), 2);
    EXPECT_EQ(json::to_text(events[1].categories()), R"({"status":"failed","error_type":"unknown"})");
    EXPECT_EQ(events[1].metrics().at("compressed_size_bytes"), 10);
    EXPECT_EQ(json::to_text(events[2].categories()),
              R"({"message_id":"msg","session_id":"s","is_message_reverted":"true","is_snapshot_reverted":"false"})");
    EXPECT_EQ(events[3].categories().at("status"), "Failed");
    EXPECT_EQ(events[3].categories().at("message_ids"), "a,b");
    EXPECT_EQ(events[3].metrics().at("token_count_prev"), 9);
    EXPECT_EQ(json::to_text(events[4].categories()),
              R"({"session_id":"s","is_being_skipped":"true","skip_error":"bad row"})");
}

TEST_F(ReporterTest, SearchAttemptsReportEachFailedMethodThenTheMatch) {
    std::vector<FailedSearchAttempt> failed{{SearchMethod::ExactMatch, "NoMatchFound", false},
                                            {SearchMethod::ExactMatchIgnoringWhitespace, "SearchContentEmpty", false}};
    report_search_attempts(context_with_scope("pellix"), "s", failed, SearchMethod::MostSimilarMatch);
    report_search_attempts(context_with_scope("pellix"), "s", {}, SearchMethod::ExactMatch);
    std::vector<std::string> seen;
    for (const auto& e : sent()) seen.push_back(json::to_text(e.categories()));
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"session_id":"s","search_method":"ExactMatch","is_final_attempt":"false","status":"failed","failed_reason":"NoMatchFound"})",
                        R"({"session_id":"s","search_method":"ExactMatchIgnoringWhitespace","is_final_attempt":"false","status":"failed","failed_reason":"SearchContentEmpty"})",
                        R"({"session_id":"s","search_method":"MostSimilarMatch","is_final_attempt":"true","status":"success","failed_reason":"none"})",
                        R"({"session_id":"s","search_method":"ExactMatch","is_final_attempt":"true","status":"success","failed_reason":"none"})"}));
}

TEST_F(ReporterTest, ReportHelpersBuildTheirRecords) {
    report_sandbox_support_check(context_with_scope("pellix"), "init_failed", "no launcher");
    report_apply_event(context_with_scope("pellix"), DrelmEvent(), ApplyInvokeType::FastApply, "builder", "m", false,
                       std::nullopt);
    report_apply_event(context_with_scope("pellix"), DrelmEvent(), ApplyInvokeType::SearchReplace, "chat", "m", true,
                       "NotChanged");
    report_search_by_regex_failure(context_with_scope("pellix"), DrelmEvent(), "m", "directory", "InvalidPath");
    auto events = sent();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(json::to_text(events[0].categories()),
              R"({"supported":"false","check_type":"init_failed","error_message":"no launcher"})");
    EXPECT_EQ(json::to_text(events[1].categories()),
              R"({"invoke_type":"FastApply","model_name":"m","status":"success","agent_type":"builder","failed_reason":"","exceed_fast_apply_line_limit":"false"})");
    EXPECT_EQ(events[2].categories().at("failed_reason"), "NotChanged");
    EXPECT_EQ(events[2].categories().at("status"), "failed");
    EXPECT_EQ(events[3].name(), "kesto_corvo_toolcall_search_by_regex");
    EXPECT_EQ(keys(events[3].metrics()), (std::vector<std::string>{"cost_time"}));
}

}  // namespace
}  // namespace corvo::telemetry_test
