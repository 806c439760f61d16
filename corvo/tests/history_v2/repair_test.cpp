// Tool-call repair, the summary's image look-back and merged user messages.
#include "storage_fixture.hpp"

#include "domain/history_v2/message_repair.hpp"

namespace history_test {
namespace {

// Checks three operations on message lists: repairing tool calls in place, gathering images for a
// summary, and merging neighbouring user messages. The two builders here shape the input by hand,
// and each test compares the result by value, with no database. A call helped by a following tool
// message counts as answered; one without it is pending, and many expectations turn on that
// difference. The text is added only when not empty, so a call built without text has no content
// parts at all.
LLMRawChatMessage call(std::string name, std::string arguments, std::string text = "") {
    LLMRawChatMessage m;
    m.role = "assistant";
    if (!text.empty()) m.content.push_back(text_part(std::move(text)));
    m.tool_calls = std::vector<LLMRawToolcallItem>{{0, "c1", "function", {std::move(name), std::move(arguments)}}};
    return m;
}

LLMRawMultiContent image_of(std::string url, std::optional<LLMRawMultiContentImageSize> size = std::nullopt) {
    return LLMRawMultiContent{LLMRawContentType::image_url, std::nullopt, LLMRawChatImageURL{std::move(url), size},
                              std::nullopt};
}

// Five forms that are not a lone JSON object: array, string, number, broken text, and an object
// with text after it. The tool message behind each call keeps it from being dropped as pending
// before its arguments can be looked at.
TEST(RepairToolCalls, ArgumentsBecomeObjects) {
    for (std::string bad : {"[1]", "\"s\"", "3", "{broken", "{} x"}) {
        std::vector<LLMRawChatMessage> list{call("read", bad, "t"), message("tool", "r")};
        repair_tool_call_messages(HistoryV2MessagesMode::FunctionCall, list);
        EXPECT_EQ(list[0].tool_calls->at(0).function_call.arguments, "{}") << bad;
    }
    // Arguments that already are an object keep their exact text, odd spaces included, so they are
    // not parsed and written out again.
    std::vector<LLMRawChatMessage> kept{call("read", R"({ "a" : 1 })", "t"), message("tool", "r")};
    repair_tool_call_messages(HistoryV2MessagesMode::FunctionCall, kept);
    EXPECT_EQ(kept[0].tool_calls->at(0).function_call.arguments, R"({ "a" : 1 })");

    // Raw mode changes nothing, although this call has both array arguments and no result.
    std::vector<LLMRawChatMessage> raw{call("read", "[1]")};
    const auto before = raw;
    repair_tool_call_messages(HistoryV2MessagesMode::Raw, raw);
    EXPECT_EQ(raw, before);
}

TEST(RepairToolCalls, EmptyAssistantsGoWithTheirResultsAndPendingCallsAreDropped) {
    auto empty = call("", "{}");
    empty.content.push_back(text_part(""));
    // The nameless call with blank text goes together with both results behind it, while an
    // assistant message holding only an image counts as content and stays.
    std::vector<LLMRawChatMessage> list{empty, message("tool", "r1"), message("tool", "r2"), message("user", "u"),
                                        LLMRawChatMessage{"assistant", {image_of("i")}, {}, {}, {}, {}}};
    repair_tool_call_messages(HistoryV2MessagesMode::FunctionCall, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].role, "user");
    EXPECT_EQ(list[1].content.size(), 1u);

    // A pending finish call is not lost: its summary argument becomes the message text.
    std::vector<LLMRawChatMessage> finish{call("finish", R"({"summary":"done"})")};
    repair_tool_call_messages(HistoryV2MessagesMode::FunctionCall, finish);
    EXPECT_FALSE(finish[0].tool_calls);
    EXPECT_EQ(join_text_parts(finish[0]), "done");

    // The summary takes the place of the old text, and the image part stays beside it.
    auto with_image = call("finish", R"({"summary":"done"})", "old");
    with_image.content.push_back(image_of("i"));
    std::vector<LLMRawChatMessage> mixed{with_image};
    repair_tool_call_messages(HistoryV2MessagesMode::FunctionCall, mixed);
    EXPECT_EQ(mixed[0].content[0].text, "done");
    EXPECT_EQ(mixed[0].content.size(), 2u);

    std::vector<LLMRawChatMessage> other{call("read", "{}", "t"), message("user", "u")};
    repair_tool_call_messages(HistoryV2MessagesMode::FunctionCall, other);
    EXPECT_FALSE(other[0].tool_calls);
    EXPECT_EQ(join_text_parts(other[0]), "t");
}

TEST(SummaryImages, LookBackAndResize) {
    auto with_images = [](std::vector<LLMRawMultiContent> parts, bool section = true) {
        HistoryV2Entity r = record("s", "m");
        r.messages.raw_messages = {LLMRawChatMessage{"user", std::move(parts), {}, {}, {}, {}}};
        if (section) r.messages.important_user_message_prompt_section = ImportantUserMessagePromptSection{"q", {}, {}, {}};
        return r;
    };
    // Asking for 3 reaches the first of the four records because the one without a section is
    // skipped and not counted; asking for 2 stops before it.
    std::vector<HistoryV2Entity> records{with_images({image_of("a"), image_of("b")}), with_images({text_part("x")}),
                                         with_images({image_of("skipped")}, false), with_images({})};
    auto two = collect_summary_images(records, 4, 3, 500);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    // The budget of 500 is shared by two images: 433 x 433 = 187489 pixels, just under 250 x 750.
    // A single 800x600 image below gets it whole: 707 x 530 = 374710, just under 500 x 750, with
    // its proportions kept.
    EXPECT_EQ(two->at(0).image_url->size, (LLMRawMultiContentImageSize{433, 433}));
    EXPECT_FALSE(collect_summary_images(records, 4, 2, 500));
    EXPECT_FALSE(collect_summary_images(records, 4, 0, 500));

    std::vector<HistoryV2Entity> one{with_images({image_of("shot_800x600")})};
    EXPECT_EQ(collect_summary_images(one, 1, 3, 500)->at(0).image_url->size, (LLMRawMultiContentImageSize{707, 530}));
    // The size is read from the url only when it ends the url; with an extension behind it the
    // image counts as 1024x1024, which the larger budget leaves unscaled.
    std::vector<HistoryV2Entity> suffixed{with_images({image_of("shot_640x480.png")})};
    EXPECT_EQ(collect_summary_images(suffixed, 1, 3, 5000)->at(0).image_url->size,
              (LLMRawMultiContentImageSize{1024, 1024}));
}

TEST(MergeUserMessages, RunsBecomeOne) {
    auto merged = merge_consecutive_user_messages({message("user", "a"), message("user", "b"), message("user", "c"),
                                                   message("assistant", "x"), message("user", "d")});
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(join_text_parts(merged[0]), "a\nb\nc");
    EXPECT_EQ(join_text_parts(merged[2]), "d");
}

}  // namespace
}  // namespace history_test
