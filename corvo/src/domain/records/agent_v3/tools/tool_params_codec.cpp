// The codec of the records of tool_params.hpp, compiled once here (part 1).
#include "domain/records/agent_v3/tools/tool_params.hpp"

// Provides the first twelve names of the header's extern list, in the same order. A record listed
// there needs such a line in exactly one source file: without it its users would not link, and a
// second line would instantiate the same codec twice.
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::KnowledgeParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::CompleteParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::OptionItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::QuestionItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::QuestionAnswer);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::AskUserQuestionParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::CompactFakeParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::ExitPlanModeParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::SkillParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::ReadParmas);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WriteParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::EditParams);
