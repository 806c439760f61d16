// The fixture of `corvo-host chat` with the real library against the scripted back end playing an
// OpenAI-compatible endpoint: a workspace, a data folder, a model file, and one run of the verb.
#pragma once

#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <fstream>
#include <map>
#include <memory>
#include <optional>

namespace corvo::e2e {

using http_test::MockBackend;
using http_test::RecordedRequest;
using http_test::Step;

inline constexpr std::chrono::seconds chat_timeout{60};

// The names of the tools a model request offers, in order.
inline std::vector<std::string> offered_tool_names(const RecordedRequest& request) {
    std::vector<std::string> out;
    json::error_code ec;
    auto body = json::parse(request.body, ec);
    if (ec || !body.is_object()) return out;
    const auto* tools = body.as_object().if_contains("tools");
    if (!tools || !tools->is_array()) return out;
    for (const auto& tool : tools->as_array())
        if (const auto* f = tool.as_object().if_contains("function")) out.emplace_back(f->at("name").as_string());
    return out;
}

// How often `part` occurs in `text`, occurrences not overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t seen = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++seen;
    return seen;
}

inline std::string data_event(const std::string& data) { return "data: " + data + "\n\n"; }

// One streamed answer of an OpenAI-compatible endpoint: some text, then the tool calls.
inline Step completion(const std::string& text, const json::array& calls) {
    return http_test::sse(openai_completion_events(text, calls));
}

// A streamed answer cut at the model's output limit while it wrote one call's arguments.
inline Step cut_completion(const std::string& id, const std::string& name, const std::string& partial_arguments) {
    const std::string head = R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m-1","choices":[)";
    json::array deltas{json::object{{"index", 0},
                                    {"id", id},
                                    {"type", "function"},
                                    {"function", {{"name", name}, {"arguments", partial_arguments}}}}};
    return http_test::sse({data_event(head + json::serialize(json::object{{"index", 0}, {"delta", {{"tool_calls", deltas}}}}) + "]}"),
                           data_event(head + json::serialize(json::object{{"index", 0}, {"delta", json::object{}}, {"finish_reason", "length"}}) +
                                 "]}"),
                           data_event("[DONE]")});
}

class ChatCli : public testing::Test {
protected:
    const std::string key = "sk-e2e-7f3a9c41d2-never-shown";

    void SetUp() override {
        std::filesystem::create_directories(workspace());
        std::ofstream(workspace() / "notes.txt") << "first line\n";
        std::ofstream(model_file()) << json::serialize(json::object{
            {"provider", "openai"}, {"base_url", endpoint.url() + "/v1"}, {"model", "m-1"}});
    }
    std::filesystem::path workspace() const { return dir_.path() / "ws"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    std::filesystem::path model_file() const { return dir_.path() / "model.json"; }

    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    // The verb started on the message, its standard input left open.
    std::unique_ptr<test::ChildProcess> start_chat(const std::string& message, bool yes = false,
                                                   std::map<std::string, std::string> extra_env = {}) {
        std::vector<std::string> args{"chat", "--lib", CORVO_LIB_PATH, "--workspace", workspace().string(),
                                      "--data-dir", data().string(), "--model", model_file().string()};
        if (yes) args.push_back("--yes");
        if (v2_road) args.push_back("--v2");
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        args.push_back(message);
        std::map<std::string, std::string> env{
            {"CORVO_CHAT_API_KEY", key}, {"KESTO_CORVO_LOG_LEVEL", "debug"}, {"no_proxy", "127.0.0.1"},
            {"NO_PROXY", "127.0.0.1"}};
        env.merge(extra_env);
        std::string program = CORVO_HOST_PATH;
        if (file_size_limit_kib) {
            args.insert(args.begin(), {"-c", "ulimit -f " + std::to_string(*file_size_limit_kib) + "; exec \"$0\" \"$@\"",
                                       program});
            program = "/bin/sh";
        }
        if (end_marker) {
            // The marker follows the last byte of the output, so that a line left open shows.
            args.insert(args.begin(), {"-c", "\"$0\" \"$@\"; status=$?; printf '<end>'; exit $status", program});
            program = "/bin/sh";
        }
        return std::make_unique<test::ChildProcess>(test::SpawnOptions{.program = program, .args = args, .env = std::move(env)});
    }
    Run chat(const std::string& message, const std::vector<std::string>& answers, bool yes = false,
             std::map<std::string, std::string> extra_env = {}) {
        auto child = start_chat(message, yes, std::move(extra_env));
        for (const auto& answer : answers) child->write_line(answer);
        child->close_stdin();
        Run run;
        for (const auto& line : child->read_remaining_lines(chat_timeout)) run.out += line + "\n";
        run.status = child->wait_exit(chat_timeout).value_or(-1);
        run.err = child->stderr_text();
        return run;
    }
    std::string one(const std::string& statement) {
        test::ChildProcess child(test::SpawnOptions{.program = CORVO_HOST_PATH,
                                                    .args = {"sql", "--data-dir", data().string(), statement}});
        auto lines = child.read_remaining_lines(std::chrono::seconds(20));
        EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0) << statement << ": " << child.stderr_text();
        if (lines.empty()) return "<none>";
        auto row = json::parse(lines.front()).as_object();
        const auto& v = row.begin()->value();
        return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
    }

    TempDir dir_;
    MockBackend endpoint;
    bool v2_road = true;
    bool end_marker = false;  // "<end>" printed after the chat's own output
    std::optional<unsigned> file_size_limit_kib;  // the verb's files take no byte past it (ulimit -f)
    std::vector<std::string> extra_args;  // given before the message
};

}  // namespace corvo::e2e
