// Results of the code knowledge graph service over JSON-RPC, read into the reply records of the
// retrieval, build status, listing and document methods, and on into the gRPC replies and the
// retrieved variables.

#include "domain/ckg/ckg_code_chunks.hpp"
#include "domain/ckg/ckg_json_rpc.hpp"
#include "domain/ckg/ckg_reply_records.hpp"
#include "infrastructure/ckg/code_kg_client.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace ckg = corvo::ckg;

template <class Record, class Reply>
void read_as(const boost::json::value& result) {
    Reply reply;
    auto read = ckg::read_reply_as<Record>(result, reply);
    if (!read && read.error().empty()) __builtin_trap();  // a failure always says why
}

template <class Record>
void read_variables(const boost::json::value& result) {
    auto read = ckg::read_reply_record<Record>(result);
    if (!read) {
        if (read.error().empty()) __builtin_trap();
        return;
    }
    if (read->variables)
        for (const auto& v : *read->variables) (void)ckg::variable_json(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    auto result = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
    if (ec) return 0;
    read_variables<ckg::jsonrpc::JsonRetrieveCodeChunkResponse>(result);
    read_variables<ckg::jsonrpc::JsonRetrieveRelationResponse>(result);
    read_as<ckg::jsonrpc::JsonGetBuildStatusResponse, ::protocol::GetBuildStatusResponse>(result);
    read_as<ckg::jsonrpc::CfsListDirResponse, ::protocol::CfsListDirResponse>(result);
    read_as<ckg::jsonrpc::CfsReadResponse, ::protocol::CfsReadResponse>(result);
    read_as<std::optional<ckg::jsonrpc::JsonDocumentResponse>, ::protocol::DocumentResponse>(result);
    read_as<ckg::jsonrpc::SetUpResponse, ::protocol::SetUpResponse>(result);
    return 0;
}
