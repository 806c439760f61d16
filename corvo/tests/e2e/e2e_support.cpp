/*
 * Starts corvo-host as a child process and talks to it as a client would, by JSON lines on its
 * standard streams or over WebSocket on a loopback port. IpcHost turns its options into arguments
 * and picks each reply out of the other lines by id; call_stream builds on that to gather a
 * stream's notifications. WsHost passes port and token through the environment, and WsClient
 * drives one asynchronous operation at a time to its end under a deadline. The free functions
 * build requests, boot records and model answers, or read back what the host left behind.
 */
#include "e2e_support.hpp"

#include "boot_service.hpp"
#include "support/loopback_connect.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <cstdlib>
#include <stdexcept>

namespace corvo::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // modifiable string; path_ is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "corvo-e2e-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error_code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

json::value parse(const std::string& line) {
    boost::system::error_code ec;
    auto value = json::parse(line, ec);
    return ec ? json::value(nullptr) : value;
}

// Expects {"method":"execute_command","params":[{"params":{"command_id":...,"args":["<JSON
// text>"]}}]}. Lines that are not such commands are passed over, but an execute_command line of
// another shape makes at() throw.
std::vector<json::value> ide_command_args(const std::vector<std::string>& lines, std::string_view command_id) {
    std::vector<json::value> out;
    for (const auto& text : lines) {
        auto v = parse(text);
        if (!v.is_object() || !v.as_object().contains("method") || v.at("method") != "execute_command") continue;
        const auto& params = v.at("params").at(0).at("params");
        if (params.at("command_id").as_string() != command_id) continue;
        const auto& args = params.at("args");
        // The first argument is a string that itself holds JSON, hence the second parse. Text that
        // does not parse adds a null to the result, whereas missing or non-string arguments add
        // nothing.
        if (args.is_array() && !args.as_array().empty() && args.as_array()[0].is_string())
            out.push_back(parse(std::string(args.as_array()[0].as_string())));
    }
    return out;
}

// The user is the one of corvo-host's built-in boot configuration, so the router does not hold
// the request back waiting for a matching configuration.
json::object request_envelope(std::string service, std::string method, std::string token) {
    return {
        {"service", std::move(service)},
        {"method", std::move(method)},
        {"data", nullptr},
        {"user_info", {{"name", "dev"}, {"token", std::move(token)}, {"user_id", "10001"}, {"scope", "default"}}},
        {"client_info", {{"connect_session_id", "conn-1"}}},
    };
}

std::string ping_line(std::uint64_t id, std::string channel_id) {
    json::object packet{{"packet_type", "request"},
                        {"channel_id", std::move(channel_id)},
                        {"params", request_envelope("healthcheck", "ping")}};
    // The packet is the single element of the params array, the same nesting ide_command_args
    // undoes with at(0).
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", "request"}, {"params", json::array{packet}}};
    return json::serialize(message);
}

json::object boot_record_with_gateway(const std::string& url) {
    // auto makes this a copy, so the changed domain stays in this record. The "agent" entry must
    // already be an object, or as_object() throws.
    auto record = host::BootService::builtin_record();
    record["agent"].as_object()["domain"] = url;
    return record;
}

namespace {

void write_json_file(const fs::path& path, const json::object& value) {
    std::ofstream out(path, std::ios::trunc);
    out << json::serialize(value);
    // A file that could not be opened also leaves the stream failed, so this one test covers that
    // too. The stream is flushed and closed on return, before the host is started to read the
    // file.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

IpcHost::IpcHost(std::map<std::string, std::string> env) : IpcHost(HostOptions{.env = std::move(env)}) {}

IpcHost::IpcHost(std::map<std::string, std::string> env, std::string library, std::filesystem::path data_dir)
    : IpcHost(HostOptions{.env = std::move(env), .library = std::move(library), .data_dir = std::move(data_dir)}) {}

// dir_ is declared before data_dir_ and so exists when the default path is built from it. child_
// is declared last and is therefore destroyed before the folder is removed. A data_dir given by
// the caller lies outside dir_ and is left in place.
IpcHost::IpcHost(HostOptions options)
    : data_dir_(options.data_dir.empty() ? dir_.path() / "data" : std::move(options.data_dir)) {
    std::vector<std::string> args{"--lib", std::move(options.library), "--data-dir", data_dir_.string()};
    if (options.boot_config) {
        write_json_file(boot_config_path(), *options.boot_config);
        args.insert(args.end(), {"--boot-config", boot_config_path().string()});
    }
    if (options.commands) {
        const auto path = dir_.path() / "commands.json";
        write_json_file(path, *options.commands);
        args.insert(args.end(), {"--commands", path.string()});
    }
    if (!options.workspace.empty()) args.insert(args.end(), {"--workspace", options.workspace.string()});
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    // Dropping these variables keeps values from the tester's own environment, such as the port
    // and token WsHost uses, out of an IPC host.
    child_ = std::make_unique<test::ChildProcess>(test::SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = std::move(args),
        .env = std::move(options.env),
        .unset_env = {"VEMO_CONFIG_CHANNEL", "CORVO_WS_TOKEN", "HOST0", "PORT0"},
    });
}

// The id is read from the message itself, so the message must be a JSON object with an "id";
// otherwise at() throws and the overload taking the id is needed.
json::object IpcHost::call(const std::string& message, std::vector<std::string>* skipped) {
    return call(message, parse(message).at("id"), skipped);
}

json::object IpcHost::call(const std::string& message, const json::value& id, std::vector<std::string>* skipped) {
    EXPECT_TRUE(send(message));
    auto line = child_->read_line_until(
        [&](const std::string& text) {
            auto reply = parse(text);
            const auto* object = reply.if_object();
            // Lines with a "method" are the library's own requests or notifications. They are
            // ruled out first because such a request may carry the same id as ours.
            return object && !object->contains("method") && object->contains("id") && object->at("id") == id;
        },
        io_timeout, skipped);
    if (!line) {
        // The failure is recorded without ending the test, and the caller gets an empty object.
        ADD_FAILURE() << "no response to " << message << "\nstderr:\n" << child_->stderr_text();
        return {};
    }
    return parse(*line).as_object();
}

json::object IpcHost::call(const json::object& message, std::vector<std::string>* skipped) {
    return call(json::serialize(message), skipped);
}

// Notifications can arrive before the response that names their stream, so the lines skipped by
// call() are searched first and reading goes on from there. A streamId of "7" selects the method
// "rpc.stream.7".
IpcHost::StreamRun IpcHost::call_stream(const json::object& message) {
    StreamRun run;
    std::vector<std::string> passed;
    run.response = call(message, &passed);
    const auto* result = run.response.if_contains("result");
    const auto* id = result && result->is_object() ? result->as_object().if_contains("streamId") : nullptr;
    // A response without a string streamId, including the empty object after a time-out, is
    // returned with no notifications.
    if (!id || !id->is_string()) return run;
    std::string method = "rpc.stream." + std::string(id->as_string());
    auto is_ours = [&](const json::value& value) {
        const auto* object = value.if_object();
        return object && object->contains("method") && object->at("method") == json::value(method);
    };
    auto is_last = [](const json::object& n) {
        const auto* meta = n.if_contains("meta");
        // The presence of "done" ends the stream, whatever its value.
        return meta && meta->is_object() && meta->as_object().contains("done");
    };
    for (const auto& text : passed)
        if (auto value = parse(text); is_ours(value)) run.notifications.push_back(value.as_object());
    // If the last notification was already among the skipped lines, nothing more is read; waiting
    // for another would run into the time-out. Each read has its own io_timeout, so a long stream
    // may take longer in total.
    while (run.notifications.empty() || !is_last(run.notifications.back())) {
        auto line = child_->read_line_until([&](const std::string& text) { return is_ours(parse(text)); }, io_timeout);
        if (!line) {
            ADD_FAILURE() << "stream " << method << " did not end\nstderr:\n" << child_->stderr_text();
            break;
        }
        run.notifications.push_back(parse(*line).as_object());
    }
    return run;
}

std::vector<json::object> host_sql(const std::filesystem::path& data_dir, const std::string& statement) {
    test::ChildProcess child(
        test::SpawnOptions{.program = CORVO_HOST_PATH, .args = {"sql", "--data-dir", data_dir.string(), statement}});
    // The output is drained before waiting for the exit, since a child blocked on a full pipe
    // could not end.
    auto lines = child.read_remaining_lines(20s);
    EXPECT_EQ(child.wait_exit(20s), 0) << statement << ": " << child.stderr_text();
    std::vector<json::object> rows;
    for (const auto& l : lines)
        if (!l.empty()) rows.push_back(json::parse(l).as_object());
    return rows;
}

std::string first_value(const std::vector<json::object>& rows) {
    if (rows.empty() || rows.front().empty()) return "<none>";
    // A JSON object keeps insertion order, so begin() is the first key the row was printed with.
    // Strings come back without quotes, other values as JSON text: 3 gives "3", null gives "null".
    const auto& v = rows.front().begin()->value();
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

std::optional<int> IpcHost::finish() {
    // The end of standard input is what tells the host to finish.
    child_->close_stdin();
    auto status = child_->wait_exit(io_timeout);
    // A host that did not end cleanly shows the end of what it wrote.
    if (status != 0) {
        const std::string text = child_->stderr_text();
        std::cerr << "corvo-host ended with " << (status ? std::to_string(*status) : std::string("no status"))
                  << "; the end of its standard error:\n"
                  << text.substr(text.size() > 8000 ? text.size() - 8000 : 0) << "\n";
    }
    return status;
}

unsigned short free_port() {
    asio::io_context io;
    // Port 0 lets the system choose. The acceptor closes on return, which frees the port for the
    // host to bind.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

WsHost::WsHost(std::string token, std::map<std::string, std::string> env) : port_(free_port()) {
    // These assignments replace entries of the same name in the caller's env, so the host listens
    // where port() says.
    env["HOST0"] = "127.0.0.1";
    env["PORT0"] = std::to_string(port_);
    env["CORVO_WS_TOKEN"] = std::move(token);
    child_ = std::make_unique<test::ChildProcess>(test::SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = {"--lib", CORVO_LIB_PATH, "--data-dir", (dir_.path() / "data").string(), "--ws"},
        .env = std::move(env),
        .unset_env = {"VEMO_CONFIG_CHANNEL"},
    });
}

WsHost::~WsHost() { stop(); }

// The destructor calls this too, so it has to bear a second call after a test has stopped the host
// itself.
std::optional<int> WsHost::stop() {
    child_->send_signal(SIGTERM);
    return child_->wait_exit(io_timeout);
}

// Only the TCP connection is made here; the upgrade is left to handshake(), so a test can watch it
// being refused.
WsClient::WsClient(unsigned short port) : ws_(io_), port_(port) {
    if (!corvo::testing::connect_when_listening(beast::get_lowest_layer(ws_).socket(), port,
                                                std::chrono::steady_clock::now() + io_timeout))
        throw std::runtime_error("no server on port " + std::to_string(port));
}

// Start receives a completion handler and launches one operation with it; the handler's extra
// arguments, such as a byte count, are ignored. Blocking until the operation completes lets
// callers pass references to their local buffers.
template <class Start>
boost::system::error_code WsClient::run(Start start, std::chrono::milliseconds timeout) {
    std::optional<boost::system::error_code> done;
    // Set before the operation starts, because the deadline applies to operations begun after it.
    beast::get_lowest_layer(ws_).expires_after(timeout);
    start([&done](boost::system::error_code ec, auto&&...) { done = ec; });
    // A run() that ran out of work leaves the context stopped; without restart() the next one
    // would return at once.
    io_.restart();
    io_.run();
    return done.value_or(beast::error::timeout);
}

boost::system::error_code WsClient::handshake(const Headers& headers) {
    // The stream keeps the decorator, so the headers are captured by copy. set() replaces a field
    // of the same name instead of adding a second one.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    auto host = "127.0.0.1:" + std::to_string(port_);
    return run([&](auto handler) { ws_.async_handshake(response_, host, "/", std::move(handler)); }, io_timeout);
}

boost::system::error_code WsClient::write_text(const std::string& text) {
    // The message type stays set on the stream, so each write chooses it anew.
    ws_.text(true);
    return run([&](auto handler) { ws_.async_write(asio::buffer(text), std::move(handler)); }, io_timeout);
}

boost::system::error_code WsClient::write_binary(const std::string& bytes) {
    ws_.binary(true);
    return run([&](auto handler) { ws_.async_write(asio::buffer(bytes), std::move(handler)); }, io_timeout);
}

WsClient::Message WsClient::read(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    Message message;
    message.error = run([&](auto handler) { ws_.async_read(buffer, std::move(handler)); }, timeout);
    message.text = beast::buffers_to_string(buffer.data());
    // This describes the message just read and means something only when error is clear.
    message.is_text = ws_.got_text();
    return message;
}

boost::system::error_code WsClient::ping() {
    // Completes once the ping frame is sent; it does not wait for the pong.
    return run([&](auto handler) { ws_.async_ping({}, std::move(handler)); }, io_timeout);
}

boost::system::error_code WsClient::wait_for_tcp_close() {
    auto& stream = beast::get_lowest_layer(ws_);
    char byte;
    // Reads beneath the WebSocket layer. A byte still sent by the server would end the wait with
    // no error, so end of file is the result to look for.
    return run([&](auto handler) { stream.async_read_some(asio::buffer(&byte, 1), std::move(handler)); }, io_timeout);
}

RawExchange raw_exchange(unsigned short port, const std::string& request) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(stream.socket(), asio::buffer(request));
    RawExchange exchange;
    char chunk[4096];
    for (;;) {
        std::optional<boost::system::error_code> done;
        std::size_t got = 0;
        // The deadline is renewed for every read, so it limits the server's silence and not the
        // whole exchange.
        stream.expires_after(io_timeout);
        stream.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
            done = ec;
            got = n;
        });
        io.restart();
        io.run();
        exchange.received.append(chunk, got);
        // A time-out returns with closed still false; any other error, end of file or a reset,
        // counts as the server closing.
        if (!done || *done == beast::error::timeout) return exchange;
        if (*done) {
            exchange.closed = true;
            return exchange;
        }
    }
}

namespace {

// Recurses through the value. Arrays and maps write their element count first and then the
// elements, so {"a":[1,2]} becomes the bytes 81 a1 61 92 01 02.
void pack(msgpack::packer<msgpack::sbuffer>& out, const json::value& value) {
    switch (value.kind()) {
        case json::kind::null: out.pack_nil(); break;
        case json::kind::bool_: value.get_bool() ? out.pack_true() : out.pack_false(); break;
        case json::kind::int64: out.pack(value.get_int64()); break;
        case json::kind::uint64: out.pack(value.get_uint64()); break;
        case json::kind::double_: out.pack(value.get_double()); break;
        case json::kind::string: out.pack(std::string(value.get_string())); break;
        case json::kind::array:
            out.pack_array(static_cast<uint32_t>(value.get_array().size()));
            for (const auto& item : value.get_array()) pack(out, item);
            break;
        case json::kind::object:
            out.pack_map(static_cast<uint32_t>(value.get_object().size()));
            for (const auto& [key, item] : value.get_object()) {
                out.pack(std::string(key));
                pack(out, item);
            }
            break;
    }
}

}  // namespace

std::string to_msgpack(const json::value& value) {
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> out(&buffer);
    pack(out, value);
    // Built from pointer and length because the packed bytes may contain zeros.
    return std::string(buffer.data(), buffer.size());
}

std::size_t status_bytes(pid_t pid, std::string_view field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // For "VmRSS:   1234 kB" the number after the field is read up to the blank and gives 1234 *
    // 1024 = 1263616. The field must include its colon, or stoull meets ":" and throws. A process
    // that is gone has no file to read and yields 0.
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
    return 0;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text "hi" with one call gives four events: text, tool calls, finish reason, [DONE]. With neither
// text nor calls the last two remain.
std::vector<std::string> openai_completion_events(const std::string& text, const json::array& calls) {
    const auto event = [](const std::string& data) { return "data: " + data + "\n\n"; };
    // The head leaves the "choices" array open, so each event built on it must close both the
    // array and the object.
    const std::string head = R"({"id":"x","object":"chat.completion.chunk","created":1,"model":"m-1","choices":[)";
    std::vector<std::string> events;
    if (!text.empty())
        events.push_back(event(head + json::serialize(json::object{{"index", 0}, {"delta", {{"content", text}}}}) + "]}"));
    json::array deltas;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& c = calls[i].as_object();
        deltas.push_back(json::object{{"index", i},
                                      {"id", c.at("id")},
                                      {"type", "function"},
                                      {"function", {{"name", c.at("name")}, {"arguments", json::serialize(c.at("arguments"))}}}});
    }
    if (!deltas.empty())
        events.push_back(event(head + json::serialize(json::object{{"index", 0}, {"delta", {{"tool_calls", deltas}}}}) + "]}"));
    const char* reason = deltas.empty() ? "stop" : "tool_calls";
    events.push_back(event(head + json::serialize(json::object{{"index", 0}, {"delta", json::object{}}, {"finish_reason", reason}}) +
                           R"(],"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"));
    events.push_back(event("[DONE]"));
    return events;
}

}  // namespace corvo::e2e
