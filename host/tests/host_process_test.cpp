// corvo-host as a child process, driven through its standard streams with the fake plug-in loaded.
#include "process_driver.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using corvo::test::ChildProcess;
using corvo::test::SpawnOptions;

// A ceiling for waits on the child, not a pause: a wait that gets what it looks for ends there, so
// a generous value costs time only when something fails.
constexpr auto io_timeout = 10s;

// Invalid text becomes JSON null instead of an exception, so the predicates below can run over
// whatever line the child prints and then test is_object(). A line holding the word null gives the
// same value, and callers do not tell the two apart.
json::value parse(const std::string& line) {
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    return ec ? json::value(nullptr) : value;
}

// The text goes to a sibling, boot.json.new for boot.json, because a rename within one folder is
// atomic: a process watching the path finds the old content or the new, not half of either.
void write_file(const fs::path& path, const std::string& text) {
    // replaced in one step, as an editor saving the file would
    auto temporary = path;
    temporary += ".new";
    // The unnamed stream dies at the end of this statement, which flushes and closes it. Given a
    // name, it would still be open at the rename and the moved file could lack its text.
    std::ofstream(temporary) << text;
    fs::rename(temporary, path);
}

// Reads to the end of the stream rather than by file size, which also suits /proc files, whose
// reported size is 0. A file that cannot be opened gives an empty string, so callers compare the
// text instead of checking for an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a fresh folder and holds at most one child. start() launches it, call() and
// next_with_method() read its output, and finish_ok() ends it through its input. Tests that need
// other arguments or another environment fill child_ themselves, and the helpers then work on that
// child just the same.
class HostProcess : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in the buffer it is given, so this has to be a
        // modifiable string; the finished name is copied to dir_ afterwards.
        std::string pattern = (fs::temp_directory_path() / "corvo-host-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Only the name is set here. Tests that put something into the folder before the host runs
        // have to create it themselves.
        data_ = dir_ / "data";
    }
    void TearDown() override {
        // The child object goes before its folder, so the test does not delete files under a child
        // it still holds. The error_code form of remove_all below keeps a failed clean-up from
        // throwing.
        child_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The returned reference lasts until the next start() or TearDown, since both replace what
    // child_ owns. By default two variables are taken out of the environment, so that a value in
    // the developer's shell does not change the result; a test that sets one of them in env passes
    // a list without it.
    ChildProcess& start(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                        std::vector<std::string> unset_env = {"VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN"}) {
        // The standard options come first and the test's own after them, so a test can pass a
        // second --data-dir, or end with an option such as --probe that takes the rest of the
        // line.
        std::vector<std::string> all{"--lib", FAKE_PLUGIN_PATH, "--data-dir", data_.string()};
        all.insert(all.end(), args.begin(), args.end());
        // In a test that loops over cases, the new child is spawned before the assignment destroys
        // the previous object, so the two overlap for a moment.
        child_ = std::make_unique<ChildProcess>(SpawnOptions{.program = CORVO_HOST_PATH,
                                                             .args = all,
                                                             .env = std::move(env),
                                                             .unset_env = std::move(unset_env)});
        return *child_;
    }

    // Sends a request and returns the response with the same id; the lines passed over are kept.
    json::object call(const std::string& request, std::vector<std::string>* skipped = nullptr) {
        // The request must be valid JSON with an id: at() throws for a notification or for broken
        // text. Such lines are sent with write_line() instead.
        auto id = parse(request).at("id");
        EXPECT_TRUE(child_->write_line(request));
        auto line = child_->read_line_until(
            [&](const std::string& text) {
                // A message with a "method" is passed over even when its id fits, because the
                // library sends requests of its own on the same stream. Ids are compared as JSON
                // values, so 2 and "2" are different ids.
                auto message = parse(text);
                return message.is_object() && !message.as_object().contains("method") &&
                       message.as_object().contains("id") && message.at("id") == id;
            },
            io_timeout, skipped);
        // The ASSERT macros need a function returning void, so the failure is recorded by hand and
        // an empty object returned. A caller's at("result") on that object then throws, which ends
        // the test at once.
        if (!line) {
            ADD_FAILURE() << "no response to " << request << "\nstderr:\n" << child_->stderr_text();
            return {};
        }
        return parse(*line).as_object();
    }

    // Lines before the match are read and dropped, replies included. A test that still needs an
    // earlier reply must fetch it first, or use call() with a list for the lines passed over.
    std::optional<json::object> next_with_method(std::string_view method, std::chrono::milliseconds timeout) {
        auto line = child_->read_line_until(
            [&](const std::string& text) {
                auto message = parse(text);
                const auto* object = message.if_object();
                // The name stays null for a line that is no object, has no "method", or has one
                // that is not a string, so odd output is passed over without throwing.
                const auto* name = object && object->contains("method") ? object->at("method").if_string() : nullptr;
                return name && *name == method;
            },
            timeout);
        if (!line) return std::nullopt;
        return parse(*line).as_object();
    }

    // Closing the input is the orderly way to end the host. What it wrote stays readable
    // afterwards, so a test can still look at the last lines and at the complete notes.
    void finish_ok() {
        child_->close_stdin();
        EXPECT_EQ(child_->wait_exit(io_timeout), 0) << child_->stderr_text();
    }

    fs::path dir_;
    fs::path data_;
    std::unique_ptr<ChildProcess> child_;
};

TEST_F(HostProcess, ConnectsEchoesAndShutsDownInOrder) {
    auto& child = start({});
    auto connected = next_with_method("fake.connected", io_timeout);
    ASSERT_TRUE(connected) << child.stderr_text();
    // Both numbers are 1 because the counts begin anew in each host process: this is its first
    // server and its first connection.
    EXPECT_EQ(connected->at("params"), parse(R"({"server":1,"connection":1})"));
    EXPECT_TRUE(child.wait_for_stderr("start_server(\"corvo\") -> server 1", io_timeout));

    // blank lines never reach the library (it would answer them with a parse error)
    child.write_line("");
    child.write_line("   ");
    // One list serves both calls, so an error reply to either blank line, or a stray message
    // between the two answers, would be caught in it and named in the failure.
    std::vector<std::string> skipped;
    auto ping = call(
        R"({"jsonrpc":"2.0","id":1,"method":"ping_test","params":{"packet":{"packet_type":"request","channel_id":"c1","params":{}}}})",
        &skipped);
    EXPECT_EQ(ping.at("result"), parse(R"({"packet_type":"request","channel_id":"c1","params":{}})"));
    // written by the library from inside the host's own call into it
    auto echo = call(R"({"jsonrpc":"2.0","id":"two","method":"echo","params":[1,{"a":"b"}]})", &skipped);
    EXPECT_EQ(echo.at("result"), parse(R"([1,{"a":"b"}])"));
    EXPECT_TRUE(skipped.empty()) << skipped.front();

    finish_ok();
    // Read after the exit, when no more output can follow: shutting down must not add a line to
    // the protocol stream.
    EXPECT_TRUE(child.read_remaining_lines(1s).empty());
    auto notes = child.stderr_text();
    // whatever the library prints on standard output is moved to standard error
    EXPECT_NE(notes.find("BP_Initialize called"), std::string::npos);
    auto disconnected = notes.find("fake: on_disconnected server=1 connection=1");
    ASSERT_NE(disconnected, std::string::npos) << notes;
    EXPECT_GT(notes.find("fake: BP_Shutdown"), disconnected);
}

// A burst of lines answered inside the host's calls: every reply comes, in order, also those of
// the burst's last lines, which nothing written after them pushes out.
TEST_F(HostProcess, AnswersABurstWholeAndInOrder) {
    auto& child = start({});
    ASSERT_TRUE(next_with_method("fake.connected", io_timeout)) << child.stderr_text();
    // With 40 bytes of padding a request is just under 100 bytes, so one round is close to 300 KB,
    // several times a default 64 KB pipe. The lines therefore reach the host over many reads.
    constexpr int count = 3000;
    const std::string padding(40, 'p');
    // The second round starts when the first has been answered, so the host has to pick up again
    // after a lull. Its ids run from 3000 to 5999, so a reply left over from round 0 cannot pass
    // for one of its own.
    for (int round = 0; round < 2; ++round) {
        std::string burst;
        for (int i = 0; i < count; ++i)
            burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(round * count + i) + R"(,"method":"echo","params":[")" +
                     padding + "\"]}\n";
        // Written from a second thread because the replies come while the burst is still going in.
        // If this thread wrote it whole before reading, both pipes could fill and each side would
        // wait for the other. The last newline is cut off as write_line() ends the line itself.
        std::thread writer([&] { child.write_line(std::string_view(burst).substr(0, burst.size() - 1)); });
        int got = 0;
        while (got < count) {
            auto line = child.read_line(io_timeout);
            // A time-out leaves the loop instead of failing on the spot, so that the comparison
            // after it can report how many of the 3000 replies arrived.
            if (!line) break;
            auto reply = parse(*line);
            ASSERT_TRUE(reply.is_object()) << *line;
            // Comparing with the running count catches a lost, doubled or swapped reply at the
            // first wrong id: after 7 replies in round 1 the next must be 3007.
            ASSERT_EQ(reply.at("id"), round * count + got) << "round " << round;
            ++got;
        }
        writer.join();
        EXPECT_EQ(got, count) << "round " << round << "\n" << child.stderr_text();
    }
    finish_ok();
}

// The lines of one read go to the library together: blank ones are left out and a line's "\r" is
// dropped. Replies written inside the host's calls and a stream written meanwhile from the
// library's own thread each keep their order, and the last reply is not kept back.
TEST_F(HostProcess, TheLinesOfOneReadKeepTheirOrderAmongWritesFromOtherThreads) {
    auto& child = start({});
    ASSERT_TRUE(next_with_method("fake.connected", io_timeout)) << child.stderr_text();
    constexpr int count = 2000;
    constexpr int chunks = 50;
    std::string burst =
        R"({"jsonrpc":"2.0","id":"s","method":"stream","params":{"stream":"S","chunks":50,"delay_ms":0}})" "\n";
    for (int i = 0; i < count; ++i) {
        burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"echo","params":[]})";
        burst += i % 3 == 0 ? "\r\n" : "\n";
        if (i % 500 == 0) burst += "  \n\n";
    }
    // No newline here, because write_line() adds it. This line is the one that would be missing if
    // the host held back its final reply.
    burst += R"({"jsonrpc":"2.0","id":"last","method":"echo","params":[]})";
    ASSERT_TRUE(child.write_line(burst));
    int echoed = 0;
    int chunk = 0;
    bool ended = false, opened = false, last = false;
    // The stream and the echoes come from different threads, so either may finish first and the
    // loop has to wait for both.
    while (!last || !ended) {
        auto line = child.read_line(io_timeout);
        if (!line) break;
        auto message = parse(*line);
        ASSERT_TRUE(message.is_object()) << *line;
        const auto& object = message.as_object();
        // How the two flows interleave is left open; each is held only to its own counter. A
        // message with a method is a stream chunk, and the rest are told apart by id: "s" opened
        // the stream, "last" closes the burst, and numbers are echoes.
        if (object.contains("method")) {
            ASSERT_EQ(object.at("method"), "rpc.stream.S") << *line;
            const auto& meta = object.at("meta").as_object();
            if (meta.contains("done")) {
                ended = true;
                // Chunks are numbered from 0, so after chunks 0 to 49 the counter is 50 when the
                // closing message arrives. A smaller value would mean that the end overtook some
                // data.
                EXPECT_EQ(chunk, chunks);
            } else {
                ASSERT_EQ(meta.at("chunkIndex"), chunk) << *line;
                ++chunk;
            }
        } else if (object.at("id") == "s") {
            opened = true;
        } else if (object.at("id") == "last") {
            last = true;
            // The final echo must come behind the 2000 numbered ones, ids 0 to 1999, which leaves
            // the counter at exactly 2000.
            EXPECT_EQ(echoed, count);
        } else {
            ASSERT_EQ(object.at("id"), echoed) << *line;
            ++echoed;
        }
    }
    EXPECT_TRUE(opened);
    EXPECT_TRUE(last) << child.stderr_text();
    EXPECT_TRUE(ended) << child.stderr_text();
    finish_ok();
}

TEST_F(HostProcess, WritesALargeReplyWholeBeforeTheReaderReadsIt) {
    // Several times the default pipe buffer: the host puts it out, drains and exits while nothing
    // reads its output yet, and the line then arrives whole.
    {
        int probe[2];
        ASSERT_EQ(::pipe(probe), 0);
        // Tries to grow a pipe to 1 << 20 = 1048576 bytes, which the system may refuse an ordinary
        // user. Without that room the reply could not sit in the pipe unread, so the host could
        // not end before the first read and the test is skipped.
        const bool large_pipes = ::fcntl(probe[1], F_SETPIPE_SZ, 1 << 20) >= 0;
        ::close(probe[0]);
        ::close(probe[1]);
        if (!large_pipes) GTEST_SKIP() << "this system refuses pipes of 1 MB";
    }
    auto& child = start({});
    ASSERT_TRUE(next_with_method("fake.connected", io_timeout)) << child.stderr_text();
    // 300 * 1024 = 307200 bytes, more than four times the default pipe of 65536 and well within 1
    // MB.
    const std::string text(300 * 1024, 'x');
    ASSERT_TRUE(child.write_line(R"({"jsonrpc":"2.0","id":7,"method":"echo","params":[")" + text + R"("]})"));
    child.close_stdin();
    // Waiting for the exit before reading is the point of the test. Read first, and a host that
    // depends on its reader to get the reply out would pass as well.
    ASSERT_EQ(child.wait_exit(io_timeout), 0) << child.stderr_text();
    auto lines = child.read_remaining_lines(1s);
    // The fake.connected message was consumed above, so the reply is the single line left.
    ASSERT_EQ(lines.size(), 1u);
    auto reply = parse(lines.front());
    ASSERT_TRUE(reply.is_object()) << lines.front().substr(0, 200);
    EXPECT_EQ(reply.at("id"), 7);
    EXPECT_EQ(reply.at("result"), json::array{json::string(text)});
}

TEST_F(HostProcess, AnswersExecuteCommandFromTheCommandsFile) {
    write_file(dir_ / "commands.json", R"({"kesto.common.commands.tooling.readFile":{"content":"hi\n","lines":1}})");
    start({"--commands", (dir_ / "commands.json").string()});

    struct Case {
        std::string command_id;
        std::string result;
    };
    // The payload is JSON text inside a JSON string, hence the doubled escapes: the file's object
    // is serialized once for the payload and again with the message. A command missing from the
    // file is still answered, with status_code 1 and the same message in both places.
    const std::vector<Case> cases{
        {"kesto.common.commands.tooling.readFile",
         R"({"base_resp":{"status_code":0,"status_message":"success"},"results":{"payload":"{\"content\":\"hi\\n\",\"lines\":1}"}})"},
        {"kesto.unknown",
         R"({"base_resp":{"status_code":1,"status_message":"unknown command: kesto.unknown"},"results":{"error":"unknown command: kesto.unknown"}})"},
    };
    int id = 10;
    for (const auto& c : cases) {
        std::vector<std::string> skipped;
        // Built as an object rather than pasted together, so the command id is escaped properly.
        // The ids are 11 and 12, as the counter is raised before use.
        auto request = json::serialize(json::object{{"jsonrpc", "2.0"},
                                                    {"id", ++id},
                                                    {"method", "command"},
                                                    {"params", {{"command_id", c.command_id}, {"args", {{"path", "/a"}}}}}});
        auto response = call(request, &skipped);
        EXPECT_EQ(response.at("result"), parse(c.result)) << c.command_id;
        // the library's call to the host is shown like every other message it writes
        bool shown = std::ranges::any_of(skipped, [&](const std::string& line) {
            // The list holds what came before the final response, so a match also shows that the
            // library's call was printed ahead of the answer it led to. Its params are an array
            // whose first element wraps the inner request.
            auto message = parse(line);
            return message.is_object() && message.as_object().contains("method") &&
                   message.at("method") == "execute_command" &&
                   message.at("params").at(0).at("params").at("command_id") == c.command_id.c_str();
        });
        EXPECT_TRUE(shown) << c.command_id;
    }
    finish_ok();
}

TEST_F(HostProcess, ScriptedLateReplyArrivesAfterTheNextOne) {
    write_file(dir_ / "commands.json",
               R"({"k.late":{"$corvo_host":{"reply":"late","payload":1}},"k.now":2})");
    auto& child = start({"--commands", (dir_ / "commands.json").string()});
    ASSERT_TRUE(next_with_method("fake.connected", io_timeout)) << child.stderr_text();
    // Sent with write_line() because call() would wait here for a reply that is not due until the
    // second command has been answered.
    EXPECT_TRUE(child.write_line(R"({"jsonrpc":"2.0","id":31,"method":"command","params":{"command_id":"k.late"}})"));
    // the late reply is held until the host has answered another call
    EXPECT_FALSE(child.read_line_until([](const std::string& text) { return parse(text).as_object().contains("result"); },
                                       std::chrono::milliseconds(200)));
    EXPECT_TRUE(child.write_line(R"({"jsonrpc":"2.0","id":32,"method":"command","params":{"command_id":"k.now"}})"));
    std::vector<json::value> order;
    for (int i = 0; i < 2; ++i) {
        // Looking for "result" passes over the library's own execute_command requests, which have
        // a method instead and are printed among the replies.
        auto line = child.read_line_until(
            [](const std::string& text) {
                auto message = parse(text);
                return message.is_object() && message.as_object().contains("result");
            },
            io_timeout);
        ASSERT_TRUE(line) << child.stderr_text();
        order.push_back(parse(*line).at("id"));
    }
    // The order of arrival is the reverse of the order of sending: 31 went in first and must come
    // out last.
    EXPECT_EQ(order, (std::vector<json::value>{32, 31}));
    finish_ok();
}

TEST_F(HostProcess, ServesTheBuiltInBootConfigOnlyOnItsChannel) {
    auto& child = start({});
    auto record = call(R"({"jsonrpc":"2.0","id":1,"method":"boot_config","params":{}})").at("result");
    ASSERT_TRUE(record.is_object()) << child.stderr_text();
    for (const char* section : {"agent", "ckg", "quenby", "drelm", "ws"}) EXPECT_TRUE(record.as_object().contains(section)) << section;
    EXPECT_EQ(record.at("agent").at("misc").as_object().size(), 4u);
    EXPECT_FALSE(record.at("userInfo").at("userId").as_string().empty());

    // A method name in the params replaces the default one. An unknown name must come back as
    // -32601, the JSON-RPC code for "method not found", and not go unanswered.
    auto unknown = call(R"({"jsonrpc":"2.0","id":2,"method":"boot_config","params":{"method":"BootService.nope"}})");
    EXPECT_EQ(unknown.at("error").at("code"), -32601);

    // A handle of -1 is a refused connection: the host serves no channel called "ckg", although
    // the boot record has a section of that name.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":3,"method":"connect","params":{"name":"ckg"}})").at("result"),
              parse(R"({"handle":-1})"));
    finish_ok();
}

TEST_F(HostProcess, BootChannelNameComesFromTheEnvironment) {
    // The third argument is empty because the default list would unset the very variable this test
    // sets.
    auto& child = start({}, {{"VEMO_CONFIG_CHANNEL", "custom-boot"}}, {});
    EXPECT_TRUE(call(R"({"jsonrpc":"2.0","id":1,"method":"boot_config","params":{}})").at("result").is_object());
    EXPECT_TRUE(child.wait_for_stderr("connect(\"custom-boot\") -> client 1", io_timeout));
    // Once renamed, the channel is no longer reachable under its usual name, so the variable
    // replaces the name and does not add a second one.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":2,"method":"connect","params":{"name":"vemo-config-channel"}})").at("result"),
              parse(R"({"handle":-1})"));
    finish_ok();
}

TEST_F(HostProcess, ServesTheBootConfigFileAndPushesItsChanges) {
    const auto file = dir_ / "boot.json";
    const std::string first = R"({"agent":{"domain":"http://a"},"userInfo":{"userId":"42"}})";
    const std::string second = R"({"agent":{"domain":"http://b"},"userInfo":{"userId":"43"}})";
    const std::string third = R"({"agent":{"domain":"http://c"}})";
    write_file(file, first);
    auto& child = start({"--boot-config", file.string()});
    // The same text, id included, is sent several times. That is unambiguous as long as each reply
    // is read before the next request goes out, which call() sees to.
    const std::string get = R"({"jsonrpc":"2.0","id":1,"method":"boot_config","params":{}})";
    EXPECT_EQ(call(get).at("result"), parse(first));

    write_file(file, second);
    auto changed = next_with_method("fake.boot_changed", io_timeout);
    ASSERT_TRUE(changed) << child.stderr_text();
    // The push carries the whole new record as the one element of an array, not just the fields
    // that differ.
    EXPECT_EQ(changed->at("params"), parse("[" + second + "]"));
    EXPECT_EQ(call(get).at("result"), parse(second));

    // a broken file is reported and changes nothing; the next good one is pushed
    write_file(file, R"({"agent":)");
    EXPECT_TRUE(child.wait_for_stderr("not valid JSON", io_timeout));
    // Asked only after the complaint has appeared on standard error, so the host is known to have
    // seen the broken file when it answers with the older record.
    EXPECT_EQ(call(get).at("result"), parse(second));
    write_file(file, third);
    changed = next_with_method("fake.boot_changed", io_timeout);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->at("params"), parse("[" + third + "]"));

    // written in place rather than replaced
    const std::string fourth = R"({"agent":{"domain":"http://d"}})";
    // Opening with trunc empties the file before the text goes in, so the watcher may meet an
    // empty file on the way. The next push must nevertheless be the complete fourth record.
    std::ofstream(file, std::ios::trunc) << fourth;
    changed = next_with_method("fake.boot_changed", io_timeout);
    ASSERT_TRUE(changed) << child.stderr_text();
    EXPECT_EQ(changed->at("params"), parse("[" + fourth + "]"));

    // a removed file keeps the record, and says why
    fs::remove(file);
    // The running host says "cannot read the file", while the start-up error in
    // BadInputEndsWithStatusTwoAndSaysWhy says "cannot read file". The two texts are checked
    // separately and have to be changed separately.
    EXPECT_TRUE(child.wait_for_stderr("boot.json: cannot read the file: No such file or directory", io_timeout))
        << child.stderr_text();
    EXPECT_EQ(call(get).at("result"), parse(fourth));
    finish_ok();
}

// The voluntary context switches of the host's thread with that name, or nullopt without one.
std::optional<long> context_switches(pid_t pid, const std::string& thread_name) {
    // On Linux, /proc/<pid>/task has one folder per thread. A thread that ends during the walk
    // reads as empty text and simply does not match.
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
        // The kernel ends comm with a newline and keeps at most 15 characters of a thread name, so
        // a longer name would never be found; "boot-watch" has 10.
        if (read_text(task.path() / "comm") != thread_name + "\n") continue;
        std::istringstream status(read_text(task.path() / "status"));
        // A line such as "voluntary_ctxt_switches:" followed by a tab and 12 is cut after the
        // colon, and stol skips the tab and returns 12. Matching from the start of the line keeps
        // out the "nonvoluntary_ctxt_switches" line.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
    return std::nullopt;
}

// Rests on the kernel counting a voluntary switch when a thread blocks: a thread asleep in one
// long wait adds none, while one that polls adds one for each round.
TEST_F(HostProcess, TheBootConfigWatcherSleepsUntilTheFileChanges) {
    const auto file = dir_ / "boot.json";
    write_file(file, R"({"agent":{"domain":"http://a"}})");
    auto& child = start({"--boot-config", file.string()});
    ASSERT_TRUE(next_with_method("fake.connected", io_timeout)) << child.stderr_text();
    // Counted once the count has stood still for 100 ms: on a busy machine the thread may still be
    // on its way into its wait when the host says it is connected.
    auto before = context_switches(child.pid(), "boot-watch");
    ASSERT_TRUE(before) << "no boot-watch thread";
    // At most 50 looks of 100 ms, about 5 seconds. If the count never settles, the last value is
    // used and the check below decides.
    for (int look = 0; look < 50; ++look) {
        std::this_thread::sleep_for(100ms);
        auto now = context_switches(child.pid(), "boot-watch");
        if (now == before) break;
        before = now;
    }
    // A watcher that woke on a timer would switch several times in this second; one switch is
    // allowed for a thread that had not yet gone to sleep in its wait.
    std::this_thread::sleep_for(1s);
    auto idle = context_switches(child.pid(), "boot-watch");
    ASSERT_TRUE(idle);
    EXPECT_LE(*idle - *before, 1);

    write_file(file, R"({"agent":{"domain":"http://b"}})");
    EXPECT_TRUE(next_with_method("fake.boot_changed", io_timeout)) << child.stderr_text();
    // Shows that the count does move when there is work, so the quiet second above was not a count
    // that never changes. An empty optional compares less than a number, so a watcher thread that
    // had vanished would fail here too.
    EXPECT_GT(context_switches(child.pid(), "boot-watch"), idle);
    finish_ok();
}

TEST_F(HostProcess, WaitsAtEndOfInputForOutstandingAnswersAndStreams) {
    auto& child = start({});
    // Three kinds of debt at the end of input: a reply due after 400 ms, a stream still running
    // for about 300 ms, and a message without an id, which is owed no reply and must not keep the
    // host waiting.
    child.write_line(R"({"jsonrpc":"2.0","id":5,"method":"slow","params":{"delay_ms":400}})");
    child.write_line(R"({"jsonrpc":"2.0","id":6,"method":"stream","params":{"stream":"s-1","chunks":3,"delay_ms":100}})");
    child.write_line(R"({"jsonrpc":"2.0","method":"note-without-id","params":{}})");
    child.close_stdin();
    EXPECT_EQ(child.wait_exit(io_timeout), 0) << child.stderr_text();

    auto lines = child.read_remaining_lines(1s);
    // Compares parsed values, so key order and spacing do not matter, and neither does the
    // position of the line: the slow reply and the stream may finish in either order.
    auto has = [&](const char* text) {
        auto want = parse(text);
        return std::ranges::any_of(lines, [&](const std::string& line) { return parse(line) == want; });
    };
    EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":5,"result":{"slow":true}})"));
    EXPECT_TRUE(has(R"({"jsonrpc":"2.0","id":6,"result":{"streamId":"s-1"}})"));
    // The three data chunks are numbered 0 to 2, so the closing message has index 3.
    EXPECT_TRUE(has(R"({"jsonrpc":"2.0","method":"rpc.stream.s-1","params":{"data":null},"meta":{"stream":true,"streamId":"s-1","chunkIndex":3,"done":true}})"));
    EXPECT_EQ(child.stderr_text().find("gave up waiting"), std::string::npos);
}

TEST_F(HostProcess, WaitsAtEndOfInputForEveryReplyTheLibraryOwes) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases{
        // the host's own JSON reader refuses a lone surrogate escape; the library repairs and answers it
        {"broken surrogate escape",
         {R"({"jsonrpc":"2.0","id":31,"method":"slow","params":{"delay_ms":400,"text":"\ud800"}})"},
         {R"({"jsonrpc":"2.0","id":31,"result":{"slow":true}})"}},
        {"repeated id",
         {R"({"jsonrpc":"2.0","id":32,"method":"slow","params":{"delay_ms":50}})",
          R"({"jsonrpc":"2.0","id":32,"method":"slow","params":{"delay_ms":400}})"},
         {R"({"jsonrpc":"2.0","id":32,"result":{"slow":true}})", R"({"jsonrpc":"2.0","id":32,"result":{"slow":true}})"}},
    };
    for (const auto& c : cases) {
        // 20 seconds is far more than the 400 ms needed, so time is no excuse for a missing reply.
        // The exit is given 30 seconds, so a host that did run into its limit would still be seen
        // to end and its note be found.
        auto& child = start({"--drain-timeout-ms", "20000"});
        for (const auto& line : c.lines) child.write_line(line);
        child.close_stdin();
        EXPECT_EQ(child.wait_exit(30s), 0) << c.name;
        auto lines = child.read_remaining_lines(1s);
        // When the connection message appears is not the concern here. Taking it out allows an
        // exact comparison, which also catches extra and doubled replies.
        std::erase_if(lines, [](const std::string& line) { return line.find("fake.connected") != std::string::npos; });
        EXPECT_EQ(lines, c.replies) << c.name;
        EXPECT_EQ(child.stderr_text().find("gave up waiting"), std::string::npos) << c.name;
    }
}

// A drain time-out longer than the clock can count waits for the outstanding reply: it used to wrap
// round to no wait, and the reply was lost.
TEST_F(HostProcess, AHugeDrainTimeoutStillWaitsForTheReply) {
    // 10^13 ms is 10^19 ns, beyond the roughly 9.22 * 10^18 that a signed 64-bit count holds. The
    // second value is 2^63, one more than a signed 64-bit integer can hold, and the third is 2^64
    // - 1, the unsigned maximum.
    for (const char* ms : {"10000000000000", "9223372036854775808", "18446744073709551615"}) {
        auto& child = start({"--drain-timeout-ms", ms});
        child.write_line(R"({"jsonrpc":"2.0","id":33,"method":"slow","params":{"delay_ms":300}})");
        child.close_stdin();
        EXPECT_EQ(child.wait_exit(30s), 0) << ms;
        auto lines = child.read_remaining_lines(1s);
        std::erase_if(lines, [](const std::string& line) { return line.find("fake.connected") != std::string::npos; });
        EXPECT_EQ(lines, std::vector<std::string>{R"({"jsonrpc":"2.0","id":33,"result":{"slow":true}})"}) << ms;
    }
}

TEST_F(HostProcess, GivesUpWaitingAfterTheDrainTimeout) {
    auto& child = start({"--drain-timeout-ms", "300"});
    child.write_line(R"({"jsonrpc":"2.0","id":9,"method":"never","params":{}})");
    // 1000 chunks at 1000 ms each would take over a quarter of an hour, so the stream cannot end
    // by itself within the test.
    child.write_line(R"({"jsonrpc":"2.0","id":10,"method":"stream","params":{"stream":"open","chunks":1000,"delay_ms":1000}})");
    child.close_stdin();
    auto started = std::chrono::steady_clock::now();
    // Giving up is not a failure: the status stays 0 and the note on standard error is the only
    // sign of it.
    EXPECT_EQ(child.wait_exit(io_timeout), 0) << child.stderr_text();
    // The 5 second limit leaves a slow machine plenty of room above the 300 ms, yet is far too
    // short for the stream to have run its course.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(child.stderr_text().find("no response for ids: 9; unfinished streams: open"), std::string::npos)
        << child.stderr_text();
}

// A reader that has stopped reading (its pipe full) holds the host no longer than the drain
// time-out, however the host is told to end.
TEST_F(HostProcess, AReaderThatStopsReadingCannotHoldTheHostAtItsEnd) {
    struct Case {
        const char* name;
        std::function<void(ChildProcess&)> end;
    };
    const Case cases[] = {
        {"end of input", [](ChildProcess& child) { child.close_stdin(); }},
        {"SIGTERM", [](ChildProcess& child) { child.send_signal(SIGTERM); }},
    };
    for (const auto& c : cases) {
        auto& child = start({"--drain-timeout-ms", "300"});
        ASSERT_TRUE(next_with_method("fake.connected", io_timeout)) << child.stderr_text();
        // Some 4 MB of notifications, several times what the pipe holds, while a call stays owed (so
        // they go out from the host's output thread); nothing reads them.
        child.write_line(R"({"jsonrpc":"2.0","id":1,"method":"never","params":{}})");
        child.write_line(R"({"jsonrpc":"2.0","id":2,"method":"stream","params":{"stream":"big","chunks":40000,"delay_ms":0}})");
        // Filling the pipe is the precondition of the test, so it is waited for with a deadline
        // and then asserted. Ending the host any sooner might find a pipe that still had room.
        const auto until = std::chrono::steady_clock::now() + io_timeout;
        while (!child.stdout_pipe_full() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(child.stdout_pipe_full()) << c.name << "\n" << child.stderr_text();
        // answered inside the host's call: the host's input waits on the output too
        child.write_line(R"({"jsonrpc":"2.0","id":3,"method":"echo","params":[]})");
        // Longer than the 300 ms limit, so the output has already been stuck for more than the
        // drain time-out when the host is told to end.
        std::this_thread::sleep_for(500ms);
        c.end(child);
        EXPECT_EQ(child.wait_exit(io_timeout), 0) << c.name << "\n" << child.stderr_text();
        EXPECT_NE(child.stderr_text().find("standard output: the reader took nothing for 300 ms"), std::string::npos)
            << c.name << "\n" << child.stderr_text();
    }
}

TEST_F(HostProcess, ProbePrintsOneLinePerName) {
    // Built without start(), as a probe is given no data folder. The object still goes into
    // child_, so that TearDown releases it.
    child_ = std::make_unique<ChildProcess>(SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = {"--lib", FAKE_PLUGIN_PATH, "--probe", "BP_IPC_SERVER;1.0", "BP_IPC_CLIENT;1.0", "BP_NOPE;1.0"}});
    EXPECT_EQ(child_->wait_exit(io_timeout), 0);
    // The lines follow the order of the arguments. A name the library does not know is reported as
    // null and leaves the exit status at 0.
    EXPECT_EQ(child_->read_remaining_lines(1s),
              (std::vector<std::string>{"BP_IPC_SERVER;1.0: table", "BP_IPC_CLIENT;1.0: table", "BP_NOPE;1.0: null"}));
    // Asking for tables must not initialize the library, which would print this text.
    EXPECT_EQ(child_->stderr_text().find("BP_Initialize called"), std::string::npos);
}

TEST_F(HostProcess, DefaultLibraryIsBesideTheProgram) {
    // Builds a small installation with bin and lib side by side. No --lib is given and the working
    // directory is "/", so the library can be found only by starting from the program's own
    // location.
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "lib");
    fs::copy_file(CORVO_HOST_PATH, dir_ / "bin" / "corvo-host");
    fs::copy_file(FAKE_PLUGIN_PATH, dir_ / "lib" / "libcorvo.so");
    child_ = std::make_unique<ChildProcess>(SpawnOptions{.program = (dir_ / "bin" / "corvo-host").string(),
                                                         .args = {"--probe", "BP_IPC_CLIENT;1.0"},
                                                         .working_dir = "/"});
    EXPECT_EQ(child_->wait_exit(io_timeout), 0) << child_->stderr_text();
    EXPECT_EQ(child_->read_remaining_lines(1s), std::vector<std::string>{"BP_IPC_CLIENT;1.0: table"});
}

namespace {

// A socket listening on a free port of 127.0.0.1, closed with the value.
struct Listener {
    Listener() {
        // SOCK_CLOEXEC keeps the socket out of programs started later. A host that inherited it
        // would hold the port open even after this object had closed it.
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port field stays 0 from the initialization above, which makes bind pick a free port;
        // getsockname then fills in the number chosen.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("no listening socket");
        // The address holds the port in network byte order, so it has to be converted before it
        // can be printed or passed on as a number.
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    unsigned short port = 0;
};

// A port nothing listens on now.
unsigned short free_port() { return Listener().port; }

}  // namespace

TEST_F(HostProcess, WebSocketModeOnAnAddressInUseFailsAndLeavesTheTokenFile) {
    fs::create_directories(data_);
    std::ofstream(data_ / "ws-token") << "the other server's";
    // Has to outlive the host's attempt to bind. As a local variable it keeps the port taken until
    // the test returns.
    Listener other;
    auto& child = start({"--ws"}, {{"HOST0", "127.0.0.1"}, {"PORT0", std::to_string(other.port)}});
    EXPECT_EQ(child.wait_exit(io_timeout), 1);
    const auto notes = child.stderr_text();
    EXPECT_NE(notes.find("cannot serve WebSocket on 127.0.0.1:" + std::to_string(other.port) + ": Address already in use"),
              std::string::npos)
        << notes;
    // The next three checks fix the order of start-up: the port is taken before the host announces
    // itself, before the library is initialized and before the token file is written. Otherwise a
    // failed second server would replace the token that clients of the first one read.
    EXPECT_EQ(notes.find("stop with SIGINT or SIGTERM"), std::string::npos) << notes;
    EXPECT_EQ(notes.find("BP_Initialize called"), std::string::npos) << notes;
    EXPECT_EQ(read_text(data_ / "ws-token"), "the other server's");
}

TEST_F(HostProcess, WebSocketModeWritesAPrivateTokenFileAndNeverPrintsTheToken) {
    // an older token file with looser bits must end up private too
    fs::create_directories(data_);
    std::ofstream(data_ / "ws-token") << "old";
    fs::permissions(data_ / "ws-token", fs::perms(0644));

    struct Case {
        std::optional<std::string> given;
        int signal;
    };
    // One case lets the host make up a token and the other hands it one, and each ends with a
    // different signal, so two runs cover both pairs of choices.
    for (const auto& c : {Case{std::nullopt, SIGTERM}, Case{"given-token-0123456789", SIGINT}}) {
        // The temporary listener is closed again by the time the number is returned, so the host
        // can bind it. A fixed number is needed, not "0", because the address in the notes is
        // compared with it below.
        const auto port = std::to_string(free_port());
        std::map<std::string, std::string> env{{"HOST0", "127.0.0.1"}, {"PORT0", port}};
        if (c.given) env["CORVO_WS_TOKEN"] = *c.given;
        // A given token must not be on the unset list, or the variable just added to env would be
        // removed from the child.
        auto& child = start({"--ws"}, env, c.given ? std::vector<std::string>{} : std::vector<std::string>{"CORVO_WS_TOKEN"});
        ASSERT_TRUE(child.wait_for_stderr("stop with SIGINT or SIGTERM", io_timeout)) << child.stderr_text();
        EXPECT_TRUE(child.wait_for_stderr("fake: no host server table", io_timeout));

        auto token = read_text(data_ / "ws-token");
        struct stat info {};
        ASSERT_EQ(::stat((data_ / "ws-token").c_str(), &info), 0);
        // The mask drops the file type bits that st_mode also holds and leaves the permissions:
        // 0600, read and write for the owner alone.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        if (c.given) {
            EXPECT_EQ(token, *c.given);
        } else {
            // 64 hexadecimal digits stand for 32 bytes.
            EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << token;
        }
        // the library sees the same token in its environment
        EXPECT_EQ(read_text(data_ / "fake-seen-token"), token);

        child.send_signal(c.signal);
        EXPECT_EQ(child.wait_exit(io_timeout), 0);
        // Taken after the exit, so the search for the token covers the shutdown messages too. The
        // notes name the file that holds the token but not the token.
        auto notes = child.stderr_text();
        EXPECT_NE(notes.find("ws://127.0.0.1:" + port), std::string::npos) << notes;
        EXPECT_NE(notes.find((data_ / "ws-token").string()), std::string::npos) << notes;
        EXPECT_NE(notes.find("fake: BP_Shutdown"), std::string::npos);
        EXPECT_EQ(notes.find(token), std::string::npos);
        auto out = child.read_remaining_lines(1s);
        EXPECT_TRUE(std::ranges::none_of(out, [&](const std::string& line) { return line.find(token) != std::string::npos; }));
    }
}

TEST_F(HostProcess, BadInputEndsWithStatusTwoAndSaysWhy) {
    write_file(dir_ / "broken.json", R"({"agent": )");
    write_file(dir_ / "array.json", R"([1, 2])");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // The texts are searched for as parts of the output. Where both the option and the path are
    // listed, the message must name them, so a user can tell which argument was wrong.
    const std::vector<Case> cases{
        {{"--boot-config", (dir_ / "broken.json").string()}, "--boot-config " + (dir_ / "broken.json").string() + ": not valid JSON"},
        {{"--boot-config", (dir_ / "array.json").string()}, "not a JSON object"},
        {{"--boot-config", (dir_ / "missing.json").string()},
         "--boot-config " + (dir_ / "missing.json").string() + ": cannot read file: No such file or directory"},
        {{"--boot-config", dir_.string()}, "--boot-config " + dir_.string() + ": cannot read file: Is a directory"},
        {{"--commands", (dir_ / "missing.json").string()},
         "--commands " + (dir_ / "missing.json").string() + ": cannot read file: No such file or directory"},
        {{"--commands", (dir_ / "broken.json").string()}, "--commands " + (dir_ / "broken.json").string() + ": not valid JSON"},
        {{"--data-dir", (dir_ / "broken.json" / "d").string()},
         "--data-dir " + (dir_ / "broken.json" / "d").string() + ": cannot create the folder"},
        {{"--frobnicate"}, "unknown argument: --frobnicate"},
        {{"--drain-timeout-ms", "soon"}, "not a number of milliseconds"},
        {{"--command-timeout-ms", "-5"}, "--command-timeout-ms: not a number of milliseconds: -5"},
        {{"--probe"}, "--probe needs at least one NAME"},
        {{"--boot-config"}, "--boot-config needs a value"},
    };
    for (const auto& c : cases) {
        auto& child = start(c.args);
        // Status 2 stands for a mistake in the arguments or in a file they name, while status 1 is
        // used when the arguments are fine but the host cannot do its work, as with a port in use
        // or a library that does not load.
        EXPECT_EQ(child.wait_exit(io_timeout), 2) << c.says;
        EXPECT_NE(child.stderr_text().find(c.says), std::string::npos) << child.stderr_text();
        // Bad input has to be found before the library is started, so no case may leave the trace
        // of its initialization.
        EXPECT_EQ(child.stderr_text().find("BP_Initialize called"), std::string::npos);
    }
}

TEST_F(HostProcess, MissingLibraryEndsWithStatusOne) {
    child_ = std::make_unique<ChildProcess>(
        SpawnOptions{.program = CORVO_HOST_PATH, .args = {"--lib", (dir_ / "nope.so").string(), "--data-dir", data_.string()}});
    EXPECT_EQ(child_->wait_exit(io_timeout), 1);
    EXPECT_NE(child_->stderr_text().find("cannot load " + (dir_ / "nope.so").string()), std::string::npos);
}

}  // namespace

namespace {

// The data folder a host run named in its notes.
std::string data_folder_of(const std::string& notes) {
    // The captured path ends at the first space or newline, so it must not contain a space.
    // Without a match the result is an empty string, which then fails the caller's comparison.
    std::smatch found;
    if (!std::regex_search(notes, found, std::regex("corvo-host: data folder: ([^ \\n]+)"))) return {};
    return found[1];
}

TEST_F(HostProcess, RemovesItsTemporaryDataFolderOnEveryExit) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void(ChildProcess&)> end;
        int status;
    };
    // A failed ASSERT returns from this lambda only. The end step that called it still goes on to
    // send its signal or request, so the child is told to finish even then.
    auto connected = [this](ChildProcess& child) {
        ASSERT_TRUE(next_with_method("fake.connected", io_timeout)) << child.stderr_text();
    };
    const std::vector<Case> cases{
        {"end of input", {"--lib", FAKE_PLUGIN_PATH}, [](ChildProcess& child) { child.close_stdin(); }, 0},
        {"SIGTERM",
         {"--lib", FAKE_PLUGIN_PATH},
         [&](ChildProcess& child) {
             connected(child);
             child.send_signal(SIGTERM);
         },
         0},
        {"SIGINT while waiting for replies at the end of input",
         {"--lib", FAKE_PLUGIN_PATH, "--drain-timeout-ms", "60000"},
         [&](ChildProcess& child) {
             // The drain limit is 60 seconds but the exit is awaited for only 10, so the case
             // passes only if the signal cuts the wait for the unanswered call short.
             child.write_line(R"({"jsonrpc":"2.0","id":1,"method":"never","params":{}})");
             child.close_stdin();
             connected(child);
             child.send_signal(SIGINT);
         },
         0},
        {"SIGTERM in WebSocket mode",
         {"--lib", FAKE_PLUGIN_PATH, "--ws"},
         [](ChildProcess& child) {
             ASSERT_TRUE(child.wait_for_stderr("stop with SIGINT or SIGTERM", io_timeout)) << child.stderr_text();
             child.send_signal(SIGTERM);
         },
         0},
        {"no library", {"--lib", (dir_ / "nope.so").string()}, [](ChildProcess&) {}, 1},
        // The library ends the process itself (std::_Exit) when its start fails.
        {"the library ends the process",
         {"--lib", FAKE_PLUGIN_PATH},
         [&](ChildProcess& child) {
             // std::_Exit runs no destructors and no exit handlers, so code in the host process
             // that cleans up on the way out gets no chance. Here the folder has to be removed
             // from outside that process.
             connected(child);
             child.write_line(R"({"jsonrpc":"2.0","id":1,"method":"exit","params":{}})");
         },
         1},
    };
    // A TMPDIR of the test's own makes the check simple: whatever is left in it came from this
    // host, and other programs' temporary files cannot disturb the result.
    const auto tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    for (const auto& c : cases) {
        // Neither --data-dir nor KESTO_MODULAR_DATA_DIR may be given, since with either the host
        // would use that folder and not make a temporary one.
        child_ = std::make_unique<ChildProcess>(SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = c.args,
            .env = {{"TMPDIR", tmp.string()}, {"HOST0", "127.0.0.1"}, {"PORT0", "0"}},
            .unset_env = {"KESTO_MODULAR_DATA_DIR", "VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN"}});
        c.end(*child_);
        EXPECT_EQ(child_->wait_exit(io_timeout), c.status) << c.name << "\n" << child_->stderr_text();
        auto folder = data_folder_of(child_->stderr_text());
        // Checks that a temporary folder was really made and where. Without this, a host that used
        // some other place would leave tmp empty and seem to have cleaned up.
        EXPECT_TRUE(folder.starts_with((tmp / "corvo-host-").string())) << c.name << "\n" << child_->stderr_text();
        // Removed by the host as it ends, or just after by the process it left to do it.
        const auto until = std::chrono::steady_clock::now() + io_timeout;
        while (!fs::is_empty(tmp) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(fs::is_empty(tmp)) << c.name << ": " << fs::directory_iterator(tmp)->path();
        // Starts the next case with an empty folder, so something left behind by one case is not
        // blamed on those after it.
        fs::remove_all(tmp);
        fs::create_directories(tmp);
    }
}

TEST_F(HostProcess, DataFolderFromTheEnvironmentIsUsedAndKept) {
    // The test only chooses the name and does not create the folder; the host has to.
    const auto kept = dir_ / "kept";
    child_ = std::make_unique<ChildProcess>(SpawnOptions{.program = CORVO_HOST_PATH,
                                                         .args = {"--lib", FAKE_PLUGIN_PATH, "--ws"},
                                                         .env = {{"KESTO_MODULAR_DATA_DIR", kept.string()},
                                                                 {"HOST0", "127.0.0.1"},
                                                                 {"PORT0", "0"}}});
    ASSERT_TRUE(child_->wait_for_stderr("stop with SIGINT or SIGTERM", io_timeout)) << child_->stderr_text();
    child_->send_signal(SIGTERM);
    EXPECT_EQ(child_->wait_exit(io_timeout), 0);
    EXPECT_EQ(data_folder_of(child_->stderr_text()), kept.string());
    EXPECT_TRUE(fs::exists(kept / "ws-token"));
}

TEST_F(HostProcess, HelpListsTheEnvironmentAndTheBootRecordItServes) {
    child_ = std::make_unique<ChildProcess>(SpawnOptions{.program = CORVO_HOST_PATH, .args = {"--help"}});
    EXPECT_EQ(child_->wait_exit(io_timeout), 0);
    std::string help;
    for (const auto& line : child_->read_remaining_lines(1s)) help += line + "\n";
    for (const char* name : {"KESTO_CORVO_LOG_LEVEL", "KESTO_MODULAR_DATA_DIR", "CORVO_WS_TOKEN", "HOST0", "PORT0",
                             "CORVO_DB_KEY_MATERIAL", "CORVO_DB_KEY_SALT", "KESTO_ENABLE_DATABASE_BACKUP",
                             "KESTO_DATABASE_BACKUP_INTERVAL"})
        EXPECT_NE(help.find(name), std::string::npos) << name;
    const std::string intro = "Without --boot-config the host serves this record:\n";
    auto at = help.find(intro);
    ASSERT_NE(at, std::string::npos) << help;
    // Parses everything from the end of the intro to the end of the help, so the record must be
    // the last thing printed. Text added after it would make this null and fail the next check.
    auto printed = parse(help.substr(at + intro.size()));
    ASSERT_TRUE(printed.is_object()) << help.substr(at);

    start({});
    // Compares the printed record with the one a running host serves, so the help cannot drift
    // away from the built-in values unnoticed.
    EXPECT_EQ(call(R"({"jsonrpc":"2.0","id":1,"method":"boot_config","params":{}})").at("result"), printed);
    finish_ok();
}

}  // namespace
