// The general chat's pieces: the session's exchanges as the model is given them, the stream loop
// over scripted model streams, and the inline-chat cut.
#include "../support/chat_context_fake.hpp"

#include "domain/chat/general_chat_parts.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>

namespace corvo::chat {
namespace {

using namespace std::chrono_literals;
using chat_message::ChatMessage;

ChatMessage user(std::vector<StandardChatMessagePart> parts) {
    ChatMessage m;
    m.role = ChatMessageRole::user;
    m.content = chat_message::GeneralContent{std::move(parts)};
    return m;
}
ChatMessage user(const std::string& text) { return user({TextPart{text}}); }
ChatMessage answer(const std::string& text) {
    ChatMessage m;
    m.role = ChatMessageRole::assistant;
    m.message_type = ChatMessageType::chat;
    m.content = chat_message::ChatContent{text, std::nullopt};
    return m;
}
ChatMessage system_message() {
    auto m = user("rules");
    m.role = ChatMessageRole::system;
    return m;
}

// "u:<texts>|<images>  a:<texts>" per exchange.
std::string shown(const std::vector<StandardChatMessagePart>& parts) {
    std::string text, images;
    for (const auto& p : parts) {
        if (const auto* t = std::get_if<TextPart>(&p))
            text += "[" + *t->text_content + "]";
        else
            images += "<" + std::get<ImagePart>(p).image_id + ">";
    }
    return text + images;
}
std::vector<std::string> shown(const std::vector<GeneralChatExchange>& exchanges) {
    std::vector<std::string> out;
    for (const auto& e : exchanges) out.push_back("u:" + shown(e.user) + " a:" + shown(e.assistant));
    return out;
}

TEST(GeneralChatExchanges, PairQuestionsWithTheAnswerThatFollows) {
    const std::string fallback = "[" + std::string(chat_message::default_message_text) + "]";
    struct Case {
        const char* name;
        std::vector<ChatMessage> messages;
        std::vector<std::string> expected;
    } cases[] = {
        {"only the current question", {user("q")}, {}},
        {"two questions then an answer merge with a line break",
         {user("first"), user("second"), answer("a")},
         {"u:[first\nsecond] a:[a]"}},
        {"questions after the last answer are left out",
         {user("q1"), answer("a1"), user("q2"), user("q3")},
         {"u:[q1] a:[a1]"}},
        {"an empty answer gets the default text", {user("q"), answer("")}, {"u:[q] a:" + fallback}},
        {"system messages and answers without a question are skipped",
         {answer("stray"), system_message(), user("q"), system_message(), answer("a")},
         {"u:[q] a:[a]"}},
        {"merged texts come first, then the images of both",
         {user({TextPart{"look"}, ImagePart{"i1"}}), user({ImagePart{"i2"}, TextPart{"again"}}), answer("ok")},
         {"u:[look\nagain]<i1><i2> a:[ok]"}},
        {"an image alone reads with the image prompt, merged as text",
         {user({ImagePart{"i1"}}), user("what is it"), answer("a cat")},
         {"u:[" + std::string(chat_message::image_prompt_text) + "\nwhat is it]<i1> a:[a cat]"}},
        {"several exchanges keep their order",
         {user("q1"), answer("a1"), user("q2"), answer("a2"), user("now")},
         {"u:[q1] a:[a1]", "u:[q2] a:[a2]"}},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(build_exchanges(c.messages)), c.expected) << c.name;
}

// ---- the stream loop ----

// A model stream of scripted items, each after its delay; after the last one it closes, or stays
// silent when `hang` is set.
class ScriptedStream final : public adapter::LLMEventSource {
public:
    struct Item {
        std::chrono::milliseconds delay{0};
        adapter::LLMStreamItem item;
    };
    std::deque<Item> items;
    bool hang = false;

    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        auto executor = co_await boost::asio::this_coro::executor;
        if (items.empty()) {
            if (hang) {
                boost::asio::steady_timer forever(executor, std::chrono::minutes(5));
                co_await forever.async_wait(boost::asio::use_awaitable);
            }
            co_return std::nullopt;
        }
        auto next = std::move(items.front());
        items.pop_front();
        if (next.delay > 0ms) {
            boost::asio::steady_timer wait(executor, next.delay);
            co_await wait.async_wait(boost::asio::use_awaitable);
        }
        co_return std::move(next.item);
    }
};

ScriptedStream::Item output(std::string text, std::optional<std::string> reasoning = std::nullopt,
                            std::chrono::milliseconds delay = 0ms) {
    adapter::OutputEvent e;
    e.response = std::move(text);
    e.reasoning_content = std::move(reasoning);
    return {delay, adapter::LLMStreamEvent(std::move(e))};
}
ScriptedStream::Item event(adapter::LLMStreamEvent e) { return {0ms, std::move(e)}; }

class StreamEntity final : public testing::ChatContextEntityFake {
public:
    std::vector<GeneralChatStreamingData> sent;
    std::vector<std::string> queued;
    int fees = 0;
    int finished = 0;
    boost::asio::awaitable<void> send_text_message(GeneralChatStreamingData chunk) override {
        sent.push_back(std::move(chunk));
        co_return;
    }
    boost::asio::awaitable<void> queuing(RequestWaitInQueueEvent e) override {
        queued.push_back(e.queue_id + (e.queue_status == QueueStatus::begin ? ":begin"
                                       : e.queue_status == QueueStatus::end ? ":end"
                                                                             : ":wait"));
        co_return;
    }
    boost::asio::awaitable<void> fee_usage(FeeUsageEvent) override {
        ++fees;
        co_return;
    }
    boost::asio::awaitable<void> finish(TurnOutcome) override {
        ++finished;
        co_return;
    }
};

std::expected<GeneralChatStreamingData, GeneralChatError> run(ScriptedStream& stream, StreamEntity& entity,
                                                              StreamEnd end = StreamEnd::model_done,
                                                              std::chrono::milliseconds timeout = 10s) {
    boost::asio::io_context io;
    std::optional<std::expected<GeneralChatStreamingData, GeneralChatError>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out = co_await run_general_chat_stream(stream, entity, timeout, end);
        },
        boost::asio::detached);
    io.run();
    return std::move(*out);
}

std::string failure(const std::expected<GeneralChatStreamingData, GeneralChatError>& r) {
    if (r) return "ok";
    return std::to_string(r.error().code) + " " + r.error().message;
}

TEST(GeneralChatStream, EachOutputSendsTheWholeAnswerAndReasoningStartsWhenItFirstComes) {
    ScriptedStream stream;
    stream.items.push_back(output("Hel"));
    stream.items.push_back(output("lo", "think"));
    stream.items.push_back(output("!", "ing"));
    stream.items.push_back(event(adapter::DoneEvent{}));
    StreamEntity entity;
    auto done = run(stream, entity);
    ASSERT_TRUE(done) << failure(done);
    ASSERT_EQ(entity.sent.size(), 3u);
    EXPECT_EQ(entity.sent[0].content, "Hel");
    EXPECT_FALSE(entity.sent[0].reasoning_content);
    EXPECT_EQ(entity.sent[1].content, "Hello");
    EXPECT_EQ(entity.sent[2].content, "Hello!");
    EXPECT_EQ(entity.sent[2].reasoning_content, "thinking");
    EXPECT_EQ(json::to_json_text(*done), R"({"reasoning_content":"thinking","content":"Hello!"})");
    // The loop leaves the finish to its caller.
    EXPECT_EQ(entity.finished, 0);

    ScriptedStream plain;
    plain.items.push_back(output("only text"));
    plain.items.push_back(event(adapter::DoneEvent{}));
    StreamEntity other;
    auto text = run(plain, other);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::to_json_text(*text), R"({"reasoning_content":null,"content":"only text"})");
}

TEST(GeneralChatStream, QueueAndUsageEventsAreForwardedAndOtherEventsIgnored) {
    ScriptedStream stream;
    adapter::QueueBeginEvent begin;
    begin.queue_id = "q";
    adapter::QueueEndEvent end;
    end.queue_id = "q";
    adapter::RequestWaitInQueueEvent wait;
    wait.queue_id = "w";
    stream.items.push_back(event(begin));
    stream.items.push_back(event(wait));
    stream.items.push_back(event(end));
    stream.items.push_back(event(adapter::FeeUsageEvent{}));
    stream.items.push_back(event(adapter::ThoughtEvent{}));
    stream.items.push_back(event(adapter::UnknownEvent{"x"}));
    stream.items.push_back(output("a"));
    stream.items.push_back(event(adapter::DoneEvent{}));
    StreamEntity entity;
    auto done = run(stream, entity);
    ASSERT_TRUE(done) << failure(done);
    EXPECT_EQ(entity.queued, (std::vector<std::string>{"q:begin", "w:wait", "q:end"}));
    EXPECT_EQ(entity.fees, 1);
    EXPECT_EQ(entity.sent.size(), 1u);
}

TEST(GeneralChatStream, EndsWithTheErrorOfTheStreamOrOfItsMissingEnd) {
    adapter::ErrorEvent error;
    error.code = 4008;
    error.message = "quota exceeded";
    adapter::TurnCompletionEvent completed;
    http::HTTPRequestError broken;
    broken.code = 5001;
    struct Case {
        const char* name;
        std::vector<ScriptedStream::Item> items;
        StreamEnd end;
        std::string expected;
    } cases[] = {
        {"error event", {output("part"), event(error), event(adapter::DoneEvent{})}, StreamEnd::model_done,
         "4008 quota exceeded"},
        {"closed after output", {output("part")}, StreamEnd::model_done, "992 model not respond with done event"},
        {"a model done does not end a cloud turn", {output("part"), event(adapter::DoneEvent{})},
         StreamEnd::turn_completion, "992 cloud model not respond with done event"},
        {"the completion ends a cloud turn", {output("part"), event(adapter::DoneEvent{}), event(completed)},
         StreamEnd::turn_completion, "ok"},
        {"a completion does not end a local turn", {event(completed)}, StreamEnd::model_done,
         "992 model not respond with done event"},
        {"a transport failure", {output("part"), {0ms, std::unexpected(broken)}}, StreamEnd::model_done,
         "5001 " + http::display_text(broken)},
    };
    for (auto& c : cases) {
        ScriptedStream stream;
        for (auto& i : c.items) stream.items.push_back(std::move(i));
        StreamEntity entity;
        EXPECT_EQ(failure(run(stream, entity, c.end)), c.expected) << c.name;
        EXPECT_EQ(entity.finished, 0) << c.name;
    }
}

TEST(GeneralChatStream, TheTimeOutBoundsEachWaitNotTheWholeAnswer) {
    ScriptedStream silent;
    silent.items.push_back(output("first"));
    silent.hang = true;
    StreamEntity entity;
    EXPECT_EQ(failure(run(silent, entity, StreamEnd::model_done, 200ms)), "993 stream timeout");
    EXPECT_EQ(entity.sent.size(), 1u);

    // Four events 400 ms apart take longer than the 1 s limit but never wait that long.
    ScriptedStream slow;
    for (const char* piece : {"a", "b", "c", "d"}) slow.items.push_back(output(piece, std::nullopt, 400ms));
    slow.items.push_back(event(adapter::DoneEvent{}));
    StreamEntity patient;
    auto done = run(slow, patient, StreamEnd::model_done, 1s);
    ASSERT_TRUE(done) << failure(done);
    EXPECT_EQ(done->content, "abcd");
}

// ---- the inline-chat cut ----

std::string numbered_lines(int n, int width) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
        if (i > 1) out += '\n';
        out += std::string(static_cast<std::size_t>(width - 1), 'x') + static_cast<char>('0' + i % 10);
    }
    return out;
}

TEST(GeneralChatInlineCut, KeepsTheSelectionAndGrowsAroundItWithinTheBudget) {
    // Ten lines of 9 characters: each costs 10.
    const auto text = numbered_lines(10, 9);
    struct Case {
        const char* name;
        std::size_t start, end, budget;
        std::size_t first, last;
    } cases[] = {
        {"everything fits", 4, 5, 1000, 0, 10},
        {"grows alternately around the selection", 5, 5, 30, 3, 6},
        {"a refused side does not stop the other", 1, 1, 40, 0, 4},
        {"a selection over the budget keeps its head", 2, 9, 30, 1, 4},
        {"a start of 0 reads as the first line", 0, 1, 10, 0, 1},
        {"an end past the text is clamped", 9, 50, 20, 8, 10},
        {"one line over the budget is still kept", 3, 3, 5, 2, 3},
    };
    for (const auto& c : cases) {
        auto cut = truncate_inline_chat(text, c.start, c.end, c.budget);
        EXPECT_EQ(cut.first, c.first) << c.name;
        EXPECT_EQ(cut.last, c.last) << c.name;
        // The kept lines keep their line numbers.
        std::string expected(c.first, '\n');
        auto lines = numbered_lines(10, 9);
        std::vector<std::string> split;
        for (std::size_t from = 0;;) {
            auto at = lines.find('\n', from);
            split.push_back(lines.substr(from, at == std::string::npos ? std::string::npos : at - from));
            if (at == std::string::npos) break;
            from = at + 1;
        }
        for (std::size_t i = c.first; i < c.last; ++i) expected += (i > c.first ? "\n" : "") + split[i];
        EXPECT_EQ(cut.content, expected) << c.name;
    }
    EXPECT_EQ(truncate_inline_chat("", 1, 1, 10).content, "");
}

TEST(GeneralChatInlineCut, CountsCharactersNotBytes) {
    // Two lines of three two-byte characters: each costs 4, not 7.
    const std::string text = "\xc3\xa9\xc3\xa9\xc3\xa9\n\xc3\xa9\xc3\xa9\xc3\xa9";
    auto cut = truncate_inline_chat(text, 1, 1, 8);
    EXPECT_EQ(cut.last, 2u);
}

}  // namespace
}  // namespace corvo::chat
