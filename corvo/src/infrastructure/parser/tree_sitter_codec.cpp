// The codec of the records of tree_sitter.hpp, compiled once here.
#include "infrastructure/parser/tree_sitter.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::parser::SyntaxSignatureNodeInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::parser::SyntaxNodeInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::parser::SelectionMatch);
