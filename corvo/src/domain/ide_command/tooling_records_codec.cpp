// The codec of the records of tooling_records.hpp, compiled once here.
#include "domain/ide_command/tooling_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SendToCommandParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SendToCommandResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SupabaseListTablesParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::SupabaseApplyMigrationParams);
