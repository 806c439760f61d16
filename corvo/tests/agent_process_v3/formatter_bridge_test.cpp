// The planning step's render over a role provider's default formatter: the render entries reach
// the formatter as its typed inputs, its formatted prompt comes back as the step's rendering, and
// a provider without a default formatter still fails as before.

#include "domain/agent_v3/prompt_provider/formatter_bridge.hpp"
#include "domain/agent_v3/types/prompt_inputs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace corvo::agent_v3::prompt_provider {
namespace {

namespace fp = framework::prompt;

template <class T>
T run(boost::asio::awaitable<T> work) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

struct Seen {
    std::optional<AgentRole> role;
    std::optional<SubAgentInstruction> instruction;
    std::optional<PromptRenderOption> option;
    std::optional<agent_v3::PlanModeContext> plan_mode;
    std::optional<agent_v3::CodeContextData> code;
    std::optional<PromptPlanContext> plan;
};

class RecordingFormatter final : public fp::PromptFormatter {
public:
    explicit RecordingFormatter(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
    boost::asio::awaitable<fp::FormatResult> format(fp::PromptInputs inputs) const override {
        if (const auto* v = inputs.get<AgentRole>()) seen_->role = *v;
        if (const auto* v = inputs.get<SubAgentInstruction>()) seen_->instruction = *v;
        if (const auto* v = inputs.get<PromptRenderOption>()) seen_->option = *v;
        if (const auto* v = inputs.get<agent_v3::PlanModeContext>()) seen_->plan_mode = *v;
        if (const auto* v = inputs.get<agent_v3::CodeContextData>()) seen_->code = *v;
        if (const auto* v = inputs.get<PromptPlanContext>()) seen_->plan = *v;
        fp::FormattedPrompt out;
        out.system_prompt = framework::Message::system("SYSTEM TEXT");
        out.user_text = "the user's part";
        out.user_input_token_limit = 45000;
        out.system_prompt_tokens = 12;
        out.raw_prompt_input = R"({"variables":{"a":"b"}})";
        co_return out;
    }
    std::vector<fp::RequiredEntry> input_keys() const override {
        return {fp::required_entry<PromptRenderOption>("render_option")};
    }

private:
    std::shared_ptr<Seen> seen_;
};

class RoleProvider final : public fp::PromptProvider {
public:
    explicit RoleProvider(std::shared_ptr<fp::PromptFormatter> formatter) : formatter_(std::move(formatter)) {}
    boost::asio::awaitable<fp::PromptResult> render(fp::RenderContext) override { co_return std::string(); }
    boost::asio::awaitable<std::expected<std::shared_ptr<fp::PromptFormatter>, fp::PromptProviderError>>
    get_default_formatter() override {
        if (!formatter_) co_return co_await fp::PromptProvider::get_default_formatter();
        co_return formatter_;
    }

private:
    std::shared_ptr<fp::PromptFormatter> formatter_;
};

fp::RenderContext entries(std::uint8_t agent_info, bool render_user_prompt, std::uint8_t plan_mode) {
    fp::RenderContext context;
    RenderOption option;
    option.agent_run_id = "run-7";
    option.render_user_prompt = render_user_prompt;
    context.set(option);
    context.set(CodeContextData{std::vector<boost::json::value>{boost::json::value("snippet")}});
    context.set(AgentRoleInfo{agent_info});
    PlanContext plan;
    plan.user_message_id = "u-1";
    context.set(std::move(plan));
    context.set(ChatContextEntry{});
    context.set(InstructionText{"do the thing"});
    context.set(PlanModeContext{plan_mode});
    return context;
}

TEST(FormatterBridge, TheRenderEntriesReachTheRoleFormatterAndItsPromptComesBack) {
    struct Case {
        std::uint8_t agent_info;
        bool render_user_prompt;
        std::uint8_t plan_mode;
        AgentRole role;
    };
    // The role byte reaches the formatter as given: a sub-agent's 1 is the role whose instruction
    // the formatter renders.
    for (const Case& c : {Case{0, true, 1, static_cast<AgentRole>(0)}, Case{1, false, 0, AgentRole::ui_builder_sub}}) {
        SCOPED_TRACE(static_cast<int>(c.agent_info));
        auto seen = std::make_shared<Seen>();
        auto provider = std::make_shared<RoleProvider>(std::make_shared<RecordingFormatter>(seen));
        auto formatter = run(default_v3_formatter(provider));
        ASSERT_TRUE(formatter && *formatter) << (formatter ? "" : formatter.error().text());
        auto rendered = run((*formatter)->checked_render(entries(c.agent_info, c.render_user_prompt, c.plan_mode)));
        ASSERT_TRUE(rendered) << rendered.error().text();

        EXPECT_EQ(seen->role, c.role);
        ASSERT_TRUE(seen->instruction);
        EXPECT_EQ(seen->instruction->value, "do the thing");
        ASSERT_TRUE(seen->option);
        EXPECT_EQ(seen->option->agent_run_id, "run-7");
        EXPECT_EQ(seen->option->render_user_input, c.render_user_prompt);
        ASSERT_TRUE(seen->plan_mode);
        EXPECT_EQ(seen->plan_mode->plan_mode_triggered, c.plan_mode != 0);
        ASSERT_TRUE(seen->code && seen->code->value);
        EXPECT_EQ(*seen->code->value, R"(["snippet"])");
        ASSERT_TRUE(seen->plan);
        EXPECT_EQ(seen->plan->user_message_id, "u-1");

        EXPECT_EQ(rendered->system_prompt, "SYSTEM TEXT");
        EXPECT_EQ(rendered->user_input, "the user's part");
        EXPECT_EQ(rendered->total_token_limit, 45000u);
        EXPECT_EQ(rendered->system_token_usage, 12u);
        ASSERT_TRUE(rendered->trace_render_input);
        EXPECT_EQ(rendered->trace_render_input->at("variables").at("a"), "b");
    }
}

// Gives a prompt made in advance.
class FixedFormatter final : public fp::PromptFormatter {
public:
    explicit FixedFormatter(fp::FormattedPrompt prompt) : prompt_(std::move(prompt)) {}
    boost::asio::awaitable<fp::FormatResult> format(fp::PromptInputs) const override { co_return prompt_; }
    std::vector<fp::RequiredEntry> input_keys() const override { return {}; }

private:
    fp::FormattedPrompt prompt_;
};

// The rendering keeps its user input as the texts of the user messages it was joined from, shared
// with them, and reads and writes it as the joined text; a user text the messages do not make is
// kept as it is.
TEST(FormatterBridge, TheRenderedUserInputSharesTheTextsOfTheUserMessages) {
    using Text = framework::content_part::Text;
    const base::SharedValue<std::string> a = std::string(1 << 16, 'a'), b = std::string("b"), empty;
    struct Case {
        std::vector<framework::Message> messages;
        std::string user_text;
        bool shared;
    };
    const Case cases[] = {
        {{framework::HumanMessage{{Text{a}, framework::content_part::Image{"u"}, Text{b}}},
          framework::SystemMessage{{Text{b}}}},
         *a + "\n\nb\n\nb", true},
        {{framework::HumanMessage{{Text{empty}, Text{b}, Text{empty}}}}, "b\n\n", true},
        {{framework::HumanMessage{{Text{b}}}}, "not the messages' text", false},
        {{framework::HumanMessage{{Text{a}, Text{b}}}}, *a + "b", false},
        {{}, "no messages", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user_text.substr(0, 20));
        fp::FormattedPrompt prompt;
        prompt.user_input_messages = c.messages;
        prompt.user_text = c.user_text;
        auto provider = std::make_shared<RoleProvider>(std::make_shared<FixedFormatter>(std::move(prompt)));
        auto formatter = run(default_v3_formatter(provider));
        ASSERT_TRUE(formatter && *formatter);
        auto rendered = run((*formatter)->checked_render(entries(0, true, 0)));
        ASSERT_TRUE(rendered && rendered->user_input);
        EXPECT_EQ(rendered->user_input->text(), c.user_text);
        EXPECT_EQ(*rendered->user_input, JoinedText(c.user_text));
        const boost::json::value written = json::encode(*rendered);
        EXPECT_EQ(written.at("user_input"), boost::json::value(c.user_text));
        auto read = json::from_value<RenderResult>(written);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, *rendered);
        const auto& parts = rendered->user_input->parts();
        if (c.shared) {
            ASSERT_FALSE(parts.empty());
            EXPECT_EQ(&*parts.front(), c.messages.size() == 2 ? &*a : &*empty);
        } else {
            EXPECT_EQ(parts.size(), 1u);
        }
    }
}

TEST(FormatterBridge, AProviderWithoutADefaultFormatterStillFailsWithItsText) {
    auto provider = std::make_shared<RoleProvider>(nullptr);
    auto formatter = run(default_v3_formatter(provider));
    ASSERT_FALSE(formatter);
    EXPECT_NE(formatter.error().text().find("No default prompt formatter registered"), std::string::npos);
    auto none = run(default_v3_formatter(nullptr));
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().text().find("No default prompt formatter registered"), std::string::npos);
}

// The text read from the request's images reaches the formatter as the product-document record,
// beside the request's own product-document flag; without images the record carries no reference.
TEST(FormatterBridge, TheImagesTextReachesTheFormatterAsTheDocumentRecord) {
    struct Case {
        std::optional<ImageInfo> image;
        bool has_prd = false;
    };
    for (const Case& c : {Case{ImageInfo{"", "\nocr: STOP\n"}, false}, Case{std::nullopt, true},
                          Case{ImageInfo{"a sign", "seen"}, true}}) {
        fp::RenderContext context;
        context.set(RenderDocumentContext{c.image, c.has_prd});
        auto inputs = formatter_inputs(std::move(context));
        const auto* document = inputs.get<ProductDocumentInput>();
        ASSERT_NE(document, nullptr);
        EXPECT_EQ(document->has_documents, c.has_prd);
        if (c.image) {
            EXPECT_EQ(document->document, c.image->description);
            EXPECT_EQ(document->text, c.image->ocr);
        } else {
            EXPECT_FALSE(document->document);
            EXPECT_EQ(document->text, "");
        }
    }
}

}  // namespace
}  // namespace corvo::agent_v3::prompt_provider
