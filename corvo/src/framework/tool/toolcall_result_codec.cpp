// The codec of the records of toolcall_result.hpp, compiled once here.
#include "framework/tool/toolcall_result.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::ToolcallResultImage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::ReplaceableBlock);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::FileToolcallDataChangeDiffInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::EditorRange);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::ChangedFileInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::tool::ChangedFiles);
