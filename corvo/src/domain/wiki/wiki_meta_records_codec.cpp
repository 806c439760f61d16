// The codec of the records of wiki_meta_records.hpp, compiled once here.
#include "domain/wiki/wiki_meta_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::MetaCatalogEntry);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::MetaVersionEntry);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::WikiMeta);
