/*
 * Registers tools by name and alias, collects what they declare to the model into a definitions
 * map, and runs calls. A call_tool request goes from the name the model used, through that map, to
 * the box's name for the tool, and then into the tool with a context that carries the matched
 * definition. A tool's own failure comes back as a FailResponse value, while a failed lookup is an
 * error of the expected.
 */
#include "framework/tool/tool_box.hpp"

#include "corvo/base/held_secrets.hpp"

#include <algorithm>

namespace corvo::framework::tool {

namespace te = core::tool_error;

boost::json::value to_json(const ToolResponse& response) {
    if (const auto* success = std::get_if<SuccessResponse>(&response))
        return boost::json::object{{"success", json::encode(*success)}};
    return boost::json::object{{"fail", json::encode(std::get<FailResponse>(response))}};
}

std::expected<void, ToolError> ToolBox::add_tool(std::shared_ptr<Tool> tool) {
    std::string name = tool->name();
    // The insert refuses a name already held, be it another tool's own name or an alias.
    if (!tools_.insert(name, tool)) return std::unexpected(ToolError{te::ToolExists{std::move(name)}});
    auto aliases = tool->aliases();
    if (!aliases) return {};
    for (auto& alias : *aliases)
        if (!tools_.insert(alias, tool)) return std::unexpected(ToolError{te::ToolExists{std::move(alias)}});
    return {};
}

// A tool with two aliases appears three times in the list, once per name.
std::vector<std::shared_ptr<Tool>> ToolBox::tools() const {
    std::vector<std::shared_ptr<Tool>> out;
    out.reserve(tools_.size());
    for (const auto& entry : tools_) out.push_back(entry.second);
    return out;
}

std::expected<std::shared_ptr<Tool>, ToolError> ToolBox::get(std::string_view name) const {
    if (const auto* tool = tools_.find(name)) return *tool;
    return std::unexpected(ToolError{te::ToolNotFound{std::string(name)}});
}

boost::asio::awaitable<std::expected<DefinitionsMap, ToolError>> ToolBox::call_tool_box(ToolContext context) const {
    DefinitionsMap map;
    std::vector<const Tool*> walked;
    for (const auto& [key, tool] : tools_) {
        // A tool held under its aliases too declares its names once.
        if (std::find(walked.begin(), walked.end(), tool.get()) != walked.end()) continue;
        walked.push_back(tool.get());
        std::vector<ToolDeclaration> declarations = co_await tool->definitions(context);
        for (auto& declaration : declarations) {
            // One clash, between two tools or within one, fails the whole collection, so the
            // caller doesn't get a partial map.
            if (map.contains(declaration.name))
                co_return std::unexpected(ToolError{te::DuplicateToolName{std::move(declaration.name)}});
            // Copied first, as the statement below moves declaration.name into the definition. The
            // key is the declared name, while tool->name() keeps the link to the box: a tool named
            // "files" can declare "read" and "write".
            std::string name = declaration.name;
            map.insert(std::move(name),
                       ToolDefinition{std::move(declaration.name), std::move(declaration.description), tool->name(),
                                      std::move(declaration.note), std::move(declaration.tag),
                                      std::move(declaration.parameters)});
        }
    }
    co_return map;
}

boost::asio::awaitable<ToolResult> ToolBox::call(std::string name, ToolContext context,
                                                 boost::json::value arguments) const {
    co_return co_await call_with_error(std::move(name), std::move(context), std::move(arguments), std::nullopt);
}

boost::asio::awaitable<ToolResult> ToolBox::call_with_error(std::string name, ToolContext context,
                                                            boost::json::value arguments,
                                                            std::optional<LLMError> error) const {
    // Checked before the lookup so that an empty name is told apart from an unknown one.
    if (name.empty()) co_return std::unexpected(ToolError{te::ToolNameEmpty{}});
    auto tool = get(name);
    if (!tool) co_return std::unexpected(std::move(tool.error()));
    // The tool gets a filled optional on either path, so a JSON null counts as arguments that are
    // present.
    if (error)
        co_return co_await (*tool)->call_after_error(std::move(context), std::move(arguments), std::move(*error));
    co_return co_await (*tool)->call(std::move(context), std::move(arguments));
}

boost::asio::awaitable<std::expected<void, ToolError>> ToolBox::call_stream(
    std::string name, ToolContext context, std::unique_ptr<ArgumentStream> stream) const {
    auto tool = get(name);
    if (!tool) co_return std::unexpected(std::move(tool.error()));
    co_return co_await (*tool)->call_stream(std::move(context), std::move(stream));
}

std::expected<std::string, ToolError> resolve_tool_name(const DefinitionsMap& map, std::string_view called) {
    if (called.empty()) return std::unexpected(ToolError{te::ToolNameEmpty{}});
    // An empty map lets a name through unchanged: "read" gives "read". A filled map gives the
    // definition's tool_name or fails.
    if (map.empty()) return std::string(called);
    if (const auto* definition = map.find(called)) return definition->tool_name;
    return std::unexpected(ToolError{te::ToolNotFound{std::string(called)}});
}

std::expected<ToolDefinition, ToolError> get_definition(const DefinitionsMap& map, std::string_view called) {
    if (const auto* definition = map.find(called)) return *definition;
    return std::unexpected(ToolError{te::ToolNotFound{std::string(called)}});
}

bool has_definition(const DefinitionsMap& map, std::string_view name) { return map.contains(name); }

bool is_agent_tool(const DefinitionsMap& map, std::string_view called) {
    const auto* definition = map.find(called);
    return definition && std::holds_alternative<tag::Agent>(definition->tag);
}

boost::asio::awaitable<std::expected<ToolResponse, core::AgentError>> call_tool(
    std::shared_ptr<const DefinitionsMap> definitions, std::shared_ptr<const ToolBox> box, std::uint8_t mode_code,
    std::string called_name, ToolCallInput input) {
    // A null pointer is treated as an empty map. The name then resolves to itself, but
    // get_definition below still fails with ToolNotFound, so no tool runs without a definition.
    static const DefinitionsMap no_definitions;
    const DefinitionsMap& map = definitions ? *definitions : no_definitions;
    auto tool_name = resolve_tool_name(map, called_name);
    if (!tool_name) co_return std::unexpected(core::AgentError(std::move(tool_name.error())));
    auto definition = get_definition(map, called_name);
    if (!definition) co_return std::unexpected(core::AgentError(std::move(definition.error())));
    if (!box) co_return std::unexpected(core::AgentError::internal("Toolbox is not initialized"));

    // The context's fields must be set before from_base reads them, and the arguments are moved
    // away only later, in the call below.
    input.context.arguments = input.arguments;
    // The subtraction is done in int and cut to eight bits: 0 gives 2, 2 gives 0, and 3 would wrap
    // to 255.
    input.context.mode_flag = static_cast<std::uint8_t>(2 - mode_code);
    ToolContext context = ToolContext::from_base(input.context);
    // The tool is started by tool_name, which several declarations may share; this definition
    // tells which one was called.
    context.extensions->set_global<ToolDefinition>(std::move(*definition));

    ToolResult result = co_await box->call_with_error(std::move(*tool_name), std::move(context),
                                                      std::move(input.arguments), std::move(input.error));
    // Only a ToolError becomes an AgentError; a FailResponse is a value and goes on to the
    // masking.
    if (!result) co_return std::unexpected(core::AgentError(std::move(result.error())));
    // What a tool brings back may hold a secret of the process (a command's output, a file): it
    // is masked before anything shows, sends or stores it.
    if (auto* success = std::get_if<SuccessResponse>(&*result)) {
        // Each view is masked by itself, so a JSON view added to SuccessResponse needs a line of
        // its own here.
        base::mask_held_secrets_in(success->toolmessage_result);
        base::mask_held_secrets_in(success->display_result);
        if (success->display_params) base::mask_held_secrets_in(*success->display_params);
        base::mask_held_secrets_in(success->original_result);
    } else if (auto* fail = std::get_if<FailResponse>(&*result)) {
        fail->error_message = base::mask_held_secrets(fail->error_message);
    }
    co_return std::move(*result);
}

}  // namespace corvo::framework::tool
