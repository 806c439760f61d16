// `corvo-host chat --workspace DIR --yes` on the v2 road: the scripted model deletes a file, a
// folder and a missing path, and writes a new and an existing file; the folder and the files are
// checked afterwards, and each call's result as the model reads it next.
#include "chat_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

Step one_call(const std::string& id, const std::string& name, json::object arguments) {
    return completion("", json::array{json::object{{"id", id}, {"name", name}, {"arguments", std::move(arguments)}}});
}

// `corvo-host chat --yes --v2` on a workspace with a folder and two files besides the notes.
class ChatFileChanges : public ChatCli {
protected:
    void SetUp() override {
        ChatCli::SetUp();
        std::filesystem::create_directories(workspace() / "dir");
        std::ofstream(workspace() / "dir" / "kept.txt") << "kept\n";
        std::ofstream(workspace() / "gone.txt") << "bye\n";
        root = std::filesystem::canonical(workspace()).string();
    }

    // A run with the library's log.
    struct LoggedRun : Run {
        std::string log;
    };
    LoggedRun chat(const std::string& message) {
        // Braced elements are evaluated in order: the log is read once the run has ended.
        return LoggedRun{ChatCli::chat(message, {}, true), read_text(data() / "chat.log")};
    }
    // The request whose messages first carry the call's result.
    std::string request_after(const std::string& call_id) const {
        for (const auto& request : endpoint.requests())
            if (request.body.find(call_id) != std::string::npos) return request.body;
        return {};
    }

    // The file changes the calls handed to the snapshot, in the order they ran, as the library's
    // log gives each call's result (the process has ended: the log is complete).
    static std::vector<json::object> recorded_changes(const std::string& log) {
        static const std::string marker = "[ToolcallService] Result: ";
        std::vector<json::object> out;
        for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
            const auto start = at + marker.size();
            auto result = json::parse(log.substr(start, log.find('\n', start) - start));
            const auto* data = result.at("data").if_object();
            const auto* changes = data ? data->if_contains("changes") : nullptr;
            if (!changes || !changes->is_array()) continue;
            for (const auto& change : changes->as_array()) out.push_back(change.as_object());
        }
        return out;
    }

    std::string root;
};

std::string tail_of(const std::string& text) { return text.substr(text.size() > 20000 ? text.size() - 20000 : 0); }

TEST_F(ChatFileChanges, DeleteFileRemovesTheFileAndLeavesTheFolderAndAMissingPathFails) {
    endpoint.script({
        one_call("call_del_0001", "delete_file", {{"file_paths", json::array{root + "/gone.txt"}}}),
        one_call("call_del_0002", "delete_file", {{"file_paths", json::array{root + "/dir"}}}),
        one_call("call_del_0003", "delete_file", {{"file_paths", json::array{root + "/missing.txt"}}}),
        one_call("call_finish_0004", "finish", {{"summary", "deleted"}}),
        completion("Done.", json::array{}),
    });
    auto run = chat("delete things");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << tail_of(run.log);
    EXPECT_FALSE(std::filesystem::exists(workspace() / "gone.txt"));
    EXPECT_EQ(read_text(workspace() / "dir" / "kept.txt"), "kept\n");
    EXPECT_EQ(read_text(workspace() / "notes.txt"), "first line\n");
    const auto after_file = request_after("call_del_0001");
    const auto after_folder = request_after("call_del_0002");
    const auto after_missing = request_after("call_del_0003");
    ASSERT_FALSE(after_missing.empty()) << tail_of(run.log);
    // The file's call records its deletion; the folder and the missing path fail with the IDE's
    // texts and record nothing.
    EXPECT_NE(after_file.find("These files is deleted in this toolcall:\\n<deleted_files>\\n" + root + "/gone.txt"),
              std::string::npos)
        << after_file.substr(0, 3000);
    EXPECT_NE(after_folder.find("No permission to delete this file."), std::string::npos) << after_folder.substr(0, 3000);
    EXPECT_NE(after_missing.find("File does not exist."), std::string::npos) << after_missing.substr(0, 3000);
    const auto changes = recorded_changes(run.log);
    ASSERT_EQ(changes.size(), 1u) << tail_of(run.log);
    EXPECT_EQ(changes[0].at("file_path"), json::value(root + "/gone.txt"));
    EXPECT_EQ(changes[0].at("file_action"), "deleted");
    EXPECT_EQ(changes[0].at("old_content"), "bye\n");
}

TEST_F(ChatFileChanges, WriteToFileRecordsANewFileAsAddedAndAnExistingOneAsModifiedWithItsOldText) {
    endpoint.script({
        one_call("call_write_0001", "write_to_file",
                 {{"file_path", root + "/new.txt"}, {"rewrite", false}, {"content", "fresh\n"}}),
        one_call("call_write_0002", "write_to_file",
                 {{"file_path", root + "/notes.txt"}, {"rewrite", false}, {"content", "second line\n"}}),
        one_call("call_finish_0003", "finish", {{"summary", "written"}}),
        completion("Done.", json::array{}),
    });
    auto run = chat("write things");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << tail_of(run.log);
    EXPECT_EQ(read_text(workspace() / "new.txt"), "fresh\n");
    EXPECT_EQ(read_text(workspace() / "notes.txt"), "second line\n");
    // What each call recorded of its change, as the tool-call table keeps it.
    const auto changes = recorded_changes(run.log);
    ASSERT_EQ(changes.size(), 2u) << tail_of(run.log);
    EXPECT_EQ(changes[0].at("file_path"), json::value(root + "/new.txt"));
    EXPECT_EQ(changes[0].at("file_action"), "added");
    EXPECT_EQ(changes[0].at("old_content"), "");
    EXPECT_EQ(changes[0].at("new_content"), "fresh\n");
    EXPECT_EQ(changes[1].at("file_path"), json::value(root + "/notes.txt"));
    EXPECT_EQ(changes[1].at("file_action"), "modified");
    EXPECT_EQ(changes[1].at("old_content"), "first line\n");
    EXPECT_EQ(changes[1].at("new_content"), "second line\n");
    EXPECT_NE(run.log.find("non_streaming create snapshot updated, call_id: "), std::string::npos);
    EXPECT_NE(run.log.find("file_path: " + root + "/notes.txt, file_action: Modified"), std::string::npos);
    EXPECT_NE(run.log.find("file_path: " + root + "/new.txt, file_action: Added"), std::string::npos);
    // The existing file's old text went to the IDE with the change.
    EXPECT_NE(run.log.find(R"(\"originalContent\":\"first line\\n\",\"patchContent\":\"second line\\n\",\"fileAction\":\"modified\")"),
              std::string::npos);
}

}  // namespace
}  // namespace corvo::e2e
