// The codec of the records of ckg_reply_records.hpp, compiled once here.
#include "domain/ckg/ckg_reply_records.hpp"

namespace corvo::json {

// Reads a file's bytes from either JSON form and then instantiates the codecs of the reply
// records, of which CfsReadResponse relies on this function. A string's bytes are taken whole; an
// array is read number by number, and the first bad element ends the read with its error, so no
// partial content gets out. Any other kind, null included, is an invalid type.
Result<ckg::jsonrpc::CfsBytes> Codec<ckg::jsonrpc::CfsBytes>::decode(const bj::value& v, DecodeContext& ctx) {
    ckg::jsonrpc::CfsBytes out;
    if (const auto* text = v.if_string()) {
        // Copies by length, so zero bytes inside the text are kept.
        out.bytes.assign(text->data(), text->size());
        return out;
    }
    const auto* list = v.if_array();
    if (!list) return std::unexpected(invalid_type(ctx, v, "byte array"));
    out.bytes.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        // The index goes onto the context before the element is read, so an error can point at it,
        // and comes off after success, so the next element starts from the same path.
        ctx.push(i);
        auto byte = Codec<std::uint8_t>::decode((*list)[i], ctx);
        if (!byte) return std::unexpected(std::move(byte.error()));
        ctx.pop();
        // Keeps the bit pattern: 200 is stored as byte 0xC8 even where char is signed and reads as
        // -56.
        out.bytes.push_back(static_cast<char>(*byte));
    }
    return out;
}

}  // namespace corvo::json

CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonDocumentResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::CodeKGEmpty);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonRetrieveEntityResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonRetrieveRelationResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonRetrieveCodeChunkResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonRetrieveRelevantSnippetResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonRetrieveDocChunkResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::SetUpResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::SetPrivacyModeResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::InitVirtualProjectsResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::CancelIndexResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::DeleteIndexResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonGetBuildStatusResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::JsonGetDocumentsIndexStatusResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::GetFileOutlineResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::CfsResolveResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::CfsReadResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::jsonrpc::CfsListDirResponse);
