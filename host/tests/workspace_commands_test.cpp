// The workspace's file commands as corvo-host answers them: documents, line ranges, folder
// listings, and paths that leave the folder.

#include "command_table.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using corvo::host::CommandTable;
using corvo::host::WorkspaceCommands;

class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("host-workspace-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "ws" / "src" / "deep");
        fs::create_directories(base_ / "outside");
        write("ws/src/a.ts", "function f() {\n  return '\xC3\xA9t\xC3\xA9';\n}\n");
        write("ws/src/deep/b.py", "x = 1\n");
        write("ws/readme.md", "# hi\n");
        write("outside/secret.txt", "secret\n");
        fs::create_symlink(base_ / "outside", base_ / "ws" / "link");
        table_.set_workspace(std::make_shared<const WorkspaceCommands>(base_ / "ws"));
    }
    void TearDown() override { fs::remove_all(base_); }

    void write(const std::string& relative, const std::string& text) { std::ofstream(base_ / relative) << text; }

    // The tool reply inside the command's answer.
    json::value tool_reply(std::string_view name, const json::object& args) {
        json::object packet{{"packet_type", "request"},
                            {"params",
                             {{"session_id", "s1"},
                              {"command_id", "kesto.common.commands.tooling." + std::string(name)},
                              {"args", json::array{json::value(json::serialize(args))}}}}};
        json::object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "execute_command"}, {"params", json::array{packet}}};
        auto answer = table_.answer(request);
        return json::parse(answer.at("result").at("results").at("payload").as_string());
    }
    std::string ws(const std::string& relative) const { return (fs::canonical(base_ / "ws") / relative).string(); }

    fs::path base_;
    CommandTable table_{json::parse(R"({"kesto.common.commands.tooling.getRulesDetails":{"code":0,"data":[]}})").as_object()};
};

TEST_F(Workspace, DocumentsAndRanges) {
    EXPECT_EQ(tool_reply("getDocumentByUri", {{"filePath", ws("src/a.ts")}}),
              json::parse(R"({"code":0,"data":{"text":"function f() {\n  return 'été';\n}\n","languageId":"typescript"}})"));
    EXPECT_EQ(tool_reply("getDocumentByUri", {{"filePath", "src/deep/b.py"}}).at("data").at("text"), "x = 1\n");
    EXPECT_EQ(tool_reply("getDocumentByUri", {{"filePath", ws("src/none.ts")}}), json::parse(R"({"code":0,"data":null})"));
    struct Case {
        int l1, c1, l2, c2;
        const char* text;
    };
    for (const Case& c : {Case{1, 1, 2, 1, "function f() {\n"}, Case{2, 11, 2, 14, "été"}, Case{2, 1, 9, 1, "  return 'été';\n}\n"},
                          Case{1, 10, 1, 11, "f"}}) {
        json::object range{{"startLineNumber", c.l1}, {"startColumn", c.c1}, {"endLineNumber", c.l2}, {"endColumn", c.c2}};
        EXPECT_EQ(tool_reply("getTextByRange", {{"filePath", ws("src/a.ts")}, {"range", range}}).at("data"), c.text)
            << c.l1 << ":" << c.c1;
    }
}

TEST_F(Workspace, FolderListingByDepth) {
    auto names = [&](json::object args) {
        std::vector<std::string> out;
        auto reply = tool_reply("listFolder", args);
        for (const auto& item : reply.at("data").as_array())
            out.push_back(std::string(item.at("name").as_string()) + (item.at("isDirectory").as_bool() ? "/" : ""));
        return out;
    };
    EXPECT_EQ(names({{"path", ws("")}}), (std::vector<std::string>{"link/", "readme.md", "src/"}));
    EXPECT_EQ(names({{"path", ws("src")}, {"maxDepth", 2}}), (std::vector<std::string>{"a.ts", "deep/", "b.py"}));
    EXPECT_EQ(names({{"path", ws("src")}, {"maxDepth", 2}, {"maxResults", 1}}), (std::vector<std::string>{"a.ts"}));
}

TEST_F(Workspace, PathsOutsideTheFolderAreRefusedAndOtherCommandsComeFromTheFile) {
    for (std::string path : {(base_ / "outside" / "secret.txt").string(), ws("../outside/secret.txt"),
                             ws("link/secret.txt"), std::string("/etc/passwd")}) {
        auto reply = tool_reply("getDocumentByUri", {{"filePath", path}});
        EXPECT_EQ(reply.at("code"), 1) << path;
        EXPECT_EQ(reply.at("errorMessage"), json::value("path outside the workspace: " + path));
        EXPECT_EQ(tool_reply("listFolder", {{"path", path}}).at("code"), 1) << path;
    }
    EXPECT_EQ(tool_reply("getRulesDetails", {}), json::parse(R"({"code":0,"data":[]})"));
}

}  // namespace
