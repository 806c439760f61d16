/*
 * Builds MessagePack bytes by hand and checks how decode_msgpack_request turns them into a
 * Request, reports them as incomplete, or rejects them with an exact message. Small writers append
 * single values or whole records to a Packer, and the request builders wrap them in an envelope
 * that is valid except for the part under test. The `decoded` and `failure` helpers then reduce
 * the three-way result to a Request or a string. Container headers are written before their
 * contents, so a count in a header must match the values that follow, and nothing in the builders
 * checks this.
 */
#include "infrastructure/util/msgpack_codec.hpp"

#include <gtest/gtest.h>

// msgpack-c reads this macro while its headers are being included, so it has to stand before the
// include.
#define MSGPACK_NO_BOOST 1
#include <msgpack.hpp>

#include <cstdlib>
#include <functional>
#include <string>

using namespace corvo::util;

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;
using Write = std::function<void(Packer&)>;

// Runs `write` on a fresh buffer. The string is built from pointer and size because the encoded
// bytes may contain zeros.
std::string pack(const Write& write) {
    msgpack::sbuffer buf;
    Packer pk(buf);
    write(pk);
    return std::string(buf.data(), buf.size());
}

// A str value is a header with the length followed by the raw body; both must come from the same
// view, or the bytes after it would be read at the wrong place.
void str(Packer& pk, std::string_view s) {
    pk.pack_str(static_cast<std::uint32_t>(s.size()));
    pk.pack_str_body(s.data(), static_cast<std::uint32_t>(s.size()));
}
// The same layout with the binary marker, used to see where the decoder accepts bytes in place of
// text and where it refuses them.
void bin(Packer& pk, std::string_view s) {
    pk.pack_bin(static_cast<std::uint32_t>(s.size()));
    pk.pack_bin_body(s.data(), static_cast<std::uint32_t>(s.size()));
}

// Holds no region, login scope or enterprise info, so tests can see what the decoder does when
// these are left out. The comma operator fixes the order of each key and its value, which function
// arguments would not.
void user(Packer& pk) {
    pk.pack_map(4);
    str(pk, "name"), str(pk, "ann");
    str(pk, "token"), str(pk, "t");
    str(pk, "user_id"), str(pk, "u1");
    str(pk, "scope"), str(pk, "s");
}
void client(Packer& pk) {
    pk.pack_map(1);
    str(pk, "connect_session_id"), str(pk, "c1");
}

// A request map: service, method, data, user_info, client_info, then `extra` more pairs.
std::string request_map(const Write& data, int extra = 0, const Write& more = {}) {
    // `extra` must equal the number of pairs that `more` writes, because the header announces 5 +
    // extra before any of them. With one pair too few the message would look incomplete; with one
    // too many the surplus would be left behind as trailing bytes. `data` has to write exactly one
    // value.
    return pack([&](Packer& pk) {
        pk.pack_map(5 + extra);
        str(pk, "service"), str(pk, "svc");
        str(pk, "method"), str(pk, "m");
        str(pk, "data"), data(pk);
        str(pk, "user_info"), user(pk);
        str(pk, "client_info"), client(pk);
        // The default `more` is an empty std::function, which tests false; calling it would throw.
        if (more) more(pk);
    });
}

// Only `user_info` varies, so a message from `failure` comes from that record and not from the
// envelope.
std::string request_with_user(const Write& user_info) {
    return pack([&](Packer& pk) {
        pk.pack_map(5);
        str(pk, "service"), str(pk, "svc");
        str(pk, "method"), str(pk, "m");
        str(pk, "data"), pk.pack_nil();
        str(pk, "user_info"), user_info(pk);
        str(pk, "client_info"), client(pk);
    });
}

// The counterpart for the client record, with the standard user in place.
std::string request_with_client(const Write& client_info) {
    return pack([&](Packer& pk) {
        pk.pack_map(5);
        str(pk, "service"), str(pk, "svc");
        str(pk, "method"), str(pk, "m");
        str(pk, "data"), pk.pack_nil();
        str(pk, "user_info"), user(pk);
        str(pk, "client_info"), client_info(pk);
    });
}

// The bytes are taken by value because the decoder works on a string it can change, removing the
// message it has read. Problems are reported with ADD_FAILURE, since ASSERT macros cannot be used
// in a function that returns a value; the caller then goes on with a default Request, so further
// mismatches may follow the first report.
corvo::protocol::Request decoded(std::string bytes) {
    auto r = decode_msgpack_request(bytes);
    if (auto* bad = std::get_if<MsgpackInvalid>(&r)) ADD_FAILURE() << bad->message;
    if (std::holds_alternative<MsgpackIncomplete>(r)) ADD_FAILURE() << "incomplete";
    auto* req = std::get_if<corvo::protocol::Request>(&r);
    return req ? std::move(*req) : corvo::protocol::Request{};
}

// Returns the decoder's message, or one of the words "incomplete" and "decoded", so a case that
// unexpectedly succeeds shows as a plain text mismatch.
std::string failure(std::string bytes) {
    auto r = decode_msgpack_request(bytes);
    if (auto* bad = std::get_if<MsgpackInvalid>(&r)) return bad->message;
    return std::holds_alternative<MsgpackIncomplete>(r) ? "incomplete" : "decoded";
}

}  // namespace

TEST(MsgpackCodec, MapPositionsAndArrayGiveTheSameRequest) {
    auto data = [](Packer& pk) {
        pk.pack_map(2);
        str(pk, "k"), pk.pack(-3);
        str(pk, "f"), pk.pack(1.5f);
    };
    auto by_name = decoded(request_map(data));
    auto by_position = decoded(pack([&](Packer& pk) {
        pk.pack_map(5);
        // Positions count from 0 in the order service, method, data, user_info, client_info. They
        // are written here as 4, 3, 2, 0, 1 to show that a map may list them in any order.
        pk.pack(4u), client(pk);
        pk.pack(3u), user(pk);
        pk.pack(2u), data(pk);
        pk.pack_fix_uint16(0), str(pk, "svc");  // any unsigned form names a position
        pk.pack_fix_uint64(1), str(pk, "m");
    }));
    auto as_array = decoded(pack([&](Packer& pk) {
        // The array form needs all eight elements, so the fields that may be absent are filled
        // with nil, which reads as not set.
        pk.pack_array(8);
        str(pk, "svc"), str(pk, "m"), data(pk), user(pk), client(pk);
        pk.pack_nil(), pk.pack_nil(), pk.pack_nil();
    }));
    for (const auto* r : {&by_name, &by_position, &as_array}) {
        EXPECT_EQ(r->service, "svc");
        EXPECT_EQ(r->method, "m");
        // The float 1.5 comes out as 1.5E0 because Boost.JSON writes doubles in exponent form.
        EXPECT_EQ(boost::json::serialize(r->data), R"({"k":-3,"f":1.5E0})");
        EXPECT_EQ(r->user_info.name, "ann");
        EXPECT_EQ(r->client_info.connect_session_id, "c1");
        EXPECT_FALSE(r->common_params);
        EXPECT_FALSE(r->custom_params);
    }
}

TEST(MsgpackCodec, IncompleteAndTrailingBytes) {
    std::string full = request_map([](Packer& pk) { pk.pack_nil(); });
    // Tries every proper prefix, from no bytes up to all but the last one. The buffer must stay as
    // it was, so that a reader can append more bytes and decode again.
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        std::string part = full.substr(0, cut);
        auto r = decode_msgpack_request(part);
        ASSERT_TRUE(std::holds_alternative<MsgpackIncomplete>(r)) << "cut at " << cut;
        EXPECT_EQ(part, full.substr(0, cut)) << "the buffer stays";
    }
    // Two bytes follow a complete message. Decoding must take exactly the message and leave these
    // two, where the next one would start.
    std::string two = full + "\x01\x02";
    auto r = decode_msgpack_request(two);
    ASSERT_TRUE(std::holds_alternative<corvo::protocol::Request>(r));
    EXPECT_EQ(two, "\x01\x02");
    // a length prefix far beyond the message is incomplete, not a huge allocation
    EXPECT_EQ(failure(std::string("\xdb\xff\xff\xff\xff", 5)), "incomplete");
    // The same for an array header that announces 4294967295 elements with none following.
    EXPECT_EQ(failure(std::string("\xdd\xff\xff\xff\xff", 5)), "incomplete");
}

TEST(MsgpackCodec, EnvelopeRejections) {
    auto nil = [](Packer& pk) { pk.pack_nil(); };
    // Messages are compared word for word, so a change in wording counts as a change in behaviour.
    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"not a map or array", pack([](Packer& pk) { pk.pack(5u); }),
         "invalid type: integer `5`, expected struct Request"},
        {"reserved marker", std::string("\xc1", 1), "wrong msgpack marker Reserved"},
        {"empty map names service", pack([](Packer& pk) { pk.pack_map(0); }), "missing field `service`"},
        {"no user", pack([](Packer& pk) {
             // Both `user_info` and `client_info` are missing; the message names the one that
             // comes first in field order.
             pk.pack_map(3);
             str(pk, "service"), str(pk, "s");
             str(pk, "method"), str(pk, "m");
             str(pk, "data"), pk.pack_nil();
         }),
         "missing field `user_info`"},
        {"seven elements", pack([](Packer& pk) {
             pk.pack_array(7);
             str(pk, "s"), str(pk, "m"), pk.pack_nil(), user(pk), client(pk), pk.pack_nil(), pk.pack_nil();
         }),
         "invalid length 7, expected struct Request with 8 elements"},
        {"nine elements", pack([](Packer& pk) {
             // Five values and four nils make nine. The first eight alone would form a valid
             // request, and an array that is too long gets a different message from one that is
             // too short.
             pk.pack_array(9);
             str(pk, "s"), str(pk, "m"), pk.pack_nil(), user(pk), client(pk);
             for (int i = 0; i < 4; ++i) pk.pack_nil();
         }),
         "array had incorrect length, expected 8"},
        {"repeated key", request_map(nil, 1, [](Packer& pk) { str(pk, "method"), str(pk, "again"); }),
         "duplicate field `method`"},
        {"negative key", request_map(nil, 1, [](Packer& pk) { pk.pack(-1), pk.pack_nil(); }),
         "invalid type: integer `-1`, expected field identifier"},
        {"boolean key", request_map(nil, 1, [](Packer& pk) { pk.pack(true), pk.pack_nil(); }),
         "invalid type: boolean `true`, expected field identifier"},
        // a signed integer key never names a field, whatever its value
        {"int 8 key holding 0", request_map(nil, 1, [](Packer& pk) { pk.pack_fix_int8(0), pk.pack_nil(); }),
         "invalid type: integer `0`, expected field identifier"},
        {"int 64 key holding 2 in a record", request_with_user([](Packer& pk) {
             // The signed-key rule holds inside records too. The key is refused as soon as it is
             // read, before the fields missing from this map matter.
             pk.pack_map(1);
             pk.pack_fix_int64(2), str(pk, "u1");
         }),
         "invalid type: integer `2`, expected field identifier"},
        {"int 16 key after a skipped value of every length form", request_map(nil, 2, [](Packer& pk) {
             // The seven elements cover str, bin, float, unsigned, negative, ext and map values;
             // 300 characters need a length field of more than one byte. If skipping misjudged the
             // size of any of them, the next key read would not be the int 16 holding 1, and the
             // message would differ.
             str(pk, "skipped"), pk.pack_array(7);
             str(pk, std::string(300, 'x'));
             bin(pk, "\x01\x02");
             pk.pack(2.5), pk.pack(std::uint64_t{1} << 40), pk.pack(-200);
             pk.pack_ext(3, 1), pk.pack_ext_body("abc", 3);
             pk.pack_map(1), pk.pack_fix_int32(7), pk.pack_nil();
             pk.pack_fix_int16(1), pk.pack_nil();
         }),
         "invalid type: integer `1`, expected field identifier"},
        {"parameters as a list", request_map(nil, 1, [](Packer& pk) { str(pk, "custom_params"), pk.pack_array(0); }),
         "invalid type: sequence, expected a map"},
        {"service as bytes that are not UTF-8", pack([](Packer& pk) {
             // One pair is enough, because the value is refused before the missing fields are
             // looked for.
             pk.pack_map(1);
             str(pk, "service"), bin(pk, "\xff");
         }),
         "invalid value: byte array, expected a string"},
        {"service as a str that is not UTF-8", pack([](Packer& pk) {
             // The two letters are valid, so the message points at index 2, where the bad byte
             // stands.
             pk.pack_map(1);
             str(pk, "service"), str(pk, "ab\xff");
         }),
         "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
        {"bytes inside data", request_map([](Packer& pk) {
             // JSON has no type for raw bytes, so they are refused in `data`, although the same
             // kind of value may be skipped under an unknown key.
             pk.pack_array(1);
             bin(pk, "x");
         }),
         "invalid type: byte array, expected any valid JSON value"},
        {"user as nil", request_with_user(nil), "invalid type: unit value, expected struct UserInfo"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.bytes), c.message) << c.name;
}

TEST(MsgpackCodec, EnvelopeAcceptances) {
    auto nil = [](Packer& pk) { pk.pack_nil(); };
    // unknown keys with nested values, keys past the last position, and binary text are accepted
    auto r = decoded(request_map(nil, 3, [](Packer& pk) {
        // The bytes nested in this value do no harm because the key is unknown and the whole value
        // is skipped.
        str(pk, "extra"), pk.pack_map(1), str(pk, "x"), pk.pack_array(2), pk.pack_array(0), bin(pk, "\xff");
        // The last position of an eight-field record is 7, so 8 is treated like an unknown name
        // and its ext value is skipped.
        pk.pack(8u), pk.pack_ext(1, 0), pk.pack_ext_body("a", 1);
        str(pk, "common_params"), pk.pack_map(1), str(pk, "a"), pk.pack(1u);
    }));
    EXPECT_TRUE(r.data.is_null());
    ASSERT_TRUE(r.common_params);
    EXPECT_EQ(boost::json::serialize(*r.common_params), R"({"a":1})");
    auto with_bin_service = decoded(pack([](Packer& pk) {
        pk.pack_map(5);
        str(pk, "service"), bin(pk, "svc");
        str(pk, "method"), str(pk, "m");
        // NaN cannot be written in JSON and becomes null, 0.25 is written as 2.5E-1, and the
        // largest 64-bit unsigned value keeps all its digits instead of passing through a double.
        str(pk, "data"), pk.pack_array(3), pk.pack(std::nan("")), pk.pack(0.25f), pk.pack(std::numeric_limits<std::uint64_t>::max());
        str(pk, "user_info"), user(pk);
        str(pk, "client_info"), client(pk);
    }));
    EXPECT_EQ(with_bin_service.service, "svc");
    EXPECT_EQ(boost::json::serialize(with_bin_service.data), "[null,2.5E-1,18446744073709551615]");
}

TEST(MsgpackCodec, DepthLimit) {
    auto nested = [](int containers) {
        // the envelope is one container; `data` holds the rest
        return request_map([containers](Packer& pk) {
            // The envelope map counts as the first container, so 1023 means the map and 1022
            // arrays. That is the deepest nesting accepted; one more array reaches 1024 and fails.
            for (int i = 0; i < containers - 1; ++i) pk.pack_array(1);
            pk.pack_nil();
        });
    };
    (void)decoded(nested(1023));
    EXPECT_EQ(failure(nested(1024)), "depth limit exceeded");
}

TEST(MsgpackCodec, UserInfo) {
    ::setenv("KESTO_PRODUCT_PROVIDER", "other", 1);
    // A region that is left out becomes "cn", even while the environment variable is set to
    // another value.
    EXPECT_EQ(decoded(request_with_user(user)).user_info.region, "cn");
    ::unsetenv("KESTO_PRODUCT_PROVIDER");
    // Adds one pair to the four that `user` writes, so `value` has to write exactly one value for
    // `key`.
    auto with = [](std::string_view key, const Write& value) {
        return request_with_user([=](Packer& pk) {
            pk.pack_map(5);
            str(pk, "name"), str(pk, "ann");
            str(pk, "token"), str(pk, "t");
            str(pk, "user_id"), str(pk, "u1");
            str(pk, "scope"), str(pk, "s");
            str(pk, key), value(pk);
        });
    };
    EXPECT_EQ(decoded(with("region", [](Packer& pk) { str(pk, ""); })).user_info.region, "");
    EXPECT_EQ(decoded(with("loginScope", [](Packer& pk) { str(pk, "saas"); })).user_info.login_scope,
              corvo::protocol::LoginScope::saas);
    // A variant may be given by index, counted from 0 in the order vemo, halvane, saas, vpc, so 2
    // is saas.
    EXPECT_EQ(decoded(with("loginScope", [](Packer& pk) { pk.pack(2u); })).user_info.login_scope,
              corvo::protocol::LoginScope::saas);
    // The third accepted spelling is a map with one entry, the variant name with nil as its value.
    EXPECT_EQ(decoded(with("loginScope", [](Packer& pk) { pk.pack_map(1), str(pk, "vpc"), pk.pack_nil(); }))
                  .user_info.login_scope,
              corvo::protocol::LoginScope::vpc);
    // The wire key is `loginScope`. The snake_case form is an unknown key, so it is skipped
    // without an error and the scope stays unset.
    EXPECT_FALSE(decoded(with("login_scope", [](Packer& pk) { str(pk, "saas"); })).user_info.login_scope);
    EXPECT_EQ(decoded(with("enterprise_info", [](Packer& pk) { pk.pack_map(1), str(pk, "product_type"), pk.pack(-1); }))
                  .user_info.enterprise_info->product_type,
              -1);

    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"login scope by its number and by its key", request_with_user([](Packer& pk) {
             // `loginScope` is at position 7 of the user record, so the name and the number 7
             // address one field and the second counts as a repeat, though the values differ.
             pk.pack_map(6);
             str(pk, "name"), str(pk, "a"), str(pk, "token"), str(pk, "t"), str(pk, "user_id"), str(pk, "u");
             str(pk, "scope"), str(pk, "s");
             str(pk, "loginScope"), str(pk, "saas");
             pk.pack(7u), str(pk, "vpc");
         }),
         "duplicate field `loginScope`"},
        {"letter case", with("loginScope", [](Packer& pk) { str(pk, "SAAS"); }),
         "unknown variant `SAAS`, expected one of `vemo`, `halvane`, `saas`, `vpc`"},
        {"index past the last", with("loginScope", [](Packer& pk) { pk.pack(4u); }),
         "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"one-entry map with a value", with("loginScope", [](Packer& pk) { pk.pack_map(1), str(pk, "vpc"), pk.pack(1u); }),
         "wrong msgpack marker UInt"},
        {"two-entry map", with("loginScope", [](Packer& pk) {
             // A variant given as a map must have exactly one entry; both entries here would be
             // valid alone.
             pk.pack_map(2), str(pk, "vpc"), pk.pack_nil(), str(pk, "saas"), pk.pack_nil();
         }),
         "array had incorrect length, expected 2"},
        {"a list for the scope", with("loginScope", [](Packer& pk) { pk.pack_array(0); }),
         "invalid type: sequence, expected variant identifier"},
        {"product type beyond i32", with("enterprise_info", [](Packer& pk) {
             // 3000000000 is above 2147483647, the largest i32; it is refused rather than wrapped
             // to a negative number.
             pk.pack_map(1), str(pk, "product_type"), pk.pack(3000000000u);
         }),
         "invalid value: integer `3000000000`, expected i32"},
        {"product type as text", with("enterprise_info", [](Packer& pk) {
             // Text is not converted to a number, even when it holds only digits.
             pk.pack_map(1), str(pk, "product_type"), str(pk, "1");
         }),
         "invalid type: string \"1\", expected i32"},
        {"no scope", request_with_user([](Packer& pk) {
             pk.pack_map(3);
             str(pk, "name"), str(pk, "a"), str(pk, "token"), str(pk, "t"), str(pk, "user_id"), str(pk, "u");
         }),
         "missing field `scope`"},
        {"two elements: the region defaults, the next one is missing", request_with_user([](Packer& pk) {
             // Elements 0 and 1 are the name and the token. Element 2, the region, has a default,
             // so the length in the message is 3, the index of the first element that cannot be
             // filled, and not the 2 that were sent.
             pk.pack_array(2), str(pk, "a"), str(pk, "t");
         }),
         "invalid length 3, expected struct UserInfo with 10 elements"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.bytes), c.message) << c.name;

    // All ten positions are present: the region is third, the internal flag fourth, the scope
    // seventh. Nil in the optional places leaves them unset.
    auto full_array = decoded(request_with_user([](Packer& pk) {
        pk.pack_array(10);
        str(pk, "a"), str(pk, "t"), str(pk, "cn"), pk.pack(true), str(pk, "u"), pk.pack_nil(), str(pk, "s");
        pk.pack_nil(), pk.pack_nil(), pk.pack_nil();
    }));
    EXPECT_FALSE(full_array.user_info.login_scope);
    EXPECT_FALSE(full_array.user_info.enterprise_info);
    EXPECT_EQ(full_array.user_info.is_internal, true);
}

TEST(MsgpackCodec, ClientInfoAndItsRecords) {
    // `n` is the number of pairs that `fields` writes; the header adds one for the connection id.
    auto with = [](const Write& fields, int n) {
        return request_with_client([=](Packer& pk) {
            pk.pack_map(1 + n);
            str(pk, "connect_session_id"), str(pk, "c");
            fields(pk);
        });
    };
    // Returns a writer for a single `security_rules` pair holding one rule, so the surrounding
    // `with` gets 1 however many fields the rule has. `n` counts the pairs added to the two fixed
    // ones. The inner lambda copies `fields`, because it runs after this call has returned.
    auto rule = [](const Write& fields, int n) {
        return [=](Packer& pk) {
            str(pk, "security_rules"), pk.pack_array(1), pk.pack_map(2 + n);
            str(pk, "tenant_id"), str(pk, "t");
            str(pk, "rule_name"), str(pk, "r");
            fields(pk);
        };
    };
    auto c = decoded(with(
        [](Packer& pk) {
            str(pk, "version_code"), pk.pack(std::numeric_limits<std::uint64_t>::max());
            // An unknown key with nested arrays stands between known ones; `terminal_info` is read
            // correctly only if exactly this value is skipped.
            str(pk, "unknown"), pk.pack_map(1), str(pk, "l"), pk.pack_array(1), pk.pack_array(0);
            str(pk, "terminal_info"), pk.pack_map(2), str(pk, "defaultShellType"), str(pk, "zsh");
            // The terminal is sent as an array of six elements inside a record sent as a map, so
            // the two forms can be mixed. The nil elements are read as unset.
            str(pk, "availableTerminals"), pk.pack_array(1), pk.pack_array(6);
            pk.pack(1), str(pk, "idle"), pk.pack_nil(), pk.pack_nil(), str(pk, "/"), str(pk, "bash");
        },
        3));
    EXPECT_EQ(c.client_info.version_code, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(c.client_info.terminal_info);
    EXPECT_EQ(c.client_info.terminal_info->default_shell_type, "zsh");
    ASSERT_EQ(c.client_info.terminal_info->available_terminals->size(), 1u);
    EXPECT_FALSE(c.client_info.terminal_info->available_terminals->at(0).command);

    auto rules = decoded(with(rule(
                                  [](Packer& pk) {
                                      // Identifiers may be numbers or text on the wire and are
                                      // kept as text, so 42 becomes "42".
                                      str(pk, "rule_id"), pk.pack(42);
                                      str(pk, "scene_type"), pk.pack(3);
                                      str(pk, "execution_points"), pk.pack_array(2), pk.pack(1), pk.pack(2);
                                      // The detail has three elements, its id given as bytes. The
                                      // sequence is left out at the end and reads as 0.
                                      str(pk, "rule_details"), pk.pack_array(1), pk.pack_array(3);
                                      bin(pk, "d1"), str(pk, "n"), str(pk, "p");
                                  },
                                  4),
                              1));
    const auto& r = rules.client_info.security_rules->at(0);
    EXPECT_EQ(r.rule_id.value, "42");
    EXPECT_EQ(r.scene_type->value, 3);
    ASSERT_EQ(r.execution_points.size(), 2u);
    EXPECT_FALSE(r.is_enabled);
    EXPECT_EQ(r.rule_details.at(0).rule_detail_id.value, "d1");
    EXPECT_EQ(r.rule_details.at(0).sequence, 0);

    struct Case {
        const char* name;
        std::string bytes;
        std::string message;
    } cases[] = {
        {"no connection id", request_with_client([](Packer& pk) { pk.pack_map(0); }),
         "missing field `connect_session_id`"},
        {"negative version", with([](Packer& pk) { str(pk, "version_code"), pk.pack(-1); }, 1),
         "invalid value: integer `-1`, expected u64"},
        {"snake_case shell key", with([](Packer& pk) {
             // The unknown key is skipped here as well, but `defaultShellType` is required, so the
             // error is about the missing field and not about the key that was sent.
             str(pk, "terminal_info"), pk.pack_map(1), str(pk, "default_shell_type"), str(pk, "zsh");
         }, 1),
         "missing field `defaultShellType`"},
        {"identifier beyond i64", with(rule([](Packer& pk) {
             // The largest u64 is above the i64 range, so it fits neither the text nor the number
             // form of an identifier.
             str(pk, "rule_id"), pk.pack(std::numeric_limits<std::uint64_t>::max());
         }, 1), 1),
         "data did not match any variant of untagged enum StringOrNumber"},
        {"identifier as a float", with(rule([](Packer& pk) { str(pk, "rule_id"), pk.pack(1.5); }, 1), 1),
         "data did not match any variant of untagged enum StringOrNumber"},
        {"scene 4", with(rule([](Packer& pk) {
             // `n` is 2 for the rule's own pairs, while the outer count stays 1 because the rule
             // list is a single pair.
             str(pk, "rule_id"), str(pk, "x"), str(pk, "scene_type"), pk.pack(4);
         }, 2), 1),
         "invalid value: 4, expected one of: 1, 2, 3"},
        {"rule type 0", with(rule([](Packer& pk) {
             str(pk, "rule_id"), str(pk, "x"), str(pk, "rule_type"), pk.pack(0);
         }, 2), 1),
         "invalid value: 0, expected 1 or 2"},
        {"execution point 3", with(rule([](Packer& pk) {
             // One value outside the allowed set rejects the whole message; it is not dropped from
             // the list.
             str(pk, "rule_id"), str(pk, "x"), str(pk, "execution_points"), pk.pack_array(1), pk.pack(3);
         }, 2), 1),
         "invalid value: 3, expected 1 or 2"},
        {"five-element rule", with([](Packer& pk) {
             // Elements 0 to 4 are given and element 5 may be left out, so the message reports 6,
             // the first one that may not. This is the same counting as for the short user record.
             str(pk, "security_rules"), pk.pack_array(1), pk.pack_array(5);
             str(pk, "x"), str(pk, "t"), str(pk, "n"), pk.pack_nil(), pk.pack_nil();
         }, 1),
         "invalid length 6, expected struct ContentSecurityRuleDto with 9 elements"},
        {"detail without a pattern", with(rule([](Packer& pk) {
             str(pk, "rule_id"), str(pk, "x"), str(pk, "rule_details"), pk.pack_array(1), pk.pack_map(2);
             // The numeric id is fine, so the error is only about the pattern that is left out.
             str(pk, "rule_detail_id"), pk.pack(1), str(pk, "rule_detail_name"), str(pk, "n");
         }, 2), 1),
         "missing field `regex_pattern`"},
        {"environments without the active list", with([](Packer& pk) {
             // The wire key is spelled `activedEnvironments` and is required even when the
             // supported list is present and empty.
             str(pk, "runtime_environment_list"), pk.pack_map(1), str(pk, "supportedEnvironments"), pk.pack_array(0);
         }, 1),
         "missing field `activedEnvironments`"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.bytes), c.message) << c.name;

    // Seven of the nine rule elements are enough, because the last two may be left out. The
    // negative number also shows that the sign survives the change to text.
    auto seven = decoded(with([](Packer& pk) {
        str(pk, "security_rules"), pk.pack_array(1), pk.pack_array(7);
        pk.pack(-7), str(pk, "t"), str(pk, "n"), pk.pack_nil(), pk.pack_nil(), pk.pack_array(0), pk.pack_nil();
    }, 1));
    EXPECT_EQ(seven.client_info.security_rules->at(0).rule_id.value, "-7");
    EXPECT_TRUE(seven.client_info.security_rules->at(0).rule_details.empty());
}
