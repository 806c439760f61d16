// The codec of the records of prompt_set_documents.hpp, compiled once here.
#include "domain/model/prompt_set_documents.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::PromptTemplateMetadata);
