#pragma once
// The chat host of the chat end-to-end tests (corvo-host with the library, a project and a chat
// session), and the cloud strategy's helpers: the mock back end playing the agent server, its
// events and the requests it saw.

#include "session_host.hpp"

#include "http/mock_backend.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::e2e {

// corvo-host with a build of the library, a project and a chat session stored for the chats.
class ChatHost : public SessionHost {
public:
    // `data_dir`: a data folder that outlives the host; `setup`: store the project and the session.
    explicit ChatHost(std::string library, std::filesystem::path data_dir = {}, bool setup = true)
        : ChatHost(HostOptions{.library = std::move(library), .data_dir = std::move(data_dir)}, setup) {}
    explicit ChatHost(HostOptions options, bool setup = true)
        : SessionHost(std::move(options), Waits{.line = io_timeout, .log = 10s, .lines_carry_data = true}) {
        if (!setup) return;
        auto reply = json::parse(reply_of(host(), next_id(), user_request("project", "create_project",
                                                                           json::object{{"biz_project_id", "biz"}})));
        EXPECT_EQ(reply.at("code"), 0) << json::serialize(reply);
        project_id_ = std::string(reply.at("data").at("project_id").as_string());
        sql("INSERT INTO chat_session (session_id, project_id) VALUES ('s1', '" + project_id_ + "')");
        sql("INSERT INTO session_project (project_id, session_id) VALUES ('" + project_id_ + "', 's1')");
    }

    json::object envelope(const char* method, const std::string& message_id, const std::string& text) {
        auto e = user_request("chat", method,
                              json::object{{"session_id", "s1"},
                                           {"message_id", message_id},
                                           {"message_content", json::array{json::object{{"type", "text"},
                                                                                        {"text_content", text}}}},
                                           {"scene_location", 0},
                                           {"workspace_folders", json::array{}},
                                           {"agent_type", "inline_chat"}});
        auto& data = e["data"].as_object();
        for (const auto& [key, value] : extra_data) data[key] = value;
        auto& client = e["client_info"].as_object();
        client["project_id"] = project_id_;
        client["chat_session_id"] = "s1";
        for (const auto& [key, value] : extra_client) client[key] = value;
        auto& user = e["user_info"].as_object();
        for (const auto& [key, value] : extra_user) user[key] = value;
        return e;
    }
    // Further members of the data of each chat request.
    json::object extra_data;
    // Further members of the client information of each chat request.
    json::object extra_client;
    // Further members of the user information of each chat request.
    json::object extra_user;
    // The ids of the IDE commands the library asked for, among the lines read so far.
    std::vector<std::string> commands_seen() const {
        std::vector<std::string> out;
        for (const auto& text : passed()) {
            auto v = parse(text);
            if (!v.is_object() || !v.as_object().contains("method") || v.at("method") != "execute_command") continue;
            out.emplace_back(v.at("params").at(0).at("params").at("command_id").as_string());
        }
        return out;
    }

    // The arguments of every call of one IDE command, whatever their JSON form.
    std::vector<json::value> command_arg_values(const std::string& command_id) const {
        std::vector<json::value> out;
        for (const auto& text : passed()) {
            auto v = parse(text);
            if (!v.is_object() || !v.as_object().contains("method") || v.at("method") != "execute_command") continue;
            const auto& params = v.at("params").at(0).at("params");
            if (params.at("command_id") != command_id.c_str()) continue;
            const auto& args = params.at("args");
            if (args.is_array() && !args.as_array().empty() && args.as_array()[0].is_string())
                out.push_back(parse(std::string(args.as_array()[0].as_string())));
        }
        return out;
    }

    // The replies of one "chat" stream: the data of each event, or the error reply.
    std::vector<json::object> chat(const std::string& message_id, const std::string& text,
                                   const char* method = "chat") {
        std::vector<json::object> out;
        for (const auto& reply : stream_of(host(), next_id(), envelope(method, message_id, text)))
            out.push_back(json::parse(reply).as_object());
        return out;
    }

    // The same with `within` for each line of the stream, for a turn that takes long.
    std::vector<json::object> chat_within(const std::string& message_id, const std::string& text,
                                          std::chrono::milliseconds within) {
        const auto stream = stream_in(send("request_stream", envelope("chat", message_id, text)));
        if (stream.empty()) return {};
        return read(stream, {}, within);
    }

    // Starts a "chat" stream from the IDE connection the library's commands go back to; its id.
    std::string start(const std::string& message_id, const std::string& text) {
        return stream_in(send("request_stream", envelope("chat", message_id, text), true));
    }
    // Starts a stream of a request to another service (no data); its id.
    std::string start_service(const char* service, const char* method) {
        return stream_in(send("request_stream", user_request(service, method, nullptr)));
    }
    // The one reply of a request to service "chat"; stream lines read meanwhile are kept.
    json::object call(const char* method, json::object data) { return call_service("chat", method, std::move(data)); }
    // The same from inside the stored session's project, as the IDE sends its session requests.
    json::object call_in_project(const char* method, json::object data) {
        auto envelope = user_request("chat", method, std::move(data));
        auto& client = envelope["client_info"].as_object();
        client["project_id"] = project_id_;
        client["chat_session_id"] = "s1";
        return reply_in(send("request", std::move(envelope))).value_or(json::object{});
    }

private:
    std::string project_id_;
};

// ---- the cloud strategy ----

inline std::string sse_event(const std::string& name, const std::string& data) {
    return "event: " + name + "\ndata: " + data + "\n\n";
}
inline const std::string turn_completed =
    sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":true})");

inline const std::string still_idle =
    sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":false})");

inline std::string thought_event(const std::string& text) {
    return sse_event("thought", json::serialize(json::object{{"agent_type", "chat"}, {"agent_id", "a"},
                                                             {"agent_name", "a"}, {"agent_run_id", "r"},
                                                             {"first_data", false}, {"thought", text}}));
}

inline std::string idle_event(const std::string& run_id, int interval_ms) {
    return json::serialize(json::object{{"agent_type", "chat"}, {"agent_id", "a"}, {"agent_name", "a"},
                                        {"agent_run_id", run_id}, {"check_interval_ms", interval_ms}});
}

inline HostOptions cloud_host(const std::string& url, std::map<std::string, std::string> env = {}) {
    env["VEMO_FORCE_TASK_STRATEGY"] = "cloud";
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1";
    return HostOptions{.env = std::move(env), .boot_config = boot_record_with_gateway(url)};
}

// The agent server's route for `path`: `step`; every other call an empty JSON answer.
inline void serve(http_test::MockBackend& backend,
                  std::map<std::string, std::function<http_test::Step()>> routes) {
    backend.route([routes = std::move(routes)](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        auto found = routes.find(r.target);
        if (found != routes.end()) return found->second();
        return http_test::json_reply(200, "{}");
    });
}

inline std::vector<http_test::RecordedRequest> requests_to(const http_test::MockBackend& backend,
                                                           const std::string& target) {
    std::vector<http_test::RecordedRequest> out;
    for (auto& r : backend.requests())
        if (r.target == target) out.push_back(std::move(r));
    return out;
}

// One agent-server history record of one message (`role` saying `text`), as a "history" event of
// run "r-main"; `item_summary` when not empty.
inline std::string history_event(const std::string& id, const std::string& role, const std::string& text,
                                 const std::string& item_summary) {
    json::object message{{"role", role}, {"content", json::array{json::object{{"type", "text"}, {"text", text}}}}};
    json::object data{{"history_id", id},      {"conversation_id", "s1"}, {"task_id", "srv-task"},
                      {"messages", json::serialize(json::object{{"raw_messages", json::array{message}}})},
                      {"token_usage", 0},      {"created_at", 1},          {"updated_at", 1},
                      {"source", "server"},    {"agent_type", "chat"},     {"item_token_usage", 3},
                      {"history_source", "server"}, {"summarized_above", false}};
    if (!item_summary.empty()) data["item_summary"] = item_summary;
    return json::serialize(json::object{{"agent_id", "a"}, {"agent_name", "a"}, {"agent_type", "chat"},
                                        {"agent_run_id", "r-main"}, {"history_data", data}});
}

// The text of the turn's last plan item.
inline std::string last_thought(const std::vector<json::object>& replies) {
    std::string text;
    for (const auto& r : replies) {
        if (r.at("code") != 0 || r.at("data").at("event") != "plan_item") continue;
        const auto& thought = r.at("data").at("payload").at("thought");
        if (thought.is_string()) text = std::string(thought.as_string());
    }
    return text;
}

}  // namespace corvo::e2e
