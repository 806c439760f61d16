// Message to model message, the locale choice, error texts, ids and the duration text.
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/chat_message/chat_message.hpp"
#include "domain/chat_message/chat_message_repository.hpp"
#include "domain/locale/locale_service.hpp"
#include "infrastructure/util/object_id.hpp"

#include <gtest/gtest.h>

namespace corvo::chat_message {
namespace {

using chat::ImagePart;
using chat::TextPart;

// Puts kind, order and content into one comparable line: an image "i" followed by the text "hi"
// gives "I:i|T:hi". Each part adds at least its two-character prefix, so `out` is empty only
// before the first part and the separator is right even after an empty text. A text part must hold
// a text here, since its optional is dereferenced.
std::string describe(const StandardChatMessage& m) {
    std::string out;
    for (const auto& p : m.message) {
        if (!out.empty()) out += "|";
        if (const auto* t = std::get_if<TextPart>(&p))
            out += "T:" + *t->text_content;
        else
            out += "I:" + std::get<ImagePart>(p).image_id;
    }
    return out;
}

TEST(StandardChatMessage, NeverWithoutText) {
    const std::string oops = "T:" + std::string(default_message_text);
    const std::string image_prompt = "T:" + std::string(image_prompt_text);
    // An image without text, or with an empty one, ends up with exactly one text, the image
    // prompt; with no parts at all the default message stands in. Blanks count as text, so "  "
    // stays. Chat content keeps an empty answer as "T:" and its reasoning does not appear, while a
    // task with an empty last field falls back to the default message.
    struct Case {
        ChatMessageContent content;
        std::string expected;
    } cases[] = {
        {GeneralContent{{ImagePart{"i"}}}, "I:i|" + image_prompt},
        {GeneralContent{{ImagePart{"i"}, TextPart{""}}}, "I:i|" + image_prompt},
        {GeneralContent{{}}, oops},
        {GeneralContent{{TextPart{"hi"}, ImagePart{"i"}}}, "T:hi|I:i"},
        {GeneralContent{{TextPart{"  "}}}, "T:  "},
        {ChatContent{"", std::string("thinking")}, "T:"},
        {ChatContent{"answer", std::nullopt}, "T:answer"},
        {TaskContent{"t", boost::json::object{}, "done"}, "T:done"},
        {TaskContent{"t", boost::json::object{}, ""}, oops},
    };
    for (const auto& c : cases) {
        ChatMessage m;
        m.content = c.content;
        // The same role goes with general, chat and task contents, so the check below shows that
        // it is carried over from the message and not derived from the kind of content.
        m.role = ChatMessageRole::system;
        auto out = to_standard_chat_message(m);
        EXPECT_EQ(describe(out), c.expected);
        EXPECT_EQ(out.role, ChatMessageRole::system);
    }
    // The table builds its expected values from these same constants and so cannot notice a
    // changed wording. The byte lengths pin them separately.
    EXPECT_EQ(image_prompt_text.size(), 31u);
    EXPECT_EQ(default_message_text.size(), 51u);
}

// Stored contents read back: the texts this program writes and texts that are like them but
// not quite (escapes, spacing, member order, faults) give the value, or the error, the general
// reading of the text gives.
TEST(StoredContent, ReadsAsTheGeneralReadingOfItsText) {
    // Both halves of the test share this row. Its type and role are switched before the chat texts
    // are read, so that they match the reader being called.
    ChatMessageRow row;
    row.session_id = "s";
    row.message_id = "m";
    row.message_type = "general";
    row.message_role = "user";
    // Closes each part with "|" instead of separating them, so an empty list gives "" while a list
    // holding one empty text gives "T:|".
    auto parts_text = [](const std::vector<StandardChatMessagePart>& parts) {
        std::string out;
        for (const auto& p : parts) {
            if (const auto* t = std::get_if<TextPart>(&p))
                out += "T:" + *t->text_content + "|";
            else
                out += "I:" + std::get<ImagePart>(p).image_id + "|";
        }
        return out;
    };
    const std::vector<std::string> general = {
        R"([])",
        R"([{"type":"text","text_content":"question 0"}])",
        R"([{"type":"text","text_content":""},{"type":"image","image_id":"img-1"}])",
        R"([{"type":"text","text_content":"caf\u00e9 \"q\" \\ end"}])",
        "[{\"type\":\"text\",\"text_content\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 long enough to pass eight\"}]",
        "[{\"type\":\"text\",\"text_content\":\"bad \xc3\x28 byte in a long text\"}]",
        "[{\"type\":\"text\",\"text_content\":\"tab\tinside\"}]",
        "[{\"type\":\"text\",\"text_content\":\"surrogate \xed\xa0\x80 bytes\"}]",
        R"([{"text_content":"x","type":"text"}])",
        R"([ {"type":"text","text_content":"x"} ])",
        R"([{"type":"text","text_content":"x"}] )",
        R"([{"type":"text","text_content":"x"}]x)",
        R"([{"type":"text","text_content":"x"},])",
        R"([{"type":"text","text_content":"x"})",
        R"([{"type":"text","text_content":"x)",
        R"([{"type":"text","text_content":"x","text_content":"y"}])",
        R"([{"type":"text","text_content":"x","extra":1}])",
        R"([{"type":"image","image_id":"i"}{"type":"image","image_id":"j"}])",
        R"([{"type":"video","url":"v"}])",
        R"({})",
        "",
    };
    for (const auto& text : general) {
        // The expected result is computed, not written down, so a new text can be added to the
        // list without working out whether it parses or what its error says.
        auto expected = json::from_text<std::vector<StandardChatMessagePart>>(text);
        auto read = try_from_general_models(row, ChatMessageGeneralRow{0, "m", text, 0, 0, 0});
        // Both readings must agree on success before either is dereferenced; that is why this one
        // stops the test while the comparisons after it do not.
        ASSERT_EQ(read.has_value(), expected.has_value()) << text;
        if (!read) {
            // A failure has to carry the general parser's own message wrapped as a system error,
            // so a faster path may not report a wording of its own.
            EXPECT_EQ(read.error().text(), common::system_error(expected.error().message).text()) << text;
            continue;
        }
        EXPECT_EQ(parts_text(std::get<GeneralContent>(read->content).parts), parts_text(*expected)) << text;
    }

    row.message_type = "chat";
    row.message_role = "assistant";
    std::vector<std::string> chat = {
        R"({"content":"answer","reasoning_content":null})",
        R"({"content":"","reasoning_content":"why"})",
        R"({"content":"line\nbreak","reasoning_content":null})",
        R"({"content":"a","reasoning_content":"b\u0000"})",
        R"({"reasoning_content":null,"content":"a"})",
        R"({"content":"a"})",
        R"({"content":"a","reasoning_content":null,"content":"b"})",
        R"({"content":"a","reasoning_content":nul})",
        R"({"content":"a","reasoning_content":null}})",
        R"({"content":"a","reasoning_content":1})",
        R"({"content":null,"reasoning_content":null})",
        "{\"content\":\"\xff\",\"reasoning_content\":null}",
    };
    // Long texts are scanned many bytes at a time: an escape, a control character, a byte above
    // 0x7f or a delete at each place around the scan's steps.
    for (std::size_t at : {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 47, 63, 64, 79})
        for (std::string_view odd : {"\\n", "\"", "\x1f", "\t", "\x7f", "\xc3\xa9", "\xff", " ", "\\"}) {
            // Overwrites as many bytes as `odd` has, so the body stays 80 long except at the end:
            // two bytes placed at 79 replace the one left and give 81. A lone backslash at 79
            // escapes the closing quote, and elsewhere it stands before an "a", which is no JSON
            // escape. The same body fills both members, so each of them meets the odd bytes.
            std::string body(80, 'a');
            body.replace(at, odd.size(), odd);
            chat.push_back(R"({"content":")" + body + R"(","reasoning_content":")" + body + "\"}");
        }
    for (const auto& text : chat) {
        auto expected = json::from_text<ChatContent>(text);
        auto read = try_from_chat_models(row, ChatMessageChatRow{0, "m", text, 0, 0, 0});
        ASSERT_EQ(read.has_value(), expected.has_value()) << text;
        if (!read) {
            EXPECT_EQ(read.error().text(), common::system_error(expected.error().message).text()) << text;
            continue;
        }
        const auto& content = std::get<ChatContent>(read->content);
        EXPECT_EQ(content.content, expected->content) << text;
        // Compared as optionals, so a null reasoning and an empty one do not pass for each other.
        EXPECT_EQ(content.reasoning_content, expected->reasoning_content) << text;
    }
}

TEST(LocaleService, ScriptDecidesUnlessTheGivenLocaleIsUsed) {
    locale::LocaleServiceImpl service;
    std::optional<std::string> ja = "ja";
    std::optional<std::string> empty = "";
    // With `use_given` a non-empty given locale wins, otherwise the default "zh-cn". Without it
    // the script decides: kana gives "ja" even beside Han characters, Han alone "zh-cn", other
    // text "en". The given locale comes back into play only for an empty text, and an empty given
    // locale counts as none. The single characters probe range edges: U+30FF is still kana and
    // U+3100 is not.
    struct Case {
        std::string text;
        bool use_given;
        std::optional<std::string> given;
        std::string expected;
    } cases[] = {
        {"ひらがな", false, std::nullopt, "ja"},
        {"中文文本", false, std::nullopt, "zh-cn"},
        {"中文カ", false, std::nullopt, "ja"},
        {"latin only 123 😀", false, ja, "en"},
        {"", false, ja, "ja"},
        {"", false, empty, "zh-cn"},
        {"", false, std::nullopt, "zh-cn"},
        {"ひらがな", true, std::optional<std::string>("fr"), "fr"},
        {"ひらがな", true, empty, "zh-cn"},
        {"\u9fa6", false, std::nullopt, "en"},
        {"\U0002a6df", false, std::nullopt, "zh-cn"},
        {"\u30ff", false, std::nullopt, "ja"},
        {"\u3100", false, std::nullopt, "en"},
        // A broken sequence stands for one byte: what follows it is still read.
        {"\xe3\x81\xe3\x81\xb2", false, std::nullopt, "ja"},
        {"text \xe4\xb8", false, std::nullopt, "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(service.get_locale(c.text, "zh-cn", c.use_given, c.given), c.expected) << c.text;
}

TEST(ChatServiceError, DisplayAndDebugForms) {
    using K = chat::ChatServiceError::Kind;
    EXPECT_EQ(chat::ChatServiceError::system("boom").display(), "[chat] system error: boom");
    EXPECT_EQ(chat::ChatServiceError::session_is_busy("s1").display(), "[chat] session is busy: s1");
    // The kind follows from the type of the wrapped error, and the inner display text is nested
    // after the outer prefix.
    auto session = chat::ChatServiceError::from(chat_session::ChatSessionError{chat_session::ChatSessionError::Kind::NotFound, "s"});
    EXPECT_EQ(session.kind, K::ChatSession);
    EXPECT_EQ(session.display(), "[chat] chat session error: chat session not found: s");
    auto message = chat::ChatServiceError::from(ChatMessageServiceError{ChatMessageServiceError::Kind::DiskFull, "full"});
    EXPECT_EQ(message.display(), "[chat] chat message error: disk full: full");
    // The debug form names the kind and leaves out the "[chat]" prefix that the display form has.
    EXPECT_EQ(message.debug(), "ChatMessage(disk full: full)");
    auto blocked = chat::ChatServiceError::content_security_blocked("rule", "detail");
    EXPECT_EQ(blocked.display(), "[chat] content security blocked: rule=rule, detail=detail");
    EXPECT_EQ(blocked.debug(), "ContentSecurityBlocked { rule_name: \"rule\", detail_name: \"detail\" }");
}

TEST(ChatMessageServiceError, KeepsAFullDiskApart) {
    // A full disk is told apart when the database error is converted, and its display drops the
    // "Database error:" prefix that other engine errors keep.
    auto full = ChatMessageServiceError::from(common::database_error({dal::SqlError::Kind::engine, 13, 13, "database or disk is full"}));
    EXPECT_EQ(full.kind, ChatMessageServiceError::Kind::DiskFull);
    EXPECT_EQ(full.display(), "disk full: database or disk is full");
    auto other = ChatMessageServiceError::from(common::database_error({dal::SqlError::Kind::engine, 19, 2067, "UNIQUE constraint failed"}));
    EXPECT_EQ(other.kind, ChatMessageServiceError::Kind::System);
    EXPECT_EQ(other.display(), "system error: Database error: UNIQUE constraint failed");
    // The message is a bare "x" here, which shows that the code comes from the engine's numbers
    // and not from the wording.
    EXPECT_EQ(common::database_error({dal::SqlError::Kind::engine, 13, 13, "x"}).code, 800);
    EXPECT_EQ(common::database_error({dal::SqlError::Kind::engine, 19, 2067, "x"}).code, 5000);
}

TEST(ObjectId, TimeThenProcessPartThenGrowingCounter) {
    // The checks below need these two ids to be made one right after the other: an id taken in
    // between would move the counter by two.
    auto a = util::new_object_id();
    auto b = util::new_object_id();
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Characters 8 to 17 stay the same within a process; the 8 before them are the time and the 6
    // after them the counter.
    EXPECT_EQ(a.substr(8, 10), b.substr(8, 10));
    auto counter = [](const std::string& id) { return std::stoul(id.substr(18), nullptr, 16); };
    // Six hex digits hold 24 bits, so the mask covers the wrap: an id ending in ffffff is followed
    // by one ending in 000000.
    EXPECT_EQ((counter(a) + 1) & 0xffffff, counter(b));
    auto seconds = std::stoul(a.substr(0, 8), nullptr, 16);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(static_cast<long long>(seconds), now);
    // The id was made before `now` was read, so its time may not lie ahead; the 60 seconds leave
    // room for a slow run.
    EXPECT_GT(static_cast<long long>(seconds), now - 60);
}

TEST(DurationText, DecimalValueWithItsUnit) {
    using namespace std::chrono;
    // The value is shown in the largest unit that keeps it at one or more, without trailing zeros:
    // 12500 microseconds become 12.5ms, while 999ns stays below the next unit.
    EXPECT_EQ(duration_text(microseconds(12500)), "12.5ms");
    EXPECT_EQ(duration_text(nanoseconds(999)), "999ns");
    EXPECT_EQ(duration_text(nanoseconds(1500)), "1.5µs");
    EXPECT_EQ(duration_text(seconds(2)), "2s");
}

}  // namespace
}  // namespace corvo::chat_message
