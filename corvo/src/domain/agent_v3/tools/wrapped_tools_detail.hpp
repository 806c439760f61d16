#pragma once
// How one catalogue tool joins a wrapped tool list; the list's tools are made in two units, each
// instantiating the adapters of its own tool types.

#include "domain/agent_v3/tools/aliased_tool.hpp"
#include "domain/agent_v3/tools/wrapped_tools.hpp"
#include "domain/toolcall/tool_definition.hpp"
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"

#include <memory>
#include <string>

namespace corvo::agent_v3::tools::wrapped {

// The typed tool inside a catalogue tool, sharing its ownership.
template <class T>
std::shared_ptr<const T> typed_of(const std::shared_ptr<framework::tool::Tool>& made) {
    std::shared_ptr<framework::tool::Tool> tool = without_alias(made);
    const auto* wrapper = dynamic_cast<const framework::tool::TypedToolWrapper<T>*>(tool.get());
    if (!wrapper) return nullptr;
    return std::shared_ptr<const T>(tool, &wrapper->typed());
}

template <class T>
void add(WrappedTools& out, const ToolCreationInput& input, toolcall::ToolName code, bool streams = false) {
    const std::string name = toolcall::tool_name_as_str(code);
    const ToolCatalogueItem* item = find_v3_tool(code);
    if (!item) {
        out.failures.push_back(name + ": not in this build");
        return;
    }
    auto made = item->create(input);
    if (!made) {
        out.failures.push_back(name + ": " + made.error());
        return;
    }
    auto typed = typed_of<T>(*made);
    auto definition = toolcall::build_tool_definition(code);
    if (!typed || !definition) {
        out.failures.push_back(name + ": " + (definition ? std::string("not a typed tool") : definition.error().display()));
        return;
    }
    out.tools.push_back(toolcall::v3_adapter::make_v3_tool_adapter<T>(std::move(*definition), std::move(typed),
                                                                      input.services, streams));
}

// Glob, LS, Grep, Read, Edit, GetDiagnostics and MultiEdit, in that order (wrapped_file_tools.cpp).
void add_file_tools(WrappedTools& out, const ToolCreationInput& input);

}  // namespace corvo::agent_v3::tools::wrapped
