/*
 * Checks a text against the security rules an agent context carries and maps the filter's result
 * to the service's own outcome. A check converts each delivered record to a filter rule, keeps the
 * enabled ones for the wanted scene and execution point, and runs the filter over the text with
 * those. A block also starts an audit task in the service's task set, which goes on after the
 * check has returned. The check does not consult should_apply itself, so a caller has to ask that
 * first.
 */
#include "domain/content_security/content_security_service.hpp"

#include "domain/adapter/gateway_calls.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

namespace corvo::content_security {
namespace {

constexpr std::int32_t blocked_audit_type = 55;

std::string_view rule_type_name(RuleType type) { return type == RuleType::Regex ? "Regex" : "Script"; }

// Log text of an optional code: an unset rule type gives "None", code 2 gives "Some(Script)". The
// code passes through the same mapping as the conversion, so the log shows the value the rule will
// get.
template <class Code, class Name>
std::string optional_name(const std::optional<Code>& code, Name name) {
    if (!code) return "None";
    return "Some(" + std::string(name(code->value)) + ")";
}

// Only code 2 selects the second value here; an unknown code falls back to the first, so the
// mapping cannot fail.
RuleType rule_type_of(std::int64_t code) { return code == 2 ? RuleType::Script : RuleType::Regex; }
// An unknown action code becomes Block, the stricter of the two actions.
ActionType action_of(std::int64_t code) { return code == 2 ? ActionType::Desensitize : ActionType::Block; }
// The delivered codes start at 1 while the enums start at 0, so a code must be mapped and never
// cast: 3 is KnowledgeUpload, 2 is Completion, and 1 or an unknown 7 is Chat.
SceneType scene_of(std::int64_t code) {
    return code == 3 ? SceneType::KnowledgeUpload : code == 2 ? SceneType::Completion : SceneType::Chat;
}
RulePoint point_of(std::int64_t code) { return code == 2 ? RulePoint::Post : RulePoint::Pre; }

// Scene and SceneType are separate enums, one for the service's callers and one for the filter. A
// new scene needs a case here, or it is checked against the Chat rules by the final return.
SceneType scene_type_of(Scene scene) {
    switch (scene) {
        case Scene::Chat: return SceneType::Chat;
        case Scene::Completion: return SceneType::Completion;
        case Scene::KnowledgeUpload: return SceneType::KnowledgeUpload;
    }
    return SceneType::Chat;
}

RulePoint rule_point_of(ExecutionPoint point) { return point == ExecutionPoint::Pre ? RulePoint::Pre : RulePoint::Post; }

// Takes its arguments by value because it runs after the check has returned, when the caller's
// context may be gone. A failed send ends in a warning, since the outcome was already handed out.
boost::asio::awaitable<void> report_blocked(AuditReporter reporter, chat::AgentContext context, std::string message) {
    auto sent = co_await reporter(std::move(context), std::move(message));
    if (!sent) CORVO_LOG_WARN("[ContentSecurity] Failed to report audit log: {}", sent.error());
}

}  // namespace

std::optional<ContentSecurityRule> convert_rule_dto(const protocol::ContentSecurityRuleDto& dto) {
    // Logged before the test for unset fields, so a record that yields no rule still leaves a
    // trace.
    CORVO_LOG_INFO("[ContentSecurity] Converting DTO: rule_id={}, rule_name={}, rule_type={}, scene_type={}, "
                   "action_type={}, is_enabled={}, details_count={}",
                   dto.rule_id.value, dto.rule_name,
                   optional_name(dto.rule_type, [](std::int64_t c) { return rule_type_name(rule_type_of(c)); }),
                   optional_name(dto.scene_type, [](std::int64_t c) { return scene_type_name(scene_of(c)); }),
                   optional_name(dto.action_type, [](std::int64_t c) { return action_type_name(action_of(c)); }),
                   dto.is_enabled, dto.rule_details.size());
    // An unset field rejects the record, whereas a set but unknown code gets a default from the
    // mappings above.
    if (!dto.rule_type || !dto.action_type || !dto.scene_type) return std::nullopt;
    ContentSecurityRule rule;
    rule.rule_id = dto.rule_id.value;
    rule.tenant_id = dto.tenant_id;
    rule.rule_name = dto.rule_name;
    rule.rule_type = rule_type_of(dto.rule_type->value);
    rule.scene_type = scene_of(dto.scene_type->value);
    // An empty list gives a rule that no execution point matches, so check leaves it out even when
    // it is enabled.
    for (const auto& point : dto.execution_points) rule.execution_points.push_back(point_of(point.value));
    rule.action_type = action_of(dto.action_type->value);
    rule.is_enabled = dto.is_enabled;
    for (const auto& detail : dto.rule_details)
        rule.rule_details.push_back(ContentSecurityRuleDetail{detail.rule_detail_id.value, detail.rule_detail_name,
                                                              detail.regex_pattern, detail.replacement,
                                                              detail.sequence});
    std::string points = "[";
    for (std::size_t i = 0; i < rule.execution_points.size(); ++i) {
        if (i) points += ", ";
        points += rule_point_name(rule.execution_points[i]);
    }
    points += "]";
    CORVO_LOG_INFO("[ContentSecurity] Converted rule: rule_name={}, scene_type={}, execution_points={}, "
                   "action_type={}, details_count={}",
                   rule.rule_name, scene_type_name(rule.scene_type), points, action_type_name(rule.action_type),
                   rule.rule_details.size());
    return rule;
}

// The lambda captures nothing: its parameters and locals live in the coroutine frame and stay
// valid across the await. A capture would live in the closure object instead, which could be
// destroyed before the send ends.
AuditReporter gateway_audit_reporter() {
    return [](chat::AgentContext context, std::string message) -> boost::asio::awaitable<std::expected<void, std::string>> {
        const adapter::GatewayCalls calls;
        adapter::ReportAuditLogRequest request;
        request.audit_log_type = blocked_audit_type;
        request.content = std::move(message);
        auto reply = co_await calls.report_audit_log(std::move(context), std::move(request));
        if (!reply) co_return std::unexpected(http::display_text(reply.error()));
        co_return std::expected<void, std::string>{};
    };
}

// An empty reporter is allowed; check then blocks without sending an audit record.
ContentSecurityServiceImpl::ContentSecurityServiceImpl(AuditReporter reporter)
    : reporter_(std::move(reporter)), audits_(std::make_unique<base::TaskSet>("[ContentSecurity]")) {}

// Defined here because the header only forward-declares TaskSet, and unique_ptr needs the complete
// type to delete it.
ContentSecurityServiceImpl::~ContentSecurityServiceImpl() = default;

// The comparison is exact and case-sensitive: a scope of "SaaS" or an empty one does not apply.
bool ContentSecurityServiceImpl::should_apply(const chat::AgentContext& context) {
    const std::string& scope = context.user_info.scope;
    const bool applies = scope == "saas";
    CORVO_LOG_INFO("[ContentSecurity] should_apply check: is_tob={}, user_scope={}", applies, scope);
    return applies;
}

// Runs the whole check on the calling thread. A context without rules, or with none that fit,
// passes without running the filter.
Outcome ContentSecurityServiceImpl::check(const std::string& text, Scene scene, ExecutionPoint point,
                                          const chat::AgentContext& context) {
    if (!context.security_rules) {
        CORVO_LOG_INFO("[ContentSecurity] No security_rules in context");
        return Pass{};
    }
    const SceneType wanted_scene = scene_type_of(scene);
    const RulePoint wanted_point = rule_point_of(point);
    CORVO_LOG_INFO("[ContentSecurity] Found {} rules in context, filtering for scene={}, execution_point={}",
                   context.security_rules->size(), scene_type_name(wanted_scene), rule_point_name(wanted_point));
    std::vector<ContentSecurityRule> rules;
    for (const auto& dto : *context.security_rules) {
        auto rule = convert_rule_dto(dto);
        // The test for an absent rule must come first, as the later ones dereference it.
        if (!rule || !rule->is_enabled || rule->scene_type != wanted_scene) continue;
        if (std::find(rule->execution_points.begin(), rule->execution_points.end(), wanted_point) ==
            rule->execution_points.end())
            continue;
        // Kept rules stay in the order the context delivered them, and Script rules are passed on
        // like Regex ones.
        rules.push_back(std::move(*rule));
    }
    CORVO_LOG_INFO("[ContentSecurity] Filtered to {} applicable rules", rules.size());
    if (rules.empty()) return Pass{};

    auto result = run_content_filter(text, rules);
    if (auto* blocked = std::get_if<FilterBlocked>(&result)) {
        // A block without matched content is still returned as a block, but no audit record is
        // sent for it.
        if (blocked->matched_content && reporter_) {
            std::string message = context.user_info.name + " hit content security rule, rule: " + blocked->rule_name +
                                  ", content: " + *blocked->matched_content;
            // The matched text goes to the audit record only, never to the log.
            CORVO_LOG_INFO("[ContentSecurity] Reporting audit log: rule={}, matched_length={}", blocked->rule_name,
                           blocked->matched_content->size());
            // The reporter and the context are copied into the task, so it does not depend on the
            // caller's reference.
            audits_->spawn(report_blocked(reporter_, context, std::move(message)));
        }
        // The outcome carries the rule and detail names only; the matched text is not passed to
        // the caller.
        return Blocked{blocked->rule_name, blocked->detail_name};
    }
    if (auto* masked = std::get_if<FilterDesensitized>(&result)) return Desensitized{masked->rule_names, masked->content};
    // Time-outs and errors stay distinct from Pass, which leaves the caller to decide whether the
    // text may go on.
    if (auto* timeout = std::get_if<FilterTimeout>(&result)) return Timeout{timeout->rule_name};
    if (auto* error = std::get_if<FilterError>(&result)) return Error{error->message};
    return Pass{};
}

// Owns its arguments because the coroutine body starts only when awaited. It has no suspension
// point of its own, so the filter occupies the executor's thread until it is done.
boost::asio::awaitable<Outcome> ContentSecurityServiceImpl::check_content_security(std::string text, Scene scene,
                                                                                   ExecutionPoint point,
                                                                                   chat::AgentContext context) {
    co_return check(text, scene, point, context);
}

bool ContentSecurityServiceImpl::wait_audits_idle(std::chrono::milliseconds within) const {
    return audits_->wait_idle(within);
}

// Passes whatever the text, so a caller that awaits it without asking should_apply is not held up
// either.
boost::asio::awaitable<Outcome> UnavailableContentSecurityService::check_content_security(std::string, Scene,
                                                                                          ExecutionPoint,
                                                                                          chat::AgentContext) {
    co_return Pass{};
}

}  // namespace corvo::content_security
