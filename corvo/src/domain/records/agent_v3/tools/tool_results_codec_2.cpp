// The codec of the records of tool_results.hpp, compiled once here (part 2).
#include "domain/records/agent_v3/tools/tool_results.hpp"

// The second share of the list, from reading and editing files to listing and globbing.
// EditDataChange and FileItem have lines of their own beside the results, since a codec is
// instantiated record by record.
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::ReadResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WriteResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::EditDataChange);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::EditResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::MultiEditResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::LSResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::FileItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::GlobResult);
