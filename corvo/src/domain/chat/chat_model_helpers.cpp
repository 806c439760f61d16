#include "domain/chat/chat_model_helpers.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "domain/model/model_catalogue_sync.hpp"

#include <algorithm>
#include <cctype>

namespace corvo::chat {

using agent_v3::AgentType;

std::optional<AgentTaskServiceStrategy> parse_forced_task_strategy(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // Only ASCII letters can lower-case into "cloud" or "local", so ASCII lower-casing decides
    // exactly as full Unicode lower-casing would.
    std::string lower = *value;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "cloud") return AgentTaskServiceStrategy::cloud_agent;
    if (lower == "local") return AgentTaskServiceStrategy::local;
    return std::nullopt;
}

std::optional<AgentTaskServiceStrategy> force_task_strategy() {
    return parse_forced_task_strategy(base::read_env_var(base::env::force_task_strategy));
}

bool supports_cloud_agent(AgentType type) {
    const auto code = static_cast<int>(type);
    return code <= 4 || code == 11 || (code >= 13 && code <= 17) || (code >= 23 && code <= 29);
}

std::string ab_versions_text(const model::CustomModel& model) {
    std::string out;
    if (!model.ab_versions) return out;
    for (std::size_t i = 0; i < model.ab_versions->size(); ++i) {
        if (i) out += ',';
        out += (*model.ab_versions)[i];
    }
    return out;
}

bool model_in_max_mode(const model::CustomModel& model) {
    if (!model.model_name.ends_with("__max")) return false;
    if (model.persist_meta && model.persist_meta->smart_selection)
        return model.persist_meta->smart_selection->strategy == model::SmartSelectionStrategy::max;
    return true;
}

void apply_context_window_choice(model::CustomModel& model, bool use_window, std::int32_t requested) {
    if (!use_window) return;
    const bool larger_window = model_in_max_mode(model) ||
                               model::extra_setting(model, &model::ModelExtraConfig::v2_max_mode_enabled).value_or(false);
    if (!larger_window) return;
    if (!model.context_window_sizes || !model.max_tokens) return;
    const auto& sizes = *model.context_window_sizes;
    if (std::find(sizes.begin(), sizes.end(), requested) == sizes.end()) return;
    // 32-bit arithmetic that wraps rather than overflowing.
    model.prompt_max_tokens = static_cast<std::int32_t>(static_cast<std::uint32_t>(requested) -
                                                        static_cast<std::uint32_t>(*model.max_tokens));
}

void context_window_prompt_limit(model::CustomModel& model, std::optional<std::int32_t> requested) {
    if (requested) apply_context_window_choice(model, true, *requested);
}

std::string model_config_key(const model::ModelConfigInfo& entry) {
    if (model::config_is_exact(entry)) return entry.config_name;
    if (entry.model_detail_list && !entry.model_detail_list->empty()) {
        const auto& first = entry.model_detail_list->front();
        return first.provider.value_or(std::string()) + "//" + first.model_name;
    }
    return entry.config_name;
}

bool is_cn_region(std::string_view region) { return region == "cn"; }

DynamicConfigReader default_dynamic_config_reader() {
    return [](const AgentContext& context) { return dynamic_config::get_dynamic_config_with_fetch(context, 1000); };
}

boost::asio::awaitable<std::optional<std::uint32_t>> get_chat_message_query_limit(DynamicConfigReader read,
                                                                                  AgentContext context) {
    auto fetch = read(context);
    dynamic_config::FetchResult config = co_await std::move(fetch);
    if (!config) {
        CORVO_LOG_WARN("get_chat_message_query_limit error: {}", config.error().display());
        co_return std::optional<std::uint32_t>(0);
    }
    const auto& features = config->kesto_app.ai_features;
    if (!features || !features->chat_message_query_limit) co_return std::nullopt;
    co_return static_cast<std::uint32_t>(*features->chat_message_query_limit);
}

boost::asio::awaitable<std::optional<std::uint32_t>> get_chat_message_query_limit(AgentContext context) {
    const auto read = default_dynamic_config_reader();
    auto limit = get_chat_message_query_limit(read, context);
    co_return co_await std::move(limit);
}

}  // namespace corvo::chat
