#include "domain/plan/simple_service_v2/turn_start_rules.hpp"

#include "corvo/base/log.hpp"

namespace corvo::plan {

namespace {

void append(std::vector<adapter::RawRule>& out, const std::vector<ScannedRule>& rules, std::string_view type) {
    for (const auto& r : rules) out.push_back({r.path, r.content, std::string(type), r.description});
}

}  // namespace

std::vector<adapter::RawRule> collect_raw_rules(const std::vector<ScannedRule>& always_apply,
                                                const std::vector<ScannedRule>& global,
                                                const std::vector<ScannedRule>& model_decision) {
    std::vector<adapter::RawRule> out;
    out.reserve(always_apply.size() + global.size() + model_decision.size());
    append(out, always_apply, "AlwaysApply");
    append(out, global, "user");
    append(out, model_decision, "ModelDecision");
    return out;
}

TruncatedRules truncate_raw_rules(std::vector<adapter::RawRule> rules, std::size_t max_chars) {
    TruncatedRules out;
    for (auto& rule : rules) {
        for (const auto* text : {&rule.file_path, &rule.content, &rule.description})
            out.total_chars += text->has_value() ? (*text)->size() : 0;
        if (out.total_chars > max_chars) break;
        out.kept.push_back(std::move(rule));
    }
    return out;
}

std::vector<adapter::RawRule> raw_rules_for_turn(RawRulesScan scan, const RawRuleMask& mask, std::size_t max_chars) {
    std::string kinds;
    for (auto kind : scan.project_kinds) {
        if (!kinds.empty()) kinds += ", ";
        kinds += kind;
    }
    CORVO_LOG_INFO("[RawRules] decouple_enabled=true, global_rules={}, project_rules_types=[{}], should_mask={}",
                   scan.global.size(), kinds, mask ? "true" : "false");
    auto rules = collect_raw_rules(scan.always_apply, scan.global, scan.model_decision);
    if (mask) {
        for (auto& rule : rules)
            for (auto* text : {&rule.file_path, &rule.content, &rule.description})
                if (*text) *text = mask(**text);
    }
    auto length = [](const std::optional<std::string>& text) { return text ? text->size() : 0; };
    for (std::size_t i = 0; i < rules.size(); ++i)
        CORVO_LOG_INFO("[RawRules] rule[{}]: type={}, path={}, content_len={}, desc_len={}", i,
                       rules[i].rule_type.value_or(""), rules[i].file_path.value_or(""), length(rules[i].content),
                       length(rules[i].description));
    const std::size_t before = rules.size();
    auto cut = truncate_raw_rules(std::move(rules), max_chars);
    CORVO_LOG_INFO("[RawRules] pre_truncate={}, post_truncate={}, raw_rules_max_chars={}, total_chars={}", before,
                   cut.kept.size(), max_chars, cut.total_chars);
    return std::move(cut.kept);
}

bool is_plain_folder_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

std::uint64_t inbox_check_interval_ms(std::int64_t configured) {
    return configured < 1 ? 1000 : static_cast<std::uint64_t>(configured);
}

}  // namespace corvo::plan
