// The IDE file commands' wrappers through the library's IDE command bridge to a corvo-host process
// playing the IDE on a workspace folder (--workspace) with files open in its editors (--editors):
// the exact arguments the host receives, the editor's text, files read from disk in the encoding
// the host names, batch reads and folder listings.

#include "ide_command_host.hpp"

namespace {

using namespace ide_command_e2e;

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

    // Many files read from disk keep their order, with the missing and the editors' among them.
    json::array paths, want;
    for (int i = 0; i < 40; ++i) {
        const std::string name = "many_" + std::to_string(i) + ".txt";
        paths.push_back(json::value(i == 5 ? "zh.txt" : name));
        if (i == 5) want.push_back(json::value(ide_e2e_gbk_text));
        else if (i % 17 == 3) want.push_back(nullptr);
        else {
            dir.write(dir.path / "ws" / name, "text " + std::to_string(i));
            want.push_back(json::value("text " + std::to_string(i)));
        }
    }
    auto many = host.call("batch_invoke_view_file_command", {{"paths", paths}});
    EXPECT_EQ(many.data, json::value(json::object{{"entries", want}}));
    EXPECT_EQ(many.commands.size(), 1u);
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
