// The codec of the records of tool_events.hpp, compiled once here (part 2).
#include "infrastructure/telemetry/events/tool_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ToolcallEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ToolcallMcpEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::AgentToolcallManualConfirmQuenbyParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ToolcallSpecialGetDiagnosticsAfterFinishParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ToolcallSpecialGetDiagnosticsAfterFinishMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::AgentToolRunCommandResultDrelmParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmToolcallCustomEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SandboxSupportCheckParams);
