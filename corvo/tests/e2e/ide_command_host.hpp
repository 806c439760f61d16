#pragma once
// A corvo-host process playing the IDE on a workspace folder (--workspace) with files open in its
// editors (--editors) and, when given, scripted command answers (--commands), loaded with the
// probe plug-in that calls one IDE command wrapper per request.

#include "process_driver.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace ide_command_e2e {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct IdeCommandDir {
    fs::path path;
    IdeCommandDir() {
        path = fs::temp_directory_path() / ("corvo-ide-command-e2e-" + std::to_string(std::random_device{}()));
        fs::create_directories(path / "ws" / "sub");
    }
    ~IdeCommandDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const fs::path& p, const std::string& bytes) const { std::ofstream(p, std::ios::binary) << bytes; }
};

inline json::value ide_e2e_parse(const std::string& line) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    return ec ? json::value() : v;
}

// One corvo-host with the probe plug-in; each call is one probe request and its reply's data, with
// the "execute_command" calls the host showed on its way.
class IdeCommandHost {
public:
    IdeCommandHost(const IdeCommandDir& dir, const json::object& editors,
                   std::optional<json::object> commands = std::nullopt)
        : workspace_(fs::canonical(dir.path / "ws").string()) {
        const auto editors_file = (dir.path / "editors.json").string();
        dir.write(editors_file, json::serialize(editors));
        std::vector<std::string> args = {"--lib",       IDE_COMMAND_PROBE_PATH, "--data-dir", (dir.path / "data").string(),
                                         "--workspace", workspace_,             "--editors",  editors_file};
        if (commands) {
            const auto commands_file = (dir.path / "commands.json").string();
            dir.write(commands_file, json::serialize(*commands));
            args.push_back("--commands");
            args.push_back(commands_file);
        }
        host_.emplace(corvo::test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = std::move(args),
            .unset_env = {"VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN", "HOST0", "PORT0"},
        });
    }
    ~IdeCommandHost() {
        host_->close_stdin();
        (void)host_->wait_exit(10s);
    }

    const std::string& workspace() const { return workspace_; }

    struct Outcome {
        json::value data;
        std::vector<json::object> commands;  // the requests of the execute_command calls
    };

    Outcome call(const std::string& wrapper, json::object data) {
        data["workspace_folders"] = json::array{workspace_};
        const int id = ++id_;
        json::object params{{"service", "ide_command_probe"},
                            {"method", wrapper},
                            {"data", data},
                            {"user_info", {{"name", "n"}, {"token", "t"}, {"user_id", "u"}, {"scope", "s"}}},
                            {"client_info", {{"connect_session_id", "s1"}}}};
        json::object packet{{"packet_type", "request"}, {"channel_id", "c"}, {"session_id", "s1"}, {"params", params}};
        json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "request"}, {"params", json::array{packet}}};
        EXPECT_TRUE(host_->write_line(json::serialize(message)));
        std::vector<std::string> passed;
        auto line = host_->read_line_until(
            [id](const std::string& text) {
                auto v = ide_e2e_parse(text);
                return v.is_object() && !v.as_object().contains("method") && v.as_object().contains("id") &&
                       v.at("id") == id;
            },
            20s, &passed);
        Outcome out;
        if (!line) {
            ADD_FAILURE() << "no reply to " << wrapper << ": " << host_->stderr_text();
            return out;
        }
        out.data = ide_e2e_parse(*line).at("result").at("params").at("data");
        for (const auto& text : passed) {
            auto v = ide_e2e_parse(text);
            if (v.is_object() && v.as_object().contains("method") && v.at("method") == "execute_command")
                out.commands.push_back(v.at("params").at(0).at("params").as_object());
        }
        return out;
    }

private:
    std::string workspace_;
    std::optional<corvo::test::ChildProcess> host_;
    int id_ = 0;
};

}  // namespace ide_command_e2e
