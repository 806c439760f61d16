#include "chat_command.hpp"

#include "backend_standin.hpp"
#include "boot_service.hpp"
#include "ckg_relay.hpp"
#include "code_graph_standin.hpp"
#include "chat_client.hpp"
#include "chat_options.hpp"
#include "json_file.hpp"
#include "chat_view.hpp"
#include "command_table.hpp"
#include "drain_tracker.hpp"
#include "host_process.hpp"
#include "host_tables.hpp"
#include "ide_connection.hpp"
#include "line_output.hpp"
#include "notes.hpp"
#include "host_network.hpp"
#include "plugin.hpp"
#include "serial_executor.hpp"
#include "terminal_text.hpp"

#include "infrastructure/llm_client/string_cipher.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

#include <fmt/core.h>

#include <memory>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace corvo::host {
namespace json = boost::json;
namespace fs = std::filesystem;
namespace env = corvo::base::env;

namespace {

constexpr auto server_start_wait = std::chrono::seconds(5);
constexpr std::chrono::milliseconds default_wait{60000};
// The sync reports each function once all have finished, in its fixed order; this one comes last,
// as a success or as a failure with its text.
constexpr std::string_view sync_finished_marker = "model info for SystemDiagnosis";
constexpr std::string_view sync_failed_marker = "sync model info failed for SystemDiagnosis: ";
// The library's last line before it ends the process after a failed start.
constexpr std::string_view fatal_marker = "[Corvo Server] FATAL ERROR: ";
constexpr std::string_view tool_command_prefix = "kesto.common.commands.tooling.";

// Whole writes to one descriptor.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The verb this process runs, named in each of its own lines.
std::string_view running_verb = "chat";

// A line of the verb's own for standard error.
std::string verb_line(std::string_view text) { return fmt::format("corvo-host {}: {}\n", running_verb, text); }
// One such line, before the terminal is set up.
void say(std::string_view text) { write_all(2, verb_line(text)); }

// The user's terminal: the descriptors the process started with, kept away from the library.
// What the model, its commands and the files say reaches it only as text.
struct Terminal {
    int out = -1;
    int err = -1;
    void print(std::string_view text) const {
        std::string scratch;
        write_all(out, terminal_text(text, scratch));
    }
    void error(std::string_view text) const {
        std::string scratch;
        write_all(err, verb_line(terminal_text(text, scratch)));
    }
};

// Everything the library (and the host's notes) write on standard output and error goes to the
// log file through a pipe; the copy watches for the end of the model catalogue sync, and shows the
// library's fatal line on the terminal: the library ends the process a moment after it.
class LibraryLog {
public:
    std::expected<void, std::string> start(const std::string& path, const Terminal& terminal, std::string see_log) {
        terminal_ = &terminal;
        see_log_ = std::move(see_log);
        log_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (log_fd_ < 0) return std::unexpected(fmt::format("cannot open the log {}: {}", path, std::strerror(errno)));
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
        std::fflush(nullptr);
        if (::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0)
            return std::unexpected(fmt::format("cannot redirect the output: {}", std::strerror(errno)));
        ::close(fds[1]);
        read_fd_ = fds[0];
        std::thread([this] { copy(); }).detach();
        return {};
    }

    // Until the catalogue sync has reported, or the time is up (nothing then): its end, or the
    // library's text of its failure.
    std::optional<std::expected<void, std::string>> wait_for_sync(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, within, [&] { return synced_ || sync_failure_; })) return std::nullopt;
        if (synced_) return std::expected<void, std::string>{};
        return std::unexpected(*sync_failure_);
    }

private:
    void copy() {
        ::pthread_setname_np(::pthread_self(), "library-log");
        std::string partial;
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            write_all(log_fd_, std::string_view(buffer, static_cast<size_t>(n)));
            partial.append(buffer, static_cast<size_t>(n));
            for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                const std::string_view line = std::string_view(partial).substr(0, end);
                if (auto at = line.find(fatal_marker); at != std::string_view::npos)
                    terminal_->error(fmt::format("the library failed: {} ({})", line.substr(at + fatal_marker.size()), see_log_));
                if (line.find(sync_finished_marker) != std::string_view::npos) {
                    {
                        std::lock_guard lock(mutex_);
                        synced_ = true;
                    }
                    changed_.notify_all();
                } else if (auto at = line.find(sync_failed_marker); at != std::string_view::npos) {
                    {
                        std::lock_guard lock(mutex_);
                        sync_failure_ = std::string(line.substr(at + sync_failed_marker.size()));
                    }
                    changed_.notify_all();
                }
                partial.erase(0, end + 1);
            }
        }
    }

    const Terminal* terminal_ = nullptr;
    std::string see_log_;
    int log_fd_ = -1;
    int read_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool synced_ = false;
    std::optional<std::string> sync_failure_;
};

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

std::string fresh_id(std::string_view prefix) {
    std::random_device device;
    std::uniform_int_distribution<std::uint64_t> any;
    return fmt::format("{}-{:016x}", prefix, any(device));
}

std::chrono::milliseconds chat_wait() {
    auto value = base::read_env(env::chat_wait_ms);
    if (!value.value) return default_wait;
    auto ms = base::env_u64(value.value);
    if (!ms) {
        note("CORVO_CHAT_WAIT_MS \"{}\" is not a number of milliseconds; using {}", *value.value, default_wait.count());
        return default_wait;
    }
    return base::wait_of_ms(*ms);
}

// The IDE's answers the chat needs beside the workspace's own commands: the auto-run settings
// (version 2, commands by a whitelist that allows nothing, so every command runs sandboxed), no
// diagnostics, no rules, the sandbox launcher when the workspace does not answer it itself, and the dynamic
// configuration an IDE always has, here the smallest one: every section at its absent value.
json::object chat_command_payloads(const WorkspaceCommands& workspace, const std::string& sandbox_program) {
    json::object flags{{"mcpAutoRun", "alwaysAsk"}, {"commandMode", "whitelist"}};
    json::object auto_run{{"ide", flags},
                          {"vond", flags},
                          {"commands", {{"allowList", json::array()}, {"denyList", json::array()}}},
                          {"confirmMode", "default"},
                          {"runModeVersion", "v2"},
                          {"fileOp", {{"mode", "whitelist"}, {"allowPaths", json::array()}}}};
    json::object payloads;
    const std::string prefix(tool_command_prefix);
    payloads[prefix + "getAutoRunConfig"] = json::object{{"code", 0}, {"data", std::move(auto_run)}};
    payloads[prefix + "getDiagnostics"] = json::object{{"code", 0}, {"data", json::array()}};
    payloads[prefix + "getRulesDetails"] =
        json::object{{"code", 0}, {"data", {{"rules", json::array()}, {"isComplete", true}}}};
    payloads["kesto.common.getDynamicConfig"] =
        json::object{{"kestoApp", {{"featureGates", {{"enableRemoteDCDNDomain", false}}}}}};
    if (!workspace.perform(prefix + "getSandboxCliPath", json::object{}))
        payloads[prefix + "getSandboxCliPath"] = json::object{{"code", 0}, {"data", sandbox_program}};
    return payloads;
}

// The material the library's model client opens the chat's key with: the environment's when it
// names some, else fresh random material for this run, handed to the library in its settings.
std::expected<llm_client::CipherMaterial, std::string> chat_cipher_material() {
    if (auto given = llm_client::cipher_material_from_settings()) return given;
    unsigned char bytes[32 + 10 + 5];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(std::string("no random bytes for the key's seal"));
    llm_client::CipherMaterial made;
    made.key_hex = base::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), 32));
    made.mask_hex = base::to_hex(std::string_view(reinterpret_cast<const char*>(bytes + 32), 10));
    made.associated_data = base::to_hex(std::string_view(reinterpret_cast<const char*>(bytes + 42), 5));
    OPENSSL_cleanse(bytes, sizeof bytes);
    ::setenv(std::string(env::model_client_cipher_key.name).c_str(), made.key_hex.c_str(), 1);
    ::setenv(std::string(env::model_client_cipher_mask.name).c_str(), made.mask_hex.c_str(), 1);
    ::setenv(std::string(env::model_client_cipher_aad.name).c_str(), made.associated_data.c_str(), 1);
    return made;
}

// The chat's custom model: the user's OpenAI-compatible endpoint, called from here.
json::object custom_model_of(const ChatModel& model, const std::string& key) {
    json::object out{{"provider", "openai"},   {"is_preset", false},      {"config_name", model.config_name},
                     {"model_name", model.model}, {"display_model_name", model.model}, {"base_url", model.base_url},
                     {"ak", key},              {"use_remote_service", false}};
    if (model.extra_config) out["extra_config"] = *model.extra_config;
    return out;
}

struct Session {
    json::object user_info;
    json::object client_info;

    json::object envelope(std::string service, std::string method, json::value data) const {
        return json::object{{"service", std::move(service)}, {"method", std::move(method)}, {"data", std::move(data)},
                            {"user_info", user_info},       {"client_info", client_info}};
    }
};

std::string reply_error(const json::object& reply) {
    const auto* message = reply.if_contains("message");
    return fmt::format("error {}: {}", reply.contains("code") ? json::serialize(reply.at("code")) : "?",
                       message && message->is_string() ? std::string(message->as_string()) : json::serialize(reply));
}

bool reply_ok(const json::object& reply) {
    const auto* code = reply.if_contains("code");
    return code && code->is_number() && code->to_number<double>() == 0;
}

const json::value* path_of(const json::object& object, std::initializer_list<std::string_view> keys) {
    const json::value* at = nullptr;
    const json::object* in = &object;
    for (auto key : keys) {
        if (!in) return nullptr;
        at = in->if_contains(key);
        if (!at) return nullptr;
        in = at->if_object();
    }
    return at;
}

// The user's answers on standard input, read line by line; a Ctrl-C that stops the turn ends the
// wait for one.
class TerminalInput {
public:
    TerminalInput() {
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    }
    TerminalInput(const TerminalInput&) = delete;
    TerminalInput& operator=(const TerminalInput&) = delete;

    enum class Outcome { line, end, interrupted };
    // The next line without its end; `end` once standard input has ended.
    Outcome read_line(std::string& line) {
        for (;;) {
            if (interrupted_.load()) return Outcome::interrupted;
            if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
                line = buffered_.substr(0, newline);
                buffered_.erase(0, newline + 1);
                return Outcome::line;
            }
            if (ended_) {
                if (buffered_.empty()) return Outcome::end;
                line = std::move(buffered_);
                buffered_.clear();
                return Outcome::line;
            }
            pollfd watch[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int ready = ::poll(watch, wake_[0] < 0 ? 1 : 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                ended_ = true;
                continue;
            }
            if (watch[1].revents != 0) continue;
            char chunk[4096];
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) ended_ = true;
            else buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    // From another thread: every wait for an answer, now and later, ends at once.
    void interrupt() {
        interrupted_.store(true);
        if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    }
    bool interrupted() const { return interrupted_.load(); }

private:
    int wake_[2] = {-1, -1};
    std::atomic<bool> interrupted_{false};
    std::string buffered_;
    bool ended_ = false;
};

// The user's answer to a held call; nothing when the turn is being stopped.
std::optional<bool> approved_on_terminal(const Terminal& terminal, TerminalInput& input, const HeldCall& call) {
    if (call.outside_sandbox == HeldCall::Outside::refused)
        terminal.print(fmt::format("? {} {} was refused by the sandbox. Run it outside the sandbox? [y/N] ", call.shown_name,
                                   call.main_argument));
    else if (call.outside_sandbox == HeldCall::Outside::unavailable)
        terminal.print(fmt::format("? {} {} would run outside the sandbox: the sandbox is unavailable. Run it? [y/N] ",
                                   call.shown_name, call.main_argument));
    else
        terminal.print(fmt::format("? {} {} needs your approval. Run it? [y/N] ", call.shown_name, call.main_argument));
    std::string answer;
    switch (input.read_line(answer)) {
        case TerminalInput::Outcome::interrupted: return std::nullopt;
        case TerminalInput::Outcome::end: terminal.print("\n"); return false;
        case TerminalInput::Outcome::line: break;
    }
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    answer.erase(0, answer.find_first_not_of(" \t\r"));
    answer.erase(answer.find_last_not_of(" \t\r") + 1);
    return answer == "y" || answer == "yes";
}

struct Conversation {
    ChatClient& client;
    Session session;
    const Terminal& terminal;
    std::chrono::milliseconds wait;

    std::expected<json::object, std::string> ask(const char* service, const char* method, json::value data) {
        auto reply = client.request(session.envelope(service, method, std::move(data)), wait);
        if (!reply) return std::unexpected(fmt::format("\"{}\": {}", method, reply.error()));
        return reply;
    }
};

// Whether the library derives the database key from material the user gave: only when both of its
// settings are.
bool key_of_your_own() {
    for (auto var : {env::db_key_material, env::db_key_salt}) {
        auto value = base::read_env(var);
        if (!value.value || value.value->empty()) return false;
    }
    return true;
}

// A failure of the set-up with the exit status it ends the run with.
struct SetupError {
    int status = 1;
    std::string text;
};

// A fresh session of the project: its data.
std::expected<json::object, SetupError> new_session(Conversation& talk, const json::string& project_id) {
    auto created = talk.ask("chat", "create_session", json::object{{"project_id", project_id}});
    if (!created) return std::unexpected(SetupError{1, created.error()});
    if (!reply_ok(*created)) return std::unexpected(SetupError{1, "\"create_session\": " + reply_error(*created)});
    const auto* session = path_of(*created, {"data", "session"});
    const auto* object = session ? session->if_object() : nullptr;
    const auto* id = object ? object->if_contains("session_id") : nullptr;
    if (!id || !id->is_string()) return std::unexpected(SetupError{1, "\"create_session\" gave no session_id"});
    return *object;
}

// The project's session named `wanted`, or its newest (the one last used) when none is named.
std::expected<json::object, SetupError> earlier_session(Conversation& talk, const json::string& project_id,
                                                        const std::optional<std::string>& wanted) {
    json::object query{{"project_id", project_id}};
    if (!wanted) query["limit"] = 1;
    auto listed = talk.ask("chat", "get_sessions", std::move(query));
    if (!listed) return std::unexpected(SetupError{1, listed.error()});
    if (!reply_ok(*listed)) return std::unexpected(SetupError{1, "\"get_sessions\": " + reply_error(*listed)});
    const auto* sessions = path_of(*listed, {"data", "sessions"});
    if (sessions && sessions->is_array())
        for (const auto& session : sessions->as_array()) {
            const auto* object = session.if_object();
            const auto* id = object ? object->if_contains("session_id") : nullptr;
            if (!id || !id->is_string()) continue;
            if (!wanted || id->as_string() == *wanted) return *object;
        }
    if (wanted)
        return std::unexpected(SetupError{exit_bad_input, fmt::format("{}{}: no such session of this workspace in the data folder",
                                                                      running_verb == "chat" ? "--session " : "session ",
                                                                      *wanted)});
    return std::unexpected(SetupError{exit_bad_input, "--continue: no earlier session of this workspace in the data folder"});
}

}  // namespace

namespace {

int run_on_library(ChatOptions& options);

}  // namespace

int run_chat_command(std::span<char* const> args) {
    corvo::base::logger().set_level(spdlog::level::off);
    auto parsed = parse_chat_options(args);
    if (!parsed) {
        say(parsed.error());
        write_all(2, chat_usage_text());
        return exit_bad_input;
    }
    if (parsed->help) {
        std::fputs(chat_usage_text().c_str(), stdout);
        return 0;
    }
    return run_on_library(*parsed);
}

int run_revert_command(std::span<char* const> args) {
    running_verb = "revert";
    corvo::base::logger().set_level(spdlog::level::off);
    auto parsed = parse_revert_options(args);
    if (!parsed) {
        say(parsed.error());
        write_all(2, revert_usage_text());
        return exit_bad_input;
    }
    if (parsed->help) {
        std::fputs(revert_usage_text().c_str(), stdout);
        return 0;
    }
    return run_on_library(*parsed);
}

namespace {

// The revert as the IDE does it: the check's files written back or removed (each path judged as a
// write of the host's), then the snapshots reverted.
int revert_files(Conversation& talk, const WorkspaceCommands& workspace, const std::string& project_id,
                 const std::string& session_id, const std::string& message_id) {
    const json::object target{{"project_id", project_id}, {"chat_session_id", session_id}, {"target_message_id", message_id}};
    auto checked = talk.ask("snapshot", "revert_check", target);
    if (!checked) {
        talk.terminal.error(checked.error());
        return 1;
    }
    if (!reply_ok(*checked)) {
        talk.terminal.error("\"revert_check\": " + reply_error(*checked));
        return 1;
    }
    const auto* entries = path_of(*checked, {"data", "diff_file_infos"});
    if (entries && entries->is_array()) {
        for (const auto& entry : entries->as_array()) {
            const auto& e = entry.as_object();
            const std::string path(e.at("file_path").as_string());
            const bool remove = e.at("file_action").as_string() == "deleted";
            json::value done;
            if (remove) {
                std::error_code ec;
                if (!fs::exists(fs::symlink_status(path, ec))) continue;
                done = *workspace.perform("kesto.common.commands.tooling.deleteFile",
                                          json::object{{"filePaths", json::array{json::value(path)}}});
            } else {
                done = *workspace.perform("kesto.common.commands.tooling.writeFile",
                                          json::object{{"filePath", path}, {"content", e.at("target_new_content")}});
            }
            const auto* code = done.is_object() ? done.as_object().if_contains("code") : nullptr;
            if (!code || !code->is_int64() || code->as_int64() != 0) {
                talk.terminal.error(fmt::format("{}: {}", path, json::serialize(done)));
                return 1;
            }
            talk.terminal.print(fmt::format("{} {}\n", remove ? "removed" : "restored", path));
        }
    }
    auto reverted = talk.ask("snapshot", "revert", target);
    if (!reverted) {
        talk.terminal.error(reverted.error());
        return 1;
    }
    if (!reply_ok(*reverted)) {
        talk.terminal.error("\"revert\": " + reply_error(*reverted));
        return 1;
    }
    return 0;
}

int run_on_library(ChatOptions& options) {
    auto bad_input = [](const std::string& text) {
        say(text);
        return exit_bad_input;
    };
    std::error_code ec;
    if (!fs::is_directory(options.workspace, ec)) return bad_input(fmt::format("--workspace {}: not a folder", options.workspace));
    const bool reverting = options.revert_message.has_value();
    std::optional<json::object> given_payloads;
    if (options.commands) {
        auto loaded = read_json_object_file(*options.commands);
        if (!loaded) return bad_input(fmt::format("--commands {}: {}", *options.commands, loaded.error()));
        given_payloads = std::move(*loaded);
    }
    std::optional<json::object> given_request_info;
    if (options.request_info) {
        auto loaded = read_json_object_file(*options.request_info);
        if (!loaded) return bad_input(fmt::format("--request-info {}: {}", *options.request_info, loaded.error()));
        for (const auto& [part, members] : *loaded)
            if ((part != "user_info" && part != "client_info") || !members.is_object())
                return bad_input(fmt::format("--request-info {}: \"{}\" is not a \"user_info\" or \"client_info\" object",
                                             *options.request_info, std::string_view(part)));
        given_request_info = std::move(*loaded);
    }
    std::expected<ChatModel, std::string> model = ChatModel{};
    std::optional<std::string> key;
    if (!reverting) {
    auto model_path = options.model_file ? options.model_file : default_chat_model_path();
    if (!model_path) return bad_input("no --model FILE given, and HOME is not set for the default one");
    model = read_chat_model(*model_path);
    if (!model) return bad_input(fmt::format("--model {}: {}", *model_path, model.error()));
    // Taken once, and gone from the environment (the initial block too): nothing the host or the
    // library starts finds it there or in its parent's.
    key = base::take_env_secret(env::chat_api_key);
    if (!key || key->empty()) return bad_input("CORVO_CHAT_API_KEY is not set: it holds the model endpoint's API key");
    // The chat carries the key sealed, as the model client takes every user-configured credential.
    {
        auto material = chat_cipher_material();
        if (!material) return bad_input(material.error());
        auto sealed = llm_client::encrypt_string_with(*key, *material);
        OPENSSL_cleanse(key->data(), key->size());
        OPENSSL_cleanse(material->key_hex.data(), material->key_hex.size());
        if (!sealed) return bad_input("cannot seal the API key: " + sealed.error());
        *key = std::move(*sealed);
    }
    }

    if (!key_of_your_own())
        say(fmt::format("the database is encrypted with the built-in key; set both {} and {} for a key of your own",
                        env::db_key_material.name, env::db_key_salt.name));

    const std::string workspace_root = fs::canonical(options.workspace, ec).string();
    const std::string library_path = options.lib.value_or(default_library_path());
    // The mentioned files as the IDE names them: absolute, their links resolved. This host reads
    // only files of the workspace, so a mention outside it would be dropped without a word.
    json::array mentioned;
    for (const auto& given : options.mentions) {
        fs::path path(given);
        if (path.is_relative()) path = fs::path(workspace_root) / path;
        auto absolute = fs::weakly_canonical(path, ec);
        if (ec || !fs::is_regular_file(absolute, ec)) return bad_input(fmt::format("--mention {}: not a file", given));
        if (!inside_folder(workspace_root, absolute))
            return bad_input(fmt::format("--mention {}: not in the workspace {} (this host reads only its files)", given,
                                         workspace_root));
        mentioned.push_back(json::object{{"file_path", absolute.string()}, {"scheme", nullptr}});
    }
    json::array mentioned_docs;
    for (const auto& given : options.mention_docs) {
        auto doc = read_json_object_file(given);
        if (!doc) return bad_input(fmt::format("--mention-doc {}: {}", given, doc.error()));
        mentioned_docs.push_back(std::move(*doc));
    }

    auto signals = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        return set;
    }();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit fails (EFBIG) and is reported, instead of ending the host.
    std::signal(SIGXFSZ, SIG_IGN);

    auto data_dir = prepare_data_dir(options.data_dir);
    if (!data_dir) {
        say(data_dir.error().text);
        return data_dir.error().status;
    }
    if ((options.continue_newest || options.session) && temporary_data_dir) {
        say(fmt::format("{} needs the data folder of the earlier run (--data-dir DIR)",
                        options.session ? "--session" : "--continue"));
        finish(exit_bad_input);
    }
    export_data_dir(*data_dir);
    auto ckg_target = use_ckg_option(options.ckg);
    if (!ckg_target) {
        say(ckg_target.error());
        finish(exit_bad_input);
    }
    const bool play_code_graph = use_code_graph_standin(true, ckg_target->has_value());
    // The sync's report is read from the log, which therefore keeps info lines.
    auto level = base::read_env(env::log_level).unwrap_or("");
    if (level != "trace" && level != "debug") ::setenv(std::string(env::log_level.name).c_str(), "info", 1);

    Terminal terminal{duplicate(1), duplicate(2)};
    if (terminal.out < 0 || terminal.err < 0) {
        say(fmt::format("cannot set up the terminal: {}", std::strerror(errno)));
        finish(1);
    }
    const std::string log_path = (fs::path(*data_dir) / "chat.log").string();
    // Where a failure sends the user; a temporary data folder goes with its log.
    const std::string see_log = temporary_data_dir ? "run with --data-dir DIR to keep the log" : "see " + log_path;
    LibraryLog log;
    if (auto started = log.start(log_path, terminal, see_log); !started) {
        terminal.error(started.error());
        finish(1);
    }
    note("chat on {}; data folder {}{}", workspace_root, *data_dir, temporary_data_dir ? " (temporary)" : "");

    auto standin = BackendStandin::start(options.v2 ? StandinRoad::v2 : StandinRoad::v3);
    if (!standin) {
        terminal.error(standin.error());
        finish(1);
    }
    note("back-end stand-in at {}", (*standin)->url());
    // The stand-in is reached directly, whatever proxy the user's shell names.
    for (const auto& var : env::no_proxy_vars) {
        std::string name(var.name);
        auto current = base::read_env_bytes(var).value_or("");
        ::setenv(name.c_str(), current.empty() ? "127.0.0.1" : (current + ",127.0.0.1").c_str(), 1);
    }
    auto record = BootService::builtin_record();
    record["agent"].as_object()["domain"] = (*standin)->url();

    auto settings = WorkspaceCommands::default_settings();
    const std::string sandbox_program = settings.sandbox_program;
    auto workspace = std::make_shared<const WorkspaceCommands>(workspace_root, std::move(settings));
    auto payloads = chat_command_payloads(*workspace, sandbox_program);
    if (given_payloads)
        for (auto& [id, payload] : *given_payloads) payloads[id] = std::move(payload);
    CommandTable commands(std::move(payloads));
    commands.set_workspace(workspace);

    auto plugin = Plugin::load(library_path);
    if (!plugin) {
        terminal.error(plugin.error());
        finish(1);
    }
    const auto* server_callbacks = static_cast<const BP_IpcServerTable*>(plugin->get_interface("BP_IPC_SERVER;1.0"));
    const auto* client_callbacks = static_cast<const BP_IpcClientTable*>(plugin->get_interface("BP_IPC_CLIENT;1.0"));

    // Protocol lines never reach the terminal; the log keeps nothing of them either.
    LineOutput unused(-1);
    SerialExecutor inbound("ide connection");
    SerialExecutor answers("command answers");
    SerialExecutor boot_calls("boot channel");
    SerialExecutor ckg_frames("code graph");
    DrainTracker tracker;
    auto channel = base::read_env_bytes(env::config_channel).value_or(std::string(default_boot_channel));
    BootService boot(std::move(channel), std::move(record), std::nullopt, client_callbacks, boot_calls);
    IdeConnection ide(unused, tracker, std::move(commands), server_callbacks, inbound, answers);
    ChatClient client(ide);
    ide.set_listener([&client](json::value message) { client.on_message(std::move(message)); });
    ide.set_stream_listener([&client](const StreamLine& line) { return client.on_stream_line(line); });
    const auto* network_callbacks = static_cast<const BP_ZukaNetTable*>(plugin->get_interface("BP_ZUKANET_CLIENT;1.0"));
    std::unique_ptr<CkgServer> ckg;
    if (*ckg_target) ckg = std::make_unique<CkgRelay>(std::move(**ckg_target), client_callbacks, ckg_frames);
    else if (play_code_graph) ckg = std::make_unique<CodeGraphStandIn>(options.workspace, client_callbacks, ckg_frames);
    install_host_tables(&ide, &boot, options.direct_network ? nullptr : host_network_table(network_callbacks),
                        ckg.get());

    // The session of the run, said at its end so that a later run can go on with it.
    std::mutex shown_session_mutex;
    std::string shown_session;
    std::mutex ending;
    auto end_host = [&](int status) {
        ending.lock();  // never released: the process ends inside
        {
            std::lock_guard lock(shown_session_mutex);
            if (!shown_session.empty()) terminal.error("session " + shown_session);
        }
        workspace->stop_commands();
        boot.stop();
        if (ckg) ckg->stop();
        inbound.stop();
        answers.stop();
        boot_calls.stop();
        plugin->shutdown();
        finish(status);
    };
    auto fail = [&](const std::string& text) {
        terminal.error(text);
        end_host(1);
    };

    if (int32_t status = plugin->initialize(0, host_interface_getter()); status != 0)
        fail(fmt::format("the library did not start (BP_Initialize returned {}); {}", status, see_log));
    if (!ide.wait_for_server(server_start_wait)) fail("the library started no IPC server; " + see_log);
    ide.open();

    const auto wait = chat_wait();
    // The signed-in user of the boot record.
    const auto builtin = BootService::builtin_record();
    const auto& user = builtin.at("userInfo").as_object();
    Conversation talk{client,
                      Session{json::object{{"name", "corvo-host"}, {"token", user.at("token")}, {"user_id", user.at("userId")},
                                           {"scope", "default"}},
                              json::object{{"connect_session_id", "conn-1"},
                                           {"workspace_folder", workspace_root},
                                           {"workspace_folders", json::array{json::value(workspace_root)}},
                                           {"agent_task_service_strategy", "local"}}},
                      terminal, wait};
    // The tenant's side of the request (its user scope, its content-security rules) as the IDE would send it.
    if (given_request_info) {
        for (const char* part : {"user_info", "client_info"}) {
            const auto* members = given_request_info->if_contains(part);
            if (!members) continue;
            json::object& target = std::string_view(part) == "user_info" ? talk.session.user_info : talk.session.client_info;
            for (const auto& [name, value] : members->as_object()) target[name] = value;
        }
    }

    // The first Ctrl-C stops a running turn, which then ends "canceled"; before the turn, or a
    // second time, it ends the host.
    std::mutex running_mutex;
    std::optional<json::object> running_turn;  // the data of its "stop_chat"
    TerminalInput input;
    std::thread([&, signals]() mutable {
        for (int count = 1;; ++count) {
            int received = 0;
            while (sigwait(&signals, &received) != 0) {
            }
            std::optional<json::object> turn;
            {
                std::lock_guard lock(running_mutex);
                turn = running_turn;
            }
            terminal.print("\n");
            if (count > 1 || !turn) {
                terminal.error("interrupted");
                end_host(130);
            }
            terminal.error("stopping the turn (Ctrl-C again ends at once)");
            input.interrupt();
            auto stopped = talk.ask("chat", "stop_chat", std::move(*turn));
            if (!stopped || !reply_ok(*stopped)) {
                terminal.error(stopped ? "\"stop_chat\": " + reply_error(*stopped) : stopped.error());
                end_host(130);
            }
        }
    }).detach();

    auto project = talk.ask("project", "create_project",
                            json::object{{"biz_project_id", workspace_root},
                                         {"absolute_path", workspace_root},
                                         {"name", fs::path(workspace_root).filename().string()},
                                         {"workspace_status", "single_root"}});
    if (!project) fail(project.error());
    if (!reply_ok(*project)) fail("\"create_project\": " + reply_error(*project));
    const auto* project_id = path_of(*project, {"data", "project_id"});
    if (!project_id || !project_id->is_string()) fail("\"create_project\" gave no project_id");
    talk.session.client_info["project_id"] = project_id->as_string();

    // The model list keeps the catalogue sync going; the session's agent process follows the
    // synced switches, so the chat starts once the sync has reported.
    auto listed = talk.ask("model", "model_list", json::object{});
    if (!listed) fail(listed.error());
    auto synced = log.wait_for_sync(wait);
    if (!synced)
        fail(fmt::format("the model catalogue sync did not finish within {} ms ({} catalogue call(s) answered); {}",
                         wait.count(), (*standin)->catalogue_calls(), see_log));
    if (!*synced) fail(fmt::format("the model catalogue sync failed: {}; {}", synced->error(), see_log));

    auto session = options.continue_newest || options.session
                       ? earlier_session(talk, project_id->as_string(), options.session)
                       : new_session(talk, project_id->as_string());
    if (!session) {
        terminal.error(session.error().text);
        end_host(session.error().status);
    }
    const std::string session_id(session->at("session_id").as_string());
    if (const auto* support = session->if_contains("agent_process_support"))
        note("session {} on agent process {}", session_id, json::serialize(*support));
    talk.session.client_info["chat_session_id"] = session_id;
    {
        std::lock_guard lock(shown_session_mutex);
        shown_session = session_id;
    }

    if (reverting)
        end_host(revert_files(talk, *workspace, std::string(project_id->as_string()), session_id, *options.revert_message));

    if (options.agent) {
        // A custom agent that is not stored would leave the turn to the builder: refused here.
        auto agents = talk.ask("agent", "get_agents", json::object{});
        if (!agents) fail(agents.error());
        if (!reply_ok(*agents)) fail("\"get_agents\": " + reply_error(*agents));
        const auto* listed = path_of(*agents, {"data", "agents"});
        bool found = false;
        if (listed && listed->is_array())
            for (const auto& a : listed->as_array())
                if (const auto* id = a.is_object() ? a.as_object().if_contains("agent_id") : nullptr;
                    id && id->is_string() && id->as_string() == *options.agent)
                    found = true;
        if (!found) fail(fmt::format("--agent {}: no such agent in the data folder", *options.agent));
    }

    const std::string message_id = fresh_id("cli");
    json::object chat{{"session_id", session_id},
                      {"message_id", message_id},
                      {"message_content", json::array{json::object{{"type", "text"}, {"text_content", options.message}}}},
                      {"scene_location", 0},
                      {"workspace_folders", json::array{json::value(workspace_root)}},
                      {"agent_type", options.agent ? "custom" : "builder"},
                      {"custom_model", custom_model_of(*model, *key)}};
    if (options.agent) chat["agent_id"] = *options.agent;
    if (!mentioned.empty() || !mentioned_docs.empty()) {
        json::object mention;
        if (!mentioned.empty()) mention["hash_files"] = std::move(mentioned);
        if (!mentioned_docs.empty()) mention["hash_docs"] = std::move(mentioned_docs);
        chat["mention_context"] = std::move(mention);
    }
    {
        std::lock_guard lock(running_mutex);
        running_turn = json::object{{"session_id", session_id}, {"user_message_id", message_id}};
    }
    auto stream = client.start_stream(talk.session.envelope("chat", "chat", std::move(chat)), wait);
    if (!stream) fail("\"chat\": " + stream.error());

    ChatView view(options.v2 ? AgentRoad::v2 : AgentRoad::v3);
    // A reply that asks nothing of the user is shown where it arrives, while nothing waits before
    // it; one that may ask, and everything after it, comes through the loop below.
    client.take_replies(*stream, [&](const json::object& reply) {
        if (ChatView::may_hold(reply)) return false;
        terminal.print(view.on_reply(reply).text);
        return true;
    }, [&](const StreamReply& reply) { terminal.print(view.on_reply(reply).text); });
    while (auto reply = client.next_reply(*stream)) {
        auto shown = view.on_reply(*reply);
        terminal.print(shown.text);
        if (!shown.held) continue;
        const HeldCall& call = *shown.held;
        terminal.print(view.end_line());
        // --yes never runs a command outside the sandbox: that is asked. Once the turn is being
        // stopped, nothing more is asked or run.
        bool approve = options.yes && call.outside_sandbox == HeldCall::Outside::no && !input.interrupted();
        if (approve) {
            terminal.print(fmt::format("? {} {}: approved (--yes)\n", call.shown_name, call.main_argument));
        } else if (!input.interrupted()) {
            auto answer = approved_on_terminal(terminal, input, call);
            // Stopped while asking: the stop ends the turn, which waits for no decision.
            if (!answer) continue;
            approve = *answer;
        }
        auto decided = talk.ask("task", "send_user_decision",
                                json::object{{"task_id", call.task_id},
                                             {"type", "tool_confirm"},
                                             {"toolcall_id", options.v2 ? call.toolcall_id : call.item_id},
                                             {"tool_name", call.tool_name},
                                             {"decision", approve ? "confirm" : "skip"}});
        if (!decided) terminal.error(decided.error());
        else if (!reply_ok(*decided)) terminal.error("\"send_user_decision\": " + reply_error(*decided));
    }
    // An answer cut short leaves its line open: the outcome starts on a line of its own.
    terminal.print(view.end_line());
    if (const auto& failure = view.failure()) fail(fmt::format("error {}: {}", failure->code, failure->message));
    if (!view.done_status()) fail("the chat stream ended without \"done\"");
    if (*view.done_status() != "completed") fail(fmt::format("the chat ended {}", *view.done_status()));
    end_host(0);
    return 0;
}

}  // namespace

}  // namespace corvo::host
