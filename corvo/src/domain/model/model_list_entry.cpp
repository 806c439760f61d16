/*
 * Turns catalogue configurations into the entries of a model list. A configuration is first
 * checked for usage and visibility, then its entry is filled from its own fields, its display
 * settings and its per-model details. The first detail serves the name, the last one the provider,
 * icon and custom settings, and those matched by the max, dev and v2 patterns the windows, turns
 * and costs. The detail pointers passed between the helpers refer into the configuration given by
 * the caller, so they are valid only as long as it is.
 */
#include "domain/model/model_list_entry.hpp"

#include "domain/model/model_config_builder.hpp"
#include "domain/model/model_manager.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/object.hpp>

namespace corvo::model {

namespace bj = boost::json;

namespace {

// Runs the pick over the model names, then searches for the chosen name again, because
// pick_model_name answers a name and not a position. If two details share that name, the first one
// wins. Null means no name matched.
const ModelDetailInfo* detail_matching(const std::vector<ModelDetailInfo>& details, const ModelPick& pick) {
    std::vector<std::string> names;
    names.reserve(details.size());
    for (const auto& d : details) names.push_back(d.model_name);
    auto name = pick_model_name(pick, names);
    if (!name) return nullptr;
    for (const auto& d : details)
        if (d.model_name == *name) return &d;
    return nullptr;
}

std::optional<std::int32_t> budget_of(const ModelDetailInfo* detail) {
    if (!detail) return std::nullopt;
    auto budget = context_budget_of_detail(*detail);
    if (!budget) return std::nullopt;
    // The budget is 64-bit but the entry holds 32 bits, so it is clamped before the cast:
    // 3000000000 becomes 2147483647 instead of wrapping to a negative number.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(*budget, INT32_MIN, INT32_MAX));
}

std::optional<std::vector<std::int32_t>> windows_of(const ModelDetailInfo* detail) {
    if (!detail) return std::nullopt;
    return context_window_sizes_of_detail(*detail);
}

// Keeps an absent value visible in the JSON as an explicit null, so the key is still there.
template <class T>
bj::value or_null(const std::optional<T>& v) {
    return v ? bj::value(*v) : bj::value(nullptr);
}

}  // namespace

std::optional<ModelConfig> model_config_from_catalogue_entry(const ModelConfigInfo& entry) {
    if (entry.usage != ModelUsage::chat_completion) return std::nullopt;
    if (entry.is_invisible_to_user.value_or(false)) return std::nullopt;
    // Static, so that the reference below has an object to bind to when the entry has no display
    // settings; the reads that follow then need no null checks.
    static const ModelDisplayConfig no_display{};
    const ModelDisplayConfig& display = entry.display_config ? *entry.display_config : no_display;
    auto [source, preset] = model_source_of_entry(entry.config_source, display.is_custom_model);
    const auto* details = entry.model_detail_list ? &*entry.model_detail_list : nullptr;
    const ModelDetailInfo* first = details && !details->empty() ? &details->front() : nullptr;

    ModelConfig m;
    // A preset goes by its configuration name, and so does an entry without details. Otherwise the
    // name is built from the first detail: provider "p" and model "m" give "p//m", and a missing
    // provider gives "//m".
    if (preset || !first) m.name = entry.config_name;
    else m.name = first->provider.value_or("") + "//" + first->model_name;
    m.custom_config = entry.extra_config;
    m.display_name = display.display_name;
    m.model_type = display.model_capability;
    m.tags = display.tags;
    m.feedback_group_link = display.feedback_group_link;
    m.commercial_info = display.commercial_info;
    m.fee_model_level = display.fee_model_level;
    m.is_new = display.is_new;
    m.is_beta = display.is_beta;
    m.builder = display.builder;
    m.max_mode = display.max_mode;
    m.is_dollar_max = display.is_dollar_max;
    m.is_max_default = display.is_max_default;
    m.is_internal_usage_limit = display.is_internal_usage_limit;
    m.is_l4_repo_restricted = display.is_l4_repo_restricted;
    m.multimodal = display.multimodal.value_or(false);
    // Level 3 is selectable only with an explicit can_use_super_model; an absent flag counts as
    // no. Other levels are selectable regardless of that flag.
    m.selectable = display.fee_model_level == 3 ? display.can_use_super_model.value_or(false) : true;
    m.config_source = static_cast<std::uint8_t>(source.value);
    m.is_preset = preset;
    m.is_default = entry.is_default;
    // Without a memory setting the type is left as it is. A disabled setting wins over is_new,
    // which only separates NewEnable from Enable.
    if (const auto& memory = display.memory_display_config)
        m.core_memory_enable_type = !memory->enable ? CoreMemoryEnableType::Disable
                                    : memory->is_new ? CoreMemoryEnableType::NewEnable
                                                     : CoreMemoryEnableType::Enable;

    // With a single detail this is the same one as `first`; with several, the name and the
    // provider shown can come from different details.
    const ModelDetailInfo* last = details && !details->empty() ? &details->back() : nullptr;
    if (last) {
        m.provider = last->provider;
        m.icon = last->icon;
        m.prompt_max_tokens = last->prompt_max_tokens;
        if (const auto& custom = last->custom_config) {
            m.ak = custom->ak;
            m.base_url = custom->base_url;
            m.sk = custom->sk;
            m.region = custom->region;
            m.auth_type = custom->auth_type;
            if (custom->custom_model_id) m.custom_model_id = Int64AsText{*custom->custom_model_id};
            m.is_custom_base_url = custom->is_custom_base_url;
            m.client_connect = custom->client_connect;
        }
    }
    // The switch decides whenever it is present, even when it is false. Without it a custom model
    // takes the status of the last detail's custom settings, which may be absent, and other models
    // count as on.
    if (entry.config_switch) m.status = entry.config_switch;
    else if (display.is_custom_model.value_or(false)) m.status = last && last->custom_config ? last->custom_config->status : std::nullopt;
    else m.status = true;

    const ModelDetailInfo* max = nullptr;
    const ModelDetailInfo* dev = nullptr;
    // An empty detail list still sets the three records below, with their members absent; only a
    // missing list leaves them untouched.
    if (details) {
        max = detail_matching(*details, max_model_pick());
        dev = detail_matching(*details, dev_model_pick());
        const ModelDetailInfo* v2 = detail_matching(*details, v2_model_pick());
        m.context_window_size = ModelContextWindowSize{windows_of(max), budget_of(dev)};
        m.max_turns = ModelMaxTurnsInfoEnterprisePersonal{dev ? dev->max_turn : std::nullopt,
                                                          max ? max->max_turn : std::nullopt};
        m.saas_usage = SaasUsage{max ? max->model_entitlement_usage_cost : std::nullopt,
                                 v2 ? v2->model_entitlement_usage_cost : std::nullopt};
    }

    if (entry.display_contact_config) {
        auto parsed = json::parse_strict(*entry.display_contact_config, json::default_max_depth);
        // Text that does not parse, or parses to something other than an object, leaves `features`
        // unset; the rest of the entry is still returned.
        if (parsed && parsed->value.is_object()) {
            bj::object features = std::move(parsed->value.get_object());
            // Replaces a "provider" feature that came with the parsed text. A preset keeps
            // whatever the text said.
            if (!preset) {
                bj::object provider{{"enable", true}};
                if (first && first->provider) provider["data"] = bj::object{{"provider_name", *first->provider}};
                features["provider"] = std::move(provider);
            }
            auto windows = windows_of(max);
            bj::object data;
            data["dev_context"] = or_null(budget_of(dev));
            // The last window size stands as the maximum: sizes 100 and 200 give max_context 200
            // and the list [100, 200]. An empty list gives null and [], absent sizes give null for
            // both.
            data["max_context"] = windows && !windows->empty() ? bj::value(windows->back()) : bj::value(nullptr);
            if (windows) {
                bj::array list;
                for (auto w : *windows) list.push_back(w);
                data["max_context_list"] = std::move(list);
            } else {
                data["max_context_list"] = nullptr;
            }
            data["dev_turns"] = or_null(dev ? dev->max_turn : std::nullopt);
            data["max_turns"] = or_null(max ? max->max_turn : std::nullopt);
            features["context_windows"] = bj::object{{"enable", true}, {"data", std::move(data)}};
            m.features = bj::value(std::move(features));
        }
    }
    return m;
}

ModelListResponse model_list_from_catalogue(const DetailParamResponseData& data) {
    ModelListResponse out;
    // Room for the whole catalogue, an upper bound, since entries that are not offered are
    // skipped.
    out.model_list.reserve(data.config_info_list.size());
    for (const auto& entry : data.config_info_list)
        if (auto m = model_config_from_catalogue_entry(entry)) out.model_list.push_back(std::move(*m));
    out.disable_custom_model = data.allow_tenant_user_add_model.has_value() && !*data.allow_tenant_user_add_model;
    return out;
}

}  // namespace corvo::model
