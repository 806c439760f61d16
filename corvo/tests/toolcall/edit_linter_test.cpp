// The linter step after a file change: the waits, the early read, the fields written, and a wait
// that ends with the call.

#include "domain/toolcall/tools/apply_file_change.hpp"

#include "ide_command/ide_host.hpp"
#include "toolcall_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;
using corvo::diagnostic::DocumentDiagnostics;
using corvo::diagnostic::Records;
using framework::tool::GetDiagnosticsRightResult;

// Severity 8 is the value the collector asks for as its minimum, and it is rendered as "Error" in
// the linter text. The uri matches the path the wait tests pass in, and the range stays on one
// line.
GetDiagnosticsRightResult linter_error(std::uint64_t line, std::string message) {
    GetDiagnosticsRightResult d;
    d.uri = "/w/a.ts";
    d.range = {line, 1, line, 4};
    d.message = std::move(message);
    d.severity = 8;
    return d;
}

// Answers each document read with the next scripted list (a failure when none is left).
class ScriptedDiagnostics final : public diagnostic::DiagnosticService {
public:
    // Each successful read takes one list off the front, so the number of lists scripted is the
    // number of reads that can succeed.
    std::deque<std::vector<GetDiagnosticsRightResult>> answers;
    // Filled before the check for an empty script, so a read that fails is counted too.
    std::vector<std::pair<std::string, std::uint16_t>> reads;

    asio::awaitable<std::expected<DocumentDiagnostics, std::string>> get_document_diagnostics(
        chat::AgentContext, std::string file_path, std::uint16_t min_severity) override {
        reads.emplace_back(file_path, min_severity);
        if (answers.empty()) co_return std::unexpected(std::string("Failed to get document: gone"));
        Records records;
        for (auto& d : answers.front()) records.push_back(diagnostic::to_record(d));
        answers.pop_front();
        co_return diagnostic::document_diagnostics("text", std::move(records));
    }
    asio::awaitable<std::expected<Records, std::string>> get_file_diagnostics(chat::AgentContext,
                                                                              std::vector<diagnostic::DiagnosticLookup>,
                                                                              std::uint16_t) override {
        // Reads that came through here would not show up in the recorded list, so the read counts
        // below hold only for the document route.
        co_return Records{};
    }
    asio::awaitable<std::expected<DocumentDiagnostics, std::string>> get_document_by_uri(
        chat::AgentContext ctx, std::string file_path, std::uint16_t min_severity) override {
        // Forwards to the scripted read, so both document routes share one queue and one record of
        // reads.
        co_return co_await get_document_diagnostics(std::move(ctx), std::move(file_path), min_severity);
    }
    asio::awaitable<std::expected<Records, std::string>> get_diagnostics(chat::AgentContext, std::uint16_t) override {
        co_return Records{};
    }
};

// Takes the place of the timer: each requested wait is noted in seconds and ends at once, so the
// tests see the waits without spending the time.
struct Recorded {
    std::vector<std::int64_t> sleeps;
    toolcall::LinterSleep sleep() {
        // The lambda is itself a coroutine and reaches its captured pointer through the closure.
        // Both the closure and this object must outlive the awaitable it returns.
        return [this](std::chrono::seconds s) -> asio::awaitable<void> {
            sleeps.push_back(s.count());
            co_return;
        };
    }
};

using Old = std::optional<std::vector<GetDiagnosticsRightResult>>;

// The wait is split in two: one second, an early read, then the rest. With a wait of 3 that gives
// sleeps of 1 and 2. The early read ends the wait only if it holds an error the old read lacked.
TEST(EditLinterWait, EarlyReadEndsTheWaitOnlyWithSomethingNewSinceTheOldRead) {
    struct Case {
        const char* name;
        Old old;
        std::int64_t wait;
        std::vector<std::int64_t> sleeps;
        std::size_t reads;
    };
    // In the first row "fresh" is missing from the old list, so one sleep and one read are enough.
    // Without an old list there is nothing to compare with, so the full wait runs and a second
    // read follows. A wait of 1 leaves no remainder and reads once, and a wait of 0 still reads
    // once, without sleeping.
    const std::vector<Case> cases = {
        {"new error after 1 s", Old{std::vector{linter_error(1, "old")}}, 3, {1}, 1},
        {"no old read", std::nullopt, 3, {1, 2}, 2},
        {"nothing new", Old{std::vector{linter_error(1, "old"), linter_error(2, "fresh")}}, 3, {1, 2}, 2},
        {"one second", std::nullopt, 1, {1}, 1},
        {"no wait", std::nullopt, 0, {}, 1},
    };
    for (const auto& c : cases) {
        ScriptedDiagnostics ide;
        // Two lists are scripted so that the early read and the final read can both succeed. The
        // first holds both errors, and the third row's old list already contains both of them.
        ide.answers = {{linter_error(1, "old"), linter_error(2, "fresh")}, {linter_error(2, "fresh")}};
        Recorded clock;
        framework::tool::FileToolcallDataChange change;
        toolcall::test::run(toolcall::collect_edit_file_linter_errors(&ide, chat::AgentContext{}, "/w/a.ts", c.old,
                                                                      c.wait, change, clock.sleep()));
        EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
        EXPECT_EQ(ide.reads.size(), c.reads) << c.name;
        for (const auto& [path, severity] : ide.reads) {
            EXPECT_EQ(path, "/w/a.ts");
            EXPECT_EQ(severity, 8) << c.name;
        }
        ASSERT_TRUE(change.new_diagnostic_result) << c.name;
        // The old list is passed on into the change as it was given, and stays unset when there
        // was none.
        EXPECT_EQ(change.old_diagnostic_result, c.old) << c.name;
    }
}

// One answer is scripted for two calls. The first call uses it up and writes the fields, and the
// second finds the queue empty and gets the failure.
TEST(EditLinterWait, WritesTheBlockOrLeavesTheFieldsWhenTheReadFails) {
    ScriptedDiagnostics ide;
    ide.answers = {{linter_error(4, "broken")}};
    Recorded clock;
    framework::tool::FileToolcallDataChange change;
    toolcall::test::run(toolcall::collect_edit_file_linter_errors(&ide, chat::AgentContext{}, "/w/a.ts", std::nullopt,
                                                                  0, change, clock.sleep()));
    ASSERT_TRUE(change.linter_error);
    EXPECT_NE(change.linter_error->find("<linter_error>\nLine 4: broken, severity: Error\n"), std::string::npos);
    ASSERT_TRUE(change.linter_error_result);
    EXPECT_EQ(change.linter_error_result->size(), 1u);
    EXPECT_FALSE(change.old_diagnostic_result);

    // A fresh change is used so that values left by the first call cannot hide a write made after
    // the failed read.
    framework::tool::FileToolcallDataChange untouched;
    toolcall::test::run(toolcall::collect_edit_file_linter_errors(&ide, chat::AgentContext{}, "/w/a.ts", std::nullopt,
                                                                  0, untouched, clock.sleep()));
    EXPECT_FALSE(untouched.linter_error);
    EXPECT_FALSE(untouched.new_diagnostic_result);
}

TEST(EditLinterWait, SettingsComeFromTheEnvironmentThenTheModel) {
    // The variables belong to the whole process. They are cleared first so that the caller's
    // environment cannot decide the result, and again at the end so that later tests do not
    // inherit them. The checks between are EXPECTs, which let the body run on to that cleanup.
    model::ModelExtraConfig model;
    model.v2_edit_file_linter_error_sleep_time = 2;
    model.v2_read_old_linter_error_enabled = true;
    ::unsetenv("VEMO_SLEEP_TIME_FOR_READ_OLD_LINTER_ERROR");
    ::unsetenv("VEMO_ENABLE_READ_OLD_LINTER_ERROR");
    // A null model is accepted and, with no variables set, gives no wait and no old read.
    EXPECT_EQ(toolcall::linter_wait_settings(nullptr).wait_seconds, 0);
    EXPECT_FALSE(toolcall::linter_wait_settings(nullptr).read_old);
    EXPECT_EQ(toolcall::linter_wait_settings(&model).wait_seconds, 2);
    EXPECT_TRUE(toolcall::linter_wait_settings(&model).read_old);
    // A negative number and a text that is no number both come out as 0, not as an error.
    for (const char* value : {"-5", "soon"}) {
        ::setenv("VEMO_SLEEP_TIME_FOR_READ_OLD_LINTER_ERROR", value, 1);
        EXPECT_EQ(toolcall::linter_wait_settings(nullptr).wait_seconds, 0) << value;
    }
    ::setenv("VEMO_SLEEP_TIME_FOR_READ_OLD_LINTER_ERROR", "3", 1);
    ::setenv("VEMO_ENABLE_READ_OLD_LINTER_ERROR", "1", 1);
    // The environment wins over the model here: 3 is returned although the model says 2. The next
    // check shows that the variable also works without a model.
    EXPECT_EQ(toolcall::linter_wait_settings(&model).wait_seconds, 3);
    EXPECT_TRUE(toolcall::linter_wait_settings(nullptr).read_old);
    ::unsetenv("VEMO_SLEEP_TIME_FOR_READ_OLD_LINTER_ERROR");
    ::unsetenv("VEMO_ENABLE_READ_OLD_LINTER_ERROR");
}

// A stopped chat cancels the tool call; the linter wait ends with it instead of running out.
TEST(EditLinterWait, AWaitEndsWhenTheCallIsCancelled) {
    ScriptedDiagnostics ide;
    framework::tool::FileToolcallDataChange change;
    // The call and the emits share one strand, because a cancellation signal must not be emitted
    // while its handlers are being changed on another thread.
    auto strand = base::own_strand(base::task_runtime().executor());
    asio::cancellation_signal stop;
    // This uses the real timer with a wait of 600 seconds, so the call can end within the test
    // only through the cancellation. It works on ide and change, which are therefore declared
    // before it.
    auto done = asio::co_spawn(strand,
                               toolcall::collect_edit_file_linter_errors(&ide, chat::AgentContext{}, "/w/a.ts",
                                                                         std::nullopt, 600, change,
                                                                         toolcall::linter_timer_sleep()),
                               asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // Emitted until the call ends, so that a stop sent before the wait began counts too.
    for (int i = 0; i < 600 && done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i)
        asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    // The loop gives up after 600 rounds of 50 ms, about 30 seconds, which is far below the 600
    // second wait. A wait that ignored the stop would fail here.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    // The cancellation comes out of the future as an exception, not as a normal return, and
    // neither a read nor a linter text was produced on the way.
    EXPECT_ANY_THROW(done.get());
    EXPECT_TRUE(ide.reads.empty());
    EXPECT_FALSE(change.linter_error);
}

// The IDE commands of one change, in order, each answered with success.
std::vector<std::pair<std::string, bj::object>> commands_of_change(std::int64_t conn, const std::string& session,
                                                                    std::string tool,
                                                                    framework::tool::FileToolcallDataChange change) {
    // The session is connected before the change starts, so its commands have a connection to go
    // to.
    ide_test::connect_session(conn, session);
    auto entity = std::make_shared<const toolcall::ToolcallEntity>(
        toolcall::new_toolcall_entity("t1", std::move(tool), toolcall::ToolcallStatus::running, "{}", "{}", "", ""));
    auto context = toolcall::build_toolcall_context(entity, std::make_shared<chat::AgentContext>(ide_test::context_of(session)),
                                                    toolcall::test::make_service(), nullptr, nullptr, nullptr, nullptr, 0);
    // The change runs in the background while this thread plays the IDE. Waiting for the result
    // here would block, since the change itself waits for the answers given below.
    auto done = ide_test::start(toolcall::apply_file_change_via_ide(*context, change));
    std::vector<std::pair<std::string, bj::object>> seen;
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        auto call = ide_test::next_call(conn, std::chrono::milliseconds(300));
        // A timeout only leads back to the check for the end, which is how a change that sends no
        // command gets out of the loop.
        if (!call) continue;
        std::string id(call->request.at("command_id").as_string());
        // Worked out before the id is moved into the list on the next line. The count command
        // needs line counts in its reply, while the others need only the code.
        const bool counting = id.ends_with("fileDiffCount");
        seen.emplace_back(std::move(id), boost::json::parse(call->request.at("args").at(0).as_string()).as_object());
        ide_test::answer(conn, call->id,
                         ide_test::command_reply(counting ? R"({"code":0,"data":{"insertLineCount":1,"deleteLineCount":0}})"
                                                          : R"({"code":0})"));
    }
    EXPECT_TRUE(done.get());
    return seen;
}

TEST(ApplyFileChange, ANewFileIsCreatedEmptyThenPatchedAndCounted) {
    framework::tool::FileToolcallDataChange change;
    change.file_path = "/w/new.ts";
    change.file_action = framework::tool::FileAction::added;
    change.new_content = "let a = 1;\n";
    auto seen = commands_of_change(791, "s791", "edit_file_update_fc", change);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "kesto.common.commands.tooling.createFile");
    // The file is created empty and its text arrives with the patch that follows.
    EXPECT_EQ(seen[0].second.at("content"), "");
    EXPECT_EQ(seen[1].first, "kesto.common.commands.tooling.applyChatSnapshotPatch");
    EXPECT_EQ(seen[1].second.at("fileAction"), "added");
    EXPECT_EQ(seen[1].second.at("patchContent"), "let a = 1;\n");
    EXPECT_EQ(seen[1].second.at("openFile"), true);
    // The key is sent with a null value when nothing was renamed; at() would throw if it were
    // missing.
    EXPECT_TRUE(seen[1].second.at("renamedFromPath").is_null());
    EXPECT_EQ(seen[2].first, "kesto.common.commands.tooling.fileDiffCount");
}

TEST(ApplyFileChange, ARenameWritesFirstAndPatchesTheNewPath) {
    framework::tool::FileToolcallDataChange change;
    change.file_path = "/w/a.ts";
    change.rename_file_path = "/w/b.ts";
    change.file_action = framework::tool::FileAction::modified;
    change.old_content = "x\n";
    change.new_content = "y\n";
    auto seen = commands_of_change(792, "s792", "write_to_file", change);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, "kesto.common.commands.tooling.writeFile");
    EXPECT_EQ(seen[0].second.at("renameFilePath"), "/w/b.ts");
    // The first write carries the old content together with the new path, and the patch and the
    // count come after it.
    EXPECT_EQ(seen[0].second.at("content"), "x\n");
    EXPECT_EQ(seen[1].second.at("path"), "/w/b.ts");
    EXPECT_EQ(seen[1].second.at("renamedFromPath"), "/w/a.ts");

    // With equal contents and no rename no command is sent, yet the change still reports success,
    // which the helper checks.
    framework::tool::FileToolcallDataChange same;
    same.file_path = "/w/a.ts";
    same.file_action = framework::tool::FileAction::modified;
    same.old_content = same.new_content = "x\n";
    EXPECT_TRUE(commands_of_change(793, "s793", "write_to_file", same).empty());
}

}  // namespace
