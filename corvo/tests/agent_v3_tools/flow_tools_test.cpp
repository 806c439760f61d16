// The v3 agents' AskUserQuestion and Complete tools, and what ExitPlanMode tells the model.
#include "domain/agent_v3/tools/ask_user_question_tool.hpp"
#include "domain/agent_v3/tools/complete_tool.hpp"
#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"

#include "domain/agent_v3/types/tool_run_config.hpp"
#include "domain/records/plan/plan_files.hpp"
#include "domain/toolcall/tool_definition.hpp"

#include "toolcall_test_support.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::FailResponse;
using framework::tool::SuccessResponse;
using framework::tool::ToolContext;
using framework::tool::ToolcallStatus;

// Answers are matched to questions by position. A question without an answer shows as an empty
// string, and an answer past the last question is read as additional information, whose custom
// text is quoted only when it is not empty.
TEST(V3AskUserQuestion, AnswersBecomeOneSentence) {
    // Header, options and the multi-select flag are fixed here because the expected sentences
    // depend on the question text alone.
    auto q = [](std::string text) { return QuestionItem{std::move(text), "h", {}, false}; };
    auto a = [](std::vector<std::string> options, std::optional<std::string> custom = std::nullopt) {
        return QuestionAnswer{std::move(options), std::move(custom)};
    };
    const std::string tail = " You can now continue with the user's answers in mind.";
    // Example: the options "A" and "__other__" with the custom input "mine" give "A, mine". The
    // input takes the place of the first "__other__", so a second one stays in the text as it is.
    struct Case {
        std::string name;
        std::vector<QuestionItem> questions;
        std::vector<QuestionAnswer> answers;
        std::string expected;
    } cases[] = {
        {"two questions, one answer", {q("Lang?"), q("DB?")}, {a({"C++"})},
         R"(User has answered your questions: "Lang?"="C++"; "DB?"="".)" + tail},
        {"other replaced by the custom input", {q("Pick")}, {a({"A", "__other__"}, "mine")},
         R"(User has answered your questions: "Pick"="A, mine".)" + tail},
        {"only the first other replaced", {q("Pick")}, {a({"__other__", "__other__"}, "x")},
         R"(User has answered your questions: "Pick"="x, __other__".)" + tail},
        {"other kept without a custom input", {q("Pick")}, {a({"__other__"})},
         R"(User has answered your questions: "Pick"="__other__".)" + tail},
        {"additional information", {q("Q")}, {a({"y"}), a({}, "also this")},
         R"(User has answered your questions: "Q"="y". Additional information from user: "also this".)" + tail},
        {"empty additional information left out", {q("Q")}, {a({"y"}), a({}, "")},
         R"(User has answered your questions: "Q"="y".)" + tail},
        {"no questions", {}, {}, "User has answered your questions: ." + tail},
    };
    for (const auto& c : cases) {
        // The status keeps its default, which produces the answered sentence, not the skipped one.
        AskUserQuestionOutput result;
        result.data.answers = c.answers;
        EXPECT_EQ(ask_user_question_answer_text(c.questions, result), c.expected) << c.name;
    }
    // A skipped status wins over the data: the answer set here must leave no trace in the text.
    AskUserQuestionOutput skipped;
    skipped.status = ToolcallStatus::skipped;
    skipped.data.answers = {a({"ignored"})};
    EXPECT_EQ(ask_user_question_answer_text({q("Q")}, skipped), "User skipped the questions without answering.");
}

// The answers arrive in the call's own arguments next to the questions, so the tool has nothing to
// wait for. The stored data keeps their JSON shape, while the model gets the sentence.
TEST(V3AskUserQuestion, TheCallReturnsTheAnswersOfTheArguments) {
    auto tool = make_ask_user_question_tool("d", bj::object());
    auto out = toolcall::test::run(tool->call(
        ToolContext{}, bj::parse(R"({"questions":[{"question":"Q","header":"h","options":[],"multiSelect":true}],)"
                                 R"("answers":[{"selected_options":["a"]}]})")));
    ASSERT_TRUE(out);
    const auto& success = std::get<SuccessResponse>(*out);
    EXPECT_EQ(bj::serialize(success.original_result.at("data")), R"({"answers":[{"selected_options":["a"]}]})");
    EXPECT_EQ(success.toolmessage_result,
              bj::value(R"(User has answered your questions: "Q"="a". You can now continue with the user's answers in mind.)"));
    // Arguments without an "answers" key are still a success, and the data then holds an empty
    // array, not a missing key.
    auto none = toolcall::test::run(tool->call(ToolContext{}, bj::parse(R"({"questions":[]})")));
    ASSERT_TRUE(none);
    EXPECT_EQ(bj::serialize(std::get<SuccessResponse>(*none).original_result.at("data")), R"({"answers":[]})");
}

// Starts from settings that enable the tool and changes them one step at a time, to show which
// conditions are necessary.
TEST(V3AskUserQuestion, OfferedOnlyWhenTheChatContextAllowsIt) {
    AskUserQuestionSettings on;
    on.has_feature_configuration = true;
    on.feature_setting_present = true;
    on.feature_ask_user = true;
    EXPECT_TRUE(ask_user_question_enabled(on));  // option unset: the configuration decides
    // The change is applied to a copy of the enabled settings, so no check inherits a change from
    // the one before it.
    auto with = [&](auto change) {
        auto s = on;
        change(s);
        return ask_user_question_enabled(s);
    };
    EXPECT_FALSE(with([](auto& s) { s.feature_ask_user = false; }));
    EXPECT_FALSE(with([](auto& s) { s.feature_setting_present = false; }));
    EXPECT_FALSE(with([](auto& s) { s.has_feature_configuration = false; }));
    EXPECT_FALSE(with([](auto& s) { s.ask_user_option = false; }));
    EXPECT_FALSE(with([](auto& s) { s.ask_user_option = true; }));  // no mode flag set
    // An option set to true asks for a mode flag as well. While second_mode_chosen is unset,
    // first_mode is the one that satisfies it.
    EXPECT_TRUE(with([](auto& s) { s.ask_user_option = true; s.first_mode = true; }));
    // Once second_mode_chosen is set, first_mode no longer counts, so the tool is off until
    // second_mode is set too, as in the next check.
    EXPECT_FALSE(with([](auto& s) { s.ask_user_option = true; s.first_mode = true; s.second_mode_chosen = true; }));
    EXPECT_TRUE(with([](auto& s) { s.ask_user_option = true; s.second_mode = true; s.second_mode_chosen = true; }));
    EXPECT_FALSE(ask_user_question_enabled(AskUserQuestionSettings{}));
}

// Takes the place of the finish tool behind the complete tool: it records what it was called with
// and returns whatever answer holds at that moment.
class ScriptedFinish final : public toolcall::BaseTool {
public:
    ScriptedFinish() : BaseTool(toolcall::build_tool_definition(toolcall::ToolName::finish).value()) {}
    // Public so that a test can swap the success for an error between two calls on the same
    // object.
    std::expected<bj::value, toolcall::ToolcallError> answer =
        bj::parse(R"({"status":"success","error_message":"","data":{"summary":""}})");
    // Run argument and parameters of the calls, in call order.
    std::vector<std::pair<std::string, bj::value>> given;
    // The context is ignored, which is why the test can hand over an empty one.
    boost::asio::awaitable<std::expected<bj::value, toolcall::ToolcallError>> call(toolcall::SharedToolcallContext,
                                                                                  std::string run_argument,
                                                                                  bj::value params) override {
        given.emplace_back(run_argument, params);
        co_return answer;
    }
};

// Follows one call through the wrapper: "conclusion" becomes the finish tool's "summary", the run
// argument comes from the context, and the model is answered with {} whatever the finish tool
// returned as data.
TEST(V3Complete, RunsTheFinishToolAndAnswersTheModelWithAnEmptyObject) {
    auto finish = std::make_shared<ScriptedFinish>();
    auto tool = make_complete_tool(
        "d", bj::object(),
        LegacyToolRun(finish, [](const ToolContext&) { return toolcall::SharedToolcallContext(); }, finish_run_argument));
    ToolContext context;
    // The text in this run configuration is what finish_run_argument passes on, and it must reach
    // the finish tool unchanged.
    context.extensions->set_global(V2ToolRunConfig{{}, "the run's text", 0});
    auto out = toolcall::test::run(tool->call(context, bj::parse(R"({"conclusion":"all done"})")));
    ASSERT_TRUE(out);
    const auto& success = std::get<SuccessResponse>(*out);
    EXPECT_EQ(success.toolmessage_result, bj::value(bj::object()));
    // The summary is the one from the scripted answer, not the "all done" sent in: the stored
    // result is the finish tool's output.
    EXPECT_EQ(success.original_result.at("data").at("summary"), "");
    // Stops the test here if the count is wrong, since the next lines index the first element.
    ASSERT_EQ(finish->given.size(), 1u);
    EXPECT_EQ(finish->given[0].first, "the run's text");
    EXPECT_EQ(bj::serialize(finish->given[0].second), R"({"summary":"all done"})");

    // An error of the finish tool does not become an error of the call: the call still yields a
    // value, a FailResponse carrying the error's display text.
    finish->answer = std::unexpected(toolcall::ToolcallError::system("no task content"));
    auto failed = toolcall::test::run(tool->call(ToolContext{}, bj::parse(R"({"conclusion":"x"})")));
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<FailResponse>(*failed).error_message, toolcall::ToolcallError::system("no task content").display());
}

// A plan environment in which no document can be read and writes do nothing, so the results depend
// on the registry and the reminders alone.
class NoDocuments final : public PlanDocumentEnvironment {
public:
    // The registry checks at the end of the test use this same id as their key.
    std::string session_id() const override { return "plan-s"; }
    std::optional<std::string> first_workspace_folder() const override { return "/ws"; }
    std::chrono::system_clock::time_point now() const override { return {}; }
    boost::asio::awaitable<std::expected<std::string, std::string>> read_file_text(std::string) override {
        co_return std::unexpected(std::string("none"));
    }
    boost::asio::awaitable<void> write_plan(std::string, std::string, std::string) override { co_return; }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<framework::tool::FileToolcallDataChange>) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> file_diff_count(framework::tool::FileToolcallDataChange&) override { co_return; }
};

// The output's status selects the reminder's name. The text comes from the model's lookup first
// and from the built-in reminders when the lookup has none.
TEST(V3ExitPlanMode, TellsTheModelWhetherThePlanWasApprovedAndMarksTheSession) {
    plan::PlanFileRegistry files;
    std::vector<std::string> asked;
    // Logs the names asked for. An empty optional means that the model has no text of its own
    // under that name.
    PlanReminderLookup reminders = [&](ToolContext, std::string name) -> boost::asio::awaitable<std::optional<std::string>> {
        asked.push_back(name);
        // The braces would be replaced or dropped if the text went through a template, so finding
        // them in the result proves that it did not.
        if (name == "system_reminder_plan_mode_approved") co_return std::string("approved {{ x }}");
        co_return std::nullopt;
    };
    // The tool works on this very registry, not on a copy: the checks below see the marks that its
    // calls leave.
    ExitPlanModeTool tool("d", bj::object(), [](const ToolContext&) { return std::make_shared<NoDocuments>(); }, files,
                          reminders);
    ExitPlanModeOutput done;
    auto approved = toolcall::test::run(tool.format_result(ToolContext{}, std::nullopt, done));
    ASSERT_TRUE(approved);
    EXPECT_EQ(*approved, bj::value("approved {{ x }}"));  // unrendered
    done.status = ToolcallStatus::skipped;
    auto rejected = toolcall::test::run(tool.format_result(ToolContext{}, std::nullopt, done));
    ASSERT_TRUE(rejected);
    // The model has no rejected reminder: the built-in one, unrendered.
    const auto builtin = builtin_plan_reminder("system_reminder_plan_mode_rejected");
    // Guards the dereference below as well as checking the built-in text.
    ASSERT_TRUE(builtin && builtin->find("<system-reminder>") != std::string::npos);
    EXPECT_EQ(*rejected, bj::value(builtin->c_str()));
    // One lookup per formatted result, and the rejected name is asked for before falling back.
    EXPECT_EQ(asked, (std::vector<std::string>{"system_reminder_plan_mode_approved", "system_reminder_plan_mode_rejected"}));
    EXPECT_FALSE(builtin_plan_reminder("system_reminder_plan_mode_deactive"));

    // Without a lookup of the model's reminders, the built-in ones.
    ExitPlanModeTool plain("d", bj::object(), [](const ToolContext&) { return std::make_shared<NoDocuments>(); }, files);
    // The same output object was left as skipped above, so the status has to be set back.
    done.status = ToolcallStatus::success;
    auto fallback = toolcall::test::run(plain.format_result(ToolContext{}, std::nullopt, done));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, bj::value(builtin_plan_reminder("system_reminder_plan_mode_approved")->c_str()));

    // The call marks a session that has a document as one to forget once the turn is stored.
    auto none = toolcall::test::run(tool.call(ToolContext{}, ExitPlanModeParams{std::nullopt, "p"}));
    // The call succeeds although the document cannot be read. With no path recorded for the
    // session there is nothing to mark.
    ASSERT_TRUE(none);
    EXPECT_FALSE(files.is_clearable("plan-s"));
    files.record("plan-s", "/ws/.vemo/documents/p.md");
    auto marked = toolcall::test::run(tool.call(ToolContext{}, ExitPlanModeParams{std::nullopt, "p"}));
    ASSERT_TRUE(marked);
    EXPECT_TRUE(files.is_clearable("plan-s"));
    // Removing the session drops both its mark and its path, and an unknown session then yields an
    // empty path.
    files.remove("plan-s");
    EXPECT_FALSE(files.is_clearable("plan-s"));
    EXPECT_EQ(files.path_for_session("plan-s"), "");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
