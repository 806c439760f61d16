// The IDE file commands' wrappers through the library's IDE command bridge to a corvo-host process
// playing the IDE on a workspace folder (--workspace) with files open in its editors (--editors):
// the exact arguments the host receives, the editor's text, files read from disk in the encoding
// the host names, batch reads and folder listings.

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

json::value ide_e2e_parse(const std::string& line) {
    boost::system::error_code ec;
    auto v = json::parse(line, ec);
    return ec ? json::value() : v;
}

// One corvo-host with the probe plug-in; each call is one probe request and its reply's data, with
// the "execute_command" calls the host showed on its way.
class IdeCommandHost {
public:
    IdeCommandHost(const IdeCommandDir& dir, const json::object& editors)
        : workspace_(fs::canonical(dir.path / "ws").string()) {
        const auto editors_file = (dir.path / "editors.json").string();
        dir.write(editors_file, json::serialize(editors));
        host_.emplace(corvo::test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = {"--lib", IDE_COMMAND_PROBE_PATH, "--data-dir", (dir.path / "data").string(), "--workspace",
                     workspace_, "--editors", editors_file},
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

const std::string ide_e2e_gbk_bytes = "\xD6\xD0\xCE\xC4";
const std::string ide_e2e_gbk_text = "\xE4\xB8\xAD\xE6\x96\x87";

}  // namespace

TEST(IdeCommandE2E, ReadFileGivesTheEditorsTextOrTheDiskTextInTheHostsEncoding) {
    IdeCommandDir dir;
    const auto ws = dir.path / "ws";
    dir.write(ws / "a.txt", "abc");
    dir.write(ws / "open.txt", "on disk");
    dir.write(ws / "zh.txt", ide_e2e_gbk_bytes);
    dir.write(ws / "utf16.txt", std::string("\xFF\xFE" "h\0i\0", 6));
    dir.write(ws / "bad.txt", "a\x81\x20");
    json::object editors{
        {"open.txt", {{"content", "editor text"}, {"dirty", true}, {"encoding", "utf8"}}},
        {"new.txt", {{"content", "not saved yet"}, {"dirty", true}, {"encoding", "utf8"}}},
        {"zh.txt", {{"encoding", "gbk"}}},
        {"utf16.txt", {{"encoding", "gbk"}}},
        {"bad.txt", {{"encoding", "gbk"}}},
    };
    IdeCommandHost host(dir, editors);
    struct Case {
        const char* path;
        std::string expected;
    };
    const Case cases[] = {
        {"a.txt", "abc"},
        {"open.txt", "editor text"},
        {"new.txt", "not saved yet"},
        {"zh.txt", ide_e2e_gbk_text},
        {"utf16.txt", "hi"},
        {"bad.txt", "a\xEF\xBF\xBD "},
    };
    for (const auto& c : cases) {
        auto got = host.call("invoke_read_file_command", {{"path", c.path}});
        EXPECT_EQ(got.data, json::value(json::object{{"data", c.expected}})) << c.path;
        ASSERT_EQ(got.commands.size(), 1u) << c.path;
        EXPECT_EQ(got.commands[0].at("command_id"), "kesto.common.commands.tooling.readFile");
        EXPECT_EQ(got.commands[0].at("args").at(0).as_string(),
                  json::serialize(json::object{{"filePath", c.path}, {"chatSessionId", "chat-1"}}))
            << c.path;
    }
    auto missing = host.call("invoke_read_file_command", {{"path", "gone.txt"}});
    EXPECT_EQ(missing.data.at("error").at("kind"), "PathNotFoundError") << missing.data;
}

TEST(IdeCommandE2E, ABatchReadIsOneCommandWithOneEntryPerPathInOrder) {
    IdeCommandDir dir;
    dir.write(dir.path / "ws" / "a.txt", "abc");
    dir.write(dir.path / "ws" / "zh.txt", ide_e2e_gbk_bytes);
    IdeCommandHost host(dir, json::object{{"zh.txt", {{"encoding", "gbk"}}}});
    auto got = host.call("batch_invoke_view_file_command", {{"paths", json::array{"zh.txt", "gone.txt", "a.txt"}}});
    EXPECT_EQ(got.data, json::value(json::object{{"entries", json::array{json::value(ide_e2e_gbk_text), nullptr, "abc"}}}));
    ASSERT_EQ(got.commands.size(), 1u);
    EXPECT_EQ(got.commands[0].at("command_id"), "kesto.common.commands.tooling.batchReadFiles");
    EXPECT_EQ(got.commands[0].at("args").at(0).as_string(), R"([{"filePath":"zh.txt"},{"filePath":"gone.txt"},{"filePath":"a.txt"}])");
}

TEST(IdeCommandE2E, AFolderListingSendsItsKeysInOrderAndReadsEveryEntry) {
    IdeCommandDir dir;
    dir.write(dir.path / "ws" / "a.txt", "abc");
    dir.write(dir.path / "ws" / "sub" / "b.txt", "b");
    IdeCommandHost host(dir, {});
    const auto ws = host.workspace();
    auto plain = host.call("invoke_list_folder_command",
                           {{"path", ws}, {"max_depth", 2}, {"max_results", 100}, {"use_cache", false}});
    ASSERT_TRUE(plain.data.as_object().contains("items")) << plain.data;
    std::vector<std::string> names;
    for (const auto& item : plain.data.at("items").as_array()) {
        names.emplace_back(item.at("name").as_string());
        EXPECT_GT(item.at("mtime").to_number<std::uint64_t>(), 0u) << item;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub", "b.txt"}));
    ASSERT_EQ(plain.commands.size(), 1u);
    EXPECT_EQ(plain.commands[0].at("args").at(0).as_string(),
              json::serialize(json::object{
                  {"path", ws}, {"maxDepth", 2}, {"maxResults", 100}, {"useCache", false}, {"chatSessionId", "chat-1"}}));

    auto with_pattern = host.call("invoke_list_folder_command", {{"path", ws},
                                                                  {"max_depth", 1},
                                                                  {"max_results", 10},
                                                                  {"use_cache", true},
                                                                  {"exclude_pattern", "*.log"}});
    ASSERT_EQ(with_pattern.commands.size(), 1u);
    EXPECT_EQ(with_pattern.commands[0].at("args").at(0).as_string(),
              json::serialize(json::object{{"path", ws},
                                           {"excludePattern", "*.log"},
                                           {"maxDepth", 1},
                                           {"maxResults", 10},
                                           {"useCache", true},
                                           {"chatSessionId", "chat-1"}}));
}
