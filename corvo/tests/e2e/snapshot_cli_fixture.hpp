// The fixtures of the agent's snapshots through corvo-host: `corvo-host chat` and `corvo-host revert`
// on a workspace, and the IDE's "snapshot" requests over IPC.
#pragma once

#include "chat_cli_fixture.hpp"

#include <sstream>
#include <string>
#include <vector>

namespace corvo::e2e {

// Drives corvo-host as a child process against a temporary workspace and reads back what its
// snapshots left, both on disk and in the session's git store. A scripted turn runs through chat;
// the session and message ids it left are then queried from the database, and they lead to the
// repository and its tags. A revert runs on the same workspace and data folder, so it needs an
// earlier chat to have filled them. The second fixture instead keeps one host running, registers a
// project first, and sends each later request under that project's id.
class SnapshotCli : public ChatCli {
public:
    // `git` with no configuration but the repository's own.
    static std::string git_out(const std::filesystem::path& repo, const std::string& args) {
        // The repository path travels as the shell's $0, so spaces in it are harmless. The args
        // are pasted into the script and parsed by the shell, so a tag pattern needs its own
        // quotes, as in tag -l 'toolcall-*'.
        test::ChildProcess child(test::SpawnOptions{
            .program = "/bin/sh",
            .args = {"-c", "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null HOME=/nonexistent git -C \"$0\" " + args,
                     repo.string()}});
        std::string out;
        // Each line gets its newline back, so a single hash from rev-parse also ends in one;
        // compare it with other git_out results or strip it through lines_of.
        for (const auto& line : child.read_remaining_lines(std::chrono::seconds(20))) out += line + "\n";
        // A non-zero exit fails the test but does not stop it. Callers can therefore use a command
        // such as merge-base --is-ancestor as a check and ignore the text.
        EXPECT_EQ(child.wait_exit(std::chrono::seconds(20)), 0) << args << ": " << child.stderr_text();
        return out;
    }
    static std::vector<std::string> lines_of(const std::string& text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        // Blank lines are dropped, so a tag pattern with no match gives an empty list and size()
        // counts the tags.
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(line);
        return out;
    }

protected:
    // Symbolic links are resolved here, so the workspace must already exist.
    std::string root() const { return std::filesystem::canonical(workspace()).string(); }
    std::filesystem::path store() const { return data() / "corvo" / "file_store"; }
    std::string session() { return one("SELECT session_id FROM chat_session"); }
    // nth counts from zero in order of creation: 2 becomes OFFSET 2, the third user message.
    std::string user_message(int nth = 0) {
        return one("SELECT message_id FROM chat_message WHERE message_role = 'user' ORDER BY created_at LIMIT 1 OFFSET " +
                   std::to_string(nth));
    }
    // The path is built from the session id in the database, so a chat must have run first.
    std::filesystem::path repo() { return store() / session() / "v2"; }
    std::vector<std::string> tags() { return lines_of(git_out(repo(), "tag -l")); }

    static json::object call(const std::string& id, const std::string& name, json::object arguments) {
        return json::object{{"id", id}, {"name", name}, {"arguments", std::move(arguments)}};
    }
    // `corvo-host revert` on the session and message.
    Run revert(const std::string& session_id, const std::string& message_id) {
        test::ChildProcess child(test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = {"revert", "--lib", CORVO_LIB_PATH, "--workspace", workspace().string(), "--data-dir", data().string(),
                     session_id, message_id},
            .env = {{"KESTO_CORVO_LOG_LEVEL", "debug"}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}}});
        Run run;
        for (const auto& line : child.read_remaining_lines(chat_timeout)) run.out += line + "\n";
        // With no exit code the status becomes -1, so a check for 0 fails.
        run.status = child.wait_exit(chat_timeout).value_or(-1);
        run.err = child.stderr_text();
        return run;
    }
    static Step finish(const std::string& id) {
        return completion("", json::array{call(id, "finish", {{"summary", "done"}})});
    }
    // One turn whose calls edit a.txt ("alpha" to "ALPHA"), create b.txt ("beta") and, unless told
    // not to, delete c.txt ("gamma"); the calls name the files by absolute paths, or relative to the
    // workspace.
    Run edit_create_delete_turn(bool with_delete = true, bool relative = false) {
        std::ofstream(workspace() / "a.txt") << "alpha\n";
        std::ofstream(workspace() / "c.txt") << "gamma\n";
        // With relative set, the calls name "./a.txt" rather than an absolute path.
        const std::string r = relative ? std::string(".") : root();
        std::vector<Step> steps{
            completion("", json::array{call("call_edit_0001", "update_file",
                                            {{"file_path", r + "/a.txt"}, {"old_str", "alpha"}, {"new_str", "ALPHA"}})}),
            completion("", json::array{call("call_write_0002", "write_to_file",
                                            {{"file_path", r + "/b.txt"}, {"rewrite", false}, {"content", "beta\n"}})})};
        if (with_delete)
            steps.push_back(completion("", json::array{call("call_delete_0003", "delete_file",
                                                            {{"file_paths", json::array{json::value(r + "/c.txt")}}})}));
        // The finish call must follow the optional delete, as the steps are scripted in order. Its
        // id stays 0004 even when the delete is left out.
        steps.push_back(finish("call_finish_0004"));
        steps.push_back(completion("Done.", json::array{}));
        endpoint.script(std::move(steps));
        return chat("edit, create and delete", {"y", "y", "y"}, true);
    }
};

// corvo-host answering the IDE's requests on a workspace, with one project; snapshot clean-up on
// or off as the IDE's dynamic configuration says; on a data folder of its own unless one is given.
class SnapshotRequestHost {
public:
    SnapshotRequestHost(const std::filesystem::path& workspace, bool clean_up, std::filesystem::path data_dir = {})
        : host_(HostOptions{.commands = json::object{{"kesto.common.getDynamicConfig",
                                                      {{"kestoApp",
                                                        {{"featureGates", {{"enableRemoteDCDNDomain", false}}},
                                                         {"snapshotCleanUp", {{"enable", clean_up}}}}}}}},
                            .data_dir = std::move(data_dir),
                            .workspace = workspace}) {
        const std::string root = std::filesystem::canonical(workspace).string();
        auto reply = call("project", "create_project",
                          json::object{{"biz_project_id", root}, {"absolute_path", root}, {"name", "ws"},
                                       {"workspace_status", "single_root"}});
        // If create_project got no usable reply, call returns an empty object and at() throws
        // here, so no fixture exists without a project id.
        project_id = std::string(reply.at("data").at("project_id").as_string());
    }
    json::object call(const char* service, const char* method, json::value data) {
        auto message = rpc_call(++id_, "request", user_request(service, method, std::move(data)));
        // Over the IDE connection "conn-1", which the library's IDE commands go back to.
        auto& packet = message["params"].as_array()[0].as_object();
        // This names the connection; a chat session's id belongs in the request's data instead.
        packet["session_id"] = "conn-1";
        auto& client = packet["params"].as_object()["client_info"].as_object();
        // The id is still empty while the constructor's create_project request is being built, so
        // that one goes out without it.
        if (!project_id.empty()) client["project_id"] = project_id;
        auto response = host_.call(message);
        const auto* result = response.if_contains("result");
        if (!result || !result->is_object() || !result->as_object().contains("params")) {
            ADD_FAILURE() << "no reply: " << json::serialize(response) << "\n" << host_.child().stderr_text();
            return {};
        }
        return result->at("params").as_object();
    }
    json::object snapshot(const char* method, json::object data) {
        // Replaces any project_id the caller put in the data.
        data["project_id"] = project_id;
        return call("snapshot", method, std::move(data));
    }
    std::filesystem::path store() const { return host_.data_dir() / "corvo" / "file_store"; }
    IpcHost& host() { return host_; }

    std::string project_id;

private:
    IpcHost host_;
    int id_ = 0;
};

}  // namespace corvo::e2e
