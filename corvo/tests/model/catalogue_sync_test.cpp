#include "seal_helpers.hpp"

#include "domain/model/model_catalogue_sync.hpp"
#include "domain/model/model_list_entry.hpp"
#include "domain/model/model_manager.hpp"

#include "../http/support.hpp"

#include <gtest/gtest.h>

namespace corvo::model {
namespace {

namespace bj = boost::json;

chat::AgentContext context_of(std::string user, std::optional<std::string> env = std::nullopt) {
    chat::AgentContext c;
    c.user_info.user_id = std::move(user);
    c.ruvo_env_name = std::move(env);
    return c;
}

ModelDisplayConfig display(std::string name, std::optional<bool> custom = std::nullopt) {
    ModelDisplayConfig d;
    d.display_name = std::move(name);
    d.is_custom_model = custom;
    return d;
}

ModelConfigInfo config(std::string name, ModelUsage usage, std::vector<std::string> models,
                       std::optional<bool> custom_display = false) {
    ModelConfigInfo c;
    c.config_name = std::move(name);
    c.usage = usage;
    c.extra_config = R"({"use_v3_agent":true})";
    if (custom_display) c.display_config = display(c.config_name, *custom_display);
    std::vector<ModelDetailInfo> details;
    for (auto& m : models) {
        ModelDetailInfo d;
        d.model_name = std::move(m);
        d.provider = "prov";
        d.prompt_max_tokens = 1000;
        d.max_tokens = 200;
        d.model_extra_config = R"({"enable_todo_list":true})";
        details.push_back(std::move(d));
    }
    c.model_detail_list = std::move(details);
    return c;
}

DetailParamResponse response_of(std::vector<ModelConfigInfo> configs) {
    DetailParamResponse r;
    r.data.config_info_list = std::move(configs);
    return r;
}

std::vector<std::string> names_under(const ModelMaps& maps, const ModelUsageKey& key) {
    auto it = maps.usage_configs.find(key);
    return it == maps.usage_configs.end() ? std::vector<std::string>{"<none>"} : it->second;
}

TEST(ModelManagerKeys, PicksAndKeys) {
    EXPECT_EQ(model_user_key(context_of("u1")), (ModelUserKey{"u1", "*"}));
    EXPECT_EQ(model_user_key(context_of("u1", "")), (ModelUserKey{"u1", ""}));
    std::vector<std::string> names{"a", "b__max", "c__max", "d__v2"};
    EXPECT_EQ(pick_model_name(max_model_pick(), names), "b__max");
    EXPECT_EQ(pick_model_name(v2_model_pick(), names), "d__v2");
    EXPECT_EQ(pick_model_name(dev_model_pick(), names), std::nullopt);
    EXPECT_EQ(pick_model_name(ModelPick{std::size_t{3}}, names), "d__v2");
    EXPECT_EQ(pick_model_name(ModelPick{std::size_t{4}}, names), std::nullopt);
    EXPECT_EQ(pick_model_name(ModelPick{}, names), "a");
    EXPECT_EQ(pick_model_name(pattern_model_pick("^c"), names), "c__max");
}

TEST(ModelManagerMerge, UsageListsMergeNameByNameAndOtherMapsReplace) {
    auto ctx = context_of("u1");
    auto usage = [&](ModelUsage u) { return model_usage_key(ctx, RawChatFunction::chat, u, true); };
    auto incoming = [&](ModelUsage u, std::vector<std::string> names, std::string model) {
        ModelMaps m;
        m.usage_configs[usage(u)] = std::move(names);
        m.config_models[model_config_key(ctx, RawChatFunction::chat, "cfg", true)] = {std::move(model)};
        return m;
    };
    ModelManager manager;
    manager.merge(incoming(ModelUsage::default_, {"x"}, "m1"));
    manager.merge(incoming(ModelUsage::default_, {"y"}, "m2"));
    manager.merge(incoming(ModelUsage::summary, {"x"}, "m3"));
    manager.merge(incoming(ModelUsage::summary, {"y", "x"}, "m4"));
    manager.merge(incoming(ModelUsage::summary, {"x"}, "m5"));
    EXPECT_EQ(names_under(manager.maps, usage(ModelUsage::default_)), std::vector<std::string>{"y"});
    EXPECT_EQ(names_under(manager.maps, usage(ModelUsage::summary)), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(manager.maps.config_models.at(model_config_key(ctx, RawChatFunction::chat, "cfg", true)),
              std::vector<std::string>{"m5"});
    ModelMaps other;
    other.config_limits[model_config_key(ctx, RawChatFunction::chat, "other", true)] = 2;
    manager.merge(std::move(other));
    EXPECT_TRUE(manager.maps.config_models.contains(model_config_key(ctx, RawChatFunction::chat, "cfg", true)));
}

TEST(ModelManagerLookups, DetailRequestAndUserEntry) {
    auto ctx = context_of("u1");
    ctx.evaluation_traffic_control = chat::EvaluationTrafficControl{"vid", 3};
    ModelManager manager;
    manager.current_config_name = "cfg";
    EXPECT_FALSE(build_detail_param_request(manager, ctx, RawChatFunction::chat));  // no display record yet
    manager.maps.config_entries[model_config_key(ctx, RawChatFunction::chat, "cfg", true)] =
        display("C", true);
    manager.maps.config_entries[model_config_key(ctx, RawChatFunction::git_ai, "cfg", true)] =
        display("C");
    EXPECT_FALSE(build_detail_param_request(manager, ctx, RawChatFunction::git_ai));
    auto request = build_detail_param_request(manager, ctx, RawChatFunction::chat);
    ASSERT_TRUE(request);
    EXPECT_EQ(json::to_json_text(*request),
              R"({"function":"chat","config_names":null,"need_prompt":true,)"
              R"("current_config_info":{"config_name":"cfg","is_custom_model":true},"poly_prompt":true,)"
              R"("mode_type":null,"agent_type":null,"ab_force_vids":"vid","ab_autotest_advanced_mode":3,"access_type":0})");

    SharedModelManager shared;
    auto entry = http_test::run(get_user_model_entry(shared, ctx));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().display(), "failed to get application config: not set");
}

TEST(CatalogueSync, WritesEveryMapAndTheLookupsReadThem) {
    model_test::SealKeyGuard key;
    auto ctx = context_of("u1");
    auto chat_cfg = config("ds", ModelUsage::chat_completion, {"ds__v2", "ds__max"});
    chat_cfg.is_default = true;
    chat_cfg.config_source = 1;
    chat_cfg.model_detail_list->at(0).prompt_config_list = std::vector<ModelPromptConfig>{{"plan", std::nullopt, std::nullopt}};
    auto summary = config("sum", ModelUsage::summary, {"s1"});
    auto summary2 = config("sum2", ModelUsage::summary, {"s2"});
    summary2.is_default = true;
    auto repeated = config("sum", ModelUsage::summary, {"s1"});
    auto custom = config("holder", ModelUsage::chat_completion, {"cm"}, true);
    custom.custom_models = std::vector<std::string>{"mine-a", "mine-b"};
    auto stray = config("stray", ModelUsage::chat_completion, {"st"}, true);
    auto bad_flags = config("flags", ModelUsage::inline_chat, {"f"});
    bad_flags.extra_config = "not json";
    bad_flags.model_detail_list->at(0).model_extra_config = "null";

    auto response = response_of({chat_cfg, summary, summary2, repeated, custom, stray, bad_flags});
    response.request_at = {'1', '7', '0', '0', '0', '0', '0', '0', '0', '0'};
    response.request_pin = std::vector<std::uint8_t>(model_test::test_pin, model_test::test_pin + 16);
    ModelConfigMeta meta;
    meta.ab_versions = std::vector<std::string>{"ab1"};
    meta.client_config = R"({"enable_vond_next":true})";
    meta.encrypted_prompt_set = std::vector<ModelEcryptedPrompt>{model_test::sealed_prompt(
        "plan", R"({"prompt_key":"x.prompt_config.plan","prompt_version":"","prompt_label":"","metadata":{"name":"plan"},)"
                R"("prompt_list":[{"metadata":{"name":"system"},"content":"SYS"}]})")};
    response.data.metadata = meta;

    ModelMaps maps;
    auto done = build_model_maps(maps, ctx, RawChatFunction::chat, response, false);
    ASSERT_TRUE(done) << done.error().display();
    auto cfg_key = [&](std::string name, bool exact = true) {
        return model_config_key(ctx, RawChatFunction::chat, std::move(name), exact);
    };
    EXPECT_EQ(maps.user_entries.at(model_user_key(ctx)).enable_vond_next, true);
    EXPECT_EQ(maps.config_lists.at(model_function_key(ctx, RawChatFunction::chat)).size(), 8u);
    EXPECT_EQ(maps.config_models.at(cfg_key("ds")), (std::vector<std::string>{"ds__v2", "ds__max"}));
    EXPECT_EQ(maps.config_models.at(cfg_key("sum")), (std::vector<std::string>{"s1", "s1"}));
    EXPECT_TRUE(maps.config_models.contains(cfg_key("mine-a", false)));
    EXPECT_TRUE(maps.config_models.contains(cfg_key("mine-b", false)));
    EXPECT_FALSE(maps.config_models.contains(cfg_key("holder", false)));
    EXPECT_FALSE(maps.config_models.contains(cfg_key("stray", false)));
    EXPECT_FALSE(maps.config_entries.contains(cfg_key("stray", false)));
    EXPECT_EQ(names_under(maps, model_usage_key(ctx, RawChatFunction::chat, ModelUsage::summary, true)),
              (std::vector<std::string>{"sum", "sum2"}));
    EXPECT_EQ(names_under(maps, model_usage_key(ctx, RawChatFunction::chat, ModelUsage::default_, true)),
              std::vector<std::string>{"sum2"});
    EXPECT_EQ(names_under(maps, model_usage_key(ctx, RawChatFunction::chat, ModelUsage::custom_model, false)),
              (std::vector<std::string>{"mine-a", "mine-b"}));
    EXPECT_TRUE(maps.model_flags.contains(cfg_key("ds")));
    EXPECT_FALSE(maps.model_flags.contains(cfg_key("flags")));
    EXPECT_EQ(maps.config_limits.at(cfg_key("ds")), 1u);
    auto ds_key = model_prompt_config_key(ctx, RawChatFunction::chat, "ds", "ds__v2", true);
    const auto& record = maps.prompt_configs.at(ds_key);
    EXPECT_EQ(record.ab_versions, std::vector<std::string>{"ab1"});
    EXPECT_EQ(record.prompt_config_list->size(), 1u);
    EXPECT_EQ(maps.prompt_configs.at(model_prompt_config_key(ctx, RawChatFunction::chat, "ds", "ds__max", true))
                  .prompt_config_list->size(),
              0u);
    EXPECT_EQ(maps.prompt_template_sets.at(ds_key).at(0).at(0), "SYS");
    EXPECT_EQ(maps.model_details.at(ds_key).enable_todo_list, true);
    EXPECT_FALSE(maps.model_details.contains(model_prompt_config_key(ctx, RawChatFunction::chat, "flags", "f", true)));

    ModelManager manager;
    manager.merge(std::move(maps));
    auto by_kind = get_model_config_by_kind(manager, ctx, RawChatFunction::chat, ModelUsage::chat_completion,
                                            max_model_pick());
    ASSERT_TRUE(by_kind);
    EXPECT_EQ(by_kind->model_name, "ds__max");
    EXPECT_EQ(by_kind->config_name, "ds");
    EXPECT_TRUE(by_kind->is_preset);
    EXPECT_EQ(by_kind->application_config->enable_vond_next, true);
    EXPECT_EQ(by_kind->context_window_sizes, std::vector<std::int32_t>{1200});
    auto by_name = get_model_config_by_name(manager, ctx, RawChatFunction::chat, "ds", ModelPick{}, true);
    ASSERT_TRUE(by_name);
    EXPECT_EQ(by_name->prompt_set, "plan_");
    EXPECT_EQ(by_name->ab_versions, std::vector<std::string>{"ab1"});
    EXPECT_EQ(by_name->extra_config->enable_todo_list, true);
    EXPECT_FALSE(get_model_config_by_name(manager, ctx, RawChatFunction::chat, "ds", ModelPick{std::size_t{2}}, true));
    EXPECT_FALSE(get_model_config_by_name(manager, context_of("u2"), RawChatFunction::chat, "ds", ModelPick{}, true));
    EXPECT_FALSE(get_model_config_by_name(manager, context_of("u1", ""), RawChatFunction::chat, "ds", ModelPick{}, true));
    auto custom_model = get_model_config_by_name(manager, ctx, RawChatFunction::chat, "mine-a", ModelPick{}, false);
    ASSERT_TRUE(custom_model);
    EXPECT_FALSE(custom_model->is_preset);
    EXPECT_EQ(custom_model->config_source.value, 3);
}

TEST(CatalogueSync, EdgeCasesOfTheResponse) {
    model_test::SealKeyGuard key;
    auto ctx = context_of("u1");
    {
        ModelMaps maps;
        auto plain = config("c", ModelUsage::chat_completion, {"m"});
        plain.model_detail_list->at(0).prompt_config_list = std::vector<ModelPromptConfig>{{"k", std::nullopt, std::nullopt}};
        http_test::LogCapture log;
        ASSERT_TRUE(build_model_maps(maps, ctx, RawChatFunction::chat, response_of({plain}), true));
        EXPECT_EQ(maps.user_entries.at(model_user_key(ctx)), ApplicationConfig{});
        EXPECT_TRUE(maps.config_lists.empty());
        EXPECT_TRUE(maps.prompt_configs.at(model_prompt_config_key(ctx, RawChatFunction::chat, "c", "m", true))
                        .prompt_config_list->empty());
        EXPECT_NE(log.text().find("prompt config not found in stash"), std::string::npos);
    }
    {
        ModelMaps maps;
        auto response = response_of({config("c", ModelUsage::chat_completion, {"m"})});
        response.request_pin = {0xff, 0xfe};
        auto r = build_model_maps(maps, ctx, RawChatFunction::chat, response, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display().rfind("failed to process template ingredients: failed to convert seasoning info: ", 0),
                  0u);
        EXPECT_TRUE(maps.config_entries.empty());
        response.request_pin = {};
        response.request_at = {0xc3};
        auto at = build_model_maps(maps, ctx, RawChatFunction::chat, response, false);
        ASSERT_FALSE(at);
        EXPECT_NE(at.error().detail.find("failed to convert timing info: "), std::string::npos);
    }
    {
        // A prompt set that does not open fails the whole sync.
        ModelMaps maps;
        auto response = response_of({config("c", ModelUsage::chat_completion, {"m"})});
        response.data.metadata = ModelConfigMeta{};
        response.data.metadata->encrypted_prompt_set = std::vector<ModelEcryptedPrompt>{{"k", std::nullopt, std::nullopt, "!"}};
        auto r = parse_model_catalogue(maps, ctx, RawChatFunction::chat, response, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ModelManagerError::Kind::DecryptError);
        EXPECT_TRUE(maps.prompt_configs.empty());
    }
}

TEST(ModelListEntry, ConversionOfCatalogueEntries) {
    auto entry = config("ds", ModelUsage::chat_completion, {"ds__v2", "ds__dev", "ds__max"});
    auto& max = entry.model_detail_list->at(2);
    max.prompt_max_tokens = 30000;
    max.max_tokens = 2000;
    max.large_prompt_max_tokens = 64000;
    max.prompt_token_step_size = 16000;
    max.max_turn = 50;
    max.model_entitlement_usage_cost = 7;
    entry.model_detail_list->at(1).max_turn = 10;
    entry.model_detail_list->at(0).model_entitlement_usage_cost = 3;
    entry.display_config = display("DS");
    entry.display_config->multimodal = true;
    entry.display_config->fee_model_level = 3;
    entry.display_config->memory_display_config = MemoryDisplayConfig{true, true};
    entry.display_contact_config = R"({"existing":{"enable":false}})";
    auto m = model_config_from_catalogue_entry(entry);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, "ds");
    EXPECT_EQ(m->is_preset, true);
    EXPECT_EQ(m->config_source, 1);
    EXPECT_EQ(m->selectable, false);
    EXPECT_TRUE(m->multimodal);
    EXPECT_EQ(m->status, true);
    EXPECT_EQ(m->core_memory_enable_type, CoreMemoryEnableType::NewEnable);
    EXPECT_EQ(m->context_window_size->max, (std::vector<std::int32_t>{32000, 48000, 64000}));
    EXPECT_EQ(m->context_window_size->default_, 1200);
    EXPECT_EQ(m->max_turns->default_, 10u);
    EXPECT_EQ(m->max_turns->max, 50u);
    EXPECT_EQ(m->saas_usage->max, 7);
    EXPECT_EQ(m->saas_usage->default_, 3);
    EXPECT_EQ(json::to_text(*m->features),
              R"({"existing":{"enable":false},"context_windows":{"enable":true,"data":{"dev_context":1200,)"
              R"("max_context":64000,"max_context_list":[32000,48000,64000],"dev_turns":10,"max_turns":50}}})");

    auto personal = config("holder", ModelUsage::chat_completion, {"gpt__max"}, true);
    ModelCustomConfig custom_config;
    custom_config.ak = "AK";
    custom_config.status = false;
    custom_config.custom_model_id = 12;
    personal.model_detail_list->at(0).custom_config = custom_config;
    personal.model_detail_list->at(0).prompt_token_step_size = 0;
    personal.model_detail_list->at(0).large_prompt_max_tokens = 5;
    http_test::LogCapture log;
    auto p = model_config_from_catalogue_entry(personal);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "prov//gpt__max");
    EXPECT_EQ(p->config_source, 3);
    EXPECT_EQ(p->status, false);
    EXPECT_EQ(p->custom_model_id->value, 12);
    EXPECT_EQ(p->selectable, true);
    EXPECT_FALSE(p->features);
    EXPECT_EQ(p->context_window_size->max, std::vector<std::int32_t>{1200});
    EXPECT_NE(log.text().find("prompt_token_step must be greater than 0, got 0"), std::string::npos);

    auto hidden = entry;
    hidden.is_invisible_to_user = true;
    EXPECT_FALSE(model_config_from_catalogue_entry(hidden));
    EXPECT_FALSE(model_config_from_catalogue_entry(config("s", ModelUsage::summary, {"m"})));

    DetailParamResponseData data;
    data.config_info_list = {entry, hidden};
    for (auto [allow, forbidden] : std::vector<std::pair<std::optional<bool>, bool>>{{std::nullopt, false}, {true, false}, {false, true}}) {
        data.allow_tenant_user_add_model = allow;
        auto list = model_list_from_catalogue(data);
        EXPECT_EQ(list.model_list.size(), 1u);
        EXPECT_EQ(list.disable_custom_model, forbidden);
    }
}

}  // namespace
}  // namespace corvo::model
