// Service "model" through the router: "prefetch_for_auto" starts one background pick per key and
// answers "ok" at once; bad data is 1010001; the methods not built yet are 1010003.
#include "handler/model/model_handler.hpp"

#include "domain/model/auto_mode.hpp"
#include "domain/model/auto_mode_catalogue.hpp"
#include "handler/fixture.hpp"
#include "telemetry_bridge/log_capture.hpp"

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

    asio::awaitable<std::expected<adapter::TeamAgentListResponse, common::HandlerError>> team_agent_list(
        adapter::TeamAgentListRequest, const chat::AgentContext&) override {
        co_return std::unexpected(common::HandlerError{2000000, "not used"});
    }
    adapter::GatewayResult<model::AutoModelSelectionResponse> get_auto_model_info(
        const chat::AgentContext&, model::AutoModelSelectionRequest request) override {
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

    auto other = call("model_list", bj::object{});
    ASSERT_EQ(other.size(), 1u);
    EXPECT_NE(other[0].find(R"("code":1010003)"), std::string::npos) << other[0];
    EXPECT_NE(other[0].find("unknown method model_list"), std::string::npos) << other[0];
}

}  // namespace
}  // namespace corvo::handler
