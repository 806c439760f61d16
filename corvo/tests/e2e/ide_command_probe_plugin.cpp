// A plug-in for corvo-host made of the library's own IPC road and IDE command bridge, with one
// request of its own: service "ide_command_probe" calls the IDE command wrapper its method names
// for the request's session, with the arguments in its data, and answers with the outcome.

#include "probe_plugin_frame.hpp"

#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/file_read.hpp"
#include "domain/ide_command/typed_commands.hpp"

#include "corvo/base/json_codec.hpp"

namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;

using e2e_probe::texts;

// A failed exchange also names its kind.
bj::value probe_error(const ide_command::IdeCommandError& e) {
    bj::object error{{"kind", e.kind_name()}, {"display", e.display()}};
    if (!e.name.empty()) error["name"] = e.name;
    return bj::object{{"error", std::move(error)}};
}

asio::awaitable<bj::value> call_wrapper(chat::AgentContext context, std::string method, bj::object data) {
    if (method == "invoke_read_file_command") {
        auto read = co_await ide_command::invoke_read_file_command(std::move(context),
                                                                   std::string(data.at("path").as_string()));
        if (!read) co_return probe_error(read.error());
        co_return bj::object{{"data", read->data}};
    }
    if (method == "batch_invoke_view_file_command") {
        auto entries = co_await ide_command::batch_invoke_view_file_command(std::move(context), texts(data, "paths"));
        bj::array out;
        for (auto& e : entries) {
            if (!e) out.push_back(bj::object{{"error", e.error()}});
            else if (!*e) out.push_back(nullptr);
            else out.push_back(bj::value(**e));
        }
        co_return bj::object{{"entries", std::move(out)}};
    }
    if (method == "read_files_one_by_one") {
        bj::array out;
        for (auto& path : texts(data, "paths")) {
            auto read = co_await ide_command::invoke_read_file_command(context, std::move(path));
            out.push_back(read ? bj::value(read->data) : probe_error(read.error()));
        }
        co_return bj::object{{"entries", std::move(out)}};
    }
    if (method == "invoke_list_folder_command") {
        std::optional<std::string> pattern;
        if (const auto* p = data.if_contains("exclude_pattern")) pattern = std::string(p->as_string());
        auto listed = co_await ide_command::invoke_list_folder_command(
            std::move(context), std::string(data.at("path").as_string()), data.at("max_depth").to_number<std::uint64_t>(),
            data.at("max_results").to_number<std::uint64_t>(), data.at("use_cache").as_bool(), std::move(pattern));
        if (!listed) co_return probe_error(listed.error());
        co_return bj::object{{"items", json::encode(listed->data)}};
    }
    auto done = [](const std::expected<void, ide_command::IdeCommandError>& r) -> bj::value {
        if (!r) return probe_error(r.error());
        return bj::object{{"done", true}};
    };
    auto text_of = [&data](std::string_view key) { return std::string(data.at(key).as_string()); };
    if (method == "invoke_create_file_command")
        co_return done(co_await ide_command::invoke_create_file_command(std::move(context), text_of("path"), text_of("content"),
                                                                        data.at("allow_outside").as_bool()));
    if (method == "invoke_write_file_command") {
        ide_command::WriteFileParams params;
        params.file_path = text_of("path");
        if (data.contains("rename")) params.rename_file_path = text_of("rename");
        params.content = text_of("content");
        params.force_save = data.at("force_save").as_bool();
        co_return done(co_await ide_command::invoke_write_file_command(std::move(context), std::move(params)));
    }
    if (method == "delete_files_command")
        co_return done(co_await ide_command::delete_files_command(std::move(context), texts(data, "paths"),
                                                                  data.at("allow_outside").as_bool()));
    if (method == "invoke_write_sse_file_command") {
        ide_command::CallContext call;
        call.chat_model = text_of("chat_model");
        call.message_id = text_of("message_id");
        call.call_id = text_of("call_id");
        call.current_round = data.at("current_round").to_number<std::uint64_t>();
        call.has_folder = data.at("has_folder").as_bool();
        co_return done(co_await ide_command::invoke_write_sse_file_command(std::move(context), std::move(call), text_of("path"),
                                                                           text_of("content"), text_of("signal"),
                                                                           data.at("allow_outside").as_bool()));
    }
    if (method == "invoke_get_file_diff_command") {
        auto diff = co_await ide_command::invoke_get_file_diff_command(std::move(context));
        if (!diff) co_return probe_error(diff.error());
        co_return bj::object{{"files", json::encode(diff->data)}};
    }
    if (method == "invoke_check_run_command_status_command") {
        ide_command::CheckCommandStatusParams params;
        params.command_id = text_of("command_id");
        auto status = co_await ide_command::invoke_check_run_command_status_command(std::move(context), std::move(params));
        if (!status) co_return probe_error(status.error());
        co_return bj::object{{"status", json::encode(status->data)}};
    }
    if (method == "invoke_get_auto_run_config_command") {
        auto config = co_await ide_command::invoke_get_auto_run_config_command(std::move(context));
        if (!config) co_return probe_error(config.error());
        co_return bj::object{{"config", json::encode(config->data)}};
    }
    if (method == "invoke_file_search_command") {
        auto found = co_await ide_command::invoke_file_search_command(
            std::move(context), text_of("pattern"), text_of("dir"), data.at("max_results").to_number<std::uint64_t>(),
            data.at("timeout").to_number<std::int64_t>());
        if (!found) co_return probe_error(found.error());
        co_return bj::object{{"files", json::encode(found->data)}};
    }
    if (method == "invoke_tool_command") {
        auto reply = co_await ide_command::invoke_tool_command<bj::value>(std::move(context), text_of("command"), bj::object{});
        if (!reply) co_return probe_error(reply.error());
        co_return bj::object{{"data", reply->data}};
    }
    co_return bj::object{{"error", bj::object{{"kind", "NoSuchWrapper"}, {"display", method}}}};
}

asio::awaitable<bj::value> ide_command_probe(protocol::Request request) {
    chat::AgentContext context;
    context.connect_session_id = request.client_info.connect_session_id;
    context.chat_session_id = "chat-1";
    const auto& data = request.data.as_object();
    context.workspace_folders = texts(data, "workspace_folders");
    co_return co_await call_wrapper(std::move(context), request.method, data);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t BP_Initialize(int32_t module, BB_GetInterfaceFn getter) {
    return e2e_probe::start_probe_plugin(module, getter, "ide_command_probe", &ide_command_probe);
}
