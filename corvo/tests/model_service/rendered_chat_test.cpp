// The model service against the mock gateway, over a real encrypted agent database: the rendered
// call, the conversation it sends and its token usage report.

#include "gateway_fixture.hpp"

#include "../http/support.hpp"

#include <boost/json/parse.hpp>

namespace corvo::model {
namespace {

class ScriptedRenderer final : public ChatRenderer {
public:
    boost::asio::awaitable<std::expected<ChatRenderResult, std::string>> render(ChatRenderRequest request) override {
        features = request.features;
        input = request.render_input;
        if (fail) co_return std::unexpected(std::string("error construct base prompt: no template"));
        ChatRenderResult out;
        out.messages.push_back(bj::parse(R"({"role":"system","content":[{"type":"text","text":"be brief"}]})"));
        out.messages.push_back(bj::parse(R"({"role":"user","content":[{"type":"text","text":"fix it"}]})"));
        out.token_usage = bj::object{{"current_turn_token", 7}};
        co_return out;
    }
    bool fail = false;
    std::vector<std::string> features;
    ConvertedConversation input;
};

TEST_F(GatewayModelService, RenderedCallSendsTheRenderedConversationAndReportsItsTokenUsageOnce) {
    auto renderer = std::make_shared<ScriptedRenderer>();
    ModelServiceOptions options;
    options.error_report = std::make_shared<FixedErrorReport>();
    options.renderer = renderer;
    ModelServiceImpl rendering(memory, service, todos, adapter, std::move(options));
    auto context = context_with_history();
    LlmRenderedChatArgs args;
    args.from = LLMCallFrom::chat;
    args.function = RawChatFunction::inline_chat;
    args.user_message_id = "um-2";
    // The user's input is the joined text of the request-level parts; images go with the render input.
    args.render_source.input = {RenderedText{std::string("fix ")}, RenderedImage{"shot_png_10x20"},
                                RenderedText{std::make_shared<const std::string>("it")}};

    http_test::LogCapture log;
    backend.script({http_test::sse({event("output", R"({"response":"ok"})"), event("done", R"({"finish_reason":"stop"})")})});
    auto started = http_test::run(rendering.llm_chat_with_render(context, gateway_model(), args));
    ASSERT_TRUE(started);
    EXPECT_EQ(drain(**started), (std::vector<std::string>{"output", "done"}));
    started->reset();
    EXPECT_EQ(renderer->features, std::vector<std::string>{"claude35_multi_content"});
    EXPECT_EQ(renderer->input.text, "fix it");
    ASSERT_EQ(renderer->input.images.size(), 1u);
    EXPECT_EQ(renderer->input.images[0], (ConvertedImage{"shot_png_10x20", "png", 10, 20}));
    EXPECT_NE(log.text().find("chat call llm input token size: 7, model name: gpt, user_message_id: um-2"),
              std::string::npos);
    auto body = bj::parse(backend.requests().back().body).as_object();
    EXPECT_TRUE(body.at("extra_info").is_null());
    EXPECT_EQ(body.at("user_input"), "fix it");
    EXPECT_EQ(body.at("function"), 4);
    auto reports = [&] {
        std::lock_guard lock(m);
        std::vector<bj::object> out;
        for (const auto& e : events)
            if (e.at("payload").at("name") == "kesto_corvo_model_llm_render_token_usage") out.push_back(e);
        return out;
    };
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0].at("payload").at("categories").at("from"), "Chat");

    // a failed render sends nothing and reports nothing
    renderer->fail = true;
    auto before = backend.requests().size();
    auto failed = http_test::run(rendering.llm_chat_with_render(context, gateway_model(), args));
    ASSERT_FALSE(failed);
    EXPECT_EQ(model_call_error_text(failed.error()), "render error: error construct base prompt: no template");
    EXPECT_EQ(backend.requests().size(), before);
    EXPECT_EQ(reports().size(), 1u);
}

}  // namespace
}  // namespace corvo::model
