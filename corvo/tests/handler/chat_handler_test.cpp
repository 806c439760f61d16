/*
 * Checks the chat handler from request to reply text, with scripted fakes in place of the chat
 * service and the queue adapter. A test sets up the fakes in a fixture, calls a method by name
 * with JSON data, and compares the replies with the expected texts. It then reads what the fakes
 * recorded, which shows whether a request got past validation and with which arguments. The fakes
 * must be set up before the call and read after it. Two tests skip the routing and call the
 * helpers for model completion and session listing directly.
 */
#include "fixture.hpp"

#include "domain/chat/chat_service.hpp"
#include "handler/chat/chat_handler.hpp"
#include "infrastructure/adapter/queue/queue_adapter.hpp"

#include <gtest/gtest.h>

#include <mutex>

namespace corvo::handler {
namespace {

using testing::make_request;
using testing::route_texts;

// The message is pasted in as it is, so callers must pass text already escaped for JSON; that is
// why the validation messages below contain \" inside raw strings.
std::string error(int code, const std::string& message) {
    return R"({"message":")" + message + R"(","code":)" + std::to_string(code) + R"(,"data":null})";
}
// The argument is raw JSON and not a string to be quoted: success("null") gives "data":null.
std::string success(const std::string& data) { return R"({"message":"success","code":0,"data":)" + data + "}"; }

// These two texts must stay in step with text_item() and done_item() below, which build the events
// they describe.
const std::string text_event = R"({"event":"text_message","payload":{"reasoning_content":null,"content":"hi"}})";
const std::string done_event = R"({"event":"done","payload":{"status":"completed"}})";

// A chat service whose streams are scripted; it records what reaches it.
class ScriptedChatService final : public chat::ChatService {
public:
    std::vector<chat::ChatStreamItem> script;
    bool keep_open = false;  // the stream never closes by itself
    // When set, append_msg, start and record note the call first and then return this error.
    // Methods that discard the result of record, and those that don't use it, still succeed.
    std::optional<chat::ChatServiceError> refuse;

    // Guards the recorded fields. No method holds it across a co_await, since a coroutine may
    // resume on another thread and a std::mutex must be unlocked by the thread that locked it.
    std::mutex m;
    std::vector<std::string> calls;
    // Stored by start before it looks at refuse, so it holds the latest request of chat or
    // resume_chat even if that was turned down.
    std::optional<chat::ChatServiceRequest> request;
    // Kept even when append_msg refuses, which lets a test inspect the decoded input of a failed
    // call.
    std::optional<chat::AppendMsgInput> appended;
    std::vector<std::string> stopped;  // "session/message" per chat_stopped_handle
    chat::ChatStreamSender open_sender;

    chat::ChatResult<void> migrate_sessions_to_other_project(std::string, std::string) override {
        co_return std::expected<void, chat::ChatServiceError>{};
    }
    chat::ChatResult<void> link_sessions_to_other_project(std::string, std::string) override {
        co_return std::expected<void, chat::ChatServiceError>{};
    }
    // Shares start with resume_chat, so only the recorded name tells which of the two the handler
    // chose.
    chat::ChatResult<chat::ChatStreamReceiver> chat(chat::ChatServiceRequest r) override { return start("chat", std::move(r)); }
    chat::ChatResult<chat::ChatStreamReceiver> resume_chat(chat::ChatServiceRequest r) override {
        return start("resume_chat", std::move(r));
    }
    boost::asio::awaitable<void> chat_stopped_handle(std::shared_ptr<const chat::AgentContext>, std::string session,
                                                     std::string message) override {
        std::lock_guard lock(m);
        // Kept apart from calls, so a test can expect exactly {"chat"} there and check the stop
        // notice on its own. A request without a message id leaves the part after the slash empty,
        // as in "s1/".
        stopped.push_back(session + "/" + message);
        co_return;
    }
    chat::ChatResult<std::optional<chat::MessageInfo>> stop_chat(std::shared_ptr<const chat::AgentContext>,
                                                                 std::optional<std::string> session,
                                                                 std::optional<std::string> message) override {
        {
            std::lock_guard lock(m);
            // An absent id is recorded as "-", so "stop_chat s1 -" means that the handler passed
            // no message id.
            calls.push_back("stop_chat " + session.value_or("-") + " " + message.value_or("-"));
        }
        co_return std::optional<chat::MessageInfo>{};
    }
    chat::ChatResult<void> append_msg(chat::AppendMsgInput input) override {
        {
            std::lock_guard lock(m);
            // The order matters: the call and its input are saved first, and refuse is checked
            // after the lock is released.
            calls.push_back("append_msg");
            appended = std::move(input);
        }
        if (refuse) co_return std::unexpected(*refuse);
        co_return std::expected<void, chat::ChatServiceError>{};
    }
    chat::ChatResult<void> delete_session(std::shared_ptr<const chat::AgentContext>, std::string session,
                                          std::string project) override {
        std::string call = "delete_session " + session + " " + project;
        // Returning the result of record directly makes a set refuse reach the handler; the delete
        // and archive methods below do the same.
        return record(std::move(call));
    }
    chat::ChatResult<void> delete_user_message_with_all_related_assistant_messages(
        std::shared_ptr<const chat::AgentContext>, std::string message) override {
        return record("delete_message " + message);
    }
    chat::ChatResult<void> archive_message_after_or_including_specific_message(
        std::shared_ptr<const chat::AgentContext>, std::string message) override {
        return record("archive " + message);
    }
    chat::ChatResult<chat::ChatSession> create_session(std::shared_ptr<const chat::AgentContext>, std::string project,
                                                       chat::ChatSessionType type) override {
        // The type is recorded as JSON text, so its quotes are part of the entry: create_session
        // p1 "side_chat".
        std::string call = "create_session " + project + " " + json::to_json_text(type);
        (void)co_await record(std::move(call));
        chat::ChatSession session;
        session.session_id = "new";
        // Creation and update times differ so that swapping them in the reply would show.
        session.created_at = 1;
        session.updated_at = 2;
        // Differs from the "v2" that a default session lists, so the expected "v3" proves that the
        // value is carried over from the session.
        session.agent_process_support = chat::AgentProcessSupport::v3;
        co_return session;
    }
    chat::ChatResult<std::uint64_t> count_sessions(std::string project, chat::ChatSessionType type) override {
        std::string call = "count_sessions " + project + " " + json::to_json_text(type);
        (void)co_await record(std::move(call));
        co_return std::uint64_t{7};
    }
    chat::ChatResult<chat::SessionList> get_sessions(std::shared_ptr<const chat::AgentContext>, std::string project,
                                                     chat::ChatSessionType, std::optional<std::uint64_t> limit,
                                                     std::optional<std::uint64_t> offset) override {
        // Absent paging values become "-", which tells "not given" apart from a limit or offset of
        // 0.
        std::string call = "get_sessions " + project + " " + (limit ? std::to_string(*limit) : "-") + " " +
                              (offset ? std::to_string(*offset) : "-");
        (void)co_await record(std::move(call));
        co_return sessions;
    }
    chat::ChatResult<chat::OptimizedUserInput> optimize_user_input(std::shared_ptr<const chat::AgentContext>,
                                                                   chat::OptimizeUserInputRequest r) override {
        // The agent type is plain text in this request, so a made-up value such as "x" goes
        // through unchanged.
        std::string call = "optimize " + r.user_input + " " + r.agent_type;
        (void)co_await record(std::move(call));
        co_return chat::OptimizedUserInput{"better", "trace-1"};
    }
    chat::ChatResult<chat::ChatTurnCostDetail> get_chat_turn_cost_detail(std::shared_ptr<const chat::AgentContext>,
                                                                         std::string id) override {
        std::string call = "cost " + id;
        (void)co_await record(std::move(call));
        co_return chat::ChatTurnCostDetail{};
    }
    chat::ChatResult<std::string> export_past_chat(std::shared_ptr<const chat::AgentContext>, std::string session,
                                                   std::string path, std::optional<std::string> header) override {
        std::string call = "export " + session + " " + path + " " + header.value_or("-");
        (void)co_await record(std::move(call));
        // Echoes the path, so the file_path in the reply can be compared with the export_path that
        // was sent.
        co_return path;
    }
    chat::ChatResult<chat::ForkSessionResponse> fork_session(std::string session, std::string message,
                                                             std::string project) override {
        std::string call = "fork " + session + " " + message + " " + project;
        // Unlike the methods that discard this result, fork passes the refusal on, and the last
        // part of the session fork test depends on that.
        if (auto done = co_await record(std::move(call)); !done) co_return std::unexpected(done.error());
        co_return chat::ForkSessionResponse{"f1", "T (1)", 3, 99};
    }
    // Returned unchanged by get_sessions; while it is empty the handler has to answer
    // "sessions":[] and not null.
    chat::SessionList sessions;
    chat::ChatResult<void> update_session_title(std::string session, std::string title) override {
        std::lock_guard lock(m);
        // An empty title leaves a trailing space in the entry, which the expected
        // "update_session_title s1 " includes.
        calls.push_back("update_session_title " + session + " " + title);
        co_return std::expected<void, chat::ChatServiceError>{};
    }

private:
    // Takes the string by value so that the coroutine owns it, even if its body first runs after
    // the caller's temporaries are gone.
    chat::ChatResult<void> record(std::string call) {
        {
            std::lock_guard lock(m);
            calls.push_back(std::move(call));
        }
        if (refuse) co_return std::unexpected(*refuse);
        co_return std::expected<void, chat::ChatServiceError>{};
    }
    // Gives back a stream that already holds the whole script. A refusal returns before any queue
    // is made, so the handler then sees a failed call and not an empty stream.
    chat::ChatResult<chat::ChatStreamReceiver> start(std::string name, chat::ChatServiceRequest r) {
        {
            std::lock_guard lock(m);
            calls.push_back(std::move(name));
            request = std::move(r);
        }
        if (refuse) co_return std::unexpected(*refuse);
        auto [tx, rx] = chat::ChatStreamQueue::make(base::task_runtime().io().get_executor());
        // Items are queued in script order before the receiver is handed out, so the outcome
        // doesn't depend on timing between a writer and the reader. Once the last sender is gone,
        // the reader gets the queued items and then the end of the stream.
        for (auto& item : script) tx.try_send(item);
        if (keep_open) open_sender = tx;
        co_return std::move(rx);
    }
};

// Answers each queue jump with the next scripted reply and records the requests.
class ScriptedQueue final : public queue::TaskQueueAdapter {
public:
    // Must hold at least one entry for each request that reaches the queue.
    std::vector<std::expected<bj::value, http::HTTPRequestError>> replies;
    std::vector<std::string> jumped;
    boost::asio::awaitable<std::expected<bj::value, http::HTTPRequestError>> jump_queue_task(
        http::HTTPClient, queue::JumpQueueTaskRequest request) override {
        jumped.push_back(json::to_json_text(request));
        // The request was just added, so size minus one is its index: the first request takes
        // replies[0]. at() throws if the script is too short, and the copy leaves the script
        // intact.
        std::expected<bj::value, http::HTTPRequestError> reply = replies.at(jumped.size() - 1);
        co_return reply;
    }
};

// Holds the fakes by shared_ptr, so the registry can own them during a call while the test keeps
// its handle for setting up and reading them.
struct ChatHandlerFixture {
    std::shared_ptr<ScriptedChatService> service = std::make_shared<ScriptedChatService>();
    std::shared_ptr<ScriptedQueue> queue = std::make_shared<ScriptedQueue>();
    // Shared with the callback given to the handler, which counts here how often it is run.
    std::shared_ptr<int> syncs = std::make_shared<int>(0);

    // Builds a new child registry and a new handler for each call, but reuses the same fakes.
    // Records therefore add up when a test calls twice on one fixture, and handler state is not
    // carried over.
    std::vector<std::string> call(std::string method, bj::value data) {
        // The fakes are set on a child made for this call and not on the default module itself.
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<chat::ChatService>>(service);
        m->set_global<std::shared_ptr<queue::TaskQueueAdapter>>(queue);
        m->set_global<std::shared_ptr<ChatHandler>>(std::make_shared<ChatHandlerImpl>([s = syncs](chat::AgentContext) {
            ++*s;
            return true;
        }));
        // Returns one string per reply, so a streamed turn gives several entries and a plain
        // method gives one.
        return route_texts(make_request("chat", std::move(method), std::move(data)),
                           std::make_shared<HandlerContext>(HandlerContext{m}));
    }
};

chat::ChatStreamItem text_item() {
    return chat::to_stream_event(chat::GeneralChatStreamingData{std::nullopt, "hi"});
}
// Relies on the default payload status being completed, as done_event spells it out.
chat::ChatStreamItem done_item() { return chat::to_stream_event(chat::ChatDoneEventPayload{}); }

// Has both ids, so a finished stream is reported as "s1/u1". The error case below uses its own
// data without message_id to get "s1/".
const bj::value chat_data = bj::parse(R"({"session_id":"s1","message_id":"u1","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})");

TEST(ChatHandler, StreamsEveryEventUntilTheEndOfTheTurn) {
    // The handler produces this reply itself when the stream ends with no done event, so the
    // client always gets a final message.
    const std::string closed = error(2000000, "[chat] system error: chat stream closed before the turn was done");
    // Each row gives the stream items, the replies expected from them and the stop notices. In the
    // error case the items are text, text, error, text, and only three replies come out: the error
    // ends the turn and the fourth item is not sent.
    struct Case {
        const char* name;
        std::vector<chat::ChatStreamItem> script;
        bj::value data;
        std::vector<std::string> replies;
        std::vector<std::string> stopped;
    } cases[] = {
        {"three events then done",
         {text_item(), text_item(), text_item(), done_item()},
         chat_data,
         {success(text_event), success(text_event), success(text_event), success(done_event)},
         {"s1/u1"}},
        {"nothing is read after done",
         {done_item(), text_item()},
         chat_data,
         {success(done_event)},
         {"s1/u1"}},
        {"an error item ends the stream",
         {text_item(), text_item(), protocol::ErrorResponse{2000000, "boom", std::nullopt}, text_item()},
         bj::parse(R"({"session_id":"s1","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})"),
         {success(text_event), success(text_event), error(2000000, "boom")},
         {"s1/"}},
        {"a stream closed without done still ends with an error",
         {text_item()},
         chat_data,
         {success(text_event), closed},
         {"s1/u1"}},
        {"an empty stream", {}, chat_data, {closed}, {"s1/u1"}},
    };
    // A new fixture per row keeps the recorded calls and counts from adding up.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChatHandlerFixture f;
        f.service->script = c.script;
        EXPECT_EQ(f.call("chat", c.data), c.replies);
        // There is exactly one stop notice however the stream ended, whether by done, by an error
        // item or by closing early.
        EXPECT_EQ(f.service->stopped, c.stopped);
        EXPECT_EQ(f.service->calls, std::vector<std::string>{"chat"});
        // The callback runs once per turn and not once per event; the first row has four events
        // and still expects 1.
        EXPECT_EQ(*f.syncs, 1);
    }
}

// A turn that never got a stream must not be reported as stopped: with a busy session that could
// end the turn that is already running there.
TEST(ChatHandler, FailuresBeforeTheStreamAnswerOnceAndNeverStopTheSession) {
    {
        ChatHandlerFixture f;
        // The expected reply shows the prefix "[chat] session is busy: " and the code 2000000
        // added to this text.
        f.service->refuse = chat::ChatServiceError::session_is_busy("Session s1 same message already running");
        EXPECT_EQ(f.call("chat", chat_data),
                  std::vector<std::string>{
                      error(2000000, "[chat] session is busy: Session s1 same message already running")});
        EXPECT_TRUE(f.service->stopped.empty());
    }
    // Decoding comes before validation. An object with only session_id lacks several fields, yet
    // the reply names just message_content; the length rule is reached only by data that decodes.
    struct Case {
        bj::value data;
        std::string reply;
    } cases[] = {
        {"", error(1010001, "Validate data failed, data is empty")},
        {bj::object{{"session_id", "s"}}, error(1010001, "Validate data failed, invalid json: missing field `message_content`")},
        {bj::parse(R"({"session_id":"","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})"),
         error(1010001, R"(Validating data failed: session_id: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])")},
    };
    // Both entry points have to reject the same input with the same text.
    for (const char* method : {"chat", "resume_chat"}) {
        for (auto& c : cases) {
            ChatHandlerFixture f;
            EXPECT_EQ(f.call(method, c.data), std::vector<std::string>{c.reply}) << method;
            // Proves that the rejection happens before the service is asked for anything.
            EXPECT_TRUE(f.service->calls.empty());
        }
    }
}

// Follows the fields of one request into the service call, including those that change place on
// the way.
TEST(ChatHandler, ResumeGoesToResumeChatWithTheSameRequest) {
    ChatHandlerFixture f;
    f.service->script = {done_item()};
    // The nested agent.unique_name becomes agent_unique_name on the request, and message_id turns
    // up both on the request and in its input.
    auto data = bj::parse(R"({"session_id":"s1","message_id":"u1","message_content":[{"type":"text","text_content":"go on"}],"scene_location":0,"workspace_folders":[],
        "agent_id":"a-1","agent":{"unique_name":"reviewer"},"agent_type":"chat","model_name":"m1","is_in_plan_mode":true,
        "runtime_environment_list":{"supportedEnvironments":[],"activedEnvironments":[]}})");
    EXPECT_EQ(f.call("resume_chat", data), std::vector<std::string>{success(done_event)});
    EXPECT_EQ(f.service->calls, std::vector<std::string>{"resume_chat"});
    // Must stop the test when no request was recorded, because the next line dereferences it.
    ASSERT_TRUE(f.service->request);
    const auto& r = *f.service->request;
    EXPECT_EQ(r.session_id, "s1");
    EXPECT_EQ(r.message_id, "u1");
    EXPECT_EQ(r.agent_id, "a-1");
    EXPECT_EQ(r.agent_unique_name, "reviewer");
    EXPECT_EQ(r.agent_type, agent_v3::AgentType::chat);
    ASSERT_EQ(r.message_content.size(), 1u);
    ASSERT_TRUE(r.agent_context);
    EXPECT_EQ(r.input.message_id, "u1");
    EXPECT_EQ(r.input.is_in_plan_mode, true);
    // The request names only model_name and has no custom_model, so "m1" fills both the config
    // name and the model name.
    EXPECT_EQ(r.input.custom_model.config_name, "m1");
    EXPECT_EQ(r.input.custom_model.model_name, "m1");
    // A resumed stream ends with the same stop notice as a new one.
    EXPECT_EQ(f.service->stopped, std::vector<std::string>{"s1/u1"});
}

TEST(ChatHandler, ModelCompletion) {
    // value() throws when the text can't be decoded, so a mistake in a row shows up as an
    // exception and not as a wrong model.
    auto args_of = [](std::string_view text) { return json::from_value<chat::ChatArgs>(bj::parse(text)).value(); };
    // For a chat agent, the config name of custom_model wins and is copied over the model name:
    // "cfg" with "other" gives "cfg", "cfg". Without custom_model, model_name fills both. For the
    // two refactor agent types the config name becomes the agent type and the model name comes
    // from the request, even when a custom "cfg" is given.
    struct Case {
        const char* data;
        std::string config_name;
        std::string model_name;
    } cases[] = {
        {R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})", "", ""},
        {R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat","model_name":"m1"})", "m1", "m1"},
        {R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"model_name":"m1","agent_type":"chat",
             "custom_model":{"is_preset":false,"config_name":"cfg","use_remote_service":false,"model_name":"other"}})",
         "cfg", "cfg"},
        {R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"model_name":"m1","agent_type":"refactor_planner"})",
         "refactor_planner", "m1"},
        {R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"model_name":"m1","agent_type":"refactor_scoper",
             "custom_model":{"is_preset":false,"config_name":"cfg","use_remote_service":false}})",
         "refactor_scoper", "m1"},
    };
    for (const auto& c : cases) {
        // The rows call the completion step directly, so they need neither a service nor a stream.
        const auto m = complete_chat_model(args_of(c.data));
        EXPECT_EQ(m.config_name, c.config_name) << c.data;
        EXPECT_EQ(m.model_name, c.model_name) << c.data;
    }
    // With neither a model name nor a custom model, the result is still usable as a preset: the
    // flags checked here are all on while both names stay empty.
    const auto fallback = complete_chat_model(args_of(R"({"session_id":"s","message_content":[],"scene_location":0,"workspace_folders":[],"agent_type":"chat"})"));
    EXPECT_TRUE(fallback.is_preset);
    EXPECT_TRUE(fallback.use_remote_service);
    EXPECT_EQ(fallback.multimodal, true);
}

// Covers the methods that answer once, pairing each reply with the service call it must or must
// not cause.
TEST(ChatHandler, SessionMethods) {
    // Appended to the decision exactly as the client sent it, including its case and a leading
    // space.
    const std::string invalid_decision = ", expected 'newquery' or 'delquery'";
    // Decisions ignore ASCII case, so "NEWQUERY" passes, but spaces are not trimmed and full-width
    // letters are not folded. Method names get no such leeway: "Stop_chat" and "stop_chat " are
    // unknown.
    struct Case {
        const char* method;
        // Arguments may be an object or an array in parameter order: ["s1","p1"] is read as
        // session and project. Extra keys are ignored, as with session_id in revert_message.
        bj::value data;
        std::vector<std::string> replies;
        // An empty list means that the request was answered without reaching the service. The
        // entry for revert_message is "archive u1", because that method goes to the archive call.
        std::vector<std::string> calls;
    } cases[] = {
        {"stop_chat", bj::parse(R"({"session_id":"s1","user_message_id":"u1"})"), {success("null")},
         {"stop_chat s1 u1"}},
        {"stop_chat", bj::parse(R"({"session_id":"s1"})"), {success("null")}, {"stop_chat s1 -"}},
        {"stop_chat", bj::parse(R"({"session_id":""})"),
         {error(1010001, R"(Validating data failed: session_id: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])")},
         {}},
        {"append_msg", bj::parse(R"({"task_id":"t","message_id":"m","decision":"newquery","use_inbox":true})"),
         {R"({"message":"success","code":0,"data":null})"}, {"append_msg"}},
        {"append_msg", bj::parse(R"({"task_id":"t","message_id":"m","decision":"NEWQUERY"})"),
         {R"({"message":"success","code":0,"data":null})"}, {"append_msg"}},
        {"append_msg", bj::parse(R"({"task_id":"t","message_id":"m","decision":"Skip"})"),
         {error(1010001, "Invalid decision value: Skip" + invalid_decision)}, {}},
        {"append_msg", bj::parse(R"({"task_id":"t","message_id":"m","decision":" newquery"})"),
         {error(1010001, "Invalid decision value:  newquery" + invalid_decision)}, {}},
        {"append_msg", bj::parse(R"({"task_id":"t","message_id":"m","decision":"ＮＥＷＱＵＥＲＹ"})"),
         {error(1010001, "Invalid decision value: ＮＥＷＱＵＥＲＹ" + invalid_decision)}, {}},
        {"delete_message", bj::parse(R"({"message_id":"u1"})"), {success("null")}, {"delete_message u1"}},
        {"delete_session", bj::parse(R"(["s1","p1"])"), {success("null")}, {"delete_session s1 p1"}},
        {"delete_session", bj::parse(R"({"session_id":"","project_id":"p"})"),
         {error(1010001, R"(Validating data failed: session_id: Validation error: length [{\"min\": Number(1), \"value\": String(\"\")}])")},
         {}},
        {"revert_message", bj::parse(R"({"message_id":"u1","session_id":"ignored"})"), {success("null")}, {"archive u1"}},
        {"revert_message", bj::object{},
         {error(1010001, "Validate data failed, invalid json: missing field `message_id`")}, {}},
        {"Stop_chat", bj::parse(R"({"session_id":"s1"})"), {error(1010003, "unknown method Stop_chat")}, {}},
        {"stop_chat ", bj::parse(R"({"session_id":"s1"})"), {error(1010003, "unknown method stop_chat ")}, {}},
        {"update_session_title", bj::parse(R"({"session_id":"s1","session_title":""})"),
         {R"({"message":"success","code":0,"data":null})"}, {"update_session_title s1 "}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method);
        ChatHandlerFixture f;
        EXPECT_EQ(f.call(c.method, c.data), c.replies);
        EXPECT_EQ(f.service->calls, c.calls);
    }

    ChatHandlerFixture f;
    f.service->refuse = chat::ChatServiceError::system("no task");
    // Sends parsed_query and asr_times at the top level; the checks below find them inside
    // extra_chat_params.
    EXPECT_EQ(f.call("append_msg", bj::parse(R"({"task_id":"t","message_id":"m","decision":"delquery",
        "message":[{"type":"text","text_content":"x"}],"parsed_query":"q","asr_times":2})")),
              std::vector<std::string>{error(2000000, "[chat] system error: no task")});
    // The input is available although the call was refused, because the fake stores it first.
    ASSERT_TRUE(f.service->appended);
    EXPECT_EQ(f.service->appended->decision, chat::AppendMsgDecision::DelQuery);
    EXPECT_EQ(f.service->appended->message.size(), 1u);
    EXPECT_EQ(f.service->appended->extra_chat_params.parsed_query, bj::value("q"));
    EXPECT_EQ(f.service->appended->extra_chat_params.asr_times, 2);
    // use_inbox was not sent, so this checks that it defaults to false.
    EXPECT_FALSE(f.service->appended->use_inbox);
}

// Fixes how a listed session gets its name: a non-empty title first, then the first text part of
// the first user message, and otherwise an empty name.
TEST(ChatHandler, ListedSessionsTakeTheirNameAndImageFlagFromTitleAndFirstUserMessage) {
    using chat::ImagePart;
    using chat::TextPart;
    // Wraps the parts in an optional message so that a row can also use nullopt, which keeps "no
    // message" apart from "a message with no parts".
    auto user = [](std::vector<chat::StandardChatMessagePart> parts) {
        chat_message::ChatMessage m;
        m.content = chat_message::GeneralContent{std::move(parts)};
        return std::optional<chat_message::ChatMessage>(std::move(m));
    };
    struct Case {
        const char* name;
        std::optional<std::string> title;
        std::optional<chat_message::ChatMessage> first;
        std::string want_name;
        // In these rows the flag is true only when the message has images and no text. Image then
        // text gives false, and a title doesn't change it: "T" with an image is still true.
        bool want_image;
    } cases[] = {
        {"two images, no title", std::nullopt, user({ImagePart{"i1"}, ImagePart{"i2"}}), "", true},
        {"image then text", std::nullopt, user({ImagePart{"i1"}, TextPart{"look"}}), "look", false},
        {"title and images", "T", user({ImagePart{"i1"}}), "T", true},
        {"an empty title is no title", "", user({TextPart{"hello"}}), "hello", false},
        {"no message", std::nullopt, std::nullopt, "", false},
        {"no parts", std::nullopt, user({}), "", false},
        {"first text part", std::nullopt, user({TextPart{"a"}, TextPart{"b"}}), "a", false},
    };
    for (const auto& c : cases) {
        chat::ChatSession session;
        session.session_id = "s1";
        session.session_title = c.title;
        session.created_at = 5;
        session.updated_at = 9;
        session.agent_process_support = chat::AgentProcessSupport::v3;
        // The worktree argument is left to its default here; only the full-text check below passes
        // one.
        const auto d = session_data_of(session, c.first, std::nullopt, std::nullopt, std::nullopt);
        EXPECT_EQ(d.name, c.want_name) << c.name;
        EXPECT_EQ(d.first_turn_has_image, c.want_image) << c.name;
    }
    // Leaves agent_process_support unset, which the expected text shows as "v2".
    chat::ChatSession session;
    session.session_id = "s1";
    session.created_at = 5;
    session.updated_at = 9;
    chat::WorktreeData worktree;
    // Only the status is set, so the other worktree fields must be written with their empty
    // defaults and not left out.
    worktree.worktree_status = chat::WorktreeStatus::merged;
    // The time 9 set as updated_at is written under the key "update_at". The adjacent raw literals
    // join into one string, so they must not gain spaces or line breaks.
    EXPECT_EQ(json::to_json_text(session_data_of(session, std::nullopt, bj::value("q"), chat::SessionStatus::in_progress,
                                                 worktree)),
              R"({"session_id":"s1","name":"","update_at":9,"created_at":5,"first_turn_has_image":false,)"
              R"("first_turn_parsed_query":"q","session_status":"in_progress","agent_process_support":"v2",)"
              R"("worktree_data":{"worktree_id":"","worktree_path":"","worktree_branch":"","worktree_status":"merged",)"
              R"("merged_source_branch":"","merged_target_branch":"","merged_source_hash":"","merged_target_hash":"",)"
              R"("merged_at":0}})");
}

// Checks the methods that return data: how their arguments arrive at the service and how its
// results are shaped for the client.
TEST(ChatHandler, SessionForkExportCostAndInputMethodsPassTheirArgumentsAndShapeTheirReplies) {
    // Written out once to keep the table readable: a default cost detail must still give all its
    // keys, with null for the unset numbers.
    const std::string cost_nulls =
        R"({"token":{"input":null,"output":null,"last_turn_total_tokens":null,"max_tokens":null,"completion_tokens":null,)"
        R"("prompt_tokens":null,"reasoning_tokens":null,"total_tokens":null,"cache_creation_input_tokens":null,)"
        R"("cache_read_input_tokens":null,"prompt_tokens_total":null,"completion_tokens_total":null},)"
        R"("cost":{"money":null,"entitlement":""},"vond_remain_discount_times":null})";
    // create_session without a session_type must reach the service as "side_chat". The fork row
    // needs the raw-string delimiter x, because its title "T (1)" is followed by a quote, and that
    // pair would end a plain raw string.
    struct Case {
        const char* method;
        bj::value data;
        std::string reply;
        std::vector<std::string> calls;
    } cases[] = {
        {"create_session", bj::parse(R"({"project_id":"p1"})"),
         success(R"({"session":{"session_id":"new","name":"","update_at":2,"created_at":1,"first_turn_has_image":false,)"
                 R"("first_turn_parsed_query":null,"session_status":null,"agent_process_support":"v3","worktree_data":null}})"),
         {"create_session p1 \"side_chat\""}},
        {"count_sessions", bj::parse(R"({"project_id":"p1","session_type":"inline_chat"})"),
         success(R"({"total_count":7})"), {"count_sessions p1 \"inline_chat\""}},
        {"get_sessions", bj::parse(R"({"project_id":"p1"})"), success(R"({"sessions":[],"total_count":null})"),
         {"get_sessions p1 - -"}},
        {"get_sessions", bj::parse(R"({"project_id":"p1","limit":5,"offset":10})"),
         success(R"({"sessions":[],"total_count":null})"), {"get_sessions p1 5 10"}},
        {"optimize_user_input", bj::parse(R"({"user_input":"make it","placeholder_map":"{}","agent_type":"x"})"),
         success(R"({"optimized_input":"better","trace_id":"trace-1"})"), {"optimize make it x"}},
        {"optimize_user_input", bj::parse(R"({"user_input":"","placeholder_map":"{}","agent_type":"x"})"),
         error(1010001, "Validating data failed: user_input: user_input cannot be empty"), {}},
        {"chat_turn_cost_detail", bj::parse(R"({"message_id":"","session_id":"ignored"})"), success(cost_nulls),
         {"cost "}},
        {"export_past_chat", bj::parse(R"({"session_id":"s1","export_path":"/tmp/x.md"})"),
         success(R"({"file_path":"/tmp/x.md"})"), {"export s1 /tmp/x.md -"}},
        {"export_past_chat", bj::parse(R"(["s1","/tmp/x.md","head"])"), success(R"({"file_path":"/tmp/x.md"})"),
         {"export s1 /tmp/x.md head"}},
        {"fork_session", bj::parse(R"(["s1","m1","p1"])"),
         success(R"x({"new_session_id":"f1","new_session_title":"T (1)","message_count":3,"created_at":99})x"),
         {"fork s1 m1 p1"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.method);
        ChatHandlerFixture f;
        EXPECT_EQ(f.call(c.method, c.data), std::vector<std::string>{c.reply});
        // Rows with an empty list show that validation stopped the request, as for the empty
        // user_input.
        EXPECT_EQ(f.service->calls, c.calls);
    }
    ChatHandlerFixture f;
    // Fork hands the error of record back, so this refusal has to become the reply.
    f.service->refuse = chat::ChatServiceError::not_found("Target message not found");
    const auto refused = f.call("fork_session", bj::parse(R"({"session_id":"s1","message_id":"m9","project_id":"p1"})"));
    // Checked with ASSERT because the next line indexes the first reply.
    ASSERT_EQ(refused.size(), 1u);
    // Looks only for the service's message, so this check doesn't fix the error code or the
    // prefix.
    EXPECT_NE(refused[0].find("Target message not found"), std::string::npos) << refused[0];
}

TEST(ChatHandler, QueueJumpAnswersNullWhateverTheBackEndSaysAndPassesItsFailuresOn) {
    ChatHandlerFixture f;
    // Three successes with different bodies, an object, null and an array, show that the body has
    // no effect on the reply. The fourth entry is a failure with code 7 and HTTP status 503.
    f.queue->replies = {bj::parse(R"({"position":0})"), bj::value(nullptr), bj::array{1},
                        std::unexpected(http::HTTPRequestError{http::HTTPRequestError::Kind::request, 7, 503, "busy"})};
    // The loop uses up replies 0 to 2 on one fixture, which leaves the failure at index 3 for the
    // next call.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.call("jump_queue_task", bj::parse(R"({"queue_id":"q1"})")), std::vector<std::string>{success("null")});
    const auto failed = f.call("jump_queue_task", bj::parse(R"({"queue_id":"q1"})"));
    ASSERT_EQ(failed.size(), 1u);
    // The client gets the error's own code 7 and not the HTTP status 503.
    EXPECT_EQ(bj::parse(failed[0]).at("code"), 7);
    // This fifth call gets one reply without reaching the queue. If it did reach it, the four
    // scripted replies would already be used up.
    EXPECT_EQ(f.call("jump_queue_task", bj::parse(R"({"queue_id":""})")).size(), 1u);
    // Exactly four identical entries are expected, which also proves that the fifth call was
    // turned away. The parentheses matter: they select the constructor that takes a count and a
    // value.
    EXPECT_EQ(f.queue->jumped, std::vector<std::string>(4, R"({"queue_id":"q1"})"));
}

}  // namespace
}  // namespace corvo::handler
