// The IDE's file diff reduced to the turn's summary of changed files, and the summary's event.

#include "../http/support.hpp"

#include "domain/interaction_flow/interaction_flow_service.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/privacy.hpp"
#include "infrastructure/telemetry/background.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <mutex>

namespace corvo::interaction_flow {
namespace {

namespace bj = boost::json;
using ide_command::AIFileDiffResult;
using ide_command::AIFileDiffStatus;

TEST(InteractionFlow, DeletedAndModifiedFilesAreKeptInOrderAndTheRestSkipped) {
    const std::vector<AIFileDiffResult> diffs{{"a.ts", AIFileDiffStatus::modified, "@@ -1 +1 @@"},
                                              {"b.ts", AIFileDiffStatus::not_modified, std::nullopt},
                                              {"c.ts", AIFileDiffStatus::deleted, std::nullopt},
                                              {"d.ts", AIFileDiffStatus::error, "x"},
                                              {"e.ts", AIFileDiffStatus::modified, std::nullopt}};
    auto summary = summarize_file_diffs(diffs);
    EXPECT_EQ(summary.deleted, (std::vector<std::string>{"c.ts"}));
    ASSERT_EQ(summary.modified.size(), 2u);
    EXPECT_EQ(summary.modified[0].content_snippet, std::optional<std::string>("@@ -1 +1 @@"));
    EXPECT_EQ(summary.modified[1].file_path, "e.ts");
    EXPECT_FALSE(summary.modified[1].content_snippet);
    auto none = summarize_file_diffs({{"b.ts", AIFileDiffStatus::not_modified, std::nullopt}});
    EXPECT_TRUE(none.deleted.empty() && none.modified.empty());
}

class ScriptedDiffs final : public InteractionFlowService {
public:
    std::expected<FileDiffSummary, std::string> answer;
    boost::asio::awaitable<std::expected<FileDiffSummary, std::string>> invoke_get_file_diff_command(
        chat::AgentContext) const override {
        co_return answer;
    }
};

struct PrivacyOff final : telemetry::PrivacyModeSource {
    telemetry::PrivacyMode privacy_mode(const telemetry::DrelmEventContext*) const override {
        return telemetry::PrivacyMode::off;
    }
};

TEST(InteractionFlow, TheSummaryIsReportedWithItsChangedFilesOrIsNothingOnFailure) {
    telemetry::set_privacy_mode_source(std::make_shared<PrivacyOff>());
    std::mutex m;
    std::vector<bj::object> records;
    telemetry::set_drelm_event_sink([&](telemetry::DrelmRoute, bj::object record) {
        std::lock_guard lock(m);
        records.push_back(std::move(record));
    });
    auto service = std::make_shared<ScriptedDiffs>();
    FileDiffSummary two;
    two.deleted = {"gone.ts"};
    two.modified = {context::FileChangeInfo{"changed.ts", std::nullopt}};
    service->answer = two;
    auto got = http_test::run(get_file_diff_summary(service, {}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->deleted, two.deleted);

    http_test::LogCapture log;
    service->answer = std::unexpected(std::string("Interaction Flow Service Failed to get file diff: timeout"));
    EXPECT_FALSE(http_test::run(get_file_diff_summary(service, {})));
    EXPECT_TRUE(log.contains("[InteractionFlowModelAdapter] Failed to get file diff summary from interaction_flow: "
                             "Interaction Flow Service Failed to get file diff: timeout"));

    telemetry::wait_background_idle(std::chrono::seconds(5));
    telemetry::set_drelm_event_sink({});
    telemetry::set_privacy_mode_source(nullptr);
    std::lock_guard lock(m);
    ASSERT_EQ(records.size(), 1u);
    const auto text = bj::serialize(records[0]);
    EXPECT_NE(text.find("KestoCorvoFileChangesSummary"), std::string::npos) << text;
    EXPECT_NE(text.find("\"changed_files\":2"), std::string::npos) << text;
}

// The turn context keeps a summary that lists files and asks the IDE otherwise (an empty summary
// is replaced, and an empty answer is stored); a failed ask leaves the context as it was.
TEST(InteractionFlow, TheTurnContextKeepsItsChangedFilesOrTakesTheIdesSummary) {
    auto service = std::make_shared<ScriptedDiffs>();
    FileDiffSummary answer;
    answer.deleted = {"gone.ts"};
    answer.modified = {context::FileChangeInfo{"changed.ts", std::string("@@ -1 +1 @@")}};
    service->answer = answer;
    const context::FilesChangesContext fetched{{"gone.ts"}, {context::FileChangeInfo{"changed.ts", std::string("@@ -1 +1 @@")}}};
    const context::FilesChangesContext held{{}, {context::FileChangeInfo{"mine.ts", std::nullopt}}};

    struct Case {
        const char* name;
        std::optional<context::FilesChangesContext> before;
        bool fails;
        std::optional<context::FilesChangesContext> after;
        const char* logged;
    };
    const std::vector<Case> cases{
        {"none held", std::nullopt, false, fetched, "[InteractionFlowModelAdapter] file changes detected: deleted=1, modified=1"},
        {"an empty one held", context::FilesChangesContext{}, false, fetched, "file changes detected"},
        {"one with files held", held, false, held,
         "[InteractionFlowModelAdapter] file_changes_context already exists (1 modified, 0 deleted), skipping fetch"},
        {"the ask fails", std::nullopt, true, std::nullopt,
         "[InteractionFlowModelAdapter] no file changes detected or failed to get summary"},
    };
    for (const auto& c : cases) {
        service->answer = c.fails ? std::expected<FileDiffSummary, std::string>(std::unexpected(std::string("timeout")))
                                  : std::expected<FileDiffSummary, std::string>(answer);
        context::Context turn;
        turn.file_changes_context = c.before;
        http_test::LogCapture log;
        auto after = http_test::run(file_changes_context(service, turn, {}));
        EXPECT_EQ(after.file_changes_context, c.after) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name << ": " << log.text();
    }
    service->answer = FileDiffSummary{};
    auto emptied = http_test::run(file_changes_context(service, context::Context{}, {}));
    EXPECT_EQ(emptied.file_changes_context, std::optional<context::FilesChangesContext>(context::FilesChangesContext{}));
}

}  // namespace
}  // namespace corvo::interaction_flow
