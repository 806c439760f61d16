/*
 * Lets a model browse the workspace's knowledges in two steps: the tool's description carries the
 * list of entries, and a call returns either that list or one entry in full. Both paths ask the
 * factory for an environment and load the entries through it. They treat failure differently:
 * building the definition falls back to an empty list, while a call reports what went wrong. The
 * formatter then turns a call's result into a single string.
 */
#include "domain/agent_v3/tools/knowledge_tool.hpp"

#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

ToolError raw(std::string text) { return ToolError{te::RawError{std::move(text)}}; }

std::string knowledge_blocks(const std::vector<skill::KnowledgeEntry>& entries) {
    std::string out;
    for (const auto& e : entries) out += knowledge_block(e);
    return out;
}

}  // namespace

// Leaves out the entry's detail, which only `get` returns, and ends with a newline so that blocks
// can be joined without a separator.
std::string knowledge_block(const skill::KnowledgeEntry& entry) {
    return "<knowledge>\n<title>\n" + entry.title + "\n</title>\n<description>\n" + entry.description +
           "\n</description>\n<path>\n" + entry.path + "\n</path>\n</knowledge>\n";
}

std::string available_knowledges_text(const std::vector<skill::KnowledgeEntry>& entries) {
    return "<available_knowledges>\n" + knowledge_blocks(entries) + "</available_knowledges>";
}

std::string local_knowledge_description(const std::vector<skill::KnowledgeEntry>& entries) {
    return "Get available knowledges from the workspace\n"
           "<knowledge_instructions>\n"
           "Use this tool to inspect project knowledges in two steps.\n"
           "How to use knowledges:\n"
           "- First call with `command: \"list\"` to inspect available knowledges\n"
           "- Then call with `command: \"get\"` and the exact `title` to retrieve full detail for one knowledge\n"
           "- Only use titles listed in <available_knowledges> below\n"
           "</knowledge_instructions>\n" +
           available_knowledges_text(entries);
}

// A missing environment and a failed load both give an empty list, so neither keeps the tool from
// being declared; the definition then shows the no-knowledges text.
boost::asio::awaitable<std::vector<skill::KnowledgeEntry>> KnowledgeTool::listed(
    framework::tool::ToolContext context) const {
    std::shared_ptr<KnowledgeEnvironment> environment = environment_(context);
    if (!environment) co_return std::vector<skill::KnowledgeEntry>{};
    auto loaded = co_await environment->load();
    if (!loaded) co_return std::vector<skill::KnowledgeEntry>{};
    co_return std::move(*loaded);
}

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> KnowledgeTool::definitions(
    framework::tool::ToolContext context) const {
    auto remote = co_await remote_definitions(remote_, context, name());
    if (remote) {
        // Only the first remote declaration is used, and just its description is changed; its
        // other fields stay as received.
        framework::tool::ToolDeclaration declaration = std::move(remote->front());
        std::vector<skill::KnowledgeEntry> entries = co_await listed(context);
        // With nothing to list, the fixed text replaces the remote description as well.
        if (entries.empty()) {
            declaration.description = std::string(no_knowledges_description);
        } else {
            CORVO_LOG_INFO("[KnowledgeTool] using remote definition");
            boost::json::object variables;
            // A remote template can place the bare blocks or the same blocks already inside their
            // wrapper.
            variables["knowledges"] = knowledge_blocks(entries);
            variables["available_knowledges"] = available_knowledges_text(entries);
            auto rendered = util::render_prompt_template(declaration.description, boost::json::value(variables));
            // If rendering fails, the description stays as received, with its placeholders
            // unfilled.
            if (rendered) declaration.description = std::move(*rendered);
        }
        std::vector<framework::tool::ToolDeclaration> out;
        out.push_back(std::move(declaration));
        co_return out;
    }
    CORVO_LOG_INFO("[KnowledgeTool] fallback to local definition");
    std::vector<skill::KnowledgeEntry> entries = co_await listed(context);
    std::string text = entries.empty() ? std::string(no_knowledges_description) : local_knowledge_description(entries);
    std::vector<framework::tool::ToolDeclaration> out;
    out.push_back(framework::tool::ToolDeclaration{name(), std::move(text), std::nullopt, framework::tool::tag::Plain{},
                                                   parameters()});
    co_return out;
}

boost::asio::awaitable<std::expected<KnowledgeOutput, ToolError>> KnowledgeTool::call(
    framework::tool::ToolContext context, std::optional<KnowledgeParams> params) const {
    // Missing parameters become default ones. An empty command is refused only at the end, so a
    // missing environment, a missing folder or a failed load is reported before it.
    const KnowledgeParams given = params.value_or(KnowledgeParams());
    std::shared_ptr<KnowledgeEnvironment> environment = environment_(context);
    if (!environment) co_return std::unexpected(raw("Unable to get V2Config from context"));
    const std::optional<std::vector<std::string>> folders = environment->workspace_folders();
    if (!folders || folders->empty()) co_return std::unexpected(raw("No workspace folder"));
    auto loaded = co_await environment->load();
    if (!loaded) co_return std::unexpected(raw("Failed to load knowledges: " + loaded.error()));
    const std::vector<skill::KnowledgeEntry>& entries = *loaded;

    KnowledgeOutput out;
    if (given.command == "list") {
        out.data.knowledge_detail =
            entries.empty() ? std::string("No knowledges found in the workspace.") : available_knowledges_text(entries);
        co_return out;
    }
    if (given.command == "get") {
        if (given.title.empty())
            co_return std::unexpected(raw("The 'title' parameter is required when command is 'get'."));
        for (const auto& e : entries) {
            // Titles must match exactly, case included; if two entries share a title, the first
            // one wins.
            if (e.title != given.title) continue;
            // Only `get` sets the path, and format_result relies on that to tell an entry from a
            // list.
            out.data.knowledge_path = e.file_path;
            out.data.knowledge_detail = "<knowledge>\n<title>\n" + e.title + "\n</title>\n<description>\n" +
                                        e.description + "\n</description>\n<path>\n" + e.path +
                                        "\n</path>\n<detail>\n" + e.detail + "\n</detail>\n</knowledge>";
            co_return out;
        }
        // The error names the titles that would have worked, so the next call can use one of them.
        // The separator goes in only once there is text before it: titles A and B give "A, B".
        std::string titles;
        for (const auto& e : entries) titles += (titles.empty() ? "" : ", ") + e.title;
        co_return std::unexpected(raw("Knowledge '" + given.title + "' not found. Available knowledges: " + titles));
    }
    // An empty command gets its own message, so that a forgotten parameter is not reported as an
    // unsupported command.
    if (given.command.empty()) co_return std::unexpected(raw("The 'command' parameter is required."));
    co_return std::unexpected(raw("Unsupported command '" + given.command + "'. Supported commands: list, get"));
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> KnowledgeTool::format_result(
    framework::tool::ToolContext, std::optional<KnowledgeParams>, KnowledgeOutput output) const {
    const KnowledgeResult& r = output.data;
    // An entry whose file path is empty is shown like a list, without the path heading.
    std::string text = r.knowledge_path.empty() ? r.knowledge_detail
                                                : "**Knowledge Path:** " + r.knowledge_path + "\n\n" + r.knowledge_detail;
    co_return boost::json::value(boost::json::string(text));
}

std::shared_ptr<framework::tool::Tool> create_knowledge_tool(RemoteToolDefinitions remote,
                                                              KnowledgeEnvironmentFactory environment) {
    return framework::tool::make_tool<KnowledgeTool>(std::move(remote), std::move(environment));
}

}  // namespace corvo::agent_v3::tools
