#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"
#include "domain/agent_v3/agents/subagent/planning/stream_processor/processing_detail.hpp"

#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/notification_payload.hpp"

#include "corvo/base/queue.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <algorithm>
#include <limits>
#include <set>

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace corvo;
using namespace boost::asio::experimental::awaitable_operators;
namespace sp = corvo::agent_v3::subagent::planning::stream_processor;
namespace cl = corvo::framework::llm;
namespace ev = corvo::framework::llm::llm_stream_event;
namespace fe = corvo::framework::agent::framework_event;
namespace fl = corvo::framework::llm;
using agent_v3::ToolCallModel;
using framework::core::AgentError;
using sp::CompactionKind;

namespace {

template <class T>
T run(asio::awaitable<T> work) {
    // On a strand of its own: the races of the tests cancel one branch from the other.
    return asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work), asio::use_future).get();
}

// The cache-backed repository of the run; builds can be made to fail by call id, saves are kept.
class FakeRepository final : public agent_v3::ToolCallRepository {
public:
    agent_v3::ToolCallCreator creator{"agent-1", "run-1"};
    std::set<std::string> failing_builds;
    bool fail_all_builds = false;
    std::optional<std::string> failing_save;
    std::atomic<int> builds{0};
    std::mutex m;
    std::vector<std::string> saved;  // model tool-call ids, in order

    asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> build_tool_call_record(
        framework::ToolCall call) override {
        ++builds;
        if (fail_all_builds || failing_builds.contains(call.id)) co_return std::unexpected(agent_v3::tool_call_not_found(call.id));
        co_return agent_v3::new_tool_call_record(call, creator);
    }
    asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> get_tool_call_record(
        std::string id) override {
        co_return std::unexpected(agent_v3::tool_call_not_found(std::move(id)));
    }
    asio::awaitable<std::expected<void, agent_v3::ToolCallRepositoryError>> save_tool_call_record(
        ToolCallModel record) override {
        if (failing_save == record.model_toolcall_id)
            co_return std::unexpected(agent_v3::tool_call_not_found(record.model_toolcall_id));
        std::lock_guard lock(m);
        saved.push_back(record.model_toolcall_id);
        co_return std::expected<void, agent_v3::ToolCallRepositoryError>{};
    }
    asio::awaitable<std::expected<ToolCallModel, agent_v3::ToolCallRepositoryError>> create_tool_call_record(
        framework::ToolCall call) override {
        co_return agent_v3::new_tool_call_record(call, creator);
    }
};

class FakeMemory final : public sp::CoreMemoryHits {
public:
    std::vector<std::pair<std::string, std::string>> calls;  // plan item id, text
    std::map<std::string, std::uint64_t> hits;               // by the text's first line
    std::set<std::string> failing;                           // plan item ids

    asio::awaitable<std::expected<std::uint64_t, std::string>> hit_core_memories(chat::AgentContext,
                                                                                std::string plan_item_id,
                                                                                std::string text) override {
        calls.emplace_back(plan_item_id, text);
        if (failing.contains(plan_item_id)) co_return std::unexpected(std::string("memory down"));
        auto it = hits.find(text.substr(0, text.find('\n')));
        co_return it == hits.end() ? 0 : it->second;
    }
};

cl::LLMStreamItem text(std::string t, std::optional<std::string> reasoning = std::nullopt) {
    return ev::Text{cl::ReplyText(t), std::move(reasoning), std::nullopt};
}
framework::ToolCall tool_call(std::string id, std::string name, std::string args, std::uint64_t index = 0) {
    framework::ToolCall c;
    c.id = std::move(id);
    c.index = index;
    c.function.name = std::move(name);
    c.function.arguments = bj::parse(args);
    return c;
}
cl::LLMStreamItem call(std::string id, std::string args, std::uint64_t index = 0,
                       std::optional<std::string> reasoning = std::nullopt) {
    return ev::ToolCall{tool_call(std::move(id), "Read", std::move(args), index), std::move(reasoning), std::nullopt};
}
cl::LLMStreamItem finish(std::optional<std::string> reasoning = std::nullopt) {
    return ev::Finish{std::move(reasoning), std::nullopt};
}

// Hands out its items, then either ends or waits until it is cancelled; says when it is gone.
class ScriptedStream final : public cl::ReplyStream {
public:
    struct Probe {
        std::atomic<int> reads{0};
        std::atomic<bool> destroyed{false};
        // Set: after the items the stream waits (as a model that keeps thinking does) and ends
        // when this token fires (as the v3 model stream does on the run's cancellation).
        std::optional<base::CancellationToken> hang_until;
    };
    ScriptedStream(std::vector<cl::LLMStreamItem> items, std::shared_ptr<Probe> probe)
        : items_(std::move(items)), probe_(std::move(probe)) {}
    ~ScriptedStream() override { probe_->destroyed = true; }

    asio::awaitable<std::optional<cl::LLMStreamItem>> next() override {
        if (next_ < items_.size()) {
            ++probe_->reads;
            co_return items_[next_++];
        }
        if (probe_->hang_until) co_await probe_->hang_until->cancelled();
        co_return std::nullopt;
    }

private:
    std::vector<cl::LLMStreamItem> items_;
    std::size_t next_ = 0;
    std::shared_ptr<Probe> probe_;
};

struct World {
    std::shared_ptr<FakeRepository> repository = std::make_shared<FakeRepository>();
    std::shared_ptr<FakeMemory> memory = std::make_shared<FakeMemory>();
    framework::agent::FrameworkEventQueue::Receiver events;
    std::shared_ptr<framework::agent::RunContext> run_context;
    std::shared_ptr<agent_v3::V2RunTaskConfig> run_config = std::make_shared<agent_v3::V2RunTaskConfig>();
    std::shared_ptr<ScriptedStream::Probe> probe = std::make_shared<ScriptedStream::Probe>();
    std::optional<fl::ToolCallHandler> tool_executor;
    std::optional<base::CancellationToken> cancellation;
    bool throttle = false;

    World() {
        auto [tx, rx] = framework::agent::FrameworkEventQueue::make(base::task_runtime().executor());
        events = std::move(rx);
        run_context = std::make_shared<framework::agent::RunContext>(
            "run-1", std::make_shared<framework::agent::AgentSettings>(), framework::agent::MessageSession());
        run_context->set_event_sender(std::move(tx));
    }

    std::shared_ptr<sp::StreamProcessorContext> context(std::optional<sp::DefaultTool> default_tool = std::nullopt) {
        if (throttle) {
            model::ModelExtraConfig extra;
            extra.v3_stream_throttle_enabled = true;
            run_config->gen_task_context.model_info.extra_config = extra;
        }
        sp::StreamProcessorSetup setup;
        setup.run_context = run_context;
        setup.run_config = run_config;
        setup.agent.agent_id = "agent-1";
        setup.agent.agent_display_name = "Builder";
        setup.agent.agent_run_id = "run-1";
        setup.agent.sub_agent_call_description = "look around";
        setup.tool_call_repository = repository;
        setup.memory_service = memory;
        setup.tool_executor = tool_executor;
        setup.cancellation = cancellation;
        if (default_tool) return sp::make_stream_processor_context(std::move(setup), *default_tool);
        return sp::make_stream_processor_context(std::move(setup));
    }

    std::unique_ptr<cl::ReplyStream> stream(std::vector<cl::LLMStreamItem> items) {
        return std::make_unique<ScriptedStream>(std::move(items), probe);
    }

    // The events sent so far.
    std::vector<framework::agent::FrameworkEvent> sent() {
        return run([this]() -> asio::awaitable<std::vector<framework::agent::FrameworkEvent>> {
            std::vector<framework::agent::FrameworkEvent> out;
            while (events.ready()) {
                std::optional<framework::agent::FrameworkEvent> e = co_await events.recv();
                if (!e) break;
                out.push_back(std::move(*e));
            }
            co_return out;
        }());
    }
    std::vector<framework::core::ToolcallUpdateEvent> updates() {
        std::vector<framework::core::ToolcallUpdateEvent> out;
        for (auto& e : sent())
            if (auto* u = std::get_if<fe::ToolcallUpdate>(&e)) out.push_back(u->event);
        return out;
    }
};

std::expected<sp::PlanningResponse, AgentError> process(World& w, std::shared_ptr<sp::StreamProcessorContext> ctx,
                                                        std::vector<cl::LLMStreamItem> items,
                                                        CompactionKind kind = CompactionKind::NotCompacted) {
    return run(sp::process_llm_stream(std::move(ctx), w.stream(std::move(items)), kind));
}

std::string args_text(const framework::ToolCall& c) { return bj::serialize(c.function.arguments); }

}  // namespace

// ---- the tool-call cache ----

TEST(StreamToolCallCache, RegistersCallsAndTakesOverThePlaceholder) {
    World w;
    auto ctx = w.context();
    // A call that is already cached comes back as it is.
    auto first = run(sp::get_or_create_entry(ctx, tool_call("a", "Read", "{}")));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->model_toolcall_id, "a");
    auto again = run(sp::get_or_create_entry(ctx, tool_call("a", "Read", R"({"x":1})")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(w.repository->builds, 1);
    EXPECT_EQ(ctx->current_entry->current_key(), "a");

    // A call after a named entry in the slot makes an entry of its own.
    auto second = run(sp::get_or_create_entry(ctx, tool_call("b", "Read", "{}")));
    ASSERT_TRUE(second);
    EXPECT_NE(second->id, first->id);
    EXPECT_EQ(ctx->tool_call_cache->size(), 2u);
    EXPECT_EQ(ctx->current_entry->current_key(), "b");

    // Text, then a call: the call's model keeps the placeholder's id and thought, under its own id.
    World v;
    auto text_first = v.context();
    run(sp::handle_text(text_first, CompactionKind::NotCompacted, std::nullopt, cl::ReplyText("Let me read")));
    const std::string placeholder = *text_first->current_entry->current_key();
    auto taken = run(sp::get_or_create_entry(text_first, tool_call("c", "Read", "{}")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->id, placeholder);
    EXPECT_EQ(taken->thought, "Let me read");
    EXPECT_EQ(taken->model_toolcall_id, "c");
    EXPECT_EQ(taken->name, "Read");
    EXPECT_FALSE(text_first->tool_call_cache->contains(placeholder));
    EXPECT_EQ(text_first->tool_call_cache->size(), 1u);
    EXPECT_EQ(text_first->current_entry->current_key(), "c");
}

TEST(StreamToolCallCache, AFailedCreationLeavesThePlaceholder) {
    World w;
    w.repository->failing_builds = {"c"};
    auto ctx = w.context();
    run(sp::handle_text(ctx, CompactionKind::NotCompacted, std::nullopt, cl::ReplyText("thinking")));
    const std::string placeholder = *ctx->current_entry->current_key();
    auto failed = run(sp::get_or_create_entry(ctx, tool_call("c", "Read", "{}")));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "Corvo error: " + agent_v3::tool_call_not_found("c").text());
    EXPECT_TRUE(ctx->tool_call_cache->contains(placeholder));
    EXPECT_EQ(ctx->current_entry->current_key(), placeholder);

    auto missing = sp::fetch_created_entry(ctx->tool_call_cache, "zz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "Internal error: ToolCall zz not found in cache after creation");
    EXPECT_EQ(sp::to_agent_error(missing.error()).text(),
              AgentError::internal("Internal error: ToolCall zz not found in cache after creation").text());
}

// ---- stream events ----

TEST(StreamEvents, TextBecomesThePlaceholdersThought) {
    World w;
    w.throttle = true;
    auto ctx = w.context();
    auto r = process(w, ctx, {text("<invoked_by>x</invoked_by>  \n"), text("<invoked_by>x</invoked_by>  \nHi"),
                              text("<invoked_by>x</invoked_by>  \nHi there"),
                              text("<invoked_by>x</invoked_by>  \nHi there, I will look"), call("a", "{}")});
    ASSERT_TRUE(r) << r.error().text();
    auto updates = w.updates();
    // The first event is only a removed tag and blanks: nothing. The second creates the entry and
    // is sent (first growth); the throttle holds the next two back. Then the call's snapshot.
    ASSERT_EQ(updates.size(), 2u);
    const auto& first = updates[0];
    EXPECT_EQ(first.thought, "  \nHi");
    EXPECT_EQ(first.name, "");
    EXPECT_EQ(first.id.size(), 36u);
    EXPECT_EQ(first.id, first.model_toolcall_id);
    EXPECT_EQ(first.agent_id, "agent-1");
    EXPECT_EQ(first.agent_display_name, "Builder");
    EXPECT_EQ(first.agent_run_id, "run-1");
    EXPECT_EQ(first.sub_agent_call_description, "look around");
    EXPECT_FALSE(first.need_confirm);
    EXPECT_FALSE(first.hide);
    EXPECT_FALSE(first.plan_type);
    // The call took the placeholder over: one plan item.
    EXPECT_EQ(updates[1].id, first.id);
    EXPECT_EQ(updates[1].name, "Read");
    EXPECT_EQ(updates[1].thought, "  \nHi there, I will look");
    EXPECT_EQ(updates[1].sub_agent_call_description, std::nullopt);
    EXPECT_EQ(w.repository->saved, (std::vector<std::string>{"a"}));
}

// The stream hands out copies of one growing text, and each update keeps the thought it was sent
// with; text after a call is that call's thought, the whole text.
TEST(StreamEvents, EachUpdateKeepsTheThoughtItWasSentWith) {
    World w;
    auto ctx = w.context();
    cl::ReplyText reply;
    std::vector<cl::LLMStreamItem> items;
    auto grow = [&](std::string_view piece) {
        reply.append(piece);
        items.push_back(ev::Text{reply, std::nullopt, std::nullopt});
    };
    grow("Hi");
    grow(" there");
    items.push_back(call("a", R"({"path":"x"})"));
    grow(". Done");
    grow(std::string(300, '.'));
    ASSERT_TRUE(process(w, ctx, std::move(items)));
    std::vector<std::string> thoughts;
    for (const auto& u : w.updates()) thoughts.push_back(u.thought ? u.thought->str() : "-");
    const std::string whole = "Hi there. Done" + std::string(300, '.');
    EXPECT_EQ(thoughts, (std::vector<std::string>{"Hi", "Hi there", "Hi there", "Hi there. Done", whole}));
    auto models = ctx->tool_call_cache->entries();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.begin()->second.thought, whole);
}

// Each new call becomes the entry the text goes on in; the entry left keeps the text it had.
TEST(StreamEvents, TextFollowsTheNewestCall) {
    World w;
    auto ctx = w.context();
    cl::ReplyText reply;
    std::vector<cl::LLMStreamItem> items;
    auto grow = [&](std::string_view piece) {
        reply.append(piece);
        items.push_back(ev::Text{reply, std::nullopt, std::nullopt});
    };
    grow("First");
    items.push_back(call("a", "{}", 0));
    grow(", then");
    items.push_back(call("b", "{}", 1));
    grow(" more");
    grow(" and more");
    ASSERT_TRUE(process(w, ctx, std::move(items)));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& u : w.updates()) seen.emplace_back(u.model_toolcall_id, u.thought ? u.thought->str() : "-");
    const std::string first_id = seen.at(0).first;  // the placeholder's id, which "a" takes over
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{first_id, "First"},
                                                                      {"a", "First"},
                                                                      {"a", "First, then"},
                                                                      {"b", "-"},
                                                                      {"b", "First, then more"},
                                                                      {"b", "First, then more and more"}}));
    auto models = ctx->tool_call_cache->entries();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_EQ(models.at("a").thought, "First, then");
    EXPECT_EQ(models.at("b").thought, "First, then more and more");
}

// The usage report at the end of an answer comes as the text so far once more: it is not text of
// the last call. Nothing new also means no new reasoning; new reasoning still goes to that call.
TEST(StreamEvents, TextRepeatedAfterTheCallsStaysWithItsEntry) {
    for (const bool new_reasoning : {false, true}) {
        SCOPED_TRACE(new_reasoning);
        World w;
        auto ctx = w.context();
        cl::ReplyText reply("Two calls.");
        std::vector<cl::LLMStreamItem> items{ev::Text{reply, std::string("think"), std::nullopt},
                                             call("a", "{}", 0, "think"), call("b", "{}", 1, "think"),
                                             ev::Text{reply, std::string(new_reasoning ? "think more" : "think"),
                                                      std::nullopt}};
        ASSERT_TRUE(process(w, ctx, std::move(items)));
        auto models = ctx->tool_call_cache->entries();
        ASSERT_EQ(models.size(), 2u);
        EXPECT_EQ(models.at("a").thought, "Two calls.");
        if (new_reasoning) {
            EXPECT_EQ(models.at("b").thought, "Two calls.");
            const auto& meta = models.at("b").meta;
            ASSERT_TRUE(meta && meta->is_object());
            EXPECT_EQ(meta->as_object().at("reasoning_content").as_string(), "think more");
        } else {
            EXPECT_FALSE(models.at("b").thought);
            for (const auto& u : w.updates()) {
                if (u.model_toolcall_id == "b") {
                    EXPECT_FALSE(u.thought) << u.thought->str();
                }
            }
        }
    }
}

// Text updates share the arguments of their call as the last snapshot wrote them: never an
// older snapshot's, never another call's.
TEST(StreamEvents, TextUpdatesCarryTheCallsNewestArguments) {
    World w;
    auto ctx = w.context();
    cl::ReplyText reply;
    std::vector<cl::LLMStreamItem> items;
    auto grow = [&](std::string_view piece) {
        reply.append(piece);
        items.push_back(ev::Text{reply, std::nullopt, std::nullopt});
    };
    grow("Plan");
    items.push_back(call("a", R"({"path":"x"})", 0));
    grow(" one");
    items.push_back(call("a", R"({"path":"xy"})", 0));
    grow(" two");
    grow(" three");
    items.push_back(call("b", R"({"q":1})", 1));
    grow(" four");
    items.push_back(call("a", R"({"path":"xyz"})", 0));  // the text stays with b
    grow(" five");
    ASSERT_TRUE(process(w, ctx, std::move(items)));
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& u : w.updates())
        seen.emplace_back(u.model_toolcall_id, u.params ? bj::serialize(*u.params) : "-");
    const std::string placeholder = seen.at(0).first;
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{placeholder, "-"},
                                                                      {"a", R"({"path":"x"})"},
                                                                      {"a", R"({"path":"x"})"},
                                                                      {"a", R"({"path":"xy"})"},
                                                                      {"a", R"({"path":"xy"})"},
                                                                      {"a", R"({"path":"xy"})"},
                                                                      {"b", R"({"q":1})"},
                                                                      {"b", R"({"q":1})"},
                                                                      {"a", R"({"path":"xyz"})"},
                                                                      {"b", R"({"q":1})"}}));
    auto models = ctx->tool_call_cache->entries();
    EXPECT_EQ(models.at("a").params, bj::parse(R"({"path":"xyz"})"));
}

TEST(StreamEvents, CleansTheTagAcrossEvents) {
    struct Case {
        std::vector<std::string> texts;
        std::string thought;
    };
    const std::vector<Case> cases = {
        {{"a<invoked_by>x", "a<invoked_by>x</invoked_by>b"}, "ab"},
        {{"a<invok", "a<invoked_by>x</invoked_by>b"}, "ab"},
        {{"a<invoked_by>x</invoked_by>b<invoked_by>y</invoked_by>c"}, "abc"},
        {{"a<invoked_by>x\ny</invoked_by>b"}, "a<invoked_by>x\ny</invoked_by>b"},  // no match across a line break
        {{"plain", "plain text", "other"}, "other"},                                 // a text that did not grow
        {{"ab", "ab<invoked_by>", "ab<invoked_by>q</invoked_by>!"}, "ab!"},
        {{"xy", "  ", "  z"}, "  z"},  // a blank text in between wrote nothing
        {{"<invoked_by>q</invoked_by>", "<invoked_by>q</invoked_by>b", "<invoked_by>q</invoked_by>bc"}, "bc"},
    };
    for (const auto& c : cases) {
        World w;
        auto ctx = w.context();
        for (const auto& t : c.texts)
            run(sp::handle_text(ctx, CompactionKind::NotCompacted, std::nullopt, cl::ReplyText(t)));
        auto models = ctx->tool_call_cache->entries();
        ASSERT_EQ(models.size(), 1u) << c.thought;
        EXPECT_EQ(models.begin()->second.thought, c.thought);
    }
}

// The same through one growing text, throttle on: most pieces only wait for the entry's next
// write, and a tag whose opening comes piece by piece is still cut.
TEST(StreamEvents, CleansTheTagInOneGrowingText) {
    struct Case {
        std::vector<std::string> pieces;
        std::string thought;
    };
    const std::vector<Case> cases = {
        {{"a", "<", "invoked_by>x", "</invoked_by>b", "c"}, "abc"},
        {{"word ", "word ", "<invoked_by>q</invoked_by>", " end", " more"}, "word word  end more"},
        {{"\n", "lead", " more"}, "\nlead more"},
        {{"x", std::string(200, 'y'), "z", "<invoked_by>", "w</invoked_by>!"}, "x" + std::string(200, 'y') + "z!"},
    };
    for (const auto& c : cases) {
        World w;
        w.throttle = true;
        auto ctx = w.context();
        std::vector<cl::LLMStreamItem> items;
        {
            cl::ReplyText reply;  // gone before the stream is read: its copies keep the bytes
            for (const auto& piece : c.pieces) {
                reply.append(piece);
                items.push_back(ev::Text{reply, std::nullopt, std::nullopt});
            }
        }
        ASSERT_TRUE(process(w, ctx, std::move(items)));
        auto models = ctx->tool_call_cache->entries();
        std::set<std::string> thoughts;
        for (const auto& [key, model] : models) thoughts.insert(model.thought.value_or("-"));
        EXPECT_TRUE(thoughts.contains(c.thought)) << c.thought;
    }
}

// A snapshot whose strings only grew is measured from the last length and its new bytes.
TEST(StreamEvents, GrownParamsAreMeasuredByTheirNewBytes) {
    struct Case {
        const char* before;
        const char* grown;
        bool measured_by_growth;
    };
    const std::vector<Case> cases = {
        {R"({"path":"a","content":"line"})", R"({"path":"a","content":"line\nnext \"q\" \\ \u0001"})", true},
        {R"({"a":[1,"x",{"b":"y"}],"n":null,"t":true,"d":1.5})", R"({"a":[1,"xx",{"b":"yz"}],"n":null,"t":true,"d":1.5})", true},
        {R"({"a":"x"})", R"({"a":"x"})", true},
        {R"({"a":"xy"})", R"({"a":"x"})", false},          // shorter
        {R"({"a":"xy"})", R"({"a":"zy"})", false},         // changed, not grown
        {R"({"a":"x"})", R"({"a":"x","b":"y"})", false},   // a member more
        {R"({"a":"x","b":"y"})", R"({"b":"y","a":"x"})", false},  // another order
        {R"({"a":[1]})", R"({"a":[1,2]})", false},
        {R"({"a":1})", R"({"a":2})", false},
        {R"({"a":1})", R"({"a":"1"})", false},
    };
    for (const auto& c : cases) {
        const bj::value before = bj::parse(c.before);
        const bj::value grown = bj::parse(c.grown);
        const std::optional<std::uint64_t> growth = sp::detail::json_text_growth(before, grown);
        ASSERT_EQ(growth.has_value(), c.measured_by_growth) << c.grown;
        if (growth) {
            EXPECT_EQ(bj::serialize(before).size() + *growth, bj::serialize(grown).size()) << c.grown;
        }
        // Whichever way, the measure is the written length.
        sp::StreamProcessorContext::TextProgress progress;
        progress.measured_key = "k";
        progress.measured_length = bj::serialize(before).size();
        EXPECT_EQ(sp::detail::measure_params(progress, "k", before, &grown), bj::serialize(grown).size()) << c.grown;
    }
}

TEST(StreamEvents, ReasoningWithBlankTextStillUpdates) {
    World w;
    auto ctx = w.context();
    run(sp::handle_text(ctx, CompactionKind::NotCompacted, std::string("pondering"), cl::ReplyText("  ")));
    auto updates = w.updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].thought, "  ");
    EXPECT_EQ(updates[0].reasoning_content, "pondering");
}

TEST(StreamEvents, CompactionTurnsLabelTheirUpdates) {
    struct Case {
        CompactionKind kind;
        std::optional<bool> hide;
        std::optional<std::string> plan_type;
    };
    for (const Case& c : {Case{CompactionKind::NotCompacted, std::nullopt, std::nullopt},
                          Case{CompactionKind::Manual, std::nullopt, "Compact"},
                          Case{CompactionKind::AutoVisible, std::nullopt, "Compact"},
                          Case{CompactionKind::AutoHidden, true, std::nullopt}}) {
        World w;
        auto ctx = w.context();
        run(sp::handle_text(ctx, c.kind, std::nullopt, cl::ReplyText("summary so far")));
        auto updates = w.updates();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].hide, c.hide) << int(c.kind);
        EXPECT_EQ(updates[0].plan_type, c.plan_type) << int(c.kind);
    }
}

TEST(StreamEvents, SnapshotsAreSentWhenTheirParamsGrow) {
    World w;
    w.throttle = true;
    auto ctx = w.context();
    auto r = process(w, ctx,
                     {call("a", R"({"path":"a"})"), call("a", R"({"path":"a"})"), call("a", R"({"path":"ab"})"),
                      call("a", R"({"path":"abcdefgh"})", 0, std::string("why")), finish()});
    ASSERT_TRUE(r);
    auto updates = w.updates();
    // The first snapshot (first growth), then the one whose reasoning is new: the params of the
    // others grew by less than the threshold.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(bj::serialize(*updates[0].params), R"({"path":"a"})");
    EXPECT_EQ(updates[0].agent_id, "agent-1");
    EXPECT_EQ(updates[0].sub_agent_call_description, std::nullopt);
    EXPECT_EQ(bj::serialize(*updates[1].params), R"({"path":"abcdefgh"})");
    EXPECT_EQ(updates[1].reasoning_content, "why");

    // Without the throttle a snapshot that did not grow is sent all the same.
    World u;
    auto plain = u.context();
    ASSERT_TRUE(process(u, plain, {call("a", "{}"), call("a", "{}"), finish()}));
    EXPECT_EQ(u.updates().size(), 2u);
}

// The params gate measures the JSON text the IDE would get: the count must be the written length.
TEST(StreamEvents, ParamsAreMeasuredAsTheirWrittenText) {
    std::string every_byte;
    for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
    // Long plain stretches with one escape here and there, at every place in a word of eight.
    std::string sparse;
    for (int i = 0; i < 40; ++i) sparse += std::string(static_cast<std::size_t>(i), 'x') + "\"\x7f\x01\\";
    // Line feeds alone in a word, and beside other escapes.
    std::string lines;
    for (int i = 0; i < 40; ++i) lines += std::string(static_cast<std::size_t>(i % 11), 'y') + (i % 3 ? "\n" : "\n\t\"\x1f");
    const std::vector<bj::value> values = {
        nullptr, true, false, 0, -1, 42, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), 1.5, -0.0, 1e300, "", bj::value(bj::string_view(every_byte)),
        bj::value(bj::string_view(sparse)), bj::value(bj::string_view(lines)),
        "h\u00e9llo \"q\" \\ /", bj::array{}, bj::object{},
        bj::parse(R"({"path":"a\nb","list":[1,[2,{}],"x\ty"],"n":{"k\"":null}})"),
    };
    for (const auto& v : values) EXPECT_EQ(sp::detail::json_text_size(v), bj::serialize(v).size()) << bj::serialize(v);
}

TEST(StreamEvents, DefaultToolShowsTextAsItsParameter) {
    World w;
    auto ctx = w.context(sp::DefaultTool{"response_to_user", "summary"});
    run(sp::handle_text(ctx, CompactionKind::NotCompacted, std::nullopt, cl::ReplyText("All done")));
    auto updates = w.updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].name, "response_to_user");
    EXPECT_EQ(bj::serialize(*updates[0].params), R"({"summary":"All done"})");
    EXPECT_FALSE(updates[0].thought);
    // The entry itself keeps the text as its thought.
    EXPECT_EQ(ctx->tool_call_cache->entries().begin()->second.thought, "All done");
}

TEST(StreamEvents, ServiceNoticesReachTheSinkInOrder) {
    World w;
    w.throttle = true;
    cl::LLMRequestWaitInQueueEvent queued;
    queued.queue_id = "q1";
    queued.position = 3;
    queued.queue_status = cl::LLMRequestWaitInQueueEvent::QueueStatus::Begin;
    cl::LLMFeeUsageEvent fee;
    fee.contact_type = 2;
    fee.remaining_usage = 7;
    fee.upgrade_fee = true;
    fee.usage_type = "4";
    fee.already_usage = 9;
    cl::LLMNotifyUsageEvent notice;
    notice.notify_type = "Exhaust";
    notice.usage_type = 1;
    notice.msg = "no more";
    notice.button = bj::parse(R"({"action_type":1,"product_type":2})");
    cl::LLMContentFilterWarningEvent warning{"r1", "rule", 2, "Post"};
    auto ctx = w.context();
    ASSERT_TRUE(process(w, ctx,
                        {ev::QueueStatus{queued}, text("a"), ev::FeeUsage{fee}, ev::NotifyUsage{notice},
                         ev::QueueStatus{queued}, ev::ContentFilterWarning{warning}, finish()}));
    auto events = w.sent();
    // The text's update, the notices unthrottled in stream order, then the answer's finish call.
    ASSERT_EQ(events.size(), 7u);
    EXPECT_TRUE(std::holds_alternative<fe::Queuing>(events[0]));
    EXPECT_TRUE(std::holds_alternative<fe::ToolcallUpdate>(events[1]));
    EXPECT_TRUE(std::holds_alternative<fe::FeeUsage>(events[2]));
    EXPECT_TRUE(std::holds_alternative<fe::NotifyUsage>(events[3]));
    EXPECT_TRUE(std::holds_alternative<fe::Queuing>(events[4]));
    EXPECT_TRUE(std::holds_alternative<fe::ContentFilterWarning>(events[5]));
    EXPECT_TRUE(std::holds_alternative<fe::ToolcallUpdate>(events[6]));

    // Each notice reads as the record the IDE's conversion expects.
    auto q = json::from_value<chat::RequestWaitInQueueEvent>(std::get<fe::Queuing>(events[0]).event);
    ASSERT_TRUE(q) << q.error().message;
    EXPECT_EQ(q->queue_id, "q1");
    EXPECT_EQ(q->position, 3u);
    EXPECT_EQ(q->queue_status, chat::QueueStatus::begin);
    auto f = json::from_value<chat::FeeUsageEvent>(std::get<fe::FeeUsage>(events[2]).event);
    ASSERT_TRUE(f) << f.error().message;
    EXPECT_EQ(f->contact_type, 2u);
    EXPECT_EQ(f->remaining_usage, 7u);
    EXPECT_EQ(f->upgrade_fee, 1u);
    EXPECT_EQ(f->usage_type, 4u);
    EXPECT_EQ(f->already_usage, "9");
    auto n = json::from_value<chat::NotifyUsageEvent>(std::get<fe::NotifyUsage>(events[3]).event);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(n->notify_type, commercial::NotifyType::Exhaust);
    EXPECT_EQ(n->msg, "no more");
    ASSERT_TRUE(n->button);
    ASSERT_EQ(n->button->size(), 1u);
    EXPECT_EQ((*n->button)[0].product_type, 2u);
    auto c = json::from_value<chat_turn::ContentFilterWarning>(std::get<fe::ContentFilterWarning>(events[5]).event);
    ASSERT_TRUE(c) << c.error().message;
    EXPECT_EQ(c->hit_rule_name, "rule");
    EXPECT_EQ(c->action_type, chat_turn::ContentFilterActionType::Desensitize);
    EXPECT_EQ(c->execute_point, chat_turn::ContentFilterExecutePoint::Post);
}

// ---- the answer ----

TEST(ProcessLlmStream, APlainTextAnswerGetsItsEndingCall) {
    struct Case {
        const char* name;
        CompactionKind kind;
        bool called_agent;
        std::string tool;
        std::string args;
    };
    const std::vector<Case> cases = {
        {"top-level", CompactionKind::NotCompacted, false, "finish", R"({"summary":"Done."})"},
        {"called agent", CompactionKind::NotCompacted, true, "agent_finish", R"({"summary":"Done."})"},
        {"manual compaction", CompactionKind::Manual, false, "CompactFake",
         R"({"summary":"Done.","is_finish":true,"hide":null})"},
        {"visible compaction", CompactionKind::AutoVisible, true, "CompactFake",
         R"({"summary":"Done.","is_finish":false,"hide":null})"},
        {"hidden compaction", CompactionKind::AutoHidden, false, "CompactFake",
         R"({"summary":"","is_finish":false,"hide":true})"},
    };
    for (const auto& c : cases) {
        World w;
        if (c.called_agent) w.run_config->parent_agent_type = agent_v3::AgentType::builder;
        auto ctx = w.context();
        auto r = process(w, ctx, {text("Done.", std::string("r")), finish(std::string("r"))}, c.kind);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(r->generation, "Done.") << c.name;
        ASSERT_TRUE(r->tool_calls) << c.name;
        ASSERT_EQ(r->tool_calls->size(), 1u) << c.name;
        const auto& made = (*r->tool_calls)[0];
        EXPECT_EQ(made.function.name, c.tool) << c.name;
        EXPECT_EQ(args_text(made), c.args) << c.name;
        EXPECT_EQ(made.id.size(), 36u) << c.name;
        EXPECT_EQ(made.index, 0u);
        // The text's placeholder became the call's plan item; the update names the run.
        auto updates = w.updates();
        ASSERT_EQ(updates.size(), 2u) << c.name;
        EXPECT_EQ(updates[1].id, updates[0].id) << c.name;
        EXPECT_EQ(updates[1].name, c.tool) << c.name;
        EXPECT_EQ(updates[1].agent_run_id, "run-1") << c.name;
        EXPECT_EQ(updates[1].sub_agent_call_description, "look around") << c.name;
        EXPECT_EQ(updates[1].reasoning_content, "r") << c.name;
        EXPECT_EQ(updates[1].hide, c.kind == CompactionKind::AutoHidden ? std::optional<bool>(true) : std::nullopt);
        EXPECT_EQ(w.repository->saved, (std::vector<std::string>{made.id})) << c.name;
    }
}

TEST(ProcessLlmStream, OnlyPlainTextAnswersGetACall) {
    struct Case {
        const char* name;
        std::vector<cl::LLMStreamItem> items;
        std::size_t calls;  // in the answer
        std::string first_call;
    };
    std::vector<Case> cases;
    cases.push_back({"text and a call", {text("Reading"), call("a", "{}"), finish()}, 1, "Read"});
    cases.push_back({"empty answer", {finish()}, 0, ""});
    cases.push_back({"blank text is still text", {text("   "), finish()}, 1, "finish"});
    cases.push_back({"a model error", {text("half"), std::unexpected(framework::core::LLMError(framework::core::llm_error::OtherError{"cut"}))}, 0, ""});
    for (auto& c : cases) {
        World w;
        auto ctx = w.context();
        auto r = process(w, ctx, std::move(c.items));
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->tool_calls ? r->tool_calls->size() : 0u, c.calls) << c.name;
        if (c.calls) {
            EXPECT_EQ((*r->tool_calls)[0].function.name, c.first_call) << c.name;
        }
    }
}

TEST(ProcessLlmStream, StoresEachModelOnceAndMarksMemories) {
    World w;
    w.memory->hits = {{"first", 2}, {"second", 3}};
    auto ctx = w.context();
    auto r = process(w, ctx,
                     {text("  first  "), call("a", "{}"), call("a", R"({"p":1})"), call("b", "{}", 1, std::string(" why ")),
                      finish()});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->tool_calls->size(), 2u);
    std::vector<std::string> saved = w.repository->saved;
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, (std::vector<std::string>{"a", "b"}));
    // Thought and reasoning trimmed, one line break between; "b" has the text that followed "a".
    ASSERT_EQ(w.memory->calls.size(), 2u);
    std::map<std::string, std::string> texts;
    for (const auto& [id, text] : w.memory->calls) texts[id] = text;
    auto models = ctx->tool_call_cache->entries();
    EXPECT_EQ(texts[models.at("a").id], "first\n");
    EXPECT_EQ(texts[models.at("b").id], "\nwhy");

    const std::uint64_t again = run(sp::try_hit_memories(ctx));
    EXPECT_EQ(again, 2u);
}

TEST(ProcessLlmStream, MemoryHitsSurviveAFailingItem) {
    World w;
    auto ctx = w.context();
    EXPECT_EQ(run(sp::try_hit_memories(ctx)), 0u);
    EXPECT_TRUE(w.memory->calls.empty());

    ASSERT_TRUE(run(sp::get_or_create_entry(ctx, tool_call("a", "Read", "{}"))));
    ASSERT_TRUE(run(sp::get_or_create_entry(ctx, tool_call("b", "Read", "{}"))));
    auto models = ctx->tool_call_cache->entries();
    ctx->tool_call_cache->update("b", [](ToolCallModel& m) { m.thought = "second"; });
    w.memory->failing = {models.at("a").id};
    w.memory->hits = {{"second", 4}};
    EXPECT_EQ(run(sp::try_hit_memories(ctx)), 4u);
    ASSERT_EQ(w.memory->calls.size(), 2u);
    EXPECT_EQ(w.memory->calls[0].second, "\n");  // neither thought nor reasoning
}

TEST(ProcessLlmStream, FailuresAfterTheStream) {
    {
        // A call that cannot be registered ends the stream with its error; what streamed before
        // is still marked and stored.
        World w;
        w.repository->failing_builds = {"b"};
        auto ctx = w.context();
        auto r = process(w, ctx, {text("go"), call("a", "{}"), call("b", "{}", 1), text("more"), finish()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  AgentError::internal("Corvo error: " + agent_v3::tool_call_not_found("b").text()).text());
        EXPECT_EQ(w.memory->calls.size(), 1u);
        EXPECT_EQ(w.repository->saved, (std::vector<std::string>{"a"}));
    }
    {
        // A store that fails ends the loop with its error.
        World w;
        w.repository->failing_save = "a";
        auto ctx = w.context();
        auto r = process(w, ctx, {call("a", "{}"), finish()});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  AgentError::internal("Corvo error: " + agent_v3::tool_call_not_found("a").text()).text());
    }
    {
        // The plain-text answer's call that cannot be registered: its error, after the memory hits.
        World w;
        w.repository->fail_all_builds = true;
        auto ctx = w.context();
        auto r = process(w, ctx, {text("Done."), finish()});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().find("Corvo error: ") != std::string::npos) << r.error().text();
        EXPECT_EQ(w.memory->calls.size(), 1u);
        EXPECT_TRUE(w.repository->saved.empty());
    }
}

TEST(ProcessLlmStream, CarriesTheUsage) {
    World w;
    auto ctx = w.context();
    cl::LLMUsage usage;
    usage.prompt_tokens = 10;
    usage.completion_tokens = 5;
    usage.total_tokens = 15;
    auto r = process(w, ctx, {call("a", "{}"), ev::Finish{std::string("deep"), usage}});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->usage);
    EXPECT_EQ(r->usage->prompt_tokens, 10u);
    EXPECT_EQ(r->usage->completion_tokens, 5u);
    EXPECT_EQ(r->usage->total_tokens, 15u);
    EXPECT_FALSE(r->usage->prompt_tokens_total);
    EXPECT_EQ(r->reasoning_content, "deep");
    EXPECT_FALSE(r->extra);
}

// ---- stopping the step ----

namespace {

// A streaming tool that keeps working once its arguments are complete (as a write that runs while
// the answer streams on) and says whether it got to finish that work.
struct SlowTool {
    std::atomic<int> running{0};
    std::atomic<int> started{0};
    std::atomic<bool> finished_work{false};
    std::atomic<bool> ran_after_step{false};
    std::atomic<bool> step_ended{false};
    base::AsyncQueue<int>::Sender started_tx;
    base::AsyncQueue<int>::Receiver started_rx;

    SlowTool() {
        auto [tx, rx] = base::AsyncQueue<int>::make(base::task_runtime().executor());
        started_tx = std::move(tx);
        started_rx = std::move(rx);
    }
    asio::awaitable<void> wait_started() { std::optional<int> one = co_await started_rx.recv(); (void)one; }

    fl::ToolCallHandler handler() {
        return [this](framework::ToolCall, fl::ToolCallUpdates updates) { return work(this, std::move(updates)); };
    }

    static asio::awaitable<fl::HandlerResult> work(SlowTool* self, fl::ToolCallUpdates updates) {
        ++self->running;
        struct Done {
            SlowTool* self;
            ~Done() {
                if (self->step_ended) self->ran_after_step = true;
                --self->running;
            }
        } done{self};
        ++self->started;
        self->started_tx.try_send(1);
        auto ex = co_await asio::this_coro::executor;
        bool cancelled = false;
        try {
            // Any await after the stop ends in operation_aborted.
            for (;;) {
                std::optional<framework::ToolCall> version = co_await updates.recv();
                if (!version) break;
            }
            asio::steady_timer work(ex, std::chrono::seconds(3));
            auto [ec] = co_await work.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!ec) self->finished_work = true;
            cancelled = static_cast<bool>(ec);
        } catch (const boost::system::system_error&) {
            cancelled = true;
        }
        if (cancelled) {
            // Stopped: the tool tidies up before it ends, which takes a moment.
            co_await asio::this_coro::reset_cancellation_state(
                [](asio::cancellation_type) { return asio::cancellation_type::none; });
            asio::steady_timer tidy(ex, std::chrono::milliseconds(50));
            auto [ec] = co_await tidy.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        co_return fl::HandlerResult{};
    }
};

}  // namespace

TEST(StreamProcessorStop, TheRunsCancellationStopsTheParserAndItsToolRuns) {
    World w;
    SlowTool tool;
    base::CancellationToken token;
    w.cancellation = token;
    w.probe->hang_until = token;
    w.tool_executor = tool.handler();
    auto ctx = w.context();

    auto outcome = run([&]() -> asio::awaitable<std::expected<sp::PlanningResponse, AgentError>> {
        auto stop_when_started = [&]() -> asio::awaitable<void> {
            co_await tool.wait_started();
            token.cancel();
        };
        auto processing = sp::process_llm_stream(ctx, w.stream({text("writing"), call("a", R"({"path":"f"})")}),
                                                 CompactionKind::NotCompacted);
        auto both = std::move(processing) && stop_when_started();
        auto result = co_await std::move(both);
        tool.step_ended = true;
        co_return result;
    }());

    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), AgentError(framework::core::LLMError(framework::core::llm_error::RequestCancelled{})).text());
    // Nothing of the step outlived it: the tool stopped before its work was done, and the stream
    // is gone.
    EXPECT_EQ(tool.running, 0);
    EXPECT_FALSE(tool.finished_work);
    EXPECT_FALSE(tool.ran_after_step);
    EXPECT_TRUE(w.probe->destroyed);
    // A stopped step neither adds a call nor stores its models.
    EXPECT_TRUE(w.repository->saved.empty());
    EXPECT_TRUE(w.memory->calls.empty());
}

TEST(StreamProcessorStop, ACancelledCallerReturnsOnlyOnceEverythingEnded) {
    World w;
    SlowTool tool;
    base::CancellationToken never;
    w.probe->hang_until = never;  // the model keeps thinking
    w.tool_executor = tool.handler();
    auto ctx = w.context();

    run([&]() -> asio::awaitable<void> {
        auto processing = sp::process_llm_stream(ctx, w.stream({call("a", "{}")}), CompactionKind::NotCompacted);
        auto race = std::move(processing) || tool.wait_started();
        auto outcome = co_await std::move(race);
        tool.step_ended = true;
        EXPECT_EQ(outcome.index(), 1u);
    }());

    EXPECT_EQ(tool.running, 0);
    EXPECT_FALSE(tool.finished_work);
    EXPECT_FALSE(tool.ran_after_step);
    EXPECT_TRUE(w.probe->destroyed);
}
