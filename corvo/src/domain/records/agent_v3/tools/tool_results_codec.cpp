// The codec of the records of tool_results.hpp, compiled once here (part 1).
#include "domain/records/agent_v3/tools/tool_results.hpp"

// The records are split over three numbered parts, and each is listed in just one of them; a line
// repeated in another part would define the same codec twice. Names are fully qualified because
// these lines stand outside any namespace.
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::KnowledgeResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::FinishDataPreview);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::SkillInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::ChangedSkills);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::FinishDataProducts);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::FinishData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::AskUserQuestionResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::SkillResult);
