#include "framework/core/artifact.hpp"
#include "framework/core/diagnostics.hpp"
#include "framework/llm/llm.hpp"
#include "framework/core/sub_agent_description.hpp"
#include "framework/core/toolcall_update_event.hpp"
#include "framework/prompt/prompt_provider.hpp"
#include "framework/type_registry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <set>

namespace corvo::framework {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;

// Runs one coroutine on a context of its own. io.run() returns once no work is left, so the future
// is ready by the time get() is called, and an exception thrown in the coroutine comes out of
// get() in the calling test.
template <class T>
T run(asio::awaitable<T> a) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.run();
    return f.get();
}

// Serves both as a registry entry and, in the model tests, as a run configuration of the wrong
// type. Its qualified name is part of an expected message, so renaming or moving it changes that
// text.
struct Config {
    std::string name;
};

TEST(TypeRegistries, ChildShadowsParentAndFallsBack) {
    auto root = std::make_shared<TypeRegistry>();
    root->set_global(Config{"root"});
    // The key is the exact type, hence the explicit std::int32_t instead of a bare literal; the
    // child, which has none of its own, finds this 7 through its parent.
    root->set_global(std::int32_t{7});
    auto child = TypeRegistry::child_of(root);
    EXPECT_EQ(child->get_global<Config>().name, "root");
    child->set_global(Config{"child"});
    EXPECT_EQ(child->get_global<Config>().name, "child");
    EXPECT_EQ(root->get_global<Config>().name, "root");
    EXPECT_EQ(child->get_global<std::int32_t>(), 7);
    EXPECT_EQ(child->try_get_global<double>(), nullptr);
    EXPECT_EQ(root->try_get_global<double>(), nullptr);

    // a shared pointer to a type and the type are separate keys; a second value drops the first
    auto first = std::make_shared<Config>(Config{"first"});
    // Watches the first value without owning it. The move below leaves the registry as sole owner,
    // so expired() shows that replacing the entry released it.
    std::weak_ptr<Config> watch = first;
    root->set_global(std::move(first));
    EXPECT_EQ(root->get_global<Config>().name, "root");
    root->set_global(std::make_shared<Config>(Config{"second"}));
    EXPECT_TRUE(watch.expired());
    // The child never stored a shared pointer, so this lookup falls back to the root and sees the
    // replacement made after the child was created.
    EXPECT_EQ(child->get_global<std::shared_ptr<Config>>()->name, "second");

    const std::string missing = "Global of type corvo::framework::(anonymous namespace)::Config has not been set";
    auto empty = std::make_shared<TypeRegistry>();
    // Written out instead of using a throw assertion because the message is checked too;
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        (void)empty->get_global<Config>();
        ADD_FAILURE() << "no exception";
    } catch (const MissingGlobal& e) {
        EXPECT_EQ(std::string(e.what()), missing);
    }
    // find_global returns the same text as an error instead of throwing. Here the search passes
    // through an empty child and an empty parent before it fails.
    auto found = TypeRegistry::child_of(empty)->find_global<Config>();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), missing);
}

// A type the describer does not recognise, used to reach its fallback text.
struct Custom {};

TEST(ValueDiagnostics, KnownTypesAreNamedOthersAreNot) {
    // The second element contains a quote, so the expected list shows it escaped, as strings are
    // printed in quoted form.
    auto text = core::describe_any_value_text(std::any(std::vector<std::string>{"a", "b\""}));
    EXPECT_TRUE(text.starts_with("=== Auto Type Detection ===\n=== Inner Type Details ===\nTarget Type: std::vector<"))
        << text;
    EXPECT_NE(text.find("\nValue: [\"a\", \"b\\\"\"]\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n" + std::string(30, '=') + "\n\n")) << text;

    // Both hold the same letter, so the difference between the texts has to come from how the
    // owned and the borrowed type are described.
    auto owned = core::describe_any_value_text(std::any(std::string("x")));
    auto borrowed = core::describe_any_value_text(std::any(std::string_view("x")));
    EXPECT_NE(owned, borrowed);
    EXPECT_NE(core::describe_any_value_text(std::any(std::int32_t{-3})).find("\nValue: -3\n"), std::string::npos);
    EXPECT_NE(core::describe_any_value_text(std::any(std::optional<bool>{})).find("\nValue: None\n"),
              std::string::npos);

    EXPECT_EQ(core::describe_any_value_text(std::any(Custom{})),
              "=== Auto Type Detection ===\n❌ Could not auto-detect type\nManual downcast required for custom "
              "types\nHint: Try using std::any_cast<YourType>(&value)\n" +
                  std::string(30, '=') + "\n\n");
    // Nothing is asserted; the line only checks that the logging variant returns normally for an
    // unknown type.
    core::describe_any_value(std::any(Custom{}));  // to the log, never to the host's output
}

// ---- prompt providers ----

struct PlanContext {};
struct ChatContext {};
struct CodeContext {};
struct Instruction {};
struct AgentRole {};
struct RenderOption {};

// The order of these entries decides which missing one is reported first. Each pairs a type with
// the label used in the error, and the two need not match: AgentRole is reported as agent_info.
// ChatContext is required as a shared pointer, so setting a plain ChatContext would not satisfy
// its entry.
class EchoProvider : public prompt::PromptProvider {
public:
    EchoProvider()
        : PromptProvider({prompt::required_entry<PlanContext>("plan_context"),
                          prompt::required_entry<std::shared_ptr<ChatContext>>("chat_context"),
                          prompt::required_entry<CodeContext>("code_context_data"),
                          prompt::required_entry<Instruction>("instruction"),
                          prompt::required_entry<AgentRole>("agent_info"),
                          prompt::required_entry<RenderOption>("render_option")}) {}
    // Ignores the context, so getting "rendered" back shows only that the check in front of it let
    // the call through.
    asio::awaitable<prompt::PromptResult> render(prompt::RenderContext) override { co_return "rendered"; }
    asio::awaitable<prompt::PromptResult> get_prompt_template(std::string name) override {
        if (name == "bad") co_return std::unexpected(core::PromptProviderError(core::prompt_provider_error::RenderFail{"no"}));
        co_return "template " + name;
    }
};

TEST(PromptProviders, CheckedRenderNamesTheFirstMissingEntry) {
    auto provider = std::make_shared<EchoProvider>();
    // Folds success and failure into one string for the comparisons below; the prefix keeps a
    // successful render from being mistaken for an error text.
    auto missing = [&](const prompt::RenderContext& context) {
        auto r = run(provider->checked_render(context));
        return r ? std::string("rendered: ") + *r : r.error().text();
    };
    prompt::RenderContext context;
    EXPECT_EQ(missing(context), "Missing variable: plan_context");
    context.set(PlanContext{});
    context.set(AgentRole{});
    // No entry asks for a string, and its presence changes nothing in the result.
    context.set(std::string("extra"));
    // agent_info is already set but stands later in the list; the check goes by list order and
    // stops at chat_context.
    EXPECT_EQ(missing(context), "Missing variable: chat_context");
    context.set(std::make_shared<ChatContext>());
    context.set(CodeContext{});
    context.set(Instruction{});
    EXPECT_EQ(missing(context), "Missing variable: render_option");
    context.set(RenderOption{});
    EXPECT_EQ(missing(context), "rendered: rendered");

    // EchoProvider does not override render_owned, so the base class answers, and it reports a
    // failure although the context is complete. The context is moved from here and not used again.
    auto owned = run(provider->render_owned(std::move(context)));
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().text(), "Render fail: Not implemented");

    // a provider reached through a shared reference answers exactly as the provider does
    prompt::SharedPromptProvider shared(provider);
    EXPECT_EQ(run(shared.get_prompt_template("t")), run(provider->get_prompt_template("t")));
    EXPECT_EQ(run(shared.get_prompt_template("bad")), run(provider->get_prompt_template("bad")));
    EXPECT_EQ(run(shared.checked_render(prompt::RenderContext{})).error().text(), "Missing variable: plan_context");
}

// A taken value leaves the context, so a check for it then fails; the other values stay.
TEST(PromptProviders, ATakenValueLeavesTheContext) {
    auto provider = std::make_shared<EchoProvider>();
    prompt::RenderContext context;
    context.set(PlanContext{});
    context.set(AgentRole{});
    context.set(std::make_shared<ChatContext>());
    context.set(CodeContext{});
    context.set(Instruction{});
    context.set(RenderOption{});
    // 1 << 20 is 1,048,576 characters, far beyond any small-string buffer. The text therefore
    // lives on the heap, where a move keeps its address and a copy would get a new one; a short
    // string could change address even when moved.
    context.set(std::string(1 << 20, 'x'));
    const char* const held = context.get<std::string>()->data();

    auto text = context.take<std::string>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 1u << 20);
    EXPECT_EQ(text->data(), held) << "the value is moved out, not copied";
    EXPECT_EQ(context.get<std::string>(), nullptr);
    EXPECT_FALSE(context.take<std::string>());
    // Losing the string does not matter to the check, since no entry requires it.
    EXPECT_EQ(run(provider->checked_render(context)).value_or("failed"), "rendered");

    EXPECT_TRUE(context.take<PlanContext>());
    EXPECT_EQ(run(provider->checked_render(context)).error().text(), "Missing variable: plan_context");
}

// ---- model calls ----

class RecordingBackend : public llm::LLMBackend<llm::LLMRunConfig> {
public:
    std::string_view name() const override { return "open-router"; }
    asio::awaitable<llm::LLMResult<llm::GenerateResult>> generate(llm::Messages messages) override {
        // Replaces the earlier record instead of adding to it, so seen describes the latest
        // generate call only.
        seen.assign(messages.begin(), messages.end());
        llm::GenerateResult result;
        result.generation = "generated";
        result.extra = bj::object{{"usage", 3}};
        co_return result;
    }
    asio::awaitable<llm::LLMResult<llm::GenerateResult>> generate_with_config(
        llm::Messages messages, llm::LLMRunConfig) override {
        ++configured_calls;
        co_return co_await generate(messages);
    }
    asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> stream(llm::Messages) override {
        co_return std::unexpected(core::LLMError(core::llm_error::RequestCancelled{}));
    }
    asio::awaitable<llm::LLMResult<std::unique_ptr<llm::ReplyStream>>> stream_with_config(
        llm::Messages, llm::LLMRunConfig) override {
        // Counted before failing, so a stream call that got this far would show up in the count
        // even though it returns an error.
        ++configured_calls;
        co_return std::unexpected(core::LLMError(core::llm_error::RequestCancelled{}));
    }
    std::vector<Message> seen;
    int configured_calls = 0;
};

TEST(ModelCalls, ConfigurationOfAnotherTypeIsRefusedBeforeTheClient) {
    auto backend = std::make_shared<RecordingBackend>();
    auto llm = llm::make_llm(backend);
    EXPECT_EQ(llm->name(), "open-router");
    const std::vector<Message> messages = {Message::human("hi")};

    // The configuration travels as std::any; the wrapper has to find exactly the backend's own
    // configuration type inside it.
    auto ok = run(llm->generate_with_config(messages, std::any(llm::LLMRunConfig{})));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->generation, "generated");
    EXPECT_EQ(backend->configured_calls, 1);

    // The detail names the backend and the type it wants. It takes part in the comparison of
    // errors, while text() gives only the short general wording.
    const core::LLMError expected = core::llm_error::InvalidRunConfig{
        "llm open-router expect config corvo::framework::llm::LLMRunConfig"};
    auto wrong = run(llm->generate_with_config(messages, std::any(Config{})));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), expected);
    EXPECT_EQ(wrong.error().text(), "invalid run configuration");
    auto wrong_stream = run(llm->stream_with_config(messages, std::any(std::string("x"))));
    ASSERT_FALSE(wrong_stream);
    EXPECT_EQ(wrong_stream.error(), expected);
    // Still 1 from the accepted call: both configured methods of the backend count, so neither
    // refused call reached it.
    EXPECT_EQ(backend->configured_calls, 1);
}

TEST(ModelCalls, InvokeSendsOneHumanMessageAndKeepsOnlyTheText) {
    auto backend = std::make_shared<RecordingBackend>();
    auto llm = llm::make_llm(backend);
    // An empty prompt is sent as well, as one human message with empty text, and is not dropped.
    // The second pass again finds a single message because the backend overwrites its record.
    for (std::string prompt : {"", "question"}) {
        auto r = run(llm->invoke(prompt));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, "generated");
        ASSERT_EQ(backend->seen.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<HumanMessage>(backend->seen[0]));
        EXPECT_EQ(message_text(backend->seen[0]), prompt);
    }
    // The backend's stream fails with a returned error, and the wrapper hands it on with its text
    // unchanged.
    auto failed = run(llm->stream(backend->seen));
    EXPECT_EQ(failed.error().text(), "Request cancelled");
}

TEST(ModelCalls, ProviderTableRefusesADuplicateKind) {
    using llm::LLMProviderKind;
    llm::LLMProviders providers;
    auto llm = llm::make_llm(std::make_shared<RecordingBackend>());
    EXPECT_TRUE(providers.add(LLMProviderKind::OpenRouter, llm));
    // The same model is offered again, so the refusal depends on the kind alone. The first entry
    // stays in place, as the lookup below shows.
    auto again = providers.add(LLMProviderKind::OpenRouter, llm);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "provider open-router already exists");
    EXPECT_EQ(providers.get(LLMProviderKind::OpenRouter).value(), llm);
    EXPECT_EQ(providers.get(LLMProviderKind::LLMRawChat).error().text(), "provider llmrawchat not found");
}

// A reply's text handed out as shared text: no copy, and it stays as it was while the reply grows,
// in place or into a larger buffer; an update event carrying it reads and writes a plain string.
TEST(ModelCalls, SharedReplyTextStaysAsItWasAndIsAStringInJson) {
    llm::ReplyText reply("Let me");
    const core::SharedText early = reply.shared();
    // Equal addresses show that sharing the text made no copy of it.
    EXPECT_EQ(early.view().data(), reply.view().data());
    llm::ReplyText other = reply;
    other.append(" not");  // a copy that diverges writes elsewhere
    // Adds 200 times 5 bytes to the first 6, ending at 1006, so the reply grows well past its
    // starting size while early still refers to the first 6 bytes.
    for (int i = 0; i < 200; ++i) reply.append(" look");
    EXPECT_EQ(early, "Let me");
    EXPECT_EQ(other.view(), "Let me not");
    EXPECT_EQ(reply.shared().size(), 6u + 200u * 5u);

    core::SharedText held = early;
    // Moving empties the source, which the next line relies on; a plain copy would leave both
    // holding the text.
    core::SharedText taken = std::move(held);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(taken, std::string("Let me"));

    core::ToolcallUpdateEvent event;
    event.id = "p1";
    event.thought = reply.shared();
    // Carries the same thought built from a separate string, so equal JSON and debug output show
    // that shared storage leaves no trace in either.
    core::ToolcallUpdateEvent plain = event;
    plain.thought = std::string(reply.view());
    const std::string text = json::to_json_text(event);
    EXPECT_NE(text.find("\"thought\":\"Let me look look"), std::string::npos) << text;
    EXPECT_EQ(text, json::to_json_text(plain));
    EXPECT_EQ(json::debug_form(event), json::debug_form(plain));
    auto back = json::from_text<core::ToolcallUpdateEvent>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, event);
    // Puts a number where the text belongs. The error has to point at the field by its path, not
    // merely report that the event is bad.
    bj::value wrong = bj::parse(text);
    wrong.as_object()["thought"] = 3;
    auto refused = json::from_value<core::ToolcallUpdateEvent>(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().path, "/thought");
}

// An update's arguments are shared by its copies and read as an optional value; in JSON and in
// the debug form they are the value itself, or null and None when absent.
TEST(ModelCalls, SharedArgumentsReadAsAnOptionalValue) {
    core::ToolcallUpdateEvent event;
    event.id = "c1";
    const std::string absent_text = json::to_json_text(event);
    EXPECT_NE(absent_text.find("\"params\":null"), std::string::npos) << absent_text;
    EXPECT_NE(json::debug_form(event).find("params: None"), std::string::npos) << json::debug_form(event);
    EXPECT_FALSE(event.params);
    // Compares equal to nullopt, so code written for a plain optional keeps working with this
    // holder.
    EXPECT_EQ(event.params, std::nullopt);

    event.params = bj::object{{"path", "a.txt"}, {"content", "x\ny"}};
    core::ToolcallUpdateEvent copy = event;
    // Compares the underlying pointers, not the contents, which would be equal after a deep copy
    // too.
    EXPECT_EQ(copy.params.shared(), event.params.shared());  // no second value
    ASSERT_TRUE(copy.params->is_object());
    EXPECT_EQ(copy.params->at("path"), "a.txt");
    const std::string text = json::to_json_text(event);
    EXPECT_NE(text.find(R"("params":{"path":"a.txt","content":"x\ny"})"), std::string::npos) << text;
    // Direct text output and encoding to a value followed by serializing are two routes to the
    // same JSON; this holds them to identical bytes.
    EXPECT_EQ(text, bj::serialize(json::encode(event)));
    EXPECT_NE(json::debug_form(event).find(R"(params: Some({"path":"a.txt","content":"x\ny"}))"), std::string::npos)
        << json::debug_form(event);

    auto back = json::from_text<core::ToolcallUpdateEvent>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, event);
    auto without = json::from_text<core::ToolcallUpdateEvent>(absent_text);
    ASSERT_TRUE(without) << without.error().message;
    EXPECT_FALSE(without->params);

    // Another value for one holder leaves the others as they were.
    copy.params = bj::value(nullptr);
    EXPECT_TRUE(copy.params && copy.params->is_null());
    EXPECT_EQ(event.params, (bj::value{{"path", "a.txt"}, {"content", "x\ny"}}));
    // Converts to an ordinary optional, which then owns its value and still compares equal to the
    // holder.
    const std::optional<bj::value> own = event.params;
    EXPECT_EQ(own, event.params);
}

// ---- artifacts and the sub-agent list ----

TEST(Artifacts, FreshIdsAndPartsInOrder) {
    auto a = core::new_artifact("plan", "the plan");
    auto b = core::new_artifact("plan", "the plan");
    EXPECT_NE(a.artifact_id, b.artifact_id);
    // Checks the layout of a random UUID: 36 characters, hyphens at 8, 13, 18 and 23, and the
    // version digit 4 at position 14.
    for (const auto& id : {a.artifact_id, b.artifact_id}) {
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
        EXPECT_EQ(id[14], '4');
    }
    EXPECT_TRUE(a.parts.empty());
    EXPECT_FALSE(a.metadata);
    // with_part takes the artifact over and returns it with the part appended, so the result has
    // to be assigned back. The order of these calls is the order in the JSON.
    a = core::with_part(std::move(a), core::part::Text{"one", std::nullopt});
    a = core::with_part(std::move(a), core::part::Data{bj::object{{"k", 1}}, std::nullopt});
    a = core::with_part(std::move(a), core::part::File{{"f.md", "text/markdown", std::nullopt, "file:///f.md"}, std::nullopt});
    // Replaces the generated id with a fixed one, without which the expected text could not be
    // written down.
    a.artifact_id = "id";
    EXPECT_EQ(json::to_json_text(a),
              R"({"artifact_id":"id","name":"plan","description":"the plan","parts":[)"
              R"({"Text":{"text":"one","metadata":null}},{"Data":{"data":{"k":1},"metadata":null}},)"
              R"({"File":{"file":{"name":"f.md","mimeType":"text/markdown","bytes":null,"uri":"file:///f.md"},)"
              R"("metadata":null}}],"metadata":null})");
    EXPECT_EQ(json::from_value<core::Artifact>(json::encode(a)), a);
}

TEST(SubAgentDescriptions, OneLinePerAgentWithItsTools) {
    std::vector<core::SubAgentInfo> agents = {{"coder", "writes code", {"a", "b"}}, {"searcher", "finds", {}}};
    // Each agent's line ends in a newline, and the tools suffix disappears entirely for an agent
    // without tools, as for searcher.
    EXPECT_EQ(core::sub_agent_description_text(agents), "- coder: writes code(Tools: a, b)\n- searcher: finds\n");
    EXPECT_EQ(core::sub_agent_description_text({}), "");
    // Only the sub_agent_description placeholder is filled in, spaces inside the braces included.
    // {{other}} stays as written, and "end" lands on a new line because the inserted list ends
    // with one.
    EXPECT_EQ(core::render_sub_agent_description(agents, "Agents:\n{{ sub_agent_description }}end {{other}}"),
              "Agents:\n- coder: writes code(Tools: a, b)\n- searcher: finds\nend {{other}}");
    // A lone brace opens no placeholder, so the template comes back unchanged.
    EXPECT_EQ(core::render_sub_agent_description(agents, "no variable {here"), "no variable {here");
}

}  // namespace
}  // namespace corvo::framework
