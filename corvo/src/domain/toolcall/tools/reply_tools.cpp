/*
 * Answers two kinds of tool call without doing work for them, apart from checking their params.
 * One reports plain success with no data; the other reports the no_need_execute status and hands
 * the decoded params back as its data. Params that don't decode end either call with an error.
 */
#include "domain/toolcall/tools/reply_tools.hpp"

#include "domain/records/toolcall/tools/tool_base_records.hpp"

namespace corvo::toolcall {

namespace bj = boost::json;

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> ResponseToUserTool::call(SharedToolcallContext,
                                                                                         std::string,
                                                                                         bj::value params) {
    auto p = deserialize_tool_params<ResponseToUserParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success));
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> NoNeedExecuteTool::call(SharedToolcallContext,
                                                                                        std::string,
                                                                                        bj::value params) {
    NoNeedExecuteParams echoed;
    // Null params are accepted here and echo a record with its default values; anything else has
    // to decode.
    if (!params.is_null()) {
        auto p = deserialize_tool_params<NoNeedExecuteParams>(params);
        if (!p) co_return std::unexpected(std::move(p.error()));
        echoed = std::move(*p);
    }
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::no_need_execute, std::nullopt, json::encode(echoed)));
}

}  // namespace corvo::toolcall
