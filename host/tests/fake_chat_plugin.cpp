// A stand-in plug-in for testing `corvo-host chat`: plays the library's side of one chat over the
// host's IDE connection. "create_project", "model_list" and "create_session" get fixed replies
// ("model_list" also logs the end of the catalogue sync unless FAKE_CHAT_NO_SYNC is set, with the
// failures FAKE_CHAT_SYNC_FAILS names;
// "get_sessions" lists two earlier sessions, "s-9" then "s-8"); the
// chat asks the host for the auto-run settings, the diagnostics and the sandbox launcher, then
// streams the script its text names:
//   "plain"   two text pieces, a view_files call without and then with its result, "done" completed
//   "held"    a run_command call waiting for confirmation; after "send_user_decision" the call's
//             result (confirm) or its skipped state (skip), then "done" completed; after "stop_chat"
//             instead, "done" canceled
//   "refused" the same call after the sandbox refused it: confirming runs it outside the sandbox
//   "unavailable" the same call while the sandbox is unavailable: confirming runs it outside it
//   "approved-refused" the call held for approval, then once approved held again as "refused"
//   "escapes" text and a view_files call whose name, file and result hold terminal controls, then
//             an error reply whose message holds one
//   "fail"    one error reply (4026)
//   "fatal"   the library's fatal line on standard error, then the process ends (status 1), as
//             the library does when its start fails
//   "cancel"  "done" canceled
//   "silent"  the stream's end without "done"
//   "wait"    a line of text, then nothing until "stop_chat", then "done" canceled
// Every request envelope is appended to fake-chat-requests.jsonl in the data folder, with
// "key_in_env": whether CORVO_CHAT_API_KEY is still in the environment; the command answers go
// to fake-chat-commands.json.
#include <zuka/ipc/plugin_abi.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace json = boost::json;

namespace {

const BB_IpcServerTable* host_server = nullptr;

std::mutex mutex;
std::condition_variable wake;
bool stopping = false;
std::vector<std::thread> helpers;
std::map<std::string, json::object> command_replies;  // by call id
std::optional<std::string> decision;
bool stop_asked = false;
int next_call = 1;

std::string data_dir() {
    const char* dir = std::getenv("KESTO_MODULAR_DATA_DIR");
    return dir ? dir : ".";
}

void send(int64_t connection, const json::value& message) {
    auto text = json::serialize(message);
    host_server->write(connection, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void respond(int64_t connection, const json::value& id, json::value result) {
    send(connection, json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

json::object ok(json::value data) { return {{"code", 0}, {"message", ""}, {"data", std::move(data)}}; }

void stream_reply(int64_t connection, const std::string& stream, const json::object& reply) {
    send(connection, json::object{{"jsonrpc", "2.0"},
                                  {"method", "rpc.stream." + stream},
                                  {"params", {{"data", {{"params", reply}}}}},
                                  {"meta", {{"stream", true}, {"streamId", stream}}}});
}

void stream_end(int64_t connection, const std::string& stream) {
    send(connection, json::object{{"jsonrpc", "2.0"},
                                  {"method", "rpc.stream." + stream},
                                  {"params", {{"data", nullptr}}},
                                  {"meta", {{"stream", true}, {"streamId", stream}, {"done", true}}}});
}

json::object event(const char* name, json::object payload) {
    return ok(json::object{{"event", name}, {"payload", std::move(payload)}});
}

json::object plan_item(const char* id, json::object call, std::optional<json::object> confirm = std::nullopt) {
    json::object item{{"id", id}, {"task_id", "task-1"}, {"thought", ""}, {"reasoning_content", ""},
                      {"tool_call_info", std::move(call)}};
    if (confirm) item["confirm_info"] = std::move(*confirm);
    return event("plan_item", std::move(item));
}

// The payload of the host's answer to one IDE command, waiting for it.
json::value host_command(int64_t connection, const std::string& command_id) {
    std::string call_id;
    {
        std::lock_guard lock(mutex);
        call_id = "cmd-" + std::to_string(next_call++);
    }
    json::object request{{"session_id", "conn-1"}, {"command_id", command_id}, {"args", json::array{"{}"}},
                         {"timeout_ms", 10000}, {"extra", nullptr}};
    json::object packet{{"packet_type", "request"}, {"channel_id", call_id}, {"session_id", "conn-1"},
                        {"params", request}};
    send(connection, json::object{{"jsonrpc", "2.0"}, {"id", call_id}, {"method", "execute_command"},
                                  {"params", json::array{packet}}});
    std::unique_lock lock(mutex);
    if (!wake.wait_for(lock, std::chrono::seconds(10), [&] { return stopping || command_replies.contains(call_id); }))
        return "no answer";
    if (stopping) return nullptr;
    auto reply = std::move(command_replies.at(call_id));
    const auto* payload = reply.contains("result") ? reply.at("result").as_object().if_contains("results") : nullptr;
    const auto* text = payload && payload->is_object() ? payload->as_object().if_contains("payload") : nullptr;
    if (!text || !text->is_string()) return reply;
    return json::parse(text->as_string());
}

void run_chat(int64_t connection, std::string stream, std::string script) {
    json::object answers;
    for (const char* name : {"getAutoRunConfig", "getDiagnostics", "getRulesDetails", "getSandboxCliPath"})
        answers[name] = host_command(connection, std::string("kesto.common.commands.tooling.") + name);
    std::ofstream(data_dir() + "/fake-chat-commands.json") << json::serialize(answers);

    if (script == "plain") {
        stream_reply(connection, stream, event("text_message", {{"content", "Hello, "}}));
        stream_reply(connection, stream, event("text_message", {{"content", "world."}}));
        json::object call{{"id", "c1"}, {"name", "view_files"}, {"params", {{"file_path", "a.txt"}}}, {"result", nullptr}};
        stream_reply(connection, stream, plan_item("p1", call));
        call["result"] = json::object{{"status", "success"}, {"error_message", ""}, {"data", {{"content", "line one\nline two"}}}};
        stream_reply(connection, stream, plan_item("p1", call));
        stream_reply(connection, stream, event("done", {{"status", "completed"}}));
    } else if (script == "held" || script == "refused" || script == "unavailable" ||
               script == "approved-refused") {
        json::object call{{"id", "c2"}, {"name", "run_command"}, {"params", {{"command", "make test"}}}, {"result", nullptr}};
        json::object held{{"confirm_status", "unconfirmed"}, {"auto_confirm", false}};
        if (script == "refused") {
            held["block_level"] = "sandbox_execute_failure";
            held["now_run_mode"] = "out_sandbox";
        }
        if (script == "unavailable") {
            held["block_level"] = "sandbox_unavailable";
            held["sandbox_status"] = "unavailable";
            held["now_run_mode"] = "out_sandbox";
        }
        if (script == "approved-refused") {
            stream_reply(connection, stream, plan_item("p2", call, held));
            {
                std::unique_lock lock(mutex);
                wake.wait_for(lock, std::chrono::seconds(20), [] { return stopping || decision.has_value(); });
                decision.reset();
            }
            held["block_level"] = "sandbox_execute_failure";
        }
        stream_reply(connection, stream, plan_item("p2", call, std::move(held)));
        std::string decided;
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::seconds(20), [] { return stopping || stop_asked || decision.has_value(); });
            decided = decision.value_or(stop_asked ? "stopped" : "none");
        }
        if (decided == "stopped") {
            stream_reply(connection, stream, event("done", {{"status", "canceled"}}));
            stream_end(connection, stream);
            return;
        }
        if (decided == "confirm") {
            call["result"] = json::object{{"status", "success"}, {"error_message", ""}, {"data", {{"output", "all tests passed"}}}};
            stream_reply(connection, stream, plan_item("p2", call, json::object{{"confirm_status", "confirmed"}, {"auto_confirm", false}}));
        } else {
            stream_reply(connection, stream, plan_item("p2", call, json::object{{"confirm_status", "skipped"}, {"auto_confirm", false}}));
        }
        stream_reply(connection, stream, event("done", {{"status", "completed"}}));
    } else if (script == "escapes") {
        stream_reply(connection, stream, event("text_message", {{"content", "red \x1b[31mtext\x1b]0;title\x07\r\nnext\rover\r"}}));
        stream_reply(connection, stream, event("text_message", {{"content", "\n"}}));
        json::object call{{"id", "c1"}, {"name", "view_files"}, {"params", {{"file_path", "a\x1b[2Jb.txt"}}},
                          {"result", json::object{{"status", "success"}, {"error_message", ""},
                                                  {"data", {{"content", "one\xc2\x9b" "2J\x7f"}}}}}};
        stream_reply(connection, stream, plan_item("p1", call));
        stream_reply(connection, stream, json::object{{"code", 4026}, {"message", "too long\x1b[8m"}, {"data", nullptr}});
    } else if (script == "fatal") {
        std::fputs("2027-01-01T00:00:00.000000Z error [Corvo Server] FATAL ERROR: Task panicked: the database "
                   "\x1b[31mis not\x1b[0m readable\n",
                   stderr);
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::_Exit(1);
    } else if (script == "fail") {
        stream_reply(connection, stream, json::object{{"code", 4026}, {"message", "the context is too long"}, {"data", nullptr}});
    } else if (script == "wait") {
        stream_reply(connection, stream, event("text_message", {{"content", "Working...\n"}}));
        {
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::seconds(20), [] { return stopping || stop_asked; });
        }
        stream_reply(connection, stream, event("done", {{"status", "canceled"}}));
    } else if (script == "cancel") {
        stream_reply(connection, stream, event("done", {{"status", "canceled"}}));
    }
    stream_end(connection, stream);
}

void handle(int64_t connection, const json::object& message) {
    const auto* id = message.if_contains("id");
    const auto* method_value = message.if_contains("method");
    if (!method_value) {
        if (id && id->is_string()) {
            {
                std::lock_guard lock(mutex);
                command_replies[std::string(id->as_string())] = message;
            }
            wake.notify_all();
        }
        return;
    }
    const std::string method(method_value->as_string());
    if (method != "request" && method != "request_stream") return;
    auto envelope = message.at("params").at(0).at("params").as_object();
    envelope["key_in_env"] = std::getenv("CORVO_CHAT_API_KEY") != nullptr;
    std::ofstream(data_dir() + "/fake-chat-requests.jsonl", std::ios::app) << json::serialize(envelope) << "\n";
    const std::string service(envelope.at("service").as_string());
    const std::string name(envelope.at("method").as_string());
    const auto& data = envelope.at("data");

    if (name == "create_project") {
        respond(connection, *id, {{"params", ok({{"project_id", "p-1"}})}});
    } else if (name == "model_list") {
        if (!std::getenv("FAKE_CHAT_NO_SYNC")) {
            // FAKE_CHAT_SYNC_FAILS: the functions whose refresh failed, as the sync reports them.
            const std::string failing = std::getenv("FAKE_CHAT_SYNC_FAILS") ? std::getenv("FAKE_CHAT_SYNC_FAILS") : "";
            for (const char* function : {"Builder", "SystemDiagnosis"}) {
                if (failing.find(function) != std::string::npos)
                    std::fprintf(stderr, "[error] sync model info failed for %s: failed to fetch model configs: "
                                 "network request failed: system exception (code: -101)\n", function);
                else
                    std::fprintf(stderr, "[info] Successfully synced model info for %s\n", function);
            }
            std::fflush(stderr);
        }
        respond(connection, *id, {{"params", ok({{"model_list", json::array()}})}});
    } else if (name == "create_session") {
        respond(connection, *id, {{"params", ok({{"session", {{"session_id", "s-1"}, {"agent_process_support", "v2"}}}})}});
    } else if (name == "get_sessions") {
        // Two earlier sessions of the project, the one last used first.
        json::array sessions{json::object{{"session_id", "s-9"}, {"agent_process_support", "v3"}},
                             json::object{{"session_id", "s-8"}, {"agent_process_support", "v2"}}};
        if (data.as_object().contains("limit")) sessions.resize(data.at("limit").to_number<std::size_t>());
        respond(connection, *id, {{"params", ok({{"sessions", sessions}, {"total_count", 2}})}});
    } else if (service == "task" && name == "send_user_decision") {
        {
            std::lock_guard lock(mutex);
            decision = std::string(data.at("decision").as_string());
        }
        wake.notify_all();
        respond(connection, *id, {{"params", ok({{"confirm_info", nullptr}})}});
    } else if (name == "stop_chat") {
        {
            std::lock_guard lock(mutex);
            stop_asked = true;
        }
        wake.notify_all();
        respond(connection, *id, {{"params", ok(nullptr)}});
    } else if (name == "chat") {
        respond(connection, *id, {{"streamId", "chat-1"}});
        std::string script(data.at("message_content").at(0).at("text_content").as_string());
        std::lock_guard lock(mutex);
        helpers.emplace_back([connection, script] { run_chat(connection, "chat-1", script); });
    } else {
        respond(connection, *id, {{"params", json::object{{"code", 1010003}, {"message", "unknown method " + name}, {"data", nullptr}}}});
    }
}

void on_connected(int64_t, int64_t) {}

void on_message(int64_t, int64_t connection, const uint8_t* data, size_t len) {
    boost::system::error_code ec;
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), len), ec);
    if (ec || !value.is_object()) return;
    handle(connection, value.as_object());
}

void on_disconnected(int64_t, int64_t) {}
void on_client_message(int64_t, const uint8_t*, size_t) {}

const BP_IpcServerTable server_table{on_connected, on_message, on_disconnected};
const BP_IpcClientTable client_table{on_client_message};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t BP_Initialize(int32_t, BB_GetInterfaceFn getter) {
    host_server = static_cast<const BB_IpcServerTable*>(getter(BB_IPC_SERVER_NAME));
    if (!host_server) return 1;
    std::string name = "corvo";
    host_server->start_server(reinterpret_cast<const uint8_t*>(name.data()), name.size());
    return 0;
}

__attribute__((visibility("default"))) const void* BP_GetInterface(const char* name) {
    std::string_view wanted = name;
    if (wanted == "BP_IPC_SERVER;1.0") return &server_table;
    if (wanted == "BP_IPC_CLIENT;1.0") return &client_table;
    return nullptr;
}

__attribute__((visibility("default"))) void BP_Shutdown(void) {
    std::vector<std::thread> running;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        running.swap(helpers);
    }
    wake.notify_all();
    for (auto& thread : running)
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
}

}  // extern "C"
