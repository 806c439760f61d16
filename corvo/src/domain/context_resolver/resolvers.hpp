#pragma once
// The fourteen context resolvers. Those that ask the IDE take the IDE tooling (the bridge unless a
// test hands in its own); those that use a neighbouring service take it, or a way to find it in
// the resolver module at each call.

#include "domain/ckg/ckg_client.hpp"
#include "domain/ckg/ckg_snippet_records.hpp"
#include "domain/context_resolver/context_resolver.hpp"
#include "domain/context_resolver/ide_tooling.hpp"
#include "domain/diagnostic/diagnostic_service.hpp"
#include "domain/docset/docset_service.hpp"
#include "domain/interaction_flow/interaction_flow_service.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/web_search/search_service.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::parser {
class ParsedSourceCache;
}

namespace corvo::context_resolver {

using Resolve = boost::asio::awaitable<std::optional<ContextResolverResult>>;
using OptionalContext = std::optional<ContextResolverContext>;

// A flag of the model's extra configuration; absent or not a boolean counts as false.
// A switch of the model's extra configuration; absent reads as off.
template <class Part>
bool extra_config_flag(const model::CustomModel& model, std::optional<bool> Part::*member) {
    return model.extra_config && ((*model.extra_config).*member).value_or(false);
}

class LogMessageResolver final : public ContextResolver {
public:
    std::string_view key() const override { return "log_message"; }
    Resolve resolve(OptionalContext context) const override;
};

class TerminalContextResolver final : public ContextResolver {
public:
    std::string_view key() const override { return "terminal_context"; }
    Resolve resolve(OptionalContext context) const override;
};

class SlashCommandResolver final : public ContextResolver {
public:
    std::string_view key() const override { return "slash_command"; }
    Resolve resolve(OptionalContext context) const override;
};

// ---- code ----

// Binary when the first 512 bytes hold a NUL and are not UTF-16 text of ASCII characters.
bool is_binary_content(std::string_view bytes);

// Mentioned files' linter errors come from the diagnostics service the lookup gives, or straight
// from the IDE when it gives none.
class CodeUserMessageResolver final : public ContextResolver {
public:
    using DiagnosticsLookup = std::function<std::shared_ptr<diagnostic::DiagnosticService>()>;
    explicit CodeUserMessageResolver(std::shared_ptr<const IdeTooling> tooling = ide_bridge_tooling(),
                                     DiagnosticsLookup diagnostics = {})
        : tooling_(std::move(tooling)), diagnostics_(std::move(diagnostics)) {}
    std::string_view key() const override { return "code_user_message"; }
    Resolve resolve(OptionalContext context) const override;

private:
    std::shared_ptr<const IdeTooling> tooling_;
    DiagnosticsLookup diagnostics_;
};

class CodeSelectionResolver final : public ContextResolver {
public:
    explicit CodeSelectionResolver(std::shared_ptr<const IdeTooling> tooling = ide_bridge_tooling())
        : tooling_(std::move(tooling)) {}
    std::string_view key() const override { return "code_selection"; }
    Resolve resolve(OptionalContext context) const override;

private:
    std::shared_ptr<const IdeTooling> tooling_;
};

class CodeBrowserSelectionResolver final : public ContextResolver {
public:
    explicit CodeBrowserSelectionResolver(std::shared_ptr<const IdeTooling> tooling = ide_bridge_tooling())
        : tooling_(std::move(tooling)) {}
    std::string_view key() const override { return "code_browser_selection"; }
    Resolve resolve(OptionalContext context) const override;

private:
    std::shared_ptr<const IdeTooling> tooling_;
};

// The workspace folder the document's uri starts with (byte prefix, in list order), else "".
std::string workspace_folder_of(const ContextResolverContext& context);
// The editor state condensed for the code knowledge graph.
ckg::CurrentEditorInfo current_editor_info(const ContextResolverContext& context, const context::Selection& selection);

class CodeCurrentEditorResolver final : public ContextResolver {
public:
    CodeCurrentEditorResolver();
    std::string_view key() const override { return "code_current_editor"; }
    Resolve resolve(OptionalContext context) const override;

private:
    // The editor's document is asked about again and again while it does not change.
    std::shared_ptr<parser::ParsedSourceCache> sources_;
};

// ---- knowledge graph, file diff, rules ----

class UserInteractionResolver final : public ContextResolver {
public:
    // Asks the graph through `client`, the process-wide client unless another is given.
    explicit UserInteractionResolver(ckg::CKGClientLock& client = ckg::shared_ckg_client(),
                                     std::chrono::nanoseconds limit = std::chrono::seconds(10))
        : client_(client), limit_(limit) {}
    std::string_view key() const override { return "user_interaction_context"; }
    Resolve resolve(OptionalContext context) const override;

private:
    ckg::CKGClientLock& client_;
    std::chrono::nanoseconds limit_;
};

class FileDiffResolver final : public ContextResolver {
public:
    explicit FileDiffResolver(std::shared_ptr<const interaction_flow::InteractionFlowService> service)
        : service_(std::move(service)) {}
    std::string_view key() const override { return "file_diff"; }
    Resolve resolve(OptionalContext context) const override;

private:
    std::shared_ptr<const interaction_flow::InteractionFlowService> service_;
};

template <class Service>
using ServiceLookup = std::function<std::shared_ptr<const Service>()>;

// The rule services of the projects: found in the resolver module at each call unless given.
class CustomRuleResolver final : public ContextResolver {
public:
    using Registry = std::function<std::shared_ptr<rules::RuleServiceRegistry>()>;
    explicit CustomRuleResolver(Registry registry = {}) : registry_(std::move(registry)) {}
    std::string_view key() const override { return "custom_rules"; }
    Resolve resolve(OptionalContext context) const override;

private:
    Registry registry_;
};

// The path of `file` relative to `folder` as the custom-rules resolver matches it (both with
// forward slashes).
std::string rule_relative_path(const std::string& file, const std::string& folder);

// ---- diagnostics ----

class LintErrorResolver final : public ContextResolver {
public:
    explicit LintErrorResolver(std::shared_ptr<const IdeTooling> tooling = ide_bridge_tooling())
        : tooling_(std::move(tooling)) {}
    std::string_view key() const override { return "lint_error_context"; }
    Resolve resolve(OptionalContext context) const override;
    // The token estimate of the diagnostics' messages joined by line feeds; 0 without any.
    static std::uint32_t estimate_token_cost(const ContextResolverResult& result);

private:
    std::shared_ptr<const IdeTooling> tooling_;
};

class ProblemResolver final : public ContextResolver {
public:
    explicit ProblemResolver(std::shared_ptr<const IdeTooling> tooling = ide_bridge_tooling())
        : tooling_(std::move(tooling)) {}
    std::string_view key() const override { return "problem_context"; }
    Resolve resolve(OptionalContext context) const override;

private:
    std::shared_ptr<const IdeTooling> tooling_;
};

// The report's "sources" text and five metrics over a diagnostics list.
boost::json::object lint_report_metrics(const ContextResolverResult& result,
                                        const std::vector<context::Diagnostic>& diagnostics);
std::string lint_report_sources(const std::vector<context::Diagnostic>& diagnostics);

// ---- web, docsets ----

// The search service: found in the resolver module at each call unless given.
class WebSearchResolver final : public ContextResolver {
public:
    explicit WebSearchResolver(ServiceLookup<web_search::SearchService> service = {}) : service_(std::move(service)) {}
    std::string_view key() const override { return "web_search"; }
    Resolve resolve(OptionalContext context) const override;

private:
    ServiceLookup<web_search::SearchService> service_;
};

class DocsetResolver final : public ContextResolver {
public:
    explicit DocsetResolver(std::shared_ptr<const docset::DocsetService> service) : service_(std::move(service)) {}
    std::string_view key() const override { return "external_document"; }
    Resolve resolve(OptionalContext context) const override;

private:
    std::shared_ptr<const docset::DocsetService> service_;
};

}  // namespace corvo::context_resolver
