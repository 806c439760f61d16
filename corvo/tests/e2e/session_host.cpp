#include "session_host.hpp"

#include <csignal>
#include <fstream>
#include <thread>

namespace corvo::e2e {

std::string reply_kind(const json::object& reply) {
    if (reply.at("code") != 0) return "error " + json::serialize(reply.at("code"));
    const auto* data = reply.at("data").if_object();
    const auto* event = data ? data->if_contains("event") : nullptr;
    return event && event->is_string() ? std::string(event->as_string()) : json::serialize(reply);
}

std::vector<std::string> kinds(const std::vector<json::object>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies) out.push_back(reply_kind(r));
    return out;
}

json::object auto_run_config(const char* mode) {
    const json::object flags{{"mcpAutoRun", mode}, {"commandMode", mode}};
    return json::object{{"ide", flags},
                        {"vond", flags},
                        {"commands", {{"allowList", json::array()}, {"denyList", json::array()}}},
                        {"confirmMode", "default"},
                        {"runModeVersion", "v2"},
                        {"fileOp", {{"mode", "alwaysRun"}, {"allowPaths", json::array()}}}};
}

json::object v3_turn_commands(const char* mode) {
    const std::string tooling = "kesto.common.commands.tooling.";
    return json::object{{tooling + "getAutoRunConfig", json::object{{"code", 0}, {"data", auto_run_config(mode)}}},
                        {tooling + "getDiagnostics", json::object{{"code", 0}, {"data", json::array()}}}};
}

// ---- SessionHost ----

std::vector<json::object> SessionHost::read(const std::string& stream_id,
                                            const std::function<bool(const json::object&)>& stop) {
    return read(stream_id, stop, waits_.line);
}

std::vector<json::object> SessionHost::read(const std::string& stream_id,
                                            const std::function<bool(const json::object&)>& stop,
                                            std::chrono::milliseconds within) {
    const std::string method = "rpc.stream." + stream_id;
    std::vector<json::object> out;
    bool stopped = false;
    // Takes a line of this stream; false for any other line.
    auto take = [&](const json::value& v) {
        const auto* n = v.if_object();
        if (!n || !n->contains("method") || n->at("method") != json::value(method)) return false;
        const auto* params = n->if_contains("params");
        const auto* data = params && params->is_object() ? params->as_object().if_contains("data") : nullptr;
        if (!data && waits_.lines_carry_data) ADD_FAILURE() << "unexpected stream line: " << json::serialize(*n);
        if (data && data->is_object() && data->as_object().contains("params")) {
            out.push_back(data->at("params").as_object());
            if (stop && stop(out.back())) stopped = true;
        }
        const auto* meta = n->if_contains("meta");
        if (meta && meta->is_object() && meta->as_object().contains("done")) stopped = true;
        return true;
    };
    std::vector<std::string> others;
    for (auto& text : passed_)
        if (stopped || !take(parse(text))) others.push_back(std::move(text));
    passed_ = std::move(others);
    while (!stopped) {
        auto line = host_->child().read_line(within);
        if (!line) {
            ADD_FAILURE() << "stream did not end\n" << tail();
            break;
        }
        if (!take(parse(*line))) passed_.push_back(std::move(*line));
    }
    return out;
}

json::object SessionHost::call_service(const char* service, const char* method, json::object data) {
    return reply_in(send("request", user_request(service, method, std::move(data)))).value_or(json::object{});
}

std::vector<json::object> SessionHost::sql(const std::string& statement) {
    return host_sql(host_->data_dir(), statement);
}

std::string SessionHost::one(const std::string& statement) { return first_value(sql(statement)); }

std::vector<json::object> SessionHost::command_args(const std::string& command_id) const {
    std::vector<json::object> out;
    for (auto& args : ide_command_args(passed_, command_id)) out.push_back(std::move(args.as_object()));
    return out;
}

bool SessionHost::logged(const std::string& text, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (stderr_text().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::string SessionHost::tail(std::size_t n) {
    auto text = stderr_text();
    return text.substr(text.size() > n ? text.size() - n : 0);
}

void SessionHost::kill() {
    host_->child().send_signal(SIGKILL);
    (void)host_->child().wait_exit(10s);
}

json::object SessionHost::send(const char* call, json::object envelope, bool from_ide) {
    auto message = rpc_call(next_id(), call, std::move(envelope));
    if (from_ide) message["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    return host_->call(message, &passed_);
}

std::optional<json::object> SessionHost::reply_in(const json::object& response) {
    const auto* result = response.if_contains("result");
    const auto* params = result && result->is_object() ? result->as_object().if_contains("params") : nullptr;
    if (!params || !params->is_object()) return std::nullopt;
    return params->as_object();
}

std::string SessionHost::stream_in(const json::object& response) {
    const auto* result = response.if_contains("result");
    const auto* id = result && result->is_object() ? result->as_object().if_contains("streamId") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : "";
}

// ---- WorkspaceHost ----

WorkspaceHost::WorkspaceHost(Options options)
    : SessionHost(Waits{.line = 60s}), agent_type_(std::move(options.agent_type)) {
    std::filesystem::create_directories(workspace());
    std::ofstream(workspace() / "notes.txt") << options.notes;
    root_ = std::filesystem::canonical(workspace()).string();
    auto commands = v3_turn_commands("alwaysRun");
    for (auto& [id, reply] : options.more_commands) commands[id] = reply;
    HostOptions host_options{.env = {{"no_proxy", "127.0.0.1"},
                                     {"NO_PROXY", "127.0.0.1"},
                                     {"CORVO_PAYLOAD_SEAL_KEY", options.seal_key},
                                     {"KESTO_CORVO_LOG_LEVEL", "debug"},
                                     {"VEMO_FORCE_TASK_STRATEGY", "local"}},
                             .boot_config = boot_record_with_gateway(options.gateway_url),
                             .commands = std::move(commands),
                             .workspace = workspace()};
    for (auto& [k, v] : options.env) host_options.env[k] = v;
    launch(std::move(host_options));

    auto project = call("project", "create_project",
                        json::object{{"biz_project_id", root_},
                                     {"absolute_path", root_},
                                     {"name", "ws"},
                                     {"workspace_status", "single_root"}});
    project_id_ = std::string(project.at("data").at("project_id").as_string());
    // The session's agent process follows the synced catalogue.
    (void)call("model", "model_list", json::object{});
    EXPECT_TRUE(logged("model info for SystemDiagnosis")) << tail();
    auto created = call("chat", "create_session", json::object{{"project_id", project_id_}});
    session_id_ = std::string(created.at("data").at("session").at("session_id").as_string());
}

json::object WorkspaceHost::call(const std::string& service, const std::string& method, json::value data) {
    auto response = send("request", envelope(service, method, std::move(data)), true);
    auto reply = reply_in(response);
    if (!reply) {
        ADD_FAILURE() << method << ": no reply: " << json::serialize(response);
        return json::object{{"code", -1}, {"data", nullptr}};
    }
    return *reply;
}

std::string WorkspaceHost::start(const std::string& message_id, const std::string& text, json::array more_parts,
                                 const char* agent_type, std::optional<json::object> model) {
    json::array content{json::object{{"type", "text"}, {"text_content", text}}};
    for (auto& part : more_parts) content.push_back(std::move(part));
    json::object data{{"session_id", session_id_},
                      {"message_id", message_id},
                      {"message_content", std::move(content)},
                      {"scene_location", 0},
                      {"workspace_folders", json::array{json::value(root_)}},
                      {"agent_type", agent_type ? agent_type : agent_type_.c_str()},
                      {"custom_model", {{"is_preset", true}, {"config_name", "config-a"}, {"use_remote_service", true}}}};
    if (model) data["custom_model"] = std::move(*model);
    auto response = send("request_stream", envelope("chat", "chat", std::move(data)), true);
    auto stream = stream_in(response);
    if (stream.empty()) ADD_FAILURE() << "no stream: " << json::serialize(response);
    return stream;
}

std::vector<json::object> WorkspaceHost::chat(const std::string& message_id, const std::string& text) {
    const std::string stream = start(message_id, text);
    if (stream.empty()) return {};
    return read(stream);
}

json::object WorkspaceHost::envelope(const std::string& service, const std::string& method, json::value data) const {
    auto e = user_request(service, method, std::move(data));
    auto& client = e["client_info"].as_object();
    client["connect_session_id"] = "conn-1";
    client["workspace_folder"] = root_;
    client["workspace_folders"] = json::array{json::value(root_)};
    client["agent_task_service_strategy"] = "local";
    if (!project_id_.empty()) client["project_id"] = project_id_;
    if (!session_id_.empty()) client["chat_session_id"] = session_id_;
    return e;
}

}  // namespace corvo::e2e
