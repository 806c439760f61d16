// Service "model" through corvo-host: the lists of several functions from the cache rows of the
// agent database (written with `corvo-host sql`), and the user's own models handed to a local
// gateway, with their records checked before anything is sent.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

namespace corvo::e2e {
namespace {
namespace model_handler_e2e {

using namespace std::chrono_literals;

class ModelHandlerE2E : public ::testing::Test {
protected:
    json::object call(const char* method, json::value data) {
        const std::string text = reply_of(host, ++id, user_request("model", method, std::move(data)));
        json::error_code ec;
        auto value = json::parse(text, ec);
        EXPECT_FALSE(ec) << text;
        return ec || !value.is_object() ? json::object{{"unparsed", text}} : value.as_object();
    }
    void sql(const std::string& statement) { (void)host_sql(data.path(), statement); }

    TempDir data;
    http_test::MockBackend backend;
    // The keys go to the gateway sealed with the cipher shared with it.
    IpcHost host{HostOptions{.env = {{"no_proxy", "127.0.0.1"},
                                     {"NO_PROXY", "127.0.0.1"},
                                     {"CORVO_MODEL_CLIENT_CIPHER_KEY", std::string(64, 'd')},
                                     {"CORVO_MODEL_CLIENT_CIPHER_MASK", std::string(20, 'e')},
                                     {"CORVO_MODEL_CLIENT_CIPHER_AAD", "aadaadaada"}},
                             .boot_config = boot_record_with_gateway(backend.url()),
                             .data_dir = data.path()}};
    int id = 0;
};

TEST_F(ModelHandlerE2E, ListsByFunctionComeFromTheCacheRowsWhenTheCatalogueLacksThem) {
    backend.answer(500, R"({"code":5000,"message":"no catalogue here"})");
    // The first request opens the database the row goes into.
    auto first = call("model_list_by_function", json::object{{"functions", json::array{}}});
    EXPECT_EQ(json::serialize(first), R"({"message":"success","code":0,"data":{"list":[]}})");
    sql(R"(INSERT INTO model_config_cache (user_id, env, function, config_data, updated_at) VALUES ('10001', 'prod', 'chat', )"
        R"('{"request_at":[],"request_pin":[],"data":{"config_info_list":[{"config_name":"cached-chat",)"
        R"("usage":"chat_completion","is_default":true,"extra_config":"{}"}]}}', 1))");
    auto listed = call("model_list_by_function", json::object{{"functions", json::array{"chat", "nope", "utils"}}});
    ASSERT_TRUE(listed.contains("data")) << json::serialize(listed);
    const auto& list = listed.at("data").at("list").as_array();
    ASSERT_EQ(list.size(), 2u) << json::serialize(listed);
    EXPECT_EQ(list[0].at("function").as_string(), "chat");
    ASSERT_EQ(list[0].at("models").as_array().size(), 1u);
    EXPECT_EQ(list[0].at("models").at(0).at("name").as_string(), "cached-chat");
    EXPECT_EQ(json::serialize(list[1]), R"({"function":"utils","models":[]})");
    EXPECT_EQ(host.finish(), 0);
    const std::string log = host.child().stderr_text();
    EXPECT_NE(log.find("Retrieved model config cache for user: 10001, env: prod, function: chat, configs count: 1"),
              std::string::npos)
        << log;
}

TEST_F(ModelHandlerE2E, CustomModelsGoToTheGatewayAndBadRecordsAreRefused) {
    backend.answer(200, R"({"code":0,"message":"ok"})");
    constexpr const char* plain = R"({"message":"success","code":0,"data":null})";
    EXPECT_EQ(json::serialize(call("add_custom_model", json::object{{"ak", "key-add-1"},
                                                                    {"provider", "openai"},
                                                                    {"model_name", "m1"},
                                                                    {"is_custom", true}})),
              plain);
    EXPECT_EQ(json::serialize(call("update_custom_model", json::object{{"action", "delete"}, {"id", 4}})), plain);
    EXPECT_EQ(json::serialize(call("connect", json::object{{"use_remote_service", true},
                                                           {"model_name", "m1"},
                                                           {"provider", "openai"},
                                                           {"ak", "key-connect-1"}})),
              plain);
    const auto sent = backend.requests().size();
    EXPECT_GE(sent, 3u);
    for (const auto& r : backend.requests())
        for (const char* secret : {"key-add-1", "key-connect-1"}) EXPECT_EQ(r.body.find(secret), std::string::npos);

    auto refused = call("add_custom_model", json::object{{"ak", "key-add-2"},
                                                        {"provider", "openai"},
                                                        {"model_name", "m1"},
                                                        {"is_custom", "true"}});
    EXPECT_EQ(refused.at("code").as_int64(), 1010001) << json::serialize(refused);
    EXPECT_EQ(json::serialize(refused).find("key-add-2"), std::string::npos);
    auto no_key = call("connect", json::object{{"use_remote_service", true}, {"model_name", "m"}, {"provider", "p"}});
    EXPECT_EQ(no_key.at("code").as_int64(), 1010001);
    EXPECT_EQ(backend.requests().size(), sent);

    backend.answer(200, R"({"code":4001,"message":"bad key"})");
    auto failed = call("update_custom_model", json::object{{"action", "update"}, {"id", "5"}, {"ak", "key-up"}});
    EXPECT_NE(failed.at("code").as_int64(), 0) << json::serialize(failed);
    EXPECT_EQ(host.finish(), 0);
    const std::string log = host.child().stderr_text();
    for (const char* secret : {"key-add-1", "key-add-2", "key-connect-1", "key-up"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace model_handler_e2e
}  // namespace
}  // namespace corvo::e2e
