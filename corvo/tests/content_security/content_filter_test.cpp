// The content filter over tables of rules, and the content-security service's choice of rules,
// its outcomes and the audit record of a blocked text.

#include "domain/content_security/content_filter.hpp"
#include "domain/content_security/content_security_service.hpp"

#include "corvo/base/runtime.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

namespace corvo::content_security {
namespace {

using namespace std::chrono_literals;

// The id is built from the name before the name is moved, which is sound because braced
// initializers are evaluated left to right. An absent replacement and an empty one differ: the
// first masks with "***", the second deletes the match.
ContentSecurityRuleDetail filter_detail(std::string name, std::string pattern, std::optional<std::string> replacement = {},
                                 std::int32_t sequence = 0) {
    return ContentSecurityRuleDetail{"d-" + name, std::move(name), std::move(pattern), std::move(replacement), sequence};
}

// The id must be set before the name is moved out on the next line. The rule type stays at its
// default, which the cases below expect to run as a pattern.
ContentSecurityRule filter_rule(std::string name, ActionType action, std::vector<ContentSecurityRuleDetail> details,
                         bool enabled = true) {
    ContentSecurityRule r;
    r.rule_id = "id-" + name;
    r.rule_name = std::move(name);
    r.action_type = action;
    r.is_enabled = enabled;
    r.execution_points = {RulePoint::Pre};
    r.rule_details = std::move(details);
    return r;
}

// The action is Block and the details hold real patterns, so a script rule wrongly run as a regex
// would show "blocked" where the table expects "error".
ContentSecurityRule script_rule(std::string name, std::vector<ContentSecurityRuleDetail> details, bool enabled = true) {
    auto r = filter_rule(std::move(name), ActionType::Block, std::move(details), enabled);
    r.rule_type = RuleType::Script;
    return r;
}

constexpr auto mask = ActionType::Desensitize;
constexpr auto block = ActionType::Block;

// The result as one text: "pass", "blocked rule/detail/matched", "masked names|content", "error message".
std::string shown(const ContentFilterResult& result) {
    if (std::holds_alternative<FilterPass>(result)) return "pass";
    if (auto* b = std::get_if<FilterBlocked>(&result))
        return "blocked " + b->rule_name + "/" + b->detail_name + "/" + b->matched_content.value_or("<none>");
    if (auto* d = std::get_if<FilterDesensitized>(&result)) return "masked " + d->rule_names + "|" + d->content;
    if (auto* e = std::get_if<FilterError>(&result)) return "error " + e->message;
    // Reached by whichever alternative none of the tests above names, so a new alternative of the
    // result would also print as "timeout" until it gets its own branch.
    return "timeout";
}

// Rules run in list order and each masking rule hands its text to the next. A block ends the run,
// and so does an error.
TEST(ContentFilter, RulesMaskAndBlockInTheirOrder) {
    struct Case {
        const char* name;
        std::string text;
        // The list order matters in these rows: "pin 1234" first becomes "pin ####", and only then
        // can the "#+" rule block it.
        std::vector<ContentSecurityRule> rules;
        // For replacements, "$name" takes the longest possible name: in "[$1a][${1}a]" the first
        // reference asks for an unknown group "1a" and gives nothing, the second gives "a" plus a
        // literal "a", so "ab" becomes "[][aa]". "$$" is one dollar, and a dollar with no name
        // after it stays as written.
        std::string expected;
    };
    // Details within a rule run by sequence, not by position. In "lower sequence first", -1 turns
    // "abc" into "aXc" and then 5 turns the X into Y, giving "aYc"; list order would look for X
    // too early and end at "aXc".
    const std::vector<Case> cases = {
        {"no enabled rule", "call 13800138000", {filter_rule("phone", mask, {filter_detail("p", "\\d{11}")}, false)}, "pass"},
        {"digits masked with the default", "call 13800138000 now", {filter_rule("phone", mask, {filter_detail("p", "\\d{11}")})},
         "masked phone|call *** now"},
        {"empty replacement deletes", "a1b2", {filter_rule("digits", mask, {filter_detail("d", "\\d", "")})}, "masked digits|ab"},
        {"group reference", "key=abc;key=de", {filter_rule("keys", mask, {filter_detail("k", "key=(\\w+)", "<$1>")})},
         "masked keys|<abc>;<de>"},
        {"named group, braces, dollars and strays", "id:42",
         {filter_rule("ids", mask, {filter_detail("i", "id:(?P<num>\\d+)", "${num}x $$ $num $9 $ $-")})},
         "masked ids|42x $ 42  $ $-"},
        {"$1a names a group 1a", "ab", {filter_rule("r", mask, {filter_detail("d", "(a)b", "[$1a][${1}a]")})}, "masked r|[][aa]"},
        {"two masking rules", "x1 y2",
         {filter_rule("first", mask, {filter_detail("d", "x\\d")}), filter_rule("second", mask, {filter_detail("d", "y\\d")})},
         "masked first, second|*** ***"},
        {"a nameless masking rule", "x1", {filter_rule("", mask, {filter_detail("d", "x1")})}, "masked |***"},
        {"masking to the same text is a pass", "abc", {filter_rule("same", mask, {filter_detail("d", "b", "b")})}, "pass"},
        {"lower sequence first", "abc",
         {filter_rule("seq", mask, {filter_detail("late", "X", "Y", 5), filter_detail("early", "b", "X", -1)})}, "masked seq|aYc"},
        {"block names the lower sequence", "secret token",
         {filter_rule("leak", block, {filter_detail("token", "token", {}, 2), filter_detail("secret", "secret", {}, 1)})},
         "blocked leak/secret/secret"},
        {"block sees the masked text", "pin 1234",
         {filter_rule("pin", mask, {filter_detail("d", "\\d{4}", "####")}), filter_rule("hashes", block, {filter_detail("h", "#+")})},
         "blocked hashes/h/####"},
        {"an empty match blocks every text", "anything", {filter_rule("stars", block, {filter_detail("x", "x*")})},
         "blocked stars/x/"},
        {"empty matches mask between characters", "ab", {filter_rule("gaps", mask, {filter_detail("e", "x*", "-")})},
         "masked gaps|-a-b-"},
        {"an invalid pattern fails the run", "secret",
         {filter_rule("bad", mask, {filter_detail("b", "(unclosed")}), filter_rule("leak", block, {filter_detail("s", "secret")})},
         "error Invalid regex pattern: (unclosed, error: missing ): (unclosed"},
        {"a rule after a block is never compiled", "secret",
         {filter_rule("leak", block, {filter_detail("s", "secret")}), filter_rule("bad", block, {filter_detail("b", "(unclosed")})},
         "blocked leak/s/secret"},
        {"case-sensitive unless the pattern says", "Secret",
         {filter_rule("plain", block, {filter_detail("s", "secret")}), filter_rule("folded", mask, {filter_detail("s", "(?i)secret")})},
         "masked folded|***"},
        {"UTF-8 text", "héllo wörld", {filter_rule("umlaut", mask, {filter_detail("o", "ö")})}, "masked umlaut|héllo w***rld"},
        {"a script rule is refused, not run as a pattern", "secret",
         {filter_rule("masking", mask, {filter_detail("m", "x")}), script_rule("scripted", {filter_detail("s", "secret")})},
         "error Content filter execution error: Script rules are not supported: scripted"},
        {"a disabled script rule is skipped", "secret",
         {script_rule("scripted", {filter_detail("s", "secret")}, false)}, "pass"},
    };
    // EXPECT keeps the loop going after a failed row, and the streamed name tells which row it
    // was.
    for (const auto& c : cases) EXPECT_EQ(shown(run_content_filter(c.text, c.rules)), c.expected) << c.name;
}

// Running by sequence must not reorder the details the caller holds, since the same rules can be
// used for further texts.
TEST(ContentFilter, TheCallersRulesStayInTheirOrder) {
    std::vector<ContentSecurityRule> rules{
        filter_rule("seq", mask, {filter_detail("late", "c", "C", 5), filter_detail("early", "a", "A", -1)})};
    // The two patterns touch different letters, so this text is the same in either order; the next
    // check is the one that notices a reordering.
    EXPECT_EQ(shown(run_content_filter("abc", rules)), "masked seq|AbC");
    // "late" was listed first with sequence 5. Sorting the caller's own vector would put "early",
    // with -1, at this index.
    EXPECT_EQ(rules[0].rule_details[0].rule_detail_name, "late");
}

// ---- the service ----

protocol::ContentSecurityRuleDto dto_of(const std::string& json_text) {
    // Building rules from JSON puts the decoder under test as well: rule_id is a number in one
    // sample and a string in the other, and both must decode.
    auto decoded = json::from_value<protocol::ContentSecurityRuleDto>(boost::json::parse(json_text));
    // ASSERT cannot be used here because it returns void from the enclosing function, so a failed
    // decode is recorded and a default rule is returned below.
    EXPECT_TRUE(decoded) << json_text;
    return decoded ? *decoded : protocol::ContentSecurityRuleDto{};
}

// A Completion rule at Pre that blocks "secret-<digits>", and a Chat rule that masks "pin".
const char* completion_block =
    R"({"rule_id":7,"tenant_id":"t","rule_name":"secrets","rule_type":1,"scene_type":2,"execution_points":[1],)"
    R"("action_type":1,"is_enabled":true,"rule_details":[{"rule_detail_id":"d1","rule_detail_name":"a secret id",)"
    R"("regex_pattern":"secret-\\d+","sequence":1}]})";
// This rule has no replacement, so "pin" is masked with the default "***".
const char* chat_mask =
    R"({"rule_id":"8","tenant_id":"t","rule_name":"pins","rule_type":1,"scene_type":1,"execution_points":[1],)"
    R"("action_type":2,"is_enabled":true,"rule_details":[{"rule_detail_id":"d2","rule_detail_name":"pin",)"
    R"("regex_pattern":"pin","sequence":0}]})";

// The mutex guards the list because the reporter coroutine runs apart from the test body that
// later reads it.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent;  // user name, message
};

// The lambda holds a shared pointer, so the record lives as long as the reporter does. Captures of
// a coroutine lambda stay in the closure and not in the coroutine frame, so the reporter must
// outlive each call it has started; the arguments are by value and live in the frame.
AuditReporter recording(std::shared_ptr<Reports> reports, bool fail = false) {
    return [reports, fail](chat::AgentContext context,
                           std::string message) -> boost::asio::awaitable<std::expected<void, std::string>> {
        {
            // The inner block releases the lock before the coroutine returns. The message is
            // stored before the failure branch, so a failing reporter still records what it was
            // given.
            std::lock_guard lock(reports->mutex);
            reports->sent.emplace_back(context.user_info.name, std::move(message));
        }
        if (fail) co_return std::unexpected(std::string("gateway down"));
        co_return std::expected<void, std::string>{};
    };
}

// The name "ann" returns as the user in the audit record. Assigning the rules makes even an empty
// list count as present, which the service logs differently from a context without rules.
chat::AgentContext saas_context(std::vector<protocol::ContentSecurityRuleDto> rules) {
    chat::AgentContext context;
    context.user_info.scope = "saas";
    context.user_info.name = "ann";
    context.security_rules = std::move(rules);
    return context;
}

TEST(ContentSecurityService, AppliesOnlyToTheSaasScopeWrittenSo) {
    // No text is checked in this test, so there is nothing to audit and no reporter is needed.
    ContentSecurityServiceImpl service(nullptr);
    // The scope is compared exactly: another case or a trailing space is enough to switch the
    // check off.
    for (const auto& [scope, applies] : std::vector<std::pair<std::string, bool>>{
             {"saas", true}, {"SaaS", false}, {"", false}, {"vpc", false}, {"saas ", false}}) {
        chat::AgentContext context;
        context.user_info.scope = scope;
        EXPECT_EQ(service.should_apply(context), applies) << scope;
    }
}

TEST(ContentSecurityService, ChecksWithTheRulesOfTheSceneAndPointOnly) {
    auto reports = std::make_shared<Reports>();
    ContentSecurityServiceImpl service(recording(reports));
    // The capture is made before the first check so that the messages of all the calls below land
    // in it.
    bridge_test::LogCapture log(spdlog::level::info);

    // No rules at all, and an empty list: both pass.
    chat::AgentContext bare;
    // The text would match the Completion rule, so the pass comes from the missing rules; the log
    // line below confirms that this path was taken.
    EXPECT_TRUE(std::holds_alternative<Pass>(service.check("secret-1", Scene::Completion, ExecutionPoint::Pre, bare)));
    EXPECT_TRUE(log.contains("[ContentSecurity] No security_rules in context"));
    EXPECT_TRUE(std::holds_alternative<Pass>(
        service.check("secret-1", Scene::Completion, ExecutionPoint::Pre, saas_context({}))));
    EXPECT_TRUE(log.contains("Found 0 rules in context, filtering for scene=Completion, execution_point=Pre"));
    EXPECT_TRUE(log.contains("Filtered to 0 applicable rules"));

    // A disabled rule, a rule without a scene and one of the wrong point are converted or logged but never apply.
    auto disabled = dto_of(completion_block);
    disabled.is_enabled = false;
    auto no_scene = dto_of(completion_block);
    no_scene.scene_type.reset();
    auto post_only = dto_of(completion_block);
    // Code 2 is the Post point, as the converted rule in the log below shows, while the check asks
    // for Pre.
    post_only.execution_points = {protocol::TwoCode{2}};
    auto no_points = dto_of(completion_block);
    // An empty list of points means the rule applies nowhere, not everywhere.
    no_points.execution_points.clear();
    auto context = saas_context({disabled, no_scene, post_only, no_points, dto_of(chat_mask)});
    // The text contains both "secret-1" and "pin", so each of the five rules would match it by
    // pattern. A pass therefore shows that the choice of rules kept them out.
    EXPECT_TRUE(std::holds_alternative<Pass>(service.check("secret-1 pin", Scene::Completion, ExecutionPoint::Pre, context)));
    // The rule without a scene is logged as it arrives, with scene_type=None, before it is left
    // out.
    EXPECT_TRUE(log.contains("Converting DTO: rule_id=7, rule_name=secrets, rule_type=Some(Regex), scene_type=None, "
                             "action_type=Some(Block), is_enabled=true, details_count=1"));
    // The Post rule is converted in full and falls out later, when the rules are filtered by scene
    // and point.
    EXPECT_TRUE(log.contains("Converted rule: rule_name=secrets, scene_type=Completion, execution_points=[Post], "
                             "action_type=Block, details_count=1"));

    // The Chat scene masks, the Completion scene blocks.
    context = saas_context({dto_of(completion_block), dto_of(chat_mask)});
    auto masked = service.check("my pin is secret-42", Scene::Chat, ExecutionPoint::Pre, context);
    ASSERT_TRUE(std::holds_alternative<Desensitized>(masked));
    EXPECT_EQ(std::get<Desensitized>(masked).rule_name, "pins");
    // "secret-42" stays readable here because the rule against it belongs to the Completion scene.
    EXPECT_EQ(std::get<Desensitized>(masked).replacement, "my *** is secret-42");
    auto blocked = service.check("my pin is secret-42", Scene::Completion, ExecutionPoint::Pre, context);
    ASSERT_TRUE(std::holds_alternative<Blocked>(blocked));
    EXPECT_EQ(std::get<Blocked>(blocked).rule_name, "secrets");
    // The detail is the name of the matching rule detail, not the matched text, which goes to the
    // audit record.
    EXPECT_EQ(std::get<Blocked>(blocked).detail, "a secret id");

    // The pattern "(x" is never closed, so it decodes as a rule but fails to compile when the
    // filter runs.
    auto refused = saas_context({dto_of(R"({"rule_id":"9","tenant_id":"t","rule_name":"bad","rule_type":1,)"
                                        R"("scene_type":2,"execution_points":[1],"action_type":1,"is_enabled":true,)"
                                        R"("rule_details":[{"rule_detail_id":"d","rule_detail_name":"d",)"
                                        R"("regex_pattern":"(x","sequence":0}]})")});
    auto failed = service.check("x", Scene::Completion, ExecutionPoint::Pre, refused);
    ASSERT_TRUE(std::holds_alternative<Error>(failed));
    // Only the start is compared, which leaves the regex library free in how it words the reason.
    EXPECT_TRUE(std::get<Error>(failed).message.starts_with("Invalid regex pattern: (x, error: ")) << std::get<Error>(failed).message;

    // Only the block sent an audit record, with the matched text.
    ASSERT_TRUE(service.wait_audits_idle(10s));
    std::lock_guard lock(reports->mutex);
    // The one entry covers every check above: passes, the masking and the failed pattern must add
    // none.
    ASSERT_EQ(reports->sent.size(), 1u);
    EXPECT_EQ(reports->sent[0].first, "ann");
    // The record carries just the matched part, "secret-42", not the whole text "my pin is
    // secret-42".
    EXPECT_EQ(reports->sent[0].second, "ann hit content security rule, rule: secrets, content: secret-42");
}

// The reporter fails each time it is called; the caller must still get its block, and the failure
// must show up only in the log.
TEST(ContentSecurityService, AFailedAuditReportChangesNothingAndIsLoggedOnce) {
    auto reports = std::make_shared<Reports>();
    auto service = std::make_shared<ContentSecurityServiceImpl>(recording(reports, true));
    bridge_test::LogCapture log(spdlog::level::info);
    auto context = saas_context({dto_of(completion_block)});
    // The coroutine runs on the runtime's executor, and use_future hands its result to this
    // thread, which can then wait with a time limit.
    auto done = boost::asio::co_spawn(
        base::own_strand(base::task_runtime().executor()),
        service->check_content_security("secret-7", Scene::Completion, ExecutionPoint::Pre, context),
        boost::asio::use_future);
    // This must come before get(), which would wait without limit if the coroutine never finished.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<Blocked>(done.get()));
    // The failure is logged by the audit, which may end after the check has returned, so the log
    // is read only once the audits are idle.
    ASSERT_TRUE(service->wait_audits_idle(10s));
    EXPECT_EQ(log.count("[ContentSecurity] Failed to report audit log: gateway down"), 1u);
    // The length stands in for the matched text: "secret-7" has 8 characters.
    EXPECT_TRUE(log.contains("[ContentSecurity] Reporting audit log: rule=secrets, matched_length=8"));
    EXPECT_FALSE(log.contains("secret-7")) << "the matched text stays out of the log";
}

}  // namespace
}  // namespace corvo::content_security
