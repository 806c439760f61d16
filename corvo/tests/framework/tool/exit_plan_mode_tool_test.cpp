/*
 * Drives the plan tool against a fake environment: naming the document, writing it while arguments
 * stream in, comparing it with the plan at the call, and putting its text into the stored turn.
 * The steps meet in the PlanFileRegistry: call_stream records the chosen path under the session,
 * and call and substitute_exit_plan_mode_plan look it up there. FakeDocuments keeps the files in a
 * map and logs reads, writes and snapshot updates, so their order can be compared.
 */
#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"
#include "domain/agent_v3/tools/plan_document_environment.hpp"

#include "domain/history_v2/exit_plan_mode.hpp"
#include "domain/records/plan/plan_files.hpp"

#include "../../support/argument_stream_fakes.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <map>

namespace corvo::agent_v3::tools {
namespace {

namespace bj = boost::json;
using framework::tool::FileAction;
using framework::tool::FileToolcallDataChange;
using framework::tool::ParamStream;
using framework::tool::ToolContext;

// Blocks the test thread until the coroutine has finished and rethrows what it threw.
template <class T>
T run_on_task_runtime(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(base::task_runtime().io(), std::move(a), boost::asio::use_future).get();
}

// 2026-01-02 03:04:05 UTC
constexpr std::chrono::system_clock::time_point fixed_now{std::chrono::seconds(1767323045)};

TEST(PlanDocumentNames, TitlesBecomeFileNamesInTheDocumentsFolder) {
    struct Case {
        std::string title;
        std::string expected;
    };
    // Replacement works character by character, so the six in the second title give six
    // underscores, while the trim afterwards removes white space without leaving a mark.
    const std::vector<Case> titles = {
        {"Step 1: fix a/b?", "Step 1_ fix a_b_"},
        {R"(<"*\|>)", "______"},
        {"\x01tab\tand\x7f", "_tab_and_"},
        {"\xc2\x85next\xc2\xa0line", "_next\xc2\xa0line"},  // U+0085 is replaced, U+00A0 kept inside
        {"\xe3\x80\x80  Plan \xc2\xa0", "Plan"},  // white space trimmed at both ends
        {" Plan\n", "Plan_"},                         // a line feed is replaced before the trim
        {"   ", ""},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : titles) EXPECT_EQ(sanitize_plan_title(c.title), c.expected) << c.title;

    // Without a title the name comes from the clock, with date and time in UTC.
    EXPECT_EQ(plan_document_base_name(std::nullopt, fixed_now), "plan_20260102_030405");
    // A given title goes through the same clean-up: the colon becomes an underscore and the outer
    // blanks go.
    EXPECT_EQ(plan_document_base_name(std::string(" a:b "), fixed_now), "a_b");
    EXPECT_EQ(plan_document_path(std::string("/ws"), "Plan", 0), "/ws/.vemo/documents/Plan.md");
    // The number goes between name and extension; 0 above means no number at all.
    EXPECT_EQ(plan_document_path(std::string("/ws"), "Plan", 2), "/ws/.vemo/documents/Plan (2).md");
    // Without a folder the path stays relative, and an empty name is not refused.
    EXPECT_EQ(plan_document_path(std::nullopt, "", 0), ".vemo/documents/.md");
}

// The IDE's files and the run's snapshot, scripted; plan writes land in the files.
class FakeDocuments final : public PlanDocumentEnvironment {
public:
    std::string session = "s1";
    std::optional<std::string> folder = "/ws";
    std::map<std::string, std::string> files;
    // Starts out as success; a test assigns an error to make update_snapshot_info fail.
    std::expected<void, std::string> snapshot_result;
    // Holds "read" with the path, "write" with status and content but no path, and "snapshot", in
    // order of the calls.
    std::vector<std::string> log;
    // Gathers the changes of every update in a test, including updates that then report an error.
    std::vector<FileToolcallDataChange> snapshots;

    std::string session_id() const override { return session; }
    std::optional<std::string> first_workspace_folder() const override { return folder; }
    std::chrono::system_clock::time_point now() const override { return fixed_now; }
    boost::asio::awaitable<std::expected<std::string, std::string>> read_file_text(std::string path) override {
        // Logged before the lookup, so reads of missing files appear too; that makes the search
        // for a free name visible.
        log.push_back("read " + path);
        auto it = files.find(path);
        if (it == files.end()) co_return std::unexpected("file not found: " + path);
        co_return it->second;
    }
    boost::asio::awaitable<void> write_plan(std::string path, std::string content, std::string status) override {
        // Must come before the move below, which may leave the content empty.
        log.push_back("write " + status + " " + content);
        files[path] = std::move(content);
        co_return;
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot_info(
        std::vector<FileToolcallDataChange> changes) override {
        log.push_back("snapshot");
        snapshots.insert(snapshots.end(), changes.begin(), changes.end());
        co_return snapshot_result;
    }
    // Sets a fixed 1 in place of a real count, so a test can tell that a change passed through
    // here.
    boost::asio::awaitable<void> file_diff_count(FileToolcallDataChange& change) override {
        change.diff_info.insert_line_count = 1;
        co_return;
    }
};

class ExitPlanMode : public ::testing::Test {
protected:
    std::expected<void, framework::tool::ToolError> stream(std::vector<bj::value> snapshots) {
        ToolContext context;
        // Built while the context is still whole, because call_stream takes the context by move
        // afterwards.
        ParamStream<ExitPlanModeParams> params(
            context, std::make_unique<corvo::testing::ScriptedArguments>("ExitPlanMode", std::move(snapshots)));
        return run_on_task_runtime(tool.call_stream(std::move(context), std::move(params)));
    }
    std::expected<ExitPlanModeOutput, framework::tool::ToolError> call(std::string plan) {
        return run_on_task_runtime(tool.call(ToolContext{}, ExitPlanModeParams{std::nullopt, std::move(plan)}));
    }
    std::shared_ptr<FakeDocuments> env = std::make_shared<FakeDocuments>();
    plan::PlanFileRegistry plan_files;
    // Declared after plan_files, which it is given and which must therefore exist first. The
    // lambda looks up env when the tool asks for an environment.
    ExitPlanModeTool tool{"leaves plan mode", bj::object{}, [this](const ToolContext&) { return env; }, plan_files};
};

TEST_F(ExitPlanMode, StreamingWritesTheFirstFreeDocumentAndRecordsItForTheSession) {
    env->files["/ws/.vemo/documents/My plan.md"] = "older";
    // With the plain name and number 1 both taken, the first free document is number 2.
    env->files["/ws/.vemo/documents/My plan (1).md"] = "older";
    auto streamed = stream({bj::object{{"title", "My plan"}},  // no plan yet: skipped
                            bj::object{{"title", "My plan"}, {"plan", "# A"}},
                            bj::object{{"title", "Renamed"}, {"plan", "# A\nB"}}});
    ASSERT_TRUE(streamed) << streamed.error().text();
    // The name is fixed by the first arguments that contain a plan; the later title "Renamed" does
    // not move the document.
    const std::string path = "/ws/.vemo/documents/My plan (2).md";
    EXPECT_EQ(plan_files.path_for_session("s1"), path);
    // Names are tried by reading until a read fails, here the third. Each of the two plan texts is
    // then written as in-progress, the last one once more as finished, and the snapshot is updated
    // after that.
    EXPECT_EQ(env->log, (std::vector<std::string>{"read /ws/.vemo/documents/My plan.md",
                                                  "read /ws/.vemo/documents/My plan (1).md", "read " + path,
                                                  "write in-progress # A", "write in-progress # A\nB",
                                                  "write finished # A\nB", "snapshot"}));
    ASSERT_EQ(env->snapshots.size(), 1u);
    EXPECT_EQ(env->snapshots[0].file_path, path);
    EXPECT_EQ(env->snapshots[0].file_action, FileAction::added);
    EXPECT_EQ(env->snapshots[0].new_content, "# A\nB");

    // A later plan of the session goes into the same document.
    env->log.clear();
    // The title "Other" has no effect, since the session already has a document.
    ASSERT_TRUE(stream({bj::object{{"title", "Other"}, {"plan", "# C"}}}));
    EXPECT_EQ(plan_files.path_for_session("s1"), path);
    // The recorded path is read straight away, with no search by title; the text found there
    // becomes the old content below.
    EXPECT_EQ(env->log.front(), "read " + path);
    ASSERT_EQ(env->snapshots.size(), 2u);
    EXPECT_EQ(env->snapshots[1].file_action, FileAction::modified);
    EXPECT_EQ(env->snapshots[1].old_content, "# A\nB");
    EXPECT_EQ(env->snapshots[1].new_content, "# C");
}

TEST_F(ExitPlanMode, AnUntitledPlanIsNamedByTheTimeAndOnlyTheSnapshotCanFail) {
    env->folder.reset();
    env->snapshot_result = std::unexpected("snapshot store closed");
    auto streamed = stream({bj::object{{"plan", "x"}}});
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text(), "snapshot store closed");
    // The path stays recorded although the stream failed, because the snapshot comes after the
    // document has been chosen.
    EXPECT_EQ(plan_files.path_for_session("s1"), ".vemo/documents/plan_20260102_030405.md");
    EXPECT_EQ(plan_files.path_for_session("s2"), "");
}

TEST_F(ExitPlanMode, TheCallComparesTheDocumentWithThePlanSent) {
    // No document recorded: nothing changes.
    auto none = call("# A");
    ASSERT_TRUE(none);
    // Having no document is a success with an empty list of changes, not an error.
    EXPECT_TRUE(none->data.changes.empty());

    const std::string path = "/ws/.vemo/documents/p.md";
    // Stands in for an earlier stream, which would have recorded the path.
    plan_files.record("s1", path);
    env->files[path] = "# A";
    auto same = call("# A");
    ASSERT_TRUE(same);
    ASSERT_EQ(same->data.changes.size(), 1u);
    EXPECT_EQ(same->data.changes[0].file_action, FileAction::unchanged);
    // The 1 comes from the fake's file_diff_count, so unchanged documents are counted as well.
    EXPECT_EQ(same->data.changes[0].diff_info.insert_line_count, 1u);
    EXPECT_EQ(same->data.can_show_diff, std::optional<bool>(true));
    EXPECT_EQ(same->data.change_time, std::optional<std::int64_t>(1767323045));
    // Equal texts are reported in the result but cause no snapshot update.
    EXPECT_TRUE(env->snapshots.empty());

    // The user edited the document before approving it.
    env->files[path] = "# A edited";
    auto edited = call("# A");
    ASSERT_TRUE(edited);
    EXPECT_EQ(edited->data.changes[0].file_action, FileAction::modified);
    // The plan sent counts as the old text and the document as the new one, so the edit shows as a
    // change to the plan.
    EXPECT_EQ(edited->data.changes[0].old_content, "# A");
    EXPECT_EQ(edited->data.changes[0].new_content, "# A edited");
    ASSERT_EQ(env->snapshots.size(), 1u);
    EXPECT_EQ(env->snapshots[0].new_content, "# A edited");

    // An unreadable document stands for the plan sent.
    env->files.clear();
    auto unread = call("# A");
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread->data.changes[0].file_action, FileAction::unchanged);

    // Must differ from the plan sent: with equal texts the snapshot is not updated, and its error
    // could not show.
    env->files[path] = "# B";
    env->snapshot_result = std::unexpected("no snapshot");
    auto failed = call("# A");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "no snapshot");
}

TEST_F(ExitPlanMode, TheStoredTurnCarriesTheDocumentTheToolRecorded) {
    ASSERT_TRUE(stream({bj::object{{"title", "Plan"}, {"plan", "# streamed"}}}));
    // Overwrites what the stream wrote, so the stored turn can show which of the two texts was
    // used.
    env->files["/ws/.vemo/documents/Plan.md"] = "# approved";

    history_v2::LLMRawChatMessage assistant;
    assistant.role = "assistant";
    assistant.tool_calls = std::vector<history_v2::LLMRawToolcallItem>{history_v2::LLMRawToolcallItem{
        0, "call-1", "function", history_v2::LLMRawFunctionCall{"ExitPlanMode", R"({"plan":"# streamed"})"}}};
    history_v2::LLMRawChatMessage answer;
    answer.role = "tool";
    answer.name = "ExitPlanMode";
    // The same id as the assistant's tool call, which ties the answer to it.
    answer.tool_call_id = "call-1";
    std::vector<history_v2::LLMRawChatMessage> turn{assistant, answer};

    chat::AgentContext context;
    // The session under which the stream recorded its path; the fake environment reports the same
    // one.
    context.chat_session_id = "s1";
    history_v2::PlanFileReader reader = [this](const chat::AgentContext&, std::string path) {
        return env->read_file_text(std::move(path));
    };
    // Works on the turn in place, so the assistant's arguments are looked at in the same vector
    // below.
    run_on_task_runtime(history_v2::substitute_exit_plan_mode_plan(context, turn, plan_files, reader));
    // Parsed before comparing, so spacing in the rewritten arguments does not matter.
    EXPECT_EQ(bj::parse(turn[0].tool_calls->at(0).function_call.arguments), (bj::object{{"plan", "# approved"}}));
    // The record for the session is gone after the substitution.
    EXPECT_EQ(plan_files.path_for_session("s1"), "");
}

// A call whose tool-call context cannot be made chooses its document without a workspace folder,
// writes nothing and fails at the snapshot with why there is no context.
TEST(PlanDocumentEnvironments, ACallWithoutItsContextFailsWithTheBuildersText) {
    plan::PlanFileRegistry files;
    LegacyContextBuilder none = [](const ToolContext&) -> std::expected<toolcall::SharedToolcallContext, std::string> {
        return std::unexpected(std::string("no tool-call context"));
    };
    // Uses the real environment factory instead of the fake, with a builder that fails on each
    // call.
    ExitPlanModeTool tool{"leaves plan mode", bj::object{}, plan_document_environments(none, nullptr), files};
    ToolContext context;
    std::vector<bj::value> snapshots{bj::object{{"title", "T"}, {"plan", "# A"}}};
    ParamStream<ExitPlanModeParams> params(
        context, std::make_unique<corvo::testing::ScriptedArguments>("ExitPlanMode", std::move(snapshots)));
    auto streamed = run_on_task_runtime(tool.call_stream(std::move(context), std::move(params)));
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().text(), "no tool-call context");
    // Recorded although the call failed, and relative because no workspace folder is known without
    // the context.
    EXPECT_EQ(files.path_for_session(""), ".vemo/documents/T.md");
}

}  // namespace
}  // namespace corvo::agent_v3::tools
