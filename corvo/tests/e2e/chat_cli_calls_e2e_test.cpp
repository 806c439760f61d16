// Tool calls of one v3 turn through `corvo-host chat` with the real library: the calls of one
// answer that need the user's decision, a valid call beside an invalid one, the file changes the
// IDE is told of and the search's cut.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

json::object model_call(const std::string& id, const std::string& name, json::object arguments) {
    return json::object{{"id", id}, {"name", name}, {"arguments", std::move(arguments)}};
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t seen = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
    return seen;
}

// The last item the IDE was sent for the write to `path`, as the chat's log records the stream.
json::object last_write_item(const std::string& log, const std::string& path) {
    const std::string marker = "ServerConnectionWriter::write parsed JSON: ";
    json::object found;
    std::size_t at = 0;
    while ((at = log.find(marker, at)) != std::string::npos) {
        at += marker.size();
        const auto end = log.find('\n', at);
        const auto line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.find("write_to_file") == std::string::npos) continue;
        const auto parsed = parse(line);
        const auto* data = parsed.is_object() ? parsed.as_object().if_contains("params") : nullptr;
        for (const char* key : {"data", "params", "data", "payload", "tool_call_info"}) {
            data = data && data->is_object() ? data->as_object().if_contains(key) : nullptr;
        }
        if (!data || !data->is_object()) continue;
        const auto& info = data->as_object();
        const auto* params = info.if_contains("params");
        if (!params || !params->is_object() || params->as_object().if_contains("file_path") == nullptr ||
            params->at("file_path") != json::value(path))
            continue;
        found = info;
    }
    return found;
}

class ChatCliCalls : public ChatCli {
protected:
    void SetUp() override {
        ChatCli::SetUp();
        v2_road = false;
        root = std::filesystem::canonical(workspace()).string();
    }
    std::string log_tail() const {
        const auto log = read_text(data() / "chat.log");
        return log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    }
    std::string root;
};

// One answer of several calls, the user's answers to the questions it raises, and what the next
// request must then hold: each part with how often it appears there.
struct BatchCase {
    json::array calls;
    std::vector<std::string> answers;
    std::vector<std::pair<std::string, std::size_t>> expected_in_next;
};

class HeldBatch : public ChatCliCalls {
protected:
    Run run_batch(const BatchCase& c) {
        endpoint.script({completion("Doing both.", c.calls),
                         completion("", json::array{model_call("call_finish_0009", "finish", {{"summary", "done"}})}),
                         completion("Done.", json::array{})});
        // An approved rm runs in the sandbox, which moves the file to the Trash of this HOME: the
        // Trash is there before the first run, as in a home the sandbox has run in before (two
        // commands started at once would otherwise both make it).
        std::filesystem::create_directories(dir_.path() / "home" / ".Trash");
        auto run = chat("do it", c.answers, false, {{"HOME", (dir_.path() / "home").string()}});
        EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log_tail();
        EXPECT_EQ(run.err.find("no pending confirmation"), std::string::npos) << run.err;
        EXPECT_EQ(count_of(run.out, "needs your approval"), c.answers.size()) << run.out;
        const auto requests = endpoint.requests();
        EXPECT_GE(requests.size(), 2u) << run.out;
        if (requests.size() < 2) return run;
        const std::string& next = requests[1].body;
        EXPECT_EQ(next.find("skipped by user"), std::string::npos) << next.substr(0, 8000);
        for (const auto& [part, times] : c.expected_in_next) EXPECT_EQ(count_of(next, part), times) << part << "\n" << next;
        EXPECT_EQ(one("SELECT turn_status FROM chat_turn"), "completed");
        return run;
    }
};

// Every call of one answer that needs the user's decision waits for it before the next request,
// and each answer reaches its own call: approved, the delete and both commands run, and the model
// then reads their results, not the skip note.
TEST_F(HeldBatch, AReadAndAnApprovedDeleteBothRun) {
    std::ofstream(workspace() / "gone.txt") << "bye\n";
    run_batch({json::array{model_call("call_read_0001", "Read", {{"file_path", root + "/notes.txt"}}),
                           model_call("call_del_0002", "DeleteFile", {{"file_paths", json::array{json::value(root + "/gone.txt")}}})},
               {"y"},
               {{"first line", 1}, {R"(toolcall_result status=\"done\")", 2}}});
    EXPECT_FALSE(std::filesystem::exists(workspace() / "gone.txt"));
}

TEST_F(HeldBatch, TwoApprovedCommandsBothRun) {
    std::ofstream(workspace() / "other.txt") << "other\n";
    const auto command = [&](const std::string& id, const std::string& line) {
        return model_call(id, "RunCommand", {{"command", line}, {"cwd", root}, {"blocking", true}});
    };
    auto run = run_batch({json::array{command("call_run_0001", "rm notes.txt"), command("call_run_0002", "rm other.txt")},
                          {"y", "y"},
                          {{"<command_exit_code>0</command_exit_code>", 2}}});
    EXPECT_FALSE(std::filesystem::exists(workspace() / "notes.txt")) << run.out;
    EXPECT_FALSE(std::filesystem::exists(workspace() / "other.txt")) << run.out;
}

// A valid call beside one the model named wrongly runs once and is stored with its result beside
// the corrective one, so the next request tells the model both; the folder holds one run.
TEST_F(ChatCliCalls, AValidCallBesideAnInvalidOneRunsOnceAndIsStoredWithItsResult) {
    endpoint.script({completion("Two calls.", json::array{model_call("call_bad_0001", "NoSuchTool", {{"x", 1}}),
                                                          model_call("call_run_0002", "RunCommand",
                                                                     {{"command", "echo once >> log.txt"},
                                                                      {"cwd", root},
                                                                      {"blocking", true}})}),
                     completion("", json::array{model_call("call_finish_0003", "finish", {{"summary", "done"}})}),
                     completion("Done.", json::array{})});
    auto run = chat("log once", {});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log_tail();
    EXPECT_EQ(read_text(workspace() / "log.txt"), "once\n") << run.out;
    const auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 2u) << run.out;
    const std::string& next = requests[1].body;
    EXPECT_EQ(count_of(next, "NoSuchTool is not available"), 1u) << next;
    EXPECT_EQ(count_of(next, "<command_exit_code>0</command_exit_code>"), 1u) << next;
    // One assistant message carries both calls, and each call has one result.
    EXPECT_EQ(count_of(next, R"("role":"tool")"), 2u) << next;
    EXPECT_EQ(count_of(next, "Two calls."), 1u) << next;
}

// The IDE is told what a Write did: a new file of one line is one inserted line and no rewrite;
// an overwrite of the one-line notes with eight lines is a rewrite of one line deleted and eight
// inserted.
TEST_F(ChatCliCalls, TheIdeIsToldWhetherAWriteOverwroteAFileAndHowManyLinesChanged) {
    const std::string eight = "1\n2\n3\n4\n5\n6\n7\n8\n";
    endpoint.script({completion("Creating.", json::array{model_call("call_write_0001", "Write",
                                                                    {{"file_path", root + "/new.txt"}, {"content", "one\n"}})}),
                     completion("Rewriting.", json::array{model_call("call_write_0002", "Write",
                                                                     {{"file_path", root + "/notes.txt"}, {"content", eight}})}),
                     completion("", json::array{model_call("call_finish_0003", "finish", {{"summary", "written"}})}),
                     completion("Done.", json::array{})});
    auto run = chat("write files", {});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log_tail();
    EXPECT_EQ(read_text(workspace() / "new.txt"), "one\n");
    EXPECT_EQ(read_text(workspace() / "notes.txt"), eight);
    const auto log = read_text(data() / "chat.log");
    struct Shown {
        std::string path;
        bool rewrite;
        std::int64_t inserted, deleted;
    };
    for (const Shown& shown : {Shown{root + "/new.txt", false, 1, 0}, Shown{root + "/notes.txt", true, 8, 1}}) {
        SCOPED_TRACE(shown.path);
        const auto item = last_write_item(log, shown.path);
        ASSERT_FALSE(item.empty());
        EXPECT_EQ(item.at("params").at("rewrite"), json::value(shown.rewrite)) << json::serialize(item);
        const auto& diff = item.at("result").at("data").at("changes").at(0).at("diff_info");
        EXPECT_EQ(diff.at("insert_line_count").to_number<std::int64_t>(), shown.inserted) << json::serialize(item);
        EXPECT_EQ(diff.at("delete_line_count").to_number<std::int64_t>(), shown.deleted) << json::serialize(item);
    }
}

// A search cut at head_limit gives the model its first lines and their count.
TEST_F(ChatCliCalls, ASearchCutAtItsHeadLimitGivesTheFirstLines) {
    std::ofstream(workspace() / "hits.txt") << "hit one\nhit two\nhit three\n";
    endpoint.script({completion("Searching.", json::array{model_call("call_grep_0001", "Grep",
                                                                     {{"pattern", "hit"},
                                                                      {"output_mode", "content"},
                                                                      {"head_limit", 2}})}),
                     completion("", json::array{model_call("call_finish_0002", "finish", {{"summary", "searched"}})}),
                     completion("Done.", json::array{})});
    auto run = chat("search", {});
    EXPECT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log_tail();
    const auto requests = endpoint.requests();
    ASSERT_GE(requests.size(), 2u) << run.out;
    const std::string& next = requests[1].body;
    EXPECT_NE(next.find("hits.txt:hit two\\n\\nFound 2 lines"), std::string::npos) << next;
    EXPECT_EQ(next.find("hit three"), std::string::npos) << next;
}

}  // namespace
}  // namespace corvo::e2e
