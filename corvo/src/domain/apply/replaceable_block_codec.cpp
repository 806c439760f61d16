// The codec of the records of replaceable_block.hpp, compiled once here.
#include "domain/apply/replaceable_block.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::apply::SearchReplaceFixResponseItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::apply::SearchReplaceFixResponse);
