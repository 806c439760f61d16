#pragma once
// What the benchmarks that run `corvo-host chat` against the scripted back end share: the streamed
// chunks it answers with, the model file that names it, one chat run, and the folder a chat runs in.

#include "mock_backend.hpp"
#include "process_driver.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace host_chat {

namespace fs = std::filesystem;
namespace json = boost::json;

// The key the chats send: none a real service takes.
inline const std::string api_key = "sk-bench-not-a-real-key";

inline std::string event(const std::string& data) { return "data: " + data + "\n\n"; }

// One chat-completion chunk holding `choice` as an event; `after` follows the choices (usage).
inline std::string chunk(const json::object& choice, const std::string& after = "") {
    return event(R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m-1","choices":[)" +
                 json::serialize(choice) + "]" + after + "}");
}

// The model file of an OpenAI-compatible model served by `endpoint`.
inline void write_model_file(const fs::path& file, const corvo::http_test::MockBackend& endpoint) {
    std::ofstream(file) << json::serialize(
        json::object{{"provider", "openai"}, {"base_url", endpoint.url() + "/v1"}, {"model", "m-1"}});
}

struct Chat {
    fs::path workspace, data, model_file;
    std::string message;
    bool v2 = false;
    bool yes = false;  // calls that ask are approved
    std::chrono::seconds wait{120};
};

// Runs the chat with the library and a key that is none; the lines it printed, or nothing with the
// error text when it did not end with 0.
inline std::optional<std::vector<std::string>> run(const Chat& c, std::string& error) {
    std::vector<std::string> args{"chat", "--lib", CORVO_LIB_PATH, "--workspace", c.workspace.string(),
                                  "--data-dir", c.data.string(), "--model", c.model_file.string()};
    if (c.v2) args.push_back("--v2");
    if (c.yes) args.push_back("--yes");
    args.push_back(c.message);
    corvo::test::ChildProcess child(corvo::test::SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = std::move(args),
        .env = {{"CORVO_CHAT_API_KEY", api_key}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}}});
    child.close_stdin();
    auto lines = child.read_remaining_lines(c.wait);
    if (child.wait_exit(c.wait) != 0) {
        error = "corvo-host chat failed: " + child.stderr_text();
        return std::nullopt;
    }
    return lines;
}

// A temporary folder holding a workspace with one small file (ws/notes.txt) and the model file of
// the scripted back end it owns; removed with everything in it at the end.
struct Setup {
    fs::path root;
    corvo::http_test::MockBackend endpoint;

    explicit Setup(const std::string& name) {
        std::string pattern = "/tmp/" + name + "-XXXXXX";
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "ws");
        std::ofstream(root / "ws" / "notes.txt") << "first line\n";
        write_model_file(root / "model.json", endpoint);
    }
    ~Setup() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Setup(const Setup&) = delete;
    Setup& operator=(const Setup&) = delete;

    // One chat of `message` in the data folder `data` against the endpoint's script.
    std::optional<std::vector<std::string>> chat(const fs::path& data, const std::string& message, bool v2,
                                                 std::chrono::seconds wait, std::string& error) const {
        return run({.workspace = root / "ws", .data = data, .model_file = root / "model.json", .message = message,
                    .v2 = v2, .wait = wait},
                   error);
    }
};

}  // namespace host_chat
