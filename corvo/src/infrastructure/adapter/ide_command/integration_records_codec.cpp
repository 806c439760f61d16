// The codec of the records of integration_records.hpp, compiled once here (part 1).
#include "infrastructure/adapter/ide_command/integration_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::InitEnvResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RuntimeEnvironmentBinary);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::RuntimeEnvironment);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::CheckInitEnvStatusResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::VercelDeployCreator);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::DeployInfo);
