// The codec of the records of tool_params.hpp, compiled once here (part 2).
#include "domain/records/agent_v3/tools/tool_params.hpp"

// Provides the other eleven names of the header's extern list. None of them may stand in part 1
// too, as an explicit instantiation may be defined only once in a program. RunMcpParams has no
// line, since its Codec is written out in the header.
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::MultiEditItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::MultiEditParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WriteToProductFileParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::LSParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::GlobParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::GrepParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::CheckCommandStatusV3Params);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::GetDiagnosticsParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WebFetchParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WriteRefactorOutputParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::NotifyUserParams);
