#pragma once
// GetDiagnostics over the IDE: "kesto.common.commands.tooling.getDiagnostics" for every file (no
// uri) or for one file (its path as the uri), sent in the request of the call's tool-call context.

#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"
#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/records/context/render_context_records.hpp"

#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

inline constexpr std::string_view get_diagnostics_command = "kesto.common.commands.tooling.getDiagnostics";

// The IDE's diagnostics as the tool reads them: the document is the diagnostic's uri, positions
// are the IDE's unchanged.
std::vector<IdeDiagnostic> ide_diagnostics_of(std::vector<context::Diagnostic> diagnostics);

// A source for each call; a call without a tool-call context fails its request with the reason.
DiagnosticsSourceFactory ide_diagnostics_sources(LegacyContextBuilder contexts);

}  // namespace corvo::agent_v3::tools
