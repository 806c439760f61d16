#pragma once
// The chat host of the chat end-to-end tests (corvo-host with the library, a project and a chat
// session), the kinds of its replies, and the cloud strategy's helpers: the mock back end playing
// the agent server, its events and the requests it saw.

#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvo::e2e {

// corvo-host with a build of the library, a project and a chat session stored for the chats.
class ChatHost {
public:
    // `data_dir`: a data folder that outlives the host; `setup`: store the project and the session.
    explicit ChatHost(std::string library, std::filesystem::path data_dir = {}, bool setup = true)
        : ChatHost(HostOptions{.library = std::move(library), .data_dir = std::move(data_dir)}, setup) {}
    explicit ChatHost(HostOptions options, bool setup = true) : host_(std::move(options)) {
        if (!setup) return;
        auto reply = json::parse(reply_of(host_, ++id_, user_request("project", "create_project",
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
        for (const auto& text : passed_) {
            auto v = parse(text);
            if (!v.is_object() || !v.as_object().contains("method") || v.at("method") != "execute_command") continue;
            out.emplace_back(v.at("params").at(0).at("params").at("command_id").as_string());
        }
        return out;
    }

    // The arguments of each IDE command `command_id` the library asked for, among the lines read so far.
    std::vector<json::object> command_args(const std::string& command_id) const {
        std::vector<json::object> out;
        for (auto& args : ide_command_args(passed_, command_id)) out.push_back(std::move(args.as_object()));
        return out;
    }

    // The arguments of every call of one IDE command, whatever their JSON form.
    std::vector<json::value> command_arg_values(const std::string& command_id) const {
        std::vector<json::value> out;
        for (const auto& text : passed_) {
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
        for (const auto& reply : stream_of(host_, ++id_, envelope(method, message_id, text)))
            out.push_back(json::parse(reply).as_object());
        return out;
    }

    // The same with `within` for each line of the stream, for a turn that takes long.
    std::vector<json::object> chat_within(const std::string& message_id, const std::string& text,
                                          std::chrono::milliseconds within) {
        auto response = host_.call(rpc_call(++id_, "request_stream", envelope("chat", message_id, text)), &passed_);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("streamId")) return {};
        return read(std::string(result->at("streamId").as_string()), {}, within);
    }

    // Starts a "chat" stream; its id.
    std::string start(const std::string& message_id, const std::string& text) {
        auto message = rpc_call(++id_, "request_stream", envelope("chat", message_id, text));
        // The IDE connection the library's commands go back to.
        message["params"].as_array()[0].as_object()["session_id"] = "conn-1";
        auto response = host_.call(message, &passed_);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object()) return "";
        return std::string(result->at("streamId").as_string());
    }
    // Starts a stream of a request to another service (no data); its id.
    std::string start_service(const char* service, const char* method) {
        auto response = host_.call(rpc_call(++id_, "request_stream", user_request(service, method, nullptr)), &passed_);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("streamId")) return "";
        return std::string(result->at("streamId").as_string());
    }
    // The one reply of a request to service "chat"; stream lines read meanwhile are kept.
    json::object call(const char* method, json::object data) {
        auto response = host_.call(rpc_call(++id_, "request", user_request("chat", method, std::move(data))), &passed_);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) return {};
        return result->at("params").as_object();
    }
    // The one reply of a request to another service.
    json::object call_service(const char* service, const char* method, json::object data) {
        auto response =
            host_.call(rpc_call(++id_, "request", user_request(service, method, std::move(data))), &passed_);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) return {};
        return result->at("params").as_object();
    }
    // The same from inside the stored session's project, as the IDE sends its session requests.
    json::object call_in_project(const char* method, json::object data) {
        auto envelope = user_request("chat", method, std::move(data));
        auto& client = envelope["client_info"].as_object();
        client["project_id"] = project_id_;
        client["chat_session_id"] = "s1";
        auto response = host_.call(rpc_call(++id_, "request", std::move(envelope)), &passed_);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) return {};
        return result->at("params").as_object();
    }
    // Reads the replies of a started stream until one satisfies `stop` (its end when none does);
    // lines of other streams are kept for their own readers.
    std::vector<json::object> read(const std::string& stream_id,
                                   const std::function<bool(const json::object&)>& stop = {},
                                   std::chrono::milliseconds within = io_timeout) {
        const std::string method = "rpc.stream." + stream_id;
        auto ours = [&](const json::value& v) {
            return v.is_object() && v.as_object().contains("method") && v.at("method") == json::value(method);
        };
        auto last = [](const json::object& n) {
            const auto* meta = n.if_contains("meta");
            return meta && meta->is_object() && meta->as_object().contains("done");
        };
        std::vector<json::object> out;
        auto take = [&](const json::object& n) {  // true when reading stops here
            const auto* params = n.if_contains("params");
            if (!params || !params->is_object() || !params->as_object().contains("data")) {
                ADD_FAILURE() << "unexpected stream line: " << json::serialize(n);
                return last(n);
            }
            const auto& data = params->at("data");
            if (data.is_object() && data.as_object().contains("params")) {
                out.push_back(data.at("params").as_object());
                if (stop && stop(out.back())) return true;
            }
            return last(n);
        };
        std::vector<std::string> others;
        bool stopped = false;
        for (auto& text : passed_) {
            auto v = parse(text);
            if (!stopped && ours(v))
                stopped = take(v.as_object());
            else
                others.push_back(std::move(text));
        }
        passed_ = std::move(others);
        while (!stopped) {
            auto line = host_.child().read_line(within);
            if (!line) {
                ADD_FAILURE() << "stream did not end\n" << host_.child().stderr_text();
                break;
            }
            auto v = parse(*line);
            if (ours(v))
                stopped = take(v.as_object());
            else
                passed_.push_back(std::move(*line));
        }
        return out;
    }

    std::vector<json::object> sql(const std::string& statement) {
        test::ChildProcess child(test::SpawnOptions{
            .program = CORVO_HOST_PATH, .args = {"sql", "--data-dir", host_.data_dir().string(), statement}});
        auto lines = child.read_remaining_lines(20s);
        EXPECT_EQ(child.wait_exit(20s), 0) << statement << ": " << child.stderr_text();
        std::vector<json::object> rows;
        for (const auto& l : lines)
            if (!l.empty()) rows.push_back(json::parse(l).as_object());
        return rows;
    }
    std::string one(const std::string& statement) {
        auto rows = sql(statement);
        if (rows.empty() || rows.front().empty()) return "<none>";
        const auto& v = rows.front().begin()->value();
        return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
    }
    std::string stderr_text() { return host_.child().stderr_text(); }
    test::ChildProcess& child() { return host_.child(); }
    // Ends the host at once, as a crash would.
    void kill() {
        host_.child().send_signal(SIGKILL);
        (void)host_.child().wait_exit(10s);
    }
    // Waits, a bounded time, for a text in the host's log.
    bool logged(const std::string& text, std::chrono::milliseconds within = 10s) {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (stderr_text().find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    int finish() { return host_.finish().value_or(-1); }

private:
    IpcHost host_;
    int id_ = 0;
    std::string project_id_;
    std::vector<std::string> passed_;
};

// "event" of each event reply; "error <code>" for an error reply.
inline std::vector<std::string> kinds(const std::vector<json::object>& replies) {
    std::vector<std::string> out;
    for (const auto& r : replies) {
        if (r.at("code") != 0) {
            out.push_back("error " + json::serialize(r.at("code")));
            continue;
        }
        const auto* data = r.at("data").if_object();
        const auto* event = data ? data->if_contains("event") : nullptr;
        out.push_back(event && event->is_string() ? std::string(event->as_string()) : json::serialize(r));
    }
    return out;
}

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
