// The model lists of several functions: from the catalogue when it holds all of them, else from
// the cache rows, with 976 when neither can answer, and the events that say where the answer
// came from.
#include "../dal/suite_database.hpp"
#include "../http/support.hpp"
#include "../telemetry_events/support.hpp"

#include "domain/model/model_list_by_function.hpp"
#include "domain/records/adapter/llm_adapter.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace corvo::model {
namespace {
namespace list_by_function_test {

namespace bj = boost::json;

ModelConfigInfo offered_config(std::string name) {
    ModelConfigInfo c;
    c.config_name = std::move(name);
    c.usage = ModelUsage::chat_completion;
    return c;
}

chat::AgentContext user(std::string id) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(id);
    return c;
}

// A gateway that serves no catalogue: every forced refresh fails.
class NoCatalogue final : public adapter::LLMAdapter {};

class ModelListByFunction : public dal_test::AgentDbSuite<ModelListByFunction> {
protected:
    void SetUp() override {
        AgentDbSuite::SetUp();
        telemetry::set_privacy_mode_source(
            std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
        telemetry::set_drelm_event_sink([this](telemetry::DrelmRoute, bj::object record) {
            const auto& payload = record.at("payload").as_object();
            std::string line(payload.at("name").as_string());
            for (const auto& [k, v] : payload.at("categories").as_object()) line += " " + std::string(k) + "=" + json::to_text(v);
            std::lock_guard lock(m);
            events.push_back(std::move(line));
        });
        deps.manager = &manager;
        deps.cache = cache;
        deps.sync = ModelSyncDeps{std::make_shared<LocalConfigSource>(std::make_shared<NoCatalogue>()), cache, &manager};
    }
    void TearDown() override {
        telemetry::set_drelm_event_sink({});
        telemetry::set_privacy_mode_source(nullptr);
    }
    void in_memory(const chat::AgentContext& context, RawChatFunction function, std::vector<ModelConfigInfo> list) {
        auto maps = new_model_maps();
        maps.config_lists[model_function_key(context, function)] = std::move(list);
        http_test::run([](SharedModelManager& manager, ModelMaps maps) -> boost::asio::awaitable<void> {
            auto state = co_await manager.write();
            state->merge(std::move(maps));
        }(manager, std::move(maps)));
    }
    void cached(const std::string& user_id, const std::string& function, std::vector<ModelConfigInfo> list) {
        DetailParamResponse response;
        response.data.config_info_list = std::move(list);
        ASSERT_TRUE(http_test::run(cache->save_model_config_cache(user_id, "prod", function, std::move(response))));
    }
    std::string listed(const chat::AgentContext& context, bj::value data) {
        auto request = json::from_text<GetModelListByFunctionRequest>(json::to_text(data));
        EXPECT_TRUE(request);
        auto answer = http_test::run(
            model_list_by_function(deps, context, std::move(*request), std::chrono::steady_clock::now()));
        if (!answer) return "unavailable: " + answer.error().message;
        std::string out;
        for (const auto& entry : answer->list) {
            out += entry.function + "[";
            for (const auto& m : entry.models) out += m.name + ",";
            out += "]";
        }
        return out;
    }
    std::vector<std::string> taken_events() {
        std::lock_guard lock(m);
        return std::exchange(events, {});
    }

    SharedModelManager manager;
    std::shared_ptr<const ModelConfigDbCache> cache = std::make_shared<ModelConfigDbCache>(*db_);
    ModelListByFunctionDeps deps;
    std::mutex m;
    std::vector<std::string> events;
};

constexpr const char* entered = R"(kesto_corvo_model_list_by_function from="enter" error="")";
constexpr const char* from_memory = R"(kesto_corvo_model_list_by_function from="memory" error="")";

TEST(ModelListFunctions, NamesAreWireNamesInOrderWithRepeats) {
    EXPECT_FALSE(convert_functions(std::nullopt));
    EXPECT_EQ(convert_functions(std::vector<std::string>{}), std::vector<RawChatFunction>{});
    EXPECT_EQ(convert_functions(std::vector<std::string>{"chat", "Chat", "word", "chat", "system_diagnosis"}),
              (std::vector<RawChatFunction>{RawChatFunction::chat, RawChatFunction::chat,
                                            RawChatFunction::system_diagnosis}));
}

TEST_F(ModelListByFunction, EveryFunctionInMemoryAnswersFromMemory) {
    auto context = user("mem-user");
    in_memory(context, RawChatFunction::chat, {offered_config("chat-a"), offered_config("chat-b")});
    EXPECT_EQ(listed(context, bj::object{{"functions", bj::array{"chat", "no_such", "chat"}}}),
              "chat[chat-a,chat-b,]chat[chat-a,chat-b,]");
    EXPECT_EQ(taken_events(), (std::vector<std::string>{entered, from_memory}));
    // No function asked for: nothing to miss.
    EXPECT_EQ(listed(context, bj::object{{"functions", bj::array{}}}), "");
    EXPECT_EQ(taken_events(), (std::vector<std::string>{entered, from_memory}));
}

TEST_F(ModelListByFunction, OneFunctionMissingInMemoryAnswersAllFromTheCacheRows) {
    auto context = user("db-user");
    in_memory(context, RawChatFunction::builder, {offered_config("in-memory")});
    cached("db-user", "ui_builder_v2", {offered_config("cached-ui")});
    // No functions named: builder, then ui_builder_v2; builder has no row, so it is empty here.
    EXPECT_EQ(listed(context, bj::object{}), "builder[]ui_builder_v2[cached-ui,]");
    EXPECT_EQ(taken_events(),
              (std::vector<std::string>{
                  entered,
                  R"(kesto_corvo_model_db_cache_miss from="db_function_cache_miss" error="No database cache available for function: builder")",
                  R"(kesto_corvo_model_list_by_function from="db" error="No database cache available for function: builder")"}));

    EXPECT_EQ(listed(context, bj::object{{"functions", bj::array{"chat", "ui_builder_v2", "utils"}}, {"force_refresh", nullptr}}),
              "chat[]ui_builder_v2[cached-ui,]utils[]");
    auto seen = taken_events();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen.back(),
              R"(kesto_corvo_model_list_by_function from="db" error="No database cache available for function: utils")");
}

TEST_F(ModelListByFunction, EachCacheRowAnswersItsOwnFunctionInRequestOrder) {
    auto context = user("rows-user");
    cached("rows-user", "chat", {offered_config("chat-row")});
    cached("rows-user", "utils", {offered_config("utils-row")});
    dal::Statement broken{"INSERT INTO model_config_cache (user_id, env, function, config_data) VALUES (?, ?, ?, ?)",
                          {std::string("rows-user"), std::string("prod"), std::string("ui_builder_v2"),
                           std::string("{not json")}};
    ASSERT_TRUE(http_test::run(db_->execute_statement(std::move(broken))));
    http_test::LogCapture log;
    // A broken row and a missing one are empty lists and misses; the answer names the last miss.
    EXPECT_EQ(listed(context, bj::object{{"functions", bj::array{"utils", "ui_builder_v2", "chat", "builder", "utils"}}}),
              "utils[utils-row,]ui_builder_v2[]chat[chat-row,]builder[]utils[utils-row,]");
    EXPECT_EQ(taken_events(),
              (std::vector<std::string>{
                  entered,
                  R"(kesto_corvo_model_db_cache_miss from="db_function_cache_miss" error="No database cache available for function: ui_builder_v2")",
                  R"(kesto_corvo_model_db_cache_miss from="db_function_cache_miss" error="No database cache available for function: builder")",
                  R"(kesto_corvo_model_list_by_function from="db" error="No database cache available for function: builder")"}));
    // The rows' log lines come in request order.
    const std::string text = log.text();
    std::size_t at = 0;
    for (const char* line : {"function: utils, configs count: 1", "Failed to deserialize cached config data: ",
                             "function: chat, configs count: 1", "function: utils, configs count: 1"}) {
        const std::size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << text;
        at = found + 1;
    }
}

TEST_F(ModelListByFunction, ARowReadAgainAnswersWhatItHoldsNow) {
    auto context = user("again-user");
    const bj::object chat_and_utils{{"functions", bj::array{"chat", "utils"}}};
    cached("again-user", "chat", {offered_config("first"), offered_config("second")});
    cached("again-user", "utils", {offered_config("tool")});
    EXPECT_EQ(listed(context, chat_and_utils), "chat[first,second,]utils[tool,]");
    // The same rows, then one rewritten, then another user's row with other contents.
    http_test::LogCapture log;
    EXPECT_EQ(listed(context, chat_and_utils), "chat[first,second,]utils[tool,]");
    EXPECT_NE(log.text().find("function: chat, configs count: 2"), std::string::npos) << log.text();
    cached("again-user", "chat", {offered_config("third")});
    EXPECT_EQ(listed(context, chat_and_utils), "chat[third,]utils[tool,]");
    cached("other-user", "chat", {offered_config("theirs")});
    EXPECT_EQ(listed(user("other-user"), chat_and_utils), "chat[theirs,]utils[]");
    EXPECT_EQ(listed(context, chat_and_utils), "chat[third,]utils[tool,]");
}

TEST_F(ModelListByFunction, NoCatalogueAndNoCacheIsUnavailable) {
    deps.cache = nullptr;
    http_test::LogCapture log;
    EXPECT_EQ(listed(user("nobody"), bj::object{{"functions", bj::array{"chat"}}, {"force_refresh", true}}),
              "unavailable: Model config cache is not available");
    // The forced refresh failed (its own event) and the request went on.
    EXPECT_EQ(taken_events(),
              (std::vector<std::string>{
                  R"(kesto_corvo_model_sync function="chat" need_prompt="true" success="false" server_error="failed to fetch model configs: http request error: get_model_detail_param is not available")",
                  entered,
                  R"(kesto_corvo_model_list_by_function from="db_failed" error="Model config cache is not available")"}));
    const std::string text = log.text();
    for (const char* line : {"model list by function force refresh true", "sync model info failed for Chat: ",
                             "model list by function after force refresh",
                             "model list by function all ready false, is for force refresh true",
                             "Model config cache is not available",
                             "model list by function db failed Model config cache is not available"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace list_by_function_test
}  // namespace
}  // namespace corvo::model
