// The codec of the records of prompt_variable_records.hpp, compiled once here (part 1).
#include "domain/records/context/prompt_variable_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::CodeVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::TextVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::EmbeddingVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FileTopLevelVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ClassTopLevelVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FileInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FolderVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FileRule);
