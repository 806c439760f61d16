// The workspace's file commands as corvo-host answers them: documents, line ranges, folder
// listings, and paths that leave the folder.

#include "command_table.hpp"
#include "workspace_replies.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <zuka/ipc/server_core.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using corvo::host::CommandTable;
using corvo::host::WorkspaceCommands;

// Gives each test a folder `ws` that serves as the workspace, a folder `outside` beside it with a
// file that must not be reached, and a link from the one to the other. Commands run through the
// table as a client would send them, and the tests then look at the disk to see what really
// happened.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side apart. Tests within one process
        // share the name, so the removal in `TearDown` is needed: `create_symlink` would throw on
        // a link left over from the test before.
        base_ = fs::temp_directory_path() / ("host-workspace-" + std::to_string(::getpid()));
        fs::create_directories(base_ / "ws" / "src" / "deep");
        fs::create_directories(base_ / "outside");
        // The two accented letters are written as bytes, two for each. The range test relies on
        // them to tell columns counted in characters from offsets counted in bytes.
        write("ws/src/a.ts", "function f() {\n  return '\xC3\xA9t\xC3\xA9';\n}\n");
        write("ws/src/deep/b.py", "x = 1\n");
        write("ws/readme.md", "# hi\n");
        write("outside/secret.txt", "secret\n");
        fs::create_symlink(base_ / "outside", base_ / "ws" / "link");
        table_.set_workspace(std::make_shared<const WorkspaceCommands>(base_ / "ws"));
    }
    void TearDown() override { fs::remove_all(base_); }

    // `relative` starts at `base_`, not at the workspace, so that the outer folder can be filled
    // too. The stream is a temporary: it is closed, and the text flushed, by the end of the
    // statement. Folders on the way are not made.
    void write(const std::string& relative, const std::string& text) { std::ofstream(base_ / relative) << text; }

    // The tool reply inside the command's answer.
    json::value tool_reply(std::string_view name, const json::object& args) { return tool_reply_of(name, args); }
    // The arguments travel as JSON text inside an array, and the answer's payload is JSON text
    // again, hence one serialisation going in and one parse coming out. Taking a `json::value`
    // lets the batch read pass an array, while `tool_reply` fixes the type to an object so that
    // braces at the call build one. If the answer has another shape, `at` throws and the test
    // fails.
    json::value tool_reply_of(std::string_view name, const json::value& args) {
        json::object packet{{"packet_type", "request"},
                            {"params",
                             {{"session_id", "s1"},
                              {"command_id", "kesto.common.commands.tooling." + std::string(name)},
                              {"args", json::array{json::value(json::serialize(args))}}}}};
        json::object request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "execute_command"}, {"params", json::array{packet}}};
        auto answer = table_.answer(request);
        return json::parse(answer.at("result").at("results").at("payload").as_string());
    }
    // The replies spell paths with links resolved, and the temporary folder may itself lie behind
    // a link, so expected paths start from the canonical folder. That folder has to exist, which
    // limits the use to after `SetUp`. The relative part is appended unchanged: `..` stays in it,
    // and an empty one leaves a trailing slash.
    std::string ws(const std::string& relative) const { return (fs::canonical(base_ / "ws") / relative).string(); }

    fs::path base_;
    // Has one scripted answer from the start; `SetUp` then adds the workspace, which answers the
    // file commands.
    CommandTable table_{json::parse(R"({"kesto.common.commands.tooling.getRulesDetails":{"code":0,"data":[]}})").as_object()};
};

TEST_F(Workspace, DocumentsAndRanges) {
    EXPECT_EQ(tool_reply("getDocumentByUri", {{"filePath", ws("src/a.ts")}}),
              json::parse(R"({"code":0,"data":{"text":"function f() {\n  return 'été';\n}\n","languageId":"typescript"}})"));
    EXPECT_EQ(tool_reply("getDocumentByUri", {{"filePath", "src/deep/b.py"}}).at("data").at("text"), "x = 1\n");
    // An absent document is a success with null data here, unlike `readFile`, which answers 4004
    // for the same situation.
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
    // Joins the name and the folder flag into one string, so that order, names and kinds are
    // compared together. The order is kept as answered.
    auto names = [&](json::object args) {
        std::vector<std::string> out;
        auto reply = tool_reply("listFolder", args);
        for (const auto& item : reply.at("data").as_array())
            out.push_back(std::string(item.at("name").as_string()) + (item.at("isDirectory").as_bool() ? "/" : ""));
        return out;
    };
    // The depth is one unless given: `src/` appears without its contents. The link is listed as
    // the folder it points to, although listing through it is refused.
    EXPECT_EQ(names({{"path", ws("")}}), (std::vector<std::string>{"link/", "readme.md", "src/"}));
    // Entries of one level come before those of the next, sorted by name within a folder, so
    // `b.py` from `deep` follows `deep/` itself. With `maxResults` of 1 the same order is cut
    // after its first entry.
    EXPECT_EQ(names({{"path", ws("src")}, {"maxDepth", 2}}), (std::vector<std::string>{"a.ts", "deep/", "b.py"}));
    EXPECT_EQ(names({{"path", ws("src")}, {"maxDepth", 2}, {"maxResults", 1}}), (std::vector<std::string>{"a.ts"}));
    // every entry carries its times and size as unsigned integers, folders too
    const auto listed = tool_reply("listFolder", {{"path", ws("src")}});
    for (const auto& item : listed.at("data").as_array())
        for (const char* key : {"mtime", "ctime", "size"}) {
            // Boost.JSON parses a number without a sign as a signed integer as long as it fits, so
            // both kinds are accepted here and just the sign is checked. A floating-point or
            // negative value would fail.
            const auto& v = item.at(key);
            EXPECT_TRUE(v.is_uint64() || (v.is_int64() && v.as_int64() >= 0)) << key << " " << item;
        }
}

TEST_F(Workspace, PathsOutsideTheFolderAreRefusedAndOtherCommandsComeFromTheFile) {
    // Five ways out: an absolute path, `..` behind the workspace's own path, the link, a system
    // file, and a relative path that enters a folder first. A comparison of the path's beginning
    // would let the second and third through, since both start with the workspace.
    for (std::string path : {(base_ / "outside" / "secret.txt").string(), ws("../outside/secret.txt"),
                             ws("link/secret.txt"), std::string("/etc/passwd"), std::string("src/../../outside/secret.txt")}) {
        for (const char* command : {"getDocumentByUri", "readFile"}) {
            auto reply = tool_reply(command, {{"filePath", path}});
            EXPECT_EQ(reply.at("code"), 4005) << command << " " << path;
            EXPECT_EQ(reply.at("errorMessage"), "Access denied. Edit operations are restricted to the working directory.");
        }
        // These paths name files, yet the answer is the refusal and not a complaint about the
        // kind: where a path lies is decided before what it is.
        EXPECT_EQ(tool_reply("listFolder", {{"path", path}}).at("code"), 4005) << path;
    }
    EXPECT_EQ(tool_reply("getRulesDetails", {}), json::parse(R"({"code":0,"data":[]})"));
}

TEST_F(Workspace, ReadsOnlyRegularFiles) {
    auto read = tool_reply("readFile", {{"filePath", "src/deep/b.py"}});
    EXPECT_EQ(read, json::parse(R"({"code":0,"data":{"content":"x = 1\n","fromEditor":false,"encoding":"utf8","dirty":false,"exist":true}})"));
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "src/none.py"}}),
              json::parse(R"({"code":4004,"errorMessage":"File does not exist."})"));
    // A FIFO would block an open for reading until a writer comes: it is refused unopened.
    ASSERT_EQ(::mkfifo((base_ / "ws" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "pipe"}}).at("code"), 1);
    // An empty path has a code of its own and is not taken as the workspace folder. Together with
    // the lines above: 4004 for no such file, 1 for something that is not a regular file, 4002 for
    // no path.
    EXPECT_EQ(tool_reply("readFile", {{"filePath", ""}}).at("code"), 4002);
}

// What a command may leave in the folder (a FIFO, a link to a device, links in a loop or to
// nothing, a name or a text that is not UTF-8) is listed, searched past and read, and answered at
// once.
TEST_F(Workspace, OddEntriesAreListedAndSearchedPast) {
    const fs::path root = base_ / "ws";
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    // Reading this link would go on without end, as the device keeps giving bytes.
    fs::create_symlink("/dev/zero", root / "zero");
    // A link may be made before its target exists, which is what allows the loop. Resolving either
    // of the two fails with an error instead of finding a file, and that error must not end the
    // listing.
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    fs::create_symlink("gone", root / "dangling");
    write("ws/n\xFFme.txt", "x\n");
    write("ws/z.txt", "z\n");
    // Runs the command on another thread so that a hang is reported with the command's name after
    // 30 seconds. The `get` that follows still waits for the reply, and so does the future's
    // destructor. The arguments are copied into the task.
    auto within = [&](std::string_view name, json::object args) {
        auto running = std::async(std::launch::async, [&, args] { return tool_reply(name, args); });
        EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        return running.get();
    };
    auto listed = within("listFolder", {{"path", ws("")}});
    ASSERT_EQ(listed.at("code"), 0) << listed;
    std::vector<std::string> names;
    for (const auto& item : listed.at("data").as_array()) names.push_back(std::string(item.at("name").as_string()));
    // The byte FF cannot stand in a JSON string, so it comes back as the replacement character, EF
    // BF BD. Links that lead nowhere or in a circle are listed by name all the same.
    EXPECT_EQ(names, (std::vector<std::string>{"dangling", "link", "loop1", "loop2", "n\xEF\xBF\xBDme.txt", "pipe",
                                               "readme.md", "src", "z.txt", "zero"}));
    auto found = within("fileSearch", {{"filePattern", "*.txt"}, {"searchDir", ws("")}, {"getContentLineCount", true}});
    ASSERT_EQ(found.at("code"), 0) << found;
    std::vector<std::string> paths;
    for (const auto& item : found.at("data").as_array()) paths.push_back(std::string(item.at("path").as_string()));
    // Search results come newest first, and these two files are written too close together for
    // their times to settle an order.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{ws("n\xEF\xBF\xBDme.txt"), ws("z.txt")}));
    // A document that is not UTF-8 is answered as text, as an editor shows it.
    write("ws/latin.txt", "caf\xE9\n");
    EXPECT_EQ(within("getDocumentByUri", {{"filePath", "latin.txt"}}).at("data").at("text"), "caf\xEF\xBF\xBD\n");
}

// The IDE's batch read takes an array of {"filePath": path} and answers one entry per path, in order.
TEST_F(Workspace, BatchReadAnswersEachPathInOrder) {
    // Wraps each element unchanged, so that a case can also pass something that is not text, such
    // as the 7 below.
    auto batch = [&](json::array paths) {
        json::array params;
        for (auto& p : paths) params.push_back(json::object{{"filePath", p}});
        return tool_reply_of("batchReadFiles", params);
    };
    // A file that does not exist takes its place with `exist` false and empty content instead of
    // failing the batch. Leaving it out would shift the later entries against the paths that were
    // asked for.
    EXPECT_EQ(batch({ws("src/deep/b.py"), "readme.md", ws("src/none.py")}), json::parse(R"({"code":0,"data":[
        {"content":"x = 1\n","fromEditor":false,"encoding":"utf8","dirty":false,"exist":true},
        {"content":"# hi\n","fromEditor":false,"encoding":"utf8","dirty":false,"exist":true},
        {"content":"","fromEditor":false,"encoding":"utf8","dirty":false,"exist":false}]})"));
    EXPECT_EQ(batch({}), json::parse(R"({"code":0,"data":[]})"));
    // Any other failure fails the batch, so the reader falls back to the files one by one.
    EXPECT_EQ(batch({"readme.md", ws("link/secret.txt")}).at("code"), 4005);
    // Three wrong shapes give the same code 4001: a path that is no text, an array of plain
    // strings, and a single object where the array belongs.
    EXPECT_EQ(batch({"readme.md", 7}).at("code"), 4001);
    EXPECT_EQ(tool_reply_of("batchReadFiles", json::array{"readme.md"}).at("code"), 4001);
    EXPECT_EQ(tool_reply("batchReadFiles", {{"filePath", "readme.md"}}).at("code"), 4001);
}

TEST_F(Workspace, WritesStayInsideTheFolder) {
    // A link that points nowhere yet: writing through it would create the file outside.
    fs::create_symlink(base_ / "outside" / "new", base_ / "ws" / "dangling");
    // Two of these lead through a link whose target exists or not, and `dangling/y` even needs the
    // target to become a folder. A check that looks just at existing files would find nothing to
    // object to in `dangling`.
    for (std::string path : {std::string("../x"), std::string("link/x"), std::string("dangling"),
                             std::string("dangling/y"), (base_ / "outside" / "x").string()}) {
        for (const char* command : {"createFile", "writeSSEFile", "writeFile"}) {
            auto reply = tool_reply(command, {{"filePath", path}, {"content", "x"}});
            EXPECT_EQ(reply.at("code"), 4005) << command << " " << path;
        }
        EXPECT_EQ(tool_reply("applyChatSnapshotPatch", {{"path", path}, {"patchContent", "x"}, {"fileAction", "modified"}}).at("code"),
                  4005)
            << path;
        EXPECT_EQ(tool_reply("deleteFile", {{"filePaths", json::array{json::value(path)}}}).at("code"), 4005) << path;
    }
    // The code alone does not prove that nothing happened. `../x` would have made the first of
    // these files, `link/x` the second and `dangling` the third, and the deletion of a path
    // outside could have touched the last.
    EXPECT_FALSE(fs::exists(base_ / "x"));
    EXPECT_FALSE(fs::exists(base_ / "outside" / "x"));
    EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
    EXPECT_TRUE(fs::exists(base_ / "outside" / "secret.txt"));
    // Allowed outside when the caller says so.
    EXPECT_EQ(tool_reply("createFile", {{"filePath", (base_ / "outside" / "y").string()}, {"content", "y"}, {"allowOutsideWorkspace", true}})
                  .at("code"),
              0);
    EXPECT_TRUE(fs::exists(base_ / "outside" / "y"));
}

TEST_F(Workspace, APathWithANulCharacterIsRefused) {
    // The system reads a path up to its first NUL: "readme.md\0.bak" would name readme.md.
    const std::string nul("\0", 1);
    // The NUL stands in the middle, at the end, and before `/../`. The last is the case where two
    // readings differ most: cut at the NUL it is the folder `src`, but shortened as text it
    // becomes `x.txt`, which is why that file's absence is checked at the end.
    for (std::string path : {"readme.md" + nul + ".bak", ws("readme.md") + nul, "src" + nul + "/../x.txt"}) {
        for (const char* command : {"createFile", "writeSSEFile", "writeFile"})
            EXPECT_EQ(tool_reply(command, {{"filePath", path}, {"content", "lost"}, {"forceSave", true}}).at("code"), 1)
                << command;
        EXPECT_EQ(tool_reply("applyChatSnapshotPatch", {{"path", path}, {"fileAction", "deleted"}}).at("code"), 1);
        EXPECT_EQ(tool_reply("deleteFile", {{"filePaths", json::array{json::value(path)}}}).at("code"), 1);
        EXPECT_EQ(tool_reply("readFile", {{"filePath", path}}).at("code"), 1);
    }
    // The bad name is the target here while the source is valid. The command has to fail before it
    // writes "z", so the old text of `b.py` is checked below.
    EXPECT_EQ(tool_reply("writeFile", {{"filePath", "src/deep/b.py"}, {"renameFilePath", "readme.md" + nul + "x"}, {"content", "z"}})
                  .at("code"),
              1);
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "readme.md"}}).at("data").at("content"), "# hi\n");
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "src/deep/b.py"}}).at("data").at("content"), "x = 1\n");
    EXPECT_FALSE(fs::exists(base_ / "ws" / "x.txt"));
}

TEST_F(Workspace, CreatesWritesRenamesAndDeletes) {
    // Neither `new` nor `new/dir` exists yet; creating a file makes the folders on its way.
    EXPECT_EQ(tool_reply("createFile", {{"filePath", "new/dir/c.txt"}, {"content", "one\n"}, {"forceSave", true}}),
              json::parse(R"({"code":0,"data":null})"));
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "new/dir/c.txt"}}).at("data").at("content"), "one\n");
    // Written through a temporary file: nothing is left beside the file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_ / "ws" / "new" / "dir")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"c.txt"});
    EXPECT_EQ(tool_reply("applyChatSnapshotPatch", {{"path", ws("new/dir/c.txt")}, {"originalContent", "one\n"},
                                                    {"patchContent", "two\n"}, {"fileAction", "modified"}})
                  .at("code"),
              0);
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "new/dir/c.txt"}}).at("data").at("content"), "two\n");

    // A rename onto an existing name changes neither file.
    auto onto = tool_reply("writeFile", {{"filePath", "new/dir/c.txt"}, {"renameFilePath", "readme.md"}, {"content", "z"}});
    // The new content is dropped along with the rename. The two reads that follow show that the
    // check comes before the write.
    EXPECT_EQ(onto, json::parse(R"({"code":4003,"errorMessage":"The renamed path already exists."})"));
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "readme.md"}}).at("data").at("content"), "# hi\n");
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "new/dir/c.txt"}}).at("data").at("content"), "two\n");
    // The new name is taken from the workspace folder, not from the folder of the old file:
    // `d.txt` is found at the top. The content and the rename take effect together.
    EXPECT_EQ(tool_reply("writeFile", {{"filePath", "new/dir/c.txt"}, {"renameFilePath", "d.txt"}, {"content", "three"}}).at("code"), 0);
    EXPECT_FALSE(fs::exists(base_ / "ws" / "new" / "dir" / "c.txt"));
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "d.txt"}}).at("data").at("content"), "three");

    // deleteFile: a file goes; a folder never; a missing path is reported; nothing goes when one is refused.
    EXPECT_EQ(tool_reply("deleteFile", {{"filePaths", json::array{"new", "d.txt"}}}).at("code"), 4006);
    EXPECT_TRUE(fs::exists(base_ / "ws" / "d.txt"));
    EXPECT_EQ(tool_reply("deleteFile", {{"filePaths", json::array{"missing.txt"}}}).at("code"), 4004);
    EXPECT_EQ(tool_reply("deleteFile", {{"filePaths", json::array{"d.txt"}}}), json::parse(R"({"code":0,"data":null})"));
    EXPECT_FALSE(fs::exists(base_ / "ws" / "d.txt"));
    EXPECT_TRUE(fs::is_directory(base_ / "ws" / "new"));
    EXPECT_EQ(tool_reply("applyChatSnapshotPatch", {{"path", "readme.md"}, {"fileAction", "deleted"}}).at("code"), 0);
    EXPECT_FALSE(fs::exists(base_ / "ws" / "readme.md"));
}

TEST_F(Workspace, AnIdInTheTableOverridesTheWorkspace) {
    CommandTable table(json::parse(R"({"kesto.common.commands.tooling.readFile":{"code":0,"data":{"content":"scripted"}}})").as_object());
    table.set_workspace(std::make_shared<const WorkspaceCommands>(base_ / "ws"));
    // The fixture's table is replaced, because `tool_reply` asks that one. Ids the new table does
    // not have, such as `getDocumentByUri`, still go to the workspace.
    table_ = std::move(table);
    EXPECT_EQ(tool_reply("readFile", {{"filePath", "readme.md"}}).at("data").at("content"), "scripted");
    EXPECT_EQ(tool_reply("getDocumentByUri", {{"filePath", "readme.md"}}).at("data").at("text"), "# hi\n");
}

TEST(LineDiffCount, CountsInsertedAndDeletedLines) {
    struct Case {
        const char* old_text;
        const char* new_text;
        std::uint64_t inserted, deleted;
    };
    // A changed line counts once on both sides: from a, b, c to a, B, c, d there are two
    // insertions, B and d, and one deletion, b. Swapping two lines keeps one of them and moves the
    // other, which gives 1 and 1. Line ends are not part of the comparison, so a change from CRLF
    // to LF counts as nothing.
    for (const Case& c : {Case{"", "", 0, 0}, Case{"a\nb\n", "a\nb\n", 0, 0}, Case{"", "a\nb\n", 2, 0},
                          Case{"a\nb\nc\n", "a\nc\n", 0, 1}, Case{"a\nb\nc\n", "a\nB\nc\nd\n", 2, 1},
                          Case{"a\r\nb\r\n", "a\nb\n", 0, 0}, Case{"x\ny\n", "y\nx\n", 1, 1}}) {
        auto counts = corvo::host::count_line_diff(c.old_text, c.new_text);
        EXPECT_EQ(counts.inserted, c.inserted) << c.old_text << " -> " << c.new_text;
        EXPECT_EQ(counts.deleted, c.deleted) << c.old_text << " -> " << c.new_text;
    }
}

TEST(FilePattern, MatchesNamesAndFolders) {
    struct Case {
        const char* pattern;
        const char* path;
        bool matches;
    };
    for (const Case& c : {Case{"*.ts", "src/a.ts", true}, Case{"*.ts", "a.tsx", false}, Case{"src/*.ts", "src/a.ts", true},
                          Case{"src/*.ts", "src/deep/a.ts", false}, Case{"src/**/*.ts", "src/deep/er/a.ts", true},
                          Case{"src/**/*.ts", "src/a.ts", true}, Case{"**/b?.py", "x/b1.py", true},
                          Case{"readme", "docs/README.md", true}, Case{"readme", "docs/other.md", false},
                          Case{"./src/a.ts", "src/a.ts", true}, Case{"", "a", false},
                          Case{"**/**/src/**/**/*.ts", "src/deep/a.ts", true}, Case{"**/x/**/y/*.ts", "a/x/y/b.ts", true},
                          Case{"**/x/**/y/*.ts", "a/y/x/b.ts", false}, Case{"src/**", "src/a/b", true},
                          Case{"src/**", "lib/a", false}}) {
        EXPECT_EQ(corvo::host::matches_file_pattern(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
    }
}

TEST(FilePattern, ManyDoubleStarsOnADeepPathAnswerAtOnce) {
    // Tried one way after another, these would take longer than the age of the universe.
    std::string deep, pattern;
    // The path has 60 folders of one name and the pattern asks for 30 of them with gaps allowed.
    // That can be done in about 1.18 × 10^17 ways, so a matcher that tries them in turn does not
    // finish.
    for (int i = 0; i < 60; ++i) deep += "d/";
    deep += "f.txt";
    for (int i = 0; i < 30; ++i) pattern += "**/d/";
    const auto started = std::chrono::steady_clock::now();
    // The mismatch in the last part is the hard case, since no choice of folders succeeds and the
    // search cannot stop early. The longest pattern, two lines on, needs 90 folders where there
    // are 60 and has to fail as well.
    EXPECT_FALSE(corvo::host::matches_file_pattern(pattern + "zzz", deep));
    EXPECT_TRUE(corvo::host::matches_file_pattern(pattern + "f.txt", deep));
    EXPECT_FALSE(corvo::host::matches_file_pattern(pattern + "**/" + pattern + "**/" + pattern + "f.txt", deep));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(Workspace, AFileTooLargeToDeliverIsRefusedUnread) {
    // Sparse: nothing is written to the disk.
    const auto bound = zuka::ipc::max_message_bytes();
    write("ws/huge.bin", "");
    // One byte over the largest message, so the file is the smallest that must be refused. The
    // size is known from the file system, which is why the refusal can name it without reading the
    // content.
    fs::resize_file(base_ / "ws" / "huge.bin", bound + 1);
    write("ws/small.bin", "ok\n");
    auto reply = tool_reply("readFile", {{"filePath", ws("huge.bin")}});
    EXPECT_EQ(reply.at("code"), 1) << reply;
    EXPECT_EQ(reply.at("errorMessage"), json::value(ws("huge.bin") + ": the file is too large to read (" +
                                                    std::to_string(bound + 1) + " bytes; the most is " +
                                                    std::to_string(bound) + " bytes)"));
    EXPECT_EQ(tool_reply("readFile", {{"filePath", ws("small.bin")}}).at("data").at("content"), "ok\n");
    // Found by name still, only without the line count it would take reading it to give.
    auto files = tool_reply("fileSearch", {{"filePattern", "*.bin"}, {"searchDir", ws("")}, {"getContentLineCount", true}});
    ASSERT_EQ(files.at("code"), 0) << files;
    ASSERT_EQ(files.at("data").as_array().size(), 2u) << files;
    // Both files must be in the list, and the count must be there exactly when the item is the
    // small one. A failed count leaves out one member and not the file.
    for (const auto& item : files.at("data").as_array())
        EXPECT_EQ(item.as_object().contains("lineCount"), item.at("path") == json::value(ws("small.bin"))) << item;
}

// A folder swapped for a link after its path was judged is not written or removed through.
TEST_F(Workspace, WritesAndRemovalsDoNotFollowALinkedFolder) {
    namespace replies = corvo::host::replies;
    // The helpers are called directly, past the commands' own path check, since that check would
    // refuse these paths first. Both folders are canonical, so the one link on the way is `link`.
    const fs::path root = fs::canonical(base_ / "ws");
    const fs::path outside = fs::canonical(base_ / "outside");
    ASSERT_TRUE(fs::is_symlink(root / "link"));  // to the folder outside, as the set-up makes it

    auto written = replies::write_atomically(root, root / "link" / "planted.txt", "x");
    EXPECT_FALSE(written);
    EXPECT_FALSE(fs::exists(outside / "planted.txt"));
    // The parent folder is absent here. It must not be made through the link either, even though
    // the write fails afterwards.
    EXPECT_FALSE(replies::write_atomically(root, root / "link" / "new" / "planted.txt", "x"));
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_FALSE(replies::remove_file_beneath(root, root / "link" / "secret.txt"));
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
    write("ws/mine.txt", "mine\n");
    // The two renames put the link on the target's side and then on the source's side. Each has to
    // fail and leave both files where they were.
    EXPECT_FALSE(replies::rename_beneath(root, root / "mine.txt", root / "link" / "moved.txt"));
    EXPECT_FALSE(replies::rename_beneath(root, root / "link" / "secret.txt", root / "taken.txt"));
    EXPECT_TRUE(fs::exists(root / "mine.txt"));
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
    EXPECT_FALSE(fs::exists(outside / "moved.txt"));
    // A rename makes the folders its target needs, as a write does.
    ASSERT_TRUE(replies::rename_beneath(root, root / "mine.txt", root / "moved" / "mine.txt"));
    EXPECT_TRUE(fs::exists(root / "moved" / "mine.txt"));

    // Folders beneath the root are made as before, and a file keeps its mode when replaced.
    ASSERT_TRUE(replies::write_atomically(root, root / "made" / "deeper" / "f.txt", "one"));
    ::chmod((root / "made" / "deeper" / "f.txt").c_str(), 0640);
    // The content is replaced through a new file, which would come with default permissions. The
    // old mode, 0640, has to be carried over.
    ASSERT_TRUE(replies::write_atomically(root, root / "made" / "deeper" / "f.txt", "two"));
    std::ifstream in(root / "made" / "deeper" / "f.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "two");
    // The mask keeps the nine permission bits and drops the special ones. Read and write for the
    // owner and read for the group make 0640.
    EXPECT_EQ(fs::status(root / "made" / "deeper" / "f.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(replies::remove_file_beneath(root, root / "made" / "deeper" / "f.txt"));
    EXPECT_FALSE(fs::exists(root / "made" / "deeper" / "f.txt"));
    // Removing what is not there counts as success, even when the folder is absent too.
    EXPECT_TRUE(replies::remove_file_beneath(root, root / "nowhere" / "f.txt"));
    EXPECT_EQ(fs::directory_iterator(root / "made" / "deeper"), fs::directory_iterator());  // no temporary left

    // Outside the root (a write the IDE allowed there) the path is used as it stands.
    ASSERT_TRUE(replies::write_atomically(root, outside / "allowed.txt", "ok"));
    EXPECT_TRUE(fs::exists(outside / "allowed.txt"));
    EXPECT_TRUE(replies::remove_file_beneath(root, outside / "allowed.txt"));
    EXPECT_FALSE(fs::exists(outside / "allowed.txt"));
}

TEST_F(Workspace, SearchesFilesAndText) {
    write("ws/src/deep/c.ts", "const a = 1;\nconst b = 2;\n");
    // Set back by an hour so that the order newest first is certain. Both files were written
    // moments ago, and their times might otherwise be equal.
    fs::last_write_time(base_ / "ws" / "src" / "a.ts", fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto files = tool_reply("fileSearch", {{"filePattern", "*.ts"}, {"searchDir", ws("")}, {"maxResults", 100},
                                           {"getContentLineCount", true}});
    ASSERT_EQ(files.at("code"), 0) << files;
    const auto& list = files.at("data").as_array();
    ASSERT_EQ(list.size(), 2u);  // not through the link out of the folder
    EXPECT_EQ(list[0].at("path"), json::value(ws("src/deep/c.ts")));  // newest first
    EXPECT_EQ(list[0].at("lineCount"), 2);
    EXPECT_EQ(list[1].at("path"), json::value(ws("src/a.ts")));
    EXPECT_EQ(tool_reply("fileSearch", {{"filePattern", "*.ts"}, {"searchDir", "../outside"}}).at("code"), 4005);

    // The file search above does not need the program and has been checked by now; the rest is
    // skipped where it is not installed.
    if (!fs::exists(corvo::host::WorkspaceCommands::default_settings().rg_program)) GTEST_SKIP() << "no ripgrep";
    // Matches are grouped by file, with line numbers from 1 and the content without its line
    // break. Both lines of `c.ts` match, so there is one file with two lines.
    auto found = tool_reply("searchGlobal", {{"query", "const [ab]"}, {"searchType", "regex"}, {"workspacePath", ws("")}, {"timeout", 60000}});
    EXPECT_EQ(found, json::parse(R"({"code":0,"data":[{"filePath":")" + ws("src/deep/c.ts") +
                                 R"(","lines":[{"lineNumber":1,"content":"const a = 1;"},{"lineNumber":2,"content":"const b = 2;"}]}]})"));
    // No match is a success with an empty list, although ripgrep itself ends with a non-zero
    // status in that case.
    EXPECT_EQ(tool_reply("searchGlobal", {{"query", "nothing-here"}, {"searchType", "regex"}, {"workspacePath", ws("")}}),
              json::parse(R"({"code":0,"data":[]})"));
    EXPECT_EQ(tool_reply("searchGlobal", {{"query", "secret"}, {"searchType", "regex"}, {"workspacePath", ws("link")}}).at("code"), 4005);
}

// A search that matches everywhere stops at the result limit, a long line comes back as its
// beginning (a line of megabytes is left out), and a search still running at the caller's time-out answers with what it found: an
// unbounded search for "a" over a large tree held gigabytes before it answered.
TEST_F(Workspace, TextSearchStopsAtItsLimitAndTimeOut) {
    if (!fs::exists(WorkspaceCommands::default_settings().rg_program)) GTEST_SKIP() << "no ripgrep";
    {
        // The inner block closes the stream, so the lines are on disk before the search starts.
        // There are 20050 of them, 50 more than the limit expected below.
        std::ofstream many(base_ / "ws" / "many.txt");
        for (int i = 0; i < 20050; ++i) many << "hit " << i << "\n";
    }
    write("ws/long.txt", std::string(3000, 'x') + "needle" + std::string(3000, 'y') + "\n");
    write("ws/huge.txt", std::string(std::size_t(5) << 20, 'z') + "needle\n");  // a record too long to hold: skipped
    // Adds up the lines over the files, because the limit applies to the whole reply and not to a
    // single file.
    auto lines_of = [](const json::value& reply) {
        std::size_t n = 0;
        for (const auto& file : reply.at("data").as_array()) n += file.at("lines").as_array().size();
        return n;
    };
    auto many = tool_reply("searchGlobal", {{"query", "hit"}, {"searchType", "regex"}, {"workspacePath", ws("")}});
    ASSERT_EQ(many.at("code"), 0);
    EXPECT_EQ(lines_of(many), 20000u);
    auto found = tool_reply("searchGlobal", {{"query", "needle"}, {"searchType", "regex"}, {"workspacePath", ws("")}});
    ASSERT_EQ(lines_of(found), 1u) << found;
    const auto content = std::string(found.at("data").at(0).at("lines").at(0).at("content").as_string());
    // The match sits behind 3000 characters, so the shortened line does not contain the word that
    // was searched for: it gives the first 1000 and a mark. The line of 5 MiB in `huge.txt`
    // matches as well but is left out, hence the count of one.
    EXPECT_EQ(content, std::string(1000, 'x') + " [... omitted end of long line]");

    // `exec` turns the shell into the sleeping process, so ending the program that was started
    // ends the sleep too. The script lies beside the workspace and not in it.
    write("slow-rg", "#!/bin/sh\nexec sleep 30\n");
    fs::permissions(base_ / "slow-rg", fs::perms::owner_all);
    auto settings = WorkspaceCommands::default_settings();
    settings.rg_program = (base_ / "slow-rg").string();
    table_.set_workspace(std::make_shared<const WorkspaceCommands>(base_ / "ws", settings));
    const auto start = std::chrono::steady_clock::now();
    auto late = tool_reply("searchGlobal", {{"query", "hit"}, {"searchType", "regex"}, {"workspacePath", ws("")}, {"timeout", 300}});
    // The script sleeps for 30 seconds, so an answer within 10 can come from the time-out alone.
    // The margin leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // The time-out is not an error: the code is 0 and the list holds what had been found, here
    // nothing.
    EXPECT_EQ(late, json::parse(R"({"code":0,"data":[]})"));
}

}  // namespace

// The files the write commands changed, since the workspace was made: a file written back to its
// text is no change, a new file's diff starts from nothing, a removed one is "deleted".
TEST_F(Workspace, FileDiffListsWhatTheWriteCommandsChanged) {
    // Files that were there when the workspace was made do not count as changes, so the list
    // starts empty.
    EXPECT_EQ(tool_reply("getFileDiff", {{"projectId", ""}}), json::parse(R"({"code":0,"data":[]})"));
    ASSERT_EQ(tool_reply("writeFile", {{"filePath", "src/deep/b.py"}, {"content", "x = 2\n"}}).at("code"), 0);
    ASSERT_EQ(tool_reply("createFile", {{"filePath", "new.txt"}, {"content", "n\n"}}).at("code"), 0);
    // Changed and then written back to the starting text. The comparison is with that first text
    // and not with the last write, so `a.ts` must be absent from the list below.
    ASSERT_EQ(tool_reply("writeFile", {{"filePath", "src/a.ts"}, {"content", "x"}}).at("code"), 0);
    ASSERT_EQ(tool_reply("writeFile", {{"filePath", "src/a.ts"}, {"content", "function f() {\n  return '\xC3\xA9t\xC3\xA9';\n}\n"}})
                  .at("code"),
              0);
    ASSERT_EQ(tool_reply("deleteFile", {{"filePaths", json::array{"readme.md"}}}).at("code"), 0);
    // Entries follow the order of the first change: `b.py`, `new.txt`, `readme.md`. `filePath` is
    // the full path, while the diff's headers use the one relative to the workspace. A new file is
    // "modified" too, with a hunk that starts at `-0,0`, and a deleted one has no diff. The
    // expected value goes through text and back so that it is built by the same parser as the
    // reply.
    EXPECT_EQ(tool_reply("getFileDiff", {{"projectId", ""}}), json::parse(json::serialize(json::object{
                                                                 {"code", 0},
                                                                 {"data", json::array{
                                                                              json::object{{"filePath", ws("src/deep/b.py")},
                                                                                           {"status", "modified"},
                                                                                           {"diff", "--- a/src/deep/b.py\n+++ b/src/deep/b.py\n@@ -1,1 +1,1 @@\n-x = 1\n+x = 2\n"}},
                                                                              json::object{{"filePath", ws("new.txt")},
                                                                                           {"status", "modified"},
                                                                                           {"diff", "--- a/new.txt\n+++ b/new.txt\n@@ -0,0 +1,1 @@\n+n\n"}},
                                                                              json::object{{"filePath", ws("readme.md")}, {"status", "deleted"}},
                                                                          }}})));
}

TEST(UnifiedDiff, OneHunkWithThreeLinesOfContext) {
    EXPECT_EQ(corvo::host::unified_diff("f", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nx\n6\n7\n8\n"),
              "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+x\n 6\n 7\n 8\n");
    // An empty side is written as start 0 and length 0. A length of 1 is written out, although the
    // format would allow it to be dropped.
    EXPECT_EQ(corvo::host::unified_diff("f", "a\n", ""), "--- a/f\n+++ b/f\n@@ -1,1 +0,0 @@\n-a\n");
}
