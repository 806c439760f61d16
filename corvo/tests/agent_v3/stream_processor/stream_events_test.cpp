// The text a processed stream sends: the thoughts and arguments of the updates, and the tag that
// is cut from the text.
#include "stream_processor_fixture.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace stream_processor_test {

namespace {

// An answer's items as the stream hands them out: each text item holds the whole text so far.
struct GrowingAnswer {
    cl::ReplyText reply;
    std::vector<cl::LLMStreamItem> items;
    void grow(std::string_view piece) {
        reply.append(piece);
        items.push_back(ev::Text{reply, std::nullopt, std::nullopt});
    }
};

}  // namespace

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
    GrowingAnswer answer;
    answer.grow("Hi");
    answer.grow(" there");
    answer.items.push_back(call("a", R"({"path":"x"})"));
    answer.grow(". Done");
    answer.grow(std::string(300, '.'));
    ASSERT_TRUE(process(w, ctx, std::move(answer.items)));
    std::vector<std::string> thoughts;
    for (const auto& u : w.updates()) thoughts.push_back(u.thought ? u.thought->str() : "-");
    const std::string whole = "Hi there. Done" + std::string(300, '.');
    EXPECT_EQ(thoughts, (std::vector<std::string>{"Hi", "Hi there", "Hi there", "Hi there. Done", whole}));
    auto models = ctx->tool_call_cache->entries();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.begin()->second.thought, whole);
}

// Throttle on: a growth that is due goes out with the whole text so far, the pieces held back
// before it included; the pieces held back after it reach the call that takes the entry over.
TEST(StreamEvents, ADueGrowthCarriesTheTextHeldBack) {
    World w;
    w.throttle = true;
    auto ctx = w.context();
    GrowingAnswer answer;
    answer.grow("Hello");
    for (int i = 0; i < 3; ++i) answer.grow(" a");
    const std::string long_piece(120, 'x');
    answer.grow(long_piece);
    answer.grow(" b");
    answer.items.push_back(call("a", "{}"));
    ASSERT_TRUE(process(w, ctx, std::move(answer.items)));
    const std::string due = "Hello a a a" + long_piece;
    const auto updates = w.updates();
    std::vector<std::string> thoughts;
    for (const auto& u : updates) thoughts.push_back(u.thought ? u.thought->str() : "-");
    // A slow machine may let the interval send a held piece too; these are sent whatever the clock.
    ASSERT_GE(thoughts.size(), 3u);
    EXPECT_EQ(thoughts.front(), "Hello");
    EXPECT_NE(std::find(thoughts.begin(), thoughts.end(), due), thoughts.end());
    EXPECT_EQ(thoughts.back(), due + " b");
    EXPECT_EQ(updates.back().name, "Read");
    auto models = ctx->tool_call_cache->entries();
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.begin()->second.thought, due + " b");
}

// Each new call becomes the entry the text goes on in; the entry left keeps the text it had.
TEST(StreamEvents, TextFollowsTheNewestCall) {
    World w;
    auto ctx = w.context();
    GrowingAnswer answer;
    answer.grow("First");
    answer.items.push_back(call("a", "{}", 0));
    answer.grow(", then");
    answer.items.push_back(call("b", "{}", 1));
    answer.grow(" more");
    answer.grow(" and more");
    ASSERT_TRUE(process(w, ctx, std::move(answer.items)));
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
    GrowingAnswer answer;
    answer.grow("Plan");
    answer.items.push_back(call("a", R"({"path":"x"})", 0));
    answer.grow(" one");
    answer.items.push_back(call("a", R"({"path":"xy"})", 0));
    answer.grow(" two");
    answer.grow(" three");
    answer.items.push_back(call("b", R"({"q":1})", 1));
    answer.grow(" four");
    answer.items.push_back(call("a", R"({"path":"xyz"})", 0));  // the text stays with b
    answer.grow(" five");
    ASSERT_TRUE(process(w, ctx, std::move(answer.items)));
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

// Calls streamed one after another and back again: each snapshot's update carries that snapshot's
// arguments and the entry's thought as it stands then, and each stored call its last arguments.
TEST(StreamEvents, SnapshotsCarryTheirOwnArgumentsAndThought) {
    World w;
    auto ctx = w.context();
    GrowingAnswer answer;
    const std::string long_path(150, 'p');
    answer.grow("Plan");
    answer.items.push_back(call("a", R"({"path":"x"})", 0));
    answer.items.push_back(call("a", R"({"path":")" + long_path + R"("})", 0));
    answer.items.push_back(call("b", R"({"q":")" + long_path + R"("})", 1));
    answer.grow(" and more");
    answer.items.push_back(call("b", R"({"q":")" + long_path + long_path + R"("})", 1));
    answer.items.push_back(call("a", R"({"path":")" + long_path + long_path + R"("})", 0));
    ASSERT_TRUE(process(w, ctx, std::move(answer.items)));
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    for (const auto& u : w.updates()) {
        if (u.model_toolcall_id != "a" && u.model_toolcall_id != "b") continue;
        seen.emplace_back(u.model_toolcall_id, u.params ? bj::serialize(*u.params) : "-",
                          u.thought ? u.thought->str() : "-");
    }
    using Seen = std::tuple<std::string, std::string, std::string>;
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {"a", R"({"path":"x"})", "Plan"},
                        {"a", R"({"path":")" + long_path + R"("})", "Plan"},
                        {"b", R"({"q":")" + long_path + R"("})", "-"},
                        {"b", R"({"q":")" + long_path + R"("})", "Plan and more"},
                        {"b", R"({"q":")" + long_path + long_path + R"("})", "Plan and more"},
                        {"a", R"({"path":")" + long_path + long_path + R"("})", "Plan"},
                    }));
    auto models = ctx->tool_call_cache->entries();
    EXPECT_EQ(models.at("a").params, bj::parse(R"({"path":")" + long_path + long_path + R"("})"));
    EXPECT_EQ(models.at("b").params, bj::parse(R"({"q":")" + long_path + long_path + R"("})"));
}

// A streamed update never asks for a confirmation, not even for a tool that would need one when it runs.
TEST(StreamEvents, UpdatesOfAnMcpToolAskForNoConfirmation) {
    World w;
    auto ctx = w.context();
    cl::ReplyText reply;
    std::vector<cl::LLMStreamItem> items;
    items.push_back(ev::ToolCall{tool_call("m", "mcp_server_tool", R"({"q":1})"), std::nullopt, std::nullopt});
    items.push_back(ev::ToolCall{tool_call("m", "mcp_server_tool", R"({"q":12})"), std::nullopt, std::nullopt});
    reply.append("Asking the server");
    items.push_back(ev::Text{reply, std::nullopt, std::nullopt});
    ASSERT_TRUE(process(w, ctx, std::move(items)));
    const auto updates = w.updates();
    ASSERT_EQ(updates.size(), 3u);
    for (const auto& u : updates) {
        EXPECT_EQ(u.name, "mcp_server_tool");
        EXPECT_FALSE(u.need_confirm);
    }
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

TEST(StreamEvents, ReasoningWithBlankTextStillUpdates) {
    World w;
    auto ctx = w.context();
    run(sp::handle_text(ctx, CompactionKind::NotCompacted, std::string("pondering"), cl::ReplyText("  ")));
    auto updates = w.updates();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].thought, "  ");
    EXPECT_EQ(updates[0].reasoning_content, "pondering");
}

}  // namespace stream_processor_test
