#include "domain/rules/rules_context.hpp"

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

}  // namespace corvo::rules
