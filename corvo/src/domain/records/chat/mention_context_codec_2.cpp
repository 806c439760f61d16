// The codec of the records of mention_context.hpp, compiled once here (part 2).
#include "domain/records/chat/mention_context.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionFigmaFile);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionFigma);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashRuleFile);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashProblemItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionHashProblemFile);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::SlashCommandInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MentionContext);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::chat::MentionContext, MentionContext);
bool corvo::chat::MentionContext::operator==(const MentionContext&) const = default;
