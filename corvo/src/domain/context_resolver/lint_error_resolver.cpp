// The lint error and problem resolvers: the workspace's diagnostics when the user mentions the
// linter errors, and the problems the user mentioned, each with a monitoring report sent by a
// background task.

#include "domain/context_resolver/resolvers.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <set>

namespace corvo::context_resolver {

namespace asio = boost::asio;
namespace bj = boost::json;
using context::Diagnostic;

namespace {

// Limits only the workspace-wide list of LintErrorResolver; ProblemResolver applies no limit.
inline constexpr std::size_t lint_cap = 100;

// Severity 8 counts as an error and 4 as a warning in lint_report_metrics; any other value is
// dropped here.
bool kept_severity(const Diagnostic& d) { return d.severity == 8 || d.severity == 4; }

// Higher numbers come first, so errors (8) precede warnings (4). The sort is stable: 4a, 8b, 4c,
// 8d becomes 8b, 8d, 4a, 4c.
void order_by_severity(std::vector<Diagnostic>& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const Diagnostic& a, const Diagnostic& b) { return a.severity > b.severity; });
}

// Line feeds go only between messages: "ab" and "c" give four bytes, and an empty list gives an
// empty string. The length metric and the token estimate both use this text, so they measure the
// same thing.
std::string joined_messages(const std::vector<Diagnostic>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += '\n';
        out += list[i].message;
    }
    return out;
}

// The render context is set even for an empty list, but lint_errors then stays unset, so a reader
// sees absence and not an empty list.
ContextResolverResult diagnostics_result(std::string id, std::vector<Diagnostic> list) {
    ContextResolverResult result;
    result.id = std::move(id);
    auto& render = result.render_context.emplace();
    if (!list.empty()) render.lint_errors = std::move(list);
    return result;
}

// The parameters are taken by value because the coroutine frame must own them: the task may still
// run after resolve has returned, when references to its locals would dangle.
asio::awaitable<void> report_lint_error_resolution(ContextResolverResult result, chat::AgentContext request_context,
                                                   std::vector<Diagnostic> diagnostics, telemetry::DrelmEvent event) {
    bj::object categories{{"sources", lint_report_sources(diagnostics)}};
    auto metrics = lint_report_metrics(result, diagnostics);
    CORVO_LOG_DEBUG("In `LintErrorResolver.resolve`, categories is: {}; metrics is: {}", bj::serialize(categories),
                    bj::serialize(metrics));
    telemetry::end_drelm_event_with_metrics(std::move(event), telemetry::drelm_context_of(request_context),
                                            telemetry::DrelmName::lint_errors_context_resolved, bj::value(categories),
                                            bj::value(metrics));
    // The body awaits nothing, so this statement is what makes the function a coroutine.
    co_return;
}

// The two counts are what the user mentioned, not what was found. With 2 items and 1 file that
// yields 3 kept diagnostics, they are 2 and 1 while lint_items_count is 5.
asio::awaitable<void> report_problem_resolution(ContextResolverResult result, chat::AgentContext request_context,
                                                std::vector<Diagnostic> diagnostics, std::uint64_t item_count,
                                                std::uint64_t file_count, telemetry::DrelmEvent event) {
    bj::object categories{{"sources", lint_report_sources(diagnostics)},
                          {"problem_items_count", item_count},
                          {"problem_files_count", file_count}};
    auto metrics = lint_report_metrics(result, diagnostics);
    CORVO_LOG_DEBUG("In `ProblemResolver.resolve`, categories is: {}; metrics is: {}", bj::serialize(categories),
                    bj::serialize(metrics));
    telemetry::end_drelm_event_with_metrics(std::move(event), telemetry::drelm_context_of(request_context),
                                            telemetry::DrelmName::problem_context_resolved, bj::value(categories),
                                            bj::value(metrics));
    co_return;
}

// Keeps an absent list ("None") distinct from an empty one in the log, although the resolver
// treats both alike.
template <class T>
std::string list_debug(const std::optional<std::vector<T>>& list) {
    return list ? "Some(" + json::debug_form(*list) + ")" : std::string("None");
}

// Asks for the files one after another, so the output follows the order of the mentions. The
// tooling is held by reference and must outlive the coroutine; ProblemResolver ensures this by
// awaiting it directly.
asio::awaitable<std::vector<Diagnostic>> resolve_problem_files(const IdeTooling& tooling,
                                                               std::vector<chat::MentionHashProblemFile> files,
                                                               chat::AgentContext request_context) {
    CORVO_LOG_INFO("[PROBLEM_RESOLVER] resolve_problem_files called with {} files", files.size());
    std::vector<Diagnostic> out;
    for (const auto& file : files) {
        CORVO_LOG_DEBUG("[PROBLEM_RESOLVER] Fetching diagnostics for file: {}", file.uri);
        // A uri without a range asks for the diagnostics of the whole file.
        GetDiagnosticsParams params{file.uri, std::nullopt};
        auto reply = co_await tooling.get_diagnostics(request_context, std::move(params));
        if (!reply) {
            CORVO_LOG_WARN("[PROBLEM_RESOLVER] invoke_get_diagnostics for file {} returned error: {}", file.uri,
                           reply.error());
            // A failed file adds nothing, and the remaining files are still asked.
            continue;
        }
        // A success without data counts as no diagnostics.
        auto raw = reply->value_or(std::vector<Diagnostic>{});
        CORVO_LOG_DEBUG("[PROBLEM_RESOLVER] Got {} raw diagnostics for file: {}", raw.size(), file.uri);
        std::size_t kept = 0;
        for (auto& d : raw)
            if (kept_severity(d)) {
                out.push_back(std::move(d));
                ++kept;
            }
        CORVO_LOG_DEBUG("[PROBLEM_RESOLVER] After filtering, got {} diagnostics for file: {}", kept, file.uri);
    }
    CORVO_LOG_INFO("[PROBLEM_RESOLVER] Total diagnostics collected: {}", out.size());
    co_return out;
}

}  // namespace

// The set removes duplicates and sorts, so the text does not depend on the order of the
// diagnostics: sources b, a, b give "a,b". Diagnostics without a source are skipped.
std::string lint_report_sources(const std::vector<Diagnostic>& diagnostics) {
    std::set<std::string> distinct;
    for (const auto& d : diagnostics)
        if (d.source) distinct.insert(*d.source);
    std::string out;
    for (const auto& s : distinct) {
        if (!out.empty()) out += ',';
        out += s;
    }
    return out;
}

// The token estimate reads the list inside the result, the other metrics read the list passed in,
// so both must hold the same diagnostics. Problem items are not filtered by severity, so errors
// and warnings need not add up to the item count: severities 8, 4 and 2 give 3 items, 1 error and
// 1 warning.
bj::object lint_report_metrics(const ContextResolverResult& result, const std::vector<Diagnostic>& diagnostics) {
    std::uint64_t errors = 0, warnings = 0;
    for (const auto& d : diagnostics) {
        if (d.severity == 8) ++errors;
        if (d.severity == 4) ++warnings;
    }
    return bj::object{{"token_cost_estimate", LintErrorResolver::estimate_token_cost(result)},
                      {"message_total_length", joined_messages(diagnostics).size()},
                      {"lint_items_count", diagnostics.size()},
                      {"error_count", errors},
                      {"warning_count", warnings}};
}

std::uint32_t LintErrorResolver::estimate_token_cost(const ContextResolverResult& result) {
    // A pointer avoids copying the list and stays null when either the render context or its
    // lint_errors is absent.
    const std::vector<Diagnostic>* list = nullptr;
    if (result.render_context && result.render_context->lint_errors) list = &*result.render_context->lint_errors;
    if (!list || list->empty()) {
        CORVO_LOG_DEBUG("No lint errors found, returning 0 token cost");
        return 0;
    }
    auto cost = static_cast<std::uint32_t>(model::estimate_text_tokens(joined_messages(*list)));
    CORVO_LOG_DEBUG("In `LintErrorResolver.estimate_token_cost`, lint errors token cost is: {}", cost);
    return cost;
}

// Gives nullopt without a context, without the mention flag, or when the IDE call fails. A
// successful call that leaves no diagnostics still gives a result, with lint_errors unset.
Resolve LintErrorResolver::resolve(OptionalContext context) const {
    if (!context) {
        CORVO_LOG_INFO("In `LintErrorResolver.resolve`, context is none, return None.");
        co_return std::nullopt;
    }
    const auto mentions = context->mention_context.value_or(chat::MentionContext{});
    // An absent flag reads as false, so the IDE is asked only on an explicit mention.
    if (!mentions.hash_lint_error_flag.value_or(false)) {
        CORVO_LOG_INFO("In `LintErrorResolver.resolve`, context mention lint error is empty, return None.");
        co_return std::nullopt;
    }
    telemetry::DrelmEvent event;
    GetDiagnosticsParams whole_workspace;
    auto reply = co_await tooling_->get_diagnostics(context->request_context, std::move(whole_workspace));
    if (!reply) {
        CORVO_LOG_WARN("In `LintErrorResolver.resolve`, invoke_get_diagnostics return error, return None.");
        co_return std::nullopt;
    }
    std::vector<Diagnostic> kept;
    for (auto& d : reply->value_or(std::vector<Diagnostic>{})) {
        // The limit counts kept entries in the IDE's order, before sorting. Of 150 errors and
        // warnings the first 100 stay, while entries of other severities use up no room.
        if (kept.size() == lint_cap) break;
        if (kept_severity(d)) kept.push_back(std::move(d));
    }
    order_by_severity(kept);
    // The list is copied here because the report below takes it over by move.
    auto result = diagnostics_result("lint_error_context", kept);
    // The report gets its own copy of the result, since the original is still to be returned.
    telemetry::spawn_background(
        report_lint_error_resolution(result, context->request_context, std::move(kept), std::move(event)));
    co_return result;
}

// Merges the problems the user picked with diagnostics fetched for the mentioned files. Picked
// items keep whatever severity they carry, while file diagnostics pass kept_severity. If all file
// requests fail and there are no items, the result is still present but has no lint_errors.
Resolve ProblemResolver::resolve(OptionalContext context) const {
    if (!context) {
        CORVO_LOG_DEBUG("In `ProblemResolver.resolve`, context is none, return None.");
        co_return std::nullopt;
    }
    const auto mentions = context->mention_context.value_or(chat::MentionContext{});
    // A present but empty list counts as no mention.
    const bool has_items = mentions.hash_problem_items && !mentions.hash_problem_items->empty();
    const bool has_files = mentions.hash_problem_files && !mentions.hash_problem_files->empty();
    CORVO_LOG_DEBUG(
        "[PROBLEM_RESOLVER] has_problem_context check: has_problem_items={}, has_problem_files={}, "
        "hash_problem_items={}, hash_problem_files={}",
        has_items, has_files, list_debug(mentions.hash_problem_items), list_debug(mentions.hash_problem_files));
    if (!has_items && !has_files) {
        CORVO_LOG_INFO("In `ProblemResolver.resolve`, no problem items or files in context, return None.");
        co_return std::nullopt;
    }
    telemetry::DrelmEvent event;
    const auto items = mentions.hash_problem_items.value_or(std::vector<chat::MentionHashProblemItem>{});
    const auto files = mentions.hash_problem_files.value_or(std::vector<chat::MentionHashProblemFile>{});
    CORVO_LOG_INFO("[PROBLEM_RESOLVER] Found {} problem_items and {} problem_files", items.size(), files.size());
    std::vector<Diagnostic> list;
    for (const auto& item : items) {
        Diagnostic d;
        d.message = item.message;
        d.severity = item.severity;
        d.source = item.source;
        d.uri = item.uri;
        // The values are positional: start line, start column, end line, end column.
        d.range = {item.start_line_number, item.start_column, item.end_line_number, item.end_column};
        list.push_back(std::move(d));
    }
    CORVO_LOG_INFO("[PROBLEM_RESOLVER] After adding problem_items, have {} diagnostics", list.size());
    auto from_files = co_await resolve_problem_files(*tooling_, files, context->request_context);
    CORVO_LOG_INFO("[PROBLEM_RESOLVER] Got {} diagnostics from problem_files", from_files.size());
    // Items go in before file diagnostics, and the stable sort keeps that order within a severity:
    // an item of severity 8 stays ahead of a file's error.
    for (auto& d : from_files) list.push_back(std::move(d));
    order_by_severity(list);
    auto result = diagnostics_result("problem_context", list);
    // Moving the list is possible because the result already holds its own copy.
    telemetry::spawn_background(report_problem_resolution(result, context->request_context, std::move(list),
                                                          items.size(), files.size(), std::move(event)));
    co_return result;
}

}  // namespace corvo::context_resolver
