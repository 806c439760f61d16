#pragma once
// A client of the mock back end playing the agent server, and the server-sent events its answers are made of.

#include "infrastructure/http/client.hpp"

#include <functional>
#include <string>

namespace corvo::chat {
struct AgentContext;
}

namespace corvo::http_test {

// One server-sent event: its name line, its data line, a blank line.
inline std::string sse_event(std::string name, std::string data) { return "event: " + name + "\ndata: " + data + "\n\n"; }
// The model's last event, and the agent server's end of a finished turn. Inline, so that a test's
// own tables made of them are initialised after them.
inline const std::string done = sse_event("done", R"({"finish_reason":"stop"})");
inline const std::string completion =
    sse_event("turn_completion", R"({"agent_type":"chat","agent_run_id":"r","task_completion":true})");

// A client of the server at `base` over plain HTTP for the user `user_id`: short time-outs, one retry,
// millisecond pauses.
http::HTTPClient agent_client(std::string base, std::string user_id = "u-1");

// Clients of the mock back end at `base` for each caller's context, as the model gateway makes
// them (its own paths, or `paths`) with short time-outs and one retry.
std::function<http::HTTPClient(const chat::AgentContext&)> gateway_clients(std::string base);
std::function<http::HTTPClient(const chat::AgentContext&)> gateway_clients(std::string base, http::LlmApiPaths paths);

}  // namespace corvo::http_test
