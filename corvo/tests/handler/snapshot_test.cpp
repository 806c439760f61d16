#include "fixture.hpp"

#include "domain/snapshot/agent_snapshot_service.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using snapshot::AgentSnapshotError;
using snapshot::AgentSnapshotResult;
using testing::context_with;
using testing::make_request;
using testing::route_texts;

// Answers as told and notes the arguments it was called with.
struct FakeSnapshots final : snapshot::UnavailableAgentSnapshotService {
    std::vector<std::string> calls;
    std::optional<AgentSnapshotError> fail;
    AgentSnapshotResult<void> update_snapshot(chat::AgentContext, snapshot::UpdateSnapshotRequest r) override {
        calls.push_back("update " + r.project_id + " " + std::string(snapshot::action_type_name(r.action_type)) + " " +
                        std::to_string(r.snapshot_diff_data.file_infos.size()));
        if (fail) co_return std::unexpected(*fail);
        co_return std::expected<void, AgentSnapshotError>();
    }
    AgentSnapshotResult<snapshot::SnapshotReviewResult> review(snapshot::SnapshotFileReview r) override {
        calls.push_back("review " + r.file_path);
        if (fail) co_return std::unexpected(*fail);
        co_return snapshot::SnapshotReviewResult{r.file_path, "a", "b", "modified"};
    }
    AgentSnapshotResult<std::vector<snapshot::AiTouchedFile>> get_session_ai_touched_files(
        std::string, std::string, std::optional<std::string> current, std::uint32_t turns, std::uint32_t files) override {
        calls.push_back("touched " + current.value_or("none") + " " + std::to_string(turns) + " " + std::to_string(files));
        co_return std::vector<snapshot::AiTouchedFile>{{"/w/a", std::nullopt}};
    }
    AgentSnapshotResult<std::vector<snapshot::FileDiff>> get_message_ai_edit_file_diff_list(
        std::string, std::string, std::string, std::optional<std::vector<std::string>> ids) override {
        calls.push_back(ids ? "diffs " + std::to_string(ids->size()) : std::string("diffs none"));
        co_return std::vector<snapshot::FileDiff>{};
    }
    AgentSnapshotResult<snapshot::CreateVersionResult> create_new_version(chat::AgentContext, std::string session,
                                                                          std::string project,
                                                                          std::string message) override {
        calls.push_back("create " + session + " " + project + " " + message);
        co_return snapshot::CreateVersionResult{message, {std::chrono::sys_seconds(std::chrono::seconds(0))}};
    }
};

std::string error_reply(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}

class SnapshotHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { context = context_with<snapshot::AgentSnapshotService>(service); }
    std::string call(std::string method, bj::value data) {
        auto texts = route_texts(make_request("snapshot", std::move(method), std::move(data)), context);
        return texts.empty() ? std::string() : texts.back();
    }
    std::shared_ptr<FakeSnapshots> service = std::make_shared<FakeSnapshots>();
    std::shared_ptr<const HandlerContext> context;
};

TEST_F(SnapshotHandlerTest, DecodingAndValidationFailures) {
    const std::string prefix = "Invalid request data: Error 1010001: ";
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"Review", "", error_reply(1010003, "unknown method Review")},
        {"create_new_version", "", error_reply(1010001, prefix + "Validate data failed, data is empty")},
        {"delete_snapshots", "", error_reply(1010001, "Validate data failed, data is empty")},
        {"update_snapshot", bj::object{{"project_id", "p"}, {"chat_session_id", "s"}, {"message_id", "m"}},
         error_reply(1010001, "action_type is required")},
        {"update_snapshot",
         bj::object{{"project_id", "p"}, {"chat_session_id", "s"}, {"message_id", "m"}, {"action_type", "Accept"}},
         error_reply(1010001, "snapshot_diff_data is required")},
        {"clean_up_snapshot", bj::object{{"project_id", "p"}, {"active_chat_session_id", "s"}, {"extra", 1}},
         error_reply(1010001, prefix + "Validate data failed, invalid json: unknown field `extra`, expected "
                                       "`project_id` or `active_chat_session_id`")},
        // An unknown key fails before a missing member is noticed; in a text, with the place past the key.
        {"create_new_version", bj::object{{"chat_session_id", "s"}, {"extra", 1}},
         error_reply(1010001, prefix + "Validate data failed, invalid json: unknown field `extra`, expected one of "
                                       "`chat_session_id`, `project_id`, `message_id`")},
        {"update_snapshot", R"({"project_id":"p","x":1})",
         error_reply(1010001, prefix + "Validate data failed, invalid json: unknown field `x`, expected one of "
                                       "`project_id`, `chat_session_id`, `message_id`, `snapshot_diff_data`, "
                                       "`action_type` at line 1 column 21")},
        {"update_snapshot",
         bj::object{{"project_id", "p"}, {"chat_session_id", "s"}, {"message_id", "m"}, {"action_type", "accept"},
                    {"snapshot_diff_data", bj::object{{"file_infos", bj::array{}}}}},
         error_reply(1010001, prefix + "Validate data failed, invalid json: unknown variant `accept`, expected one of "
                                       "`AutoGenerate`, `AcceptAll`, `RejectAll`, `Accept`, `Reject`")},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.data), c.reply) << c.method << " " << bj::serialize(c.data);
    // An empty target message id names the field (a record that skips unknown keys); the service is
    // never asked.
    const auto empty_target = call("revert_check", bj::object{{"project_id", "p"}, {"chat_session_id", "s"},
                                                              {"target_message_id", ""}, {"extra", 1}});
    EXPECT_NE(empty_target.find(prefix + "Validating data failed: target_message_id"), std::string::npos) << empty_target;
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(SnapshotHandlerTest, RepliesAndServiceErrors) {
    const bj::object update{{"project_id", "p"},
                            {"chat_session_id", "s"},
                            {"message_id", "m"},
                            {"action_type", bj::object{{"RejectAll", nullptr}}},
                            {"snapshot_diff_data",
                             bj::object{{"file_infos", bj::array{bj::object{{"file_path", "/w/a"},
                                                                            {"current_content", "x"},
                                                                            {"new_content", "y"},
                                                                            {"created_by", "user"},
                                                                            {"file_action", "modified"}}}}}}};
    EXPECT_EQ(call("update_snapshot", update), R"({"message":"success","code":0,"data":""})");
    EXPECT_EQ(call("create_new_version", bj::array{"s", "p", "m"}),
              R"({"message":"success","code":0,"data":{"snapshot_id":"m","created_at":"1970-01-01T00:00:00Z"}})");
    EXPECT_EQ(call("get_snapshot_id_by_message_ids",
                   bj::object{{"message_ids", bj::array{}}, {"project_id", "p"}, {"chat_session_id", "s"}}),
              R"({"message":"success","code":0,"data":{}})");
    EXPECT_EQ(call("get_session_ai_touched_files", bj::object{{"project_id", "p"}, {"session_id", "s"}}),
              R"({"message":"success","code":0,"data":{"files":[{"file_path":"/w/a","after_content":null}]}})");
    EXPECT_EQ(call("get_message_ai_edit_file_diff_list",
                   bj::object{{"project_id", "p"}, {"session_id", "s"}, {"message_id", "m"}, {"toolcall_ids", nullptr}}),
              R"({"message":"success","code":0,"data":{"file_diffs":[]}})");
    EXPECT_EQ(service->calls, (std::vector<std::string>{"update p RejectAll 1", "create s p m", "touched none 20 30",
                                                        "diffs none"}));

    const bj::object review{{"project_id", "p"}, {"chat_session_id", "s"}, {"file_path", ""}};
    service->fail = AgentSnapshotError::not_found();
    EXPECT_EQ(call("review", review), error_reply(6000001, "snapshot not found"));
    service->fail = AgentSnapshotError::snapshot_v2("store down");
    EXPECT_EQ(call("review", review), error_reply(6000000, "store down"));
}

}  // namespace
}  // namespace corvo::handler
