// The diagnosis' prompt variables and template, and the forwarding of the model's stream.

#include "fixture.hpp"

#include "domain/system_diagnosis/system_diagnosis_service_impl.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <deque>

namespace corvo::handler {
namespace {

namespace sd = system_diagnosis;
namespace asio = boost::asio;
using testing::run;

// Plays the model's events; a stall waits far longer than any test.
struct Stall {};
using Scripted = std::variant<adapter::LLMStreamEvent, Stall>;

class ScriptedModelStream final : public adapter::LLMEventSource {
public:
    ScriptedModelStream(std::deque<Scripted> script, std::shared_ptr<int> reads)
        : script_(std::move(script)), reads_(std::move(reads)) {}
    asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        ++*reads_;
        if (script_.empty()) co_return std::nullopt;
        auto item = std::move(script_.front());
        script_.pop_front();
        if (std::holds_alternative<Stall>(item)) {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
            co_return std::nullopt;
        }
        co_return adapter::LLMStreamItem(std::move(std::get<adapter::LLMStreamEvent>(item)));
    }

private:
    std::deque<Scripted> script_;
    std::shared_ptr<int> reads_;
};

adapter::OutputEvent output(std::string text, std::optional<std::string> reasoning = std::nullopt) {
    adapter::OutputEvent o;
    o.response = std::move(text);
    o.reasoning_content = std::move(reasoning);
    return o;
}

adapter::OutputEvent call_delta(std::uint64_t index, std::string id, std::string name, std::string arguments) {
    adapter::OutputEvent o;
    adapter::OutputEventToolCall d;
    d.index = index;
    d.id = std::move(id);
    d.function_call = {std::move(name), std::move(arguments)};
    o.tool_calls = std::vector{d};
    return o;
}

std::vector<std::string> forwarded(std::deque<Scripted> script, std::string trace_id = {},
                                   std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    auto reads = std::make_shared<int>(0);
    return run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto [tx, rx] = sd::DiagnosisQueue::make(co_await asio::this_coro::executor, sd::diagnosis_queue_capacity);
        co_await sd::forward_diagnosis(std::make_unique<ScriptedModelStream>(std::move(script), reads), std::move(tx),
                                       trace_id, wait);
        std::vector<std::string> seen;
        while (auto item = co_await rx.recv()) {
            std::visit(
                [&](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, sd::TextDelta>) seen.push_back("text:" + e.text);
                    else if constexpr (std::is_same_v<E, sd::ReasoningDelta>) seen.push_back("reasoning:" + e.text);
                    else if constexpr (std::is_same_v<E, sd::TraceId>) seen.push_back("trace:" + e.id);
                    else if constexpr (std::is_same_v<E, sd::Done>) seen.push_back("done");
                    else if constexpr (std::is_same_v<E, sd::StreamError>)
                        seen.push_back("error:" + std::to_string(e.code) + ":" + e.message);
                    else seen.push_back("calls:" + bj::serialize(json::encode(e.calls)));
                },
                *item);
        }
        co_return seen;
    }());
}

TEST(SystemDiagnosisForward, EventsInOrderThenOneFinalItem) {
    adapter::MetadataEvent no_trace;
    adapter::MetadataEvent traced;
    traced.trace_id = "t-model";
    std::deque<Scripted> script = {adapter::LLMStreamEvent(no_trace),
                                   adapter::LLMStreamEvent(output("A", "think")),
                                   adapter::LLMStreamEvent(output("")),
                                   adapter::LLMStreamEvent(call_delta(1, "c2", "", "{")),
                                   adapter::LLMStreamEvent(call_delta(0, "c1", "ps", "{\"a\":")),
                                   adapter::LLMStreamEvent(call_delta(0, "", "", "1}")),
                                   adapter::LLMStreamEvent(traced),
                                   adapter::LLMStreamEvent(adapter::DoneEvent{}),
                                   adapter::LLMStreamEvent(output("late"))};
    EXPECT_EQ(forwarded(script, "t-call"),
              (std::vector<std::string>{"trace:t-call", "reasoning:think", "text:A",
                                        R"(calls:[{"id":"c1","name":"ps","arguments":"{\"a\":"}])",
                                        R"(calls:[{"id":"c1","name":"ps","arguments":{"a":1}}])", "trace:t-model",
                                        "done"}));
    adapter::ErrorEvent failed;
    failed.message = "quota";
    failed.code = 4321;
    EXPECT_EQ(forwarded({adapter::LLMStreamEvent(output("A")), adapter::LLMStreamEvent(failed)}),
              (std::vector<std::string>{"text:A", "error:4321:quota"}));
    EXPECT_EQ(forwarded({adapter::LLMStreamEvent(output("A"))}), (std::vector<std::string>{"text:A", "done"}));
}

TEST(SystemDiagnosisForward, AStalledModelEndsWithStreamTimeout) {
    EXPECT_EQ(forwarded({adapter::LLMStreamEvent(output("A")), Stall{}}, {}, std::chrono::milliseconds(50)),
              (std::vector<std::string>{"text:A", "error:993:Stream timeout"}));
}

// Nobody reads any more: the forwarder stops at the first item it cannot hand over.
TEST(SystemDiagnosisForward, AGoneReaderStopsTheReadingOfTheModel) {
    std::deque<Scripted> script;
    for (int i = 0; i < 500; ++i) script.push_back(adapter::LLMStreamEvent(output("x")));
    auto reads = std::make_shared<int>(0);
    run([&]() -> asio::awaitable<void> {
        auto [tx, rx] = sd::DiagnosisQueue::make(co_await asio::this_coro::executor, sd::diagnosis_queue_capacity);
        { auto gone = std::move(rx); }
        co_await sd::forward_diagnosis(std::make_unique<ScriptedModelStream>(std::move(script), reads), std::move(tx),
                                       "", std::chrono::seconds(60));
    }());
    EXPECT_EQ(*reads, 1);
}

TEST(SystemDiagnosisPrompt, VariablesAndTheTemplate) {
    sd::SystemDiagnosisReq request;
    request.process_list = {{7, std::nullopt, 1, "code", 12.5, 300, std::nullopt, "code --x"}};
    request.ide_root_pid = 1;
    request.os_info = "Linux 6";
    request.language = "en";
    auto variables = sd::diagnosis_variables(request);
    ASSERT_TRUE(variables);
    EXPECT_TRUE((*variables)["ide_root_pid"].is_number());
    EXPECT_EQ((*variables)["disk_info"], "null");
    EXPECT_EQ((*variables)["focus_types"], "null");
    EXPECT_EQ((*variables)["unresponsive_extensions"], "[]");
    EXPECT_NE((*variables)["process_list"].as_string().find("\"parent_pid\": null"), std::string::npos)
        << (*variables)["process_list"];
    auto prompt = util::render_prompt_template(util::get_string("prompt_template_system_diagnosis"),
                                               bj::value(*variables));
    ASSERT_TRUE(prompt) << prompt.error().message;
    EXPECT_NE(prompt->find("Operating system: Linux 6"), std::string::npos);
    EXPECT_NE(prompt->find("\"command\": \"code --x\""), std::string::npos);

    sd::CommandSchema command{"kill", "Ends a process", bj::object{{"type", "object"}}};
    auto tools = sd::diagnosis_tools({command});
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].type, "function");
    EXPECT_EQ(tools[0].function.parameters, R"({"type":"object"})");
    EXPECT_TRUE(sd::diagnosis_tools({}).empty());
}

}  // namespace
}  // namespace corvo::handler
