// The model client's records in their JSON forms, and the string cipher.

#include "infrastructure/llm_client/records.hpp"
#include "infrastructure/llm_client/string_cipher.hpp"
#include "model_client/support.hpp"

#include "corvo/base/encoding.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace corvo::model_client_test {
namespace {

using namespace llm_client;

// Each case pairs a request with its exact JSON text, so a failure can mean a wrong value, a
// changed key order, or a key that appears or vanishes. Member order in the records' output is
// therefore part of what must stay stable.
TEST(ModelClientRecords, RequestBodyKeysFollowTheirOmissionRules) {
    LLMClientRequestRaw only_messages;
    // A blank request still writes its messages key, as an empty array, while the other members
    // stay out until they are set.
    EXPECT_EQ(write_request_body(only_messages), R"({"messages":[]})");

    OpenAIMessage plain{"user", std::string("hi"), {}, {}, {}, {}, {}, {}};
    OpenAIMessage empty_calls = plain;
    // An optional that holds an empty vector is not the same as an unset one: this message writes
    // "tool_calls":[] where the plain message it was copied from has no such key. A writer testing
    // for emptiness instead of presence would merge the two.
    empty_calls.tool_calls = std::vector<LLMClientToolCallItemRaw>{};
    OpenAIClientMessageContentBlock image{"image_url", std::nullopt, OpenAIClientMessageContentBlockImage{"data:x"},
                                          std::nullopt};
    OpenAIMessage with_image{"user", std::vector{image}, {}, {}, {}, {}, {}, {}};

    using Block = AnthropicClientMessageContentBlock;
    // The block's kind decides which members are written. This text block carries an id, yet its
    // expected JSON holds only type and text, so members belonging to another kind are dropped
    // even when filled.
    Block text_with_id{.kind = Block::Kind::text, .text = "t", .id = "x"};
    Block tool_use{.kind = Block::Kind::tool_use, .id = "c1", .name = "f", .input = bj::object{{"a", 1}},
                   .cache_control = CacheControl{"ephemeral"}};
    AnthropicMessage anthropic{"assistant", std::vector{text_with_id, tool_use}};

    // Extra content follows the opposite rule to the rest of the message: what is unset inside it
    // is written as null. With google present but no signature the result is
    // {"google":{"thought_signature":null}}.
    LLMClientToolCallItemRaw google_no_signature{1, "c", "function", {"f", "{}"},
                                                 LLMClientToolCallExtraContent{LLMClientToolCallExtraContentGoogle{}}};
    // One level up, with google itself unset, the key still appears, as {"google":null}.
    LLMClientToolCallItemRaw no_google{1, "c", "function", {"f", "{}"}, LLMClientToolCallExtraContent{}};
    OpenAIMessage calls{"assistant", std::string(), {}, {}, {}, {}, std::vector{google_no_signature, no_google}, {}};

    LLMClientRequestRaw aws;
    // A Bedrock text block has no type member: the expected content is [{"text":"q"}], where the
    // other two message forms would tag the block.
    aws.messages.emplace_back(AWSMessage{"user", {AWSClientMessageContentBlockText{"q"}}});
    aws.inference_config = AWSClientInferenceConfiguration{7, std::nullopt, std::nullopt};
    LLMClientRequestRaw aws_sampling;
    // These are floats, and widening them to double before printing would give 0.699999988079071
    // for 0.7f. The expected text is 0.7, so the number must be printed in the shortest form that
    // identifies the float.
    aws_sampling.inference_config = AWSClientInferenceConfiguration{std::nullopt, 0.7f, 0.9f};

    LLMClientRequestRaw aws_not_finite;
    // JSON has no text for NaN, so the temperature key is omitted as though it were unset. The
    // finite topP beside it must survive, which leaves {"topP":0.5}.
    aws_not_finite.inference_config =
        AWSClientInferenceConfiguration{std::nullopt, std::numeric_limits<float>::quiet_NaN(), 0.5f};

    LLMClientRequestRaw tools;
    // The kind comes first, then one list for each of the two tool shapes, of which only the
    // matching one is filled. A default cache control is written as {"type":"ephemeral"}, so its
    // type needs no argument here.
    tools.tools = LLMClientToolsRaw{LLMClientToolsRaw::Kind::openai,
                                    {OpenAITool{"function", {"f", "d", bj::object{}}, LLMClientCacheControl{}}},
                                    {}};
    LLMClientRequestRaw anthropic_tools;
    // The schema is a null JSON value, not an unset member, so input_schema is written as null.
    // The OpenAI case above makes the similar point with an empty object, which stays {}.
    anthropic_tools.tools = LLMClientToolsRaw{LLMClientToolsRaw::Kind::anthropic, {},
                                              {AnthropicTool{"f", "d", nullptr, LLMClientCacheControl{}}}};

    struct Case {
        const char* what;
        LLMClientRequestRaw body;
        std::string json;
    };
    // Wraps one message of either shape in an otherwise blank request, so that the expected text
    // of these cases differs only inside the messages array.
    auto with = [](LLMClientRequestMessageRaw m) {
        LLMClientRequestRaw r;
        r.messages.push_back(std::move(m));
        return r;
    };
    const Case cases[] = {
        {"plain message", with(plain), R"({"messages":[{"role":"user","content":"hi"}]})"},
        {"empty tool calls are written", with(empty_calls),
         R"({"messages":[{"role":"user","content":"hi","tool_calls":[]}]})"},
        {"image block", with(with_image),
         R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:x"}}]}]})"},
        {"anthropic blocks", with(anthropic),
         R"({"messages":[{"role":"assistant","content":[{"type":"text","text":"t"},)"
         R"({"type":"tool_use","id":"c1","name":"f","input":{"a":1},"cache_control":{"type":"ephemeral"}}]}]})"},
        {"extra content", with(calls),
         R"({"messages":[{"role":"assistant","content":"","tool_calls":[)"
         R"({"index":1,"id":"c","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":{"google":{"thought_signature":null}}},)"
         R"({"index":1,"id":"c","type":"function","function":{"name":"f","arguments":"{}"},"extra_content":{"google":null}}]}]})"},
        {"bedrock", aws,
         R"({"messages":[{"role":"user","content":[{"text":"q"}]}],"inferenceConfig":{"maxTokens":7}})"},
        {"bedrock sampling in the floats' shortest form", aws_sampling,
         R"({"messages":[],"inferenceConfig":{"temperature":0.7,"topP":0.9}})"},
        {"bedrock sampling that is not finite is left out", aws_not_finite,
         R"({"messages":[],"inferenceConfig":{"topP":0.5}})"},
        {"openai tools", tools,
         R"({"messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{}},"cache_control":{"type":"ephemeral"}}]})"},
        {"anthropic tools", anthropic_tools,
         R"({"messages":[],"tools":[{"name":"f","description":"d","input_schema":null,"cache_control":{"type":"ephemeral"}}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_request_body(c.body), c.json) << c.what;
}

// The body is written straight from its records: the bytes of its JSON value written out, for
// every kind of member and message, with texts that need escapes or are not ASCII.
TEST(ModelClientRecords, RequestBodyIsTheTextOfItsValue) {
    // The space after the 1f escape is needed: a hex escape in C++ takes as many hex digits as
    // follow, so the "de" of "del" would otherwise join it. The last three characters take two,
    // three and four bytes in UTF-8.
    const std::string odd = "quote \" back \\ nl \n tab \t ctl \x01\x1f del \x7f \u00e9\u2028\U0001F600";
    OpenAIClientMessageContentBlock text_block{"text", odd, std::nullopt, CacheControl{"ephemeral"}};
    OpenAIClientMessageContentBlock image{"image_url", std::nullopt, OpenAIClientMessageContentBlockImage{odd},
                                          std::nullopt};
    // The arguments are a raw string, so the escape in them stays six plain characters. Written
    // into the body, its backslash and the quotes around it need escaping once more, and must not
    // turn into the accented letter.
    LLMClientToolCallItemRaw call{0, "c" + odd, "function", {"f", R"({"a":"\u00e9"})"}, LLMClientToolCallExtraContent{}};
    OpenAIMessage assistant{"assistant", std::string(odd), odd, std::nullopt, std::nullopt, std::nullopt,
                            std::vector{call}, std::nullopt};
    OpenAIMessage blocks{"user", std::vector{text_block, image}, {}, {}, "n", "t", {}, {}};
    using Block = AnthropicClientMessageContentBlock;
    // A tool result puts its text in the content member and refers to the call by tool_use_id, so
    // it reaches members that the text and tool_use blocks of the test above leave unset.
    AnthropicMessage anthropic{"user", std::vector{Block{.kind = Block::Kind::tool_result, .tool_use_id = "u",
                                                         .content = odd}}};
    AnthropicMessage anthropic_text{"assistant", std::string(odd)};
    AWSMessage aws{"user", {AWSClientMessageContentBlockText{odd}}};

    // A request holds one form of system prompt and one kind of tools at a time, so several bodies
    // are needed: the first has system as plain text, the second as system blocks and the third as
    // Bedrock blocks.
    std::vector<LLMClientRequestRaw> bodies(4);
    bodies[0].model = odd;
    // Messages of the three shapes share one array here. The default OpenAIMessage at the end
    // covers the one with nothing filled in.
    bodies[0].messages = {assistant, blocks, anthropic, anthropic_text, aws, OpenAIMessage{}};
    bodies[0].stream = true;
    bodies[0].max_tokens = 7;
    bodies[0].system = std::string(odd);
    // The first tool's parameters nest an array with a string and a negative fraction inside an
    // object, so escapes and numbers are also compared deep within a free-form JSON value. The
    // second has null parameters and an empty description.
    bodies[0].tools = LLMClientToolsRaw{
        LLMClientToolsRaw::Kind::openai,
        {OpenAITool{"function", {"f", odd, bj::object{{"type", "object"}, {"x", bj::array{odd, -0.25}}}}, std::nullopt},
         OpenAITool{"function", {"g", "", nullptr}, LLMClientCacheControl{}}},
        {}};
    bodies[0].usage = LLMClientUsageRaw{true};
    bodies[0].user = odd;
    bodies[0].thinking = LLMClientThinkingRaw{"enabled"};
    bodies[0].reasoning = LLMClientReasoningRaw{"high"};
    bodies[1].system = std::vector<SystemBlock>{{"text", odd, CacheControl{"ephemeral"}}, {"text", "", std::nullopt}};
    bodies[1].tools = LLMClientToolsRaw{LLMClientToolsRaw::Kind::anthropic, {},
                                        {AnthropicTool{odd, "d", bj::object{{"k", 0.1}}, std::nullopt}}};
    // An explicit zero: both ways of writing must agree on whether it counts as set.
    bodies[1].max_completion_tokens = 0;
    bodies[2].system = std::vector<AWSClientMessageContentBlock>{AWSClientMessageContentBlockText{odd}};
    bodies[2].inference_config = AWSClientInferenceConfiguration{1, 0.7f, std::nullopt};
    bodies[2].anthropic_version = "v";
    // With this kind both tool lists are empty, which checks that the two ways of writing treat
    // such tools alike.
    bodies[3].tools = LLMClientToolsRaw{LLMClientToolsRaw::Kind::gemini, {}, {}};
    // This compares two ways of writing with each other, not with a fixed text. The literal texts
    // are pinned by the test above, so a deliberate change of format has to be made in both
    // writers and in those literals.
    for (const auto& body : bodies) EXPECT_EQ(write_request_body(body), json::to_json_text(body));
}

TEST(ModelClientRecords, StreamedChunksReadByTheirRules) {
    // The created value is the lowest signed 64-bit integer. The text ends in a comma with the
    // object still open, so each case supplies the remaining members and the closing brace.
    const std::string head = R"({"id":"i","object":"chat.completion.chunk","created":-9223372036854775808,"model":"m",)";
    // No error text means the chunk must be accepted. The table probes both sides of the 32-bit
    // limit for a tool call's index: 2147483647 is read, and 2147483648 is refused with "expected
    // i32".
    struct Case {
        std::string text;
        std::optional<std::string> error;  // a part of the error text
    } cases[] = {
        {head + R"("choices":[]})", std::nullopt},
        {head + R"("choices":[],"usage":null})", std::nullopt},
        {head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":2147483647,"function":{"arguments":""}}]}}]})",
         std::nullopt},
        // Some OpenAI-compatible servers leave out the index of their one choice.
        {head + R"("choices":[{"delta":{"content":"x"}}]})", std::nullopt},
        {head + R"("choices":[{"index":0,"message":{"content":"x"}}]})", "missing field `delta`"},
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", "missing field `total_tokens`"},
        {head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":2147483648,"function":{"arguments":""}}]}}]})",
         "expected i32"},
        {head + R"("choices":[{"index":0,"delta":"x"}]})", "struct Delta"},
        {head + R"("choices":[],"model":"n"})", "duplicate field `model`"},
        {head + R"("choices":[]} x)", "trailing"},
    };
    for (const auto& c : cases) {
        auto read = read_native_llm_message(c.text);
        if (!c.error) {
            EXPECT_TRUE(read) << c.text << ": " << read.error().message;
        } else {
            // This has to stop the test, not just record a failure, because the next line asks for
            // the error, which exists only when reading failed.
            ASSERT_FALSE(read) << c.text;
            EXPECT_NE(read.error().message.find(*c.error), std::string::npos) << read.error().message;
        }
    }
    // A null usage reads the same as an absent one: the optional stays empty instead of holding
    // zero counts.
    EXPECT_FALSE(read_native_llm_message(head + R"("choices":[],"usage":null})")->usage);
}

// The codec's reading of a chunk: the record's compact JSON, or "error: <message>".
std::string codec_outcome(std::string_view text) {
    // Success and failure are folded into one string so that a single comparison covers both the
    // record and the exact error message. The prefix cannot be mistaken for a record, since no
    // JSON text begins with the letter e.
    auto r = json::from_text<NativeLLMMessage>(text);
    if (!r) return "error: " + r.error().message;
    return json::to_json_text(*r);
}

// The same folding for the client's own reader. Its prefix must stay identical to the one in
// codec_outcome, or refused chunks would compare unequal even with the same message.
std::string read_outcome(std::string_view text) {
    auto r = read_native_llm_message(text);
    if (!r) return "error: " + r.error().message;
    return json::to_json_text(*r);
}

// A usual chunk is read straight from its text; every chunk reads as the codec reads it, the usual
// ones and the ones it refuses alike.
TEST(ModelClientRecords, AUsualChunkReadsAsTheCodecReadsIt) {
    // The flag tells which path takes the text, not whether the text is valid: a chunk with tool
    // calls is accepted by the codec although the direct reader declines it.
    struct Case {
        std::string text;
        bool direct;  // read without the codec
    };
    const std::string head = R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m-1",)";
    // 130 nested arrays, placed in a member that no record has. Skipping such a member does not
    // lift the limit on depth, so the direct reader must decline and leave the error to the codec.
    const std::string deep = std::string(130, '[') + std::string(130, ']');
    // Some cases differ only in a detail. Repeating the unknown key x is accepted, but repeating
    // model is an error. An escaped key must be compared after decoding, as 0065 stands for the
    // letter e and makes the key model. An index of 1.0 is refused although it is a whole number,
    // and one of 2147483648 is just past the 32-bit range.
    const std::vector<Case> cases = {
        {head + R"("choices":[{"index":0,"delta":{"content":"word "}}]})", true},
        {head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})",
         true},
        {head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":10,)"
                R"("completion_tokens":5,"total_tokens":15}})",
         true},
        {head + R"("system_fingerprint":"fp","choices":[],"usage":null,"finish_reason":"length"})", true},
        // Escapes, control characters, non-ASCII text and escaped keys.
        {head + R"("choices":[{"index":0,"delta":{"content":"a\"b\\c\n\t\u0001\u00e9\ud83d\ude00 \u00fc","reasoning":"r"}}]})",
         true},
        {R"({"mod\u0065l":"m","choices":[{"delta":{"reasoning_content":"think","content":null,"tool_calls":null,)"
         R"("reasoning_details":null,"role":null}}]})",
         true},
        // Members no record has are skipped, whatever they hold; keys in any order and repeated.
        {R"({"choices":[{"delta":{"content":"x","refusal":null},"extra":{"delta":[1,{"a":1,"a":2}]},"index":-2147483648}],)"
         R"("x":1.5,"x":true,"obfuscation":"abc","usage":{"total_tokens":3,"prompt_tokens":1,"completion_tokens":2,)"
         R"("prompt_tokens_details":{"cached_tokens":0}},"created":-9223372036854775808,"service_tier":null} )",
         true},
        {head + R"("choices":[{"index":0,"delta":{"content":"x"}},{"index":1,"delta":{"content":"y"}}]})", true},
        // What the codec reads, but through its own tree.
        {head + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{"}}]}}]})",
         false},
        {head + R"("choices":[{"index":0,"delta":{"reasoning_details":[{"type":"t"}]}}]})", false},
        {head + R"("choices":[{"index":0,"delta":{},"logprobs":{"content":[]}}]})", false},
        {head + R"("choices":[{"index":0,"delta":{},"logprobs":7}]})", false},
        {head + R"("choices":[[0,{}]]})", false},
        // The codec's errors.
        {head + R"("choices":[],"junk":)" + deep + "}", false},
        {head + R"("usage":null})", false},
        {head + R"("choices":null})", false},
        {head + R"("choices":{}})", false},
        {head + R"("choices":[1]})", false},
        {head + R"("choices":[{"index":0}]})", false},
        {head + R"("choices":[{"index":0,"delta":null}]})", false},
        {head + R"("choices":[{"index":0,"delta":"x"}]})", false},
        {head + R"("choices":[{"index":0,"index":1,"delta":{}}]})", false},
        {head + R"("choices":[{"index":0,"delta":{"content":"a","content":"b"}}]})", false},
        {head + R"("choices":[],"model":"n"})", false},
        {head + R"("choices":[{"index":2147483648,"delta":{}}]})", false},
        {head + R"("choices":[{"index":1.0,"delta":{}}]})", false},
        {head + R"("choices":[{"index":"0","delta":{}}]})", false},
        {head + R"("choices":[{"index":0,"delta":{"content":1}}]})", false},
        {head + R"("choices":[{"index":0,"delta":{"content":true}}]})", false},
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", false},
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":null}})", false},
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":-2147483649}})", false},
        {R"({"id":null,"choices":[]})", false},
        {R"({"created":9223372036854775808,"choices":[]})", false},
        {R"({"created":1e3,"choices":[]})", false},
        {R"({"finish_reason":1,"choices":[]})", false},
        {R"([{"id":"x"}])", false},
        {R"("text")", false},
        {head + R"("choices":[]} x)", false},
        {head + R"("choices":[)", false},
        {"", false},
        {"[DONE]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The path is checked apart from the outcome. Without this line a direct reader that
        // declined everything would go unnoticed, because the codec would still produce matching
        // results.
        EXPECT_EQ(read_usual_native_llm_message(c.text).has_value(), c.direct);
        EXPECT_EQ(read_outcome(c.text), codec_outcome(c.text));
    }
    // Texts handed over in parts by the parser (a long key and long escaped strings) read whole.
    const std::string long_text(5000, 'w');
    // The model decodes to "m1" followed by 5000 letters and the content to "a" followed by the
    // same. The last key is 5000 letters long and unknown, so its value is skipped. A reader that
    // kept only the latest part of a string would lose the decoded beginning.
    const std::string parted = R"({"model":"m\u0031)" + long_text + R"(","choices":[{"delta":{"content":"\u0061)" +
                               long_text + R"("},")" + long_text + R"(":0}]})";
    auto read = read_usual_native_llm_message(parted);
    // Stops here on failure, as the lines below dereference the result and then index its choices.
    ASSERT_TRUE(read);
    ASSERT_EQ(read->choices.size(), 1u);
    EXPECT_EQ(read->choices[0].delta.content, "a" + long_text);
    EXPECT_EQ(read->model, "m1" + long_text);
    EXPECT_EQ(read_outcome(parted), codec_outcome(parted));
}

TEST(ModelClientRecords, MessageContentIsTextOrBlocks) {
    auto text = json::from_text<LLMClientMessage>(R"({"role":"user","content":"hi"})");
    ASSERT_TRUE(text);
    EXPECT_EQ(std::get<std::string>(text->content), "hi");
    auto blocks = json::from_text<LLMClientMessage>(
        R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"image_url","text":"data:a","cache_control":{"type":"ephemeral"}}]})");
    ASSERT_TRUE(blocks);
    // The alternative is picked by position, the block list being the second. If the content had
    // been read as text, this would throw and so fail the test.
    const auto& list = std::get<1>(blocks->content);
    ASSERT_EQ(list.size(), 2u);
    // The JSON name image_url maps to Image, and the block's text member carries the address of
    // the image.
    EXPECT_EQ(list[1].type, BlockKind::Image);
    // Writing the record back gives the input again. The first block had no cache control and gets
    // no key for it, not a null one.
    EXPECT_EQ(json::to_json_text(*blocks), R"({"role":"user","content":[{"type":"text","text":"hi"},)"
                                           R"({"type":"image_url","text":"data:a","cache_control":{"type":"ephemeral"}}]})");
    auto video = json::from_text<LLMClientMessageBlockContent>(R"({"type":"video","text":""})");
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().message, "unknown variant `video`, expected `text` or `image_url`");
    // A number fits neither form of content, and the message then speaks of the content as a
    // whole. The block read above on its own instead names the unknown type and lists those
    // accepted.
    auto neither = json::from_text<LLMClientMessage>(R"({"role":"user","content":7})");
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error().message, "data did not match any variant of untagged enum LLMClientMessageContent");
}

// A block's type may also be written as a map with one key, the variant's name, and a null value.
// Whether that is accepted depends on the route: the same JSON is refused when read from text and
// accepted once parsed into a value.
TEST(ModelClientRecords, ABlockTypeTakesTheSingleKeyMapOnlyFromAParsedValue) {
    const std::string tagged = R"({"type":{"image_url":null},"text":"data:a"})";
    auto from_text = json::from_text<LLMClientMessageBlockContent>(tagged);
    ASSERT_FALSE(from_text);
    EXPECT_EQ(from_text.error().message, "invalid type: map, expected variant identifier");
    auto from_value = json::from_value<LLMClientMessageBlockContent>(boost::json::parse(tagged));
    ASSERT_TRUE(from_value) << from_value.error().message;
    EXPECT_EQ(from_value->type, BlockKind::Image);
    // The blocks of a message's content are read as a parsed value, the message being text or not.
    auto message = json::from_text<LLMClientMessage>(R"({"role":"user","content":[)" + tagged + "]}");
    ASSERT_TRUE(message) << message.error().message;
    EXPECT_EQ(std::get<1>(message->content).at(0).type, BlockKind::Image);

    // The type is spliced in as raw JSON, so "7" below is a number and not a string. The map form
    // is held to exactly one known key with a null value: a wrong value, an unknown name and an
    // empty map each have their own message.
    struct Case {
        const char* type;
        const char* message;
    } refused[] = {
        {R"({"image_url":1})", "invalid type: integer `1`, expected unit"},
        {R"({"video":null})", "unknown variant `video`, expected `text` or `image_url`"},
        {R"({})", "invalid value: map, expected map with a single key"},
        {"7", "invalid type: integer `7`, expected string or map"},
    };
    for (const auto& c : refused) {
        auto r = json::from_value<LLMClientMessageBlockContent>(boost::json::parse(std::string(R"({"type":)") + c.type + R"(,"text":""})"));
        ASSERT_FALSE(r) << c.type;
        EXPECT_EQ(r.error().message, c.message) << c.type;
    }
    // The same number is refused on both routes but worded differently: from text it expects a
    // "variant identifier", from a parsed value a "string or map".
    auto number = json::from_text<LLMClientMessageBlockContent>(R"({"type":7,"text":""})");
    ASSERT_FALSE(number);
    EXPECT_EQ(number.error().message, "invalid type: integer `7`, expected variant identifier");
}

// ---- the string cipher ----

const CipherMaterial material{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "a1a2a3a4a5a6a7a8a9aa",
                              "corvo-aad!"};

// The texts cover the empty string, plain ASCII, characters of two to four bytes, and one of 5000
// bytes. Each is encrypted twice with the same material.
TEST(ModelClientCipher, RoundTripsWithAFreshNonce) {
    for (const std::string& text : std::vector<std::string>{"", "sk-123", "k\xC3\xA9y \xE2\x82\xAC \xF0\x9F\x94\x91", std::string(5000, 'x')}) {
        auto a = encrypt_string_with(text, material);
        auto b = encrypt_string_with(text, material);
        ASSERT_TRUE(a && b);
        // Equal texts must not give equal tokens, which would happen if the nonce were reused;
        // both tokens must still decrypt to the text.
        EXPECT_NE(*a, *b);
        EXPECT_EQ(decrypt_string_with(*a, material), text);
        EXPECT_EQ(decrypt_string_with(*b, material), text);
    }
    auto empty = encrypt_string_with("", material);
    // Forty base64 characters are ten groups of four and hold 28 to 30 bytes, though the text is
    // empty. That fits a 12-byte nonce and a 16-byte tag, 28 bytes together. Stored tokens depend
    // on this layout.
    EXPECT_EQ(empty->size(), 40u);
}

TEST(ModelClientCipher, RejectsWhatItDidNotMake) {
    auto token = *encrypt_string_with("secret", material);
    std::string altered = token;
    // The replacement always differs from the character it replaces and is still valid base64, so
    // the token decodes and fails only when decrypted. Character 20 begins the sixth group, which
    // starts at byte 15, past the first 12 bytes.
    altered[20] = altered[20] == 'A' ? 'B' : 'A';
    CipherMaterial other_aad = material;
    // Same length as the original associated data, so only its content can cause the refusal.
    other_aad.associated_data = "other-aad!";
    CipherMaterial other_mask = material;
    // Only the first byte of the mask differs, a1 having become 00, and that alone must make
    // decryption fail.
    other_mask.mask_hex = "00a2a3a4a5a6a7a8a9aa";
    CipherMaterial bad_key = material;
    bad_key.key_hex = "zz";
    CipherMaterial short_key = material;
    // Valid hexadecimal but only 8 bytes, where the usual key has 32. It passes the decoding that
    // stops "zz", so its error is one of decryption.
    short_key.key_hex = "0001020304050607";
    // Only the start of each message is compared, leaving the detail after "Decryption failed: "
    // free to vary. Of the lengths tried, 11 bytes fall below the minimum, 12 pass that check with
    // nothing after them, and 27 are one short of an empty text's token.
    struct Case {
        const char* what;
        std::string token;
        CipherMaterial material;
        std::string error;  // the start of the error text
    } cases[] = {
        {"11 bytes", base::base64_encode(std::string(11, 'x')), material, "ciphertext too short"},
        {"12 bytes", base::base64_encode(std::string(12, 'x')), material, "Decryption failed: "},
        {"27 bytes", base::base64_encode(std::string(27, 'x')), material, "Decryption failed: "},
        {"altered", altered, material, "Decryption failed: "},
        {"other associated data", token, other_aad, "Decryption failed: "},
        {"other mask", token, other_mask, "Decryption failed: "},
        {"not base64", "@@@@", material, "Invalid base64"},
        {"key not hexadecimal", token, bad_key, "Invalid character"},
        {"short key", token, short_key, "Decryption failed: "},
    };
    for (const auto& c : cases) {
        auto plain = decrypt_string_with(c.token, c.material);
        ASSERT_FALSE(plain) << c.what;
        EXPECT_TRUE(plain.error().starts_with(c.error)) << c.what << ": " << plain.error();
        // An error text may end up in logs, so it must not carry the plaintext, even when the
        // token itself is genuine and only the material is wrong.
        EXPECT_EQ(plain.error().find("secret"), std::string::npos);
    }
}

TEST(ModelClientCipher, SettingsAreRequired) {
    ::unsetenv("CORVO_MODEL_CLIENT_CIPHER_MASK");
    ::setenv("CORVO_MODEL_CLIENT_CIPHER_KEY", material.key_hex.c_str(), 1);
    // The key is set and the mask is not, so the error has to name the mask's variable.
    auto missing = encrypt_string("x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "CORVO_MODEL_CLIENT_CIPHER_MASK environment variable not set");
    ::setenv("CORVO_MODEL_CLIENT_CIPHER_MASK", material.mask_hex.c_str(), 1);
    ::setenv("CORVO_MODEL_CLIENT_CIPHER_AAD", material.associated_data.c_str(), 1);
    // The call that failed above now succeeds in the same process, so the settings must be looked
    // up again and a failed lookup must not be remembered.
    auto token = encrypt_string("x");
    ASSERT_TRUE(token);
    // Decrypting with the explicit material shows that the token was made from the values in the
    // environment. The round trip on the next line alone would also pass if both functions shared
    // some other settings.
    EXPECT_EQ(decrypt_string_with(*token, material), "x");
    EXPECT_EQ(decrypt_string(*token), "x");
    // The environment belongs to the whole process, so the variables are removed to keep them from
    // later tests.
    for (const char* name :
         {"CORVO_MODEL_CLIENT_CIPHER_KEY", "CORVO_MODEL_CLIENT_CIPHER_MASK", "CORVO_MODEL_CLIENT_CIPHER_AAD"})
        ::unsetenv(name);
}

}  // namespace
}  // namespace corvo::model_client_test
