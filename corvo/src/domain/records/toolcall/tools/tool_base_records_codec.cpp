// The codec of the records of tool_base_records.hpp, compiled once here.
#include "domain/records/toolcall/tools/tool_base_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::NoNeedExecuteParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ResponseToUserParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::FinishParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::FileSearchParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::SupabaseGetTablesParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::RunMcpServiceParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::EditFileRenameParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::RunAgentParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ViewFolderParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ViewFilesParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ViewFileParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::EditFileUpdateContent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::EditFileUpdateParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ShowDiffContent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ShowDiffParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ShowDiffFcParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::EditFileFastApplyParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::OptionFileToolcallDataChange);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::OptionFileToolcallData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::TerminalRunResultView);
