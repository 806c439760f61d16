// The include structure check on small scratch trees.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The code stays -1 when the program did not exit normally, so a crash matches none of the
// expected codes 0, 1 and 2.
struct CheckRun {
    int code = -1;
    std::string err;
};

// Gives each test a scratch tree of its own. The process id and the test's name are both in the
// folder name, so tests running at the same time in separate processes do not share files.
class StructureCheck : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("structure_check_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Sources left behind by a run that never reached TearDown would be checked along with the
        // new ones.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Writing to a path again replaces the file, which is how tests change a tree between two
    // runs. The stream is a temporary, so it is closed, and the text flushed, before a following
    // check() starts the program.
    void write(const std::string& rel, const std::string& text) {
        auto path = root_ / rel;
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    // Runs the program through the shell with the options before the tree. Only src is handed
    // over, so stderr.txt and a layers.txt beside it are not part of the checked sources. The
    // error file is overwritten on each call, which is why its text is copied into the result.
    CheckRun check(const std::string& args = "") {
        auto err = root_ / "stderr.txt";
        auto cmd = std::string(STRUCTURE_CHECK_PATH) + " " + args + " " + (root_ / "src").string() + " 2>" +
                   err.string();
        int status = std::system(cmd.c_str());
        CheckRun run;
        // std::system returns an encoded wait status, not the exit code, so it has to be unpacked
        // before it can be compared.
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(err);
        run.err.assign(std::istreambuf_iterator<char>(in), {});
        return run;
    }

    fs::path root_;
};

// Include paths are resolved from src, and the areas depend on each other one way only: handler on
// domain/chat, and that on domain/records. The empty error text shows that a sound tree gives no
// warnings either.
TEST_F(StructureCheck, ASoundTreePasses) {
    write("src/domain/chat/chat.hpp", "#include \"domain/records/turn.hpp\"\n#include <vector>\n");
    write("src/domain/records/turn.hpp", "#pragma once\n");
    write("src/handler/h.cpp", "#include \"domain/chat/chat.hpp\"\n");
    write("src/domain/chat/tests/t.cpp", "#include \"../../handler/h.cpp\"\n");  // tests are not checked
    auto run = check();
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err, "");
}

TEST_F(StructureCheck, AClimbingIncludeFailsWithItsPlace) {
    // The second include has blanks on both sides of the # and its '..' in the middle of the path,
    // so neither a match on "#include" at the start of a line nor one on a leading "../" would
    // find it. The message shows the directive with those blanks removed.
    write("src/infrastructure/http/client.cpp", "#include \"x.hpp\"\n  #  include \"infrastructure/../domain/chat/a.hpp\"\n");
    auto run = check();
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("client.cpp:2: include climbs with '..': #include \"infrastructure/../domain/chat/a.hpp\""),
              std::string::npos)
        << run.err;
    // also where cycles are not looked for
    EXPECT_EQ(check("--climbs-only").code, 1);
}

TEST_F(StructureCheck, ACycleBetweenAreasFailsWithEveryEdge) {
    write("src/domain/chat/a.hpp", "#include \"domain/model/b.hpp\"\n");
    write("src/domain/model/b.hpp", "#include \"domain/prompt/c.hpp\"\n");
    write("src/domain/prompt/c.hpp", "\n#include \"domain/chat/a.hpp\"\n");
    write("src/domain/records/r.hpp", "#include \"domain/chat/a.hpp\"\n");  // leads in, not on the cycle
    auto run = check();
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("include cycle between areas: domain/chat domain/model domain/prompt"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("c.hpp:2: domain/prompt -> domain/chat: #include \"domain/chat/a.hpp\""), std::string::npos)
        << run.err;
    // An edge is printed with its source first, so this text would appear only if the area that
    // merely leads in were listed as part of the cycle.
    EXPECT_EQ(run.err.find("domain/records ->"), std::string::npos) << run.err;
    EXPECT_EQ(check("--climbs-only").code, 0);
}

TEST_F(StructureCheck, FrameworkAreasAreItsFoldersAndItsRootFiles) {
    // a sub-folder belongs to its folder's area: includes between them are no cycle
    write("src/framework/agent/runner.hpp", "#include \"framework/agent/checkpoint/store.hpp\"\n");
    write("src/framework/agent/checkpoint/store.hpp", "#include \"framework/agent/execution.hpp\"\n");
    write("src/framework/agent/execution.hpp", "#include \"framework/message.hpp\"\n");
    write("src/framework/message.hpp", "#pragma once\n");
    EXPECT_EQ(check().code, 0);

    // the framework's root files are an area of their own
    write("src/framework/message.hpp", "#include \"framework/agent/execution.hpp\"\n");
    auto run = check();
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("include cycle between areas: framework framework/agent"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("message.hpp:1: framework -> framework/agent"), std::string::npos) << run.err;
}

// A folder of the second level that holds only folders groups areas: each of its folders is one.
TEST_F(StructureCheck, EachFolderOfAGroupingFolderIsAnArea) {
    // No file includes itself here, even indirectly: a.hpp leads to b.hpp, b.hpp to c.hpp, and
    // there it ends. The cycle exists only between areas, as a.hpp and c.hpp are both in
    // records/chat while b.hpp is in records/model.
    write("layers.txt", "records: records\nturn: chat\n");
    write("src/domain/records/chat/a.hpp", "#include \"domain/records/model/b.hpp\"\n");
    write("src/domain/records/model/b.hpp", "#include \"domain/records/chat/c.hpp\"\n");
    write("src/domain/records/chat/c.hpp", "#pragma once\n");
    write("src/domain/chat/t.hpp", "#include \"domain/records/chat/a.hpp\"\n");  // a grouped area is in its folder's layer
    auto layers = "--layers " + (root_ / "layers.txt").string();
    auto run = check(layers);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("include cycle between areas: domain/records/chat domain/records/model (in records)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("b.hpp:1: domain/records/model -> domain/records/chat: #include \"domain/records/chat/c.hpp\""),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("in no layer"), std::string::npos) << run.err;

    // a source of its own makes the folder one area, inside which folders include each other freely
    write("src/domain/records/common.hpp", "#pragma once\n");
    // With common.hpp directly in records, the edges between its chat and model folders fall
    // inside one area and no longer count. What remains is domain/chat including domain/records,
    // which goes down from turn to records.
    auto whole = check(layers);
    EXPECT_EQ(whole.code, 0) << whole.err;
}

TEST_F(StructureCheck, AnIncludeIntoAHigherLayerFailsWithItsPlace) {
    // A line of the table is a layer's name, then the areas in it, written without domain/. Lines
    // starting with # are skipped.
    write("layers.txt", "# lowest first\nrecords: common records\nturn: chat plan\n");
    // Includes within a layer are allowed as long as they make no cycle: chat to plan here, and
    // records to common below. The include of turn.hpp goes from turn down to records.
    write("src/domain/chat/chat.hpp", "#include \"domain/records/turn.hpp\"\n#include \"domain/plan/p.hpp\"\n");
    write("src/domain/plan/p.hpp", "#pragma once\n");
    write("src/domain/common/e.hpp", "#pragma once\n");
    write("src/domain/records/turn.hpp", "#include \"domain/common/e.hpp\"\n");
    auto layers = "--layers " + (root_ / "layers.txt").string();
    auto sound = check(layers);
    EXPECT_EQ(sound.code, 0) << sound.err;

    write("src/domain/records/turn.hpp", "#include \"domain/common/e.hpp\"\n\n#include \"domain/chat/chat.hpp\"\n");
    auto run = check(layers);
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("turn.hpp:3: domain/records (records) includes a higher layer, domain/chat (turn): "
                           "#include \"domain/chat/chat.hpp\""),
              std::string::npos)
        << run.err;
    // without the table only the cycle it makes is seen
    EXPECT_EQ(check().err.find("higher layer"), std::string::npos);
    // Climbs-only mode leaves the layers unchecked even when a table is given.
    EXPECT_EQ(check("--climbs-only " + layers).code, 0);
}

TEST_F(StructureCheck, ACycleInsideOneLayerFails) {
    write("layers.txt", "records: common\nturn: chat plan task\n");
    // Chat and plan include each other inside the turn layer, so no include goes upward and the
    // layer order alone would let this pass. The include of common goes down and must not be
    // reported.
    write("src/domain/chat/a.hpp", "#include \"domain/plan/b.hpp\"\n#include \"domain/common/e.hpp\"\n");
    write("src/domain/plan/b.hpp", "#include \"domain/chat/a.hpp\"\n");
    write("src/domain/task/t.hpp", "#include \"domain/plan/b.hpp\"\n");  // leads in, not on the cycle
    write("src/domain/common/e.hpp", "#pragma once\n");
    auto run = check("--layers " + (root_ / "layers.txt").string());
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("include cycle between areas: domain/chat domain/plan (in turn)"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("b.hpp:1: domain/plan -> domain/chat: #include \"domain/chat/a.hpp\""), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("domain/task ->"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("higher layer"), std::string::npos) << run.err;
}

TEST_F(StructureCheck, AnAreaInNoLayerFails) {
    // An area can be missing from the table in two ways. domain/lost has a source, so the file is
    // named without a line. domain/gone has no file at all and is known only as the target of an
    // include, so that include's line is named.
    write("layers.txt", "records: common\n");
    write("src/domain/common/e.hpp", "#pragma once\n");
    write("src/domain/lost/l.hpp", "#pragma once\n");
    write("src/domain/common/f.hpp", "#include \"domain/gone/g.hpp\"\n");
    auto run = check("--layers " + (root_ / "layers.txt").string());
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("l.hpp: domain/lost is in no layer of "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("f.hpp:1: domain/gone is in no layer of "), std::string::npos) << run.err;
}

TEST_F(StructureCheck, LoggingAroundTheProjectLoggerFails) {
    write("src/domain/prompt/p.cpp", "void f() {\n  CORVO_LOG_INFO(\"fine\");\n  spdlog::info(\"to stdout\");\n}\n");
    // Uses spdlog's level type and its info enumerator without logging. A search for the words
    // spdlog and info alone would refuse it.
    write("src/domain/prompt/q.cpp", "spdlog::level::level_enum l = spdlog::level::info;\n");
    auto run = check("--climbs-only");
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("p.cpp:3: logs through spdlog's default logger"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("q.cpp"), std::string::npos) << run.err;
}

TEST_F(StructureCheck, WritingToStandardOutputFailsInTheLibrary) {
    write("src/domain/prompt/p.cpp",
          "void f() {\n  std::cout << 1;\n  printf(\"x\");\n  std::puts(\"y\");\n  base::print_stdout(\"ok\");\n"
          "  std::fprintf(stderr, \"ok\");\n  std::snprintf(b, 2, \"ok\");\n}\n");
    auto run = check();
    EXPECT_EQ(run.code, 1);
    for (const char* place : {"p.cpp:2: writes to standard output", "p.cpp:3: writes to standard output",
                              "p.cpp:4: writes to standard output"})
        EXPECT_NE(run.err.find(place), std::string::npos) << place << "\n" << run.err;
    // These lines hold lookalikes: print_stdout is the project's own call, fprintf goes to stderr,
    // and snprintf fills a buffer. The last two end in "printf(", so a plain text search for that
    // would hit them.
    for (const char* place : {"p.cpp:5:", "p.cpp:6:", "p.cpp:7:"})
        EXPECT_EQ(run.err.find(place), std::string::npos) << place << "\n" << run.err;
    // the trees of programs are checked for climbing includes and the default logger only
    EXPECT_EQ(check("--climbs-only").code, 0);
}

// g++ 12 destroys some temporaries of a co_await expression twice: those the check refuses.
TEST_F(StructureCheck, TemporariesGxx12DestroysTwiceInACoAwaitFail) {
    struct Case {
        const char* code;
        bool refused;
    };
    // The refused rows are of three kinds: a braced temporary among the awaited call's arguments,
    // even an empty one; a conditional argument with a temporary or a call in a branch; and braces
    // that hold the co_await itself. The accepted rows carry the same signs harmlessly: braces in
    // strings, comments, lambda bodies and blocks, and colons in a::b or a case label.
    const Case cases[] = {
        {"  auto r = co_await f(id, Record{text, 1});", true},
        {"  auto r = co_await f(id,\n      Record{.text = text});", true},
        {"  auto r = co_await f(flag ? Record{a} : Record{b});", true},
        {"  auto r = co_await f(flag ? make(a) : b);", true},
        {"  Record r{co_await g(), 1};", true},
        {"  take(Record{co_await g()});", true},
        {"  Record named{text, 1};\n  auto r = co_await f(id, std::move(named));", false},
        {"  auto r = co_await f(id, Record{});", true},
        {"  auto r = co_await f(id, std::string(\"a{b}\"));", false},
        {"  auto r = co_await f(flag ? *a : b, ok ? &c : nullptr, std::chrono::seconds(1));", false},
        {"  auto r = co_await run([x]() mutable { return x; });", false},
        {"  auto r = co_await run([&]() -> asio::awaitable<int> { co_return 1; }());", false},
        {"  if (ok) {\n    auto r = co_await f(a::b, c);\n  }", false},
        {"  switch (k) {\n    case K::a: {\n      auto r = co_await f();\n    }\n  }", false},
        {"  auto r = co_await f(id); // Record{x} in a comment", false},
    };
    for (const auto& c : cases) {
        // Each row overwrites the same file, so one snippet is checked at a time and the exit code
        // belongs to it alone.
        write("src/domain/prompt/p.cpp", std::string("asio::awaitable<void> h() {\n") + c.code + "\n}\n");
        auto run = check("--climbs-only");
        EXPECT_EQ(run.code, c.refused ? 1 : 0) << c.code << "\n" << run.err;
        if (c.refused) {
            // Exit code 1 could also come from another rule, so the message is checked too.
            EXPECT_NE(run.err.find("g++ 12 destroys it twice"), std::string::npos) << run.err;
        }
    }
}

TEST_F(StructureCheck, BadUseIsReported) {
    // Code 2 means the program was called wrongly, as opposed to 1 for faults in the tree. A
    // missing layer table must end here too, or a mistyped path would silently turn the layer
    // check off.
    EXPECT_EQ(check("--unknown").code, 2);
    EXPECT_EQ(check("--layers " + (root_ / "missing.txt").string()).code, 2);
}

}  // namespace

// A task spawned with asio::detached, or with a completion handler that only logs its exception,
// belongs to nobody: refused.
TEST_F(StructureCheck, UnownedSpawnsAreRefused) {
    write("src/domain/chat/a.cpp", "void f() { asio::co_spawn(ex, work(), asio::detached); }\n");
    // The word detached stands only in a comment here, and the spawn goes through a set that owns
    // the task.
    write("src/domain/chat/b.cpp", "// asio::detached is no way to spawn\nvoid g() { set.spawn(work()); }\n");
    // The first spawn has commas and brackets nested in its second argument, so the handler cannot
    // be found by counting commas. Its rethrow and catch blocks still do nothing but log. The
    // second writes a boost:: prefix and a blank before the bracket. Each is reported at the line
    // where co_spawn stands, 2 and 13, not at its handler's log call.
    write("src/domain/chat/c.cpp",
          "void h() {\n"
          "    asio::co_spawn(ex, serve(std::move(rx), f(a, b)), [](std::exception_ptr error) {\n"
          "        if (!error) return;\n"
          "        try {\n"
          "            std::rethrow_exception(error);\n"
          "        } catch (const std::exception& e) {\n"
          "            CORVO_LOG_ERROR(\"[X] task failed: {}\", e.what());\n"
          "        } catch (...) {\n"
          "            CORVO_LOG_ERROR(\"[X] task failed\");\n"
          "        }\n"
          "    });\n"
          "}\n"
          "void i() { boost::asio::co_spawn (ex, task(), [](std::exception_ptr e) {"
          " if (e) CORVO_LOG_WARN(\"x\"); }); }\n");
    // Handlers that hand the outcome on are someone's: the spawner hears of the end.
    write("src/domain/chat/d.cpp",
          "void j() { asio::co_spawn(ex, work(), [p = promise](std::exception_ptr e) { p->set(e); }); }\n"
          "void k() { asio::co_spawn(ex, work(), use_awaitable); }\n"
          "void m() { asio::co_spawn(ex, run_job(job), [](std::exception_ptr) {}); }\n"
          "void l() { asio::co_spawn(ex, work(), [](std::exception_ptr e) {\n"
          "    if (e) CORVO_LOG_ERROR(\"x\");\n"
          "    done.notify();\n"
          "}); }\n");
    // In d.cpp the handler in l() logs as well, but it also calls done.notify(), so it does more
    // than log and is accepted.
    auto refused = check();
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("a.cpp:1: spawns detached work"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("c.cpp:2: spawns work whose handler only logs"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("c.cpp:13: spawns work whose handler only logs"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("b.cpp"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("d.cpp"), std::string::npos) << refused.err;
    // The three are one in a.cpp and two in c.cpp.
    EXPECT_NE(refused.err.find("structure_check: 3 fault(s)"), std::string::npos) << refused.err;
    // There is no list of files allowed to detach.
    EXPECT_EQ(check("--detached-ok domain/chat/a.cpp").code, 2);
}

// The map check: each backticked path or name of a map resolves in the tree, or is reported with its line.
TEST_F(StructureCheck, TheMapNamesOnlyWhatExists) {
    // The comment counts as well: KESTO_LOG_LEVEL stands nowhere else, and it is what lets the
    // prefix `KESTO_` resolve below.
    write("src/domain/chat/chat_service.cpp", "class ChatServiceImpl {}; int run_turn(); // KESTO_LOG_LEVEL\n");
    write("src/domain/chat/notes.md", "`GhostInMarkdown`\n");
    write("CMakeLists.txt", "add_executable(corvo-host main.cpp)\n");
    // The rows that hold show how far a name may be shortened. `chat/chat_service` finds
    // domain/chat/chat_service.cpp with the leading folder and the extension left out, `...` skips
    // folders, and `*` matches part of a file name. For a qualified name the class is not enough:
    // ChatServiceImpl exists, but ghost_member does not, so that row fails.
    struct Case {
        std::string map;
        bool holds;
    } cases[] = {
        {"`domain/chat/chat_service.cpp` `chat/chat_service` `chat_service.cpp` `src/.../chat_service`\n", true},
        {"`chat_*.cpp` `domain/chat/` `ChatServiceImpl` `chat::run_turn` `KESTO_` `corvo-host`\n", true},
        {"snippets are not names: `a || b` `-DX=ON` `.cpp` `\"text\"` `<area>/x`\n", true},
        {"`domain/chat/gone.cpp`\n", false},
        {"`domain/context`\n", false},
        {"`ChatServiceImpl::ghost_member`\n", false},
        {"`GhostInMarkdown`\n", false},  // a map's own words vouch for nothing
    };
    for (const auto& c : cases) {
        write("MAP.md", "# map\n" + c.map);
        auto err = root_ / "map_stderr.txt";
        // Unlike check(), this passes the whole scratch folder and not just src, so that
        // CMakeLists.txt can vouch for `corvo-host`.
        auto cmd = std::string(MAP_CHECK_PATH) + " " + (root_ / "MAP.md").string() + " " + root_.string() + " 2>" +
                   err.string();
        int status = std::system(cmd.c_str());
        std::ifstream in(err);
        std::string text(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, c.holds ? 0 : 1) << c.map << text;
        if (!c.holds) {
            EXPECT_NE(text.find("MAP.md:2: `"), std::string::npos) << text;
        }
    }
    // A map past its word bound fails, with its count.
    write("MAP.md", "# map\none two three `ChatServiceImpl`\n");
    // The map has six words split at blanks: #, map, one, two, three and the backticked name. The
    // bound is inclusive, so 6 passes and 5 fails. The name itself resolves, which leaves the
    // length as the only possible fault.
    auto bounded = [&](int words) {
        auto cmd = std::string(MAP_CHECK_PATH) + " --max-words " + std::to_string(words) + " " + (root_ / "MAP.md").string() +
                   " " + root_.string() + " 2>/dev/null";
        int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(bounded(6), 0);
    EXPECT_EQ(bounded(5), 1);
}
