// The "code_user_message" resolver through the library's IDE command bridge and IPC road to a
// corvo-host process serving a workspace folder: mentioned files and symbols come from the folder,
// and a file outside it is refused by the host and left out.

#include "process_driver.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("corvo-resolver-e2e-" + std::to_string(std::random_device{}()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

json::value parse(const std::string& line) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    return ec ? json::value() : v;
}

TEST(ResolverHostE2E, MentionsAreReadFromTheHostWorkspaceAndOutsidePathsAreLeftOut) {
    TempDir dir;
    fs::create_directories(dir.path / "ws" / "src");
    fs::create_directories(dir.path / "other");
    const auto workspace = fs::canonical(dir.path / "ws");
    const auto inside = (workspace / "src" / "main.ts").string();
    const auto outside = (fs::canonical(dir.path / "other") / "secret.ts").string();
    write_file(inside, "const a = 1;\nfunction f() {\n  return a;\n}\n");
    write_file(outside, "not for the model\n");

    corvo::test::ChildProcess host(corvo::test::SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = {"--lib", RESOLVER_PROBE_PATH, "--data-dir", (dir.path / "data").string(), "--workspace",
                 workspace.string()},
        .unset_env = {"VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN", "HOST0", "PORT0"},
    });

    json::object data{{"workspace_folders", json::array{workspace.string()}},
                      {"files", json::array{inside, outside}},
                      {"symbols", json::array{inside, outside}}};
    json::object params{{"service", "context_probe"},
                        {"method", "code_user_message"},
                        {"data", data},
                        {"user_info", {{"name", "n"}, {"token", "t"}, {"user_id", "u"}, {"scope", "s"}}},
                        {"client_info", {{"connect_session_id", "s1"}}}};
    json::object packet{{"packet_type", "request"}, {"channel_id", "c"}, {"session_id", "s1"}, {"params", params}};
    json::object message{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "request"}, {"params", json::array{packet}}};
    ASSERT_TRUE(host.write_line(json::serialize(message)));

    std::vector<std::string> passed;
    auto line = host.read_line_until(
        [](const std::string& text) {
            auto v = parse(text);
            return v.is_object() && !v.as_object().contains("method") && v.as_object().contains("id") &&
                   v.at("id") == 7;
        },
        20s, &passed);
    ASSERT_TRUE(line) << host.stderr_text();
    auto reply = parse(*line).at("result").at("params");
    ASSERT_EQ(reply.at("code"), 0) << *line;
    const auto& result = reply.at("data").as_object();

    // the IDE was asked through the bridge: the host shows the library's calls on its output
    int document_calls = 0, range_calls = 0;
    for (const auto& text : passed) {
        auto v = parse(text);
        if (!v.is_object() || !v.as_object().contains("method") || v.at("method") != "execute_command") continue;
        auto id = v.at("params").at(0).at("params").at("command_id").as_string();
        document_calls += id == "kesto.common.commands.tooling.getDocumentByUri";
        range_calls += id == "kesto.common.commands.tooling.getTextByRange";
    }
    EXPECT_EQ(document_calls, 2);
    EXPECT_EQ(range_calls, 2);

    const auto& vars = result.at("render_context").at("hash_codes").as_array();
    std::vector<std::string> files, bodies;
    for (const auto& v : vars) {
        const auto* file = v.as_object().if_contains("file");
        if (file && file->is_object()) {
            files.emplace_back(file->at("file_path").as_string());
            EXPECT_EQ(file->at("content"), "const a = 1;\nfunction f() {\n  return a;\n}\n");
        }
        const auto* method = v.as_object().if_contains("method");
        if (method && method->is_object()) bodies.emplace_back(method->at("content").as_string());
    }
    // the outside file gives no content: the host refused it, and nothing was read from the disk
    EXPECT_EQ(files, std::vector<std::string>{inside});
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], "function f() {\n  return a;\n");
    EXPECT_EQ(bodies[1], "");
    EXPECT_EQ(json::serialize(result).find("not for the model"), std::string::npos);

    host.close_stdin();
    EXPECT_TRUE(host.wait_exit(10s).has_value());
}

}  // namespace
