// The codec of the records of get_diagnostics_tool.hpp, compiled once here.
#include "domain/agent_v3/tools/get_diagnostics_tool.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::DiagnosticPosition);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::DiagnosticRange);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::DiagnosticInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::FileDiagnostics);
