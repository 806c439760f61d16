// The codec of the records of integration_records.hpp, compiled once here (part 3).
#include "infrastructure/adapter/ide_command/integration_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::StripeResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::LogMessage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::LogItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::OpenPreviewResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::McpToolLikeResultContentItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::McpToolLikeResult);
