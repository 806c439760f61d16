// The codec of the records of mention_context.hpp, compiled once here (part 1).
#include "domain/records/chat/mention_context.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashFile);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashSymbol);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashFolders);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashDoc);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashWeb);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashWebElement);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::LogMessageItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashLog);
