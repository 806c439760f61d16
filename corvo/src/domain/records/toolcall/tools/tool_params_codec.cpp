// The codec of the records of tool_params.hpp, compiled once here.
#include "domain/records/toolcall/tools/tool_params.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::RunCommandParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::CheckCommandStatusParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::StopCommandParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::OpenPreviewParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::TodoWriteParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::WriteToFileParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::EditFileUpdateFcParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ApplyPatchParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::SearchCodebaseParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::DeleteFileParams);
