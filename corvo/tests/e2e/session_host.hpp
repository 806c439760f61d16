#pragma once
// corvo-host with the real library as the chat tests drive it: requests and streams sent as the IDE
// sends them, each stream's replies read apart from the lines of other streams, the rows of its data
// folder and its log; and the host on a workspace of its own with a project and a session made as
// the IDE makes them.

#include "handler_calls.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::e2e {

// "event" of an event reply (the reply itself when it has none); "error <code>" for an error reply.
std::string reply_kind(const json::object& reply);
// The kind of each reply.
std::vector<std::string> kinds(const std::vector<json::object>& replies);

// The IDE's auto-run configuration: MCP tools and commands under `mode` ("alwaysRun",
// "alwaysAsk"), file operations always run; and the IDE commands a v3 turn asks for, answered
// with it and with no diagnostics.
json::object auto_run_config(const char* mode);
json::object v3_turn_commands(const char* mode);

class SessionHost {
public:
    // How long the readers wait: for each line of a stream, for a text in the log.
    struct Waits {
        std::chrono::milliseconds line = io_timeout;
        std::chrono::milliseconds log = 20s;
        // A line of the stream without data fails the test.
        bool lines_carry_data = false;
    };

    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

    // The replies of a started stream until one satisfies `stop` (its end when none does); lines of
    // other streams are kept for their own readers. `within`: the wait for each line.
    std::vector<json::object> read(const std::string& stream_id, const std::function<bool(const json::object&)>& stop = {});
    std::vector<json::object> read(const std::string& stream_id, const std::function<bool(const json::object&)>& stop,
                                   std::chrono::milliseconds within);
    // The one reply of a request to a service; {} when none came.
    json::object call_service(const char* service, const char* method, json::object data);

    // The rows of a statement on the host's data folder; the first value of the first row.
    std::vector<json::object> sql(const std::string& statement);
    std::string one(const std::string& statement);
    // The arguments of each IDE command `command_id` the library asked for, among the lines read so far.
    std::vector<json::object> command_args(const std::string& command_id) const;

    // Waits, a bounded time, for a text in the host's log.
    bool logged(const std::string& text) { return logged(text, waits_.log); }
    bool logged(const std::string& text, std::chrono::milliseconds within);
    std::string stderr_text() { return host_->child().stderr_text(); }
    // The end of the host's log.
    std::string tail(std::size_t n = 30000);
    test::ChildProcess& child() { return host_->child(); }
    // Ends the host at once, as a crash would.
    void kill();
    int finish() { return host_->finish().value_or(-1); }

protected:
    SessionHost(HostOptions options, Waits waits) : waits_(waits) { launch(std::move(options)); }
    // The host is started later, by `launch`.
    explicit SessionHost(Waits waits) : waits_(waits) {}
    void launch(HostOptions options) { host_ = std::make_unique<IpcHost>(std::move(options)); }

    IpcHost& host() { return *host_; }
    int next_id() { return ++id_; }
    // The lines read beside the replies and not yet taken by a stream's reader.
    const std::vector<std::string>& passed() const { return passed_; }
    // Sends a "request" or "request_stream" call of `envelope`, from the IDE connection the
    // library's own commands go back to when `from_ide`; the response.
    json::object send(const char* call, json::object envelope, bool from_ide = false);
    // The reply in a "request" call's response; none when none came.
    static std::optional<json::object> reply_in(const json::object& response);
    // The stream a "request_stream" call's response opened; "" when none.
    static std::string stream_in(const json::object& response);

private:
    Waits waits_;
    std::unique_ptr<IpcHost> host_;
    int id_ = 0;
    std::vector<std::string> passed_;
};

// corvo-host on a workspace of its own with the gateway and an IDE that runs every call without
// asking; a project of the workspace, the synced catalogue and a new session, made as the IDE makes
// them. Every request comes from the IDE connection with the workspace's client information.
class WorkspaceHost : public SessionHost {
public:
    struct Options {
        std::string gateway_url;
        std::string seal_key;        // of the payloads sent to the gateway
        std::string notes;           // the text of the workspace's notes.txt
        std::string agent_type;      // of the chats
        std::map<std::string, std::string> env = {};  // further settings of the host's environment
        json::object more_commands = {};              // further IDE commands answered by the host, by id
    };
    explicit WorkspaceHost(Options options);

    std::filesystem::path workspace() const { return dir_.path() / "ws"; }
    const std::string& root() const { return root_; }
    const std::string& session_id() const { return session_id_; }

    // The one reply of a request; fails the test when none came.
    json::object call(const std::string& service, const std::string& method, json::value data);
    // Starts a chat with `text` and `more_parts`; the stream's id ("" when none, which fails the test).
    // `agent_type`: in place of the host's; `model`: the request's model in place of the catalogue's
    // preset "config-a".
    std::string start(const std::string& message_id, const std::string& text, json::array more_parts = {},
                      const char* agent_type = nullptr, std::optional<json::object> model = std::nullopt);
    // A chat's replies, to the stream's end.
    std::vector<json::object> chat(const std::string& message_id, const std::string& text);

private:
    json::object envelope(const std::string& service, const std::string& method, json::value data) const;

    TempDir dir_;
    std::string agent_type_;
    std::string root_;
    std::string project_id_;
    std::string session_id_;
};

}  // namespace corvo::e2e
