// The codec of the records of agent_server_bodies.hpp, compiled once here (part 3: the turn start,
// with the track-playback records of trackplayback_config.hpp).
#include "domain/adapter/agent_server_bodies.hpp"

// Each line emits the codec of one record, so the record must be complete here, which the include
// above provides. A record belongs in one part's list only: when it moves to another codec source
// its line has to move too, or its codec is defined twice in the program.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::McpToolInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::McpInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RawRule);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::AgentDsl);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RawMetaForPromptSessionIds);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CreateAgentTaskExtraConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CreateAgentTaskRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::MemoryDisplayConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DisplayConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RenderParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::QuellonPromptConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DetailConfigItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ProcessingRule);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RulesDetailItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::IDEFunctionConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::FunctionConfigInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TrackFunctionConfigNode);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::IDEPromptItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::IDEPromptTemplate);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TrackModelConfigNode);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TrackPromptRenderNode);
// The file includes agent_server_bodies.hpp alone, so the track-playback records must stay
// reachable through that header. If it stopped bringing them in, their lines in this list would no
// longer compile.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CreateTrackplaybackConfig);
