// The token estimates, model messages in the three forms, and user appends folded into tool results.
#include "storage_fixture.hpp"

#include "domain/history_v2/model_messages.hpp"
#include "domain/history_v2/token_estimation.hpp"

namespace history_test {
namespace {

// Pins token estimates and message rewriting to exact numbers and strings. The estimate cases use
// fixed tables and then a slow byte-by-byte reference. The model message cases build records by
// hand and convert them with to_model_messages, where the outcome depends on both the form asked
// for and the mode the record was stored with. The last case runs user_append_process, which
// merges later user input into earlier tool results. Calls and results are paired by tool call id
// throughout, so the ids given to the builders decide what matches.
LLMRawMultiContent image(std::string url) {
    return LLMRawMultiContent{LLMRawContentType::image_url, std::nullopt, LLMRawChatImageURL{std::move(url), {}},
                              std::nullopt};
}

// A text costs 8 plus a tenth of its weight, rounded up. "hello world" weighs ten letters at 3 and
// a space at 2, 32 in all, giving 4 + 8 = 12. The two three-byte characters weigh 10 each, giving
// 2 + 8 = 10. A vertical tab weighs 3 like a letter, but a form feed weighs 2 like a space.
TEST(TokenEstimate, TextAndMessageTable) {
    const struct {
        std::string text;
        std::int32_t tokens;
    } texts[] = {{"", 8}, {"a", 9}, {"abc", 9}, {"abcdefghij", 11}, {"hello world", 12}, {"\xe4\xbd\xa0\xe5\xa5\xbd", 10},
                 {"[]", 9}, {std::string(10, '\v'), 11}, {std::string(10, '\f'), 10}, {"\xf0\x9f\x98\x80", 9}};
    for (const auto& c : texts) EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;

    LLMRawChatMessage m;
    EXPECT_EQ(estimate_multi_content_tokens(m), 0);
    // Absent calls cost nothing, but a list that is present and empty costs 9, the same as the
    // text "[]" in the table above.
    m.tool_calls = std::vector<LLMRawToolcallItem>{};
    EXPECT_EQ(estimate_multi_content_tokens(m), 9);
    m.tool_calls.reset();
    m.content = {text_part("abc"), text_part("abc")};
    // Parts are estimated one by one, 9 + 9. The joined text would cost less, since the base of 8
    // would count once.
    EXPECT_EQ(estimate_multi_content_tokens(m), 18);
    // An image costs width times height over 750, rounded down: 1024 x 768 is 786432, giving 1048.
    // The size comes from the end of the URL; without one, or with PNG in capitals, the cost is 0.
    // In the last row the product, about 1.8e19, is beyond 64 signed bits and saturates, although
    // the quotient would have fitted.
    const struct {
        std::string url;
        std::int64_t tokens;
    } images[] = {{"x_png_1024x768", 1048},
                  {"x_jpeg_1920x1080", 2764},
                  {"plain.png", 0},
                  {"x_PNG_1024x768", 0},
                  {"x_text_1500x1", 2},
                  {"x_png_4294967295x4294967295", std::numeric_limits<std::int64_t>::max()}};
    for (const auto& c : images) {
        LLMRawChatMessage with_image;
        with_image.content = {image(c.url)};
        EXPECT_EQ(estimate_multi_content_tokens(with_image), c.tokens) << c.url;
    }
    // Sums saturate instead of wrapping.
    LLMRawChatMessage huge;
    huge.content = {image("a_png_4294967295x4294967295"), image("b_png_4294967295x4294967295"), text_part("x")};
    EXPECT_EQ(estimate_multi_content_tokens(huge), std::numeric_limits<std::int64_t>::max());

    std::vector<context::Multimedia> media{{"text", "", 0, 0, "", false}, {"image/png", "", 100, 7, "", false}};
    EXPECT_EQ(estimate_multimedia_tokens(&media), 8);
    // A null list is accepted and counts as no media.
    EXPECT_EQ(estimate_multimedia_tokens(nullptr), 0);
    EXPECT_EQ(tool_calls_to_json(std::nullopt), "null");
}

// Every byte value at every offset and length around the 16-byte blocks the estimate reads, against
// the weights summed one byte at a time.
TEST(TokenEstimate, AnyBytesAtAnyLengthWeighAsTheirCodePoints) {
    // The reference the fast estimate is held to. Only the lead byte of a multi-byte character has
    // weight, so a character counts once whatever its length. Adding 9 before dividing by 10
    // rounds up.
    auto by_bytes = [](std::string_view text) {
        std::uint64_t sum = 0;
        for (unsigned char c : text) {
            if (c >= 0xC0) sum += 10;
            else if (c >= 0x80) sum += 0;
            else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') sum += 2;
            else sum += 3;
        }
        return static_cast<std::int32_t>((sum + 9) / 10 + 8);
    };
    // Since 37 is odd, b * 37 modulo 256 takes each byte value once per round, in scrambled order.
    // The three rounds start at different offsets and give 768 bytes.
    std::string all;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>((b * 37 + round * 11) & 0xFF));
    // Seventeen starts cover every alignment to a 16-byte block and one beyond. Lengths grow by 1
    // up to 40, past two full blocks, and then by 29, so the leftover tail keeps changing.
    for (std::size_t start = 0; start < 17; ++start)
        for (std::size_t len = 0; start + len <= all.size(); len += (len < 40 ? 1 : 29)) {
            const std::string_view part(all.data() + start, len);
            ASSERT_EQ(estimate_text_tokens(part), by_bytes(part)) << start << "+" << len;
        }
    // Long runs of the heaviest and the weightless byte. 4096 lead bytes at 10 each give 4096
    // tokens, which a running counter that is too narrow would get wrong; continuation bytes leave
    // just the base of 8.
    EXPECT_EQ(estimate_text_tokens(std::string(4096, '\xff')), 4096 + 8);
    EXPECT_EQ(estimate_text_tokens(std::string(4096, '\x80')), 8);
}

TEST(TokenEstimate, LimitsTakeEachKeyOrItsDefault) {
    EXPECT_EQ(history_token_limits(std::nullopt), (HistoryTokenLimits{8000, 4, 15000, 3, 500, 5000}));
    // One key is given, so only the last limit moves, from 5000 to 3000, and the other five keep
    // their defaults.
    model::ModelExtraConfig extra = extra_config_of({{"v2_summary_message_token_limit", 3000}});
    EXPECT_EQ(history_token_limits(extra), (HistoryTokenLimits{8000, 4, 15000, 3, 500, 3000}));
}

// The pairs are id and then name. Every call gets the same arguments, so expected strings differ
// only in name and thought.
LLMRawChatMessage assistant_calls(std::string text, std::vector<std::pair<std::string, std::string>> calls) {
    LLMRawChatMessage m = message("assistant", std::move(text));
    std::vector<LLMRawToolcallItem> items;
    for (auto& [id, name] : calls) items.push_back({0, id, "function", {name, R"({"path":"a"})"}});
    m.tool_calls = std::move(items);
    return m;
}

LLMRawChatMessage tool_result(std::string id, std::string text) {
    LLMRawChatMessage m = message("tool", std::move(text));
    m.tool_call_id = std::move(id);
    return m;
}

// `mode` is the form the messages are stored in. The form wanted is a separate argument of
// to_model_messages.
HistoryV2Entity with_messages(std::vector<LLMRawChatMessage> messages, std::optional<HistoryV2MessagesMode> mode) {
    HistoryV2Entity r = record("s", "m");
    r.messages.raw_messages = std::move(messages);
    r.messages.mode = mode;
    return r;
}

TEST(ModelMessages, RawForm) {
    // Call c2 has no result and is left out, so three calls and two results become two pairs. The
    // thought goes with the first call only, and the second has an empty one.
    auto r = with_messages({assistant_calls("thinking", {{"c1", "read"}, {"c2", "grep"}, {"c3", "list"}}),
                            tool_result("c1", "r1"), tool_result("c3", "r3")},
                           HistoryV2MessagesMode::FunctionCall);
    auto out = to_model_messages(HistoryV2MessagesMode::Raw, r, true);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(join_text_parts(out[0]), R"({"toolcall":{"thought":"thinking","name":"read","params":{"path":"a"}}})");
    EXPECT_EQ(out[1].role, "user");
    EXPECT_EQ(join_text_parts(out[2]), R"({"toolcall":{"thought":"","name":"list","params":{"path":"a"}}})");
    EXPECT_EQ(join_text_parts(out[3]), "r3");

    // An assistant message without calls is written as a call of finish, with its text as the
    // summary.
    auto plain = to_model_messages(HistoryV2MessagesMode::Raw,
                                   with_messages({message("assistant", "done")}, HistoryV2MessagesMode::FunctionCall),
                                   false);
    EXPECT_EQ(join_text_parts(plain.at(0)), R"({"toolcall":{"thought":"","name":"finish","params":{"summary":"done"}}})");

    auto bad = with_messages({assistant_calls("t", {{"c1", "read"}})}, HistoryV2MessagesMode::FunctionCall);
    // Arguments that don't parse are kept as a JSON string, so the surrounding object stays valid.
    bad.messages.raw_messages[0].tool_calls->at(0).function_call.arguments = "not json";
    EXPECT_EQ(join_text_parts(to_model_messages(HistoryV2MessagesMode::Raw, bad, false).at(0)),
              R"({"toolcall":{"thought":"t","name":"read","params":"not json"}})");

    // Without a mode the messages pass unchanged, untagged and uncleared.
    auto unmoded = with_messages({assistant_calls("t", {{"c1", "read"}}), tool_result("c1", "r")}, std::nullopt);
    unmoded.micro_compacted = true;
    EXPECT_EQ(to_model_messages(HistoryV2MessagesMode::Raw, unmoded, true), unmoded.messages.raw_messages);
    EXPECT_EQ(to_model_messages(HistoryV2MessagesMode::SingleChat, unmoded, true), unmoded.messages.raw_messages);
}

TEST(ModelMessages, SingleChatForm) {
    // The read call is written out as text, while the finish call adds nothing. A result is headed
    // with the name of the call its id points to; "unknown" matches none, so "r2" stands bare.
    auto r = with_messages({assistant_calls("t", {{"c1", "read"}, {"c2", "finish"}}), tool_result("c1", "r1"),
                            tool_result("unknown", "r2")},
                           HistoryV2MessagesMode::FunctionCall);
    auto out = to_model_messages(HistoryV2MessagesMode::SingleChat, r, false);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FALSE(out[0].tool_calls);
    EXPECT_EQ(join_text_parts(out[0]), "t\nCalling the read tool with the following input: \"{\"path\":\"a\"}\"");
    EXPECT_EQ(out[1].role, "user");
    EXPECT_FALSE(out[1].tool_call_id);
    EXPECT_EQ(join_text_parts(out[1]), "Result of the calling the read tool:\n\nr1");
    EXPECT_EQ(join_text_parts(out[2]), "r2");
}

TEST(ModelMessages, FunctionCallFormRepairsTagsAndClears) {
    // The call is stored as JSON text and its result as a user message, with no mode. Asking for
    // function calls has to recover a real call and turn the message after it into its tool
    // result.
    const std::string text = R"({"toolcall":{"thought":"look","name":"read","params":{"path":"a"}}})";
    auto unmoded = with_messages({message("assistant", text), message("user", "file body")}, std::nullopt);
    auto first = to_model_messages(HistoryV2MessagesMode::FunctionCall, unmoded, false);
    // Converted twice because the id has to be made up. It must come out the same each time, or
    // the same history would produce different prompts. It is "fix_" plus 32 characters, 36 in
    // all.
    auto again = to_model_messages(HistoryV2MessagesMode::FunctionCall, unmoded, false);
    ASSERT_EQ(first.size(), 2u);
    const auto& id = first[0].tool_calls->at(0).id;
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id.rfind("fix_", 0), 0u);
    EXPECT_EQ(id, again[0].tool_calls->at(0).id);
    EXPECT_EQ(first[0].tool_calls->at(0).function_call.arguments, R"({"path":"a"})");
    EXPECT_EQ(join_text_parts(first[0]), "look");
    EXPECT_EQ(first[1].role, "tool");
    EXPECT_EQ(first[1].tool_call_id, id);
    EXPECT_EQ(first[1].name, "read");

    // One message of each role: the assistant's gets the tag, the tool's is cleared, and the
    // user's stays as it is.
    auto compacted = with_messages({assistant_calls("t", {{"c1", "read"}}), tool_result("c1", "long"), message("user", "u")},
                                   HistoryV2MessagesMode::FunctionCall);
    compacted.micro_compacted = true;
    compacted.agent_type = AgentType::search;
    auto lookup = [](AgentType) -> std::optional<std::string> { return "Searcher"; };
    auto out = to_model_messages(HistoryV2MessagesMode::FunctionCall, compacted, true, lookup);
    EXPECT_EQ(join_text_parts(out[0]), "t\n<invoked_by>Searcher</invoked_by>");
    EXPECT_EQ(join_text_parts(out[1]), "[Old tool result content cleared]");
    EXPECT_EQ(join_text_parts(out[2]), "u");
    // With the source "exception" and no lookup passed, the text stays untagged although the flag
    // asks for tags.
    compacted.content_source = "exception";
    EXPECT_EQ(join_text_parts(to_model_messages(HistoryV2MessagesMode::FunctionCall, compacted, true)[0]), "t");

    auto ruled = with_messages({message("user", "<important_rules>\nkeep\n</important_rules> ask <response>\nr\n</response>")},
                               HistoryV2MessagesMode::FunctionCall);
    // Drops the mode given just above, so the record is converted as one stored without a mode.
    // Its text comes out as "ask", with both tagged blocks gone.
    ruled.messages.mode.reset();
    ruled.messages.important_user_message_prompt_section = ImportantUserMessagePromptSection{"ask", {}, "r", {}};
    EXPECT_EQ(join_text_parts(to_model_messages(HistoryV2MessagesMode::FunctionCall, ruled, false)[0]), "ask");
}

TEST(UserAppend, FoldsTextIntoToolResultsAndImagesAfter) {
    // The content source "user_append" sets these records apart from ordinary user messages.
    auto append = [](std::vector<LLMRawMultiContent> parts) {
        HistoryV2Entity a = record("s", "m");
        a.content_source = "user_append";
        a.messages.raw_messages = {LLMRawChatMessage{"user", std::move(parts), {}, {}, {}, {}}};
        return a;
    };
    auto with_tool = with_messages({assistant_calls("t", {{"c1", "read"}}), tool_result("c1", "r")}, std::nullopt);
    // Both texts are added to the tool result on lines of their own, giving "r", "more" and "x".
    // The image can't join them and stays behind in its own append record, so three records become
    // two.
    auto out = user_append_process({with_tool, append({text_part("more")}), append({text_part("x"), image("i")})});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(join_text_parts(out[0].messages.raw_messages[1]), "r\nmore\nx");
    EXPECT_EQ(out[1].messages.raw_messages.at(0).content, (std::vector{image("i")}));
    EXPECT_EQ(out[1].content_source, "user_append");

    auto without_tool = record("s", "m");
    // There is no tool result to fold into, so the append is split into a text record and an image
    // record, in that order. Three records become four, and the record after them keeps its place.
    out = user_append_process({without_tool, append({text_part("t"), image("i")}), record("s", "m", "next")});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(join_text_parts(out[1].messages.raw_messages[0]), "t");
    EXPECT_EQ(out[2].messages.raw_messages[0].content, (std::vector{image("i")}));
    EXPECT_EQ(join_text_parts(out[3].messages.raw_messages[0]), "next");

    // A leading append is treated as any other record.
    auto lead = append({text_part("first")});
    out = user_append_process({lead, record("s", "m")});
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], lead);
    EXPECT_TRUE(user_append_process({}).empty());
}

}  // namespace
}  // namespace history_test
