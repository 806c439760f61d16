// `corvo-host chat`: its options and model file, the terminal view of a chat stream, the back-end
// stand-in, and the verb as a child process with a fake library playing the chat.
#include "backend_standin.hpp"
#include "chat_client.hpp"
#include "chat_options.hpp"
#include "chat_view.hpp"
#include "json_file.hpp"
#include "terminal_text.hpp"
#include "process_driver.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace corvo::host;
using namespace std::chrono_literals;
using corvo::test::ChildProcess;
using corvo::test::SpawnOptions;

constexpr auto chat_io_timeout = 20s;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "corvo-chat-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string chat_file_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

fs::path write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    return path;
}

// ---- options and the model file ----

std::expected<ChatOptions, std::string> parse_words(std::vector<std::string> words) {
    std::vector<char*> args;
    for (auto& w : words) args.push_back(w.data());
    return parse_chat_options(args);
}

TEST(ChatOptions, ReadsTheVerbsArgumentsAndRefusesWhatItCannotRun) {
    auto full = parse_words({"--workspace", "/w", "--data-dir=/d", "--model", "m.json", "--yes", "fix the bug"});
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->workspace, "/w");
    EXPECT_EQ(full->data_dir, "/d");
    EXPECT_EQ(full->model_file, "m.json");
    EXPECT_TRUE(full->yes);
    EXPECT_EQ(full->message, "fix the bug");
    EXPECT_FALSE(parse_words({"--workspace", "/w", "hi"})->yes);
    EXPECT_FALSE(full->v2);
    EXPECT_FALSE(full->continue_newest);
    EXPECT_FALSE(full->session);
    EXPECT_TRUE(parse_words({"--workspace", "/w", "--v2", "hi"})->v2);
    EXPECT_TRUE(parse_words({"--workspace", "/w", "--continue", "hi"})->continue_newest);
    EXPECT_EQ(parse_words({"--workspace", "/w", "--session=s-7", "hi"})->session, "s-7");
    EXPECT_EQ(parse_words({"--workspace", "/w", "--agent", "custom_1", "hi"})->agent, "custom_1");
    EXPECT_FALSE(full->agent);
    EXPECT_EQ(parse_words({"--workspace", "/w", "--commands", "c.json", "hi"})->commands, "c.json");
    EXPECT_FALSE(full->commands);
    EXPECT_EQ(parse_words({"--workspace", "/w", "--mention", "a.ts", "--mention=/x/b.ts", "hi"})->mentions,
              (std::vector<std::string>{"a.ts", "/x/b.ts"}));
    EXPECT_TRUE(full->mentions.empty());

    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"hi"}, "--workspace DIR is required"},
        {{"--workspace", "/w"}, "the message is missing or empty"},
        {{"--workspace", "/w", "  "}, "the message is missing or empty"},
        {{"--workspace", "/w", "two", "words"}, "give the message as one argument (quote it)"},
        {{"--workspace"}, "--workspace needs a value"},
        {{"--workspace=", "hi"}, "--workspace needs a non-empty value"},
        {{"--workspace", "/w", "--yes=1", "hi"}, "--yes takes no value"},
        {{"--workspace", "/w", "--v2=no", "hi"}, "--v2 takes no value"},
        {{"--workspace", "/w", "--agent=", "hi"}, "--agent needs a non-empty value"},
        {{"--workspace", "/w", "--model-file", "x", "hi"}, "unknown argument: --model-file"},
        {{"--workspace", "/w", "--continue=yes", "hi"}, "--continue takes no value"},
        {{"--workspace", "/w", "--commands=", "hi"}, "--commands needs a non-empty value"},
        {{"--workspace", "/w", "--mention", "hi"}, "the message is missing or empty"},
        {{"--workspace", "/w", "--session", "hi"}, "the message is missing or empty"},
        {{"--workspace", "/w", "--continue", "--session", "s-1", "hi"}, "give --continue or --session ID, not both"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_words(c.args);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
}

TEST(ChatModelFile, NamesAnOpenAiCompatibleEndpointAndNeverAKey) {
    TempFolder dir;
    auto file = [&](const std::string& text) { return write_text(dir.path() / "model.json", text).string(); };
    auto model = read_chat_model(file(R"({"provider":"openai","base_url":"https://api.example.com/v1","model":"gpt-x"})"));
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->base_url, "https://api.example.com/v1");
    EXPECT_EQ(model->model, "gpt-x");
    EXPECT_EQ(model->config_name, "gpt-x");
    EXPECT_EQ(read_chat_model(file(R"({"provider":"openai","base_url":"http://h","model":"m","config_name":"mine"})"))
                  ->config_name,
              "mine");
    auto settings = read_chat_model(
        file(R"({"provider":"openai","base_url":"http://h","model":"m","extra_config":{"v3_custom_rules_max_chars":100}})"));
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->extra_config, (boost::json::object{{"v3_custom_rules_max_chars", 100}}));

    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {R"({"provider":"openai","model":"m"})", "\"base_url\" is missing"},
        {R"({"provider":"openai","base_url":"http://h","model":""})", "\"model\" must be a non-empty text"},
        {R"({"provider":"openai","base_url":"http://h","model":"m","api_key":"sk-1"})",
         "unknown member \"api_key\" (the key comes from CORVO_CHAT_API_KEY, never from the file)"},
        {R"({"provider":"anthropic","base_url":"http://h","model":"m"})",
         "provider \"anthropic\": only \"openai\" (an OpenAI-compatible endpoint) is served"},
        {R"({"provider":"openai","base_url":"ftp://h","model":"m"})", "base_url \"ftp://h\" is not an http:// or https:// address"},
        {R"({"provider":"openai","base_url":"http://h","model":7})", "\"model\" must be a non-empty text"},
        {R"({"provider":"openai","base_url":"http://h","model":"m","extra_config":100})", "\"extra_config\" must be an object"},
    };
    for (const auto& c : cases) {
        auto read = read_chat_model(file(c.text));
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error);
    }
    EXPECT_FALSE(read_chat_model((dir.path() / "missing.json").string()));
}

// The files the host is given (--model, --boot-config, --commands, --editors) are read only when
// they are regular files within the bound: a FIFO held the host forever, /dev/zero ended it out of
// memory.
TEST(HostFiles, OnlyARegularFileWithinTheBoundIsRead) {
    TempFolder dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = dir.path() / "huge.json";
    { std::ofstream(huge) << "{}"; }
    fs::resize_file(huge, max_read_file_bytes + 1);  // sparse: takes no room on disk
    const auto fine = write_text(dir.path() / "fine.json", R"({"a":1})");
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.path().string(), "cannot read file: Is a directory"},
        {fifo.string(), "cannot read file: not a regular file"},
        {"/dev/zero", "cannot read file: not a regular file"},
        {huge.string(), "cannot read file: File too large"},
    };
    for (const auto& c : cases) {
        auto read = std::async(std::launch::async, [&] { return read_json_object_file(c.path); });
        ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << c.path;
        auto got = read.get();
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error(), c.error);
    }
    EXPECT_EQ(read_json_object_file(fine.string()), (json::object{{"a", 1}}));
}

// ---- the terminal view ----

json::object event(const char* name, json::object payload) {
    return {{"code", 0}, {"message", ""}, {"data", {{"event", name}, {"payload", std::move(payload)}}}};
}

json::object item(const char* id, json::object call, const char* confirm = nullptr, const char* thought = "") {
    json::object payload{{"id", id}, {"task_id", "task-9"}, {"thought", thought}, {"tool_call_info", std::move(call)}};
    if (confirm) payload["confirm_info"] = json::object{{"confirm_status", confirm}, {"auto_confirm", false}};
    return event("plan_item", std::move(payload));
}

json::object tool_call_of(const char* id, const char* name, json::value params, json::value result = nullptr) {
    return {{"id", id}, {"name", name}, {"params", std::move(params)}, {"result", std::move(result)}};
}

std::string shown_replies(ChatView& view, std::initializer_list<json::object> replies) {
    std::string text;
    for (const auto& reply : replies) text += view.on_reply(reply).text;
    return text;
}

TEST(ChatView, StreamsTextAndPrintsOneLinePerCallOnceItHasItsResult) {
    ChatView view;
    json::object ok{{"status", "success"}, {"error_message", ""}, {"data", {{"content", "first\nsecond"}}}};
    auto text = shown_replies(view, {
                                event("text_message", {{"content", "Let me look"}}),
                                event("text_message", {{"content", " at it."}}),
                                item("p1", tool_call_of("c1", "view_files", {{"file_path", "src/a.cpp"}})),
                                item("p1", tool_call_of("c1", "view_files", {{"file_path", "src/a.cpp"}}, ok)),
                                // the same call again prints nothing more
                                item("p1", tool_call_of("c1", "view_files", {{"file_path", "src/a.cpp"}}, ok)),
                                item("p2", tool_call_of("c2", "edit_file_update", json::string(R"({"file_path":"b.txt"})"),
                                                        json::string(R"({"status":"failed","error_message":"no match"})"))),
                                event("done", {{"status", "completed"}}),
                            });
    EXPECT_EQ(text,
              "Let me look at it.\n"
              "-> view_files src/a.cpp [success] first\n"
              "-> edit_file_update b.txt [failed] no match\n");
    EXPECT_EQ(view.done_status(), "completed");
    EXPECT_FALSE(view.failure());
}

TEST(ChatView, ACallLeftRunningIsShownWhenTheTurnCompletes) {
    json::object running{{"status", "running"}, {"error_message", ""}, {"data", {{"command_id", "cmd-1"}}}};
    json::object ok{{"status", "success"}, {"error_message", ""}, {"data", {{"content", "x"}}}};
    const auto replies = [&](const char* end) {
        return std::vector<json::object>{
            item("p1", tool_call_of("c1", "RunCommand", {{"command", "npm run dev"}}, running)),
            item("p2", tool_call_of("c2", "Read", {{"file_path", "a.txt"}}, running)),
            item("p2", tool_call_of("c2", "Read", {{"file_path", "a.txt"}}, ok)),
            event("done", {{"status", end}}),
        };
    };
    ChatView view;
    std::string text;
    for (const auto& r : replies("completed")) text += view.on_reply(r).text;
    EXPECT_EQ(text,
              "-> Read a.txt [success] x\n"
              "-> RunCommand npm run dev [running]\n");
    // A turn that did not complete says nothing of calls it left.
    ChatView canceled;
    text.clear();
    for (const auto& r : replies("canceled")) text += canceled.on_reply(r).text;
    EXPECT_EQ(text, "-> Read a.txt [success] x\n");
}

TEST(ChatView, ShowsAThoughtOnceWhetherItComesWholeOrInPieces) {
    ChatView view;
    EXPECT_EQ(shown_replies(view, {item("p1", {}, nullptr, "I will"), item("p1", {}, nullptr, "I will read"),
                                   item("p1", {}, nullptr, "I will read"), item("p2", {}, nullptr, " it."),
                                   event("done", {{"status", "completed"}})}),
              "I will read it.\n");
}

TEST(ChatView, HandsOutAHeldCallOnceAndPrintsItsOutcome) {
    ChatView view;
    EXPECT_EQ(view.on_reply(event("text_message", {{"content", "Cleaning up"}})).text, "Cleaning up");
    auto waiting = item("p1", tool_call_of("c7", "run_command", {{"command", "rm -rf build"}}), "unconfirmed");
    auto first = view.on_reply(waiting);
    // The question goes on a line of its own.
    EXPECT_EQ(view.end_line(), "\n");
    EXPECT_EQ(view.end_line(), "");
    ASSERT_TRUE(first.held);
    EXPECT_TRUE(ChatView::may_hold(waiting));
    EXPECT_EQ(first.held->task_id, "task-9");
    EXPECT_EQ(first.held->toolcall_id, "c7");
    EXPECT_EQ(first.held->tool_name, "run_command");
    EXPECT_EQ(first.held->main_argument, "rm -rf build");
    EXPECT_EQ(first.text, "");
    EXPECT_FALSE(view.on_reply(waiting).held);
    EXPECT_EQ(view.on_reply(item("p1", tool_call_of("c7", "run_command", {{"command", "rm -rf build"}}), "skipped")).text,
              "-> run_command rm -rf build [skipped]\n");
}

// Only an item waiting for the user's decision may hold a call: every other reply can be shown
// where it arrives.
TEST(ChatView, OnlyAnUnconfirmedItemMayHoldACall) {
    auto call = [] { return tool_call_of("c7", "run_command", {{"command", "ls"}}); };
    EXPECT_TRUE(ChatView::may_hold(item("p1", call(), "unconfirmed")));
    for (const auto& reply : {event("text_message", {{"content", "hi"}}), item("p1", call()), item("p1", call(), "confirmed"),
                              item("p1", call(), "skipped"), event("done", {{"status", "completed"}})})
        EXPECT_FALSE(ChatView::may_hold(reply)) << json::serialize(reply);
}

// A stream's replies go to its taker where they arrive while none waits before them; one it
// leaves, and every later one until the reader has taken them, reach next_reply in order.
TEST(ChatClient, TheTakerSeesOnlyRepliesNothingWaitsBefore) {
    LineOutput unused(-1);
    DrainTracker tracker;
    SerialExecutor inbound("test inbound"), answers("test answers");
    IdeConnection ide(unused, tracker, CommandTable(), nullptr, inbound, answers);
    ChatClient client(ide);
    auto content_of = [](const json::object& reply) {
        return std::string(reply.at("data").at("payload").at("content").as_string());
    };
    std::vector<std::string> taken;
    client.take_replies("s1", [&](const json::object& reply) {
        if (content_of(reply) == "ask") return false;
        taken.push_back(content_of(reply));
        return true;
    });
    auto arrive = [&](const char* content, bool last = false) {
        json::object params{{"data", {{"params", event("text_message", {{"content", content}})}}}};
        if (last) params["meta"] = json::object{{"done", true}};
        client.on_message(json::object{{"jsonrpc", "2.0"}, {"method", "rpc.stream.s1"}, {"params", std::move(params)}});
    };
    arrive("a");
    arrive("ask");
    arrive("b");
    auto next = [&] {
        auto reply = client.next_reply("s1");
        return reply ? content_of(*reply) : std::string("(end)");
    };
    EXPECT_EQ(next(), "ask");
    arrive("c");  // the reader is busy with "ask"
    EXPECT_EQ(next(), "b");
    EXPECT_EQ(next(), "c");
    arrive("d", true);
    EXPECT_EQ(next(), "d");
    EXPECT_EQ(next(), "(end)");
    EXPECT_EQ(taken, std::vector<std::string>{"a"});
    inbound.stop();
    answers.stop();
}

// v3 items carry a result with status "running" until the call ran: held while unconfirmed, and
// no outcome until the call ends (a confirmed command shows it started).
TEST(ChatView, ARunningResultIsNoOutcome) {
    ChatView view;
    const json::object running{{"status", "running"}, {"data", json::object{}}};
    const json::object ok{{"status", "success"}, {"data", {{"output", "gone"}}}};
    const json::object params{{"command", "rm notes.txt"}};
    auto waiting = view.on_reply(item("p1", tool_call_of("c1", "RunCommand", params, running), "unconfirmed"));
    ASSERT_TRUE(waiting.held);
    EXPECT_EQ(waiting.held->toolcall_id, "c1");
    EXPECT_EQ(waiting.held->item_id, "p1");
    EXPECT_EQ(waiting.text, "");
    EXPECT_EQ(shown_replies(view, {item("p1", tool_call_of("c1", "RunCommand", params, running), "confirmed"),
                                   item("p1", tool_call_of("c1", "RunCommand", params, ok), "confirmed")}),
              "-> RunCommand rm notes.txt [running]\n-> RunCommand rm notes.txt [success] gone\n");
    ChatView declined;
    ASSERT_TRUE(declined.on_reply(item("p2", tool_call_of("c2", "RunCommand", params, running), "unconfirmed")).held);
    EXPECT_EQ(shown_replies(declined, {item("p2", tool_call_of("c2", "RunCommand", params, running), "skipped")}),
              "-> RunCommand rm notes.txt [skipped]\n");
}

// A file write's result counts the lines its parameters wrote when the result does not.
TEST(ChatView, AWriteCountsTheLinesItsParametersWrote) {
    const json::object added{{"data", {{"changes", json::array{json::object{{"file_action", "added"}}}}}}};
    const json::object modified{{"data", {{"changes", json::array{json::object{{"file_action", "modified"}}}}}}};
    EXPECT_EQ(short_result_of(added, json::object{{"content", "a\nb\nc"}}), "created 3 lines");
    EXPECT_EQ(short_result_of(modified, json::object{{"content", "a\n"}}), "wrote 1 line");
    EXPECT_EQ(short_result_of(modified, nullptr), "changed");
}

// The v3 process streams its Write as "write_to_file": the terminal says Write, the decision keeps
// the streamed name. The turn's finish has no line, its answer streams as the item's thought.
TEST(ChatView, ShowsTheNameTheModelCalledAndNoLineForTheFinish) {
    const json::object ok{{"status", "success"}, {"data", {{"changes", json::array{json::object{{"file_action", "added"},
                                                                                                {"diff_info", {{"insert_line_count", 2}}}}}}}}};
    const json::object finished{{"status", "success"}, {"data", {{"summary", ""}, {"products", nullptr}}}};
    const json::object params{{"file_path", "a.txt"}, {"rewrite", false}};
    for (auto road : {AgentRoad::v3, AgentRoad::v2}) {
        const std::string name = road == AgentRoad::v3 ? "Write" : "write_to_file";
        SCOPED_TRACE(name);
        ChatView view(road);
        auto held = view.on_reply(item("p1", tool_call_of("c1", "write_to_file", params), "unconfirmed"));
        ASSERT_TRUE(held.held);
        EXPECT_EQ(held.held->tool_name, "write_to_file");
        EXPECT_EQ(held.held->shown_name, name);
        EXPECT_EQ(shown_replies(view, {item("p1", tool_call_of("c1", "write_to_file", params, ok), "confirmed"),
                                       item("p2", tool_call_of("c2", "finish", {{"summary", "All done."}}), nullptr, "All done."),
                                       item("p2", tool_call_of("c2", "finish", {{"summary", "All done."}}, finished), nullptr,
                                            "All done."),
                                       event("done", {{"status", "completed"}})}),
                  "-> " + name + " a.txt [success] created 2 lines\nAll done.\n");
    }
    // The plan loop streams these under the IDE's names of what they do.
    for (auto [streamed, called] : {std::pair{"edit_file_update_fc", "update_file"}, std::pair{"edit_file_rename", "rename_file"},
                                    std::pair{"view_folder", "list_dir"}, std::pair{"view_files", "view_files"}}) {
        EXPECT_EQ(called_tool_name(AgentRoad::v2, streamed), called);
        EXPECT_EQ(called_tool_name(AgentRoad::v3, streamed), streamed);
    }
    // A summary the model wrote only into the finish call is the answer: shown as text once.
    ChatView quiet(AgentRoad::v3);
    EXPECT_EQ(shown_replies(quiet, {item("p1", tool_call_of("c1", "finish", {{"summary", "Wrote it."}})),
                                    item("p1", tool_call_of("c1", "finish", {{"summary", "Wrote it."}}, finished)),
                                    item("p1", tool_call_of("c1", "finish", {{"summary", "Wrote it."}}, finished)),
                                    event("done", {{"status", "completed"}})}),
              "Wrote it.\n");
}

// A command shows its line when it may start, and its outcome when it ends: one that exits with
// another status than 0 is failed, whatever the call's own status.
TEST(ChatView, ACommandShowsItsStartAndItsExitStatus) {
    const json::object params{{"command", "make test"}};
    const auto ended = [](int code) {
        return json::object{{"status", "success"},
                            {"data", {{"stdout", code == 0 ? "ok\n" : "error: 2 tests failed\n"}, {"status", "Exited"}, {"exit_code", code}}}};
    };
    const json::object running{{"status", "running"}, {"data", json::object{}}};
    ChatView view(AgentRoad::v3);
    EXPECT_EQ(shown_replies(view, {item("p1", tool_call_of("c1", "RunCommand", params, running)),
                                   item("p1", tool_call_of("c1", "RunCommand", params, running), "confirmed"),
                                   item("p1", tool_call_of("c1", "RunCommand", params, running), "confirmed")}),
              "-> RunCommand make test [running]\n");
    EXPECT_EQ(view.on_reply(event("text_message", {{"content", "Checking"}})).text, "Checking");
    EXPECT_EQ(shown_replies(view, {item("p1", tool_call_of("c1", "RunCommand", params, ended(2)), "confirmed"),
                                   item("p2", tool_call_of("c2", "RunCommand", params), "confirmed"),
                                   item("p2", tool_call_of("c2", "RunCommand", params, ended(0)), "confirmed"),
                                   event("done", {{"status", "completed"}})}),
              "\n-> RunCommand make test [failed] exit 2: error: 2 tests failed\n"
              "-> RunCommand make test [running]\n"
              "-> RunCommand make test [success] exit 0\n");
}

TEST(ChatView, AnErrorReplyIsTheTurnsFailure) {
    ChatView view;
    EXPECT_EQ(view.on_reply({{"code", 4026}, {"message", "too long"}, {"data", nullptr}}).text, "");
    ASSERT_TRUE(view.failure());
    EXPECT_EQ(view.failure()->code, 4026);
    EXPECT_EQ(view.failure()->message, "too long");
    EXPECT_FALSE(view.done_status());
}

TEST(ChatView, MainArgumentsAndShortResults) {
    struct Case {
        json::value params;
        std::string argument;
    } arguments[] = {
        {json::object{{"command", "ls -la"}, {"cwd", "/x"}}, "ls -la"},
        {json::object{{"files", json::array{"a", "b", "c"}}}, "a (+2)"},
        {json::object{{"files", json::array{json::object{{"file_path", "src/x.h"}, {"start_line", 1}}}}}, "src/x.h"},
        {json::object{{"line", 3}, {"other", "text"}}, "text"},
        // A search shows its pattern before the folder it searches.
        {json::object{{"pattern", "TODO"}, {"path", "/src"}}, "TODO"},
        {json::object{{"file_pattern", "*.ts"}, {"dir_path", "/src"}}, "*.ts"},
        {json::string(R"({"path":"dir"})"), "dir"},
        {json::object{{"command", "echo a\necho b"}}, "echo a echo b"},
        {json::object{{"n", 1}}, ""},
        {nullptr, ""},
    };
    for (const auto& c : arguments) EXPECT_EQ(main_argument_of(c.params), c.argument) << json::serialize(c.params);
    EXPECT_EQ(main_argument_of(json::object{{"command", std::string(200, 'x')}}), std::string(80, 'x') + "...");

    struct Result {
        json::value result;
        std::string text;
    } results[] = {
        {json::object{{"status", "failed"}, {"error_message", "boom"}, {"data", "x"}}, "boom"},
        {json::object{{"status", "success"}, {"data", {{"summary", "done it"}}}}, "done it"},
        {json::object{{"data", json::string(R"({"output":"3 passed"})")}}, "3 passed"},
        // Data it cannot say in a few words is left out, never shown as JSON.
        {json::object{{"data", {{"n", 2}}}}, ""},
        {json::object{{"status", "failed"}, {"error_message", "\nfirst error\nsecond error"}}, "first error"},
        // Commands: their exit status, and the first line of a failure's output.
        {json::object{{"status", "success"}, {"data", {{"stdout", "fine\n"}, {"status", "Exited"}, {"exit_code", 0}}}}, "exit 0"},
        {json::object{{"status", "success"}, {"data", {{"stdout", "\noops\nmore"}, {"status", "Exited"}, {"exit_code", 3}}}},
         "exit 3: oops"},
        // File changes.
        {json::object{{"data", {{"changes", json::array{json::object{{"file_action", "added"},
                                                                      {"diff_info", {{"insert_line_count", 12}}}}}}}}},
         "created 12 lines"},
        {json::object{{"data", {{"changes", json::array{json::object{{"file_action", "added"}}}}}}}, "created"},
        {json::object{{"data", {{"changes", json::array{json::object{{"file_action", "modified"},
                                                                      {"diff_info", {{"insert_line_count", 2}, {"delete_line_count", 1}}}},
                                                        json::object{{"file_action", "deleted"}}}}}}},
         "+2 -1 lines (+1 more)"},
        {json::object{{"data", {{"changes", json::array{json::object{{"file_action", "deleted"}}}}}}}, "deleted"},
        // Searches.
        {json::object{{"data", {{"match_files", 1}, {"match_lines", 0}, {"output_mode", "files_with_matches"}}}}, "1 file"},
        {json::object{{"data", {{"match_files", 2}, {"match_lines", 5}, {"output_mode", "content"}}}}, "5 lines in 2 files"},
        {json::object{{"data", {{"match_files", 0}, {"match_lines", 1}, {"output_mode", "content"}}}}, "1 line"},
        {json::object{{"data", {{"match_files", 2}, {"match_occurrences", 7}, {"output_mode", "count"}}}}, "7 matches in 2 files"},
        {json::object{{"data", {{"reach_limit", false}, {"files", json::array{json::object{}, json::object{}}}}}}, "2 files"},
        {json::object{{"data", {{"result", ""},
                                {"files", json::array{json::object{{"name", "f"}, {"filePath", "a.py"}},
                                                      json::object{{"name", "g"}, {"filePath", "a.py"}},
                                                      json::object{{"name", "h"}, {"filePath", "b.py"}}}}}}},
         "3 matches in 2 files"},
        {json::object{{"data", {{"results", json::array{json::object{{"lines", json::array{1, 2}}},
                                                        json::object{{"lines", json::array{3}}}}}}}},
         "3 lines in 2 files"},
        {json::object{{"status", "success"}}, ""},
        {nullptr, ""},
    };
    for (const auto& c : results) EXPECT_EQ(short_result_of(c.result), c.text) << json::serialize(c.result);
}

// ---- the back-end stand-in ----

TEST(BackendStandin, AnswersTheCatalogueAndThePromptAndRefusesEverythingElse) {
    auto catalogue = standin_answer("/api/ide/v1/get_detail_param", "{}");
    EXPECT_EQ(catalogue.status, 200u);
    const auto& data = catalogue.body.as_object();
    auto switches = json::parse(data.at("metadata").at("client_config").as_string());
    EXPECT_FALSE(switches.as_object().contains("enable_agent_process_v3"));
    auto kept = standin_answer("/api/ide/v1/get_detail_param", "{}", StandinRoad::v2);
    EXPECT_EQ(json::parse(kept.body.at("metadata").at("client_config").as_string()).at("enable_agent_process_v3"), false);
    const auto& config = data.at("config_info_list").at(0).as_object();
    EXPECT_EQ(config.at("config_name"), "custom_model_placeholder");
    EXPECT_EQ(json::parse(config.at("extra_config").as_string()).at("native_function_call"), true);

    auto prompt = standin_answer("api/ide/v1/llm_raw_chat_prompt", R"({"messages":[
        {"role":"system","content":[{"type":"text","text":"be brief","image_url":null,"cache_control":null}],
         "name":null,"tool_call_id":null,"tool_calls":null,"extra_info":null},
        {"role":"assistant","content":[],"tool_calls":[{"index":0,"id":"t1","type":"function",
         "function_call":{"name":"view_files","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"t1","content":[{"type":"image_url","image_url":{"url":"data:x"}}]}]})");
    EXPECT_EQ(prompt.status, 200u);
    EXPECT_EQ(prompt.body, json::parse(R"({"messages":[
        {"role":"system","content":[{"type":"text","text":"be brief"}]},
        {"role":"assistant","content":[],"tool_calls":[{"index":0,"id":"t1","type":"function",
         "function_call":{"name":"view_files","arguments":"{}"}}]},
        {"role":"tool","tool_call_id":"t1","content":[{"type":"image_url","text":"data:x"}]}]})"));

    EXPECT_EQ(standin_answer("/api/ide/v1/llm_raw_chat_prompt", R"({"messages":[]})").status, 400u);
    EXPECT_EQ(standin_answer("/api/ide/v1/llm_raw_chat_prompt", "not json").status, 400u);
    EXPECT_EQ(standin_answer("/api/ide/v2/llm_raw_chat", "{}").status, 404u);

    auto audit = standin_answer("/api/ide/v1/tenant/report_audit_log", R"({"audit_log_type":55,"content":"x"})");
    EXPECT_EQ(audit.status, 200u);
    EXPECT_EQ(audit.body, json::parse(R"({"code":0})"));
    EXPECT_EQ(standin_answer("/api/ide/v1/tenant/report_audit_log", R"({"content":"x"})").status, 400u);
}

TEST(BackendStandin, ServesOverHttpOn127001AndCountsTheCatalogueCalls) {
    auto standin = BackendStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    ASSERT_TRUE((*standin)->url().starts_with("http://127.0.0.1:"));
    const auto port = static_cast<unsigned short>(std::stoi((*standin)->url().substr(17)));

    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    boost::beast::flat_buffer buffer;
    // Two requests on one connection.
    for (auto [target, status] : {std::pair{"/api/ide/v1/get_detail_param", 200}, {"/api/ide/v1/other?x=1", 404}}) {
        http::request<http::string_body> request{http::verb::post, target, 11};
        request.set(http::field::host, "127.0.0.1");
        request.body() = R"({"function":"builder"})";
        request.prepare_payload();
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        EXPECT_EQ(response.result_int(), static_cast<unsigned>(status)) << target;
        EXPECT_TRUE(json::parse(response.body()).is_object());
    }
    EXPECT_EQ((*standin)->catalogue_calls(), 1u);
    // Destroyed with the connection still open.
    standin->reset();
}

// Connections held open at once are each answered, whichever of them speaks first.
TEST(BackendStandin, ServesConnectionsHeldOpenAtOnce) {
    auto standin = BackendStandin::start();
    ASSERT_TRUE(standin) << standin.error();
    const auto port = static_cast<unsigned short>(std::stoi((*standin)->url().substr(17)));
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        open.back()->connect({boost::asio::ip::address_v4::loopback(), port});
    }
    for (int round = 0; round < 2; ++round)
        for (auto it = open.rbegin(); it != open.rend(); ++it) {
            http::request<http::string_body> request{http::verb::post, "/api/ide/v1/get_detail_param", 11};
            request.set(http::field::host, "127.0.0.1");
            request.body() = "{}";
            request.prepare_payload();
            http::write(**it, request);
            boost::beast::flat_buffer buffer;
            http::response<http::string_body> response;
            http::read(**it, buffer, response);
            EXPECT_EQ(response.result_int(), 200u);
        }
    EXPECT_EQ((*standin)->catalogue_calls(), 6u);
}

// A stand-in of its own and one connection to it.
struct StandinConnection {
    std::unique_ptr<BackendStandin> standin;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    boost::beast::flat_buffer buffer;

    StandinConnection() {
        auto started = BackendStandin::start();
        if (!started) throw std::runtime_error(started.error());
        standin = std::move(*started);
        const auto port = static_cast<unsigned short>(std::stoi(standin->url().substr(17)));
        socket.connect({boost::asio::ip::address_v4::loopback(), port});
    }

    static boost::beast::http::request<boost::beast::http::string_body> post(const char* target, std::string body) {
        boost::beast::http::request<boost::beast::http::string_body> request{boost::beast::http::verb::post, target, 11};
        request.set(boost::beast::http::field::host, "127.0.0.1");
        request.body() = std::move(body);
        request.prepare_payload();
        return request;
    }

    boost::beast::http::response<boost::beast::http::string_body> read_reply() {
        boost::beast::http::response<boost::beast::http::string_body> reply;
        boost::beast::http::read(socket, buffer, reply);
        return reply;
    }
};

// A prompt request larger than what one read takes, sent in one write with a request behind it:
// both are read whole and answered in order on the connection.
TEST(BackendStandin, ReadsARequestLongerThanOneReadAndTheOneBehindIt) {
    StandinConnection c;
    const std::string text(200 * 1024, 'x');
    json::object part{{"type", "text"}, {"text", text}};
    json::object message{{"role", "user"}, {"content", json::array{part}}};
    std::ostringstream both;
    both << c.post("/api/ide/v1/llm_raw_chat_prompt", json::serialize(json::object{{"messages", json::array{message}}}))
         << c.post("/api/ide/v1/get_detail_param", "{}");
    boost::asio::write(c.socket, boost::asio::buffer(both.str()));

    auto first = c.read_reply();
    EXPECT_EQ(first.result_int(), 200u);
    EXPECT_EQ(json::parse(first.body()), json::parse(json::serialize(json::object{{"messages", json::array{message}}})));
    auto second = c.read_reply();
    EXPECT_EQ(second.result_int(), 200u);
    EXPECT_EQ(c.standin->catalogue_calls(), 1u);
}

// The reply to a prompt of every kind of message, byte for byte: nulls left out (a null content
// becomes an empty one at the end), content parts as {type, text[, cache_control]}, tool calls
// without their nulls, extra_info cut to model, version and content in that order, and what is not
// an object passed through.
TEST(BackendStandin, AnswersAPromptOfEveryKindOfMessageWithTheseBytes) {
    StandinConnection c;
    boost::beast::http::write(c.socket, c.post("/api/ide/v1/llm_raw_chat_prompt", R"({"model":"m-1","messages":[
        {"role":"system","content":[{"text":"be \"brief\"\n","type":"text","image_url":null,
          "cache_control":{"type":"ephemeral","ttl":1.5e3}}],"name":null,
         "extra_info":{"content":"c","junk":1,"model":null,"version":"v2"}},
        {"content":null,"role":"user","name":"caf\u00e9"},
        {"role":"user","content":"plain","tool_calls":null,"extra_info":"kept"},
        {"role":"assistant","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"},
          "cache_control":null},{"type":"other","text":5},"loose",{"type":"image_url","image_url":"x"},
          {"type":"image_url"}],
         "tool_calls":[{"id":"t1","type":"function","index":null,"function":{"name":"Read","arguments":"{\"a\":null}"}},
          "odd",{"id":null},[null]],"extra_info":{}},
        "not an object",[1,null],
        {"role":"tool","tool_call_id":"t1","content":[{"text":"-0.0 1e400"}],"extra_info":{"model":-7,"version":[],"content":{"a":null}},"n":-0.0}]})"));
    auto reply = c.read_reply();
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(reply.body(), R"({"messages":[{"role":"system","content":[{"type":"text","text":"be \"brief\"\n","cache_control":{"type":"ephemeral","ttl":1.5E3}}],)"
                           R"("extra_info":{"version":"v2","content":"c"}},)"
                           R"({"role":"user","name":"café","content":[]},{"role":"user","content":"plain","extra_info":"kept"},)"
                           R"({"role":"assistant","content":[{"type":"image_url","text":"data:image/png;base64,AAAA"},{"type":"text","text":""},)"
                           R"("loose",{"type":"image_url","text":""},{"type":"image_url","text":""}],)"
                           R"("tool_calls":[{"id":"t1","type":"function","function":{"name":"Read","arguments":"{\"a\":null}"}},"odd",{},[null]],"extra_info":{}},)"
                           R"("not an object",[1,null],{"role":"tool","tool_call_id":"t1","content":[{"type":"text","text":"-0.0 1e400"}],)"
                           R"("extra_info":{"model":-7,"version":[],"content":{"a":null}},"n":-0E0}]})");
}

// ---- the verb with a fake library ----

class ChatVerb : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(workspace());
        write_text(model_file(), R"({"provider":"openai","base_url":"https://models.example.com/v1","model":"m-1"})");
    }
    fs::path workspace() const { return dir_.path() / "ws"; }
    fs::path data() const { return dir_.path() / "data"; }
    fs::path model_file() const { return dir_.path() / "model.json"; }

    ChildProcess& start(std::vector<std::string> extra, std::map<std::string, std::string> env = {}) {
        std::vector<std::string> args{"chat", "--lib", FAKE_CHAT_PLUGIN_PATH, "--workspace", workspace().string(),
                                      "--data-dir", data().string(), "--model", model_file().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        env.emplace("CORVO_CHAT_API_KEY", key);
        // A key of one's own, unless a test takes them away.
        env.emplace("CORVO_DB_KEY_MATERIAL", "chat test material");
        env.emplace("CORVO_DB_KEY_SALT", "00112233445566778899aabbccddeeff");
        child_ = std::make_unique<ChildProcess>(SpawnOptions{.program = CORVO_HOST_PATH, .args = args, .env = env});
        return *child_;
    }
    struct Run {
        int status = -1;
        std::string out;
        std::string err;
    };
    Run finish() {
        Run run;
        for (const auto& line : child_->read_remaining_lines(chat_io_timeout)) run.out += line + "\n";
        run.status = child_->wait_exit(chat_io_timeout).value_or(-1);
        run.err = child_->stderr_text();
        return run;
    }
    std::vector<json::object> requests() const {
        std::vector<json::object> out;
        std::ifstream in(data() / "fake-chat-requests.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
        return out;
    }

    const std::string key = "sk-test-0123456789-secret";
    TempFolder dir_;
    std::unique_ptr<ChildProcess> child_;
};

TEST_F(ChatVerb, AChatThatCompletesPrintsItsTextAndCallsAndExitsZero) {
    start({"plain"});
    child_->close_stdin();
    auto run = finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Hello, world.\n-> view_files a.txt [success] line one\n");
    EXPECT_EQ(run.err, "corvo-host chat: session s-1\n");

    // The requests in their order, in the workspace, for the builder with the user's model.
    auto sent = requests();
    std::vector<std::string> methods;
    for (const auto& r : sent) methods.push_back(std::string(r.at("method").as_string()));
    EXPECT_EQ(methods, (std::vector<std::string>{"create_project", "model_list", "create_session", "chat"}));
    const std::string root = fs::canonical(workspace()).string();
    EXPECT_EQ(sent[0].at("data").at("absolute_path"), json::value(root));
    const auto& chat = sent[3];
    EXPECT_EQ(chat.at("data").at("agent_type"), "builder");
    EXPECT_EQ(chat.at("data").at("session_id"), "s-1");
    EXPECT_EQ(chat.at("client_info").at("agent_task_service_strategy"), "local");
    EXPECT_EQ(chat.at("client_info").at("project_id"), "p-1");
    EXPECT_EQ(chat.at("client_info").at("workspace_folders"), json::array{json::value(root)});
    // The key travels sealed, as the model client takes it (the real library opens it: chat_cli e2e).
    auto custom_model = chat.at("data").at("custom_model").as_object();
    ASSERT_TRUE(custom_model.contains("ak"));
    EXPECT_TRUE(custom_model.at("ak").is_string());
    EXPECT_EQ(std::string(custom_model.at("ak").as_string()).find(key), std::string::npos);
    EXPECT_FALSE(custom_model.at("ak").as_string().empty());
    custom_model.erase("ak");
    EXPECT_EQ(json::value(custom_model),
              json::parse(R"({"provider":"openai","is_preset":false,"config_name":"m-1","model_name":"m-1",
                  "display_model_name":"m-1","base_url":"https://models.example.com/v1","use_remote_service":false})"));
    // The key went to the library in the request, and is gone from the environment.
    for (const auto& r : sent) EXPECT_EQ(r.at("key_in_env"), false);

    // The IDE commands of the chat: commands run sandboxed, no diagnostics, no rules, the launcher.
    auto commands = json::parse(chat_file_text(data() / "fake-chat-commands.json"));
    const auto& auto_run = commands.at("getAutoRunConfig").at("data");
    EXPECT_EQ(auto_run.at("runModeVersion"), "v2");
    EXPECT_EQ(auto_run.at("ide").at("commandMode"), "whitelist");
    EXPECT_EQ(auto_run.at("commands").at("allowList"), json::array());
    EXPECT_EQ(commands.at("getDiagnostics"), json::parse(R"({"code":0,"data":[]})"));
    EXPECT_EQ(commands.at("getRulesDetails"), json::parse(R"({"code":0,"data":{"rules":[],"isComplete":true}})"));
    EXPECT_EQ(commands.at("getSandboxCliPath").at("code"), 0);
    EXPECT_TRUE(commands.at("getSandboxCliPath").at("data").as_string().ends_with("vemo-sandbox"));

    // The library's output is kept in the log of the data folder; never the key.
    auto log = chat_file_text(data() / "chat.log");
    EXPECT_NE(log.find("Successfully synced model info for SystemDiagnosis"), std::string::npos) << log;
    for (const auto& text : {run.out, run.err, log}) EXPECT_EQ(text.find(key), std::string::npos);
}

TEST_F(ChatVerb, AHeldCallAsksOnTheTerminal) {
    struct Case {
        std::vector<std::string> extra;
        std::string answer;  // typed on the terminal
        std::string decision;
        std::string out;
        // The v3 agent waits under the plan item's id, the v2 loop under the call's.
        std::string toolcall_id = "p2";
    } cases[] = {
        {{"held"}, "y", "confirm",
         "? run_command make test needs your approval. Run it? [y/N] -> run_command make test [success] all tests passed\n"},
        {{"held"}, "n", "skip", "? run_command make test needs your approval. Run it? [y/N] -> run_command make test [skipped]\n"},
        {{"held"}, "", "skip", "? run_command make test needs your approval. Run it? [y/N] -> run_command make test [skipped]\n"},
        {{"--yes", "held"}, "", "confirm",
         "? run_command make test: approved (--yes)\n-> run_command make test [success] all tests passed\n"},
        {{"--v2", "held"}, "y", "confirm",
         "? run_command make test needs your approval. Run it? [y/N] -> run_command make test [success] all tests passed\n",
         "c2"},
        // A command the sandbox refused would run outside it: --yes does not cover that, the user is asked.
        {{"--yes", "refused"}, "", "skip",
         "? run_command make test was refused by the sandbox. Run it outside the sandbox? [y/N] \n"
         "-> run_command make test [skipped]\n"},
        {{"--yes", "refused"}, "y", "confirm",
         "? run_command make test was refused by the sandbox. Run it outside the sandbox? [y/N] "
         "-> run_command make test [success] all tests passed\n"},
        {{"refused"}, "n", "skip",
         "? run_command make test was refused by the sandbox. Run it outside the sandbox? [y/N] "
         "-> run_command make test [skipped]\n"},
        // With the sandbox unavailable every command would run outside it: asked the same way.
        {{"--yes", "unavailable"}, "", "skip",
         "? run_command make test would run outside the sandbox: the sandbox is unavailable. Run it? [y/N] \n"
         "-> run_command make test [skipped]\n"},
        {{"--yes", "unavailable"}, "y", "confirm",
         "? run_command make test would run outside the sandbox: the sandbox is unavailable. Run it? [y/N] "
         "-> run_command make test [success] all tests passed\n"},
        // Approved, then refused by the sandbox: the second question is asked too (the terminal's
        // end answers it).
        {{"approved-refused"}, "y", "skip",
         "? run_command make test needs your approval. Run it? [y/N] "
         "? run_command make test was refused by the sandbox. Run it outside the sandbox? [y/N] \n"
         "-> run_command make test [skipped]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer + " " + c.extra[0] + " " + c.extra.back());
        std::error_code ec;
        fs::remove_all(data(), ec);
        start(c.extra);
        if (c.extra.front() != "--yes" || !c.answer.empty()) {
            ASSERT_TRUE(child_->write_line(c.answer));
        }
        child_->close_stdin();
        auto run = finish();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
        auto sent = requests();
        ASSERT_EQ(sent.size(), c.extra.back() == "approved-refused" ? 6u : 5u);
        EXPECT_EQ(sent.back().at("service"), "task");
        EXPECT_EQ(sent.back().at("data"), json::parse(R"({"task_id":"task-1","type":"tool_confirm","toolcall_id":")" +
                                                  c.toolcall_id + R"(","tool_name":"run_command","decision":")" +
                                                  c.decision + R"("})"));
    }
}

TEST_F(ChatVerb, AnythingButACompletedDoneExitsOneWithTheReason) {
    struct Case {
        std::string script;
        std::string error;
    } cases[] = {
        {"fail", "corvo-host chat: error 4026: the context is too long\ncorvo-host chat: session s-1\n"},
        {"cancel", "corvo-host chat: the chat ended canceled\ncorvo-host chat: session s-1\n"},
        {"silent", "corvo-host chat: the chat stream ended without \"done\"\ncorvo-host chat: session s-1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        start({c.script});
        child_->close_stdin();
        auto run = finish();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.error);
    }
}

TEST(TerminalText, ControlsReachTheTerminalOnlyAsText) {
    struct Case {
        std::string in;
        std::string shown;
    } cases[] = {
        {"plain text\tand a tab\n", "plain text\tand a tab\n"},
        {"\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
        {"\x1b]0;title\x07", "^[]0;title^G"},
        {std::string("nul\0del\x7f", 8), "nul^@del^?"},
        {"line\r\nnext\r\n", "line\r\nnext\r\n"},
        {"over\rwrite", "over^Mwrite"},
        {"piece\r", "piece"},
        {"\xc2\x9b" "2J and \xc2\x85", "\\u009b2J and \\u0085"},
        {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x94 \xf0\x9f\x98\x80"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        std::string scratch;
        EXPECT_EQ(terminal_text(c.in, scratch), c.shown);
    }
}

// What the model, a command or a file name says cannot drive the user's terminal.
TEST_F(ChatVerb, TerminalControlsInTheStreamArePrintedAsText) {
    start({"escapes"});
    child_->close_stdin();
    auto run = finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "red ^[[31mtext^[]0;title^G\r\nnext^Mover\n"
                       "-> view_files a^[[2Jb.txt [success] one\\u009b2J^?\n");
    EXPECT_EQ(run.err, "corvo-host chat: error 4026: too long^[[8m\ncorvo-host chat: session s-1\n");
}

// The library ends the process a moment after its fatal line, which the user sees with the log's place.
TEST_F(ChatVerb, TheLibrarysFatalLineReachesTheTerminal) {
    start({"fatal"});
    child_->close_stdin();
    auto run = finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "corvo-host chat: the library failed: Task panicked: the database ^[[31mis not^[[0m readable "
                       "(see " + (data() / "chat.log").string() + ")\n");
}

TEST_F(ChatVerb, CtrlCStopsTheRunningTurn) {
    start({"wait"});
    auto first = child_->read_line(chat_io_timeout);
    ASSERT_EQ(first, "Working...") << child_->stderr_text();
    child_->send_signal(SIGINT);
    auto run = finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "corvo-host chat: stopping the turn (Ctrl-C again ends at once)\n"
              "corvo-host chat: the chat ended canceled\n"
              "corvo-host chat: session s-1\n");
    auto sent = requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[4].at("method"), "stop_chat");
    EXPECT_EQ(sent[4].at("data").at("session_id"), "s-1");
    EXPECT_EQ(sent[4].at("data").at("user_message_id"), sent[3].at("data").at("message_id"));
}

// Ctrl-C while the question waits for its answer stops the turn at once, without the user having
// to press Enter, and sends no decision.
TEST_F(ChatVerb, CtrlCAtTheQuestionStopsTheTurnWithoutAnAnswer) {
    for (const auto& road : {std::vector<std::string>{"held"}, std::vector<std::string>{"--v2", "held"}}) {
        SCOPED_TRACE(road.front());
        std::error_code ec;
        fs::remove_all(data(), ec);
        start(road);
        ASSERT_TRUE(child_->wait_for_stdout("Run it? [y/N] ", chat_io_timeout)) << child_->stderr_text();
        child_->send_signal(SIGINT);
        // Standard input stays open: the turn ends without it.
        EXPECT_EQ(child_->wait_exit(chat_io_timeout), 1);
        EXPECT_EQ(child_->stderr_text(),
                  "corvo-host chat: stopping the turn (Ctrl-C again ends at once)\n"
                  "corvo-host chat: the chat ended canceled\n"
                  "corvo-host chat: session s-1\n");
        auto sent = requests();
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(sent[4].at("method"), "stop_chat");
    }
}

// --continue goes on with the project's newest session, --session ID with that one: the chat is
// sent in it and no new session is made; an unknown one is refused before any turn.
TEST_F(ChatVerb, GoesOnWithAnEarlierSession) {
    struct Case {
        std::vector<std::string> extra;
        std::string session;  // the chat's, "" when none was sent
        int status;
        std::string err;
    } cases[] = {
        {{"--continue", "plain"}, "s-9", 0, "corvo-host chat: session s-9\n"},
        {{"--session", "s-8", "plain"}, "s-8", 0, "corvo-host chat: session s-8\n"},
        {{"--session", "s-5", "plain"}, "", 2,
         "corvo-host chat: --session s-5: no such session of this workspace in the data folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra[1]);
        std::error_code ec;
        fs::remove_all(data(), ec);
        start(c.extra);
        child_->close_stdin();
        auto run = finish();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        std::vector<std::string> methods;
        for (const auto& r : requests()) {
            methods.push_back(std::string(r.at("method").as_string()));
            if (methods.back() == "get_sessions") {
                EXPECT_EQ(r.at("data").at("project_id"), "p-1");
                EXPECT_EQ(r.at("data").as_object().contains("limit"), c.extra[0] == "--continue");
            }
            if (methods.back() == "chat") {
                EXPECT_EQ(r.at("data").at("session_id"), json::value(c.session));
                EXPECT_EQ(r.at("client_info").at("chat_session_id"), json::value(c.session));
            }
        }
        std::vector<std::string> expected{"create_project", "model_list", "get_sessions"};
        if (!c.session.empty()) expected.push_back("chat");
        EXPECT_EQ(methods, expected);
    }
}

// One line says the database key is the built-in one unless both of its settings are given.
TEST_F(ChatVerb, WarnsOnceOfTheBuiltInDatabaseKey) {
    const std::string warning =
        "corvo-host chat: the database is encrypted with the built-in key; set both CORVO_DB_KEY_MATERIAL and "
        "CORVO_DB_KEY_SALT for a key of your own\n";
    struct Case {
        std::string material, salt;
        bool warned;
    } cases[] = {
        {"", "", true},
        {"mine", "", true},
        {"", "00112233445566778899aabbccddeeff", true},
        {"mine", "00112233445566778899aabbccddeeff", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.material + "/" + c.salt);
        std::error_code ec;
        fs::remove_all(data(), ec);
        start({"plain"}, {{"CORVO_DB_KEY_MATERIAL", c.material}, {"CORVO_DB_KEY_SALT", c.salt}});
        child_->close_stdin();
        auto run = finish();
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, (c.warned ? warning : "") + "corvo-host chat: session s-1\n");
    }
}

TEST_F(ChatVerb, WaitsForTheCatalogueSyncBeforeTheSession) {
    start({"plain"}, {{"FAKE_CHAT_NO_SYNC", "1"}, {"CORVO_CHAT_WAIT_MS", "300"}});
    child_->close_stdin();
    auto run = finish();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("corvo-host chat: the model catalogue sync did not finish within 300 ms")) << run.err;
    auto sent = requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent.back().at("method"), "model_list");
}

// The sync reports its last function as a success or a failure: a failure there ends the host at
// once with the library's text, instead of after the whole wait; one of an earlier function alone
// lets the chat go on, as before.
TEST_F(ChatVerb, ACatalogueSyncThatFailedEndsTheWaitWithItsText) {
    struct Case {
        const char* failing;
        int status;
        std::string err_start;
    };
    for (const Case& c : {Case{"SystemDiagnosis", 1,
                               "corvo-host chat: the model catalogue sync failed: failed to fetch model configs: "
                               "network request failed: system exception (code: -101); see "},
                          Case{"Builder,SystemDiagnosis", 1, "corvo-host chat: the model catalogue sync failed: "},
                          Case{"Builder", 0, "corvo-host chat: session s-1\n"}}) {
        SCOPED_TRACE(c.failing);
        std::error_code ec;
        fs::remove_all(data(), ec);
        start({"plain"}, {{"FAKE_CHAT_SYNC_FAILS", c.failing}, {"CORVO_CHAT_WAIT_MS", "30000"}});
        child_->close_stdin();
        auto run = finish();
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
        auto sent = requests();
        ASSERT_FALSE(sent.empty());
        if (c.status != 0) EXPECT_EQ(sent.back().at("method"), "model_list");
    }
}

// A wait longer than the clock can count is a long wait: it used to wrap round to none at all, and
// the first set-up reply was "no reply within -9223372036854775808 ms".
TEST_F(ChatVerb, AHugeWaitIsALongWaitAndNotNone) {
    for (const char* ms : {"10000000000000", "9223372036854775808", "18446744073709551615"}) {
        SCOPED_TRACE(ms);
        std::error_code ec;
        fs::remove_all(data(), ec);
        start({"plain"}, {{"CORVO_CHAT_WAIT_MS", ms}});
        child_->close_stdin();
        auto run = finish();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.err.ends_with("corvo-host chat: session s-1\n")) << run.err;
    }
}

TEST_F(ChatVerb, BadInputIsRefusedBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string error;
    } cases[] = {
        {{"chat", "--workspace", "/no/such/folder", "hi"}, {}, "--workspace /no/such/folder: not a folder"},
        {{"chat", "--workspace", "WS", "--model", "/no/model.json", "hi"}, {}, "--model /no/model.json: "},
        {{"chat", "--workspace", "WS", "--model", "MODEL", "hi"}, {{"CORVO_CHAT_API_KEY", ""}},
         "CORVO_CHAT_API_KEY is not set"},
        {{"chat", "--workspace", "WS"}, {}, "the message is missing or empty"},
        // A temporary data folder holds no earlier session.
        {{"chat", "--workspace", "WS", "--model", "MODEL", "--continue", "hi"}, {},
         "--continue needs the data folder of the earlier run (--data-dir DIR)"},
        {{"chat", "--workspace", "WS", "--model", "MODEL", "--request-info", "INFO", "hi"}, {},
         "\"user_info\" is not a \"user_info\" or \"client_info\" object"},
        {{"chat", "--workspace", "WS", "--model", "MODEL", "--mention", "nope.txt", "hi"}, {},
         "--mention nope.txt: not a file"},
        // This host reads only the workspace's files: the mention would be dropped unread.
        {{"chat", "--workspace", "WS", "--model", "MODEL", "--mention", "OUT", "hi"}, {}, ": not in the workspace "},
        {{"chat", "--workspace", "WS", "--model", "MODEL", "--mention", "link.txt", "hi"}, {},
         "--mention link.txt: not in the workspace "},
        {{"chat", "--workspace", "WS", "--model", "MODEL", "--mention", "WS/../outside.txt", "hi"}, {},
         ": not in the workspace "},
    };
    const auto info = dir_.path() / "request-info.json";
    std::ofstream(info) << R"({"client_info": {"scope": "s"}, "user_info": 5})";
    const auto outside = dir_.path() / "outside.txt";
    std::ofstream(outside) << "not the workspace's";
    fs::create_symlink(outside, workspace() / "link.txt");
    for (auto& c : cases) {
        for (auto& a : c.args) {
            if (a == "WS") a = workspace().string();
            if (a == "MODEL") a = model_file().string();
            if (a == "OUT") a = outside.string();
            if (a == "INFO") a = info.string();
            if (a == "WS/../outside.txt") a = (workspace() / ".." / "outside.txt").string();
        }
        std::map<std::string, std::string> env{{"CORVO_CHAT_API_KEY", key}};
        for (const auto& [k, v] : c.env) env[k] = v;
        ChildProcess child(SpawnOptions{.program = CORVO_HOST_PATH, .args = c.args, .env = env});
        child.close_stdin();
        EXPECT_EQ(child.wait_exit(chat_io_timeout), 2) << c.error;
        EXPECT_NE(child.stderr_text().find(c.error), std::string::npos) << child.stderr_text();
        EXPECT_FALSE(fs::exists(data()));
    }
}

}  // namespace
