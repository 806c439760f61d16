// Commit message generation: the template by model name, its variables, the model call, and the
// forwarding of the model's stream on a fake clock.

#include "fixture.hpp"

#include "domain/git/git_service_impl.hpp"
#include "handler/status.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "support/count_lines.hpp"
#include "support/model_service_fakes.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <list>

namespace corvo::handler {
namespace {

namespace asio = boost::asio;
using std::chrono::seconds;
using Duration = std::chrono::steady_clock::duration;
using testing::run;

// Time that passes only when a test says so; sleepers wake once it reaches their end.
class FakeClock {
public:
    // The timer's own end is never reached, so a sleeper wakes through cancel. That arrives as an
    // error code, which as_tuple hands back as a value instead of throwing it.
    asio::awaitable<void> sleep(Duration limit) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        // The entry points to a timer in this coroutine's frame, so it must be removed before the
        // frame goes away.
        auto it = sleepers_.insert(sleepers_.end(), Sleeper{now_ + limit, &timer});
        if (it->until <= now_) timer.cancel();
        (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        // A list is used so that removing one sleeper leaves the iterators held by the others
        // valid.
        sleepers_.erase(it);
    }
    // Time moves first, then sleepers whose end is reached are woken; the end itself counts, so a
    // sleep of 25 s started at 0 wakes when the time becomes 25. Cancel only queues the wakeup, so
    // no sleeper removes itself from the list during the loop.
    void advance(Duration by) {
        now_ += by;
        for (auto& s : sleepers_)
            if (s.until <= now_) s.timer->cancel();
    }
    // The returned function holds a bare pointer to this clock, so the clock must outlive whatever
    // it is given to.
    git::Sleep sleeper() {
        return [this](Duration limit) { return sleep(limit); };
    }

private:
    struct Sleeper {
        Duration until;
        asio::steady_timer* timer;
    };
    Duration now_{};
    std::list<Sleeper> sleepers_;
};

// One step of a model stream: the time that passes before it, then an item, the end, or silence.
struct Step {
    // A step that has no item and is not silent makes the read report the end of the stream. When
    // silent is set, the item is not looked at.
    Duration after{};
    std::optional<adapter::LLMStreamItem> item;
    bool silent = false;
};

// Plays the steps back as a model stream and moves the fake clock itself, so a test needs no real
// waiting. It keeps a reference to the clock, while the read counter is shared because the
// forwarder takes ownership of the stream.
class ClockedStream final : public adapter::LLMEventSource {
public:
    ClockedStream(FakeClock& clock, std::deque<Step> steps, std::shared_ptr<int> reads)
        : clock_(clock), steps_(std::move(steps)), reads_(std::move(reads)) {}
    asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        // Counted on entry, so the read that finds no steps left is included: a stream with one
        // item that is read to its end gives 2.
        ++*reads_;
        if (steps_.empty()) co_return std::nullopt;
        auto step = std::move(steps_.front());
        steps_.pop_front();
        // The forwarder's limit for this read starts first.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Advancing only now makes the step's time count against the limit of this read. Had the
        // clock moved first, the sleeper would have been set from the later time, and a silence of
        // 25 s would not use up any of its limit.
        clock_.advance(step.after);
        if (step.silent) {
            // Stands for a model that says nothing more: the wait never ends by itself, only when
            // the reader gives up and cancels the read.
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
            (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
            co_return std::nullopt;
        }
        co_return std::move(step.item);
    }

private:
    FakeClock& clock_;
    std::deque<Step> steps_;
    std::shared_ptr<int> reads_;
};

adapter::LLMStreamItem output(std::string text) {
    adapter::OutputEvent e;
    e.response = std::move(text);
    return adapter::LLMStreamEvent(std::move(e));
}

// Turns an item into a short label so that whole streams can be compared as lists of strings.
// Errors are tested first because the get below them would throw on an error item.
std::string seen(const git::GitStreamItem& item) {
    if (const auto* error = std::get_if<git::GitError>(&item)) return "error " + error->text();
    const auto& event = std::get<adapter::LLMStreamEvent>(item);
    if (const auto* out = std::get_if<adapter::OutputEvent>(&event)) return "text " + out->response;
    if (std::holds_alternative<adapter::DoneEvent>(event)) return "done";
    return "other";
}

struct Forwarded {
    std::vector<std::string> items;
    int reads = 0;
};

// Forwards the steps, then reads what came through; without a reader its end is dropped first.
Forwarded forward(std::deque<Step> steps, bool reader = true) {
    FakeClock clock;
    auto reads = std::make_shared<int>(0);
    Forwarded out;
    // The lambda captures by reference, and the coroutine goes on using those captures after the
    // call returns. This works because run blocks within the same full expression, which keeps
    // both the lambda object and the locals alive until the coroutine is finished.
    out.items = run([&]() -> asio::awaitable<std::vector<std::string>> {
        // With a reader, the queue is read only after the forwarder is finished, so everything a
        // case lets through has to fit in its capacity; the longest case has four items.
        auto [tx, rx] = git::GitStreamQueue::make(co_await asio::this_coro::executor, git::commit_message_queue_capacity);
        auto stream = std::make_unique<ClockedStream>(clock, std::move(steps), reads);
        std::vector<std::string> items;
        if (!reader) {
            { auto gone = std::move(rx); }
            // The receiver has been destroyed in the scope above, so the forwarder starts with
            // nobody at the other end.
            co_await git::forward_commit_message(std::move(stream), std::move(tx), clock.sleeper());
            co_return items;
        }
        co_await git::forward_commit_message(std::move(stream), std::move(tx), clock.sleeper());
        // The sender was moved into the forwarder and is gone by now, so once the remaining items
        // are read, recv gives an empty result and the loop ends.
        for (;;) {
            auto item = co_await rx.recv();
            if (!item) break;
            items.push_back(seen(*item));
        }
        co_return items;
    }());
    out.reads = *reads;
    return out;
}

// In the first case 80 s pass in all, yet nothing times out, because the limit starts anew with
// each read. An item after 24 s gets through, while 25 s of silence must end in the timeout error.
TEST(CommitMessageForwarder, EachItemGetsAFreshLimitAndTheStreamEndsAfterItsLastItem) {
    // A failed read, as opposed to a silent one. It has to surface as a model error that carries
    // the status code and the body.
    const auto failure = adapter::LLMStreamItem(std::unexpected(
        http::HTTPRequestError{http::HTTPRequestError::Kind::request, 0, 502, "bad gateway"}));
    // Two cases put an item b after the point of failure. It must not show up, since a timeout or
    // a failed read ends the stream for good.
    struct Case {
        std::string name;
        std::deque<Step> steps;
        std::vector<std::string> items;
    } cases[] = {
        {"events every 20 s", {{seconds(20), output("a")}, {seconds(20), output("b")}, {seconds(20), output("c")},
                               {seconds(20), adapter::LLMStreamEvent(adapter::DoneEvent{"stop"})}},
         {"text a", "text b", "text c", "done"}},
        {"silence from the start", {{seconds(25), std::nullopt, true}},
         {"error [Git] llm remote error, code: 993, message: stream timeout"}},
        {"silence after an event", {{seconds(24), output("a")}, {seconds(30), std::nullopt, true}, {seconds(0), output("b")}},
         {"text a", "error [Git] llm remote error, code: 993, message: stream timeout"}},
        {"a failed read ends it after the events before",
         {{seconds(1), output("a")}, {seconds(1), failure}, {seconds(1), output("b")}},
         {"text a", "error [Git] model error: llm remote error: http request error: status_code 502, bad gateway"}},
        {"the end of the model stream", {{seconds(1), output("a")}}, {"text a"}},
    };
    // Steps are passed by value, so the table itself is not used up.
    for (auto& c : cases) EXPECT_EQ(forward(c.steps).items, c.items) << c.name;
}

// Thirty items are ready, but the first one cannot be delivered, so the forwarder must stop after
// that read. Draining the model to its end would give 31 reads.
TEST(CommitMessageForwarder, StopsReadingTheModelOnceNobodyReads) {
    std::deque<Step> steps;
    for (int i = 0; i < 30; ++i) steps.push_back({seconds(1), output(std::to_string(i))});
    auto gone = forward(steps, false);
    EXPECT_TRUE(gone.items.empty());
    EXPECT_EQ(gone.reads, 1);
}

// Stands in for the model service and keeps the model and the arguments of each raw chat call.
// Calls are recorded before the failure check, so a refused call is counted too.
struct RecordingModels final : corvo::testing::UnusedModelService {
    std::vector<model::CustomModel> models;
    std::vector<model::LlmRawChatArgs> calls;
    std::optional<model::ModelCallError> fail;
    std::deque<adapter::LLMStreamItem> script;
    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel m,
                                                              model::LlmRawChatArgs args) override {
        models.push_back(std::move(m));
        calls.push_back(std::move(args));
        // Stays set until a test clears it, so each later call fails in the same way.
        if (fail) co_return std::unexpected(*fail);
        co_return adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(script));
    }
};

// Checks the choice of template, the variables passed to it, and then that each built-in template
// really uses them.
TEST(CommitMessageTemplate, ChosenByTheExactModelNameAndGivenFourVariables) {
    // The match is exact: lower-case deepseek-v3 and qwen2.5 with a trailing space both fall back
    // to the general template, as does an empty name.
    const std::pair<std::string, std::string> keys[] = {
        {"tarnel_m8", "git_tarnel_m8_generate_commit_message"},
        {"deepseek-V3", "git_deepseek_v3_generate_commit_message"},
        {"qwen2.5", "git_qwen32_generate_commit_message"},
        {"deepseek-v3", "git_generate_commit_message"},
        {"qwen2.5 ", "git_generate_commit_message"},
        {"", "git_generate_commit_message"},
    };
    for (const auto& [name, key] : keys) EXPECT_EQ(git::commit_message_template_key(name), key) << name;

    // Rules made only of whitespace count as no rules, but their text is passed on unchanged. Real
    // rules keep their surrounding spaces too, so trimming decides the flag and never alters the
    // content.
    const std::pair<std::optional<std::string>, std::string> variables[] = {
        {std::nullopt, R"({"diff":"+a","language":"en","rules_content":"","has_rules_content":false})"},
        {" \n\t ", R"({"diff":"+a","language":"en","rules_content":" \n\t ","has_rules_content":false})"},
        {" feat: x ", R"({"diff":"+a","language":"en","rules_content":" feat: x ","has_rules_content":true})"},
    };
    for (const auto& [rules, text] : variables)
        EXPECT_EQ(bj::serialize(git::commit_message_variables("+a", "en", rules)), text);

    // every built-in template shows the diff and the language, and the rules only when there are some
    for (const auto& [name, key] : keys) {
        const auto& source = util::named_prompt_template(key);
        // Compares addresses, not contents: the second lookup must return the very same stored
        // string.
        EXPECT_EQ(&source, &util::named_prompt_template(key)) << "read once and kept: " << key;
        auto with = util::render_prompt_template(source, bj::value(git::commit_message_variables("DIFF-1", "Klingon", "RULE-1")));
        // Blank rules set the flag to false, so the rendered text must differ from the one above
        // by leaving the rules out.
        auto without = util::render_prompt_template(source, bj::value(git::commit_message_variables("DIFF-1", "Klingon", "  ")));
        ASSERT_TRUE(with && without) << key;
        EXPECT_NE(with->find("DIFF-1"), std::string::npos) << key;
        EXPECT_NE(with->find("Klingon"), std::string::npos) << key;
        EXPECT_NE(with->find("RULE-1"), std::string::npos) << key;
        EXPECT_EQ(without->find("RULE-1"), std::string::npos) << key;
    }
}

// One service is used for three runs: a full stream, a refused model call and a broken template.
// State set for one run carries over to the next, so their order matters for the call counts.
TEST(CommitMessageService, OneRawCallWithTheRenderedPromptOrTheErrorThatStopsIt) {
    auto models = std::make_shared<RecordingModels>();
    std::vector<std::string> asked;
    // The lookup below returns a reference to this string, so it has to outlive the service's use
    // of it, and assigning to it later changes the template of the next run.
    std::string source = "{{ language }}|{{ diff }}|{{ rules_content }}|{{ has_rules_content }}";
    git::GitServiceImpl service(models, [&](std::string_view key) -> const std::string& {
        asked.emplace_back(key);
        return source;
    });
    models->script = {output("feat: a"), adapter::LLMStreamEvent(adapter::DoneEvent{"stop"})};
    // Returns the error if the stream could not be started, otherwise the labels of all items up
    // to the close of the queue.
    auto read_all = [&](std::optional<std::string> rules) {
        return run([&]() -> asio::awaitable<std::expected<std::vector<std::string>, git::GitError>> {
            auto started = co_await service.generate_commit_message({}, "+a", "en", "m-1", "qwen2.5", rules);
            if (!started) co_return std::unexpected(started.error());
            std::vector<std::string> items;
            for (;;) {
                auto item = co_await started->recv();
                if (!item) break;
                items.push_back(seen(*item));
            }
            co_return items;
        }());
    };
    auto streamed = read_all("use conventional commits");
    ASSERT_TRUE(streamed);
    EXPECT_EQ(*streamed, (std::vector<std::string>{"text feat: a", "done"}));
    // The lookup is asked exactly once, with the key derived from the model name and not the name
    // itself.
    EXPECT_EQ(asked, std::vector<std::string>{"git_qwen32_generate_commit_message"});
    ASSERT_EQ(models->calls.size(), 1u);
    const auto& args = models->calls[0];
    ASSERT_EQ(args.messages.size(), 1u);
    // The variables fill the template in its own order, so the language comes first and the flag
    // prints as true. Comparing serialised messages covers the complete content, not just the
    // text.
    EXPECT_EQ(bj::serialize(json::encode(args.messages[0])),
              bj::serialize(json::encode(git::user_message_from_text("en|+a|use conventional commits|true"))));
    EXPECT_EQ(args.messages[0].role, "user");
    EXPECT_EQ(args.user_message_id, "m-1");
    EXPECT_EQ(args.function, model::RawChatFunction::git_ai);
    EXPECT_EQ(args.usage, model::LLMCallFrom::git_ai);
    // None of these optional arguments may be set for a commit message call.
    EXPECT_FALSE(args.tools || args.request_type || args.agent_type || args.render_input || args.user_input);
    // The single name given to the service fills both the model name and the config name.
    EXPECT_EQ(models->models[0].model_name, "qwen2.5");
    EXPECT_EQ(models->models[0].config_name, "qwen2.5");

    // a failing model call
    models->fail = model::ModelCallError::of(model::ModelCallError::Kind::llm_client_error, "quota", 4005);
    auto refused = read_all(std::nullopt);
    ASSERT_FALSE(refused);
    // The model's own code, 4005, is not passed on: a model error becomes 2000000 with the whole
    // error text.
    auto status = git_error_to_status(refused.error());
    EXPECT_EQ(status.code, 2000000);
    EXPECT_EQ(status.message, "[Git] model error: quota");

    // a template that cannot be rendered: no model call
    source = "{% if %}";
    // The earlier failure is still set, so a call that did reach the model would give a model
    // error here instead of a system error.
    auto broken = read_all(std::nullopt);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, git::GitError::Kind::system_error);
    status = git_error_to_status(broken.error());
    EXPECT_EQ(status.code, 2000000);
    EXPECT_TRUE(status.message.starts_with("[Git] system error: ")) << status.message;
    // One call from the full stream and one from the refused run; the broken template added none.
    EXPECT_EQ(models->calls.size(), 2u);
}

// Only a remote error passes its code and plain message on, even a negative code; the other kinds
// get 2000000 and the full text with its prefix.
TEST(GitErrorStatus, RemoteErrorsKeepTheirCodeAndMessageOthersAre2000000WithTheWholeText) {
    struct Case {
        git::GitError error;
        std::int32_t code;
        std::string message;
    } cases[] = {
        {git::GitError::llm_remote(993, "stream timeout"), 993, "stream timeout"},
        {git::GitError::llm_remote(-7, "odd"), -7, "odd"},
        {git::GitError::system("bad template"), 2000000, "[Git] system error: bad template"},
        {git::GitError::of_model(model::ModelCallError::of(model::ModelCallError::Kind::llm_client_error, "busy", 4011)),
         2000000, "[Git] model error: busy"},
    };
    for (auto& c : cases) {
        // A new capture for each case, so the count below covers this conversion alone.
        bridge_test::LogCapture capture(spdlog::level::err);
        const auto text = c.error.text();
        auto status = git_error_to_status(c.error);
        EXPECT_EQ(status.code, c.code) << c.message;
        EXPECT_EQ(status.message, c.message);
        // The log line carries the full text also where the status keeps just the short message,
        // and it must be written exactly once.
        EXPECT_EQ(test_support::count_lines(capture.lines(), "error [chat error] " + text + "\n"), 1u) << text;
    }
    EXPECT_EQ(git::GitError::llm_remote(993, "stream timeout").text(),
              "[Git] llm remote error, code: 993, message: stream timeout");
}

}  // namespace
}  // namespace corvo::handler
