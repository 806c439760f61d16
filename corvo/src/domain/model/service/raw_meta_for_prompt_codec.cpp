// The codec of the records of raw_meta_for_prompt.hpp, compiled once here.
#include "domain/model/service/raw_meta_for_prompt.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawMetaForPromptCommands);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::ContextResolverServerContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawMetaForPromptEnvContexts);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawMetaForPromptTerminals);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawMetaForPromptProjectMemento);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawMetaForPromptRules);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawMetaForPromptSessionIds);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawMetaForPromptRecalledContexts);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawTodoListMeta);
CORVO_JSON_RECORD_INSTANTIATE(corvo::model::RawVondContextMeta);
