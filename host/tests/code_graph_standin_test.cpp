// corvo-host's own code graph: the folder's functions found by the words of a query, ranked and
// bounded, a changed or removed file looked at again, and the methods it does not serve refused.

#include "code_graph_standin.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

namespace corvo::host {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

struct StandInFolder {
    fs::path root = fs::temp_directory_path() / ("corvo-graph-" + std::to_string(std::random_device{}()));
    StandInFolder() { fs::create_directories(root / "src"); }
    ~StandInFolder() { fs::remove_all(root); }
    void write(const std::string& name, const std::string& text) {
        std::ofstream(root / name) << text;
    }
};

// "<kind>:<name or path>:<start>-<end>" per variable, and the empty reason.
std::string found(CodeGraphStandIn& graph, const std::string& query) {
    auto reply = graph.answer("ckg.RetrieveCodeChunk", json::array{json::object{{"user_message", query}}});
    const auto& result = reply.at("result").as_object();
    std::string out;
    for (const auto& v : result.at("variables").as_array()) {
        const auto& [kind, body] = *v.as_object().begin();
        const auto& b = body.as_object();
        const std::string label = b.contains("name") ? std::string(b.at("name").as_string())
                                                     : fs::path(std::string(b.at("file_path").as_string())).filename().string();
        out += std::string(kind) + ":" + label + ":" + json::serialize(b.at("start_line")) + "-" +
               json::serialize(b.at("end_line")) + " ";
    }
    return out + "(" + std::string(result.at("empty_recall_reason").as_string()) + ")";
}

TEST(CodeGraphStandIn, FindsFunctionsByTheQuerysWordsAndSeesChangesToTheFolder) {
    StandInFolder folder;
    SerialExecutor executor("graph test");
    CodeGraphStandIn graph(folder.root, nullptr, executor);
    EXPECT_EQ(found(graph, "retry"), "(empty project)");

    folder.write("src/retry.py", "import time\n\n\ndef unrelated():\n    return 1\n\n\n"
                                 "def retry_loop(attempts):\n    for i in range(attempts):\n        time.sleep(i)\n");
    folder.write("notes.txt", "retry_loop retry_loop");  // not a source file
    EXPECT_EQ(found(graph, "where is the retry_loop?"), "method:retry_loop:8-10 ()");
    EXPECT_EQ(found(graph, "nothing like it"), "(no code matches the query)");
    // A name counts most, the path next, the text least; the file's head that overlaps a better
    // span is left out.
    EXPECT_EQ(found(graph, "retry"), "method:retry_loop:8-10 method:unrelated:4-5 ()");
    EXPECT_EQ(found(graph, "time"), "code_chunk:retry.py:1-10 ()");

    folder.write("src/retry.py", "def backoff(seconds):\n    return seconds * 2\n");
    EXPECT_EQ(found(graph, "retry_loop"), "(no code matches the query)");
    EXPECT_EQ(found(graph, "backoff"), "method:backoff:1-2 ()");
    fs::remove(folder.root / "src" / "retry.py");
    EXPECT_EQ(found(graph, "backoff"), "(empty project)");
    executor.stop();
}

TEST(CodeGraphStandIn, TheSessionsCallsSucceedAndUnservedMethodsAreRefused) {
    StandInFolder folder;
    SerialExecutor executor("graph test");
    CodeGraphStandIn graph(folder.root, nullptr, executor);
    EXPECT_EQ(json::serialize(graph.answer("ckg.Ping", nullptr)), R"({"result":null})");
    for (const char* method : {"ckg.SetUp", "ckg.RefreshToken", "ckg.Init", "ckg.DocumentCreate"})
        EXPECT_EQ(json::serialize(graph.answer(method, json::array{json::object{}})), R"({"result":{"code":0}})")
            << method;
    EXPECT_EQ(json::serialize(graph.answer("ckg.CfsRead", json::array{json::object{}})),
              R"({"error":{"code":-32601,"message":"Method not found"}})");
    executor.stop();
}

}  // namespace
}  // namespace corvo::host
