// The model service against the mock gateway, over a real encrypted agent database: both routes
// of the connection test, the provider and custom model calls and the model list.

#include "gateway_fixture.hpp"

#include "../http/support.hpp"

#include "domain/prompt/agent_chat_renderer.hpp"

#include "corvo/base/encoding.hpp"

#include <boost/json/parse.hpp>
#include <openssl/evp.h>

namespace corvo::model {
namespace {

using namespace std::chrono_literals;

// The whole body goes out as one chunk without delay. The status and the body are set apart, since
// a refusal by the gateway can arrive with status 200.
Step json_reply(int status, std::string body) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

// The model client cipher's text opened again, as the back end does.
std::string decrypt(std::string_view base64) {
    std::string sealed = base64_decode(base64);
    // The sealed bytes are a 12-byte nonce, the encrypted text and a 16-byte tag, so anything
    // under 28 bytes cannot be valid. Without this check the subtraction below would wrap around.
    // For the 9 bytes of "secret-ak" the sealed form has 37 bytes.
    if (sealed.size() < 28) return {};
    // The 64 hex digits decode to the 32 bytes that AES-256 needs.
    auto key = *base::from_hex(cipher_key);
    std::string out(sealed.size() - 28, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    // The order matters to OpenSSL: the cipher is chosen first, then the nonce length, and only
    // then are the key and nonce given. The tag has to be set before the final call, which is the
    // step that verifies it. The chain stops at the first failure.
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()), in) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, in + 12,
                                static_cast<int>(out.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + sealed.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) == 1;
    // A failed step only makes the flag false and does not return, so the context is freed on both
    // paths.
    EVP_CIPHER_CTX_free(ctx);
    // Unverified text is not handed out. A failure gives an empty string, which then differs from
    // the expected key in the test.
    return ok ? out : std::string();
}

// Debug lines are written while it lives.
struct DebugLogs {
    // The initializer saves the old level before the constructor body changes it. The destructor
    // restores it even when a failed assertion leaves the test early.
    spdlog::level::level_enum was = base::logger().level();
    DebugLogs() { base::logger().set_level(spdlog::level::debug); }
    ~DebugLogs() { base::logger().set_level(was); }
};

// The three credentials share the prefix "secret-", so one search through the log finds any of
// them.
adapter::ModelConnectRequest connect_request(bool remote, std::optional<std::string> base_url) {
    adapter::ModelConnectRequest r;
    r.use_remote_service = remote;
    r.model_name = "gpt-4o";
    r.provider = "openai";
    r.ak = "secret-ak";
    r.sk = "secret-sk";
    r.session_token = "secret-token";
    r.base_url = std::move(base_url);
    r.messages = std::vector<adapter::ModelConnectMessage>{{"user", "ping"}};
    return r;
}

TEST_F(GatewayModelService, ConnectThroughTheGatewaySendsOnlyEncryptedKeys) {
    chat::AgentContext context;
    // The gateway is used when the remote flag is set or when there is no base URL. The reply
    // status is 200 throughout, so it is the code in the body that decides: 0 is success even with
    // a message, and a refusal without a message gives an empty text.
    struct Case {
        const char* what;
        bool remote;
        std::optional<std::string> base_url;
        std::string reply;
        std::optional<std::pair<int, std::string>> error;  // code and message
    } cases[] = {
        {"no base URL goes to the gateway", false, std::nullopt, R"({"code":0})", std::nullopt},
        {"remote with a base URL", true, "https://provider.example/v1", R"({"code":0,"message":"fine"})", std::nullopt},
        {"refused without message", true, std::nullopt, R"({"code":4003})", std::pair{4003, std::string()}},
        {"refused with message", true, std::nullopt, R"({"code":4004,"message":"bad key"})",
         std::pair{4004, std::string("bad key")}},
    };
    // With the level lowered, a credential written at debug level would be caught by the search as
    // well.
    DebugLogs debug;
    for (const auto& c : cases) {
        // A fresh capture for each row keeps one row's lines from satisfying the checks of
        // another.
        http_test::LogCapture log;
        backend.script({json_reply(200, c.reply)});
        auto before = backend.requests().size();
        auto done = http_test::run(model_service->connect_model(context, connect_request(c.remote, c.base_url)));
        if (c.error) {
            ASSERT_FALSE(done) << c.what;
            EXPECT_EQ(done.error().code, c.error->first) << c.what;
            EXPECT_EQ(done.error().text, c.error->second) << c.what;
        } else {
            EXPECT_TRUE(done) << c.what;
        }
        auto requests = backend.requests();
        // Exactly one new request is expected, which also makes the last recorded request the one
        // of this row.
        ASSERT_EQ(requests.size(), before + 1) << c.what;
        const auto& sent = requests.back();
        EXPECT_EQ(sent.target, "/api/ide/v1/connect");
        auto body = bj::parse(sent.body).as_object();
        // The keys travel encrypted, so they are opened with the cipher key before comparing. A
        // plain key in the body would fail to open and give an empty string.
        EXPECT_EQ(decrypt(body.at("ak").as_string()), "secret-ak") << c.what;
        EXPECT_EQ(decrypt(body.at("sk").as_string()), "secret-sk") << c.what;
        // A missing base URL is sent as an explicit null and not left out.
        EXPECT_EQ(body.at("base_url"), c.base_url ? bj::value(*c.base_url) : bj::value(nullptr));
        auto lines = log.text();
        // The request line has to be there first; otherwise finding no credential below would
        // prove nothing.
        EXPECT_NE(lines.find("[LLMAdapter] connect_model req: "), std::string::npos) << lines;
        EXPECT_EQ(lines.find("secret-"), std::string::npos) << lines;
    }
}

TEST_F(GatewayModelService, ConnectFailsClearlyWhenAKeyCannotBeEncrypted) {
    ModelServiceOptions options;
    options.error_report = std::make_shared<FixedErrorReport>();
    options.renderer = std::make_shared<prompt::AgentChatRenderer>(nullptr);
    // Stands in for a cipher without a key; the rest of the service is wired to the fixture's own
    // parts.
    options.encrypt = [](std::string_view) -> std::expected<std::string, std::string> {
        return std::unexpected(std::string("the model client cipher key is not set"));
    };
    ModelServiceImpl unkeyed(memory, service, todos, adapter, std::move(options));
    chat::AgentContext context;
    auto done = http_test::run(unkeyed.connect_model(context, connect_request(true, std::nullopt)));
    ASSERT_FALSE(done);
    // The message names "ak" although the request has an sk as well, so the first failure ends the
    // call.
    EXPECT_EQ(model_call_error_text(done.error()), "system error: failed to encrypt ak: the model client cipher key is not set");
    // The encryption comes before any traffic, so a failure must leave the gateway without a
    // request, and no key goes out unencrypted.
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(GatewayModelService, ConnectLocallyListsTheProvidersModels) {
    chat::AgentContext context;
    const std::string list =
        R"({"object":"list","data":[{"id":"gpt-4o","object":"model","owned_by":"o"},{"id":"o1","object":"model","owned_by":"o"}]})";
    DebugLogs debug;
    // The model has to be in the provider's list. A slash at the end of the base URL makes no
    // difference, and a tag is ignored, so "gpt-4o:latest" matches "gpt-4o". A reply of "[1]" is
    // no model list and gives the same 984 as an absent model. A 401 gives 985 with the reply body
    // as its text.
    struct Case {
        const char* what;
        std::string provider;
        std::string model;
        std::string base_suffix;
        Step reply;
        std::string target;
        std::optional<std::pair<int, std::string>> error;
    } cases[] = {
        {"listed model", "openai", "gpt-4o", "/v1/", json_reply(200, list), "/v1/models", std::nullopt},
        {"tagged name", "openai", "gpt-4o:latest", "/v1", json_reply(200, list), "/v1/models", std::nullopt},
        {"unknown provider as custom", "acme", "o1", "", json_reply(200, list), "/models", std::nullopt},
        {"not listed", "openai", "gpt-5", "/v1", json_reply(200, list), "/v1/models",
         std::pair{984, std::string("provider not support this model, check your model name")}},
        {"no model list", "openai", "gpt-4o", "/v1", json_reply(200, "[1]"), "/v1/models",
         std::pair{984, std::string("provider not support this model, check your model name")}},
        {"unauthorised", "openai", "gpt-4o", "/v1", json_reply(401, "bad key"), "/v1/models",
         std::pair{985, std::string("bad key")}},
    };
    for (const auto& c : cases) {
        http_test::LogCapture log;
        backend.script({c.reply});
        // The remote flag is off and a base URL is given, which is the one combination that goes
        // straight to the provider. The mock backend plays the provider here.
        auto request = connect_request(false, backend.url() + c.base_suffix);
        request.provider = c.provider;
        request.model_name = c.model;
        auto done = http_test::run(model_service->connect_model(context, request));
        if (c.error) {
            ASSERT_FALSE(done) << c.what;
            EXPECT_EQ(done.error().code, c.error->first) << c.what;
            EXPECT_EQ(done.error().text, c.error->second) << c.what;
            EXPECT_NE(log.text().find("connect custom model error: "), std::string::npos) << c.what;
        } else {
            EXPECT_TRUE(done) << c.what;
        }
        auto sent = backend.requests().back();
        EXPECT_EQ(sent.target, c.target) << c.what;
        EXPECT_EQ(sent.method, "GET");
        // The provider gets the key itself as a bearer token, not the encrypted form used for the
        // gateway.
        EXPECT_EQ(sent.header("Authorization"), "Bearer secret-ak") << c.what;
        EXPECT_NE(log.text().find("[LLM Client][Connect][Request] url: "), std::string::npos) << c.what;
        // The key is in the clear on this route, so the request line found above must have been
        // written without it.
        EXPECT_EQ(log.text().find("secret-ak"), std::string::npos) << c.what;
    }

    // When no connection can be made the caller gets 997 and a fixed text, not the error of the
    // transport.
    auto unreachable = connect_request(false, http_test::dead_url());
    auto failed = http_test::run(model_service->connect_model(context, unreachable));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 997);
    EXPECT_EQ(failed.error().text, "Failed to request service, please check the network and try again.");
}

TEST_F(GatewayModelService, ConnectLocallyToNimbra) {
    chat::AgentContext context;
    auto request = connect_request(false, backend.url() + "/api/");
    request.provider = "nimbra";
    // The request has an empty message list, and a 400 that complains about a parameter counts as
    // success: the key was accepted before the content was refused. A wrong key shows as an
    // authentication error instead.
    backend.script({json_reply(400, R"({"error":{"code":"InvalidParameter","message":"messages empty"}})")});
    EXPECT_TRUE(http_test::run(model_service->connect_model(context, request)));
    auto sent = backend.requests().back();
    EXPECT_EQ(sent.target, "/api/context/create");
    EXPECT_EQ(sent.body, R"({"model":"gpt-4o","mode":"common_prefix","messages":[]})");

    backend.script({json_reply(401, R"({"error":{"code":"AuthenticationError","message":"wrong key"}})")});
    auto refused = http_test::run(model_service->connect_model(context, request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 985);
    EXPECT_EQ(refused.error().text, "wrong key");

    // This route reads the reply as an error body, so even a 200 fails with 985 if it has no
    // "error" member.
    backend.script({json_reply(200, R"({"ok":true})")});
    auto odd = http_test::run(model_service->connect_model(context, request));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().code, 985);
    EXPECT_EQ(odd.error().text, "missing field `error`");
}

TEST_F(GatewayModelService, ProviderAndCustomModelCalls) {
    chat::AgentContext context;
    backend.script({json_reply(200, R"({"providers":[{"id":"p","name":"P","models":["m"],"client_connect":true,"base_url":"","api_key_doc":""}]})")});
    auto providers = http_test::run(model_service->get_providers(context));
    ASSERT_TRUE(providers);
    EXPECT_EQ(providers->providers.size(), 1u);
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/providers");

    backend.script({json_reply(200, R"({"data":{"mode_list":[]}})")});
    auto modes = http_test::run(model_service->get_model_selection_mode_info(context));
    ASSERT_TRUE(modes);
    EXPECT_EQ(backend.requests().back().target, "/api/v1/commercial/chat_mode");

    backend.script({json_reply(200, R"({"code":0})")});
    adapter::ModelUpdateRequest update;
    // Only the id is set. The members left unset are sent as null, so the body always shows the
    // full set of fields.
    update.id = 7;
    ASSERT_TRUE(http_test::run(model_service->update_model(context, update)));
    EXPECT_EQ(backend.requests().back().body,
              R"({"action":"update","id":7,"ak":null,"provider":null,"model_name":null,"status":null,"auth_type":null,)"
              R"("region":null,"sk":null,"base_url":null})");

    // No new reply is scripted, so this call is answered by the same {"code":0} as the update
    // before it.
    adapter::ModelAddRequest add;
    add.ak = "secret-ak";
    add.provider = "openai";
    add.model_name = "gpt-4o";
    ASSERT_TRUE(http_test::run(model_service->model_connect(context, add)));
    auto body = bj::parse(backend.requests().back().body).as_object();
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/add_custom_model");
    EXPECT_EQ(decrypt(body.at("ak").as_string()), "secret-ak");
    // A key that was not given stays null; it is not replaced by an encrypted empty text.
    EXPECT_TRUE(body.at("sk").is_null());

    backend.script({json_reply(200, R"({"unexpected":1})")});
    auto broken = http_test::run(model_service->get_providers(context));
    ASSERT_FALSE(broken);
    // A reply with status 200 but without the expected members still fails, and the code is found
    // in the remote part of the error.
    EXPECT_EQ(broken.error().remote.code, 701);
}

TEST_F(GatewayModelService, AddAndUpdateFailOnTheGatewaysRefusal) {
    chat::AgentContext context;
    // The text of a refusal is taken from "err_message" and not from "message": the second row
    // gives "quota reached", not "m". With neither present the text is empty, but the code is
    // kept.
    struct Case {
        const char* what;
        std::string reply;
        std::optional<std::pair<int, std::string>> error;  // code and text
    } cases[] = {
        {"accepted", R"({"code":0,"message":"fine"})", std::nullopt},
        {"refused with its reason", R"({"code":5,"message":"m","err_message":"quota reached"})",
         std::pair{5, std::string("quota reached")}},
        {"refused without a reason", R"({"code":500})", std::pair{500, std::string()}},
    };
    for (const auto& c : cases) {
        // One scripted reply answers both calls of the row, so add and update are tested against
        // the same refusal.
        backend.script({json_reply(200, c.reply)});
        adapter::ModelAddRequest add;
        add.ak = "secret-ak";
        add.provider = "openai";
        add.model_name = "gpt-4o";
        adapter::ModelUpdateRequest update;
        update.id = 3;
        auto added = http_test::run(model_service->model_connect(context, add));
        auto updated = http_test::run(model_service->update_model(context, update));
        if (!c.error) {
            EXPECT_TRUE(added) << c.what;
            EXPECT_TRUE(updated) << c.what;
            continue;
        }
        ASSERT_FALSE(added) << c.what;
        ASSERT_FALSE(updated) << c.what;
        // Both errors have the same type, so one loop over their addresses holds add and update to
        // the same kind, code and text.
        for (const auto* e : {&added.error(), &updated.error()}) {
            EXPECT_EQ(e->kind, ModelCallError::Kind::llm_client_error) << c.what;
            EXPECT_EQ(e->code, c.error->first) << c.what;
            EXPECT_EQ(e->text, c.error->second) << c.what;
        }
    }
}

TEST_F(GatewayModelService, ModelListOfTheAskedFunctionFromTheCatalogue) {
    chat::AgentContext context;
    backend.script({json_reply(200, R"({"config_info_list":[{"config_name":"c1","usage":"chat_completion",)"
                                    R"("is_default":true,"extra_config":"{}","display_config":{"display_name":"C1"}}],)"
                                    R"("allow_tenant_user_add_model":false})")});
    auto list = http_test::run(model_service->get_model_list(context, GetModelListRequest{RawChatFunction::builder}));
    // The text of the error is printed on failure, since the list cannot be read without a value.
    ASSERT_TRUE(list) << model_call_error_text(list.error());
    ASSERT_EQ(list->model_list.size(), 1u);
    EXPECT_EQ(list->model_list[0].name, "c1");
    // The sense is reversed on the way: the gateway sends allow_tenant_user_add_model as false,
    // and the result has the custom models disabled.
    EXPECT_TRUE(list->disable_custom_model);
    EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/get_detail_param");
    EXPECT_EQ(bj::parse(backend.requests().back().body).at("function"), "builder");

    // No function asked: the unknown one is sent; the gateway's failure comes back as it was.
    backend.script({json_reply(403, R"({"code":7,"message":"denied"})")});
    auto denied = http_test::run(model_service->get_model_list(context, GetModelListRequest{}));
    ASSERT_FALSE(denied);
    // The kind differs from a refusal inside a 200 reply, and the code is the 7 from the body, not
    // the HTTP status 403.
    EXPECT_EQ(denied.error().kind, ModelCallError::Kind::remote_error);
    EXPECT_EQ(denied.error().remote.code, 7);
    EXPECT_EQ(bj::parse(backend.requests().back().body).at("function"), "unknown");
}

}  // namespace
}  // namespace corvo::model
