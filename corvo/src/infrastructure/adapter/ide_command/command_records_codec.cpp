// The codec of the records of command_records.hpp, compiled once here.
#include "infrastructure/adapter/ide_command/command_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::ABTestShallowMemento);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::GetConfigurationValueCommandParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::WriteFileParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::ListFolderParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::ListItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::FileSearchItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SearchGlobalResultMatchesLine);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SearchGlobalResultMatches);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SearchGlobalParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::ViewFileParam);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::ViewFileV2Result);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::FilePathSensitive);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::FileDiffParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::FileDiffResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::GetDocumentByUriParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::GetDocumentByUriResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::GetRulesDetailsParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RuleDetail);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::GetRulesDetailsResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::CheckCommandStatusParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RunTerminalParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RunTerminalResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::BrowserUseToolParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RunAgentExtensionParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RunAgentExtensionResponseData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RunAgentExtensionResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::LLMConfig);
