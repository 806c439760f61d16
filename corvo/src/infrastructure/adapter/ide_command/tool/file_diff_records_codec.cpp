// The codec of the records of file_diff_records.hpp, compiled once here.
#include "infrastructure/adapter/ide_command/tool/file_diff_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_command::AIFileDiffResult);
