// The codec of the records of prompt_stash.hpp, compiled once here.
#include "domain/model/prompt_stash.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::PromptTemplateItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::PromptTemplateInfo);
