// The "ckg" service: each method decodes its record, calls one knowledge graph operation and
// answers its reply record or null; other method names are unknown.
#include "fixture.hpp"

#include "domain/ckg/ckg_service.hpp"

#include <gtest/gtest.h>

namespace corvo::handler {
namespace {

using testing::context_with;
using testing::make_request;
using testing::route_texts;

struct FakeCKG final : ckg::CKGService {
    std::vector<std::string> calls;
    ckg::InitResponse init_reply;
    std::optional<common::ServiceError> failure;

    boost::asio::awaitable<std::expected<ckg::InitResponse, common::ServiceError>> init(
        chat::AgentContext context, ckg::CKGInitRequest request) override {
        calls.push_back("init " + request.workspace_id + " " + context.user_info.token);
        if (failure) co_return std::unexpected(*failure);
        co_return init_reply;
    }
    boost::asio::awaitable<std::expected<ckg::RefreshTokenResponse, common::ServiceError>> refresh_token(
        chat::AgentContext context) override {
        calls.push_back("refresh_token " + context.user_info.token);
        co_return ckg::RefreshTokenResponse{};
    }
    boost::asio::awaitable<std::expected<void, common::ServiceError>> setup(
        chat::AgentContext, std::optional<std::int32_t> login_status) override {
        calls.push_back("setup " + (login_status ? std::to_string(*login_status) : std::string("none")));
        if (failure) co_return std::unexpected(*failure);
        co_return std::expected<void, common::ServiceError>{};
    }
    boost::asio::awaitable<std::expected<ckg::CKGGetBuildStatusResponse, common::ServiceError>> get_build_status(
        chat::AgentContext, ckg::CKGGetBuildStatusRequest request) override {
        calls.push_back("get_build_status " + request.workspace_id.value_or("none"));
        ckg::CKGGetBuildStatusResponse status;
        status.status["/w"] = ckg::ProjectBuildStatus{2, 0.5, 3, 0, 3, false, {{1, "file:///w/a", "a"}}, 0, false, 3};
        co_return status;
    }
    boost::asio::awaitable<std::expected<void, common::ServiceError>> document_action(
        chat::AgentContext, ckg::CKGDocumentActionRequest request) override {
        calls.push_back("document_action " + request.method + " " + std::to_string(request.files.size()));
        if (failure) co_return std::unexpected(*failure);
        co_return std::expected<void, common::ServiceError>{};
    }
    boost::asio::awaitable<std::expected<void, common::ServiceError>> cancel_index(
        chat::AgentContext, ckg::CKGCancelIndexRequest request) override {
        calls.push_back("cancel_index " + request.project_id + " " + request.workspace_id.value_or("none") + " " +
                        (request.clear_code_indexing_cache ? "clear" : "keep"));
        co_return std::expected<void, common::ServiceError>{};
    }
    boost::asio::awaitable<std::expected<void, common::ServiceError>> delete_index(
        chat::AgentContext, ckg::CKGDeleteIndexRequest request) override {
        calls.push_back("delete_index " + request.project_id + " " + request.workspace_id.value_or("none") + " " +
                        (request.clear_code_indexing_cache ? "clear" : "keep"));
        co_return std::expected<void, common::ServiceError>{};
    }
    boost::asio::awaitable<std::expected<ckg::IsCkgEnabledForNonWorkspaceScenarioResponse, common::ServiceError>>
    is_user_interaction_enabled(chat::AgentContext, ckg::CKGIsCKGEnabledForNonWorkspaceScenarioRequest request) override {
        calls.push_back("is_user_interaction_enabled " + request.user_id);
        co_return ckg::IsCkgEnabledForNonWorkspaceScenarioResponse{true, "v2", 0, std::nullopt};
    }
    boost::asio::awaitable<std::expected<void, common::ServiceError>> cursor_move(
        chat::AgentContext, ckg::CKGCursorMoveRequest request) override {
        calls.push_back("cursor_move " + request.file + ":" + std::to_string(request.line));
        if (failure) co_return std::unexpected(*failure);
        co_return std::expected<void, common::ServiceError>{};
    }
    boost::asio::awaitable<void> update_port(std::uint32_t port) override {
        calls.push_back("update_port " + std::to_string(port));
        co_return;
    }
};

class CKGHandlerTest : public ::testing::Test {
protected:
    void SetUp() override { context = context_with<ckg::CKGService>(service); }
    std::vector<std::string> call(std::string method, bj::value data) {
        return route_texts(make_request("ckg", std::move(method), std::move(data)), context);
    }
    std::shared_ptr<FakeCKG> service = std::make_shared<FakeCKG>();
    std::shared_ptr<const HandlerContext> context;
};

const std::string null_success = R"({"message":"success","code":0,"data":null})";

TEST_F(CKGHandlerTest, EachMethodCallsItsOperationAndAnswersItsReply) {
    struct Case {
        std::string method;
        bj::value data;
        std::string reply;
        std::string call;
    };
    const bj::value init_data = bj::parse(
        R"({"ignore_file_limit":false,"projects":[{"project_id":"/w","storage_path":null}],"workspace_id":"ws1",)"
        R"("global_storage_path":"/g","device_id":"d1","first_workspace_path":null,"specify_storage_path":null})");
    service->init_reply = ckg::InitResponse{102, ckg::Error{"too many files", ""}};
    const Case cases[] = {
        {"init", init_data,
         R"({"message":"success","code":0,"data":{"code":102,"error":{"message":"too many files","stack":""}}})",
         "init ws1 secret-token"},
        {"init", bj::value(bj::serialize(init_data)),
         R"({"message":"success","code":0,"data":{"code":102,"error":{"message":"too many files","stack":""}}})",
         "init ws1 secret-token"},
        {"refresh_token", bj::object{{"any", 1}}, R"({"message":"success","code":0,"data":{"code":0,"error":null}})",
         "refresh_token secret-token"},
        {"refresh_token", bj::array{}, R"({"message":"success","code":0,"data":{"code":0,"error":null}})",
         "refresh_token secret-token"},
        {"setup", bj::object{{"login_status", 0}}, null_success, "setup 0"},
        {"setup", bj::object{{"login_status", 2}}, null_success, "setup 2"},
        {"setup", bj::object{{"login_status", nullptr}}, null_success, "setup none"},
        {"update_port", bj::object{{"port", 4242}}, null_success, "update_port 4242"},
        {"get_build_status", bj::object{},
         R"({"message":"success","code":0,"data":{"status":{"/w":{"status":2,"progress":0.5,"success_index_files":3,)"
         R"("failed_index_files":0,"total_index_files":3,"empty_project":false,"documents_status":[{"status":1,)"
         R"("uri":"file:///w/a","name":"a"}],"file_limit":0,"exceeded_limit":false,"actual_total_files":3}},)"
         R"("storage_size":0,"code":0,"error":null}})",
         "get_build_status none"},
        {"get_build_status", bj::object{{"workspace_id", "ws1"}}, "", "get_build_status ws1"},
        {"document_action",
         bj::object{{"method", "Document_Create"},
                    {"file_paths", bj::array{"/w/a"}},
                    {"files", bj::array{bj::object{{"file_path", "/w/a"}, {"project_path", "/w"}}}}},
         null_success, "document_action Document_Create 1"},
        {"cancel_index", bj::array{"/w", nullptr, true}, null_success, "cancel_index /w none clear"},
        {"delete_index", bj::object{{"project_id", "/w"}, {"workspace_id", "ws1"}, {"clear_code_indexing_cache", false}},
         null_success, "delete_index /w ws1 keep"},
        {"is_ckg_enabled_for_non_workspace_scenario", bj::object{{"user_id", "u1"}},
         R"({"message":"success","code":0,"data":{"is_enabled":true,"version":"v2","code":0,"error":null}})",
         "is_user_interaction_enabled u1"},
        {"cursor_move",
         bj::object{{"project_id", "/w"}, {"file", "/w/a"}, {"line", 7}, {"user_id", "u1"}, {"version", "1"}},
         R"({"message":"success","code":0,"data":{}})", "cursor_move /w/a:7"},
    };
    for (const auto& c : cases) {
        service->calls.clear();
        const auto replies = call(c.method, c.data);
        if (!c.reply.empty()) { EXPECT_EQ(replies, std::vector<std::string>{c.reply}) << c.method; }
        EXPECT_EQ(service->calls, std::vector<std::string>{c.call}) << c.method;
    }
}

TEST_F(CKGHandlerTest, BadDataUnknownMethodsAndServiceErrorsAreAnsweredOnceWithTheirStatus) {
    EXPECT_EQ(call("refresh_token", bj::value("")),
              std::vector<std::string>{R"({"message":"Validate data failed, data is empty","code":1010001,"data":null})"});
    for (const bj::value& data : {bj::value(bj::array{1}), bj::value(nullptr), bj::value(5)}) {
        auto replies = call("refresh_token", data);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].find(R"("code":1010001)"), std::string::npos) << replies[0];
    }
    EXPECT_EQ(call("setup", bj::object{{"login_status", 3}}).size(), 1u);
    EXPECT_EQ(call("cancel_index", bj::object{{"project_id", "/w"}}),
              std::vector<std::string>{R"({"message":"Validate data failed, invalid json: missing field )"
                                       R"(`clear_code_indexing_cache`","code":1010001,"data":null})"});
    for (std::string method : {"Init", "init ", "get_storage_path"})
        EXPECT_EQ(call(method, bj::object{}),
                  std::vector<std::string>{R"({"message":"unknown method )" + method + R"(","code":1010003,"data":null})"});
    EXPECT_TRUE(service->calls.empty());

    common::ServiceError failed;
    failed.kind = common::ServiceError::Kind::system;
    failed.message = "status: Unavailable";
    failed.code = 5000;
    service->failure = failed;
    const auto setup = call("setup", bj::object{{"login_status", 1}});
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_NE(setup[0].find(R"("code":5000)"), std::string::npos) << setup[0];
    EXPECT_NE(setup[0].find(R"("data":null)"), std::string::npos) << setup[0];
    const auto moved = call("cursor_move", bj::object{{"project_id", "/w"}, {"file", "/w/a"}, {"line", 7},
                                                      {"user_id", "u1"}, {"version", "1"}});
    EXPECT_EQ(moved, std::vector<std::string>{R"({"message":"System error: status: Unavailable","code":5000,"data":null})"});
}

}  // namespace
}  // namespace corvo::handler
