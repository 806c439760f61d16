// The codec of the records of tool_results.hpp, compiled once here (part 3).
#include "domain/records/agent_v3/tools/tool_results.hpp"

// The last share of the list. A new record of the header needs a line in one of the three parts;
// which one decides only where its codec is compiled, not how it behaves.
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::GrepResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::RunCommandResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::GetDiagnosticsResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::SearchCodebaseFile);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::SearchCodebaseResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::RunAgentExtensionResponseData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::TodoWriteResult);
