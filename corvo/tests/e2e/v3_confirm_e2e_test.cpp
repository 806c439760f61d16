// Held tool calls on the v3 road through corvo-host and the real library: the builder's commands
// under an IDE that always asks, answered over "send_user_decision", after a crash and
// "resume_chat", in a batch, and on the terminal of `corvo-host chat`; and the core memories a
// turn's prompt carries, before and after a restart.
#include "session_host.hpp"

#include "backend_standin.hpp"
#include "http/mock_backend.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;
using http_test::MockBackend;
using http_test::Step;

const std::string api_key = "sk-e2e-confirm-4b1d9e";
// Fixed cipher material for the sealed key of the chat's custom model.
const llm_client::CipherMaterial cipher{std::string(64, 'b'), std::string(20, 'c'), "aadaadaada"};
constexpr const char* completions = "/v1/chat/completions";

// One streamed answer of an OpenAI-compatible endpoint: some text, then the tool calls.
std::string completion_body(const std::string& text, const json::array& calls) {
    std::string out;
    for (const auto& event : openai_completion_events(text, calls)) out += event;
    return out;
}

json::object call(const std::string& id, const std::string& name, json::object arguments) {
    return json::object{{"id", id}, {"name", name}, {"arguments", std::move(arguments)}};
}

// The model endpoint answers its requests with the answers in order (the last one repeats); the
// gateway's calls (catalogue, prompt) get the answers of `corvo-host chat`'s back-end stand-in.
struct ScriptedModel {
    MockBackend backend;
    std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();

    explicit ScriptedModel(std::vector<std::string> bodies) {
        *answers = std::move(bodies);
        auto served = std::make_shared<std::atomic<std::size_t>>(0);
        backend.route([answers = answers, served](const http_test::RecordedRequest& r) -> std::optional<Step> {
            if (r.target != completions) {
                const std::string path = r.target.substr(0, r.target.find('?'));
                auto reply = host::standin_answer(path, r.body);
                return http_test::json_reply(static_cast<int>(reply.status), json::serialize(reply.body));
            }
            const auto n = served->fetch_add(1);
            return http_test::sse({(*answers)[std::min(n, answers->size() - 1)]});
        });
    }
    std::vector<http_test::RecordedRequest> model_requests() const {
        std::vector<http_test::RecordedRequest> out;
        for (auto& r : backend.requests())
            if (r.target == completions) out.push_back(r);
        return out;
    }
};

// corvo-host with the real library on a kept data folder, a workspace served as the IDE's, an IDE
// that always asks before a command, and a chat session of a builder on a custom model.
class ConfirmHost : public SessionHost {
public:
    // `env`: further settings of the host's environment.
    ConfirmHost(const std::string& model_url, const std::filesystem::path& data_dir,
                const std::filesystem::path& workspace, bool setup = true, std::map<std::string, std::string> env = {})
        : SessionHost(HostOptions{.env = with_host_env(std::move(env)),
                                  .boot_config = boot_record_with_gateway(model_url),
                                  .commands = v3_turn_commands("alwaysAsk"),
                                  .data_dir = data_dir,
                                  .workspace = workspace},
                      Waits{.line = 30s}),
          model_url_(model_url),
          workspace_(workspace) {
        // The session's builder takes native calls once the catalogue has synced.
        (void)call_service("model", "model_list", json::object{});
        EXPECT_TRUE(logged("model info for SystemDiagnosis")) << tail();
        if (setup) {
            auto reply = json::parse(reply_of(host(), next_id(), user_request("project", "create_project",
                                                                               json::object{{"biz_project_id", "biz"}})));
            EXPECT_EQ(reply.at("code"), 0) << json::serialize(reply);
            project_id_ = std::string(reply.at("data").at("project_id").as_string());
            // A session made after the sync takes the v3 agent process.
            auto envelope = user_request("chat", "create_session", json::object{{"project_id", project_id_}});
            envelope["client_info"].as_object()["project_id"] = project_id_;
            auto created = send("request", std::move(envelope));
            const auto reply_data = reply_in(created);
            EXPECT_TRUE(reply_data) << json::serialize(created);
            if (reply_data) session_id_ = std::string(reply_data->at("data").at("session").at("session_id").as_string());
        } else {
            project_id_ = one("SELECT project_id FROM chat_session");
            session_id_ = one("SELECT session_id FROM chat_session");
        }
    }

    json::object envelope(const char* method, const std::string& message_id, const std::string& text) {
        auto sealed = llm_client::encrypt_string_with(api_key, cipher);
        EXPECT_TRUE(sealed.has_value());
        json::object model{{"provider", "openai"},    {"is_preset", false},       {"config_name", "m-1"},
                           {"model_name", "m-1"},     {"display_model_name", "m-1"}, {"base_url", model_url_ + "/v1"},
                           {"ak", sealed.value_or("")}, {"use_remote_service", false}};
        auto e = user_request("chat", method,
                              json::object{{"session_id", session_id_},
                                           {"message_id", message_id},
                                           {"message_content", json::array{json::object{{"type", "text"},
                                                                                        {"text_content", text}}}},
                                           {"scene_location", 0},
                                           {"workspace_folders", json::array{json::value(workspace_.string())}},
                                           {"agent_type", "builder"},
                                           {"custom_model", std::move(model)}});
        auto& client = e["client_info"].as_object();
        client["project_id"] = project_id_;
        client["chat_session_id"] = session_id_;
        client["workspace_folder"] = workspace_.string();
        client["workspace_folders"] = json::array{json::value(workspace_.string())};
        client["agent_task_service_strategy"] = "local";
        return e;
    }

    // Starts a chat stream on the IDE connection the library's commands go back to; its id.
    std::string start(const std::string& message_id, const std::string& text, const char* method = "chat") {
        return stream_in(send("request_stream", envelope(method, message_id, text), true));
    }

    // Waits, a bounded time, for a stored checkpoint whose text holds `text`: a row written whole, or
    // a document kept in pieces joined in the order its task's row lists them (a piece may end
    // inside `text`).
    bool checkpoint_holds(const std::string& text, std::chrono::milliseconds within = 20s) {
        const std::string header = "corvo checkpoint pieces 1\n";
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            std::map<std::string, std::string> pieces;
            std::vector<std::string> documents;
            for (const auto& row : sql("SELECT task_id, version, CAST(content AS TEXT) AS text FROM checkpoint")) {
                const auto* body = row.if_contains("text");
                if (!body || !body->is_string()) continue;
                const std::string name(row.at("task_id").as_string());
                // A piece is named by its task, a unit separator and the digest its task's row lists.
                if (row.at("version") == "piece") pieces[name.substr(name.find('\x1f') + 1)] = body->as_string();
                else documents.emplace_back(body->as_string());
            }
            for (auto& document : documents) {
                if (document.starts_with(header)) {
                    std::string joined;
                    std::istringstream names(document.substr(header.size()));
                    for (std::string name; std::getline(names, name);)
                        if (auto it = pieces.find(name); it != pieces.end()) joined += it->second;
                    document = std::move(joined);
                }
                if (document.find(text) != std::string::npos) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(100ms);
        }
    }


private:
    static std::map<std::string, std::string> with_host_env(std::map<std::string, std::string> env) {
        env.insert({{"no_proxy", "127.0.0.1"},
                    {"NO_PROXY", "127.0.0.1"},
                    {"VEMO_FORCE_TASK_STRATEGY", "local"},
                    {"CORVO_MODEL_CLIENT_CIPHER_KEY", cipher.key_hex},
                    {"CORVO_MODEL_CLIENT_CIPHER_MASK", cipher.mask_hex},
                    {"CORVO_MODEL_CLIENT_CIPHER_AAD", cipher.associated_data}});
        return env;
    }

    std::string model_url_;
    std::filesystem::path workspace_;
    std::string project_id_;
    std::string session_id_;
};

std::string v3_confirm_status(const json::object& item) {
    const auto* info = item.if_contains("confirm_info");
    if (!info || !info->is_object()) return "";
    const auto* status = info->as_object().if_contains("confirm_status");
    return status && status->is_string() ? std::string(status->as_string()) : "";
}

// The plan items of the replies that show a call of `tool`, in arrival order.
std::vector<json::object> items_of(const std::vector<json::object>& replies, const std::string& tool) {
    std::vector<json::object> out;
    for (const auto& r : replies) {
        if (reply_kind(r) != "plan_item") continue;
        const auto& payload = r.at("data").at("payload").as_object();
        const auto* info = payload.if_contains("tool_call_info");
        if (info && info->is_object() && info->as_object().contains("name") && info->at("name") == json::value(tool))
            out.push_back(payload);
    }
    return out;
}

bool held_or_failed(const json::object& reply) {
    if (reply.at("code") != 0 || reply_kind(reply) == "done") return true;
    if (reply_kind(reply) != "plan_item") return false;
    return v3_confirm_status(reply.at("data").at("payload").as_object()) == "unconfirmed";
}

std::string done_status(const std::vector<json::object>& replies) {
    if (replies.empty() || reply_kind(replies.back()) != "done") return replies.empty() ? "<none>" : reply_kind(replies.back());
    return std::string(replies.back().at("data").at("payload").at("status").as_string());
}

class V3Confirm : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(workspace());
        std::ofstream(workspace() / "notes.txt") << "first line\n";
    }
    std::filesystem::path workspace() const { return dir_.path() / "ws"; }
    std::filesystem::path data() const { return dir_.path() / "data"; }
    // The chat command's home: the sandboxed rm moves files into its Trash.
    std::string home() const {
        std::filesystem::create_directories(dir_.path() / "home");
        return (dir_.path() / "home").string();
    }
    std::string root() const { return std::filesystem::canonical(workspace()).string(); }
    json::object run_command(const std::string& id, const std::string& command) const {
        return call(id, "RunCommand", json::object{{"command", command}, {"cwd", root()}, {"blocking", true}});
    }
    // How often the command of the rows appended its line.
    std::size_t runs() const {
        const auto text = read_text(workspace() / "ran.txt");
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    std::string task_id(ConfirmHost& host) { return host.one("SELECT task_id FROM task"); }
    void crash_and_resume(const std::string& first_text);
    json::object decide(ConfirmHost& host, const std::string& task, const json::object& item, const std::string& decision) {
        return host.call_service("task", "send_user_decision",
                                 json::object{{"task_id", task}, {"type", "tool_confirm"}, {"toolcall_id", item.at("id")},
                                              {"decision", decision}});
    }

    TempDir dir_;
};

// A held command waits for the IDE: confirmed, it runs once and the model gets its result;
// skipped, it does not run and the model gets the skip note; either way the turn goes on to "done".
TEST_F(V3Confirm, AHeldCommandWaitsForTheDecisionAndTheTurnGoesOn) {
    for (const std::string decision : {"confirm", "skip"}) {
        SCOPED_TRACE(decision);
        std::filesystem::remove(workspace() / "ran.txt");
        std::filesystem::remove_all(data());
        ScriptedModel model({completion_body("Running it.", json::array{run_command("call_run_0001", "echo ran >> ran.txt")}),
                             completion_body("", json::array{call("call_finish_0002", "finish", {{"summary", "ran it"}})}),
                             completion_body("Done.", json::array{})});
        ConfirmHost host(model.backend.url(), data(), workspace());
        const auto stream = host.start("u1", "run it");
        ASSERT_FALSE(stream.empty()) << host.tail();
        auto replies = host.read(stream, held_or_failed);
        ASSERT_FALSE(replies.empty()) << host.tail();
        ASSERT_EQ(reply_kind(replies.back()), "plan_item") << json::serialize(replies.back()) << host.tail();
        const auto item = replies.back().at("data").at("payload").as_object();
        EXPECT_EQ(item.at("tool_call_info").at("name"), "RunCommand");
        EXPECT_EQ(host.one("SELECT agent_process_support FROM chat_session"), "v3");
        // Held: nothing ran and the model was not asked again.
        EXPECT_EQ(runs(), 0u);
        EXPECT_EQ(model.model_requests().size(), 1u);

        auto decided = decide(host, task_id(host), item, decision);
        EXPECT_EQ(decided.at("code"), 0) << json::serialize(decided) << host.tail();
        for (auto& r : host.read(stream)) replies.push_back(std::move(r));
        EXPECT_EQ(done_status(replies), "completed") << host.tail();
        EXPECT_EQ(runs(), decision == "confirm" ? 1u : 0u);
        const auto shown = items_of(replies, "RunCommand");
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(v3_confirm_status(shown.back()), decision == "confirm" ? "confirmed" : "skipped")
            << json::serialize(shown.back());

        const auto requests = model.model_requests();
        ASSERT_GE(requests.size(), 2u) << host.tail();
        const std::string& next = requests[1].body;
        EXPECT_NE(next.find(R"(\"command\":\"echo ran >> ran.txt\")"), std::string::npos) << next;
        if (decision == "confirm") {
            EXPECT_NE(next.find("<command_exit_code>0</command_exit_code>"), std::string::npos) << next;
        } else {
            EXPECT_NE(next.find("This RunCommand execution was skipped by user"), std::string::npos) << next;
            EXPECT_EQ(next.find("<command_exit_code>"), std::string::npos) << next;
        }
        EXPECT_EQ(host.finish(), 0);
    }
}

// Two calls in one answer run as a batch, whose held call waits for the IDE like a call alone: the
// listing beside it runs, the model is not asked again before the decision, and the skipped
// command gets its note; the turn then goes on to "done".
TEST_F(V3Confirm, ABatchWaitsForItsHeldCallAndRunsTheOther) {
    ScriptedModel model({completion_body("Two things.", json::array{run_command("call_run_0001", "echo ran >> ran.txt"),
                                                                     call("call_ls_0002", "LS", {{"path", root()}})}),
                         completion_body("", json::array{call("call_finish_0003", "finish", {{"summary", "listed"}})}),
                         completion_body("Done.", json::array{})});
    ConfirmHost host(model.backend.url(), data(), workspace());
    const auto stream = host.start("u1", "list and run");
    ASSERT_FALSE(stream.empty()) << host.tail();
    auto replies = host.read(stream, held_or_failed);
    ASSERT_FALSE(replies.empty()) << host.tail();
    ASSERT_EQ(reply_kind(replies.back()), "plan_item") << json::serialize(replies.back()) << host.tail();
    const auto item = replies.back().at("data").at("payload").as_object();
    EXPECT_EQ(item.at("tool_call_info").at("name"), "RunCommand");
    EXPECT_EQ(model.model_requests().size(), 1u);

    auto decided = decide(host, task_id(host), item, "skip");
    EXPECT_EQ(decided.at("code"), 0) << json::serialize(decided) << host.tail();
    for (auto& r : host.read(stream)) replies.push_back(std::move(r));
    EXPECT_EQ(done_status(replies), "completed") << host.tail();
    EXPECT_EQ(runs(), 0u);
    const auto held = items_of(replies, "RunCommand");
    ASSERT_FALSE(held.empty()) << host.tail();
    EXPECT_EQ(v3_confirm_status(held.back()), "skipped") << json::serialize(held.back());
    const auto requests = model.model_requests();
    ASSERT_GE(requests.size(), 2u) << host.tail();
    const std::string& next = requests[1].body;
    EXPECT_NE(next.find("This RunCommand execution was skipped by user"), std::string::npos) << next;
    EXPECT_NE(next.find("notes.txt"), std::string::npos) << next;
    EXPECT_EQ(host.finish(), 0);
}

// A host killed while a command waits for the user: the next host resumes the turn with
// "resume_chat" from its checkpoint, without planning it anew; one approval runs the command once
// and the turn ends "done". The checkpoint is a row of its own, or, with a long answer before the
// command, rows of its pieces.
TEST_F(V3Confirm, AfterACrashTheResumedTurnRunsTheApprovedCommandOnce) { crash_and_resume("Running it."); }

TEST_F(V3Confirm, AfterACrashTheTurnResumesFromACheckpointKeptInPieces) {
    std::string text = "Running it.";
    for (int i = 0; text.size() < 100 * 1024; ++i) text += " step " + std::to_string(i * 7919 % 104729);
    crash_and_resume(text);
}

void V3Confirm::crash_and_resume(const std::string& first_text) {
    ScriptedModel model({completion_body(first_text, json::array{run_command("call_run_0001", "echo ran >> ran.txt")}),
                         completion_body("", json::array{call("call_finish_0002", "finish", {{"summary", "ran it"}})}),
                         completion_body("Done.", json::array{})});
    std::string response_id;
    {
        ConfirmHost host(model.backend.url(), data(), workspace());
        const auto stream = host.start("u1", "run it");
        ASSERT_FALSE(stream.empty()) << host.tail();
        auto replies = host.read(stream, held_or_failed);
        ASSERT_FALSE(replies.empty());
        ASSERT_EQ(reply_kind(replies.back()), "plan_item") << host.tail();
        ASSERT_EQ(reply_kind(replies.front()), "metadata");
        response_id = std::string(replies.front().at("data").at("payload").at("message_id").as_string());
        // The held call reaches the IDE before the checkpoint that holds it is stored (checkpoints
        // are written in the background): the crash comes once it is.
        EXPECT_TRUE(host.checkpoint_holds("\"state\":\"PendingConfirmation\"")) << host.tail();
        if (first_text.size() > 64 * 1024)
            EXPECT_EQ(host.one("SELECT count(*) > 0 FROM checkpoint WHERE version = 'piece'"), "1");
        host.kill();
    }
    ASSERT_EQ(model.model_requests().size(), 1u);
    EXPECT_EQ(runs(), 0u);

    ConfirmHost again(model.backend.url(), data(), workspace(), false);
    // The start-up reset hands the crashed process's turn over (until then it counts as running).
    ASSERT_TRUE(again.logged("in-progress sessions to canceled state")) << again.tail();
    const auto stream = again.start(response_id, "run it", "resume_chat");
    ASSERT_FALSE(stream.empty()) << again.tail();
    auto replies = again.read(stream, held_or_failed);
    ASSERT_FALSE(replies.empty()) << again.tail();
    ASSERT_EQ(reply_kind(replies.back()), "plan_item") << json::serialize(replies.back()) << again.tail();
    // The resumed turn took the held call from its checkpoint, not from a new answer.
    EXPECT_EQ(model.model_requests().size(), 1u);
    EXPECT_EQ(runs(), 0u);
    const auto item = replies.back().at("data").at("payload").as_object();
    auto decided = decide(again, task_id(again), item, "confirm");
    EXPECT_EQ(decided.at("code"), 0) << json::serialize(decided) << again.tail();
    for (auto& r : again.read(stream)) replies.push_back(std::move(r));
    EXPECT_EQ(done_status(replies), "completed") << again.tail();
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(again.one("SELECT turn_status FROM chat_turn"), "completed");
    EXPECT_EQ(again.finish(), 0);
}

// The core memories of the user and of the project reach the model in a v3 turn's prompt, a cited
// one counts a hit, and after a restart on the same data folder the next turn's prompt carries the
// same memories.
TEST_F(V3Confirm, CoreMemoriesReachTheModelAlikeAfterARestart) {
    ScriptedModel model({completion_body(R"(Tabs it is <mccoremem id="mem-user-0001"/>.)",
                                         json::array{call("call_finish_0001", "finish", {{"summary", "noted"}})}),
                         completion_body("Done.", json::array{})});
    const std::map<std::string, std::string> forced{{"VEMO_FORCE_ENABLE_CORE_MEMORY", "true"}};
    // The last memories block of a model request's text (the current turn's: the history may
    // hold earlier ones), "<none>" when it has none.
    auto memories_of = [](const std::string& body) -> std::string {
        const auto from = body.rfind("<memories>");
        const auto to = body.rfind("</memories>");
        if (from == std::string::npos || to == std::string::npos || to < from) return "<none>";
        return body.substr(from, to - from);
    };
    auto turn = [&](ConfirmHost& host, const std::string& message) {
        const auto stream = host.start(message, "remember the house rules");
        ASSERT_FALSE(stream.empty()) << host.tail();
        EXPECT_EQ(done_status(host.read(stream)), "completed") << host.tail();
    };
    std::string first;
    {
        ConfirmHost host(model.backend.url(), data(), workspace(), true, forced);
        const std::string project = host.one("SELECT project_id FROM chat_session");
        auto insert = [&](const std::string& id, const std::string& owner, const char* scope, const std::string& content) {
            host.sql("INSERT INTO core_memory (memento_id, content, user_id, project_id, scope, hit_count, created_at, "
                     "updated_at, category, keywords, via, title, version) VALUES ('" + id + "', '" + content + "', " +
                     (std::string(scope) == "user" ? "'" + owner + "', NULL" : "NULL, '" + owner + "'") + ", '" +
                     scope + "', 0, 100, 100, 'knowledge', 'style|editor', 'request', 'House rule', 'v1')");
        };
        insert("mem-user-0001", "10001", "user", "The user indents with tabs.");
        insert("mem-project-0001", project, "project", "The project builds with ninja.");
        turn(host, "u1");
        ASSERT_FALSE(model.model_requests().empty());
        first = memories_of(model.model_requests().front().body);
        EXPECT_NE(first.find("The user indents with tabs."), std::string::npos) << first;
        EXPECT_NE(first.find("The project builds with ninja."), std::string::npos) << first;
        EXPECT_NE(first.find("mem-project-0001"), std::string::npos) << first;
        // The memory the answer cites counts a hit.
        EXPECT_EQ(host.one("SELECT hit_count FROM core_memory WHERE memento_id = 'mem-user-0001'"), "1");
        EXPECT_EQ(host.one("SELECT hit_count FROM core_memory WHERE memento_id = 'mem-project-0001'"), "0");
        EXPECT_EQ(host.finish(), 0);
    }
    const auto before = model.model_requests().size();
    ConfirmHost again(model.backend.url(), data(), workspace(), false, forced);
    turn(again, "u2");
    const auto requests = model.model_requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(memories_of(requests[before].body), first);
    EXPECT_EQ(again.finish(), 0);
}

// `corvo-host chat` on the v3 road asks on the terminal for a held command: "y" runs it, "n"
// skips it; either way the chat finishes and the host ends with 0.
TEST_F(V3Confirm, TheChatCommandAsksYesOrNoForAHeldCommand) {
    for (const std::string answer : {"y", "n"}) {
        SCOPED_TRACE(answer);
        std::ofstream(workspace() / "notes.txt") << "first line\n";
        ScriptedModel model({completion_body("Cleaning up.", json::array{run_command("call_run_0001", "rm notes.txt")}),
                             completion_body("", json::array{call("call_finish_0002", "finish", {{"summary", "cleaned"}})}),
                             completion_body("Done.", json::array{})});
        const auto model_file = dir_.path() / "model.json";
        std::ofstream(model_file) << json::serialize(
            json::object{{"provider", "openai"}, {"base_url", model.backend.url() + "/v1"}, {"model", "m-1"}});
        const auto chat_data = dir_.path() / ("chat-" + answer);
        test::ChildProcess child(test::SpawnOptions{
            .program = CORVO_HOST_PATH,
            .args = {"chat", "--lib", CORVO_LIB_PATH, "--workspace", workspace().string(), "--data-dir", chat_data.string(),
                     "--model", model_file.string(), "clean up"},
            .env = {{"CORVO_CHAT_API_KEY", api_key}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"HOME", home()}}});
        child.write_line(answer);
        child.close_stdin();
        std::string out;
        for (const auto& line : child.read_remaining_lines(60s)) out += line + "\n";
        const int status = child.wait_exit(60s).value_or(-1);
        const auto log = read_text(chat_data / "chat.log");
        EXPECT_EQ(status, 0) << child.stderr_text() << "\n" << out << "\n" << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        EXPECT_NE(out.find("? RunCommand rm notes.txt needs your approval. Run it? [y/N] "), std::string::npos) << out;
        EXPECT_EQ(std::filesystem::exists(workspace() / "notes.txt"), answer == "n") << out;
        // Approved, it ran in the sandbox, whose rm moves the file to the Trash.
        if (answer == "y") {
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(home()) / ".Trash" / "notes.txt")) << out;
        }
        if (answer == "n") {
            EXPECT_NE(out.find("-> RunCommand rm notes.txt [skipped]"), std::string::npos) << out;
        }
        const auto requests = model.model_requests();
        ASSERT_GE(requests.size(), 2u) << out;
        if (answer == "n") {
            EXPECT_NE(requests[1].body.find("This RunCommand execution was skipped by user"), std::string::npos);
        }
    }
}

// A command the policy sends into the sandbox runs there: what the sandbox refuses does not
// happen on the host, and running it outside waits for the user ("n" here).
TEST_F(V3Confirm, TheChatCommandRunsAnAutoRunCommandInTheSandboxFirst) {
    // Outside the workspace and outside /tmp, which the sandbox leaves writable: beside the test
    // program, or in /var/tmp when the build itself is in a temporary folder.
    auto beside = std::filesystem::current_path();
    for (const auto& temporary : {std::filesystem::path("/tmp"), std::filesystem::temp_directory_path()})
        if (auto rest = beside.lexically_relative(temporary); !rest.empty() && *rest.begin() != "..") beside = "/var/tmp";
    const auto outside = beside / ("v3-sandbox-outside-" + std::to_string(::getpid()));
    std::filesystem::create_directories(outside);
    const auto target = outside / "made.txt";
    ScriptedModel model({completion_body("Touching.", json::array{run_command("call_run_0001", "touch " + target.string())}),
                         completion_body("", json::array{call("call_finish_0002", "finish", {{"summary", "done"}})}),
                         completion_body("Done.", json::array{})});
    const auto model_file = dir_.path() / "model.json";
    std::ofstream(model_file) << json::serialize(
        json::object{{"provider", "openai"}, {"base_url", model.backend.url() + "/v1"}, {"model", "m-1"}});
    const auto chat_data = dir_.path() / "chat";
    test::ChildProcess child(test::SpawnOptions{
        .program = CORVO_HOST_PATH,
        .args = {"chat", "--lib", CORVO_LIB_PATH, "--workspace", workspace().string(), "--data-dir", chat_data.string(),
                 "--model", model_file.string(), "touch it"},
        .env = {{"CORVO_CHAT_API_KEY", api_key}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}, {"HOME", home()}}});
    child.write_line("n");
    child.close_stdin();
    std::string out;
    for (const auto& line : child.read_remaining_lines(60s)) out += line + "\n";
    const int status = child.wait_exit(60s).value_or(-1);
    const auto log = read_text(chat_data / "chat.log");
    const bool made = std::filesystem::exists(target);
    std::filesystem::remove_all(outside);
    EXPECT_EQ(status, 0) << child.stderr_text() << "\n" << out;
    EXPECT_FALSE(made) << out;
    EXPECT_NE(log.find("is_run_in_sandbox: true"), std::string::npos) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    EXPECT_EQ(log.find("is_run_in_sandbox: false"), std::string::npos);
}

// The builder is offered ManageCoreMemory only while core memory is on for the turn, and the run's
// checkpoint keeps the turn's kind; a memory its call adds is stored, and after a restart on the
// same data folder the next turn's prompt carries it.
TEST_F(V3Confirm, AMemoryTheBuilderAddsThroughManageCoreMemoryReachesThePromptAfterARestart) {
    const std::map<std::string, std::string> forced{{"VEMO_FORCE_ENABLE_CORE_MEMORY", "true"}};
    const std::string tool_name = R"("name":"manage_core_memory")";
    auto turn = [](ConfirmHost& host, const std::string& message) {
        const auto stream = host.start(message, "remember the house rules");
        ASSERT_FALSE(stream.empty()) << host.tail();
        EXPECT_EQ(done_status(host.read(stream)), "completed") << host.tail();
    };
    const std::string finish = completion_body("", json::array{call("call_finish_0009", "finish", {{"summary", "ok"}})});
    {
        ScriptedModel off({finish, completion_body("Done.", json::array{})});
        ConfirmHost host(off.backend.url(), data(), workspace(), true);
        turn(host, "u0");
        ASSERT_FALSE(off.model_requests().empty());
        EXPECT_EQ(off.model_requests().front().body.find(tool_name), std::string::npos) << "core memory is off";
        // The run's checkpoint keeps the turn's kind.
        EXPECT_NE(host.one("SELECT content FROM checkpoint").find(R"("core_memory_type":"disabled_by_remote")"),
                  std::string::npos);
        EXPECT_EQ(host.finish(), 0);
    }
    {
        const json::object add{{"action", "ADD"},       {"title", "Indentation"}, {"content", "The user indents with tabs."},
                               {"keywords", "style|editor"}, {"category", "knowledge"}, {"scope", "user"},
                               {"via", "request"}};
        ScriptedModel on({completion_body("Noted.", json::array{call("call_mem_0001", "manage_core_memory",
                                                                     {{"operations", json::array{add}}})}),
                          finish, completion_body("Done.", json::array{})});
        ConfirmHost host(on.backend.url(), data(), workspace(), false, forced);
        turn(host, "u1");
        ASSERT_FALSE(on.model_requests().empty());
        EXPECT_NE(on.model_requests().front().body.find(tool_name), std::string::npos) << host.tail();
        EXPECT_NE(host.one("SELECT content FROM checkpoint WHERE content LIKE '%u1%'").find(
                      R"("core_memory_type":"enabled_by_env")"),
                  std::string::npos);
        EXPECT_EQ(host.one("SELECT count(*) FROM core_memory WHERE user_id = '10001' AND scope = 'user' AND "
                           "content = 'The user indents with tabs.' AND title = 'Indentation'"),
                  "1")
            << host.tail();
        EXPECT_EQ(host.finish(), 0);
    }
    ScriptedModel later({finish, completion_body("Done.", json::array{})});
    ConfirmHost again(later.backend.url(), data(), workspace(), false, forced);
    turn(again, "u2");
    ASSERT_FALSE(later.model_requests().empty());
    const std::string body = later.model_requests().front().body;
    const auto memories = body.rfind("<memories>");
    ASSERT_NE(memories, std::string::npos) << body.substr(0, 2000);
    EXPECT_NE(body.find("The user indents with tabs.", memories), std::string::npos);
    EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
