#include "domain/toolcall/tools/finish.hpp"

#include "domain/records/toolcall/tools/tool_base_records.hpp"

namespace corvo::toolcall {

namespace bj = boost::json;

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> FinishTool::call(SharedToolcallContext, std::string,
                                                                                 bj::value params) {
    auto p = deserialize_tool_params<FinishParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    // The tool context carries no chat context entity, so no task content reaches the tool here.
    FinishToolData data;
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::string(), json::encode(data)));
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> NotAvailableTool::call(SharedToolcallContext,
                                                                                       std::string, bj::value) {
    co_return toolcall_result_json(make_toolcall_result(
        ToolcallStatus::failed, std::string(definition().name) + " is not available in this build"));
}

}  // namespace corvo::toolcall
