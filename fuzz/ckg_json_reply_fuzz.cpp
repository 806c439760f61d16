// Results of the code knowledge graph service over JSON-RPC, read into the reply records of the
// retrieval, build status, listing and relation methods with their required keys.

#include "domain/ckg/ckg_json_rpc.hpp"

#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <class Reply>
void read_as(const boost::json::value& result, const corvo::ckg::JsonReplyShape& shape) {
    Reply reply;
    auto read = corvo::ckg::read_json_reply(result, shape, reply);
    if (!read && read.error().empty()) __builtin_trap();  // a failure always says why
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    auto result = boost::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), ec);
    if (ec) return 0;
    using corvo::ckg::JsonReplyShape;
    read_as<::protocol::RetrieveCodeChunkResponse>(
        result, JsonReplyShape{"JsonRetrieveCodeChunkResponse", {"empty_recall_reason", "json_result", "err_metric", "code"}});
    read_as<::protocol::RetrieveRelationResponse>(
        result, JsonReplyShape{"JsonRetrieveRelationResponse", {"json_result", "err_metric", "code"}});
    read_as<::protocol::GetBuildStatusResponse>(
        result, JsonReplyShape{"JsonGetBuildStatusResponse",
                               {"code"},
                               {{"status",
                                 {"status", "success_index_files", "failed_index_files", "total_index_files",
                                  "empty_project", "progress"}}}});
    read_as<::protocol::CfsListDirResponse>(result, JsonReplyShape{"CfsListDirResponse", {"entries", "code"}});
    read_as<::protocol::SetUpResponse>(result, JsonReplyShape{"SetUpResponse", {"code"}});
    return 0;
}
