// A stream's line read from its text: the same outline, stream, end and shown text as the whole
// parse gives, and none wherever the reading would need more.
#include "chat_client.hpp"
#include "chat_view.hpp"
#include "json_file.hpp"
#include "stream_line.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace json = boost::json;
using namespace corvo::host;

// The message is joined as text, not built as JSON, so a case can hold what a JSON object could
// not: repeated members, cut ends, invalid escapes. `payload`, `meta` and `reply_code` go in raw
// and must bring their own quotes and braces, while `event` is quoted here. A `meta` of
// `{"done":true},"meta":{}` therefore gives the line two `meta` members.
std::string stream_line(const std::string& payload, const std::string& event = "plan_item",
                        const std::string& meta = R"({"stream":true,"streamId":"s1","chunkIndex":3})",
                        const std::string& reply_code = "0") {
    // The payload lies under params, data, params and data, so four braces close after it and
    // `meta` lands at the top level, behind the text. A reader that goes from front to back has
    // the thought before it knows whether the stream ends.
    return R"({"jsonrpc":"2.0","method":"rpc.stream.s1","params":{"data":{"packet_type":"response","channel_id":"c4",)"
           R"("params":{"message":"success","code":)" +
           reply_code + R"(,"data":{"event":")" + event + R"(","payload":)" + payload + "}}}},\"meta\":" + meta + "}";
}

// `id` and `thought` are JSON text with their own quotes, which lets a case pass `null`, `7` or an
// object. The tool call has an empty name, so the item counts as plain thought and stays readable
// from the text; the cases with a named tool are left to the whole parse. `more` follows the last
// member and has to start with a comma.
std::string item(const std::string& id, const std::string& thought, const std::string& more = "") {
    return R"({"id":)" + id + R"(,"task_id":"t1","thought":)" + thought + R"(,"reasoning_content":"",)"
           R"("tool_call_info":{"id":"c1","name":"","params":null,"result":{"status":"running","data":{}}},)"
           R"("agent_id":"builder","hide":null)" + more + "}";
}

struct LineCase {
    // Used as the suffix of the test's name as well as in failure output, so it must be unique in
    // the suite and made of letters, digits and underscores.
    const char* name;
    std::string text;
    bool read;          // false: only the whole parse can tell what it holds
    bool last = false;  // the stream ends with it
};

// GoogleTest finds this function through the argument's namespace. Without it a failing case would
// be printed as the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class StreamLineCases : public testing::TestWithParam<LineCase> {};

// The result refers into `message`, which must outlive it. `at` throws when a step of the way is
// absent, so this is for messages known to carry a reply, not for the cases that are refused.
const json::object& reply_of(const json::value& message) {
    return message.at("params").at("data").at("params").as_object();
}

// What is read from the text is what the whole message tells: its outline, its stream, whether it
// ends it, and what the view shows of its reply, fresh and after an earlier thought of the item.
TEST_P(StreamLineCases, ReadsWhatTheWholeParseTells) {
    // The expected values come from the parsed message and a second view, not from literals, so a
    // case needs no more than its text and two flags. Only `read` and `last` are stated by hand.
    const auto& c = GetParam();
    auto line = read_stream_line(c.text);
    // The refused cases end just below, before the whole parse, because several of them are not
    // JSON at all and the parse would fail on them too.
    ASSERT_EQ(line.has_value(), c.read);
    if (!line) return;
    auto whole = parse_message(c.text);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_TRUE(line->outline == outline_of(*whole));
    EXPECT_EQ("rpc.stream." + line->stream_id, whole->at("method").as_string());
    EXPECT_EQ(line->last, c.last);
    const json::object& reply = reply_of(*whole);
    // A reply the view might hold back needs the whole message later. Whatever is read from the
    // text must therefore be of the kind that is shown at once.
    EXPECT_FALSE(ChatView::may_hold(reply));
    // The first round has no earlier reply, since `*before` is the terminating zero of the empty
    // string. The second gives both views the thought "word " of item p1 first, so that they start
    // from equal state and the reply under test may extend it, replace it or belong to another
    // item.
    for (const char* before : {"", "word "}) {
        ChatView from_value, from_text;
        if (*before) {
            auto earlier = parse_message(stream_line(item(R"("p1")", "\"word \"")));
            ASSERT_TRUE(earlier);
            from_value.on_reply(reply_of(*earlier));
            from_text.on_reply(reply_of(*earlier));
        }
        const auto expected = from_value.on_reply(reply);
        const auto shown = from_text.on_reply(line->reply);
        EXPECT_EQ(shown.text, expected.text) << "after \"" << before << "\"";
        EXPECT_FALSE(expected.held);
        // Equal text is not enough: the views could still differ in what they remember of the line
        // they are on. Ending the line in both compares that state as well.
        EXPECT_EQ(from_text.end_line(), from_value.end_line());
    }
}

// Longer than the parser unescapes in one piece.
const std::string long_escaped = [] {
    // Every seventh word, from the first on, is a run of escapes instead: 286 runs of 11
    // characters and 1714 words of 5 make 11716 characters. The escapes thus fall at many
    // different offsets of the text. The string stands above the suite that uses it because
    // objects of one source file are initialised in order.
    std::string text;
    for (int i = 0; i < 2000; ++i) text += i % 7 ? "word " : "\\n\\u00e9\\\" ";
    return text;
}();

// The first group must be read from the text, the second must be refused. Repeated members are
// refused because Boost.JSON keeps the last of them, so the first one met does not settle the
// value. Members of the same names deeper in the payload, as in `look_alikes_off_the_way`, must
// not count. The code 18446744073709551615 is the largest unsigned 64-bit number and does not fit
// a signed one. Broken escapes and bytes are refused because the text cannot be shown as it
// stands.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamLineCases,
    testing::Values(
        LineCase{"thought", stream_line(item(R"("p1")", R"("word word ")")), true},
        LineCase{"escapes", stream_line(item(R"("p1")", R"("a \"q\" \\ \/ \b\f\n\r\t end")")), true},
        LineCase{"control_characters", stream_line(item(R"("p1")", R"("bell\u0007 nul\u0000 esc\u001b")")), true},
        LineCase{"long", stream_line(item(R"("p1")", "\"" + std::string(20000, 'w') + "\"")), true},
        LineCase{"long_with_escapes", stream_line(item(R"("p1")", "\"" + long_escaped + "\"")), true},
        LineCase{"non_ascii", stream_line(item(R"("p1")", "\"word caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"")), true},
        LineCase{"unicode_escapes", stream_line(item(R"("p1")", R"("word \u00e9 \u20ac \ud83d\ude00")")), true},
        LineCase{"escaped_keys", stream_line(R"({"\u0069d":"p1","th\u006fught":"word \u00e9"})"), true},
        LineCase{"thought_absent", stream_line(R"({"id":"p1","task_id":"t1"})"), true},
        LineCase{"thought_null", stream_line(item(R"("p1")", "null")), true},
        LineCase{"thought_not_text", stream_line(item(R"("p1")", R"({"text":"word"})")), true},
        LineCase{"thought_empty", stream_line(item(R"("p1")", R"("")")), true},
        LineCase{"id_absent", stream_line(R"({"thought":"word "})"), true},
        LineCase{"id_null", stream_line(item("null", R"("word ")")), true},
        LineCase{"id_number", stream_line(item("7", R"("word ")")), true},
        LineCase{"hidden", stream_line(R"({"id":"p1","thought":"word ","hide":true})"), true},
        LineCase{"hide_not_bool", stream_line(R"({"id":"p1","thought":"word ","hide":"yes"})"), true},
        LineCase{"no_tool_call", stream_line(R"({"id":"p1","thought":"word ","tool_call_info":null})"), true},
        LineCase{"tool_name_null", stream_line(R"({"id":"p1","thought":"word ","tool_call_info":{"name":null}})"), true},
        LineCase{"text_message", stream_line(R"({"content":"hello \"you\"\n"})", "text_message"), true},
        LineCase{"text_message_without_content", stream_line(R"({"thought":"not shown"})", "text_message"), true},
        LineCase{"ends_the_stream", stream_line(item(R"("p1")", R"("word ")"), "plan_item", R"({"done":true})"), true, true},
        LineCase{"ends_with_a_container", stream_line(item(R"("p1")", R"("w")"), "plan_item", R"({"done":{"a":1}})"), true,
                 true},
        LineCase{"ends_in_params",
                 R"({"method":"rpc.stream.s1","params":{"meta":{"done":false},"data":{"params":{"data":{"event":"plan_item","payload":{"thought":"w"}}}}}})",
                 true, true},
        LineCase{"meta_not_an_object", stream_line(item(R"("p1")", R"("w")"), "plan_item", R"([{"done":true}])"), true},
        LineCase{"look_alikes_off_the_way",
                 stream_line(R"({"id":"p1","thought":"w","extra":{"thought":"x","id":"y","confirm_info":1,"tool_call_info":{"name":"x"}}})"),
                 true},
        LineCase{"white_space", "  \n" + stream_line(item(R"("p1")", R"("w")")) + " \r\n\t", true},
        LineCase{"unsigned_code", stream_line(item(R"("p1")", R"("w")"), "plan_item", "{}", "18446744073709551615"), true},
        // Left to the whole parse.
        LineCase{"failure_code", stream_line(item(R"("p1")", R"("w")"), "plan_item", "{}", "5"), false},
        LineCase{"other_event", stream_line(R"({"status":"completed"})", "done"), false},
        LineCase{"tool_call", stream_line(R"({"id":"p1","thought":"w","tool_call_info":{"name":"Read","params":{}}})"), false},
        LineCase{"confirmation", stream_line(R"({"id":"p1","thought":"w","confirm_info":{"confirm_status":"confirmed"}})"), false},
        LineCase{"repeated_thought", stream_line(R"({"id":"p1","thought":"a","thought":"b"})"), false},
        LineCase{"repeated_payload",
                 R"({"method":"rpc.stream.s1","params":{"data":{"params":{"data":{"event":"plan_item","payload":{"thought":"a"},"payload":{"thought":"b"}}}}}})",
                 false},
        LineCase{"repeated_meta", stream_line(item(R"("p1")", R"("w")"), "plan_item", R"({"done":true},"meta":{})"), false},
        LineCase{"not_a_stream", R"({"jsonrpc":"2.0","method":"execute_command","params":{"data":{"params":{}}}})", false},
        LineCase{"a_response", R"({"jsonrpc":"2.0","id":4,"result":{"streamId":"s1"}})", false},
        LineCase{"stream_with_an_id", R"({"id":1,"method":"rpc.stream.s1","params":{"data":{"params":{"data":{"event":"plan_item","payload":{}}}}}})",
                 false},
        LineCase{"reply_not_an_object", R"({"method":"rpc.stream.s1","params":{"data":{"params":[1]}}})", false},
        LineCase{"no_payload", R"({"method":"rpc.stream.s1","params":{"data":{"params":{"data":{"event":"plan_item"}}}}})", false},
        LineCase{"method_not_text", R"({"method":["rpc.stream.s1"],"params":{"data":{"params":{"data":{"event":"plan_item","payload":{}}}}}})",
                 false},
        LineCase{"top_level_array", "[" + stream_line(item(R"("p1")", R"("w")")) + "]", false},
        LineCase{"broken_surrogate", stream_line(item(R"("p1")", R"("word \ud83d end")")), false},
        LineCase{"invalid_utf8", stream_line(item(R"("p1")", "\"word \xC3\x28\"")), false},
        LineCase{"raw_control_character", stream_line(item(R"("p1")", "\"word \x01\"")), false},
        LineCase{"cut_short", stream_line(item(R"("p1")", R"("w")")).substr(0, 120), false},
        LineCase{"not_json", "rpc.stream.s1 word", false}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// A text followed by more than white space reads as its first value, as the whole parse reads it.
TEST(StreamLine, ReadsTheFirstValueOfTheText) {
    const std::string text = stream_line(item(R"("p1")", R"("w")")) + R"({"thought":"x"})";
    auto line = read_stream_line(text);
    // `make_shared_resource` gives a counted pointer, so a value built in that memory keeps it
    // alive after this call has ended.
    auto whole = parse_message(text, json::make_shared_resource<json::monotonic_resource>());
    // Whether such a text is accepted at all is left open; the two readings just have to agree on
    // it. If both accept it, the text must be the "w" of the first object and not the "x" behind
    // it.
    ASSERT_EQ(line.has_value(), whole.has_value());
    if (!line) return;
    EXPECT_TRUE(line->outline == outline_of(*whole));
    ASSERT_TRUE(line->reply.text);
    EXPECT_EQ(*line->reply.text, "w");
}

// A reader of one connection's lines reads each as read_stream_line reads it alone, whether the
// line repeats the last one's text and adds to it or not: growth after escapes, a backslash or a
// character of several bytes, a thought that is cut back or replaced, another item or stream in
// between, text messages, members before the text that count after it, an event named after the
// item, the same members after the text with another end of the line (the end of the stream in
// it, a repeated or unknown member, a cut), and lines that only the whole parse can read.
TEST(StreamLine, AReaderReadsEachLineAsItReadsAlone) {
    // The 13 characters are replaced by 13 others, so everything after the method keeps its offset
    // and the stream's name is the sole difference. A reader that compared just the thought and
    // its position would take the line for the same stream.
    auto other_stream = [](std::string text) { return text.replace(text.find("rpc.stream.s1"), 13, "rpc.stream.s2"); };
    // Here the event comes after the payload, so the thought is met before it is known whether it
    // is to be shown. With the event `done` the same growing thought has to be refused.
    auto after_payload = [](const std::string& event, const std::string& thought) {
        return R"({"jsonrpc":"2.0","method":"rpc.stream.s1","params":{"data":{"params":{"code":0,"data":{"payload":{"thought":")" +
               thought + R"("},"event":")" + event + R"("}}}}})";
    };
    // Two literals, because a raw one cannot hold bytes written as \xC3\xA9. The first part has
    // JSON escapes as they stand; in the second the doubled backslashes give the JSON escapes of a
    // surrogate pair and of one more character.
    const std::string grown = R"(word word \n\"q\" \\\\ caf)" "\xC3\xA9 \\ud83d\\ude00 \\u00e9";
    // The order is part of the test: each line meets the state the lines before it left in the
    // reader. Refused lines stand between readable ones to show that a failure leaves nothing
    // behind that spoils the next reading. A new line put in the middle changes what its
    // neighbours test, and a readable one also changes the count checked at the end.
    const std::vector<std::string> lines = {
        stream_line(item(R"("p1")", R"("word ")")),
        stream_line(item(R"("p1")", R"("word word ")")),
        stream_line(item(R"("p1")", R"("word word \n")")),
        stream_line(item(R"("p1")", R"("word word \n\"q\" \\")")),
        stream_line(item(R"("p1")", R"("word word \n\"q\" \\\\ caf)" "\xC3\xA9\"")),
        stream_line(item(R"("p1")", "\"" + grown + "\"")),
        stream_line(item(R"("p1")", "\"" + grown + " \\ud83d\"")),
        stream_line(item(R"("p1")", "\"" + grown + " \xC3\x28\"")),
        stream_line(item(R"("p1")", "\"" + grown + " end\"")),
        stream_line(item(R"("p1")", "\"" + grown + " end\"")),
        stream_line(item(R"("p1")", R"("word")")),
        stream_line(item(R"("p1")", R"("word" , "tool_call_info":{"name":"Read"})")),
        stream_line(item(R"("p1")", R"("word" , "agent_run_id":"r1")")),
        stream_line(item(R"("p1")", R"("Replaced")")),
        other_stream(stream_line(item(R"("p1")", R"("Replaced more")"))),
        stream_line(item(R"("p1")", R"("Replaced more")")),
        stream_line(item(R"("p1")", R"("Replaced more")"), "plan_item", R"({"done":true})"),
        stream_line(item(R"("p1")", R"("Replaced more")")).substr(0, 300),
        stream_line(item(R"("p2")", R"("Other")")),
        stream_line(item(R"("p2")", R"("Other")"), "text_message"),
        stream_line(R"({"content":"text"})", "text_message"),
        stream_line(R"({"content":"text\n"})", "text_message"),
        stream_line(R"({"content":"text\n more"})", "text_message"),
        stream_line(R"({"content":"text\n more","thought":"x"})"),
        stream_line(R"({"th\u006fught":"word","id":"p4"})"),
        stream_line(R"({"th\u006fught":"word more","id":"p4"})"),
        stream_line(R"({"thought" :  "word","id":"p5"})"),
        stream_line(R"({"thought" :  "word more","id":"p5"})"),
        stream_line(R"({"id":"p6","hide":true,"thought":"a"})"),
        stream_line(R"({"id":"p6","hide":true,"thought":"ab"})"),
        stream_line(R"({"id":"p6","hide":true,"thought":"abc","id":"p7"})"),
        after_payload("plan_item", "x"),
        after_payload("plan_item", "xy"),
        after_payload("done", "xyz"),
        // The same item and the same members after its thought, with the line's end changing.
        stream_line(item(R"("p8")", R"("a")")),
        stream_line(item(R"("p8")", R"("a b")"), "plan_item", R"({"stream":true,"streamId":"s1","chunkIndex":4})"),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9")"), "plan_item", R"({"stream":true,"streamId":"s1","chunkIndex":5})"),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d")"), "plan_item", R"({"stream":true,"chunkIndex":6,"done":true})"),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e")"), "plan_item", R"({"done":{"status":"x"}})"),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f")"), "plan_item", R"({"done":1},"id":2)"),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g")"), "plan_item", R"({"done":1},"meta":{})"),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g h")"), "plan_item", R"({"chunkIndex":7)"),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g h \x")")),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g h i")")),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g h i j")", R"(,"hide":true)")),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g h i j k")", R"(,"confirm_info":{})")),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g h i j k l")")),
        stream_line(item(R"("p8")", R"("a b \"c\" \u00e9 d e f g h i j k l m")")).substr(0, 330),
    };
    // One reader serves the whole list, while `read_stream_line` starts afresh for each line and
    // so gives the answer to compare with.
    StreamLineReader reader;
    std::size_t read = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "line " << i);
        // The text the reader read from is gone before the next line.
        std::string text = lines[i];
        auto alone = read_stream_line(text);
        auto line = reader.read(text);
        ASSERT_EQ(line.has_value(), alone.has_value());
        if (!line) continue;
        ++read;
        EXPECT_TRUE(line->outline == alone->outline);
        EXPECT_EQ(line->stream_id, alone->stream_id);
        EXPECT_EQ(line->last, alone->last);
        EXPECT_EQ(line->reply.event, alone->reply.event);
        EXPECT_EQ(line->reply.hidden, alone->reply.hidden);
        EXPECT_EQ(line->reply.item_id, alone->reply.item_id);
        EXPECT_EQ(line->reply.text, alone->reply.text);
        // Overwritten in place after the comparisons, since what was read may still refer to it
        // until then. Memory that is merely freed often keeps its bytes, and a reader still
        // looking at the old line could then pass by luck.
        text.assign(text.size(), 'x');
    }
    EXPECT_EQ(read, 35u);
}

// A turn's replies, some read from their lines and some whole, show what the whole replies show:
// a thought that grows, one that is replaced, two items in turn, and a summary already streamed.
TEST(StreamLine, ATurnShowsWhatTheWholeRepliesShow) {
    const std::vector<std::string> lines = {
        stream_line(item(R"("p1")", R"("Let me")")),
        stream_line(item(R"("p1")", R"("Let me look")")),
        stream_line(item(R"("p2")", R"("Other")")),
        stream_line(item(R"("p1")", R"("Let me look \u00e9\n")")),
        stream_line(item(R"("p1")", R"("Let")")),
        stream_line(item(R"("p1")", R"("Replaced")")),
        stream_line(R"({"content":"text\n"})", "text_message"),
        stream_line(R"({"id":"p1","thought":"Replaced","tool_call_info":{"id":"c1","name":"finish","params":{"summary":"Replaced"},"result":{"status":"success"}}})"),
        stream_line(R"({"id":"p3","thought":"Done","tool_call_info":{"id":"c2","name":"finish","params":{"summary":"All good"},"result":{"status":"success"}}})"),
        stream_line(R"({"status":"completed"})", "done"),
    };
    // `from_value` gets the whole reply of each line; `mixed` gets the short form where the text
    // can be read and the whole reply otherwise. The two forms must be able to alternate on one
    // view without text being shown twice or lost.
    ChatView from_value(AgentRoad::v3), mixed(AgentRoad::v3);
    std::string expected, shown;
    std::size_t read = 0;
    for (const auto& text : lines) {
        auto whole = parse_message(text);
        ASSERT_TRUE(whole) << whole.error();
        expected += from_value.on_reply(reply_of(*whole)).text;
        if (auto line = read_stream_line(text)) {
            ++read;
            shown += mixed.on_reply(line->reply).text;
        } else {
            shown += mixed.on_reply(reply_of(*whole)).text;
        }
    }
    // The first seven lines are read from their text. The two `finish` calls name a tool and the
    // last line has another event, so these three come whole; the count proves that the short form
    // was really used.
    EXPECT_EQ(read, 7u);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(mixed.done_status(), from_value.done_status());
}

// The host's connection with no library behind it.
struct Connection {
    LineOutput unused{-1};
    DrainTracker tracker;
    SerialExecutor inbound{"test inbound"}, answers{"test answers"};
    IdeConnection ide{unused, tracker, CommandTable(), nullptr, inbound, answers};
    // This body runs before the members are destroyed, so both executors are stopped while the
    // connection and the tracker still exist.
    ~Connection() {
        inbound.stop();
        answers.stop();
    }
};

// The connection offers a stream's line to its stream listener; what that leaves, and every other
// message, reaches the listener whole.
TEST(StreamLine, TheConnectionOffersStreamLinesFirst) {
    Connection connection;
    IdeConnection& ide = connection.ide;
    std::vector<std::string> offered, whole;
    bool take = true;
    ide.set_listener([&](json::value message) { whole.push_back(json::serialize(message)); });
    // The text is copied into a string of the test's own, as the line may refer to the bytes being
    // written. A "-" would mark a line without text. `take` is captured by reference, which lets
    // the test change the answer between two writes.
    ide.set_stream_listener([&](const StreamLine& line) {
        offered.emplace_back(line.reply.text.value_or("-"));
        return take;
    });
    // One call passes one complete message without a line end. The checks below do not wait for
    // anything, so they count on the listeners having been called by the time `write` returns.
    auto write = [&](const std::string& text) {
        ide.write(IdeConnection::connection_id, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    };
    // Traced through: "a" is offered and taken; the answer with an id is no stream line; "b" has a
    // confirmation, cannot be read from its text and so is not offered; "c" is offered but
    // declined. That makes two offers and three whole messages, with "c" in both lists.
    write(stream_line(item(R"("p1")", R"("a")")));
    write(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    write(stream_line(R"({"thought":"b","confirm_info":{"confirm_status":"unconfirmed"}})"));
    take = false;
    const std::string left = stream_line(item(R"("p1")", R"("c")"));
    write(left);
    EXPECT_EQ(offered, (std::vector<std::string>{"a", "c"}));
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0], R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_NE(whole[1].find("unconfirmed"), std::string::npos);
    EXPECT_EQ(whole[2], json::serialize(*parse_message(left)));
}

// A stream line is taken where its message would be: while no reply waits and the reader is not
// busy; else it is left to come whole. The last one ends the stream.
TEST(StreamLine, TheClientTakesALineOnlyWhereItWouldTakeItsMessage) {
    Connection connection;
    IdeConnection& ide = connection.ide;
    ChatClient client(ide);
    // The lines' texts outlive what is read from them.
    const std::string text_a = stream_line(item(R"("p1")", R"("a")")), text_c = stream_line(item(R"("p1")", R"("c")")),
                      text_d = stream_line(item(R"("p1")", R"("d")"), "plan_item", R"({"done":true})");
    const auto a = *read_stream_line(text_a);
    // Before `take_replies` there is nobody to give the text to, so the line must be declined and
    // its message come whole.
    EXPECT_FALSE(client.on_stream_line(a)) << "no text taker yet";
    std::vector<std::string> taken;
    // The two takers are independent. The first gets whole replies and leaves them by returning
    // false, so they queue for `next_reply`; the second gets the short form and has no way to
    // decline.
    client.take_replies("s1", [](const json::object&) { return false; },
                        [&](const StreamReply& reply) { taken.emplace_back(*reply.text); });
    EXPECT_TRUE(client.on_stream_line(a));
    client.on_message(*parse_message(stream_line(item(R"("p1")", R"("b")"))));  // left by `take`: it waits
    // "b" is still queued. Taking "c" now would show it ahead of the older reply.
    EXPECT_FALSE(client.on_stream_line(*read_stream_line(text_c)));
    ASSERT_TRUE(client.next_reply("s1"));  // the reader is busy with it
    // The queue is empty again, but the reader still works on "b" until it asks for the next one.
    // A line taken in between would overtake that work.
    EXPECT_FALSE(client.on_stream_line(*read_stream_line(text_c)));
    const auto last = *read_stream_line(text_d);
    // A declined last line must not end the stream either: its message, passed next, is what
    // brings "d" to the reader and closes the stream.
    EXPECT_FALSE(client.on_stream_line(last));
    client.on_message(*parse_message(text_d));
    ASSERT_TRUE(client.next_reply("s1"));
    EXPECT_FALSE(client.next_reply("s1"));
    // "b" and "d" were handed out by `next_reply`, so the text taker has seen just "a".
    EXPECT_EQ(taken, std::vector<std::string>{"a"});

    ChatClient other(ide);
    other.take_replies("s1", [](const json::object&) { return true; }, [&](const StreamReply& reply) { taken.emplace_back(*reply.text); });
    // The same last line on an idle client is taken, and taking it has to end the stream by
    // itself, because no whole message follows.
    EXPECT_TRUE(other.on_stream_line(last));
    EXPECT_FALSE(other.next_reply("s1")) << "the stream has ended";
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "d"}));
}

}  // namespace
