// The catalogue road against a scripted model gateway and a real encrypted agent database: the
// per-function refresh with its cache rows, the sync of all functions, the repository source,
// the model list and a log-out that pauses a running sync.

#include "seal_helpers.hpp"

#include "../dal/suite_database.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include "../telemetry_events/support.hpp"

#include "ai_config/source.hpp"
#include "bootstrap/watcher.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/model/model_info_sync.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>

namespace corvo::model {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

constexpr const char* plan_template =
    R"({"prompt_key":"x.prompt_config.plan","prompt_version":"1","prompt_label":"","metadata":{"name":"plan"},)"
    R"("prompt_list":[{"metadata":{"name":"system"},"content":"SYS"}]})";

// The gateway's catalogue of one function: one configuration with one model that names the
// "plan" template, which the metadata carries sealed.
bj::object catalogue_of(const std::string& function, std::optional<bool> allow_tenant = std::nullopt) {
    bj::object model{{"model_name", function + "-model"},
                     {"provider", "prov"},
                     {"prompt_config_list", bj::array{bj::object{{"prompt_key", "plan"}, {"prompt_version", "1"}}}}};
    bj::object config{{"config_name", function + "-cfg"},
                      {"usage", "chat_completion"},
                      {"is_default", true},
                      {"extra_config", "{}"},
                      {"display_config", bj::object{{"display_name", function}}},
                      {"model_detail_list", bj::array{model}}};
    bj::object sealed{{"prompt_key", "plan"}, {"prompt_version", "1"},
                      {"prompt_template", model_test::seal_template(plan_template)}};
    bj::object out{{"config_info_list", bj::array{config}},
                   {"metadata", bj::object{{"encrypted_prompt_set", bj::array{sealed}}}}};
    if (allow_tenant) out["allow_tenant_user_add_model"] = *allow_tenant;
    return out;
}

Step reply(const bj::value& body, int status = 200) {
    Step s;
    s.status = status;
    s.headers = {{"Content-Type", "application/json"}, {"x-request-at", "1700000000"}, {"x-request-pin", model_test::test_pin}};
    s.chunks.push_back({std::chrono::milliseconds(0), json::to_text(body)});
    return s;
}

std::string function_of(const RecordedRequest& r) {
    auto body = bj::parse(r.body);
    return std::string(body.at("function").as_string());
}

chat::AgentContext context_of(std::string user) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user);
    return c;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class ModelSync : public dal_test::AgentDbSuite<ModelSync> {
protected:
    void SetUp() override {
        AgentDbSuite::SetUp();
        http::LlmApiPaths paths;
        paths.base_url = backend.url();
        paths.dcdn_base_url = backend.url();
        auto clients = [paths](const chat::AgentContext& context) {
            return http::HTTPClient(adapter::client_context_of(context), paths, http::fixed_http_settings());
        };
        gateway = std::make_shared<adapter::GatewayLLMAdapter>(
            clients, adapter::setting_message_sealer(),
            [](std::string_view) { return std::expected<std::string, std::string>(std::unexpected("unused")); });
        deps.source = std::make_shared<LocalConfigSource>(gateway);
        deps.cache = std::make_shared<ModelConfigDbCache>(*db_);
        deps.manager = &manager;
        serve_catalogues();
    }

    void serve_catalogues(std::set<std::string> failing = {}) {
        backend.route([failing](const RecordedRequest& r) -> std::optional<Step> {
            auto function = function_of(r);
            if (failing.contains(function)) return reply(bj::object{{"code", 5000}, {"message", "busy"}}, 500);
            return reply(catalogue_of(function));
        });
    }

    std::optional<std::pair<std::string, std::int64_t>> row_of(const std::string& user, const std::string& function) {
        dal::Statement s{"SELECT config_data, updated_at FROM model_config_cache WHERE user_id = ? AND env = ? AND function = ?",
                         {user, std::string("prod"), function}};
        auto row = dal_test::run(db_->query_first_row(std::move(s)));
        if (!row || !*row) return std::nullopt;
        return std::make_pair(*(*row)->get_text("config_data"), (*row)->get_int("updated_at").value_or(-1));
    }

    model_test::SealKeyGuard key;
    MockBackend backend;
    std::shared_ptr<adapter::LLMAdapter> gateway;
    SharedModelManager manager;
    ModelSyncDeps deps;
};

TEST_F(ModelSync, RefreshWritesTheCacheRowAndMergesTheCatalogue) {
    auto ctx = context_of("refresh-user");
    http_test::LogCapture log;
    auto first = http_test::run(refresh_model_config(deps, ctx, RawChatFunction::chat));
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(backend.requests().size(), 1u);
    auto body = bj::parse(backend.requests()[0].body);
    EXPECT_EQ(backend.requests()[0].target, "/api/ide/v1/get_detail_param");
    EXPECT_EQ(body.at("function"), "chat");
    EXPECT_EQ(body.at("need_prompt"), true);
    EXPECT_EQ(body.at("poly_prompt"), true);
    EXPECT_TRUE(body.at("current_config_info").is_null());
    EXPECT_TRUE(body.at("mode_type").is_null());

    auto row = row_of("refresh-user", "chat");
    ASSERT_TRUE(row);
    auto stored = read_detail_param_response(row->first);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(std::string(stored->request_at.begin(), stored->request_at.end()), "1700000000");
    EXPECT_EQ(std::string(stored->request_pin.begin(), stored->request_pin.end()), model_test::test_pin);
    EXPECT_GT(row->second, 1700000000);  // the database's own clock
    // The cache keeps the sealed templates sealed.
    EXPECT_NE(stored->data.metadata->encrypted_prompt_set->at(0).prompt_template.find("{"), 0u);
    auto text = log.text();
    EXPECT_NE(text.find("Inserted model config cache for user: refresh-user, env: prod, function: chat, configs count: 1"),
              std::string::npos);
    EXPECT_NE(text.find("Successfully saved model config cache for function: chat"), std::string::npos);

    {
        auto state = *manager.try_read();
        auto model = get_model_config_by_kind(*state, ctx, RawChatFunction::chat, ModelUsage::chat_completion);
        ASSERT_TRUE(model);
        EXPECT_EQ(model->model_name, "chat-model");
        auto prompt_key = model_prompt_config_key(ctx, RawChatFunction::chat, "chat-cfg", "chat-model", true);
        EXPECT_EQ(state->maps.prompt_template_sets.at(prompt_key).at(0).at(0), "SYS");
    }

    auto loaded = http_test::run(deps.cache->load_model_config_cache("refresh-user", "prod", "chat"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(write_detail_param_response(*loaded), row->first);
    EXPECT_NE(log.text().find("Retrieved model config cache for user: refresh-user, env: prod, function: chat, configs count: 1"),
              std::string::npos);

    ASSERT_TRUE(http_test::run(refresh_model_config(deps, ctx, RawChatFunction::chat)));
    EXPECT_NE(log.text().find("Updated model config cache for user: refresh-user, env: prod, function: chat"),
              std::string::npos);
    dal::Statement count{"SELECT COUNT(*) AS n FROM model_config_cache WHERE user_id = ?", {std::string("refresh-user")}};
    auto n = dal_test::run(db_->query_first_row(std::move(count)));
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->get_int("n"), 1);
}

TEST_F(ModelSync, TheCurrentConfigurationIsAskedForAgainAndNotCached) {
    auto ctx = context_of("current-user");
    {
        auto state = *manager.try_write();
        state->current_config_name = "chat-cfg";
        state->mode_type = ModelSmartSelectionMode::Auto;
    }
    ASSERT_TRUE(http_test::run(refresh_model_config(deps, ctx, RawChatFunction::chat)));
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    auto second = bj::parse(requests[1].body);
    EXPECT_EQ(json::to_text(second.at("current_config_info")), R"({"config_name":"chat-cfg","is_custom_model":false})");
    EXPECT_EQ(second.at("mode_type"), 1);
    EXPECT_EQ(bj::parse(requests[0].body).at("mode_type"), 1);

    // git_ai takes no part in the second request.
    ASSERT_TRUE(http_test::run(refresh_model_config(deps, ctx, RawChatFunction::git_ai)));
    EXPECT_EQ(backend.requests().size(), 3u);
}

TEST_F(ModelSync, AFailedCacheSaveNeverStopsTheRefresh) {
    auto ctx = context_of("no-cache-user");
    deps.cache = nullptr;
    http_test::LogCapture log;
    ASSERT_TRUE(http_test::run(refresh_model_config(deps, ctx, RawChatFunction::builder)));
    EXPECT_NE(log.text().find("Model config cache is not initialized! Cannot save cache for function: builder"),
              std::string::npos);
    auto state = *manager.try_read();
    EXPECT_TRUE(get_model_config_by_kind(*state, ctx, RawChatFunction::builder, ModelUsage::chat_completion));
}

TEST_F(ModelSync, ARowThatDoesNotReadIsNothingCached) {
    dal::Statement put{"INSERT INTO model_config_cache (user_id, env, function, config_data) VALUES (?, ?, ?, ?)",
                       {std::string("broken-user"), std::string("prod"), std::string("chat"), std::string("{}")}};
    ASSERT_TRUE(dal_test::run(db_->execute_statement(std::move(put))));
    http_test::LogCapture log;
    EXPECT_FALSE(http_test::run(deps.cache->load_model_config_cache("broken-user", "prod", "chat")));
    EXPECT_NE(log.text().find("Failed to deserialize cached config data: missing field `request_at`"), std::string::npos);
    EXPECT_FALSE(http_test::run(deps.cache->load_model_config_cache("nobody", "prod", "chat")));
}

TEST_F(ModelSync, ASyncWithOneFailingFunctionLogsEveryOutcomeInOrder) {
    serve_catalogues({"chat_v3"});
    auto ctx = std::make_shared<const chat::AgentContext>(context_of("sync-user"));
    http_test::LogCapture log;
    http_test::run(sync_model_info(deps, ctx));
    EXPECT_EQ(backend.requests().size(), 14u);
    auto text = log.text();
    std::size_t last = 0;
    for (RawChatFunction f : default_sync_functions) {
        std::string name(raw_chat_function_log_name(f));
        std::string line = f == RawChatFunction::chat_v3 ? "sync model info failed for ChatV3: "
                                                         : "Successfully synced model info for " + name + "\n";
        auto at = text.find(line);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_GT(at, last) << line;
        last = at;
    }
    auto failed = text.substr(text.find("sync model info failed for ChatV3: "));
    failed = failed.substr(0, failed.find('\n'));
    EXPECT_EQ(count_of(failed, "failed to fetch model configs: "), 1u) << failed;
    EXPECT_NE(failed.find("busy"), std::string::npos) << failed;
    EXPECT_EQ(count_of(text, "Successfully synced model info for "), 13u);
    EXPECT_FALSE(row_of("sync-user", "chat_v3"));
    EXPECT_TRUE(row_of("sync-user", "system_diagnosis"));
}

TEST_F(ModelSync, ALogOutPausesTheRunningSyncAndTheSignedInUserResumesIt) {
    backend.route([](const RecordedRequest&) -> std::optional<Step> {
        Step s;
        s.mode = Step::Mode::no_head;
        return s;
    });
    // The watcher and the sync share the handles, as start-up makes them.
    auto handles = bootstrap::make_process_handles(base::task_runtime().executor());
    auto& control = *handles->model_sync_control;
    http_test::LogCapture log;
    {
        ModelInfoSync sync(deps, base::task_runtime().executor(), handles->model_sync_control);
        EXPECT_TRUE(sync.keep_syncing(context_of("logout-user")));
        ASSERT_EQ(backend.wait_for_requests(14), 14u);
        EXPECT_FALSE(sync.wait_idle(std::chrono::milliseconds(0)));

        auto watched = http_test::run(bootstrap::watch_boot_config(ai_config::BootConfig{}, handles));
        ASSERT_TRUE(watched);
        EXPECT_TRUE(sync.wait_idle(std::chrono::seconds(10)));
        EXPECT_EQ(backend.wait_for_disconnects(14), 14u);
        EXPECT_EQ(backend.requests().size(), 14u);  // no fetch after the log-out
        EXPECT_NE(log.text().find("boot config indicates logged out, pause model syncing"), std::string::npos);
        EXPECT_EQ(log.text().find("Successfully synced model info"), std::string::npos);
        {
            auto state = *manager.try_read();
            EXPECT_FALSE(get_scene_models(*state, context_of("logout-user"), RawChatFunction::chat));
        }
        serve_catalogues();
        // Nobody signed in, then someone else signed in: these contexts are dropped.
        EXPECT_FALSE(sync.keep_syncing(context_of("another-user")));
        control.forward_sync_context(context_of("signed-out-user"));
        ai_config::BootConfig boot;
        boot.user_info.emplace().user_id = "forwarded-user";
        ai_config::update_boot_config(boot);
        control.forward_sync_context(context_of("another-user"));
        // The signed-in user's context resumes the sync.
        control.forward_sync_context(context_of("forwarded-user"));
        ASSERT_EQ(backend.wait_for_requests(28), 28u);
        EXPECT_TRUE(sync.wait_idle(std::chrono::seconds(10)));
        EXPECT_NE(log.text().find("model syncing resumed after log-in"), std::string::npos);
        {
            auto state = *manager.try_read();
            EXPECT_TRUE(get_scene_models(*state, context_of("forwarded-user"), RawChatFunction::system_diagnosis));
            EXPECT_FALSE(get_scene_models(*state, context_of("another-user"), RawChatFunction::system_diagnosis));
            EXPECT_FALSE(get_scene_models(*state, context_of("signed-out-user"), RawChatFunction::system_diagnosis));
        }
        // A finished sync is not repeated, and a pause with no sync running leaves nothing to resume.
        EXPECT_FALSE(sync.keep_syncing(context_of("forwarded-user")));
        control.pause_model_syncing();
        control.forward_sync_context(context_of("forwarded-user"));
        EXPECT_TRUE(sync.wait_idle(std::chrono::seconds(10)));
        ai_config::update_boot_config(ai_config::BootConfig{});
    }
    // The task handled every message before it ended: one resumption, two syncs' fetches.
    EXPECT_EQ(count_of(log.text(), "model syncing resumed after log-in"), 1u);
    EXPECT_EQ(backend.requests().size(), 28u);
    // The task has ended with its owner: nothing listens and messages are dropped.
    EXPECT_FALSE(control.listening());
    control.pause_model_syncing();
}

// A request handled while nobody is signed in resumes nothing, even when its user's log-in lands
// before the sync task reads the queue: the control judges the context as it is forwarded.
TEST(ModelSyncControlForwarding, AContextIsJudgedByTheBootConfigurationOfItsOwnTime) {
    ModelSyncControl control;
    auto [sender, receiver] = base::AsyncQueue<ModelSyncMessage>::make(base::task_runtime().executor());
    control.listen(sender);
    ai_config::BootConfig signed_in;
    signed_in.user_info.emplace().user_id = "same-user";

    ai_config::update_boot_config(ai_config::BootConfig{});
    control.forward_sync_context(context_of("same-user"));
    ai_config::update_boot_config(signed_in);
    std::optional<ModelSyncMessage> got;
    EXPECT_EQ(receiver.try_recv(got), base::RecvStatus::empty);

    control.forward_sync_context(context_of("another-user"));
    control.forward_sync_context(context_of("same-user"));
    ASSERT_EQ(receiver.try_recv(got), base::RecvStatus::item);
    ASSERT_TRUE(got && std::holds_alternative<chat::AgentContext>(*got));
    EXPECT_EQ(std::get<chat::AgentContext>(*got).user_info.user_id, "same-user");
    EXPECT_EQ(receiver.try_recv(got), base::RecvStatus::empty);
    ai_config::update_boot_config(ai_config::BootConfig{});
}

class RepositorySource : public ModelSync {
protected:
    void SetUp() override {
        ModelSync::SetUp();
        const fs::path folder = root.path / "prompts" / "team" / "agent" / "plans" / "1";
        fs::create_directories(folder);
        std::ofstream(folder / "plan.yml") << "prompt_key: x.prompt_config.plan\nprompt_version: 1\nprompt_label: ''\n"
                                              "metadata:\n  name: plan\nprompt_list:\n  - metadata: {name: system}\n"
                                              "    content: REPO SYSTEM\n";
        source = std::make_shared<LocalConfigSource>(gateway, open_config_repository(root.path));
    }

    dal_test::TempDir root{"corvo-iac-"};
    std::shared_ptr<LocalConfigSource> source;
};

TEST_F(RepositorySource, SeedsTheFileOnceAndServesItsOwnTemplates) {
    auto ctx = context_of("u1");
    DetailParamRequest request;
    request.function = "chat";
    auto first = http_test::run(source->fetch_local_model_config(ctx, request));
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(backend.requests().size(), 1u);
    const fs::path file = root.path / "prod" / "u1" / "chat" / "config.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content.rfind("{\n  \"request_at\": [", 0), 0u);
    const auto& prompts = *first->data.metadata->encrypted_prompt_set;
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].prompt_template.rfind(R"({"prompt_key":"x.prompt_config.plan","prompt_version":"1",)", 0), 0u);

    auto second = http_test::run(source->fetch_local_model_config(ctx, request));
    ASSERT_TRUE(second);
    EXPECT_EQ(backend.requests().size(), 1u);

    // A refresh over the repository takes its plain templates as they are.
    ModelSyncDeps repo_deps = deps;
    repo_deps.source = source;
    ASSERT_TRUE(http_test::run(refresh_model_config(repo_deps, ctx, RawChatFunction::chat)));
    auto state = *manager.try_read();
    auto prompt_key = model_prompt_config_key(ctx, RawChatFunction::chat, "chat-cfg", "chat-model", true);
    EXPECT_EQ(state->maps.prompt_template_sets.at(prompt_key).at(0).at(0), "REPO SYSTEM");
}

// A configuration file that is no regular file is refused unread: a FIFO held the pool thread that
// opened it for good, a link to /dev/zero read without end.
TEST_F(RepositorySource, AConfigFileThatIsNoRegularFileIsRefusedUnread) {
    struct Case {
        const char* user;
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"u3", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"u4", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto ctx = context_of(c.user);
        const fs::path file = root.path / "prod" / c.user / "builder" / "config.json";
        fs::create_directories(file.parent_path());
        c.make(file);
        DetailParamRequest request;
        request.function = "builder";
        auto read = http_test::run(source->fetch_local_model_config(ctx, request));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().display(), "failed to read config file: not a regular file");
    }
    EXPECT_TRUE(backend.requests().empty());
}

TEST_F(RepositorySource, UnreadableFilesAndMissingTemplates) {
    auto ctx = context_of("u2");
    ctx.ruvo_env_name = "";
    const fs::path file = root.path / "prod" / "u2" / "builder" / "config.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "";
    DetailParamRequest request;
    request.function = "builder";
    auto empty = http_test::run(source->fetch_local_model_config(ctx, request));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display().rfind("failed to read config file: ", 0), 0u);
    // The refresh reports a source error once as a failed fetch.
    auto refreshed = http_test::run(refresh_model_config(ModelSyncDeps{source, nullptr, &manager}, ctx,
                                                         RawChatFunction::builder));
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().display().rfind("failed to fetch model configs: failed to read config file: ", 0), 0u);
    EXPECT_TRUE(backend.requests().empty());

    backend.route([](const RecordedRequest&) -> std::optional<Step> {
        auto catalogue = catalogue_of("chat");
        catalogue["config_info_list"].as_array()[0].as_object()["model_detail_list"].as_array()[0].as_object()
            ["prompt_config_list"] = bj::array{bj::object{{"prompt_key", "absent"}, {"prompt_version", "9"}}};
        return reply(catalogue);
    });
    http_test::LogCapture log;
    request.function = "chat";
    auto fetched = http_test::run(source->fetch_local_model_config(ctx, request));
    ASSERT_TRUE(fetched);
    EXPECT_NE(log.text().find("[IAC] prompt set is empty from IAC repo, indexer: Indexer { env: prod, user_id: u2, "
                              "function: chat }"),
              std::string::npos);
    // The response keeps its own (sealed) prompt set.
    EXPECT_EQ(fetched->data.metadata->encrypted_prompt_set->at(0).prompt_key, "plan");
}

TEST_F(ModelSync, EveryFetchParseAndSaveEndsWithItsMonitoringEvent) {
    serve_catalogues({"git_ai"});
    std::mutex m;
    std::vector<bj::object> sent;
    telemetry::set_privacy_mode_source(
        std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
    telemetry::set_drelm_event_sink([&](telemetry::DrelmRoute, bj::object record) {
        std::lock_guard lock(m);
        sent.push_back(std::move(record));
    });
    auto ctx = context_of("events-user");
    ASSERT_TRUE(http_test::run(refresh_model_config(deps, ctx, RawChatFunction::chat)));
    ASSERT_FALSE(http_test::run(refresh_model_config(deps, ctx, RawChatFunction::git_ai)));
    auto no_cache = deps;
    no_cache.cache = nullptr;
    ASSERT_TRUE(http_test::run(refresh_model_config(no_cache, ctx, RawChatFunction::utils)));
    telemetry::set_drelm_event_sink({});
    telemetry::set_privacy_mode_source(nullptr);

    std::vector<std::string> seen;
    for (const auto& record : sent) {
        const auto& payload = record.at("payload").as_object();
        std::string line(payload.at("name").as_string());
        for (const auto& [k, v] : payload.at("categories").as_object()) line += " " + std::string(k) + "=" + json::to_text(v);
        seen.push_back(line);
    }
    std::vector<std::string> want{
        R"(kesto_corvo_model_sync function="chat" need_prompt="true" success="true")",
        R"(kesto_corvo_model_db_cache_save function="chat" status="success")",
        R"(kesto_corvo_model_parse function="chat" success="true")",
        R"(kesto_corvo_model_sync function="git_ai" need_prompt="true" success="false" server_error="failed to fetch model configs: http request error: status_code 500, busy")",
        R"(kesto_corvo_model_sync function="utils" need_prompt="true" success="true")",
        R"(kesto_corvo_model_db_cache_save function="utils" status="failed" error="Model config cache is not initialized!")",
        R"(kesto_corvo_model_parse function="utils" success="true")",
    };
    EXPECT_EQ(seen, want);
}

TEST_F(ModelSync, AutoModePickKeepsTheReplyHeadersAsBytes) {
    backend.route([](const RecordedRequest& r) -> std::optional<Step> {
        EXPECT_EQ(r.target, "/api/v1/commercial/get_mode_info");
        auto body = bj::parse(r.body).as_object();
        if (body.at("session_id") == "bad-status")
            return reply(bj::object{{"config_info_list", bj::array{}}, {"status", 3}});
        auto step = reply(bj::object{{"config_info_list", catalogue_of("chat").at("config_info_list")},
                                     {"status", 1}, {"entitlement_id", "e-1"}});
        step.headers.erase(step.headers.begin() + 2);  // no "x-request-pin"
        return step;
    });
    AutoModelSelectionRequest request;
    request.function = "chat";
    request.session_id = "s-1";
    request.mode_type = ModelSmartSelectionMode::Auto;
    auto pick = http_test::run(gateway->get_auto_model_info(context_of("auto-user"), request));
    ASSERT_TRUE(pick) << http::display_text(pick.error());
    EXPECT_EQ(std::string(pick->request_at.begin(), pick->request_at.end()), "1700000000");
    EXPECT_TRUE(pick->request_pin.empty());
    EXPECT_EQ(pick->data.status, 1);
    EXPECT_EQ(pick->data.config_info_list.at(0).config_name, "chat-cfg");
    auto body = bj::parse(backend.requests()[0].body).as_object();
    EXPECT_EQ(body.at("mode_type"), 1);
    EXPECT_TRUE(body.at("current_config_info").is_null());
    request.session_id = "bad-status";
    EXPECT_FALSE(http_test::run(gateway->get_auto_model_info(context_of("auto-user"), request)));
}

TEST(ModelConfigDbCacheHandle, IsMadeOnceAtStartUp) {
    dal_test::TempDir dir;
    auto db = dal_test::run(dal::init_database(dir.file("database.db"), "handle-test"));
    ASSERT_TRUE(db) << db.error().display();
    ModelConfigDbCacheCell cell;
    EXPECT_FALSE(cell.get());
    http_test::LogCapture log;
    EXPECT_TRUE(cell.init(*db));
    auto made = cell.get();
    auto again = cell.init(*db);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "ModelConfigDbCache already initialized");
    EXPECT_EQ(cell.get(), made);
    EXPECT_TRUE(made);
    EXPECT_NE(log.text().find("ModelConfigDbCache initialized successfully"), std::string::npos);
    dal_test::run(db->close_and_wait());
}

TEST_F(ModelSync, ModelListFromTheGateway) {
    backend.route([](const RecordedRequest& r) -> std::optional<Step> {
        if (function_of(r) == "git_ai") return reply(bj::object{{"code", 7}, {"message", "denied"}}, 403);
        return reply(catalogue_of(function_of(r), false));
    });
    auto ctx = context_of("list-user");
    ctx.evaluation_traffic_control = chat::EvaluationTrafficControl{std::nullopt, 4};
    auto list = http_test::run(gateway->get_model_list(ctx, ModelListRequest{RawChatFunction::unknown}));
    ASSERT_TRUE(list) << http::display_text(list.error());
    ASSERT_EQ(list->model_list.size(), 1u);
    EXPECT_EQ(list->model_list[0].name, "unknown-cfg");
    EXPECT_TRUE(list->disable_custom_model);
    EXPECT_EQ(backend.requests()[0].body,
              R"({"function":"unknown","config_names":null,"need_prompt":null,"current_config_info":null,)"
              R"("poly_prompt":null,"mode_type":null,"agent_type":null,"ab_force_vids":null,)"
              R"("ab_autotest_advanced_mode":4,"access_type":0})");
    auto denied = http_test::run(gateway->get_model_list(ctx, ModelListRequest{RawChatFunction::git_ai}));
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().status_code, 403);
    EXPECT_EQ(denied.error().code, 7);
    EXPECT_EQ(backend.requests().size(), 2u);
}

}  // namespace
}  // namespace corvo::model
