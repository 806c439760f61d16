#include "domain/rules/rules_context.hpp"

#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/rules/rule_service.hpp"
#include "infrastructure/branding/mask_brand.hpp"


namespace corvo::rules {

std::uint64_t rules_budget(const model::CustomModel* model) {
    if (model && model->extra_config && model->extra_config->v3_custom_rules_max_chars)
        return *model->extra_config->v3_custom_rules_max_chars;
    return default_rules_budget;
}

FormattedRules format_rule_list(const std::vector<SharedRule>& rules, std::uint64_t budget, bool with_header,
                                bool with_content) {
    FormattedRules out;
    std::uint64_t total = 0;
    for (const auto& rule : rules) {
        std::string header;
        if (with_header) {
            header = "- " + rule->path;
            if (rule->description) header += ": " + *rule->description;
            header += '\n';
        }
        std::string content;
        if (with_content) content = rule->content + '\n';
        total += header.size() + content.size();
        if (total > budget) {
            out.cut = true;
            break;
        }
        out.text += header;
        out.text += content;
    }
    return out;
}

std::string render_rules_block(const std::vector<SharedRule>& always_applied, const std::vector<SharedRule>& user,
                               const std::vector<SharedRule>& agent_requestable, std::uint64_t budget) {
    if (always_applied.empty() && user.empty() && agent_requestable.empty()) return {};
    auto left = [](std::uint64_t budget, const std::string& used) {
        return used.size() > budget ? 0 : budget - used.size();
    };
    const auto always = format_rule_list(always_applied, budget, true, true);
    const std::uint64_t after_always = left(budget, always.text);
    const auto users = format_rule_list(user, after_always, false, true);
    const auto requestable = format_rule_list(agent_requestable, left(after_always, users.text), true, false);

    std::string out = "<rules>\n";
    auto section = [&out](bool present, const char* open, const FormattedRules& rules, const char* note,
                          const char* close) {
        if (!present) return;
        out += open;
        out += '\n';
        out += rules.text;
        if (rules.cut) {
            out += note;
            out += '\n';
        }
        out += close;
        out += "\n\n";
    };
    section(!always_applied.empty(),
            "<always_applied_workspace_rules description=\"These are workspace-level rules that the agent must always "
            "follow.\">",
            always, "[always applied workspace rules omitted due to size limit]", "</always_applied_workspace_rules>");
    section(!agent_requestable.empty(),
            "<agent_requestable_workspace_rules description=\"These are workspace-level rules that the agent should "
            "follow. They can request the full details of the rule with the Read tool.\">",
            requestable, "[agent requestable rules omitted due to size limit]", "</agent_requestable_workspace_rules>");
    section(!user.empty(),
            "<user_rules description=\"These are rules set by the user that you should follow if appropriate.\">", users,
            "[user rules omitted due to size limit]", "</user_rules>");
    out += "</rules>\n";
    return out;
}

namespace {

namespace asio = boost::asio;

asio::awaitable<void> render_rules(std::shared_ptr<RuleServiceRegistry> registry, chat::AgentContext context,
                                   std::uint64_t budget, std::string config_name, VariablesMap& variables) {
    if (!registry) co_return;
    auto service = co_await registry->get_project_rule_service(context);
    auto workspace = service->get_workspace_rules();
    auto group = [&workspace](RuleApplyMode mode) {
        auto found = workspace.find(mode);
        return found == workspace.end() ? std::vector<SharedRule>{} : found->second;
    };
    std::string block = render_rules_block(group(RuleApplyMode::always_apply), service->get_global_rules(),
                                           group(RuleApplyMode::model_decision), budget);
    if (block.empty()) co_return;
    dynamic_config::DynamicMbConfigSource source(context);
    if (auto mask = co_await branding::load_mask_brand_config(source, std::move(config_name)))
        block = branding::mask_brand_text(block, branding::brand_mask_rules(mask->mb_rules));
    variables["environment_context"] = std::move(block);
}

asio::awaitable<void> fill_environments(std::optional<protocol::RuntimeEnvironmentListResponse> list,
                                        EnvironmentHint hint, VariablesMap& variables) {
    if (!list) co_return;
    variables["init_env_enabled"] = "true";
    variables["actived_environments"] = hint ? hint(list->actived_environments) : std::string();
    std::string supported;
    for (const auto& environment : list->supported_environments) {
        if (!supported.empty()) supported += '\n';
        supported += "- " + environment.name + ": tls";
    }
    variables["supported_environments"] = std::move(supported);
}

}  // namespace

// Each reads what it needs of its arguments before the returned work starts; the work holds copies.
asio::awaitable<void> EnvironmentContextServiceImpl::render_rules_context(chat::AgentContext context,
                                                                          const model::CustomModel* model_info,
                                                                          VariablesMap& variables) {
    return render_rules(rules_, std::move(context), rules_budget(model_info),
                        model_info ? model_info->config_name : std::string(), variables);
}

asio::awaitable<void> EnvironmentContextServiceImpl::get_environment_info(const chat::TurnFacts& entity,
                                                                          VariablesMap& variables) {
    return fill_environments(entity.runtime_environment_list(), hint_, variables);
}

}  // namespace corvo::rules
