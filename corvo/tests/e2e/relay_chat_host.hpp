#pragma once
// The cloud chat on a user-configured model that opens the relay tunnel from corvo-host, and the
// readers of what the scripted relay received.
#include "e2e_support.hpp"
#include "handler_calls.hpp"

#include <boost/json.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace corvo::e2e {

// corvo-host with a project and a chat session, asked for one cloud chat on `model`.
class RelayChatHost {
public:
    explicit RelayChatHost(HostOptions options) : host_(std::move(options)) {
        auto reply = json::parse(reply_of(host_, ++id_, user_request("project", "create_project",
                                                                      json::object{{"biz_project_id", "biz"}})));
        project_id_ = std::string(reply.at("data").at("project_id").as_string());
        sql("INSERT INTO chat_session (session_id, project_id) VALUES ('s1', '" + project_id_ + "')");
        sql("INSERT INTO session_project (project_id, session_id) VALUES ('" + project_id_ + "', 's1')");
    }
    std::vector<std::string> chat(const json::object& model) { return stream_of(host_, ++id_, chat_request(model)); }
    // The same chat from the IDE connection "conn-1", which the library's own commands (the
    // dynamic configuration) go back to; the number of notifications it got.
    std::size_t chat_from_ide(const json::object& model) {
        auto message = rpc_call(++id_, "request_stream", chat_request(model));
        message["params"].as_array()[0].as_object()["session_id"] = "conn-1";
        return host_.call_stream(std::move(message)).notifications.size();
    }
    std::string stderr_text() { return host_.child().stderr_text(); }
    int finish() { return host_.finish().value_or(-1); }

private:
    json::object chat_request(const json::object& model) const {
        auto e = user_request("chat", "chat",
                              json::object{{"session_id", "s1"},
                                           {"message_id", "u1"},
                                           {"message_content", json::array{json::object{{"type", "text"}, {"text_content", "hello"}}}},
                                           {"scene_location", 0},
                                           {"workspace_folders", json::array{}},
                                           {"agent_type", "inline_chat"},
                                           {"custom_model", model}});
        auto& client = e["client_info"].as_object();
        client["project_id"] = project_id_;
        client["chat_session_id"] = "s1";
        return e;
    }
    void sql(const std::string& statement) { (void)host_sql(host_.data_dir(), statement); }

    IpcHost host_;
    int id_ = 0;
    std::string project_id_;
};

inline const std::string relay_turn_done =
    "event: turn_completion\ndata: {\"agent_type\":\"chat\",\"agent_run_id\":\"r\",\"task_completion\":true}\n\n";

inline const json::object* answer_to(const std::vector<json::object>& messages, std::string_view id) {
    for (const auto& m : messages)
        if (const auto* i = m.if_contains("id"); i && i->is_string() && i->get_string() == id) return &m;
    return nullptr;
}

// The notifications of one stream, in the order they came.
inline std::vector<json::object> of_stream(const std::vector<json::object>& messages, const std::string& stream_id) {
    std::vector<json::object> out;
    for (const auto& m : messages)
        if (m.contains("method") && m.at("params").at("stream_id") == stream_id.c_str()) out.push_back(m);
    return out;
}

inline bool stream_closed(const std::vector<json::object>& messages, const std::string& stream_id) {
    for (const auto& m : of_stream(messages, stream_id))
        if (m.at("method") == "sse.end" || m.at("method") == "sse.error") return true;
    return false;
}

inline std::string stream_of(const json::object* answer) {
    if (!answer || !answer->contains("result")) return "";
    return std::string(answer->at("result").at("stream_id").as_string());
}

inline json::object user_model(const std::string& base_url) {
    return json::object{{"provider", "openai"},  {"is_preset", false},       {"config_name", "mine"},
                        {"config_source", 2},    {"model_name", "my-model"}, {"display_model_name", "my-model"},
                        {"base_url", base_url},  {"ak", "sk-relay-test"},    {"use_remote_service", false}};
}

inline HostOptions relay_host(const std::string& agent_url, const std::string& relay_url) {
    HostOptions options{.env = {{"VEMO_FORCE_TASK_STRATEGY", "cloud"}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                        .boot_config = boot_record_with_gateway(agent_url)};
    (*options.boot_config)["ws"].as_object()["domain"] = relay_url;
    return options;
}

}  // namespace corvo::e2e
