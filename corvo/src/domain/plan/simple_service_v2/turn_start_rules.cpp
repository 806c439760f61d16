#include "domain/plan/simple_service_v2/turn_start_rules.hpp"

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
