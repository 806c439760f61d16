// Converting a rendered conversation for a model call: flattened texts, images with their size
// suffix, everything else carried over.
#include "domain/records/model/rendered_conversation.hpp"

#include <gtest/gtest.h>

namespace corvo::model {
namespace {

// A text part holds either its own string or a shared pointer to a constant one. The two helpers
// build one form each, so the tests can mix them and expect the same flattened result.
RenderedContentPart text(std::string t) { return RenderedText{std::move(t)}; }
RenderedContentPart shared(std::string t) { return RenderedText{std::make_shared<const std::string>(std::move(t))}; }
RenderedContentPart image(std::string url) { return RenderedImage{std::move(url)}; }

TEST(ImageSizeSuffix, OnlyAtTheVeryEndAndWithin32Bits) {
    struct Case {
        std::string name;
        std::optional<std::string> kind;
        std::uint32_t width, height;
    };
    // The kind is matched in lower case and the size must end the name, so a trailing ".png" or a
    // missing height gives no suffix. 4294967295 is the largest 32-bit value and is accepted. One
    // more makes the whole suffix invalid; it is neither wrapped nor cut to the limit.
    const Case cases[] = {
        {"https://cdn/x/shot_png_640x480", "png", 640, 480},
        {"a_b_jpeg_1x2", "jpeg", 1, 2},
        {"shot_png_640x480.png", std::nullopt, 0, 0},
        {"shot_PNG_640x480", std::nullopt, 0, 0},
        {"shot_png_640x", std::nullopt, 0, 0},
        {"shot_png_4294967295x1", "png", 4294967295u, 1},
        {"shot_png_4294967296x1", std::nullopt, 0, 0},
        {"shot_png_1x99999999999", std::nullopt, 0, 0},
        {"plain.png", std::nullopt, 0, 0},
        {"", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto suffix = parse_image_size_suffix(c.name);
        ASSERT_EQ(suffix.has_value(), c.kind.has_value()) << c.name;
        // Rows without a kind end here, so their zero sizes are never compared.
        if (!suffix) continue;
        EXPECT_EQ(suffix->kind, *c.kind) << c.name;
        EXPECT_EQ(suffix->width, c.width) << c.name;
        EXPECT_EQ(suffix->height, c.height) << c.name;
    }
}

TEST(RenderedConversation, FlattensPartsAndCarriesTheRest) {
    RenderedConversation conversation;
    // The texts on both sides of the image are joined with nothing between them: "in" and "put"
    // become "input". The image moves to its own list.
    conversation.input = {text("in"), image("req_webp_3x4"), shared("put")};
    RenderedMessage user;
    user.role = "user";
    // The second image has no size suffix. It is still kept, in its original order, with an empty
    // kind and zero width and height.
    user.content = {text("hello "), image("file:///shot_png_640x480"), shared("world"), image("https://x/y.png")};
    user.name = "n";
    user.settings = {{"cache", true}};
    RenderedMessage tool;
    tool.role = "tool";
    tool.tool_call_id = "call-1";
    tool.content = {text("result")};
    tool.tool_calls = std::vector<history_v2::LLMRawToolcallItem>{{0, "call-1", "function", {"read", "{}"}}};
    conversation.messages = {user, tool};
    conversation.extra = {{"temperature", 0.5}};

    // The conversation is moved in and must not be read afterwards, so the expectations below
    // spell out their values.
    auto converted = convert_rendered_conversation(std::move(conversation));
    EXPECT_EQ(converted.text, "input");
    EXPECT_EQ(converted.images, (std::vector<ConvertedImage>{{"req_webp_3x4", "webp", 3, 4}}));
    // This one has to stop the test, because the lines below index both messages.
    ASSERT_EQ(converted.messages.size(), 2u);
    const auto& u = converted.messages[0];
    EXPECT_EQ(u.role, "user");
    EXPECT_EQ(u.text, "hello world");
    EXPECT_EQ(u.images, (std::vector<ConvertedImage>{{"file:///shot_png_640x480", "png", 640, 480},
                                                     {"https://x/y.png", "", 0, 0}}));
    EXPECT_EQ(u.name, "n");
    EXPECT_EQ(u.settings.at("cache"), true);
    const auto& t = converted.messages[1];
    EXPECT_EQ(t.text, "result");
    EXPECT_EQ(t.tool_call_id, "call-1");
    ASSERT_TRUE(t.tool_calls);
    EXPECT_EQ(t.tool_calls->front().function_call.name, "read");
    EXPECT_EQ(converted.extra.at("temperature"), 0.5);
}

TEST(RenderedConversation, EmptyInputGivesEmptyOutput) {
    auto converted = convert_rendered_conversation({});
    EXPECT_EQ(converted.text, "");
    EXPECT_TRUE(converted.images.empty());
    EXPECT_TRUE(converted.messages.empty());
    EXPECT_FALSE(converted.settings.user_input);
    EXPECT_TRUE(converted.settings.tools.empty());
    EXPECT_TRUE(converted.settings.stop.empty());

    RenderedConversation with_settings;
    // Settings are carried even when there are no messages or input parts, so they do not depend
    // on any content.
    with_settings.settings = RenderedRequestSettings{"question", "v2", std::nullopt, {}, {"STOP"}};
    auto carried = convert_rendered_conversation(std::move(with_settings));
    EXPECT_EQ(carried.settings.user_input, "question");
    EXPECT_EQ(carried.settings.stop, std::vector<std::string>{"STOP"});
}

}  // namespace
}  // namespace corvo::model
