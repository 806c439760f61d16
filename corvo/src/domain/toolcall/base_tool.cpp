#include "domain/toolcall/base_tool.hpp"

namespace corvo::toolcall {

boost::json::value toolcall_result_json(const ToolcallResult& result) {
    try {
        return json::encode(result);
    } catch (const std::exception&) {
        return nullptr;
    }
}

boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> BaseTool::call(SharedToolcallContext,
                                                                                        std::string,
                                                                                        boost::json::value) {
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, boost::json::object{}));
}

boost::asio::awaitable<boost::json::value> BaseTool::result_json(ToolcallResult result) {
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<boost::json::value> BaseTool::params_json(boost::json::value params) { co_return params; }

boost::asio::awaitable<std::string> BaseTool::format_result(SharedToolcallContext, boost::json::value,
                                                            ToolcallResult) {
    co_return std::string();
}

boost::asio::awaitable<std::string> BaseTool::process_output(std::optional<std::uint64_t>, std::string text) {
    co_return text;
}

boost::asio::awaitable<void> BaseTool::hook(SharedToolcallContext, ToolHookEvent) { co_return; }

boost::asio::awaitable<std::expected<void, ToolcallError>> ToolLifecycle::lifecycle_on_generated(SharedToolcallContext,
                                                                                           boost::json::value,
                                                                                           boost::json::value) {
    co_return std::expected<void, ToolcallError>{};
}

boost::asio::awaitable<std::expected<void, ToolcallError>> ToolLifecycle::lifecycle_on_end(SharedToolcallContext,
                                                                                           boost::json::value,
                                                                                           boost::json::value) {
    co_return std::expected<void, ToolcallError>{};
}

boost::asio::awaitable<std::expected<void, ToolcallError>> ToolLifecycle::lifecycle_on_end_with_message(SharedToolcallContext,
                                                                                           boost::json::value,
                                                                                           boost::json::value) {
    co_return std::expected<void, ToolcallError>{};
}

boost::asio::awaitable<std::expected<void, ToolcallError>> ToolLifecycle::lifecycle_dispatch(
    SharedToolcallContext context, std::uint8_t kind, boost::json::value params, boost::json::value partial) {
    switch (kind) {
        case 0: co_return co_await lifecycle_on_generated(std::move(context), std::move(params), std::move(partial));
        case 1: co_return co_await lifecycle_on_generating(std::move(context), std::move(params), std::move(partial));
        case 2: co_return co_await lifecycle_on_end_with_message(std::move(context), std::move(params), std::move(partial));
        case 3: co_return co_await lifecycle_on_end(std::move(context), std::move(params), std::move(partial));
        default: co_return co_await lifecycle_on_abort(std::move(context), std::move(params), std::move(partial));
    }
}

}  // namespace corvo::toolcall
