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
    boost::asio::awaitable<std::expected<ckg::RetrieveRelevantSnippetResponse, std::string>> chat_retrieve(
        chat::AgentContext, std::string, base::SharedValue<std::string>) override {
        co_return ckg::RetrieveRelevantSnippetResponse{};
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
    };
    for (const auto& c : cases) {
        service->calls.clear();
        EXPECT_EQ(call(c.method, c.data), std::vector<std::string>{c.reply}) << c.method;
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
}

}  // namespace
}  // namespace corvo::handler
