// The codec of the records of text_document.hpp, compiled once here.
#include "infrastructure/ide_model/text_document.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_model::TextDocument);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_model::Position);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_model::Range);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ide_model::VSTextDocument);
