// The codec of the records of chat_message_records.hpp, compiled once here.
#include "domain/records/chat/chat_message_records.hpp"

// These lines match the extern lines of the header one for one. A record declared extern there but
// missing here would have no compiled codec, which shows only when the program is linked.
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ModelSmartSelectionMeta);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::EnterpriseDocReference);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ExternalDocumentReferenceItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::DocsetReferenceData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatTurnTokenUsage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::TokenUsage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MessageToolcall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MessageConfirmInfo);
