#include "infrastructure/towel/out.hpp"

#include "infrastructure/adapter/ide_command/command_log_text.hpp"
#include "infrastructure/towel/rpc.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

namespace corvo::towel {

namespace bj = boost::json;

namespace {
bj::value failure(std::string detail) {
    bj::object o;
    o["code"] = -32001;
    o["message"] = "zuka_ipc_send error";
    o["detail"] = std::move(detail);
    return o;
}
}  // namespace

boost::asio::awaitable<bj::value> zuka_ipc_send(std::string channel_id, std::string session_id,
                                                std::string payload) {
    std::string session_debug = "Some(" + json::debug_quoted(session_id) + ")";
    if (base::logger().should_log(spdlog::level::debug)) {
        // the payload may carry credentials, also inside the JSON text of a command's arguments:
        // its byte dump is taken after masking them, and cut when long
        std::string masked = ide_command::loggable_json_text(payload);
        CORVO_LOG_DEBUG("[zuka_ipc] zuka_ipc_send: channel={}, session={}, bytes={}, data={}", channel_id,
                        session_debug, payload.size(),
                        json::byte_list(std::as_bytes(std::span(masked.data(), masked.size()))));
    }
    if (payload.empty()) co_return failure("empty data");
    auto parsed = json::parse_first_value(payload);
    if (!parsed) {
        CORVO_LOG_ERROR("[zuka_ipc] send invalid json: {}", parsed.error().message);
        co_return failure(parsed.error().message);
    }
    CORVO_LOG_INFO("[zuka_ipc] send: channel={}, session={}, bytes={}", channel_id, session_debug, payload.size());
    auto client = session_client(std::string(session_id));
    if (!client) {
        CORVO_LOG_WARN("[zuka_ipc] send skipped: no cached client for session_id={}", session_debug);
        co_return failure("no cached client for session_id");
    }
    CORVO_LOG_INFO("[zuka_ipc] notify via client for session={}", session_id);
    bj::array params;
    params.push_back(std::move(*parsed));
    auto r = co_await client->request("execute_command", bj::value(std::move(params)));
    if (!r) {
        CORVO_LOG_ERROR("[zuka_ipc] client.request failed: {}", r.error().debug());
        co_return failure("client.request error: " + r.error().debug());
    }
    if (base::logger().should_log(spdlog::level::debug))
        CORVO_LOG_DEBUG("[zuka_ipc] client.request succeeded, resp: {}", ide_command::loggable_json(*r));
    co_return std::move(*r);
}

}  // namespace corvo::towel
