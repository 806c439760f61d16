#pragma once
// Helpers for the end-to-end tests: the real library loaded by corvo-host, driven over its standard
// streams (IPC mode) or over WebSocket (--ws mode).

#include "process_driver.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvo::e2e {

namespace json = boost::json;
using namespace std::chrono_literals;

inline constexpr auto io_timeout = std::chrono::milliseconds(10000);

// A file's whole content ("" when it cannot be read).
std::string read_text(const std::filesystem::path& path);

// One streamed answer of an OpenAI-compatible endpoint as its "data: " events: some text, then the
// tool calls (objects of "id", "name" and "arguments"), the finish reason with the usage, "[DONE]".
std::vector<std::string> openai_completion_events(const std::string& text, const json::array& calls);

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The JSON value of a line, or null when it is not JSON.
json::value parse(const std::string& line);
// Among the lines corvo-host printed beside its replies, the arguments of each IDE command
// `command_id` the library asked for, in order.
std::vector<json::value> ide_command_args(const std::vector<std::string>& lines, std::string_view command_id);
// A request object in the envelope the router takes, with the given user token.
json::object request_envelope(std::string service, std::string method, std::string token = "t0");
// The line of a health ping, request `id` on channel `channel_id`, as the IDE writes it.
std::string ping_line(std::uint64_t id, std::string channel_id);

// corvo-host's boot record when it is given none (the user 10001 signed in, every domain on
// 127.0.0.1) with the gateway (the agent domain) at `url`.
json::object boot_record_with_gateway(const std::string& url);

// What corvo-host is started with besides the library and its data folder.
struct HostOptions {
    std::map<std::string, std::string> env = {};
    std::optional<json::object> boot_config = {};  // written to a file handed over as --boot-config
    std::optional<json::object> commands = {};     // written to a file handed over as --commands
    std::string library = CORVO_LIB_PATH;          // another build of the library, e.g. a scripted one
    std::filesystem::path data_dir = {};           // kept after the host when given
    std::filesystem::path workspace = {};          // handed over as --workspace when given
    std::vector<std::string> extra_args = {};      // further arguments of corvo-host, e.g. --direct-network
};

// corvo-host in IPC mode with libcorvo.so.
class IpcHost {
public:
    explicit IpcHost(std::map<std::string, std::string> env = {});
    explicit IpcHost(HostOptions options);
    // With another build of the library; on `data_dir` when one is given (it then outlives the host).
    IpcHost(std::map<std::string, std::string> env, std::string library, std::filesystem::path data_dir = {});

    test::ChildProcess& child() { return *child_; }
    // The data folder the host was started on.
    std::filesystem::path data_dir() const { return data_dir_; }
    // The --boot-config file; writing it pushes the new record to the library.
    std::filesystem::path boot_config_path() const { return dir_.path() / "boot-config.json"; }
    bool send(const std::string& line) { return child_->write_line(line); }
    // Sends a call and returns the response carrying the same id; lines passed over go to *skipped.
    json::object call(const std::string& message, std::vector<std::string>* skipped = nullptr);
    json::object call(const json::object& message, std::vector<std::string>* skipped = nullptr);
    // For a message that is not valid JSON to this side: the id is given.
    json::object call(const std::string& message, const json::value& id, std::vector<std::string>* skipped = nullptr);
    // Reads until the response of the id arrives and the stream of `stream_id_of_result` has ended;
    // returns the response and the notifications of that stream in arrival order.
    struct StreamRun {
        json::object response;
        std::vector<json::object> notifications;
    };
    StreamRun call_stream(const json::object& message);
    // Closes standard input and waits for the exit status.
    std::optional<int> finish();

private:
    TempDir dir_;
    std::filesystem::path data_dir_;
    std::unique_ptr<test::ChildProcess> child_;
};

// The rows `statement` gives on the data folder `data_dir`, run by `corvo-host sql`; a failed run
// fails the test.
std::vector<json::object> host_sql(const std::filesystem::path& data_dir, const std::string& statement);
// The first value of the first row, as text ("<none>" when there is none).
std::string first_value(const std::vector<json::object>& rows);

// A port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();

// corvo-host in --ws mode listening on a port of its own.
class WsHost {
public:
    // token: the CORVO_WS_TOKEN handed to the host
    WsHost(std::string token, std::map<std::string, std::string> env = {});
    ~WsHost();

    unsigned short port() const { return port_; }
    test::ChildProcess& child() { return *child_; }
    // Stops the host with SIGTERM; its exit status.
    std::optional<int> stop();

private:
    TempDir dir_;
    unsigned short port_;
    std::unique_ptr<test::ChildProcess> child_;
};

// A synchronous WebSocket client; every operation gives up after `io_timeout`.
class WsClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Connects over TCP, retrying while the server is not listening yet.
    explicit WsClient(unsigned short port);

    // The upgrade with extra headers; the server's response is kept in `response()`.
    boost::system::error_code handshake(const Headers& headers);
    const boost::beast::websocket::response_type& response() const { return response_; }

    boost::system::error_code write_text(const std::string& text);
    boost::system::error_code write_binary(const std::string& bytes);
    // The next message; the error when the read fails or times out.
    struct Message {
        boost::system::error_code error;
        std::string text;
        bool is_text = false;
    };
    Message read(std::chrono::milliseconds timeout = io_timeout);
    boost::system::error_code ping();
    // After a refused upgrade: waits for the server to close the TCP connection; the read's error
    // (end of file when it closed, a time-out when it did not).
    boost::system::error_code wait_for_tcp_close();

private:
    template <class Start>
    boost::system::error_code run(Start start, std::chrono::milliseconds timeout);

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
    boost::beast::websocket::response_type response_;
    unsigned short port_;
};

// Sends raw bytes to the port and returns everything the server writes until it closes the
// connection; `closed` is false when the time-out came first.
struct RawExchange {
    std::string received;
    bool closed = false;
};
RawExchange raw_exchange(unsigned short port, const std::string& request);

// The MessagePack form of a JSON value (maps keep their order).
std::string to_msgpack(const json::value& value);

// A "Vm...:" figure of a process ("VmRSS:", "VmHWM:"), in bytes; 0 when the process has none.
std::size_t status_bytes(pid_t pid, std::string_view field);

}  // namespace corvo::e2e
