// The session title: the model call and the title made from its stream, the write-back, and the
// background task with its two analytics events.
#include "../chat_message/fixture.hpp"

#include "domain/chat/session_title.hpp"
#include "domain/model/service/model_service.hpp"
#include "../support/model_service_fakes.hpp"

#include <deque>

namespace chat_message_test {
namespace {

namespace chat = corvo::chat;
namespace adapter = corvo::adapter;
namespace model = corvo::model;

class FakeModelService final : public corvo::testing::UnusedModelService {
public:
    std::vector<model::LlmRawChatArgs> calls;
    std::vector<model::CustomModel> models;
    std::deque<adapter::LLMStreamItem> script;
    bool fail = false;

    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel m,
                                                              model::LlmRawChatArgs args) override {
        calls.push_back(std::move(args));
        models.push_back(m);
        if (fail) co_return std::unexpected(model::ModelCallError::of(model::ModelCallError::Kind::system, "down"));
        co_return adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(script));
    }
};

adapter::LLMStreamItem output(std::string text) {
    adapter::OutputEvent e;
    e.response = std::move(text);
    return adapter::LLMStreamEvent(std::move(e));
}
adapter::LLMStreamItem done() { return adapter::LLMStreamEvent(adapter::DoneEvent{}); }
adapter::LLMStreamItem error_event(std::string message) {
    adapter::ErrorEvent e;
    e.message = std::move(message);
    return adapter::LLMStreamEvent(std::move(e));
}

class SessionTitle : public ChatStoreSuite<SessionTitle> {
protected:
    void SetUp() override {
        ChatStoreSuite::SetUp();
        session_id = make_session();
    }
    chat::SessionTitleServices services() {
        return {sessions, models, &manager,
                [this](const chat::AgentContext&, corvo::telemetry::QuenbyEventKind kind, std::string params) {
                    events.emplace_back(kind, std::move(params));
                }};
    }
    std::optional<std::string> stored_title() {
        return text("SELECT session_title FROM chat_session WHERE session_id = ?", {session_id});
    }

    std::shared_ptr<FakeModelService> models = std::make_shared<FakeModelService>();
    model::SharedModelManager manager;
    std::vector<std::pair<corvo::telemetry::QuenbyEventKind, std::string>> events;
    std::string session_id;
};

TEST_F(SessionTitle, TitleFromTheStreamIsStoredAndReturned) {
    struct Case {
        std::deque<adapter::LLMStreamItem> stream;
        std::string title;
    };
    const Case cases[] = {
        {{output(" Fix the "), output("parser\n"), done(), output("ignored")}, "Fix the parser"},
        {{output("\"Quoted\"")}, "\"Quoted\""},  // the end of the stream ends it too
        {{done()}, "New Chat"},
        {{output(" \n\t")}, ""},  // white space only: trimmed to nothing
    };
    for (const auto& c : cases) {
        models->script = c.stream;
        const auto with = services();
        const chat::AgentContext context;
        const chat::SessionTitleRequest request{session_id, "the question", "m-1"};
        auto title = run(chat::generate_session_title(with, context, request));
        ASSERT_TRUE(title) << title.error().display();
        EXPECT_EQ(*title, c.title);
        EXPECT_EQ(stored_title(), c.title);
    }
    // The call: the title prompt and the user's text, on the title model (the fallback without a catalogue).
    const auto& call = models->calls.front();
    ASSERT_EQ(call.messages.size(), 2u);
    EXPECT_EQ(call.messages[0].role, "system");
    EXPECT_EQ(call.messages[1].role, "user");
    EXPECT_EQ(call.messages[1].content.at(0).text, std::optional<std::string>("the question"));
    EXPECT_EQ(call.function, model::RawChatFunction::utils);
    EXPECT_EQ(call.usage, model::LLMCallFrom::title_generation);
    EXPECT_EQ(call.user_message_id, "m-1");
    EXPECT_EQ(call.user_input, "the question");
    EXPECT_EQ(call.agent_type, corvo::agent_v3::AgentType::builder);
    EXPECT_EQ(models->models.front().config_name, "title_generation");
    EXPECT_EQ(models->models.front().model_name, "no_thinking_model");
}

TEST_F(SessionTitle, FailuresLeaveTheTitleAlone) {
    exec("UPDATE chat_session SET session_title = 'old' WHERE session_id = ?", {session_id});
    struct Case {
        bool fail_call;
        std::deque<adapter::LLMStreamItem> stream;
        std::string error;
    };
    const Case cases[] = {
        {true, {}, "[chat] system error: Failed to call LLM for title generation: "},
        {false, {output("half"), error_event("boom")}, "[chat] system error: LLM returned error during title generation: boom"},
        {false,
         {output("half"), adapter::LLMStreamItem(std::unexpected(corvo::http::HTTPRequestError{}))},
         "[chat] system error: Failed to process LLM stream during title generation: "},
    };
    for (const auto& c : cases) {
        models->fail = c.fail_call;
        models->script = c.stream;
        const auto with = services();
        const chat::AgentContext context;
        const chat::SessionTitleRequest request{session_id, "q", std::nullopt};
        auto title = run(chat::generate_session_title(with, context, request));
        ASSERT_FALSE(title);
        EXPECT_EQ(title.error().display().rfind(c.error, 0), 0u) << title.error().display();
        EXPECT_EQ(stored_title(), "old");
    }
}

TEST_F(SessionTitle, TaskTitlesOnlyAnUntitledSessionAndReportsBeforeAndAfter) {
    chat::AgentContext context;
    context.connect_session_id = "w-1";
    context.is_vond_mode = true;
    models->script = {output("Title"), done()};

    run(chat::session_title_task(services(), context, session_id, "", "m-1"));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(models->calls.empty());

    run(chat::session_title_task(services(), context, session_id, "the question", "m-1"));
    EXPECT_EQ(stored_title(), "Title");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, corvo::telemetry::QuenbyEventKind::generate_title_request);
    EXPECT_EQ(events[0].second, R"({"window_id":"w-1","workspace_id":"","session_id":")" + session_id +
                                    R"(","chat_mode":1})");
    EXPECT_EQ(events[1].first, corvo::telemetry::QuenbyEventKind::generate_title_success);
    auto success = boost::json::parse(events[1].second).as_object();
    EXPECT_TRUE(success.at("duration").is_double());
    EXPECT_EQ(success.at("title"), "Title");

    // Titled now: nothing more happens.
    run(chat::session_title_task(services(), context, session_id, "again", "m-2"));
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(models->calls.size(), 1u);

    // A failed generation sends only the request event.
    exec("UPDATE chat_session SET session_title = '' WHERE session_id = ?", {session_id});
    models->fail = true;
    run(chat::session_title_task(services(), context, session_id, "again", "m-3"));
    EXPECT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back().first, corvo::telemetry::QuenbyEventKind::generate_title_request);
}

TEST(SessionTitleText, TrimsUnicodeWhiteSpaceOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"  title  ", "title"},
        {"\u3000\u00a0title\u2003\n", "title"},
        {"a \u3000 b", "a \u3000 b"},
        {"\u00e9t\u00e9", "\u00e9t\u00e9"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(chat::trim_unicode_space(in), out) << in;
}

}  // namespace
}  // namespace chat_message_test
