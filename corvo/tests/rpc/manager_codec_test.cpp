// The manager service's messages and codec against byte fixtures: the request frame, reply
// recognition, both protocols, and the exact failure texts.

#include "infrastructure/rpc/manager_codec.hpp"
#include "infrastructure/rpc/manager_messages.hpp"

#include "wire_builders.hpp"

#include "corvo/base/json_codec.hpp"

#include <gtest/gtest.h>

namespace corvo::rpc {
namespace {

using namespace test;

constexpr Protocol both[] = {Protocol::binary, Protocol::compact};

CallContext call_context(std::int32_t seq = 1) {
    CallContext cx;
    cx.callee = std::string(manager_service_name);
    cx.address = "127.0.0.1:8999";
    cx.sequence_id = seq;
    cx.method = "ExecuteCommand";
    return cx;
}

// Decodes a whole reply, the stream ended after it.
ThriftResult<ServiceReply> decode_whole(const std::string& bytes, std::int32_t seq = 1) {
    auto cx = call_context(seq);
    auto step = decode_reply(bytes_of(bytes), true, cx);
    EXPECT_TRUE(step.has_value());
    return finish_reply(cx, std::move(step->result));
}

std::string failure(const ThriftResult<ServiceReply>& r) { return r ? std::string("success") : r.error().text(); }

ExecuteCommandResponse execute_response(const ThriftResult<ServiceReply>& r) {
    EXPECT_TRUE(r.has_value()) << failure(r);
    if (!r) return {};
    auto* reply = std::get_if<ExecuteCommandReply>(&*r);
    EXPECT_NE(reply, nullptr);
    return reply ? reply->response : ExecuteCommandResponse{};
}

// A reply body written field by field, for the malformed and unusual shapes.
std::string execute_reply_with(Protocol p, const std::function<void(ThriftWriter&)>& response_fields,
                               std::int32_t seq = 1) {
    return message(p, "ExecuteCommand", MessageType::reply, seq, [&](ThriftWriter& w) {
        w.struct_begin();
        w.field_begin(TType::struct_, 0);
        w.struct_begin();
        response_fields(w);
        w.field_stop();
        w.struct_end();
        w.field_stop();
        w.struct_end();
    });
}

void base_resp_field(ThriftWriter& w) {
    w.field_begin(TType::struct_, 1);
    write(w, BaseResp{});
}

TEST(ManagerCodec, RequestFrameMatchesTheFixture) {
    auto cx = call_context(7);
    cx.method = "ModuleInvoke";
    auto frame = encode_request(cx, ModuleInvokeRequest{"ckg", std::nullopt});
    ASSERT_TRUE(frame) << frame.error().text();
    std::string expected = hex("0000007d 1000 0000 00000007 0012"    // length, magic, flags, seq, header words
                               "00 00 10 0005"                       // binary, no transforms, int-key block of 5
                               "0010 0001 33"                        // 16: "3"
                               "0003 0000"                           // 3: caller ""
                               "0009 000c") + "ModuleInvoke" +      // 9: method
                           hex("0006 0011") + "kesto.manager.sdk" +  // 6: callee
                           hex("000b 000e") + "127.0.0.1:8999" +     // 11: address
                           hex("000000"                              // padding to 72 bytes
                               "00000027"                            // frame size 39
                               "80010001 0000000c") + "ModuleInvoke" + hex("00000007") +
                           hex("0c0001 0b0001 00000003") + "ckg" + hex("00 00");
    EXPECT_EQ(*frame, expected);
}

TEST(ManagerCodec, RequestWritesOnlyPresentFieldsAndExtraAsField10) {
    std::string bare;
    ThriftWriter w(Protocol::binary, bare);
    write(w, ExecuteCommandRequest{"s", "c", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(bare, hex("0b0001 00000001 73 0b0002 00000001 63 00"));

    std::string full;
    ThriftWriter w2(Protocol::binary, full);
    write(w2, ExecuteCommandRequest{"s", "c", std::vector<std::string>{"{}"}, 5000, StringMap{{"a", "b"}}});
    EXPECT_EQ(full, hex("0b0001 00000001 73 0b0002 00000001 63"
                        "0f0003 0b 00000001 00000002 7b7d"
                        "0a0004 0000000000001388"
                        "0d000a 0b0b 00000001 00000001 61 00000001 62 00"));
}

TEST(ManagerCodec, RequestHeaderAndFrameLimits) {
    auto cx = call_context();
    cx.method = std::string(70000, 'm');
    auto long_entry = encode_request(cx, ModuleInvokeRequest{});
    ASSERT_FALSE(long_entry);
    EXPECT_EQ(long_entry.error().text(), "protocol exception: qzheader entry 9 of 70000 bytes overflows u16");

    cx.caller = cx.callee = cx.address = cx.method = std::string(65535, 'x');
    auto big_header = encode_request(cx, ModuleInvokeRequest{});
    ASSERT_FALSE(big_header);
    EXPECT_EQ(big_header.error().text(), "protocol exception: qzheader header size 65542 overflows u16");
    EXPECT_EQ(big_header.error().code, static_cast<int>(ProtocolErrorKind::size_limit));
}

TEST(ManagerCodec, RepliesDecodeTheSameInEveryFrameAndProtocol) {
    auto expected = sample_execute_response();
    for (Protocol p : both) {
        auto msg = reply(p, "ExecuteCommand", 1, expected);
        for (const auto& bytes : {msg, framed(msg), qzheader(msg), qzheader(framed(msg))}) {
            EXPECT_EQ(execute_response(decode_whole(bytes)), expected) << static_cast<int>(p);
        }
    }
    auto module = ModuleInvokeResponse{BaseResp{}, std::string("127.0.0.1:5555")};
    auto r = decode_whole(framed(reply(Protocol::binary, "ModuleInvoke", 1, module)));
    ASSERT_TRUE(r) << failure(r);
    EXPECT_EQ(std::get<ModuleInvokeReply>(*r).response, module);
}

TEST(ManagerCodec, CompactReplyMatchesTheFixture) {
    // Compact: 82, version 1 with type reply, seq 1, name; result field 0; base_resp {status_code 3}.
    std::string bytes = hex("82 41 01 0e") + "ExecuteCommand" + hex("0c 00 1c 25 06 00 00 00");
    auto response = execute_response(decode_whole(bytes));
    EXPECT_EQ(response.base_resp.status_code, 3);
    EXPECT_FALSE(response.results);
}

TEST(ManagerCodec, MessageHeaderChecks) {
    std::string name = "ExecuteCommand";
    auto body = hex("00000001") + hex("0c0000 0c0001 00 00 00");
    struct Case {
        std::string bytes;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {hex("00000000 00000000 00"), "protocol exception: invalid message type 0"},
        {hex("80010011 0000000e") + name + body, ""},
        {hex("80010001 0000000e") + name + body, ""},
        {hex("80010004 0000000e") + name + body, ""},
        {hex("80020002 0000000e") + name + body, "protocol exception: Bad version in ReadMessageBegin"},
        {hex("80010005 0000000e") + name + body, "protocol exception: invalid message type 5"},
        {hex("0000000e") + name + body, "protocol exception: Missing version in ReadMessageBegin"},
        {hex("80010002 0000000e") + "executecommand" + body, "application exception: unknown method executecommand"},
        {hex("41"), "protocol exception: unknown protocol, first byte: 65"},
        {hex("82 22 01"), "protocol exception: cannot process compact protocol version 2"},
        {hex("82 a1 01"), "protocol exception: invalid message type 5"},
        {hex("82 41 ff ff ff ff ff ff"), "protocol exception: can't decode varint"},
    };
    for (const auto& c : cases) {
        auto r = decode_whole(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << failure(r);
        } else {
            EXPECT_EQ(failure(r), c.error);
        }
    }
}

TEST(ManagerCodec, FrameSizeLimits) {
    auto msg = reply(Protocol::binary, "ExecuteCommand", 1, sample_execute_response());
    std::string at_limit = be(max_frame_size, 4) + msg;
    at_limit.resize(4 + max_frame_size, '\0');
    EXPECT_EQ(execute_response(decode_whole(at_limit)), sample_execute_response());

    EXPECT_EQ(failure(decode_whole(be(max_frame_size + 1, 4) + msg)),
              "protocol exception: frame size 16777217 exceeds max frame size 16777216");
    EXPECT_EQ(failure(decode_whole(hex("ffffffff") + msg)), "protocol exception: frame size -1 is negative");

    // A QzHeader frame longer than the limit is refused from its first six bytes, before it is read.
    auto cx = call_context();
    auto refused = decode_reply(bytes_of(hex("01000001 1000")), false, cx);
    ASSERT_TRUE(refused);
    ASSERT_FALSE(refused->result);
    EXPECT_EQ(refused->result.error().text(), "protocol exception: qzheader size 16777217 exceeds max frame size 16777216");
}

TEST(ManagerCodec, PartialRepliesWaitForMoreBytesAndFailAtTheEnd) {
    auto msg = reply(Protocol::binary, "ExecuteCommand", 1, sample_execute_response());
    for (const auto& whole : {msg, framed(msg), qzheader(framed(msg))}) {
        for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{5}, whole.size() - 1}) {
            auto part = whole.substr(0, cut);
            auto cx = call_context();
            EXPECT_FALSE(decode_reply(bytes_of(part), false, cx)) << cut;
            auto at_end = decode_reply(bytes_of(part), true, cx);
            ASSERT_TRUE(at_end);
            EXPECT_FALSE(at_end->result) << cut;
        }
        // Cut inside a frame, or inside an unframed message: the connection ended mid-reply.
        auto cx = call_context();
        auto cut = decode_reply(bytes_of(whole.substr(0, whole.size() - 1)), true, cx);
        EXPECT_EQ(cut->result.error().error_class, ThriftError::Class::transport) << cut->result.error().text();
        auto done = decode_reply(bytes_of(whole), false, cx);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->consumed, whole.size());
    }
    auto cx = call_context();
    auto empty = decode_reply({}, true, cx);
    EXPECT_EQ(empty->result.error().text(), "transport exception: an unexpected end of file from server, rpc_info: " +
                                                cx.description());
}

TEST(ManagerCodec, ResponseFieldRules) {
    for (Protocol p : both) {
        // base_resp sent as another type is skipped, so it is missing.
        auto wrong_type = execute_reply_with(p, [](ThriftWriter& w) {
            w.field_begin(TType::binary, 1);
            w.write_binary("x");
        });
        EXPECT_EQ(failure(decode_whole(wrong_type)), "protocol exception: field base_resp is required");

        // status_code as i64 is skipped; unknown field 3 with nested content is skipped; a field sent
        // twice keeps the later value; results absent.
        auto unusual = execute_reply_with(p, [](ThriftWriter& w) {
            w.field_begin(TType::struct_, 1);
            w.struct_begin();
            w.field_begin(TType::i64, 2);
            w.write_i64(9);
            w.field_begin(TType::binary, 1);
            w.write_binary("first");
            w.field_begin(TType::binary, 1);
            w.write_binary("second");
            w.field_stop();
            w.struct_end();
            w.field_begin(TType::list, 3);
            w.list_begin(TType::map, 1);
            w.map_begin(TType::binary, TType::struct_, 1);
            w.write_binary("k");
            w.struct_begin();
            w.field_begin(TType::bool_, 4);
            w.write_bool(true);
            w.field_stop();
            w.struct_end();
        });
        auto response = execute_response(decode_whole(unusual));
        EXPECT_EQ(response.base_resp, (BaseResp{"second", std::nullopt, std::nullopt}));
        EXPECT_FALSE(response.results);

        auto empty_results = execute_reply_with(p, [](ThriftWriter& w) {
            base_resp_field(w);
            w.field_begin(TType::struct_, 2);
            write(w, CommandResultPayload{});
        });
        EXPECT_EQ(execute_response(decode_whole(empty_results)).results, CommandResultPayload{});
    }
}

TEST(ManagerCodec, FailuresCarryOnePrefixPerLevel) {
    for (Protocol p : both) {
        // The error text of results runs past the end of the frame.
        auto msg = execute_reply_with(p, [](ThriftWriter& w) {
            base_resp_field(w);
            w.field_begin(TType::struct_, 2);
            w.struct_begin();
            w.field_begin(TType::binary, 2);
            w.write_binary("cut off here");
        });
        msg.resize(msg.size() - 4);
        EXPECT_EQ(failure(decode_whole(framed(msg))),
                  "protocol exception: decode struct `ExecuteCommandResponse` field(#2) failed, caused by: decode "
                  "struct `CommandResultPayload` field(#2) failed, caused by: unexpected end of message");

        auto void_field = execute_reply_with(p, [](ThriftWriter& w) {
            base_resp_field(w);
            w.field_begin(TType::void_, 5);
        });
        if (p == Protocol::binary) {
            EXPECT_EQ(failure(decode_whole(framed(void_field))),
                      "protocol exception: decode struct `ExecuteCommandResponse` field(#5) failed, caused by: cannot "
                      "skip field type Void");
        }
    }
    // Unknown type codes: the failure comes while reading the header after field 1.
    auto binary_bad = execute_reply_with(Protocol::binary, [](ThriftWriter& w) {
        base_resp_field(w);
        w.field_begin(static_cast<TType>(5), 2);
    });
    EXPECT_EQ(failure(decode_whole(framed(binary_bad))),
              "protocol exception: decode struct `ExecuteCommandResponse` field(#1) failed, caused by: invalid ttype 5");
    std::string compact_bad = hex("82 41 01 0e") + "ExecuteCommand" + hex("0c 00 1c 00 1d");
    EXPECT_EQ(failure(decode_whole(framed(compact_bad))),
              "protocol exception: decode struct `ExecuteCommandResponse` field(#1) failed, caused by: invalid compact "
              "type 13");
}

TEST(ManagerCodec, SkippingStopsAt64Levels) {
    auto nested = [](int levels) {
        return execute_reply_with(Protocol::binary, [levels](ThriftWriter& w) {
            base_resp_field(w);
            w.field_begin(TType::list, 3);
            for (int i = 1; i < levels; ++i) w.list_begin(TType::list, 1);
            w.list_begin(TType::list, 0);
        });
    };
    EXPECT_TRUE(decode_whole(framed(nested(64))));
    EXPECT_EQ(failure(decode_whole(framed(nested(65)))),
              "protocol exception: decode struct `ExecuteCommandResponse` field(#3) failed, caused by: cannot parse "
              "past List");
}

TEST(ManagerCodec, ResultUnionRules) {
    auto union_with = [](std::vector<std::int16_t> ids) {
        return message(Protocol::binary, "ExecuteCommand", MessageType::reply, 1, [&](ThriftWriter& w) {
            w.struct_begin();
            for (auto id : ids) {
                w.field_begin(TType::struct_, id);
                write(w, ExecuteCommandResponse{});
            }
            w.field_stop();
            w.struct_end();
        });
    };
    EXPECT_EQ(failure(decode_whole(union_with({0, 0}))),
              "protocol exception: received multiple fields for union from remote Message");
    EXPECT_EQ(failure(decode_whole(union_with({1, 2}))), "protocol exception: received empty union from remote Message");
    EXPECT_TRUE(decode_whole(union_with({3, 0})));
}

TEST(ManagerCodec, RemoteExceptionsAndSequenceIds) {
    auto empty_exception = message(Protocol::binary, "ExecuteCommand", MessageType::exception, 1, [](ThriftWriter& w) {
        w.struct_begin();
        w.field_stop();
        w.struct_end();
    });
    auto r = decode_whole(framed(empty_exception));
    EXPECT_EQ(failure(r), "application exception: general remote error");
    EXPECT_EQ(r.error().code, 0);

    auto sent = message(Protocol::compact, "ModuleInvoke", MessageType::exception, 1,
                        [](ThriftWriter& w) { write_application_exception(w, "no such module", 6); });
    r = decode_whole(sent);
    EXPECT_EQ(failure(r), "application exception: no such module");
    EXPECT_EQ(r.error().code, 6);

    auto cx = call_context(2);
    auto other_seq = reply(Protocol::binary, "ExecuteCommand", 3, sample_execute_response());
    r = decode_whole(framed(other_seq), 2);
    EXPECT_EQ(failure(r), "application exception: seq_id not match, cx: " + cx.description());
    EXPECT_EQ(r.error().code, static_cast<int>(ApplicationErrorType::bad_sequence_id));
}

TEST(ManagerCodec, QzHeaderBusinessStatus) {
    auto msg = framed(reply(Protocol::binary, "ExecuteCommand", 1, sample_execute_response()));
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {{{"biz-status", "0"}}, ""},
        {{{"biz-status", "12a"}}, ""},
        {{{"biz-status", "99999999999"}}, ""},
        {{{"biz-status", "7"}, {"biz-message", "busy"}, {"biz-extra", R"({"k":"v","a":"b"})"}},
         R"(biz error: status_code: 7, status_message: busy, extra: {"a": "b", "k": "v"})"},
        {{{"biz-status", "-3"}, {"biz-extra", "not json"}}, "biz error: status_code: -3, status_message: , extra: {}"},
    };
    for (const auto& c : cases) {
        auto r = decode_whole(qzheader(msg, c.entries));
        EXPECT_EQ(r ? std::string() : failure(r), c.error);
    }
    // The business status wins over a reply that fails to decode and over a sequence mismatch.
    EXPECT_EQ(failure(decode_whole(qzheader(hex("41"), {{"biz-status", "5"}}))),
              "biz error: status_code: 5, status_message: , extra: {}");
    EXPECT_EQ(failure(decode_whole(qzheader(msg, {{"biz-status", "5"}}), 9)),
              "biz error: status_code: 5, status_message: , extra: {}");
}

TEST(ManagerCodec, QzHeaderStructureChecks) {
    auto msg = framed(reply(Protocol::binary, "ExecuteCommand", 1, sample_execute_response()));
    auto frame_with_header = [&](const std::string& header_part, const std::string& payload) {
        std::string frame = hex("1000 0000 00000000") + be(header_part.size() / 4, 2) + header_part + payload;
        return be(frame.size(), 4) + frame;
    };
    struct Case {
        std::string header_part;
        std::string payload;
        std::string error;
    };
    const Case cases[] = {
        {hex("00 00 00 00"), msg, ""},
        {hex("02 01 07 00"), msg, ""},                                           // a transform id, then padding
        {hex("00 00 10 0001 0063 0001 78 11 0001 78 00 00"), msg, ""},              // int-key entry, token
        {hex("01 00 00 00"), msg, "protocol exception: unknown protocol id: 1 in qzheader"},
        {hex("05 00 00 00"), msg, "protocol exception: unknown protocol id: 5 in qzheader"},
        {hex("00 00 20 00"), msg, "protocol exception: unexpected info id in qzheader: 32"},
        {hex("00 00 01 0001 0010 6b 00 00 00 00"), msg, "protocol exception: qzheader entry runs past the header"},
        {hex("00 00 10 0001 0003 ffff 000000"), msg, "protocol exception: qzheader entry runs past the header"},
        {hex("00 09 00 00"), msg, "protocol exception: qzheader transform ids runs past the header"},
        {hex("00 00 00 00"), "", "protocol exception: not enough bytes to detect protocol in thrift codec"},
    };
    for (const auto& c : cases) {
        auto r = decode_whole(frame_with_header(c.header_part, c.payload));
        EXPECT_EQ(r ? std::string() : failure(r), c.error);
    }
    // A header size that claims more than the frame holds.
    std::string frame = hex("1000 0000 00000000 0100 00000000");
    EXPECT_EQ(failure(decode_whole(be(frame.size(), 4) + frame)),
              "protocol exception: qzheader header size 256 runs past the frame of 14 bytes");
}

TEST(ManagerMessages, JsonForms) {
    ExecuteCommandRequest bare{"sess", "kesto.common.commands.tooling.readFile", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_json_text(bare), R"({"session_id":"sess","command_id":"kesto.common.commands.tooling.readFile",)"
                                        R"("args":null,"timeout_ms":null,"extra":null})");
    ExecuteCommandRequest full{"s", "c", std::vector<std::string>{R"({"a":1})"}, 10000, StringMap{{"k", "v"}}};
    EXPECT_EQ(json::to_json_text(full),
              R"({"session_id":"s","command_id":"c","args":["{\"a\":1}"],"timeout_ms":10000,"extra":{"k":"v"}})");

    auto read = json::from_text<ExecuteCommandResponse>(
        R"({"results":{"payload":"{}","other":1},"base_resp":{"status_code":0,"extra":{"x":"y"}},"more":[]})");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->base_resp, (BaseResp{std::nullopt, 0, StringMap{{"x", "y"}}}));
    EXPECT_EQ(read->results, (CommandResultPayload{"{}", std::nullopt}));
    EXPECT_FALSE(json::from_text<ExecuteCommandResponse>(R"({"results":null})"));
    EXPECT_FALSE(json::from_text<ExecuteCommandResponse>(R"({"base_resp":{},"base_resp":{}})"));
    auto null_results = json::from_text<ExecuteCommandResponse>(R"({"base_resp":{},"results":null})");
    ASSERT_TRUE(null_results);
    EXPECT_FALSE(null_results->results);
}

}  // namespace
}  // namespace corvo::rpc
