#include "domain/chat/chat_model_choice.hpp"

#include "corvo/base/log.hpp"
#include "domain/model/model_catalogue_sync.hpp"
#include "domain/model/model_config_builder.hpp"
#include "domain/records/model/model_extra_config.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/model_events.hpp"

#include <array>
#include <utility>

namespace corvo::chat {

namespace asio = boost::asio;
using agent_v3::AgentType;
using model::AgentScene;
using model::CustomModel;

namespace {

using ChoiceResult = std::expected<CustomModel, model::AutoModelSelectionError>;

constexpr std::array<std::string_view, 31> display_names = {
    "Custom",
    "Builder",
    "BuilderWithMcp",
    "Chat",
    "InlineChat",
    "Reader",
    "UIBuilder",
    "UIBuilderDocument",
    "UIBuilderProjectPreparation",
    "UIBuilderCoding",
    "UIDevBuilder",
    "VondCoder",
    "VondCoderSearch",
    "BuilderV3",
    "BuilderWithMcpV3",
    "ChatV3",
    "CustomV3",
    "VondBuilder",
    "VondBuilderSearch",
    "VondBuilderDocument",
    "VondBuilderProjectPreparation",
    "VondBuilderDev",
    "VondBuilderWebDevelopment",
    "RefactorScoper",
    "RefactorFinder",
    "RefactorPlanner",
    "RefactorIncrementer",
    "CodeReviewer",
    "DSLAgent",
    "CodeReviewSummary",
    "RevaveduUpdate",
};

// The variants of the scenes whose agents run the development build of a model end in "__dev".
model::ModelPick scene_variant_pick(AgentScene scene) {
    switch (scene) {
        case AgentScene::ui_builder_v2:
        case AgentScene::vond_coder:
        case AgentScene::vond_builder:
        case AgentScene::chat_v3:
        case AgentScene::builder_v3: return model::dev_model_pick();
        default: return model::v2_model_pick();
    }
}

// A user-configured model on the catalogue's template: tuning from the template, connection and
// selection from the user's model.
CustomModel merge_on_template(CustomModel t, CustomModel r, bool placeholder) {
    CustomModel m;
    m.extra_config = std::move(t.extra_config);
    m.max_turn = t.max_turn;
    m.encrypted_model_params = std::move(t.encrypted_model_params);
    m.ab_versions = std::move(t.ab_versions);
    m.prompt_set = std::move(t.prompt_set);
    m.display_options = std::move(t.display_options);
    m.prompt_max_tokens = t.prompt_max_tokens;
    if (m.prompt_max_tokens && *m.prompt_max_tokens < 1) m.prompt_max_tokens = 30000;
    m.toolcall_history_max_tokens = t.toolcall_history_max_tokens;
    m.max_tokens = t.max_tokens;

    m.provider = std::move(r.provider);
    m.display_model_name = std::move(r.display_model_name);
    m.ak = std::move(r.ak);
    m.base_url = std::move(r.base_url);
    m.sk = std::move(r.sk);
    m.region = std::move(r.region);
    m.session_token = std::move(r.session_token);
    m.auth_type = r.auth_type;
    m.persist_meta = std::move(r.persist_meta);
    m.application_config = std::move(r.application_config);
    m.context_window_sizes = std::move(r.context_window_sizes);
    m.use_remote_service = r.use_remote_service;
    m.config_source = r.config_source;
    m.multimodal = r.multimodal;
    m.function_extra_config = std::move(r.function_extra_config);
    m.raw_chat_function = r.raw_chat_function;

    m.is_preset = false;
    if (placeholder) {
        m.config_name = std::move(r.config_name);
        m.model_name = std::move(r.model_name);
    } else {
        m.config_name = std::move(t.config_name);
        m.model_name = std::move(t.model_name);
    }
    return m;
}

// The turn's starting model from the back end's pick, merged into the catalogue so that the
// lookups that follow find it.
asio::awaitable<ChoiceResult> auto_selected_model(ChatModelSources sources, AgentContext context,
                                                  ChatModelRequest request, AgentScene scene) {
    using Error = model::AutoModelSelectionError;
    auto call = sources.auto_pick(context, request.agent_type, request.chat_session_id, request.user_message_id,
                                  request.require_multimodal);
    auto pick = co_await std::move(call);
    if (!pick) co_return std::unexpected(Error::remote_service(std::move(pick.error())));
    if (pick->data.config_info_list.empty()) co_return std::unexpected(Error::override_config_name("model info is empty"));

    const auto& entry = pick->data.config_info_list.front();
    std::optional<CustomModel> chosen;
    const auto display_custom =
        entry.display_config ? entry.display_config->is_custom_model : std::optional<bool>();
    if (entry.usage != model::ModelUsage::custom_model &&
        model::model_source_of_entry(entry.config_source, display_custom).second) {
        chosen = default_model_info();
        chosen->config_name = entry.config_name;
        chosen->model_name = entry.config_name;
    } else {
        std::optional<model::ModelDetailInfo> detail;
        model::ModelExtraConfig settings;
        if (entry.model_detail_list && !entry.model_detail_list->empty()) {
            detail = entry.model_detail_list->front();
            if (detail->model_extra_config)
                if (auto decoded = model::decode_model_extra_config(*detail->model_extra_config))
                    settings = std::move(*decoded);
        }
        std::optional<model::ApplicationConfig> application;
        if (pick->data.metadata && pick->data.metadata->client_config)
            if (auto decoded = model::decode_application_config(*pick->data.metadata->client_config))
                application = std::move(*decoded);
        chosen = model::custom_model_from_catalogue_entry(model_config_key(entry), std::move(detail),
                                                          entry.display_config, std::move(settings),
                                                          std::move(application), entry.config_source);
    }

    CORVO_LOG_INFO("parse auto selected model info");
    auto parsed = sources.catalogue->parse_pick(context, scene, std::move(*pick));
    if (!parsed) {
        CORVO_LOG_ERROR("parse auto selected model info failed: {}", parsed.error());
        co_return std::unexpected(Error::override_config_name(std::move(parsed.error())));
    }
    auto merge = sources.catalogue->merge_pick(std::move(*parsed));
    auto merged = co_await std::move(merge);
    if (!merged) {
        CORVO_LOG_ERROR("update model info failed: {}", merged.error());
        co_return std::unexpected(Error::override_config_name(std::move(merged.error())));
    }
    CORVO_LOG_INFO("parse auto selected model info done");
    if (!chosen) chosen = request.requested;
    co_return std::move(*chosen);
}

// A catalogue model the catalogue does not hold.
asio::awaitable<CustomModel> fallback_model(ChatModelSources sources, AgentContext context,
                                            AgentType agent_type, CustomModel r) {
    CORVO_LOG_INFO("model fallback, at: {}, config_name: {}", agent_type_display_name(agent_type), r.config_name);
    if (agent_type == AgentType::ui_builder || agent_type == AgentType::vond_coder ||
        agent_type == AgentType::vond_builder) {
        auto builder = builder_default_model(sources.dynamic_config, context, agent_type);
        co_return co_await std::move(builder);
    }
    CustomModel m = r;
    m.model_name = telemetry::fallback_model_name(telemetry::drelm_context_of(context), agent_v3::agent_type_as_str(agent_type),
                                                  r.config_name, r.model_name, r.display_model_name);
    co_return m;
}

}  // namespace

AgentScene scene_of_agent_type(AgentType type) { return model::raw_chat_function_of_agent_type(type); }

std::string_view agent_type_display_name(AgentType type) {
    const auto code = static_cast<std::size_t>(type);
    return code < display_names.size() ? display_names[code] : std::string_view("Unknown");
}

bool model_supports_max_mode(const model::ModelManager& manager, const AgentContext& context, AgentScene scene,
                             const std::string& config_name, bool is_preset) {
    auto lookup = [&](const std::string& name) -> std::optional<bool> {
        auto it = manager.maps.config_entries.find(model::model_config_key(context, scene, name, is_preset));
        if (it == manager.maps.config_entries.end()) return std::nullopt;
        if (it->second.max_mode.value_or(false)) return true;
        return it->second.is_dollar_max.value_or(false);
    };
    if (auto own = lookup(config_name)) return *own;
    if (is_preset) return false;
    return lookup(std::string(model::placeholder_config_name)).value_or(false);
}

ChatModelSources chat_model_sources(model::SharedModelManager* manager,
                                    std::shared_ptr<model::AutoModePrefetch> prefetch,
                                    std::shared_ptr<model::AutoModeCatalogue> catalogue) {
    ChatModelSources sources;
    sources.manager = manager;
    sources.catalogue = std::move(catalogue);
    sources.dynamic_config = default_dynamic_config_reader();
    sources.auto_pick = [prefetch = std::move(prefetch)](const AgentContext& context, AgentType agent_type,
                                                         std::string chat_session_id, std::string user_message_id,
                                                         bool require_multimodal) {
        return prefetch->resolve_auto_model_info(context, std::move(user_message_id), std::move(chat_session_id),
                                                 agent_type, require_multimodal);
    };
    return sources;
}

asio::awaitable<CustomModel> builder_default_model(DynamicConfigReader dynamic_config,
                                                   AgentContext context, AgentType agent_type) {
    std::string_view first = "kimi-k2-0905";
    std::string_view second = "kimi-k2__max";
    if (agent_type == AgentType::vond_coder) {
        if (is_cn_region(context.user_info.region)) {
            first = "Mirabu_1_6";
            second = "Mirabu_1_6__max";
        } else {
            first = "gpt-5";
            second = "gpt-5__max";
        }
    }
    CustomModel m = default_model_info();
    auto read = dynamic_config(context);
    dynamic_config::FetchResult config = co_await std::move(read);
    if (config && config->kesto_app.vond_builder_config_name) {
        m.config_name = *config->kesto_app.vond_builder_config_name;
        m.model_name = m.config_name;
        co_return m;
    }
    if (config) CORVO_LOG_WARN("No custom model configured, using default model: {}", first);
    else CORVO_LOG_WARN("Failed to get custom model: {}, fallback to default model: {}", config.error().display(), first);
    m.config_name = std::string(first);
    m.model_name = std::string(second);
    co_return m;
}

asio::awaitable<ChoiceResult> resolve_chat_model(ChatModelSources sources, AgentContext context,
                                                 ChatModelRequest request) {
    auto& manager = *sources.manager;

    if (request.agent_type == AgentType::inline_chat) {
        CORVO_LOG_INFO("InlineChat get custom model");
        std::optional<CustomModel> found;
        {
            auto guard = co_await manager.read();
            found = model::get_model_config_by_kind(*guard, context, AgentScene::inline_chat,
                                                    model::ModelUsage::default_);
        }
        CustomModel m = found ? std::move(*found) : request.requested;
        CORVO_LOG_INFO("InlineChat get custom model done");
        m.persist_meta = request.requested.persist_meta;
        co_return m;
    }

    const AgentScene scene = scene_of_agent_type(request.agent_type);

    CustomModel r;
    if (!request.selection) {
        r = request.requested;
    } else {
        CORVO_LOG_INFO("agent get custom model");
        if (request.selection->strategy == model::SmartSelectionStrategy::automatic) {
            auto pick = auto_selected_model(sources, context, request, scene);
            auto picked = co_await std::move(pick);
            if (!picked) {
                CORVO_LOG_INFO("agent get custom model done");
                co_return std::unexpected(std::move(picked.error()));
            }
            r = std::move(*picked);
        } else {
            r = request.requested;
        }
        r.persist_meta = model::PersistCustomModelMeta{request.selection};
        CORVO_LOG_INFO("agent get custom model done");
    }

    model::ModelPick pattern = scene_variant_pick(scene);
    if (request.selection && request.selection->strategy == model::SmartSelectionStrategy::max) {
        auto guard = co_await manager.read();
        if (model_supports_max_mode(*guard, context, scene, r.config_name, r.is_preset)) pattern = model::max_model_pick();
    }

    CustomModel result;
    if (r.is_preset) {
        std::optional<CustomModel> found;
        {
            auto guard = co_await manager.read();
            found = model::get_model_config_by_name(*guard, context, scene, r.config_name, pattern, true);
        }
        if (found) {
            result = std::move(*found);
        } else {
            auto fallback = fallback_model(sources, context, request.agent_type, r);
            result = co_await std::move(fallback);
        }
    } else {
        std::optional<CustomModel> found;
        bool placeholder = false;
        {
            auto guard = co_await manager.read();
            found = model::get_model_config_by_name(*guard, context, scene, r.config_name, pattern, false);
        }
        if (!found) {
            placeholder = true;
            auto guard = co_await manager.read();
            found = model::get_model_config_by_name(*guard, context, scene,
                                                    std::string(model::placeholder_config_name), pattern, false);
        }
        if (found) result = merge_on_template(std::move(*found), r, placeholder);
        else result = request.requested;
    }

    result.persist_meta = r.persist_meta;
    result.raw_chat_function = model::CustomModelFunction(scene);
    context_window_prompt_limit(result, request.context_window_size);
    co_return result;
}

}  // namespace corvo::chat
