// Service "model" through the router: "model_list" keeps the model information sync going (a later
// request's context is forwarded to the running sync) and answers the function's list;
// "prefetch_for_auto" starts one background pick per key and answers "ok" at once; bad data is
// 1010001; the methods not built yet are 1010003.
#include "handler/model/model_handler.hpp"

#include "ai_config/source.hpp"
#include "corvo/base/task_set.hpp"
#include "domain/abtest/abtest_config_service.hpp"
#include "domain/skill/builtin_skill_sync.hpp"
#include "domain/abtest/init_abtest_configs.hpp"

#include "domain/model/auto_mode.hpp"
#include "domain/model/auto_mode_catalogue.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_list_by_function.hpp"
#include "domain/model/service/model_service.hpp"
#include "../support/model_service_fakes.hpp"
#include "handler/fixture.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include "infrastructure/context/user_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvo::handler {
namespace {

namespace asio = boost::asio;
using namespace handler::testing;
using agent_v3::AgentType;

class PickingGateway final : public adapter::LLMAdapter {
public:
    std::mutex m;
    std::vector<model::AutoModelSelectionRequest> requests;

    std::size_t calls() {
        std::lock_guard lock(m);
        return requests.size();
    }

    adapter::GatewayResult<model::AutoModelSelectionResponse> get_auto_model_info(
        chat::AgentContext, model::AutoModelSelectionRequest request) override {
        std::lock_guard lock(m);
        requests.push_back(std::move(request));
        co_return model::AutoModelSelectionResponse{};
    }
};

class ModelHandlerTest : public ::testing::Test {
protected:
    std::vector<std::string> call(std::string method, bj::value data) {
        return route_texts(make_request("model", std::move(method), std::move(data)), context);
    }
    bool settled() {
        for (int i = 0; i < 500 && prefetch->prefetches_in_flight() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return prefetch->prefetches_in_flight() == 0;
    }

    std::shared_ptr<PickingGateway> gateway = std::make_shared<PickingGateway>();
    model::SharedModelManager manager;
    std::shared_ptr<model::AutoModePrefetch> prefetch = std::make_shared<model::AutoModePrefetch>(
        gateway, std::make_shared<model::ModelManagerAutoCatalogue>(&manager));
    std::shared_ptr<const HandlerContext> context = context_with<model::AutoModePrefetch>(prefetch);
};

constexpr const char* ok_reply = R"({"message":"success","code":0,"data":"ok"})";

TEST_F(ModelHandlerTest, OnePrefetchPerKeyAndOkAtOnce) {
    bridge_test::LogCapture log;
    EXPECT_EQ(call("prefetch_for_auto", bj::object{{"session_id", "s1"}, {"agent_type", "chat"}}),
              std::vector<std::string>{ok_reply});
    ASSERT_TRUE(settled());
    EXPECT_EQ(call("prefetch_for_auto", bj::object{{"session_id", "s1"}, {"agent_type", "chat"}}),
              std::vector<std::string>{ok_reply});
    EXPECT_TRUE(log.contains("[AutoPrefetch] session_id s1 is running, skip")) << log.joined();
    ASSERT_TRUE(settled());
    EXPECT_EQ(gateway->calls(), 1u);

    // true, false and absent are three keys; another agent type is a fourth.
    for (bj::value multimodal : {bj::value(true), bj::value(false)})
        EXPECT_EQ(call("prefetch_for_auto", bj::object{{"session_id", "s1"},
                                                       {"agent_type", "chat"},
                                                       {"require_multimodal", multimodal}}),
                  std::vector<std::string>{ok_reply});
    EXPECT_EQ(call("prefetch_for_auto", bj::object{{"session_id", "s1"}, {"agent_type", "builder_v3"}}),
              std::vector<std::string>{ok_reply});
    ASSERT_TRUE(settled());
    EXPECT_EQ(gateway->calls(), 4u);
    for (std::optional<bool> key : {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)})
        EXPECT_TRUE(prefetch->has_prefetch_entry({"s1", AgentType::chat, key}));
    EXPECT_TRUE(prefetch->has_prefetch_entry({"s1", AgentType::builder_v3, std::nullopt}));
    EXPECT_FALSE(prefetch->has_prefetch_entry({"s1", AgentType::builder_v3, false}));
}

TEST_F(ModelHandlerTest, BadDataAndMethodsNotBuilt) {
    auto missing_type = call("prefetch_for_auto", bj::object{{"session_id", "s1"}});
    ASSERT_EQ(missing_type.size(), 1u);
    EXPECT_NE(missing_type[0].find(R"("code":1010001)"), std::string::npos) << missing_type[0];
    auto unknown_type = call("prefetch_for_auto", bj::object{{"session_id", "s1"}, {"agent_type", "Chat"}});
    ASSERT_EQ(unknown_type.size(), 1u);
    EXPECT_NE(unknown_type[0].find(R"("code":1010001)"), std::string::npos) << unknown_type[0];
    EXPECT_EQ(gateway->calls(), 0u);
    EXPECT_FALSE(prefetch->has_prefetch_entry({"s1", AgentType::chat, std::nullopt}));

    bridge_test::LogCapture log;
    for (const char* method : {"Providers", " providers", "model_list "}) {
        auto other = call(method, bj::object{});
        EXPECT_TRUE(log.contains("error [ModelHandler] unknown method: " + std::string(method))) << log.text();
        ASSERT_EQ(other.size(), 1u);
        EXPECT_EQ(other[0], R"({"message":"unknown method )" + std::string(method) + R"(","code":1010003,"data":null})");
    }
}

// Lists one model per call and records the function asked for; chat_v3 fails.
class ListingModels final : public corvo::testing::UnusedModelService {
public:
    std::mutex m;
    std::vector<std::optional<model::RawChatFunction>> asked;

    model::ModelResult<model::ModelListResponse> get_model_list(chat::AgentContext,
                                                                model::GetModelListRequest request) override {
        {
            std::lock_guard lock(m);
            asked.push_back(request.raw_chat_function);
        }
        if (request.raw_chat_function == model::RawChatFunction::chat_v3)
            co_return std::unexpected(model::ModelCallError::of(model::ModelCallError::Kind::system, "no list"));
        model::ModelListResponse listed;
        listed.model_list.emplace_back().name = "listed-model";
        co_return listed;
    }
    // One provider; the selection modes fail ("unused").
    model::ModelResult<adapter::ProvidersListResponse> get_providers(chat::AgentContext) override {
        adapter::ProvidersListResponse listed;
        auto& p = listed.providers.emplace_back();
        p.id = "p1";
        p.name = "Provider";
        co_return listed;
    }
};

using SyncQueue = base::AsyncQueue<model::ModelSyncMessage>;

// The sync listens on a control of its own (its fetches fail at once: the gateway serves no
// catalogue); the control the module offers is the test's, so what the handler forwards is seen.
// The requests' user is signed in: the control forwards only such contexts.
class ModelListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ai_config::BootConfig boot;
        boot.user_info.emplace().user_id = "list-user";
        ai_config::update_boot_config(boot);
        forwarded_control->listen(queue.first);
    }
    void TearDown() override { ai_config::update_boot_config(ai_config::BootConfig{}); }

    std::vector<std::string> call(bj::value data, std::string method = "model_list") {
        auto request = make_request("model", std::move(method), std::move(data), "list-user");
        request.user_info.token = "list-token";
        return route_texts(std::move(request), context);
    }
    std::optional<chat::AgentContext> forwarded() {
        if (!queue.second.ready()) return std::nullopt;
        auto message = testing::run(queue.second.recv());
        if (!message || !std::holds_alternative<chat::AgentContext>(*message)) return std::nullopt;
        return std::get<chat::AgentContext>(std::move(*message));
    }

    std::shared_ptr<ListingModels> models = std::make_shared<ListingModels>();
    model::SharedModelManager manager;
    std::shared_ptr<model::ModelInfoSync> sync = std::make_shared<model::ModelInfoSync>(
        model::ModelSyncDeps{std::make_shared<model::LocalConfigSource>(std::make_shared<PickingGateway>()), nullptr,
                             &manager},
        base::task_runtime().executor(), std::make_shared<model::ModelSyncControl>());
    std::shared_ptr<model::ModelSyncControl> forwarded_control = std::make_shared<model::ModelSyncControl>();
    std::pair<SyncQueue::Sender, SyncQueue::Receiver> queue = SyncQueue::make(base::task_runtime().executor());
    std::shared_ptr<const HandlerContext> context = [this] {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<model::ModelService>>(models);
        m->set_global<std::shared_ptr<model::ModelInfoSync>>(sync);
        m->set_global<std::shared_ptr<model::ModelSyncControl>>(forwarded_control);
        return std::make_shared<HandlerContext>(HandlerContext{m});
    }();
};

TEST_F(ModelListTest, TheFirstRequestStartsTheSyncAndLaterOnesForwardTheirContext) {
    bridge_test::LogCapture log;
    // No function named: the builder list.
    auto first = call(bj::object{});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_TRUE(first[0].starts_with(R"({"message":"success","code":0,"data":{"model_list":[{"name":"listed-model",)"))
        << first[0];
    EXPECT_TRUE(first[0].ends_with(R"(],"disable_custom_model":false}})")) << first[0];
    EXPECT_TRUE(log.contains("keep_syncing_model_info start")) << log.joined();
    EXPECT_FALSE(forwarded());

    auto second = call(bj::object{{"raw_chat_function", 11}});
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].find("listed-model"), std::string::npos) << second[0];
    EXPECT_TRUE(log.contains("keep_syncing_model_info is already running")) << log.joined();
    auto context_forwarded = forwarded();
    ASSERT_TRUE(context_forwarded);
    EXPECT_EQ(context_forwarded->user_info.token, "list-token");

    // A service error is the request's error status, and the context is still forwarded.
    auto failed = call(bj::object{{"raw_chat_function", 8}});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find(R"("code":8000000)"), std::string::npos) << failed[0];
    EXPECT_NE(failed[0].find("no list"), std::string::npos) << failed[0];
    EXPECT_TRUE(forwarded());

    std::lock_guard lock(models->m);
    EXPECT_EQ(models->asked, (std::vector<std::optional<model::RawChatFunction>>{
                                 model::RawChatFunction::builder, model::RawChatFunction::utils,
                                 model::RawChatFunction::chat_v3}));
}

TEST_F(ModelListTest, ProvidersAndSelectionModesIgnoreTheirDataAndTheListSetsTheCurrentUser) {
    auto listed = call(bj::string("{not json"), "providers");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], R"({"message":"success","code":0,"data":[{"id":"p1","name":"Provider","models":[],)"
                         R"("client_connect":false,"base_url":"","api_key_doc":""}]})");
    auto failed = std::make_shared<corvo::testing::UnusedModelService>();
    auto m = framework::TypeRegistry::child_of(context->services);
    m->set_global<std::shared_ptr<model::ModelService>>(failed);
    auto request = make_request("model", "providers", nullptr, "list-user");
    EXPECT_EQ(route_texts(std::move(request), std::make_shared<HandlerContext>(HandlerContext{m})),
              std::vector<std::string>{R"({"message":"success","code":0,"data":[]})"});

    auto modes = call(nullptr, "get_model_selection_modes");
    ASSERT_EQ(modes.size(), 1u);
    const auto status = error_to_status(model::ModelCallError::of(model::ModelCallError::Kind::system, "unused"));
    EXPECT_EQ(modes[0], R"({"message":")" + status.message + R"(","code":)" + std::to_string(status.code) +
                            R"(,"data":null})");

    // The list request replaces the current user first, even when its data then fails.
    auto request2 = make_request("model", "model_list", bj::string(""), "list-user");
    request2.user_info.name = "list-name";
    ASSERT_EQ(route_texts(std::move(request2), context).size(), 1u);
    EXPECT_EQ(corvo::context::get_user_context().name, "list-name");
}

TEST_F(ModelListTest, DataThatDoesNotDecodeStartsNothing) {
    bridge_test::LogCapture log;
    for (bj::value data : {bj::value(nullptr), bj::value(bj::object{{"raw_chat_function", 16}}),
                           bj::value(bj::object{{"raw_chat_function", "chat"}})}) {
        auto reply = call(data);
        ASSERT_EQ(reply.size(), 1u);
        EXPECT_NE(reply[0].find(R"("code":1010001)"), std::string::npos) << reply[0];
    }
    EXPECT_FALSE(log.contains("keep_syncing_model_info start")) << log.joined();
    EXPECT_FALSE(forwarded());
    std::lock_guard lock(models->m);
    EXPECT_TRUE(models->asked.empty());
}

// The A/B warm-up's three jobs, seen per user.
struct CountingAbTests final : abtest::AbTestConfigService {
    std::mutex m;
    std::vector<std::string> shallow, core;
    asio::awaitable<std::expected<abtest::ABTestShallowMemento, std::string>> get_abtest_shallow_memento_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t>) override {
        std::lock_guard lock(m);
        shallow.push_back(context.user_info.user_id);
        co_return std::unexpected(std::string("no ide"));
    }
    asio::awaitable<std::expected<abtest::ABTestCoreMemory, std::string>> get_abtest_core_memory_with_fetch(
        chat::AgentContext context, std::optional<std::uint64_t>) override {
        std::lock_guard lock(m);
        core.push_back(context.user_info.user_id);
        co_return std::unexpected(std::string("no ide"));
    }
};
struct CountingSkillSync final : skill::BuiltinSkillSync {
    std::mutex m;
    std::vector<std::string> users;
    asio::awaitable<void> sync_builtin_skills(chat::AgentContext context) override {
        std::lock_guard lock(m);
        users.push_back(context.user_info.user_id);
        co_return;
    }
};

// Each model list request starts the A/B warm-up for its user beside the sync; a failed list too.
TEST_F(ModelListTest, EachRequestWarmsTheAbTestCachesAndSyncsTheBuiltinSkills) {
    auto abtests = std::make_shared<CountingAbTests>();
    auto skills = std::make_shared<CountingSkillSync>();
    auto m = framework::TypeRegistry::child_of(context->services);
    m->set_global<std::shared_ptr<abtest::AbTestConfigService>>(abtests);
    m->set_global<std::shared_ptr<skill::BuiltinSkillSync>>(skills);
    context = std::make_shared<HandlerContext>(HandlerContext{m});
    bridge_test::LogCapture log;
    for (bj::value data : {bj::value(bj::object{}), bj::value(bj::object{{"raw_chat_function", 8}})}) {
        auto request = make_request("model", "model_list", std::move(data));
        request.user_info.user_id = "u-9";
        ASSERT_EQ(route_texts(std::move(request), context).size(), 1u);
    }
    ASSERT_TRUE(abtest::abtest_init_tasks().wait_idle(std::chrono::seconds(20)));
    EXPECT_EQ(abtests->shallow, (std::vector<std::string>{"u-9", "u-9"}));
    EXPECT_EQ(abtests->core, (std::vector<std::string>{"u-9", "u-9"}));
    EXPECT_EQ(skills->users, (std::vector<std::string>{"u-9", "u-9"}));
    EXPECT_TRUE(log.contains("[init_abtest_configs] Failed to initialize CoreMemory ABTest config: no ide"))
        << log.joined();
}


// Records what the three custom-model operations were handed; `refuse` makes them fail.
class CustomModels final : public corvo::testing::UnusedModelService {
public:
    std::vector<std::string> calls;
    bool refuse = false;

    model::ModelResult<void> connect_model(chat::AgentContext, adapter::ModelConnectRequest r) override {
        calls.push_back("connect " + r.provider + " " + r.model_name + " " + r.ak + " " + r.base_url.value_or("-"));
        if (refuse) co_return std::unexpected(unused());
        co_return std::expected<void, model::ModelCallError>();
    }
    model::ModelResult<adapter::ModelCommonResponse> update_model(chat::AgentContext,
                                                                  adapter::ModelUpdateRequest r) override {
        calls.push_back("update " + std::string(r.action == adapter::ModelUpdateAction::del ? "delete" : "update") +
                        " " + std::to_string(r.id.value) + " " + (r.ak ? *r.ak : "-") + " " +
                        (r.status ? "status" : "-"));
        co_return adapter::ModelCommonResponse{};
    }
    model::ModelResult<adapter::ModelCommonResponse> model_connect(chat::AgentContext,
                                                                   adapter::ModelAddRequest r) override {
        calls.push_back("add " + r.provider + " " + r.model_name + (r.is_custom ? " custom" : "") + " " +
                        (r.sk ? *r.sk : "-"));
        co_return adapter::ModelCommonResponse{};
    }
};

TEST(CustomModelMethods, RecordsArePassedOnAndAnsweredWithoutData) {
    auto service = std::make_shared<CustomModels>();
    auto context = context_with<model::ModelService>(service);
    auto call = [&](const char* method, bj::value data) {
        auto texts = route_texts(make_request("model", method, std::move(data)), context);
        return texts.size() == 1 ? texts[0] : std::string("replies: ") + std::to_string(texts.size());
    };
    constexpr const char* plain = R"({"message":"success","code":0,"data":null})";
    bridge_test::LogCapture log;
    EXPECT_EQ(call("connect", bj::object{{"use_remote_service", true}, {"model_name", "m"}, {"provider", "p"},
                                         {"ak", "key-1"}, {"extra", 1}}),
              plain);
    EXPECT_EQ(call("update_custom_model", bj::object{{"action", "delete"}, {"id", 7}}), plain);
    EXPECT_EQ(call("add_custom_model", bj::object{{"ak", "key-2"}, {"provider", "p"}, {"model_name", "m"},
                                                  {"is_custom", true}, {"sk", "secret-2"}}),
              plain);
    EXPECT_EQ(service->calls, (std::vector<std::string>{"connect p m key-1 -", "update delete 7 - -",
                                                        "add p m custom secret-2"}));
    // Keys never reach the log.
    EXPECT_FALSE(log.contains("key-1")) << log.joined();
    EXPECT_FALSE(log.contains("secret-2")) << log.joined();
    EXPECT_TRUE(log.contains("[ModelHandler] start model handler ")) << log.joined();

    service->calls.clear();
    struct Case {
        const char* method;
        bj::value data;
        std::string message_start;
    };
    const std::vector<Case> refused = {
        {"connect", bj::object{{"use_remote_service", true}, {"model_name", "m"}, {"provider", "p"}},
         "Validate data failed, invalid json: missing field `ak`"},
        {"update_custom_model", bj::object{{"action", "remove"}, {"id", 7}}, "Validate data failed, invalid json: "},
        {"add_custom_model",
         bj::object{{"ak", "k"}, {"provider", "p"}, {"model_name", "m"}, {"is_custom", "true"}},
         "Validate data failed, invalid json: "},
        {"add_custom_model", "", "Validate data failed, data is empty"},
    };
    for (const auto& c : refused) {
        auto reply = bj::parse(call(c.method, c.data));
        EXPECT_EQ(reply.at("code").as_int64(), 1010001) << c.method;
        EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with(c.message_start))
            << c.method << ": " << reply.at("message").as_string();
    }
    EXPECT_TRUE(service->calls.empty());

    service->refuse = true;
    const auto status = error_to_status(model::ModelCallError::of(model::ModelCallError::Kind::system, "unused"));
    EXPECT_EQ(call("connect", bj::object{{"use_remote_service", false}, {"model_name", "m"}, {"provider", "p"},
                                         {"ak", "k"}}),
              R"({"message":")" + status.message + R"(","code":)" + std::to_string(status.code) + R"(,"data":null})");
}

TEST(ModelListByFunctionMethod, AnswersFromTheCatalogueOrAsksToRetry) {
    auto manager = std::make_shared<model::SharedModelManager>();
    auto m = framework::TypeRegistry::child_of(default_service_module());
    m->set_global<std::shared_ptr<model::SharedModelManager>>(manager);
    // A cache cell that start-up never filled.
    m->set_global<std::shared_ptr<model::ModelConfigDbCacheCell>>(std::make_shared<model::ModelConfigDbCacheCell>());
    auto context = std::make_shared<HandlerContext>(HandlerContext{m});
    auto call = [&](bj::value data) {
        auto texts = route_texts(make_request("model", "model_list_by_function", std::move(data)), context);
        return texts.size() == 1 ? texts[0] : std::string("replies: ") + std::to_string(texts.size());
    };
    EXPECT_EQ(call(bj::object{{"functions", bj::array{"chat"}}}),
              R"({"message":"please retry","code":976,"data":null})");
    EXPECT_EQ(call(bj::object{{"functions", bj::array{}}}), R"({"message":"success","code":0,"data":{"list":[]}})");
    EXPECT_EQ(bj::parse(call(bj::object{{"functions", "chat"}})).at("code").as_int64(), 1010001);

    chat::AgentContext user;
    auto maps = model::new_model_maps();
    model::ModelConfigInfo offered;
    offered.config_name = "chat-cfg";
    offered.usage = model::ModelUsage::chat_completion;
    maps.config_lists[model::model_function_key(user, model::RawChatFunction::chat)] = {offered};
    run([](std::shared_ptr<model::SharedModelManager> manager, model::ModelMaps maps) -> asio::awaitable<void> {
        auto state = co_await manager->write();
        state->merge(std::move(maps));
    }(manager, std::move(maps)));
    const std::string listed = call(bj::object{{"functions", bj::array{"chat", "Chat"}}, {"force_refresh", false}});
    EXPECT_TRUE(listed.starts_with(R"({"message":"success","code":0,"data":{"list":[{"function":"chat","models":[{"name":"chat-cfg",)"))
        << listed;
}

}  // namespace
}  // namespace corvo::handler
