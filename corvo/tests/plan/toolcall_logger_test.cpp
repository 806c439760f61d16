// The tool-call log of an evaluation run: entry merging, line order, refused names, failed writes
// and concurrent changes from parallel tool calls.

#include "domain/plan/toolcall_logger/toolcall_logger.hpp"

#include "corvo/base/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvo::plan {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using framework::tool::ToolcallStatus;

struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("toolcall-log-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(std::atomic_fetch_add(&counter, 1)));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    static inline std::atomic<int> counter{0};
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<bj::object> lines_of(const fs::path& p) {
    std::vector<bj::object> out;
    std::istringstream in(read_text(p));
    for (std::string line; std::getline(in, line);) out.push_back(bj::parse(line).as_object());
    return out;
}

struct Fixture {
    TempDir dir;
    base::BlockingPool pool{2};
    std::int64_t now = 1000;
    std::shared_ptr<ToolcallLogger> log = ToolcallLogger::open_in(
        dir.path, "s1", "m1", [this](std::function<void()> job) { pool.submit(std::move(job)); },
        [this] { return now; });
};

TEST(ToolcallLogger, MergesStartsAndUpdatesAndSortsByFirstStart) {
    Fixture f;
    ASSERT_TRUE(f.log);
    EXPECT_EQ(f.log->path(), f.dir.path / "toolcall" / "task-s1-m1.jsonl");
    EXPECT_FALSE(fs::exists(f.log->path()));  // opening writes nothing

    f.now = 30;
    f.log->log_toolcall_start("b", "view_file", bj::object{{"p", 1}}, "t-b", std::nullopt, "builder");
    f.now = 10;  // a clock that went back: "a" sorts first
    f.log->log_toolcall_start("a", "write_to_file", bj::object{}, "t-a", std::string("why"), "builder");
    f.now = 40;
    f.log->log_toolcall_start("c", "run_command", bj::object{}, "t-c", std::nullopt, "builder");
    f.log->update_toolcall("a", ToolcallStatus::failed, std::string("{\"r\":1}"), std::string("boom"));
    f.now = 50;
    // A later start keeps status, result, error and created_at; an update without result or error
    // keeps the stored ones.
    f.log->log_toolcall_start("a", "write_to_file", bj::object{{"x", 2}}, "t-a2", std::nullopt, "chat");
    f.log->update_toolcall("c", ToolcallStatus::success, std::string("ok"), std::nullopt);
    f.now = 60;
    f.log->update_toolcall("c", ToolcallStatus::running, std::nullopt, std::nullopt);
    f.log->update_toolcall("never-started", ToolcallStatus::success, std::nullopt, std::nullopt);
    f.log->wait_written();

    const auto lines = lines_of(f.log->path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].at("toolcall_id"), "a");
    EXPECT_EQ(lines[1].at("toolcall_id"), "b");
    EXPECT_EQ(lines[2].at("toolcall_id"), "c");
    EXPECT_EQ(bj::serialize(lines[0]),
              R"({"toolcall_id":"a","tool_name":"write_to_file","params":{"x":2},"result":"{\"r\":1}","status":"failed",)"
              R"("thought":"t-a2","reasoning":null,"agent_type":"builder","error_message":"boom","created_at":10,"updated_at":50})");
    EXPECT_EQ(lines[2].at("status"), "running");
    EXPECT_EQ(lines[2].at("result"), "ok");
    EXPECT_EQ(lines[2].at("updated_at"), 60);
    EXPECT_EQ(read_text(f.log->path()), f.log->render());
    EXPECT_FALSE(fs::exists(f.dir.path / "toolcall" / "task-s1-m1.jsonl.tmp"));
}

TEST(ToolcallLogger, IdsThatCouldLeaveTheFolderOpenNoLog) {
    TempDir dir;
    const std::string nul("a\0b", 3);
    for (const auto& [session, message] : std::vector<std::pair<std::string, std::string>>{
             {"../x", "m"}, {"s", "a/b"}, {"s", "a\\b"}, {nul, "m"}, {"s", nul}}) {
        EXPECT_FALSE(ToolcallLogger::open_in(dir.path, session, message)) << session << " " << message;
    }
    EXPECT_FALSE(fs::exists(dir.path / "toolcall"));
    // ".." alone is a plain name part and stays inside the folder.
    auto kept = ToolcallLogger::open_in(dir.path, "..", "m");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->path().parent_path(), dir.path / "toolcall");
}

TEST(ToolcallLogger, AFailedRewriteKeepsTheOldFileAndTheNextChangeWritesEverything) {
    Fixture f;
    f.log->log_toolcall_start("a", "t", bj::object{}, "", std::nullopt, "chat");
    f.log->wait_written();
    const auto before = read_text(f.log->path());
    // A folder where the temporary file goes makes the rewrite fail.
    const auto tmp = f.dir.path / "toolcall" / "task-s1-m1.jsonl.tmp";
    fs::create_directories(tmp / "blocker");
    f.log->log_toolcall_start("b", "t", bj::object{}, "", std::nullopt, "chat");
    f.log->wait_written();
    EXPECT_EQ(read_text(f.log->path()), before);
    fs::remove_all(tmp);
    f.log->update_toolcall("a", ToolcallStatus::success, std::nullopt, std::nullopt);
    f.log->wait_written();
    EXPECT_EQ(lines_of(f.log->path()).size(), 2u);
    EXPECT_FALSE(fs::exists(tmp));
}

// A rewrite hands the kernel its lines a bounded batch at a time: more pieces than one call takes,
// empty ones among them, still land whole and in order.
TEST(ToolcallLogger, ManyPiecesAreWrittenWholeAndInOrder) {
    TempDir dir;
    std::vector<std::string> texts;
    for (int i = 0; i < 2500; ++i) texts.push_back(i % 7 == 0 ? "" : "line " + std::to_string(i) + "\n");
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string whole;
    for (const auto& t : texts) whole += t;
    const auto path = dir.path / "pieces.jsonl";
    ASSERT_TRUE(replace_file_contents(path, pieces));
    EXPECT_EQ(read_text(path), whole);
    EXPECT_FALSE(fs::exists(dir.path / "pieces.jsonl.tmp"));
    ASSERT_TRUE(replace_file_contents(path, std::span<const std::string_view>()));
    EXPECT_EQ(read_text(path), "");
}

// Parallel tool calls of one task change the log at once: each change lands and the file ends
// holding the final state of every entry.
TEST(ToolcallLogger, ConcurrentChangesAllLandInTheFinalFile) {
    TempDir dir;
    base::BlockingPool pool(4);
    auto log = ToolcallLogger::open_in(dir.path, "s", "m", [&](std::function<void()> job) { pool.submit(std::move(job)); });
    ASSERT_TRUE(log);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                log->log_toolcall_start(id, "view_file", bj::object{{"i", i}}, "", std::nullopt, "chat");
                log->update_toolcall(id, ToolcallStatus::success, std::string("r") + id, std::nullopt);
            }
        });
    for (auto& t : threads) t.join();
    log->wait_written();
    const auto lines = lines_of(log->path());
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.at("status"), "success");
        EXPECT_EQ(line.at("result").as_string(), "r" + std::string(line.at("toolcall_id").as_string()));
    }
    EXPECT_EQ(read_text(log->path()), log->render());
}

}  // namespace
}  // namespace corvo::plan
