/*
 * Builds the catalogue's tools from a ToolCreationInput: the create functions gather what a tool
 * needs from the input and hand it to that tool's own constructor or maker. File tools go through
 * file_tool, tools that run an older registered tool go through legacy_run, and the rest take
 * their services directly. A missing required service ends the creation with an error text, while
 * optional ones fall back to default-constructed values. Tool-call contexts are not built here:
 * the tools receive a builder, which needs the ToolContext of a running call.
 */
#include "domain/agent_v3/tools/catalogue_creation.hpp"

#include "domain/agent_v3/tools/edit_tool.hpp"
#include "domain/agent_v3/tools/file_tool_environment.hpp"
#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/tools/glob_tool.hpp"
#include "domain/agent_v3/tools/grep_tool.hpp"
#include "domain/agent_v3/tools/ls_tool.hpp"
#include "domain/agent_v3/tools/read_tool.hpp"
#include "domain/agent_v3/tools/search_replace_tool.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/agent_v3/tools/knowledge_tool.hpp"
#include "domain/agent_v3/tools/legacy_front_tools.hpp"
#include "domain/agent_v3/tools/marker_tools.hpp"
#include "domain/agent_v3/tools/run_mcp_tool.hpp"
#include "domain/agent_v3/tools/skill_tool.hpp"
#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/agent_v3/tools/task_tool.hpp"
#include "domain/agent_v3/tools/web_fetch_tool.hpp"
#include "domain/agent_v3/tools/web_search_tool.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tool_registry.hpp"

namespace corvo::agent_v3::tools {

namespace {

// Input without services and services without this entry both give empty definitions, so callers
// need no check of their own. The result is a copy and does not tie the tool to the services'
// lifetime.
RemoteToolDefinitions remote(const ToolCreationInput& input) {
    const RemoteToolDefinitions* found = input.services ? input.services->try_get_global<RemoteToolDefinitions>() : nullptr;
    return found ? *found : RemoteToolDefinitions();
}

// Adapts makers that fail with a ToolcallError to CreatedTool, whose error is plain text; a made
// tool is moved through unchanged.
CreatedTool from_toolcall(std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> made) {
    if (!made) return std::unexpected(made.error().display());
    return std::move(*made);
}

// The tool `T` made from the definition of `code`, the remote definitions and the file
// environment of the LegacyContextBuilder's contexts, then `extra...`.
template <class T, class... Extra>
CreatedTool file_tool(const ToolCreationInput& input, toolcall::ToolName code, std::string_view name,
                      Extra... extra) {
    // The context builder is checked before the definition, so when both are unavailable the error
    // is about the builder.
    auto contexts = legacy_contexts(input, name);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    auto definition = toolcall::build_tool_definition(code);
    if (!definition) return std::unexpected(definition.error().display());
    // A tool class used here must take its constructor arguments in this order: description,
    // parameters, environments, the extras, remote definitions. ReadTool, for one, gets its rule
    // and image services between the environments and the remote definitions.
    if constexpr (sizeof...(Extra) == 0)
        return framework::tool::make_tool<T>(definition->description, definition->parameters,
                                             file_tool_environments(std::move(*contexts)), remote(input));
    else
        return framework::tool::make_tool<T>(definition->description, definition->parameters,
                                             file_tool_environments(std::move(*contexts)), std::move(extra)...,
                                             remote(input));
}

}  // namespace

std::expected<LegacyContextBuilder, std::string> legacy_contexts(const ToolCreationInput& input, std::string_view tool) {
    return required_service<LegacyContextBuilder>(input, tool);
}

// Two names are in play: `legacy` is the key looked up in the registry, while `tool` is the
// catalogue name used for the service lookups and the error text. They can differ, as for the
// search-replace tool, which runs edit_file_update_fc.
std::expected<LegacyToolRun, std::string> legacy_run(const ToolCreationInput& input, toolcall::ToolName legacy,
                                                     std::string_view tool, LegacyRunArgument run_argument) {
    auto registry = required_service<std::shared_ptr<const toolcall::ToolRegistry>>(input, tool);
    if (!registry) return std::unexpected(std::move(registry.error()));
    auto contexts = legacy_contexts(input, tool);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    toolcall::SharedTool found = (*registry)->find(legacy);
    // A registry that lacks the older tool fails the creation here, so a LegacyToolRun is never
    // made around a null tool.
    if (!found)
        return std::unexpected(std::string(tool) + ": " + toolcall::tool_name_as_str(legacy) + " not registered");
    return LegacyToolRun(std::move(found), std::move(*contexts), std::move(run_argument));
}

CreatedTool create_get_diagnostics_tool(const ToolCreationInput& input) {
    auto source = required_service<DiagnosticsSourceFactory>(input, get_diagnostics_tool_name);
    if (!source) return std::unexpected(std::move(source.error()));
    // This resolves to the two-argument overload that makes the tool, not to this function again;
    // the same pattern recurs in the create functions below.
    return from_toolcall(create_get_diagnostics_tool(remote(input), std::move(*source)));
}

CreatedTool create_search_codebase_tool(const ToolCreationInput& input) {
    auto tool = legacy_run(input, toolcall::ToolName::search_codebase, search_codebase_tool_name);
    if (!tool) return std::unexpected(std::move(tool.error()));
    // This overload already returns a CreatedTool, so its result needs no from_toolcall.
    return create_search_codebase_tool(std::move(*tool), remote(input));
}

namespace {

// One fetch link crawled by the search service in the call's request context.
boost::asio::awaitable<std::expected<std::vector<web_search::SearchReference>, std::string>> fetch_page(
    std::shared_ptr<const web_search::SearchService> service, LegacyContextBuilder contexts,
    framework::tool::ToolContext call, std::string url) {
    // The builder can fail in two ways, with an error or with a null context; both are ruled out
    // before the double dereference below.
    auto context = contexts(call);
    if (!context) co_return std::unexpected(std::move(context.error()));
    if (!*context) co_return std::unexpected(std::string("no tool-call context"));
    // The service takes a list of links, so the single address is wrapped in one; all references
    // it returns are handed back.
    std::vector<std::string> links{std::move(url)};
    // `context` lives in the coroutine frame, which keeps its hold on the tool-call context while
    // this await is suspended.
    auto pages = co_await service->build_reference_links((*context)->request_context(), std::move(links), std::nullopt,
                                                         web_search::ReferenceLinkType::fetch);
    if (!pages) co_return std::unexpected(pages.error().display());
    co_return std::move(*pages);
}

}  // namespace

CreatedTool create_web_fetch_tool(const ToolCreationInput& input) {
    const PageFetcher* given = input.services ? input.services->try_get_global<PageFetcher>() : nullptr;
    // A non-empty fetcher among the services takes precedence, and then neither the search service
    // nor the context builder is required. An empty one is treated like a missing one.
    if (given && *given) return from_toolcall(create_web_fetch_tool(*given));
    auto service = required_service<std::shared_ptr<const web_search::SearchService>>(input, web_fetch_tool_name);
    if (!service) return std::unexpected(std::move(service.error()));
    auto contexts = legacy_contexts(input, web_fetch_tool_name);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    // The closure owns the service and the builder, because it is called long after `input` may be
    // gone.
    PageFetcher fetch = [service = std::move(*service), contexts = std::move(*contexts)](
                            framework::tool::ToolContext call, std::string url) {
        // Both captures are copied into the coroutine's by-value parameters, not moved, so the
        // fetcher can serve further calls and a suspended fetch does not depend on the closure.
        return fetch_page(service, contexts, std::move(call), std::move(url));
    };
    return from_toolcall(create_web_fetch_tool(std::move(fetch)));
}

CreatedTool create_web_search_tool(const ToolCreationInput& input) {
    auto service = required_service<std::shared_ptr<const web_search::SearchService>>(input, web_search_tool_name);
    if (!service) return std::unexpected(std::move(service.error()));
    auto contexts = legacy_contexts(input, web_search_tool_name);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    // Runs for a given call rather than at creation, as the session, message and model belong to
    // that call's context.
    WebSearchCallInfoOf info = [contexts = std::move(*contexts)](const framework::tool::ToolContext& call) {
        WebSearchCallInfo out;
        auto context = contexts(call);
        // This callback has no way to report an error: without a context it returns the
        // default-constructed info.
        if (!context || !*context) return out;
        const toolcall::ToolcallContext& c = **context;
        out.context = c.request_context();
        // The model handle can be null; the model name then keeps its default while the other
        // fields are still filled.
        if (auto model = c.model_handle()) out.model_name = model->model_name;
        out.session_id = c.session_id();
        out.message_id = c.message_id();
        return out;
    };
    return from_toolcall(create_web_search_tool(std::move(*service), std::move(info)));
}

CreatedTool create_task_tool(const ToolCreationInput& input) {
    // The sub-agents come from the input itself, not from its services, and the dereference below
    // relies on this check.
    if (!input.sub_agents) return std::unexpected(std::string(task_tool_name) + ": no sub-agents given");
    return from_toolcall(create_task_tool(*input.sub_agents, remote(input)));
}

// Needs nothing from the input; the unnamed parameter keeps the signature in line with the other
// create functions.
CreatedTool create_compact_fake_tool(const ToolCreationInput&) { return from_toolcall(create_compact_fake_tool()); }

CreatedTool create_notify_user_tool(const ToolCreationInput&) { return from_toolcall(create_notify_user_tool()); }

CreatedTool create_knowledge_tool(const ToolCreationInput& input) {
    // The environment factory is mandatory here, unlike the skill services below, whose absence
    // still yields a tool.
    auto environment = required_service<KnowledgeEnvironmentFactory>(input, knowledge_tool_name);
    if (!environment) return std::unexpected(std::move(environment.error()));
    return create_knowledge_tool(remote(input), std::move(*environment));
}

CreatedTool create_skill_tool(const ToolCreationInput& input) {
    // Null when the input has no services or they hold no such entry; the tool is then made with
    // default-constructed listing services.
    const auto* services = input.services ? input.services->try_get_global<skill::SkillListingServices>() : nullptr;
    return create_skill_tool(remote(input), services ? *services : skill::SkillListingServices());
}

CreatedTool create_todo_write_tool(const ToolCreationInput& input) {
    auto tool = legacy_run(input, toolcall::ToolName::todo_write, todo_write_tool_name);
    if (!tool) return std::unexpected(std::move(tool.error()));
    return create_todo_write_tool(std::move(*tool), remote(input));
}

CreatedTool create_open_preview_tool(const ToolCreationInput& input) {
    auto tool = legacy_run(input, toolcall::ToolName::open_preview, open_preview_tool_name);
    if (!tool) return std::unexpected(std::move(tool.error()));
    return create_open_preview_tool(std::move(*tool), remote(input));
}

CreatedTool create_run_mcp_tool(const ToolCreationInput& input) {
    auto environment = required_service<McpEnvironmentFactory>(input, run_mcp_tool_name);
    if (!environment) return std::unexpected(std::move(environment.error()));
    return create_run_mcp_tool(std::move(*environment));
}

CreatedTool create_read_tool(const ToolCreationInput& input) {
    // Rules and images are looked up independently, so one may be present without the other; a
    // missing one is replaced by a default and does not stop the creation.
    const ReadRuleServices* rules = input.services ? input.services->try_get_global<ReadRuleServices>() : nullptr;
    const ReadImageServices* images = input.services ? input.services->try_get_global<ReadImageServices>() : nullptr;
    // The two extras must stay in this order, since file_tool forwards them by position to
    // ReadTool's constructor.
    return file_tool<ReadTool>(input, toolcall::ToolName::Read, read_tool_name, rules ? *rules : ReadRuleServices(),
                               images ? *images : ReadImageServices());
}

CreatedTool create_edit_tool(const ToolCreationInput& input) {
    return file_tool<EditTool>(input, toolcall::ToolName::Edit, edit_tool_name);
}

CreatedTool create_multi_edit_tool(const ToolCreationInput& input) {
    return file_tool<MultiEditTool>(input, toolcall::ToolName::MultiEdit, multi_edit_tool_name);
}

CreatedTool create_ls_tool(const ToolCreationInput& input) {
    return file_tool<LSTool>(input, toolcall::ToolName::LS, ls_tool_name);
}

CreatedTool create_glob_tool(const ToolCreationInput& input) {
    return file_tool<GlobTool>(input, toolcall::ToolName::Glob, glob_tool_name);
}

CreatedTool create_grep_tool(const ToolCreationInput& input) {
    return file_tool<GrepTool>(input, toolcall::ToolName::Grep, grep_tool_name);
}

CreatedTool create_search_replace_tool(const ToolCreationInput& input) {
    // The builder is fetched here for the file environments and again inside legacy_run, because
    // each consumer moves its own copy away.
    auto contexts = legacy_contexts(input, search_replace_tool_name);
    if (!contexts) return std::unexpected(std::move(contexts.error()));
    // This tool needs both routes: the older edit_file_update_fc tool to run and the file
    // environments beside it. If either cannot be had, no tool is made.
    auto tool = legacy_run(input, toolcall::ToolName::edit_file_update_fc, search_replace_tool_name);
    if (!tool) return std::unexpected(std::move(tool.error()));
    return create_search_replace_tool(std::move(*tool), file_tool_environments(std::move(*contexts)), remote(input));
}

CreatedTool create_delete_file_tool(const ToolCreationInput& input) {
    // Deleting goes through the older registered tool, so unlike the file_tool cases above it
    // needs the registry and builds no definition here.
    auto tool = legacy_run(input, toolcall::ToolName::delete_file, delete_file_tool_name);
    if (!tool) return std::unexpected(std::move(tool.error()));
    return create_delete_file_tool(std::move(*tool), remote(input));
}

}  // namespace corvo::agent_v3::tools
