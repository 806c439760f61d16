/*
 * Checks the text forms of many small records: decoding from JSON, encoding to JSON, debug output
 * and the wording of decode errors. Most tests are tables that hold an input or an already
 * computed result beside the exact text expected. Decode failures go through error_of, which
 * reduces a result to a single string, and expected times are built with utc from calendar parts.
 * Error messages are compared word for word, so a change of wording in the decoder shows up here.
 */
#include "corvo/sandbox/sandbox.hpp"
#include "domain/adapter/gateway_calls.hpp"
#include "domain/commercial/commercial_service.hpp"
#include "domain/multimodal/multimodal_requests.hpp"
#include "domain/privacy_mode/privacy_mode_service.hpp"
#include "domain/snapshot/snapshot_records.hpp"
#include "domain/toolcall/toolcall_status.hpp"
#include "domain/user_configuration/configuration_item.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/workspace/ripgrep_records.hpp"
#include "domain/worktree/worktree_records.hpp"
#include "handler/dsl_agent_records.hpp"
#include "handler/request_records.hpp"
#include "infrastructure/adapter/ide_command/tool/file_diff_records.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo {
namespace {

TEST(ToolcallStatus, EveryCodeHasItsTextAndOtherCodesHaveNone) {
    // The position in this array is the numeric code, so the order matters: code 2 must give
    // "failed".
    const char* texts[] = {"success", "partial_success", "failed", "skipped", "running", "no_need_execute"};
    for (std::int32_t code = 0; code < 6; ++code) {
        auto status = toolcall::toolcall_status_from_code(code);
        ASSERT_TRUE(status) << code;
        EXPECT_EQ(toolcall::toolcall_status_text(*status), texts[code]);
    }
    // 6 and -1 are the nearest values on either side of the valid range 0 to 5.
    EXPECT_FALSE(toolcall::toolcall_status_from_code(6));
    EXPECT_FALSE(toolcall::toolcall_status_from_code(-1));
}

// A request without members still has to be an object, and an empty id list is written as []
// instead of being left out or set to null.
TEST(BackEndRequestBodies, PrivacyQueryIsAnEmptyObjectAndNoActivityIdsIsAnEmptyArray) {
    EXPECT_EQ(json::to_text(json::encode(adapter::GetPrivacyModeRequest{})), "{}");
    EXPECT_EQ(json::to_text(json::encode(commercial::GetCommercialActivityRequest{})), R"({"activity_ids":[]})");
    EXPECT_EQ(json::to_text(json::encode(commercial::GetCommercialActivityRequest{{"a", "b"}})),
              R"({"activity_ids":["a","b"]})");
}

// Success is returned as the word "decoded", so a case that expects an error fails with a readable
// text when the input is accepted. A test that only needs some refusal can compare against that
// word.
template <class T>
std::string error_of(std::string_view text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("decoded") : r.error().message;
}

// The parts are added to midnight of the given day, so nanos counts forward even before 1970:
// 1969-12-31 23:59:59 with 500'000'000 is half a second before the epoch.
util::UtcDateTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t nanos = 0) {
    using namespace std::chrono;
    return {sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{nanos}};
}

TEST(SmallRecords, ANonObjectNamesTheRecordItExpected) {
    // The text 1 is valid JSON but not an object, so the error concerns the type of the whole
    // value and not a missing field. The record name in the message must match the type being
    // decoded.
    struct Case {
        std::string got;
        std::string_view record;
    } cases[] = {
        {error_of<handler::TerminalInfo>("1"), "TerminalInfo"},
        {error_of<handler::FetchWebUIFilesRequest>("1"), "FetchWebUIFilesRequest"},
        {error_of<multimodal::UploadImageRequest>("1"), "UploadImageRequest"},
        {error_of<multimodal::DownloadImageRequest>("1"), "DownloadImageRequest"},
        {error_of<multimodal::ReadFileRequest>("1"), "ReadFileRequest"},
        {error_of<multimodal::WriteFileRequest>("1"), "WriteFileRequest"},
        {error_of<multimodal::ResourceUrlRequest>("1"), "ResourceUrlRequest"},
        {error_of<multimodal::CheckImageContentRequest>("1"), "CheckImageContentRequest"},
        {error_of<ide_command::AIFileDiffResult>("1"), "AIFileDiffResult"},
        {error_of<worktree::WorktreeMetaData>("1"), "WorktreeMetaData"},
        {error_of<workspace::RipgrepOutput>("1"), "RipgrepOutput"},
        {error_of<workspace::RipgrepData>("1"), "RipgrepData"},
        {error_of<workspace::RipgrepPath>("1"), "RipgrepPath"},
        {error_of<workspace::RipgrepLines>("1"), "RipgrepLines"},
        {error_of<workspace::RipgrepSubmatch>("1"), "RipgrepSubmatch"},
        {error_of<snapshot::SnapshotReviewResult>("1"), "SnapshotReviewResult"},
        {error_of<snapshot::CreateVersionResult>("1"), "CreateVersionResult"},
        {error_of<user_configuration::UserConfigurationItem>("1"), "UserConfigurationItem"},
        {error_of<user_configuration::TodoListConfiguration>("1"), "TodoListConfiguration"},
        {error_of<user_configuration::AgentReviewConfiguration>("1"), "AgentReviewConfiguration"},
        {error_of<user_configuration::LintErrorAutoFixConfiguration>("1"), "LintErrorAutoFixConfiguration"},
        {error_of<user_configuration::RefactorAgentConfiguration>("1"), "RefactorAgentConfiguration"},
        {error_of<user_configuration::ShallowMementoConfiguration>("1"), "ShallowMementoConfiguration"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, "invalid type: integer `1`, expected struct " + std::string(c.record)) << c.record;
}

TEST(SmallRecords, DebugTextsNameTheMembersInOrder) {
    // Only two flags are set. The expected text shows the others as false, which also pins their
    // defaults.
    sandbox::EnvironmentCheckResult check;
    check.supported = true;
    check.configured = true;

    handler::TerminalInfo terminal;
    terminal.max_terminal_count = 3;
    terminal.available_terminals = std::vector<handler::TerminalInfoItem>{
        {.terminal_id = 7, .status = "idle", .command = std::nullopt, .command_id = "c", .cwd = "/w", .shell_type = "zsh"}};
    terminal.default_shell_type = "bash";

    user_configuration::CoreMemoryIncidentalConfiguration core_memory;
    core_memory.is_all_model_enabled = true;
    core_memory.enabled_model_names = {{"m", std::nullopt}};

    // Optional members print as Some(...) or None, and strings are quoted and escaped, so a
    // newline shows as \n and an inner quote as \". The diff status prints as NotModified here,
    // although its JSON text is not-modified.
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {json::debug_form(check),
         "EnvironmentCheckResult { supported: true, kernel_ready: false, dependencies_installed: false, "
         "needs_privilege_for_deps: false, needs_privilege_for_config: false, configured: true }"},
        {json::debug_form(terminal),
         "TerminalInfo { max_terminal_count: Some(3), available_terminals: Some([TerminalInfoItem { terminal_id: 7, "
         "status: \"idle\", command: None, command_id: Some(\"c\"), cwd: \"/w\", shell_type: \"zsh\" }]), "
         "default_shell_type: \"bash\" }"},
        {json::debug_form(handler::TerminalInfo{}),
         "TerminalInfo { max_terminal_count: None, available_terminals: None, default_shell_type: \"\" }"},
        {json::debug_form(core_memory),
         "CoreMemoryIncidentalConfiguration { should_display_core_memory_memory_panel: false, is_all_model_enabled: "
         "true, enabled_model_names: [ModelInfo { name: \"m\", icon: None }] }"},
        {json::debug_form(ide_command::AIFileDiffResult{"a.rs", ide_command::AIFileDiffStatus::not_modified, "@@"}),
         "AIFileDiffResult { file_path: \"a.rs\", status: NotModified, diff: Some(\"@@\") }"},
        {json::debug_form(snapshot::SnapshotReviewResult{"a.rs", "old\n", "new \"x\"", "modified"}),
         "SnapshotReviewResult { file_path: \"a.rs\", current_content: \"old\\n\", new_content: \"new \\\"x\\\"\", "
         "file_action: \"modified\" }"},
        {json::debug_form(snapshot::CreateVersionResult{"m1", utc(2024, 5, 1, 8, 30, 0, 250'000'000)}),
         "CreateVersionResult { snapshot_id: \"m1\", created_at: 2024-05-01T08:30:00.250Z }"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(UtcDateTime, WrittenWithTheShortestExactFraction) {
    // The fraction has 0, 3, 6 or 9 digits, the fewest that lose nothing. So 1'000'000 ns gives
    // .001, 120'000 ns needs six digits and gives .000120, and 7 ns needs all nine.
    struct Case {
        util::UtcDateTime at;
        std::string_view text;
    } cases[] = {
        {utc(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
        {utc(1970, 1, 1, 0, 0, 0, 1'000'000), "1970-01-01T00:00:00.001Z"},
        {utc(2024, 1, 2, 3, 4, 5, 120'000), "2024-01-02T03:04:05.000120Z"},
        {utc(2024, 1, 2, 3, 4, 5, 7), "2024-01-02T03:04:05.000000007Z"},
        {utc(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::to_rfc3339(c.at), c.text);
        // Reading the text back must give the same instant, which shows that the shortened
        // fraction drops no precision.
        auto back = util::parse_rfc3339(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error();
        EXPECT_EQ(*back, c.at) << c.text;
    }
    EXPECT_EQ(json::to_json_text(snapshot::CreateVersionResult{"s", utc(2024, 5, 1, 8, 30, 0)}),
              R"({"snapshot_id":"s","created_at":"2024-05-01T08:30:00Z"})");
}

TEST(UtcDateTime, ReadsOffsetsAndRefusesWhatIsNotADateTime) {
    // The offset is subtracted to reach UTC: 10:30 at +02:00 is 08:30, and .5 is read as
    // 500'000'000 ns.
    auto shifted = util::parse_rfc3339("2024-05-01T10:30:00.5+02:00");
    ASSERT_TRUE(shifted);
    EXPECT_EQ(*shifted, utc(2024, 5, 1, 8, 30, 0, 500'000'000));
    // A negative offset moves the time forward. 23:30 at -01:00 is 00:30 UTC, which here carries
    // into the next day, month and year.
    auto behind = util::parse_rfc3339("2024-12-31T23:30:00-01:00");
    ASSERT_TRUE(behind);
    EXPECT_EQ(*behind, utc(2025, 1, 1, 0, 30, 0));

    // The inputs are JSON text, so the inner quotes are part of them. 30 February and hour 24 are
    // well formed but out of range, while a missing offset counts as input that ends too early. A
    // dot must be followed by a digit. The bare integer is refused for its JSON type before any
    // date is parsed.
    struct Case {
        std::string_view json;
        std::string_view error;
    } cases[] = {
        {R"("2024-02-30T00:00:00Z")", "input is out of range"},
        {R"("2024-01-01T24:00:00Z")", "input is out of range"},
        {R"("2024-01-01T00:00:00")", "premature end of input"},
        {R"("2024-01-01T00:00:00Zx")", "trailing input"},
        {R"("2024-01-01")", "premature end of input"},
        {R"("2024/01/01T00:00:00Z")", "input contains invalid characters"},
        {R"("2024-01-01T00:00:00.Z")", "input contains invalid characters"},
        {"1714552200", "invalid type: integer `1714552200`, expected a formatted date and time string"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of<util::UtcDateTime>(c.json), c.error) << c.json;
}

TEST(FileDiffRecords, StatusTextsAndCamelCaseKeys) {
    // The two raw strings join into one array of four. It covers a diff that is missing, given and
    // null, and the unknown key extra, which is ignored.
    auto list = json::from_text<std::vector<ide_command::AIFileDiffResult>>(
        R"([{"filePath":"a","status":"not-modified"},{"filePath":"b","status":"modified","diff":"@@ -1 +1 @@"},)"
        R"({"filePath":"c","status":"error","diff":null},{"filePath":"d","status":"deleted","extra":1}])");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 4u);
    using enum ide_command::AIFileDiffStatus;
    EXPECT_EQ((*list)[0].status, not_modified);
    EXPECT_EQ((*list)[1].diff, "@@ -1 +1 @@");
    EXPECT_EQ((*list)[2].status, error);
    EXPECT_FALSE((*list)[2].diff);
    EXPECT_EQ((*list)[3].status, deleted);
    // An absent diff is left out when written, not set to null.
    EXPECT_EQ(json::to_json_text((*list)[0]), R"({"filePath":"a","status":"not-modified"})");

    // NotModified is the debug spelling of the status; JSON input accepts only the hyphenated
    // text.
    EXPECT_EQ(error_of<ide_command::AIFileDiffResult>(R"({"filePath":"a","status":"NotModified"})"),
              "unknown variant `NotModified`, expected one of `not-modified`, `modified`, `error`, `deleted`");
    // The snake case key counts as an unknown key and is skipped, so the error names the camelCase
    // key that was not found.
    EXPECT_EQ(error_of<ide_command::AIFileDiffResult>(R"({"file_path":"a","status":"modified"})"),
              "missing field `filePath`");
}

TEST(RipgrepRecords, OnlyMatchLinesDecode) {
    // The input ends with a newline after the object, and the decoder has to accept it. The
    // submatch range is half open: in "let x = 1;" the x is at offset 4, so start is 4 and end is
    // 5.
    auto match = json::from_text<workspace::RipgrepOutput>(
        R"({"type":"match","data":{"path":{"text":"src/a.rs"},"lines":{"text":"let x = 1;\n"},"line_number":3,)"
        R"("absolute_offset":40,"submatches":[{"match":{"text":"x"},"start":4,"end":5}]}})"
        "\n");
    ASSERT_TRUE(match) << match.error().message;
    EXPECT_EQ(match->type, "match");
    EXPECT_EQ(match->data.path.text, "src/a.rs");
    EXPECT_EQ(match->data.lines.text, "let x = 1;\n");
    EXPECT_EQ(match->data.line_number, 3u);
    ASSERT_EQ(match->data.submatches.size(), 1u);
    EXPECT_EQ(match->data.submatches[0].start, 4u);
    EXPECT_EQ(match->data.submatches[0].end, 5u);

    // It is not the type text that stops this line. Its data has a path but no lines, and that
    // missing field makes the decode fail.
    EXPECT_EQ(error_of<workspace::RipgrepOutput>(R"({"type":"begin","data":{"path":{"text":"src/a.rs"}}})"),
              "missing field `lines`");
    // Offsets are unsigned, so a negative start is refused instead of wrapping round to a huge
    // value.
    EXPECT_EQ(error_of<workspace::RipgrepSubmatch>(R"({"start":-1,"end":2})"),
              "invalid value: integer `-1`, expected u64");
}

TEST(SmallRequestRecords, OptionalContentArrayFormAndCamelCaseWorktree) {
    // A missing file_content and an explicit null must both decode to an empty optional.
    for (std::string_view text : {R"({"target_dir":"t","rename_to":"r","source_file":"s"})",
                                  R"({"target_dir":"t","rename_to":"r","source_file":"s","file_content":null})"}) {
        auto w = json::from_text<multimodal::WriteFileRequest>(text);
        ASSERT_TRUE(w) << w.error().message;
        EXPECT_FALSE(w->file_content);
    }
    // Unlike file_content, source_file has no default, so leaving it out is an error.
    EXPECT_EQ(error_of<multimodal::WriteFileRequest>(R"({"target_dir":"t","rename_to":"r"})"),
              "missing field `source_file`");

    // A record can also be given as an array whose elements fill the members by position. This one
    // has a single member, so a second element is refused; that check accepts any error text. A
    // bare string is neither form and gets the type error.
    auto fetch = json::from_text<handler::FetchWebUIFilesRequest>(R"(["1.2"])");
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->yaml_version, "1.2");
    EXPECT_NE(error_of<handler::FetchWebUIFilesRequest>(R"(["1.2","x"])"), "decoded");
    EXPECT_EQ(error_of<handler::FetchWebUIFilesRequest>(R"("1.2")"),
              "invalid type: string \"1.2\", expected struct FetchWebUIFilesRequest");

    // The camelCase keys fill the snake case members, and the unknown key other is skipped. Both
    // names are required, as the last check shows by leaving out the branch.
    auto worktree = json::from_text<worktree::WorktreeMetaData>(
        R"({"worktreePath":"/w/feat","currentBranchName":"feat","other":1})");
    ASSERT_TRUE(worktree);
    EXPECT_EQ(worktree->worktree_path, "/w/feat");
    EXPECT_EQ(worktree->current_branch_name, "feat");
    EXPECT_EQ(error_of<worktree::WorktreeMetaData>(R"({"worktreePath":"/w"})"), "missing field `currentBranchName`");
}

}  // namespace
}  // namespace corvo
